#pragma once

// What a camera module asks of a camera device: the next batch of each stream, the streams' availability and the
// camera's common settings. The base owns the sorted packet buffers that carry batches from the device's USB thread
// to the module thread and serves the four batch getters from them.

#include "ek-processing/core/addressable_event_storage.hpp"
#include "ek-processing/data/event.hpp"
#include "ek-processing/data/frame.hpp"
#include "ek-processing/data/imu.hpp"
#include "ek-processing/data/trigger.hpp"
#include "ek-processing/exception.hpp"
#include "ek-processing/io/camera/imu_model.hpp"
#include "ek-processing/io/camera/sorted_packet_buffers.hpp"
#include "ek-processing/io/input_base.hpp"

#include <fmt/format.h>
#include <opencv2/core/types.hpp>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ek::io::camera {

class CameraInputBase : public InputBase {
public:
    using SortedPacketBuffers = camera::SortedPacketBuffers;

    // Event polarity flattening.
    enum class Flatten : uint8_t {
        NONE = 0,
        // Every event is reported ON.
        ALL_ON = 1,
        ON_ONLY = 2,
        OFF_ONLY = 3,
    };

    // The oldest event batch as a store with one view on the whole batch, which consumers slice without copying.
    virtual std::optional<EventStore> getNextEventBatch() {
        std::optional<std::vector<Event>> events = packetBuffers.popEvents();
        if (!events) {
            return std::nullopt;
        }
        return EventStore(std::make_shared<const EventPacket>(EventPacket{std::move(*events)}));
    }

    // The oldest event batch as its plain element list, for a consumer that moves it into a packet of its own.
    std::optional<std::vector<Event>> getNextEvents() { return packetBuffers.popEvents(); }

    // Entries the buffers dropped because the module did not take them in time, since the device opened.
    [[nodiscard]] SortedPacketBuffers::Losses getPacketLosses() const { return packetBuffers.losses(); }

    virtual std::optional<Frame> getNextFrame() { return packetBuffers.popFrame(); }
    virtual std::optional<std::vector<IMU>> getNextImuBatch() { return packetBuffers.popImu(); }
    virtual std::optional<std::vector<Trigger>> getNextTriggerBatch() { return packetBuffers.popTriggers(); }

    [[nodiscard]] virtual std::optional<cv::Size> getEventResolution() const = 0;
    [[nodiscard]] virtual std::optional<cv::Size> getFrameResolution() const = 0;
    [[nodiscard]] virtual bool isEventStreamAvailable() const = 0;
    [[nodiscard]] virtual bool isFrameStreamAvailable() const = 0;
    [[nodiscard]] virtual bool isImuStreamAvailable() const = 0;
    [[nodiscard]] virtual bool isTriggerStreamAvailable() const = 0;

    // By the stream's exact name: "events", "frames", "imu", "triggers".
    [[nodiscard]] virtual bool isStreamAvailable(const std::string_view name) const {
        if (name == "events") {
            return isEventStreamAvailable();
        }
        if (name == "frames") {
            return isFrameStreamAvailable();
        }
        if (name == "imu") {
            return isImuStreamAvailable();
        }
        if (name == "triggers") {
            return isTriggerStreamAvailable();
        }
        return false;
    }

    [[nodiscard]] virtual std::string getCameraName() const = 0;
    [[nodiscard]] virtual bool isRunning() const = 0;
    [[nodiscard]] virtual bool isRunning(std::string_view stream) const = 0;
    [[nodiscard]] virtual bool isRunningAny() const = 0;
    [[nodiscard]] virtual bool getFlipHorizontal() const = 0;
    virtual void setFlipHorizontal(bool flip) = 0;
    [[nodiscard]] virtual bool getFlipVertical() const = 0;
    virtual void setFlipVertical(bool flip) = 0;
    [[nodiscard]] virtual Flatten getFlatten() const = 0;
    virtual void setFlatten(Flatten mode) = 0;
    [[nodiscard]] virtual cv::Rect getCropArea() const = 0;
    virtual void setCropArea(cv::Rect area) = 0;
    [[nodiscard]] virtual imu::ImuModel getImuModel() const = 0;
    // Metres.
    [[nodiscard]] virtual float getPixelPitch() const = 0;
    [[nodiscard]] virtual std::chrono::microseconds getTimeInterval() const = 0;
    virtual void setTimeInterval(std::chrono::microseconds interval) = 0;
    [[nodiscard]] virtual std::chrono::microseconds getTimestampOffset() const = 0;

protected:
    // Sizes of a pixel array are 12-bit addresses.
    static constexpr uint32_t MAX_ARRAY_SIZE = 4096;

    // A pixel array size the camera reported; every crop window, mirrored address and output size derives from it.
    static cv::Size arraySize(const uint32_t width, const uint32_t height, const std::string_view what) {
        const auto valid = [](const uint32_t size) { return size >= 1 && size <= MAX_ARRAY_SIZE; };
        if (!valid(width) || !valid(height)) {
            throw exceptions::RuntimeError(fmt::format("Device {} resolution invalid: {}x{}.", what, width, height));
        }
        return {static_cast<int>(width), static_cast<int>(height)};
    }

    SortedPacketBuffers packetBuffers;
};

} // namespace ek::io::camera
