#pragma once

// One opened QUARL camera (128 × 128 events and an input pin): finding the cameras among the attached USB devices,
// opening one, making it clock master, uploading the default bias block, starting its stream and waiting for its
// first timestamp reset. Events committed by the parser are filtered by the flatten mode and the crop area before
// they are queued for the module; triggers pass unfiltered.
//
// Locks: `configLock` guards the bias block, `dataLock` the flatten mode and the crop area for the USB thread; the
// setters of those two take both together. The packet buffers' own lock is never taken while holding either.
// `configLock` comes before the USB layer's locks, `dataLock` after its ring lock (the USB thread's commits take it,
// and a ring stop waits for those).

#include "ek-processing/data/event.hpp"
#include "ek-processing/exception.hpp"
#include "ek-processing/io/camera/parser_log_adapter.hpp"
#include "ek-processing/io/camera/parsers/quarl.hpp"
#include "ek-processing/io/camera/sync_camera_input_base.hpp"
#include "ek-processing/io/camera/usb_device.hpp"

#include "ek-sdk/mutex.hpp"
#include "ek-sdk/thread_annotations.hpp"

#include <opencv2/core.hpp>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace ek::io::camera {

class QUARL : public SyncCameraInputBase, public USBDevice {
public:
    using microseconds = std::chrono::microseconds;

    static constexpr uint16_t VENDOR_ID = 0x152A;
    static constexpr uint16_t PRODUCT_ID = 0x8400;
    static constexpr int32_t REQUIRED_FIRMWARE_VERSION = 14;
    static constexpr uint8_t DATA_END_POINT = 0x86;
    static constexpr int32_t SENSOR_SIZE = 128;
    static constexpr uint32_t MAX_BIAS_VALUE = 0xFFFFFF;

    static constexpr uint8_t REQUEST_START = 0xB3;
    static constexpr uint8_t REQUEST_STOP = 0xB4;
    static constexpr uint8_t REQUEST_BIASES = 0xB8;
    static constexpr uint8_t REQUEST_TIMESTAMP_RESET = 0xBB;
    static constexpr uint8_t REQUEST_MASTER = 0xBE;

    // The twelve 24-bit biases in the order of the camera's bias block, named as the module's bias options.
    enum class Bias : uint8_t {
        Cas = 0,
        InjGnd = 1,
        ReqPd = 2,
        PuX = 3,
        DiffOff = 4,
        Req = 5,
        Refr = 6,
        PuY = 7,
        DiffOn = 8,
        Diff = 9,
        Foll = 10,
        Pr = 11,
    };
    static constexpr size_t BIAS_COUNT = 12;
    static constexpr size_t BIAS_BLOCK_SIZE = 3 * BIAS_COUNT;
    using BiasBlock = std::array<uint8_t, BIAS_BLOCK_SIZE>;

    static constexpr std::array<uint32_t, BIAS_COUNT> DEFAULT_BIASES{1992, 1108364,  16777215, 8159221, 132, 309590,
                                                                     969,  16777215, 209996,   13125,   271, 217};

    static constexpr BiasBlock defaultBiasBlock() {
        BiasBlock block{};
        for (size_t i = 0; i < BIAS_COUNT; ++i) {
            storeBias(block, i, DEFAULT_BIASES[i]);
        }
        return block;
    }

    static inline const compatibleCameraCallbackType COMPATIBLE_CAMERA =
        [](const uint16_t vendor, const uint16_t product, const USBDeviceType /*type*/) -> std::optional<CameraModel> {
        if (vendor == VENDOR_ID && product == PRODUCT_ID) {
            return CameraModel::QUARL;
        }
        return std::nullopt;
    };

    static std::vector<DeviceDescriptor> findDevices(const std::string_view serial, loggerCallbackType logger) {
        return findCompatibleDevices(COMPATIBLE_CAMERA, serial, std::move(logger));
    }

    // Keeps the events that pass the flatten mode (ON_ONLY, OFF_ONLY; ALL_ON was applied by the parser) and lie
    // inside the crop area, in their order.
    static void filterEvents(std::vector<Event> &events, const Flatten flatten, const cv::Rect &crop) {
        const int32_t left = crop.x;
        const int32_t top = crop.y;
        const int64_t right = int64_t{crop.x} + crop.width;
        const int64_t bottom = int64_t{crop.y} + crop.height;
        const bool onOnly = flatten == Flatten::ON_ONLY;
        const bool offOnly = flatten == Flatten::OFF_ONLY;
        std::erase_if(events, [=](const Event &event) {
            return (onOnly && !event.polarity) || (offOnly && event.polarity) || event.x < left || event.x >= right ||
                   event.y < top || event.y >= bottom;
        });
    }

