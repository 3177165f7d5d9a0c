#pragma once

// One opened Pelgrin M camera: finding the Pelgrin M cameras among the attached USB devices, opening one, telling its
// two event sensors apart by the width it reports (960: the 960 x 720 SX960, anything else the 640 x 480 SX640),
// bringing sensor and IMU into the start-up configuration through the camera's 64-bit registers, feeding the bulk
// stream to the sensor's parser and the IMU messages of the debug endpoint into the parser's pending data, and the
// settings the module changes while it runs: readout speed (SX640 only), flips, flattening and the crop window.
//
// Registers are named (module, parameter): module 1 is the sensor, module 3 the IMU. Only the crop window's register
// sequence is serialised (`cropLock`); the USB thread never takes it, and it comes before the USB layer's locks.

#include "ek-processing/exception.hpp"
#include "ek-processing/io/camera/camera_input_base.hpp"
#include "ek-processing/io/camera/crop_area.hpp"
#include "ek-processing/io/camera/failure_text.hpp"
#include "ek-processing/io/camera/imu_message.hpp"
#include "ek-processing/io/camera/imu_registers.hpp"
#include "ek-processing/io/camera/parser_log_adapter.hpp"
#include "ek-processing/io/camera/parsers/sx640.hpp"
#include "ek-processing/io/camera/parsers/sx960.hpp"
#include "ek-processing/io/camera/pelgrin.hpp"
#include "ek-processing/io/camera/usb_device.hpp"

#include "ek-sdk/mutex.hpp"
#include "ek-sdk/thread_annotations.hpp"

#include <fmt/format.h>
#include <opencv2/core.hpp>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace ek::io::camera {

class PelgrinM : public USBDeviceNextGen, public CameraInputBase {
public:
    using microseconds = std::chrono::microseconds;
    // The readout speeds are those of the Pelgrin camera; the SX640 sensor takes the value unchanged.
    using ReadoutFPS = Pelgrin::ReadoutFPS;

    // A Pelgrin's vendor and product; the device type tells the two apart.
    static constexpr uint16_t VENDOR_ID = Pelgrin::VENDOR_ID;
    static constexpr uint16_t PRODUCT_ID = Pelgrin::PRODUCT_ID;
    static constexpr USBDeviceType DEVICE_TYPE = 4;
    static constexpr uint8_t REQUIRED_FIRMWARE_VERSION = 10;
    static constexpr uint32_t WIDE_SENSOR_WIDTH = 960;
    static constexpr uint8_t REQUEST_SAVE_TO_FLASH = 0xC7;

    static inline const compatibleCameraCallbackType COMPATIBLE_CAMERA =
        exactCamera(VENDOR_ID, PRODUCT_ID, DEVICE_TYPE, CameraModel::PELGRIN_M);

    static std::vector<DeviceDescriptor> findDevices(const std::string_view serial, loggerCallbackType logger) {
        return findCompatibleDevices(COMPATIBLE_CAMERA, serial, std::move(logger));
    }

    PelgrinM(const DeviceDescriptor &descriptor, loggerCallbackType logger, const LogLevel level)
        : USBDeviceNextGen(descriptor, std::move(logger), level, "pgn_m", "PelgrinM", COMPATIBLE_CAMERA,
                           REQUIRED_FIRMWARE_VERSION) {
        const auto width = static_cast<uint32_t>(spiConfigReceive(1, 0));
        const auto height = static_cast<uint32_t>(spiConfigReceive(1, 1));
        // Output sizes, crop ranges and the parser's drop limits all come from these.
        eventResolution = arraySize(width, height, "event");
        wideSensor = width == WIDE_SENSOR_WIDTH;
        imuModel = static_cast<imu::ImuModel>(spiConfigReceive(3, 0) & 0xFF);

        usbDataHandler = [this](const std::span<const uint8_t> data) { usbDataCallback(data); };
        usbShutdownHandler = [this] { shutdownCallback(); };
        usbDebugHandler = [this](const std::span<const uint8_t> data) { usbDebugCallback(data); };

        if (wideSensor) {
            sx960 = std::make_unique<parser::SX960::Parser>();
            parser = sx960.get();
        } else {
            sx640 = std::make_unique<parser::SX640::Parser>();
            parser = sx640.get();
        }
        withParser(
            [this](auto &columns) { columns.setEventResolution(eventResolution.width, eventResolution.height); });
        parser->setTimeInterval(microseconds(parser::ParserBase::DEFAULT_TIME_INTERVAL));
        attachParserLog(*parser, *this);
        parser->dataCommitCallback = [this](parser::ParsedData data) { dataParserCallback(std::move(data)); };
        parser->timestampInitCallback = [this] { timeInitCallback(); };

        if (wideSensor) {
            spiConfigSend(1, 14, 70);
            spiConfigSend(1, 15, 50);
        } else {
            setReadoutFPS(ReadoutFPS::VARIABLE_5000);
            spiConfigSend(1, 14, 9);
            spiConfigSend(1, 15, 9);
        }
        for (const auto &[parameter, value] :
             std::array<std::pair<uint16_t, uint64_t>, 6>{{{4, 0}, {5, 0}, {6, 0}, {8, 1}, {9, 0}, {10, 0}}}) {
            spiConfigSend(1, parameter, value);
        }
        setCropArea(cv::Rect(0, 0, eventResolution.width, eventResolution.height));
        spiConfigSend(1, 11, 1);
        spiConfigSend(1, 12, 2000);
        setFlipHorizontal(((spiConfigReceive(1, 2) >> 8) & 0xFF) == 'X');
        setFlipVertical((spiConfigReceive(1, 2) & 0xFF) == 'Y');
        imu::configureDebugEndpointImu(*this);
        startStreams();
    }

