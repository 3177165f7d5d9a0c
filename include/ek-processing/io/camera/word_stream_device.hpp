#pragma once

// What the device classes of the cameras whose stream is 16-bit words (TARIN, Pelgrin; parsers/word_stream.hpp)
// share above the USB layer: the logic version check, the hand-over of the bulk stream to the family's parser on the
// USB thread, the timestamp reset and its completion (which reads the clock-master role again), the trigger
// generator and the USB packet timing, and starting and stopping the transfer rings around the family's streams.
//
// Register sequences that must not interleave are serialised by `configLock`, which the USB thread never takes and
// which comes before the USB layer's locks.

#include "ek-processing/exception.hpp"
#include "ek-processing/io/camera/imu_registers.hpp"
#include "ek-processing/io/camera/parser_log_adapter.hpp"
#include "ek-processing/io/camera/sync_camera_input_base.hpp"
#include "ek-processing/io/camera/usb_device.hpp"

#include "ek-sdk/mutex.hpp"
#include "ek-sdk/thread_annotations.hpp"

#include <fmt/format.h>
#include <opencv2/core.hpp>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <utility>

namespace ek::io::camera {

template <typename FamilyParser>
class WordStreamDevice : public SyncCameraInputBase, public USBDevice {
public:
    using microseconds = std::chrono::microseconds;

    // Longest generator time and early-packet delay, in µs.
    static constexpr int64_t MAX_CYCLE_TIME = 0xFFFFF;
    static constexpr int64_t MIN_EARLY_PACKET_DELAY = 125;

    ~WordStreamDevice() override = default;
    WordStreamDevice(const WordStreamDevice &) = delete;
    WordStreamDevice &operator=(const WordStreamDevice &) = delete;

    // ---- Identity and stream state ----

    [[nodiscard]] bool isEventStreamAvailable() const override { return true; }
    [[nodiscard]] bool isImuStreamAvailable() const override { return true; }
    [[nodiscard]] bool isTriggerStreamAvailable() const override { return true; }
    [[nodiscard]] std::string getCameraName() const override { return getDeviceName(); }
    [[nodiscard]] imu::ImuModel getImuModel() const override { return imuModel; }
    [[nodiscard]] bool isMaster() const override { return master.load(); }
    [[nodiscard]] bool isRunning() const override { return running.load(); }
    using CameraInputBase::isRunning;
    [[nodiscard]] int32_t getLogicVersion() const noexcept { return logicVersion; }
    [[nodiscard]] int32_t getLogicPatchLevel() const noexcept { return logicPatchLevel; }
    [[nodiscard]] float getLogicClock() const noexcept { return logicClock; }
    [[nodiscard]] float getUsbClock() const noexcept { return usbClock; }

    // The first of the device's locks: whatever lock a caller holds while it calls the device comes before it, as the
    // camera modules' configuration lock states (docs/locking.md).
    [[nodiscard]] const Mutex &outermostLock() const EK_RETURN_CAPABILITY(configLock) { return configLock; }

    // ---- Time ----

    [[nodiscard]] microseconds getTimeInterval() const override { return parser->getTimeInterval(); }
    void setTimeInterval(const microseconds interval) override { parser->setTimeInterval(interval); }
    [[nodiscard]] microseconds getTimestampOffset() const override { return parser->getTimestampOffset(); }

    void setTimestampOffset(const microseconds offset) override {
        parser->setSystemOffset(offset);
        packetBuffers.clear();
    }

    void sendTimestampReset() override {
        timestampResetState.store(WAITING_FOR_RESET);
        std::array<SPIConfigurationParameters, 2> reset{{{0, 2, 1}, {0, 2, 0}}};
        spiConfigSendMultiple(reset);
    }

    // ---- Trigger signal generator and USB ----

    void setGeneratorHighTime(const microseconds high) {
        if (high.count() < 1 || high.count() > MAX_CYCLE_TIME) {
            throw exceptions::InvalidArgument<microseconds>("The generator high time duration is invalid.", high);
        }
        MutexLock lock(configLock);
        spiConfigSend(4, 14, toCycles(high.count(), logicClock));
    }