    // Opens the camera and starts it; returns once its first timestamp reset arrived.
    QUARL(const DeviceDescriptor &descriptor, loggerCallbackType logger, const LogLevel level)
        : USBDevice(descriptor, std::move(logger), level, "quarl", "QUARL", COMPATIBLE_CAMERA,
                    REQUIRED_FIRMWARE_VERSION) {
        parser.setTimeInterval(microseconds(parser::ParserBase::DEFAULT_TIME_INTERVAL));
        // No flip asked for: the sensor's raw coordinates are mirrored.
        parser.flipHorizontal.store(true);
        parser.flipVertical.store(true);
        parser.flatten.store(false);

        usbDataHandler = [this](std::span<const uint8_t> data) { usbDataCallback(data); };
        usbShutdownHandler = [this] { shutdownCallback(); };
        attachParserLog(parser, *this);
        parser.dataCommitCallback = [this](parser::ParsedData data) { dataParserCallback(std::move(data)); };
        parser.timestampInitCallback = [this] { timeInitCallback(); };

        dataEndPoint = DATA_END_POINT;

        // Whatever fails from here, no transfer may outlive this object's members (the base closes the device).
        try {
            usbControlTransferOut(REQUEST_MASTER, 1, 0, {});
            master.store(true);
            {
                MutexLock lock(configLock);
                biasBlock = defaultBiasBlock();
                usbControlTransferOut(REQUEST_BIASES, 0, 0, biasBlock);
            }
            setFlatten(Flatten::NONE);
            setCropArea(cv::Rect(0, 0, SENSOR_SIZE, SENSOR_SIZE));
            usbDataTransfersStart();
            usbControlTransferOut(REQUEST_START, 0, 0, {});
            sendTimestampReset();
            waitForTimestampReset();
        } catch (...) {
            stopData();
            throw;
        }
    }

