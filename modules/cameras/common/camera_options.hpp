#pragma once

// What camera modules declare and apply alike: the `system/` options of USB transfers and parsing interval, the crop
// window of the events within the sensor's size, opening the first camera found, the camera's identity under
// `sourceInfo/`, and applying the `system/` group and the crop window from a `GroupSnapshot`.

#include "cameras/common/group_snapshot.hpp"

#include "ek-processing/io/camera/usb_device.hpp"

#include "ek-sdk/config.hpp"
#include "ek-sdk/logger.hpp"
#include "ek-sdk/runtime_config.hpp"

#include <fmt/format.h>
#include <opencv2/core/types.hpp>

#include <chrono>
#include <cstdint>
#include <exception>
#include <stdexcept>
#include <string>
#include <string_view>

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

// The first camera of the family found (`family` as the error names it); an empty list is no camera to open.
template <typename Device>
ek::io::camera::USBDevice::DeviceDescriptor firstCamera(const std::string &serial,
                                                        const ek::io::camera::USBDevice::loggerCallbackType &logger,
                                                        const std::string_view family) {
    const auto found = Device::findDevices(serial, logger);
    if (found.empty()) {
        throw std::out_of_range(serial.empty()
                                    ? fmt::format("No {} camera found.", family)
                                    : fmt::format("No {} camera with serial number {} found.", family, serial));
    }
    return found.front();
}

// The opened camera's identity, read-only, the first attributes of `sourceInfo/`.
inline void createIdentityAttributes(const ek::Config::Node &sourceInfo, const ek::io::camera::USBDevice &device) {
    constexpr auto flags = ek::Config::READ_ONLY | ek::Config::NO_EXPORT;
    const ek::io::camera::USBDevice::DeviceDescriptor usb = device.getDeviceDescriptor();
    const int32_t firmware = usb.firmwareVersion;
    sourceInfo.create<ek::Config::STRING>("serialNumber", usb.serialNumber, {0, 8}, flags, "Device serial number.");
    sourceInfo.create<ek::Config::INT>("usbBusNumber", usb.busNumber, {0, 255}, flags, "Device USB bus number.");
    sourceInfo.create<ek::Config::INT>("usbDeviceAddress", usb.deviceAddress, {0, 255}, flags,
                                       "Device USB device address.");
    sourceInfo.create<ek::Config::INT>("firmwareVersion", firmware, {firmware, firmware}, flags,
                                       "Device USB firmware version.");
}

template <typename Device>
void applySystem(Device &device, const GroupSnapshot &values) {
    device.setTransfersNumber(static_cast<uint32_t>(values.get<ek::Config::INT>("usbTransfersNumber")));
    device.setTransfersSize(static_cast<uint32_t>(values.get<ek::Config::INT>("usbTransfersSize")));
    device.setTimeInterval(std::chrono::microseconds(values.get<ek::Config::INT>("timeInterval")));
}

// A window that does not fit the sensor is a warning; the camera keeps its previous one.
template <typename Device>
void applyCrop(Device &device, const GroupSnapshot &values, const ek::SharedLog &log) {
    using ek::Config::INT;
    try {
        device.setCropArea(cv::Rect(values.get<INT>("cropStartX"), values.get<INT>("cropStartY"),
                                    values.get<INT>("cropWidth"), values.get<INT>("cropHeight")));
    } catch (const std::exception &) {
        log.write(ek::logLevel::WARNING,
                  "Invalid events crop area setting, verify that (cropStartX + cropWidth) is smaller than sensor "
                  "width and that (cropStartY + cropHeight) is smaller than sensor height.");
    }
}

} // namespace ek_runtime