    // The period register holds high and low time together.
    void setGeneratorLowTime(const microseconds low) {
        if (low.count() < 1 || low.count() > MAX_CYCLE_TIME) {
            throw exceptions::InvalidArgument<microseconds>("The generator low time duration is invalid.", low);
        }
        MutexLock lock(configLock);
        const int64_t high = std::llround(static_cast<double>(spiConfigReceive(4, 14)) / logicClock);
        spiConfigSend(4, 13, toCycles(high + low.count(), logicClock));
    }

    void setUSBEarlyPacketDelay(const microseconds delay) {
        if (delay.count() < MIN_EARLY_PACKET_DELAY || delay.count() > MAX_CYCLE_TIME) {
            throw exceptions::InvalidArgument<microseconds>("The USB Early Packet delay is invalid.", delay);
        }
        spiConfigSend(9, 1, toCycles(delay.count(), usbClock));
    }

protected:
    WordStreamDevice(const DeviceDescriptor &descriptor, loggerCallbackType logger, const LogLevel level,
                     const std::string_view shortName, const std::string_view familyName,
                     const compatibleCameraCallbackType &compatible, const int32_t requiredFirmwareVersion)
        : USBDevice(descriptor, std::move(logger), level, shortName, familyName, compatible, requiredFirmwareVersion) {}

    // Reads the logic version (6,0) and patch level (6,7); the camera needs exactly `requiredVersion` and at least
    // `requiredPatchLevel`.
    void checkLogicVersion(const int32_t requiredVersion, const int32_t requiredPatchLevel) {
        logicVersion = static_cast<int32_t>(spiConfigReceive(6, 0));
        if (logicVersion != requiredVersion) {
            throw exceptions::RuntimeError(
                fmt::format("Device logic version incorrect. You have version {}; but version {} is required. Please "
                            "update by following the Purlex documentation at '{}'.",
                            logicVersion, requiredVersion, FIRMWARE_DOCUMENTATION_URL));
        }
        logicPatchLevel = static_cast<int32_t>(spiConfigReceive(6, 7));
        if (logicPatchLevel < requiredPatchLevel) {
            throw exceptions::RuntimeError(fmt::format(
                "Device logic patch version incorrect. You have patch version {}; but at least version {} is "
                "required. Please update by following the Purlex documentation at '{}'.",
                logicPatchLevel, requiredPatchLevel, FIRMWARE_DOCUMENTATION_URL));
        }
    }

    static bool bit(const uint32_t value, const int index) { return ((value >> index) & 1U) != 0; }

    // Start-up: the trigger detector reports no rising (4,1) and no falling edges (4,2), the generator runs 5 µs high
    // and 5 µs low and injects no triggers on its edges (4,15; 4,16), and the early-packet delay is 1 ms.
    void configureInputsGeneratorAndPacketTiming() {
        spiConfigSend(4, 1, 0);
        spiConfigSend(4, 2, 0);
        setGeneratorHighTime(microseconds(5));
        setGeneratorLowTime(microseconds(5));
        spiConfigSend(4, 15, 0);
        spiConfigSend(4, 16, 0);
        setUSBEarlyPacketDelay(microseconds(1000));
    }

    // The orientation bits (6,2) of one stream: bit 2 exchanged axes, bit 1 horizontal, bit 0 vertical flip.
    void logOrientation(const std::string_view stream, const uint32_t orientation) const {
        log(LogLevel::DEBUG,
            fmt::format("Internal {} orientation - Invert Axes: {}, Flip Horizontal: {}, Flip Vertical: {}", stream,
                        bit(orientation, 2), bit(orientation, 1), bit(orientation, 0)));
    }

    void logImuOrientation(const uint32_t orientation) const {
        log(LogLevel::DEBUG, fmt::format("Internal IMU orientation - Flip X: {}, Flip Y: {}, Flip Z: {}",
                                         bit(orientation, 2), bit(orientation, 1), bit(orientation, 0)));
    }