    // Never throws: a camera that is gone fails the disable writes, which are skipped.
    ~PelgrinM() override {
        try {
            for (const auto &[module, parameter] :
                 std::array<std::pair<uint16_t, uint16_t>, 4>{{{1, 3}, {3, 2}, {3, 3}, {3, 4}}}) {
                spiConfigSend(module, parameter, 0);
            }
        } catch (...) {
            // The camera may be gone; the transfers are stopped regardless.
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        stopStreaming(true, StopFailures::LOG);
        flushParserLog(*parser);
    }

    PelgrinM(const PelgrinM &) = delete;
    PelgrinM &operator=(const PelgrinM &) = delete;

    // ---- Identity and stream state ----

    [[nodiscard]] std::optional<cv::Size> getEventResolution() const override { return eventResolution; }
    [[nodiscard]] std::optional<cv::Size> getFrameResolution() const override { return std::nullopt; }
    [[nodiscard]] bool isEventStreamAvailable() const override { return true; }
    [[nodiscard]] bool isFrameStreamAvailable() const override { return false; }
    [[nodiscard]] bool isImuStreamAvailable() const override { return true; }
    [[nodiscard]] bool isTriggerStreamAvailable() const override { return false; }
    [[nodiscard]] std::string getCameraName() const override { return getDeviceName(); }
    [[nodiscard]] imu::ImuModel getImuModel() const override { return imuModel; }
    [[nodiscard]] float getPixelPitch() const override { return wideSensor ? 4.95e-6F : 9e-6F; }
    [[nodiscard]] bool isWideSensor() const noexcept { return wideSensor; }
    // The oldest event batch as it was parsed, for a consumer that moves it on whole.
    [[nodiscard]] std::optional<std::vector<Event>> takeNextEvents() { return packetBuffers.popEvents(); }
    // Events dropped for lying outside the size the camera reports.
    [[nodiscard]] uint64_t droppedEvents() const noexcept {
        return wideSensor ? sx960->droppedEvents() : sx640->droppedEvents();
    }

    [[nodiscard]] bool isRunning() const override { return running.load(); }

    [[nodiscard]] bool isRunning(const std::string_view name) const override {
        if (name == "events") {
            return running.load();
        }
        if (name == "imu") {
            return running.load() && imu::imuRunning(*this);
        }
        throw exceptions::InvalidArgument<std::string>("Stream with a given name is not available", std::string(name));
    }

    [[nodiscard]] bool isRunningAny() const override { return isRunning("events") || isRunning("imu"); }

    // ---- Time ----

    [[nodiscard]] microseconds getTimeInterval() const override { return parser->getTimeInterval(); }
    void setTimeInterval(const microseconds interval) override { parser->setTimeInterval(interval); }
    [[nodiscard]] microseconds getTimestampOffset() const override { return parser->getTimestampOffset(); }

    // ---- Settings ----

    void setReadoutFPS(const ReadoutFPS speed) {
        if (wideSensor) {
            throw exceptions::RuntimeError("Readout FPS feature not available.");
        }
        spiConfigSend(1, 13, static_cast<uint64_t>(speed));
    }

    [[nodiscard]] bool getFlipHorizontal() const override { return spiConfigReceive(1, 24) != 0; }
    [[nodiscard]] bool getFlipVertical() const override { return spiConfigReceive(1, 25) != 0; }

    // The SX960 sensor flips its own output; the SX640 parser mirrors from the next time slot on.
    void setFlipHorizontal(const bool flip) override {
        spiConfigSend(1, 24, flip ? 1 : 0);
        if (sx640) {
            sx640->flipHorizontal.store(flip);
        }
        spiConfigSend(1, 23, 0);
    }

    void setFlipVertical(const bool flip) override {
        spiConfigSend(1, 25, flip ? 1 : 0);
        if (sx640) {
            sx640->flipVertical.store(flip);
        }
        spiConfigSend(1, 23, 0);
    }

    [[nodiscard]] Flatten getFlatten() const override { return static_cast<Flatten>(spiConfigReceive(1, 4)); }
    void setFlatten(const Flatten mode) override { spiConfigSend(1, 4, static_cast<uint64_t>(mode)); }

    [[nodiscard]] cv::Rect getCropArea() const override {
        MutexLock lock(cropLock);
        return {static_cast<int>(spiConfigReceive(1, 19)), static_cast<int>(spiConfigReceive(1, 20)),
                static_cast<int>(spiConfigReceive(1, 21)), static_cast<int>(spiConfigReceive(1, 22))};
    }

    void setCropArea(const cv::Rect area) override {
        if (!insidePixelArray(area, eventResolution)) {
            throw exceptions::InvalidArgument<cv::Rect>("The crop area is invalid.", area);
        }
        MutexLock lock(cropLock);
        spiConfigSend(1, 19, static_cast<uint64_t>(area.x));
        spiConfigSend(1, 20, static_cast<uint64_t>(area.y));
        spiConfigSend(1, 21, static_cast<uint64_t>(area.width));
        spiConfigSend(1, 22, static_cast<uint64_t>(area.height));
        spiConfigSend(1, 23, 0);
    }

    // The first of the device's locks: whatever lock a caller holds while it calls the device comes before it
    // (docs/locking.md).
    [[nodiscard]] const Mutex &outermostLock() const EK_RETURN_CAPABILITY(cropLock) { return cropLock; }

    // The camera stores its configuration in its flash memory.
    void saveToFlash() const { usbControlTransferOut(REQUEST_SAVE_TO_FLASH, 0, 0, {}); }

protected:
    // ---- USB thread ----

    void usbDataCallback(const std::span<const uint8_t> data) { parseTransfer(*parser, data, running); }

    // Type 1 is an IMU sample, stamped with the time of the latest time slot; it leaves with the parser's next commit.
    void usbDebugCallback(const std::span<const uint8_t> message) {
        if (!running.load() || message.empty() || message[0] != 1) {
            return;
        }
        try {
            withParser([&message](auto &columns) {
                if (const std::optional<IMU> sample = imu::decodeImuMessage(message, columns.currentHostTimestamp())) {
                    columns.addImu(*sample);
                }
            });
        } catch (const std::exception &exception) {
            log(LogLevel::ERROR, fmt::format("Debug message dropped: {}", failureText(exception)));
        }
    }

    void shutdownCallback() { running.store(false); }

    void dataParserCallback(parser::ParsedData data) { packetBuffers.acceptData(std::move(data)); }

    void timeInitCallback() { packetBuffers.clear(); }

private:
    template <typename F>
    void withParser(F &&action) {
        if (sx960) {
            action(*sx960);
        } else {
            action(*sx640);
        }
    }

    // Debug ring, data ring, then the enables; whatever fails on the way stops both rings before it propagates.
    void startStreams() {
        usbDebugTransfersStart();
        try {
            usbDataTransfersStart();
            for (const auto &[module, parameter] :
                 std::array<std::pair<uint16_t, uint16_t>, 4>{{{1, 3}, {3, 2}, {3, 3}, {3, 4}}}) {
                spiConfigSend(module, parameter, 1);
            }
        } catch (...) {
            stopTransferRings(true, true, StopFailures::LOG);
            throw;
        }
    }

    cv::Size eventResolution;
    bool wideSensor = false;
    imu::ImuModel imuModel = imu::ImuModel::NONE;
    // Exactly one of the two exists; `parser` names it.
    std::unique_ptr<parser::SX640::Parser> sx640;
    std::unique_ptr<parser::SX960::Parser> sx960;
    parser::ParserBase *parser = nullptr;
    // Serialises the crop window's register sequence.
    mutable Mutex cropLock EK_ACQUIRED_BEFORE(usbThreadMutex);
    std::atomic<bool> running{true};
};

} // namespace ek::io::camera
