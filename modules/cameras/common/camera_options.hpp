#pragma once

// What camera modules declare and apply alike: the `system/` options of USB transfers and parsing interval, the
// flattening and flips of the events, the crop window of a stream within the sensor's size, and applying the
// `system/` group and a crop window from a `GroupSnapshot`.

#include "cameras/common/group_snapshot.hpp"
#include "cameras/common/option_groups.hpp"

#include "ek-processing/io/camera/camera_input_base.hpp"

#include "ek-sdk/config.hpp"
#include "ek-sdk/logger.hpp"
#include "ek-sdk/runtime_config.hpp"

#include <fmt/format.h>
#include <opencv2/core/types.hpp>

#include <chrono>
#include <cstdint>
#include <exception>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace ek_runtime {

// The `system/` options a module applies with `applySystem`; the caller sets the group's priority.
inline void addSystemOptions(ek::RuntimeConfig &config) {
    using ek::ConfigOption;
    config.add("system/usbTransfersNumber", ConfigOption::intOption("Number of USB transfers.", 32, 2, 128));
    config.add("system/usbTransfersSize",
               ConfigOption::intOption("Size in bytes of data buffers for USB transfers.", 8192, 512, 65536));
    config.add("system/timeInterval",
               ConfigOption::intOption("Time interval in µs for data parsing and forwarding.", 10000, 1, 120000000));
}

// The choices of `events/flatten`, in the order of the device's flatten modes.
inline const std::vector<std::string> FLATTEN_CHOICES{"none", "all ON", "ON only", "OFF only"};

inline ek::ConfigOption flattenOption() {
    return ek::ConfigOption::listOption("Flatten events control.", "none", FLATTEN_CHOICES);
}

// The mode `events/flatten` of the module's options holds as `text`; a text outside the choices is none, the default.
inline ek::io::camera::CameraInputBase::Flatten flattenMode(const ek::RuntimeConfig &config, const std::string &text) {
    return static_cast<ek::io::camera::CameraInputBase::Flatten>(config.choiceIndex("events/flatten", text));
}

// `events/flipHorizontal` and `events/flipVertical`, with the camera's own defaults where it keeps them.
inline void addFlipOptions(ek::RuntimeConfig &config, const bool horizontal = false, const bool vertical = false) {
    using ek::ConfigOption;
    config.add("events/flipHorizontal",
               ConfigOption::boolOption("Flip event coordinates along horizontal X axis.", horizontal));
    config.add("events/flipVertical",
               ConfigOption::boolOption("Flip event coordinates along vertical Y axis.", vertical));
}

// The crop window of a group's stream (`events/` unless named, ending in "/") within the sensor's size, applied with
// `applyCrop`.
inline void addCropOptions(ek::RuntimeConfig &config, const cv::Size size, const std::string_view group = "events/") {
    using ek::ConfigOption;
    const auto key = [group](const std::string_view name) { return fmt::format("{}{}", group, name); };
    config.add(key("cropStartX"), ConfigOption::intOption("Horizontal (X axis) start of ROI.", 0, 0, size.width - 1));
    config.add(key("cropStartY"), ConfigOption::intOption("Vertical (Y axis) start of ROI.", 0, 0, size.height - 1));
    config.add(key("cropWidth"), ConfigOption::intOption("ROI width.", size.width, 1, size.width));
    config.add(key("cropHeight"), ConfigOption::intOption("ROI height.", size.height, 1, size.height));
}

template <typename Device>
void applySystem(Device &device, const GroupSnapshot &values) {
    device.setTransfersNumber(static_cast<uint32_t>(values.get<ek::Config::INT>("usbTransfersNumber")));
    device.setTransfersSize(static_cast<uint32_t>(values.get<ek::Config::INT>("usbTransfersSize")));
    device.setTimeInterval(std::chrono::microseconds(values.get<ek::Config::INT>("timeInterval")));
}

// The crop window of a group (`cropStartX`, `cropStartY`, `cropWidth`, `cropHeight`) to the camera through `setCrop`.
// A window that does not fit the sensor is a warning naming the stream (none: the camera has one); the camera keeps
// its previous window.
inline void applyCropWindow(const GroupSnapshot &values, const std::function<void(cv::Rect)> &setCrop,
                            const ek::SharedLog &log, const std::string_view stream) {
    using ek::Config::INT;
    try {
        setCrop(cv::Rect(values.get<INT>("cropStartX"), values.get<INT>("cropStartY"), values.get<INT>("cropWidth"),
                         values.get<INT>("cropHeight")));
    } catch (const std::exception &) {
        log.format(ek::logLevel::WARNING,
                   "Invalid {}{}crop area setting, verify that (cropStartX + cropWidth) is smaller than sensor width "
                   "and that (cropStartY + cropHeight) is smaller than sensor height.",
                   stream, stream.empty() ? "" : " ");
    }
}

// The events' window, through the device's own `setCropArea`.
template <typename Device>
void applyCrop(Device &device, const GroupSnapshot &values, const ek::SharedLog &log) {
    applyCropWindow(
        values, [&device](const cv::Rect area) { device.setCropArea(area); }, log, "events");
}

} // namespace ek_runtime