    // µs to clock cycles, rounded half away from zero in single precision, at most `limit` µs worth.
    static uint32_t toCycles(const int64_t time, const float clock, const int64_t limit = MAX_CYCLE_TIME) {
        const long cycles = lroundf(static_cast<float>(time) * clock);
        const auto maximum = static_cast<uint32_t>(clock * static_cast<float>(limit));
        return std::min(static_cast<uint32_t>(std::max(cycles, 0L)), maximum);
    }

    // Hands the stream and the parser's commits and resets to this device; before the rings start.
    void connectParser() {
        usbDataHandler = [this](std::span<const uint8_t> data) { usbDataCallback(data); };
        usbShutdownHandler = [this] { shutdownCallback(); };
        attachParserLog(*parser, *this);
        parser->dataCommitCallback = [this](parser::ParsedData data) { dataParserCallback(std::move(data)); };
        parser->timestampInitCallback = [this] { timeInitCallback(); };
    }

    // Starts the rings (the debug ring only where the camera has one), has `enableStreams` switch on the family's
    // clocks and readouts, then IMU, trigger inputs and generator, and waits for the first timestamp reset. Whatever
    // fails from the first ring on stops the rings started so far before it propagates.
    void startData(const bool debugRing, const std::function<void()> &enableStreams) {
        bool debugStarted = false;
        bool dataStarted = false;
        try {
            if (debugRing) {
                usbDebugTransfersStart();
                debugStarted = true;
            }
            usbDataTransfersStart();
            dataStarted = true;
            enableStreams();
            for (const auto &[module, parameter] :
                 std::array<std::pair<uint8_t, uint16_t>, 4>{{{3, 2}, {3, 3}, {3, 4}, {4, 0}}}) {
                spiConfigSend(module, parameter, 1);
            }
            spiConfigSend(4, 11, 0);
            sendTimestampReset();
            waitForTimestampReset();
        } catch (...) {
            stopTransferRings(debugStarted, dataStarted);
            throw;
        }
    }

    // For the family's destructor: `stopProducers` stops the camera's streams (best effort: the camera may be gone),
    // then the rings stop and every control request completes, since their callbacks use the family's members.
    void stopData(const bool debugRing, const std::function<void()> &stopProducers) noexcept {
        try {
            stopProducers();
        } catch (...) {
            // The camera may be gone; stopping it is best effort.
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        stopStreaming(debugRing);
        flushParserLog(*parser);
    }

    [[nodiscard]] bool imuRunning() const { return imu::imuRunning(*this); }
    [[nodiscard]] bool triggersRunning() const { return spiConfigReceive(4, 0) != 0; }

    // ---- USB thread ----

    void usbDataCallback(const std::span<const uint8_t> data) { parseTransfer(*parser, data, running); }

    void shutdownCallback() { running.store(false); }

    void timeInitCallback() {
        timestampResetState.store(RESET_RECEIVED);
        packetBuffers.clear();
        spiConfigReceiveAsync(6, 2, [this](const libusb_transfer_status status, const uint32_t value) {
            if (status == LIBUSB_TRANSFER_COMPLETED) {
                master.store(value != 0);
            }
        });
    }

    // A parsed batch; a family that works on it first overrides this.
    virtual void dataParserCallback(parser::ParsedData data) { packetBuffers.acceptData(std::move(data)); }

    int32_t logicVersion = 0;
    int32_t logicPatchLevel = 0;
    imu::ImuModel imuModel = imu::ImuModel::NONE;
    float logicClock = 0.0F;
    float usbClock = 0.0F;
    std::unique_ptr<FamilyParser> parser;
    mutable Mutex configLock EK_ACQUIRED_BEFORE(usbThreadMutex);
    std::atomic<bool> running{true};
    std::atomic<bool> master{true};
};

} // namespace ek::io::camera