    ~QUARL() override {
        try {
            usbControlTransferOut(REQUEST_STOP, 0, 0, {});
        } catch (...) {
            // The camera may be gone; stopping its stream is best effort.
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        stopData();
    }

    QUARL(const QUARL &) = delete;
    QUARL &operator=(const QUARL &) = delete;

    // ---- Identity and stream state ----

    [[nodiscard]] std::optional<cv::Size> getEventResolution() const override {
        return cv::Size(SENSOR_SIZE, SENSOR_SIZE);
    }
    [[nodiscard]] std::optional<cv::Size> getFrameResolution() const override { return std::nullopt; }
    [[nodiscard]] bool isEventStreamAvailable() const override { return true; }
    [[nodiscard]] bool isFrameStreamAvailable() const override { return false; }
    [[nodiscard]] bool isImuStreamAvailable() const override { return false; }
    [[nodiscard]] bool isTriggerStreamAvailable() const override { return true; }
    [[nodiscard]] std::string getCameraName() const override { return getDeviceName(); }
    [[nodiscard]] imu::ImuModel getImuModel() const override { return imu::ImuModel::NONE; }
    [[nodiscard]] float getPixelPitch() const override { return 4e-5F; }
    [[nodiscard]] bool isMaster() const override { return master.load(); }

    // The oldest event batch as the vector it was queued as, for a module that publishes it whole.
    std::optional<std::vector<Event>> takeEventBatch() { return packetBuffers.popEvents(); }

    [[nodiscard]] bool isRunning() const override { return running.load(); }

    // A secondary camera takes the clock signal on its input pin, so it reports no triggers.
    [[nodiscard]] bool isRunning(const std::string_view name) const override {
        if (name == "events") {
            return running.load();
        }
        if (name == "triggers") {
            return running.load() && master.load();
        }
        throw exceptions::InvalidArgument<std::string>("Stream with a given name is not available", std::string(name));
    }

    [[nodiscard]] bool isRunningAny() const override { return isRunning("events") || isRunning("triggers"); }

    // The first of the device's locks: whatever lock a caller holds while it calls the device comes before it
    // (docs/locking.md).
    [[nodiscard]] const Mutex &outermostLock() const EK_RETURN_CAPABILITY(configLock) { return configLock; }

    // ---- Clock master ----

    // Master: the camera drives the clock of its sync cable and reports edges on its input pin as triggers.
    void setMaster(const bool enabled) {
        usbControlTransferOut(REQUEST_MASTER, enabled ? 1 : 0, 0, {});
        master.store(enabled);
    }

    // ---- Biases ----

    void setBias(const Bias bias, const uint32_t value) {
        MutexLock lock(configLock);
        if (value > MAX_BIAS_VALUE) {
            throw exceptions::InvalidArgument<unsigned int>("The bias value is invalid.", value);
        }
        storeBias(biasBlock, static_cast<size_t>(bias), value);
        // The camera takes the whole block on every change.
        usbControlTransferOut(REQUEST_BIASES, 0, 0, biasBlock);
    }

    [[nodiscard]] uint32_t getBias(const Bias bias) const {
        MutexLock lock(configLock);
        const size_t at = 3 * static_cast<size_t>(bias);
        return (uint32_t{biasBlock[at]} << 16) | (uint32_t{biasBlock[at + 1]} << 8) | biasBlock[at + 2];
    }

    // ---- Event path ----

    [[nodiscard]] bool getFlipHorizontal() const override { return !parser.flipHorizontal.load(); }
    [[nodiscard]] bool getFlipVertical() const override { return !parser.flipVertical.load(); }
    void setFlipHorizontal(const bool flip) override { parser.flipHorizontal.store(!flip); }
    void setFlipVertical(const bool flip) override { parser.flipVertical.store(!flip); }

    void setFlatten(const Flatten mode) override {
        MutexLock config(configLock);
        MutexLock data(dataLock);
        flatten = mode;
        parser.flatten.store(mode == Flatten::ALL_ON);
    }

    [[nodiscard]] Flatten getFlatten() const override {
        MutexLock config(configLock);
        MutexLock data(dataLock);
        return flatten;
    }

    // Negative positions and sizes are refused as well; the sums are taken wide, so no size can overflow them.
    void setCropArea(const cv::Rect area) override {
        if (area.x < 0 || area.y < 0 || area.width < 0 || area.height < 0 || area.x > SENSOR_SIZE - 1 ||
            int64_t{area.x} + area.width > SENSOR_SIZE || area.y > SENSOR_SIZE - 1 ||
            int64_t{area.y} + area.height > SENSOR_SIZE) {
            throw exceptions::InvalidArgument<cv::Rect_<int>>("The crop area is invalid.", area);
        }
        MutexLock config(configLock);
        MutexLock data(dataLock);
        cropArea = area;
    }

    [[nodiscard]] cv::Rect getCropArea() const override {
        MutexLock config(configLock);
        MutexLock data(dataLock);
        return cropArea;
    }

    // ---- Time ----

    [[nodiscard]] microseconds getTimeInterval() const override { return parser.getTimeInterval(); }
    void setTimeInterval(const microseconds interval) override { parser.setTimeInterval(interval); }
    [[nodiscard]] microseconds getTimestampOffset() const override { return parser.getTimestampOffset(); }

    void setTimestampOffset(const microseconds offset) override {
        parser.setSystemOffset(offset);
        packetBuffers.clear();
    }

    void sendTimestampReset() override {
        timestampResetState.store(WAITING_FOR_RESET);
        usbControlTransferOut(REQUEST_TIMESTAMP_RESET, 0, 0, {});
    }

protected:
    static constexpr void storeBias(BiasBlock &block, const size_t index, const uint32_t value) {
        block[3 * index] = static_cast<uint8_t>(value >> 16);
        block[(3 * index) + 1] = static_cast<uint8_t>(value >> 8);
        block[(3 * index) + 2] = static_cast<uint8_t>(value);
    }

    // ---- USB thread ----

    void usbDataCallback(const std::span<const uint8_t> data) { parseTransfer(parser, data, running); }

    void shutdownCallback() { running.store(false); }

    void timeInitCallback() {
        timestampResetState.store(RESET_RECEIVED);
        packetBuffers.clear();
    }

    void dataParserCallback(parser::ParsedData data) {
        if (!data.events.empty()) {
            MutexLock lock(dataLock);
            filterEvents(data.events, flatten, cropArea);
        }
        packetBuffers.acceptData(std::move(data));
    }

    // Stops the data transfers and lets go of the callbacks into this object. Never throws.
    void stopData() noexcept {
        stopStreaming(false);
        flushParserLog(parser);
    }

    parser::QUARL::Parser parser;
    mutable Mutex configLock EK_ACQUIRED_BEFORE(usbThreadMutex);
    BiasBlock biasBlock EK_GUARDED_BY(configLock){};
    // Taken after configLock (through usbThreadMutex); the USB thread's commit takes it alone.
    mutable Mutex dataLock EK_ACQUIRED_AFTER(usbThreadMutex) EK_ACQUIRED_BEFORE(packetBuffers.capability());
    Flatten flatten EK_GUARDED_BY(dataLock) = Flatten::NONE;
    cv::Rect cropArea EK_GUARDED_BY(dataLock);
    std::atomic<bool> running{true};
    std::atomic<bool> master{true};
};

} // namespace ek::io::camera
