#pragma once

// One opened Orlith camera: a 640 × 480 sensor with on-chip processing behind a USB bridge. The bridge carries the
// sensor's I2C bus as vendor requests (select 0xB7, one 32-bit word 0xB8), delivers the sensor's stream as bulk
// transfers of one virtual frame each, reports IMU samples and power-monitor readings on the debug endpoint, and
// has a small configuration space of its own (modules 1 and 3). Opening powers the sensor up in a fixed order and
// starts the stream with the default configuration; closing powers it down.
//
// Threads: the owner's thread opens, closes and reconfigures (one call at a time: the control object takes no lock);
// the USB thread decodes and parses each transfer and files what the parser commits into the queues, which the
// owner's thread takes from under the sorted packet buffers' one mutex.

#include "ek-processing/data/power_measurement.hpp"
#include "ek-processing/exception.hpp"
#include "ek-processing/io/camera/camera_input_base.hpp"
#include "ek-processing/io/camera/failure_text.hpp"
#include "ek-processing/io/camera/imu_message.hpp"
#include "ek-processing/io/camera/imu_registers.hpp"
#include "ek-processing/io/camera/orlith_decoder.hpp"
#include "ek-processing/io/camera/parser_log_adapter.hpp"
#include "ek-processing/io/camera/parsers/orlith.hpp"
#include "ek-processing/io/camera/repeated_lines.hpp"
#include "ek-processing/io/camera/usb_device.hpp"

#include <orlith_control/orlith.hpp>

#include <boost/circular_buffer.hpp>
#include <fmt/format.h>
#include <opencv2/core/types.hpp>

#include <algorithm>
#include <any>
#include <array>
#include <atomic>
#include <bitset>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <ostream>
#include <span>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace ek::io::camera {

namespace detail {

// A readout sequencer table from (start, duration, active level) rows in nanoseconds.
inline orlith_control::ReadoutSequencerConfig readoutTable(const std::array<std::array<int, 3>, 11> &signals,
                                                           const int leadNs, const int tailNs) {
    orlith_control::ReadoutSequencerConfig config{};
    for (size_t k = 0; k < signals.size(); ++k) {
        config.signals[k] = {std::chrono::nanoseconds(signals[k][0]), std::chrono::nanoseconds(signals[k][1]),
                             signals[k][2] != 0};
    }
    config.leadTime = std::chrono::nanoseconds(leadNs);
    config.tailTime = std::chrono::nanoseconds(tailNs);
    return config;
}

} // namespace detail

class Orlith : public USBDeviceNextGen, public CameraInputBase {
public:
    using OrlithData = parser::Orlith::OrlithData;
    using PeMode = orlith_control::PeMode;

    static constexpr uint16_t VENDOR_ID = 0x337D;
    static constexpr uint16_t PRODUCT_ID = 0x8888;
    static constexpr USBDeviceType DEVICE_TYPE = 4;
    static constexpr int32_t REQUIRED_FIRMWARE_VERSION = 10;
    static constexpr int WIDTH = 640;
    static constexpr int HEIGHT = 480;
    // One bulk transfer carries one virtual frame of the stream, so its size is the sensor's virtual frame size.
    static constexpr uint32_t USB_TRANSFERS_SIZE = 6144;
    static constexpr uint32_t USB_TRANSFERS_NUMBER = 2048;
    static constexpr uint8_t SENSOR_I2C_ADDRESS = 0x30;
    static constexpr uint8_t REQUEST_I2C_SELECT = 0xB7;
    static constexpr uint8_t REQUEST_I2C_WORD = 0xB8;
    static constexpr int32_t MAIN_CLOCK_FREQ_HZ = 25000000;
    static constexpr size_t QUEUE_CAPACITY = 256;
    static constexpr uint16_t READOUT_STATUS_REGISTER = 205;
    static constexpr size_t POWER_REPORT_SIZE = 61;
    static constexpr size_t IMU_MESSAGE_SIZE = imu::IMU_MESSAGE_SIZE;
    static constexpr std::array<std::string_view, 5> POWER_RAILS{"Sensor Analog", "MIPI IP 2.5V", "Digital IO",
                                                                 "MIPI IP 1.1V", "Digital Core"};

    static inline const compatibleCameraCallbackType COMPATIBLE_CAMERA =
        exactCamera(VENDOR_ID, PRODUCT_ID, DEVICE_TYPE, CameraModel::ORLITH);

    // Applied at power-up and whenever the frame rate is at most 480 fps; the speed table above that.
    static inline const orlith_control::ReadoutSequencerConfig READOUT_SEQUENCER_QUALITY =
        detail::readoutTable({{{0, 3100, true},
                               {150, 2950, false},
                               {850, 200, true},
                               {650, 2450, false},
                               {2200, 800, true},
                               {1950, 450, true},
                               {0, 2200, false},
                               {0, 1950, true},
                               {2800, 100, true},
                               {0, 3100, true},
                               {0, 1800, true}}},
                             600, 100);
    static inline const orlith_control::ReadoutSequencerConfig READOUT_SEQUENCER_SPEED =
        detail::readoutTable({{{0, 2040, true},
                               {150, 1890, false},
                               {740, 220, true},
                               {650, 1390, false},
                               {1660, 370, true},
                               {1580, 130, true},
                               {0, 1660, false},
                               {0, 1580, true},
                               {2020, 10, true},
                               {0, 2040, true},
                               {0, 1800, true}}},
                             0, 10);
    static constexpr double QUALITY_TABLE_MAX_FPS = 480.0;

    static inline const std::vector<orlith_control::EventThresholdInterval> EVENT_THRESHOLD_UNIFORM_LOW{{0, 255, 3}};
    static inline const std::vector<orlith_control::EventThresholdInterval> EVENT_THRESHOLD_UNIFORM_MEDIUM{
        {0, 255, 12}};
    static inline const std::vector<orlith_control::EventThresholdInterval> EVENT_THRESHOLD_UNIFORM_HIGH{{0, 255, 22}};
    static inline const std::vector<orlith_control::EventThresholdInterval> EVENT_THRESHOLD_EKS{
        {0, 3, 3},      {4, 8, 4},      {9, 14, 5},     {15, 21, 6},    {22, 29, 7},    {30, 39, 8},    {40, 49, 9},
        {50, 61, 10},   {62, 74, 11},   {75, 88, 12},   {89, 103, 13},  {104, 119, 14}, {120, 136, 15}, {137, 154, 16},
        {155, 174, 17}, {175, 194, 18}, {195, 216, 19}, {217, 239, 20}, {240, 255, 21}};

    // The configuration the sensor runs with after opening.
    static orlith_control::OrlithConfiguration defaultConfiguration() {
        const orlith_control::Roi whole{0, HEIGHT / 8 - 1, 0, WIDTH / 8 - 1};
        return orlith_control::OrlithConfiguration{
            .methodSelect = 2,
            .iFrameRoi = whole,
            .pFrameRoi = whole,
            .iFrameMode = PeMode::wavelet,
            .pFrameMode = PeMode::wavelet_motion,
            .pToIRatio = 30,
            .methodParameter = 128,
            .eventThresholds = EVENT_THRESHOLD_EKS,
            .iFrameCoefficients = {{1, 1, 2, 2, 3, 6, 10}},
            .pFrameCoefficients = {{0, 1, 2, 2, 4, 4, 8}},
            .fps = 30.0,
            .exposure = std::chrono::microseconds(10000),
            .startRow = 3,
            .dataMuxSelect0 = 0,
            .dataMuxSelect1 = 1,
            .evenBias = 0,
            .oddBias = 0,
            .mipiDataType = 42,
            .mipiVirtualChannel = 0,
            .virtualFrameSize = static_cast<int32_t>(USB_TRANSFERS_SIZE),
            .ulpsexit = std::chrono::microseconds(0),
            .sysclken = std::chrono::microseconds(0),
        };
    }

    static std::vector<DeviceDescriptor> findDevices(const std::string_view serial, loggerCallbackType logger) {
        return findCompatibleDevices(COMPATIBLE_CAMERA, serial, std::move(logger));
    }

    // The sensor's I2C bus over the bridge's vendor requests, one 32-bit word per request pair. Failures come back as
    // the io_error value, never as exceptions: the control library turns them into its own.
    class InternalI2CInterface : public orlith_control::I2cInterface {
    public:
        explicit InternalI2CInterface(Orlith *device) : device_(device) {}

        // One item per chunk: the bridge moves one word at a time anyway.
        [[nodiscard]] uint64_t getMaxFifoSize() const override { return 2; }

        std::expected<void, orlith_control::error::PosixException>
        write(const uint8_t /*deviceAddress*/, const std::span<const std::byte> data) override {
            if (data.size() < 2) {
                return {};
            }
            const uint16_t base = busAddress(data);
            const size_t words = (data.size() - 2) / 4;
            try {
                for (size_t i = 0; i < words; ++i) {
                    select();
                    const auto *word = reinterpret_cast<const uint8_t *>(data.data()) + 2 + 4 * i;
                    device_->usbControlTransferOut(REQUEST_I2C_WORD, 0, static_cast<uint16_t>(base + 4 * i),
                                                   std::span<const uint8_t>(word, 4));
                }
            } catch (...) {
                return ioError();
            }
            return {};
        }

        // A word that does not arrive whole is a failure: every one-bit operation of the control library writes
        // back what it read, so zeros taken for a value would switch clocks, resets or SRAM power off.
        std::expected<std::vector<std::byte>, orlith_control::error::PosixException>
        read(const uint8_t /*deviceAddress*/, const std::span<const std::byte> address, const int length) override {
            std::vector<std::byte> result;
            if (address.size() < 2 || length < 4) {
                return result;
            }
            const uint16_t base = busAddress(address);
            const auto words = static_cast<size_t>(length / 4);
            result.reserve(words * 4);
            try {
                for (size_t i = 0; i < words; ++i) {
                    select();
                    std::array<uint8_t, 4> word{};
                    if (device_->usbControlTransferIn(REQUEST_I2C_WORD, 0, static_cast<uint16_t>(base + 4 * i), word) !=
                        word.size()) {
                        return ioError();
                    }
                    for (const uint8_t byte : word) {
                        result.push_back(static_cast<std::byte>(byte));
                    }
                }
            } catch (...) {
                return ioError();
            }
            return result;
        }

    private:
        static uint16_t busAddress(const std::span<const std::byte> bytes) noexcept {
            return static_cast<uint16_t>((std::to_integer<uint16_t>(bytes[0]) << 8) |
                                         std::to_integer<uint16_t>(bytes[1]));
        }

        static std::unexpected<orlith_control::error::PosixException> ioError() {
            return std::unexpected(orlith_control::error::PosixException(orlith_control::error::Codes::io_error));
        }

        void select() const { device_->usbControlTransferOut(REQUEST_I2C_SELECT, SENSOR_I2C_ADDRESS, 0, {}); }

        Orlith *device_;
    };

    // The decoder's diagnostics: each flush becomes one error-level message of the device's log. A stream that
    // keeps failing repeats its messages for every transfer: each kind (the text without its numbers) is logged
    // the first time, then counted and summarised at most once per interval. USB thread only.
    class InternalLogOStream : public std::stringbuf {
    public:
        explicit InternalLogOStream(const Orlith *device) : device_(device) {}

        void report(const std::string_view kind, const std::string_view text) {
            if (const std::optional<std::string> line = lines_.occur(kind, text)) {
                device_->log(LogLevel::ERROR, *line);
            }
        }

        // Once the data ring has stopped.
        void flushSummaries() {
            lines_.flush([this](const std::string_view line) { device_->log(LogLevel::ERROR, line); });
        }

        void setClock(const RateLimiter::Clock clock) noexcept { lines_.setClock(clock); }

    protected:
        int sync() override {
            const std::string text = str();
            str(std::string());
            if (!text.empty()) {
                report(RepeatedLines::withoutDigits(text), text);
            }
            return 0;
        }

    private:
        const Orlith *device_;
        RepeatedLines lines_;
    };

    // Entries the device's own queues dropped to make room.
    struct QueueLosses {
        uint64_t decoded = 0;
        uint64_t power = 0;
    };

    Orlith(const DeviceDescriptor &descriptor, loggerCallbackType logger, const LogLevel level)
        : USBDeviceNextGen(descriptor, std::move(logger), level, "tamb", "Orlith", COMPATIBLE_CAMERA,
                           REQUIRED_FIRMWARE_VERSION),
          logBuffer(this), logStream(&logBuffer), configuration(defaultConfiguration()) {
        decoder.emplace(parser, logStream);
        imuModel = static_cast<imu::ImuModel>(spiConfigReceive(3, 0) & 0xFF);

        spiConfigSend(1, 4, 0);
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        spiConfigSend(1, 3, 0);
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        cleanupBuffers();
        spiConfigSend(1, 0, 0);
        for (const uint16_t part : {2, 3, 4}) {
            spiConfigSend(3, part, 0);
        }
        setTransfersSize(USB_TRANSFERS_SIZE);
        setTransfersNumber(USB_TRANSFERS_NUMBER);

        usbDataHandler = [this](const std::span<const uint8_t> data) { usbDataCallback(data); };
        usbShutdownHandler = [this] { shutdownCallback(); };
        usbDebugHandler = [this](const std::span<const uint8_t> data) { usbDebugCallback(data); };
        attachParserLog(parser, *this);
        parser.dataCommitCallback = [this](parser::ParsedData data) { dataParserCallback(std::move(data)); };
        parser.timestampInitCallback = [this] { timeInitCallback(); };

        imu::configureDebugEndpointImu(*this);

        control =
            orlith_control::Orlith::make(std::make_shared<InternalI2CInterface>(this), SENSOR_I2C_ADDRESS, nullptr);
        spiConfigSend(1, 2, 0);
        spiConfigSend(1, 3, 1);
        spiConfigSend(1, 4, 1);
        powerUpSensor();
        startRings();
    }

    // Never throws: a camera that is gone fails the power-down requests, which are logged and skipped.
    ~Orlith() override {
        powerDown();
        stopStreaming(true, StopFailures::LOG);
        flushParserLog(parser);
        try {
            logBuffer.flushSummaries();
        } catch (...) {
            // Only the summary is lost.
        }
    }

    Orlith(const Orlith &) = delete;
    Orlith &operator=(const Orlith &) = delete;

    // ---- Camera input ----

    [[nodiscard]] std::optional<cv::Size> getEventResolution() const override { return cv::Size(WIDTH, HEIGHT); }
    [[nodiscard]] std::optional<cv::Size> getFrameResolution() const override { return cv::Size(WIDTH, HEIGHT); }
    [[nodiscard]] bool isEventStreamAvailable() const override { return true; }
    [[nodiscard]] bool isFrameStreamAvailable() const override { return true; }
    [[nodiscard]] bool isImuStreamAvailable() const override { return true; }
    [[nodiscard]] bool isTriggerStreamAvailable() const override { return false; }
    [[nodiscard]] std::string getCameraName() const override { return getDeviceName(); }
    [[nodiscard]] bool isRunning() const override { return running.load(); }

    [[nodiscard]] bool isRunning(const std::string_view name) const override {
        if (name == "events" || name == "frames") {
            return running.load();
        }
        if (name == "imu") {
            return running.load() && imu::imuRunning(*this);
        }
        throw exceptions::InvalidArgument<std::string>("Stream with a given name is not available", std::string(name));
    }

    [[nodiscard]] bool isRunningAny() const override {
        return isRunning("events") || isRunning("frames") || isRunning("imu");
    }

    [[nodiscard]] bool getFlipHorizontal() const override { return false; }
    void setFlipHorizontal(bool /*flip*/) override { throw exceptions::RuntimeError("Not supported."); }
    [[nodiscard]] bool getFlipVertical() const override { return false; }
    void setFlipVertical(bool /*flip*/) override { throw exceptions::RuntimeError("Not supported."); }

    [[nodiscard]] Flatten getFlatten() const override { return flatten.load(); }
    void setFlatten(const Flatten mode) override {
        flatten.exchange(mode);
        parser.flattenAll.store(mode == Flatten::ALL_ON);
    }

    // Rounded outwards to whole macroblocks.
    [[nodiscard]] cv::Rect getCropArea() const override {
        const orlith_control::Roi &roi = configuration.iFrameRoi;
        return {roi.columnStart * 8, roi.rowStart * 8, (roi.columnEnd - roi.columnStart + 1) * 8,
                (roi.rowEnd - roi.rowStart + 1) * 8};
    }

    void setCropArea(const cv::Rect area) override {
        if (area.x < 0 || area.width <= 0 || area.x >= WIDTH || area.x + area.width > WIDTH || area.y < 0 ||
            area.height <= 0 || area.y >= HEIGHT || area.y + area.height > HEIGHT) {
            throw exceptions::InvalidArgument<cv::Rect_<int>>("The crop area is invalid.", area);
        }
        const orlith_control::Roi roi{area.y >> 3, (area.y + area.height - 1) >> 3, area.x >> 3,
                                      (area.x + area.width - 1) >> 3};
        orlith_control::OrlithConfiguration changed = configuration;
        changed.iFrameRoi = roi;
        changed.pFrameRoi = roi;
        applyConfiguration(changed);
    }

    [[nodiscard]] imu::ImuModel getImuModel() const override { return imuModel; }
    [[nodiscard]] float getPixelPitch() const override { return 2.74e-6F; }
    [[nodiscard]] std::chrono::microseconds getTimeInterval() const override { return parser.getTimeInterval(); }
    void setTimeInterval(const std::chrono::microseconds interval) override { parser.setTimeInterval(interval); }
    [[nodiscard]] std::chrono::microseconds getTimestampOffset() const override { return parser.getTimestampOffset(); }

    // ---- Sensor configuration ----

    [[nodiscard]] const orlith_control::OrlithConfiguration &getConfiguration() const noexcept { return configuration; }

    // Applies a configuration to the running sensor and makes it the current one. The readout is stopped at a frame
    // boundary meanwhile; a failure after validation leaves the sensor stopped and the current configuration as it
    // was.
    void applyConfiguration(const orlith_control::OrlithConfiguration &next) {
        std::ostringstream reason;
        if (!orlith_control::isValid(next, reason)) {
            throw exceptions::RuntimeError(reason.str());
        }
        control->sensorInitDone(false);
        waitForReadoutIdle();
        if (next.fps > QUALITY_TABLE_MAX_FPS && configuration.fps <= QUALITY_TABLE_MAX_FPS) {
            control->sequencer.setReadoutConfig(READOUT_SEQUENCER_SPEED);
        } else if (next.fps <= QUALITY_TABLE_MAX_FPS && configuration.fps > QUALITY_TABLE_MAX_FPS) {
            control->sequencer.setReadoutConfig(READOUT_SEQUENCER_QUALITY);
        }
        control->applyConfiguration(next);
        control->orlithClockEnable(false);
        std::this_thread::sleep_for(std::chrono::microseconds(50));
        control->sensorInitDone(true);
        control->orlithClockEnable(true);
        configuration = next;
    }

    // A ratio of 0, or equal modes, gives P-frames only.
    void setFrameModes(PeMode iMode, const PeMode pMode, int ratio) {
        if (iMode == PeMode::CSI_2_RAW8 || iMode == PeMode::idle) {
            throw exceptions::InvalidArgument<PeMode>("MipiRaw8 and Idle not supported for I-Frame.", iMode);
        }
        if (pMode == PeMode::CSI_2_RAW8 || pMode == PeMode::idle) {
            throw exceptions::InvalidArgument<PeMode>("MipiRaw8 and Idle not supported for P-Frame.", pMode);
        }
        if (ratio == 0) {
            iMode = PeMode::idle;
        } else if (iMode == pMode) {
            iMode = PeMode::idle;
            ratio = 0;
        }
        orlith_control::OrlithConfiguration changed = configuration;
        changed.iFrameMode = iMode;
        changed.pFrameMode = pMode;
        changed.pToIRatio = ratio;
        applyConfiguration(changed);
    }

    // The parser's reconstruction steps from the current configuration's threshold intervals; a later interval wins
    // where two overlap, levels no interval covers step by 0.
    void setParserEventThresholdLut() {
        std::array<int32_t, 256> table{};
        for (const orlith_control::EventThresholdInterval &interval : configuration.eventThresholds) {
            if (interval.lowerBound > interval.upperBound) {
                continue;
            }
            const int32_t first = std::max(interval.lowerBound, 0);
            const int32_t last = std::min(interval.upperBound, 255);
            for (int32_t level = first; level <= last; ++level) {
                table[static_cast<size_t>(level)] = interval.threshold;
            }
        }
        for (size_t level = 0; level < table.size(); ++level) {
            parser.eventThresholdLut[level].store(static_cast<uint8_t>(table[level] & 0xFF));
        }
    }

    // The parser's settings (frame outputs, exposure, reconstruction) belong to the owner.
    [[nodiscard]] parser::Orlith::Parser &getParser() noexcept { return parser; }

    // The first of the device's locks, the USB layer's (the device has no configuration lock of its own): whatever
    // lock a caller holds while it calls the device comes before it (docs/locking.md).
    [[nodiscard]] const Mutex &outermostLock() const EK_RETURN_CAPABILITY(usbThreadMutex) { return usbThreadMutex; }

    // ---- The device's own queues ----

    // The oldest decoded frame record; its frame's timestamp becomes the queue's last delivered one.
    std::optional<OrlithData> popDecodedData() {
        SortedPacketBuffers::Lock lock(packetBuffers);
        if (decodedQueue.empty()) {
            return std::nullopt;
        }
        std::optional<OrlithData> data(std::move(decodedQueue.front().second));
        decodedQueue.pop_front();
        lastDecodedTimestamp = data->frame.timestamp;
        return data;
    }

    // The oldest batch of power measurements; its last measurement's timestamp becomes the queue's last delivered.
    std::optional<PowerMeasurementPacket> popPowerMeasurements() {
        SortedPacketBuffers::Lock lock(packetBuffers);
        if (powerQueue.empty()) {
            return std::nullopt;
        }
        std::optional<PowerMeasurementPacket> packet(std::move(powerQueue.front().second));
        powerQueue.pop_front();
        lastPowerTimestamp = packet->elements.back().timestamp;
        return packet;
    }

    // The oldest event batch of the sorted buffers, moved out whole as the packet it becomes.
    std::optional<EventPacket> popEventPacket() { return packetBuffers.popEventPacket(); }

    [[nodiscard]] QueueLosses queueLosses() const {
        SortedPacketBuffers::Lock lock(packetBuffers);
        return losses;
    }

    // Sequence numbers of the queued records and power batches, oldest first.
    [[nodiscard]] std::pair<std::vector<uint64_t>, std::vector<uint64_t>> queueSequences() const {
        SortedPacketBuffers::Lock lock(packetBuffers);
        std::pair<std::vector<uint64_t>, std::vector<uint64_t>> found;
        for (const auto &entry : decodedQueue) {
            found.first.push_back(entry.first);
        }
        for (const auto &entry : powerQueue) {
            found.second.push_back(entry.first);
        }
        return found;
    }

    // Last delivered timestamps of the decoded and power queues; -1 when none since the last time base.
    [[nodiscard]] std::pair<int64_t, int64_t> queueLastTimestamps() const {
        SortedPacketBuffers::Lock lock(packetBuffers);
        return {lastDecodedTimestamp, lastPowerTimestamp};
    }

    [[nodiscard]] const SortedPacketBuffers &buffers() const noexcept { return packetBuffers; }

    // ---- Debug-endpoint messages ----

    // A type-1 message: values whose flag is clear stay 0; messages shorter than 16 bytes carry no sample.
    static std::optional<IMU> decodeImu(const std::span<const uint8_t> message, const int64_t timestamp) {
        return imu::decodeImuMessage(message, timestamp);
    }

    // A type-2 report of exactly 61 bytes: one measurement per rail whose first reading is not 0, in rail order.
    static std::vector<PowerMeasurement> decodePowerReport(const std::span<const uint8_t> message,
                                                           const int64_t timestamp) {
        std::vector<PowerMeasurement> measurements;
        if (message.size() != POWER_REPORT_SIZE) {
            return measurements;
        }
        const auto reading = [&message](const size_t at) {
            return static_cast<int32_t>(orlith_decoder::detail::loadLe32(message.data() + at));
        };
        for (size_t rail = 0; rail < POWER_RAILS.size(); ++rail) {
            const size_t at = 1 + 12 * rail;
            if (reading(at) == 0) {
                continue;
            }
            measurements.push_back(PowerMeasurement{timestamp, std::string(POWER_RAILS[rail]), reading(at),
                                                    reading(at + 4), reading(at + 8)});
        }
        return measurements;
    }

protected:
    // ---- USB thread ----

    // A decoding or timestamp error drops the rest of the transfer and sends the decoder back to its unsynced start,
    // from where it resumes at the next real frame; the stream goes on.
    void usbDataCallback(const std::span<const uint8_t> buffer) {
        if (!running.load() || !dataTransfersRun.load()) {
            return;
        }
        try {
            (*decoder)(buffer);
        } catch (const std::exception &exception) {
            restartDecoder(failureText(exception));
        } catch (...) {
            restartDecoder("unknown exception");
        }
        parser.transferDone();
        // Some diagnostics are written without a flush; left in the buffer they would grow it for ever.
        logStream.flush();
    }

    void usbDebugCallback(const std::span<const uint8_t> message) {
        if (!running.load() || message.empty()) {
            return;
        }
        try {
            if (message[0] == 1) {
                if (std::optional<IMU> sample = decodeImu(message, parser.currentHostTimestamp())) {
                    parser.addImu(*sample);
                }
            } else if (message[0] == 2) {
                processInaMessages(message);
            }
        } catch (const std::exception &exception) {
            log(LogLevel::ERROR, fmt::format("Debug message dropped: {}", failureText(exception)));
        } catch (...) {
            log(LogLevel::ERROR, "Debug message dropped: unknown exception");
        }
    }

    void processInaMessages(const std::span<const uint8_t> message) {
        for (PowerMeasurement &measurement : decodePowerReport(message, parser.currentHostTimestamp())) {
            parser.addPowerMeasurement(std::move(measurement));
        }
    }

    void shutdownCallback() { running.exchange(false); }

    // Within one commit: the power batch first, then the decoded records in order, then what the sorted buffers
    // store, all numbered from the buffers' one counter.
    void dataParserCallback(parser::ParsedData data) {
        const Flatten mode = flatten.load();
        if ((mode == Flatten::ON_ONLY || mode == Flatten::OFF_ONLY) && !data.events.empty()) {
            const bool keep = mode == Flatten::ON_ONLY;
            std::erase_if(data.events, [keep](const Event &event) { return event.polarity != keep; });
        }
        SortedPacketBuffers::Lock lock(packetBuffers);
        if (!data.stale()) {
            if (!data.powerMeasurements.empty()) {
                push(powerQueue, losses.power, PowerMeasurementPacket{std::move(data.powerMeasurements)});
            }
            for (std::any &record : data.custom) {
                push(decodedQueue, losses.decoded, std::any_cast<OrlithData>(std::move(record)));
            }
        }
        packetBuffers.acceptDataNLCK(std::move(data));
    }

    // A new time base: whatever was queued on the old one goes; the sequence counter goes on.
    void timeInitCallback() {
        SortedPacketBuffers::Lock lock(packetBuffers);
        packetBuffers.clearNLCK();
        decodedQueue.clear();
        powerQueue.clear();
        lastDecodedTimestamp = -1;
        lastPowerTimestamp = -1;
    }

    orlith_control::Orlith &sensor() noexcept { return *control; }

private:
    template <typename T>
    using Queue = boost::circular_buffer<std::pair<uint64_t, T>>;

    template <typename T>
    void push(Queue<T> &queue, uint64_t &overwrites, T &&payload) EK_REQUIRES(packetBuffers.capability()) {
        if (queue.full()) {
            ++overwrites;
        }
        queue.push_back({packetBuffers.nextSequenceNLCK(), std::move(payload)});
    }

    void restartDecoder(const std::string_view reason) {
        logBuffer.report("decoding failed",
                         fmt::format("Orlith stream decoding failed, rest of the transfer dropped: {}", reason));
        decoder.emplace(parser, logStream);
    }

    // The readout goes idle at a frame boundary, so the wait follows the frame period of the configuration running:
    // two frames and a margin, and at least a second. A sensor that never reports idle must not hold the caller
    // (the configuration server's thread, with its locks) for ever.
    void waitForReadoutIdle() {
        const auto framePeriod = std::chrono::duration<double>(1.0 / configuration.fps);
        const auto bound = std::max<std::chrono::steady_clock::duration>(
            std::chrono::seconds(1), std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                         2 * framePeriod + std::chrono::milliseconds(100)));
        const auto deadline = std::chrono::steady_clock::now() + bound;
        for (;;) {
            const uint32_t status = control->readRegister(READOUT_STATUS_REGISTER);
            if ((status & ((1U << 12) | (1U << 8))) != 0) {
                return;
            }
            if (std::chrono::steady_clock::now() >= deadline) {
                throw exceptions::RuntimeError("Timeout waiting for the sensor readout to become idle.");
            }
            std::this_thread::sleep_for(std::chrono::microseconds(500));
        }
    }

    void powerUpSensor() {
        orlith_control::Orlith &s = *control;
        orlith_control::modifyRegister<orlith_control::CLOCK_CTRL>(
            *s.access, [](orlith_control::CLOCK_CTRL &image) { image.powerUp = 1; });

        s.setExternalClockFrequency(orlith_control::Frequency(MAIN_CLOCK_FREQ_HZ));
        s.setMainClockFrequency(orlith_control::Frequency(MAIN_CLOCK_FREQ_HZ));
        // 500 MHz / 5.
        s.setPbcuClock(true, 5);

        const std::bitset<10> allPbcus = std::bitset<10>().set();
        s.holdSensorSoftReset(true);
        s.holdMipiSoftReset(true);
        s.holdPbcuSoftReset(true, allPbcus);
        s.holdSensorSoftReset(false);
        s.holdMipiSoftReset(false);
        s.holdPbcuSoftReset(false, allPbcus);

        s.chargePumpClockEnable(true);
        s.levelShifters.enable(true);

        // The low-power charge pumps start the main ones and go off again before the readout regulators come up.
        s.bandgap.bandgap_en(true);
        s.tempComp.tempcomp_en(true);
        s.ptat.ptat_en(true);
        s.ldoIBias.ldoibias_en(true);
        s.ldoVRef.ldovref_en(true);
        s.ldoRdNegVRef.ldordnegvref_en(true);
        s.ldoCp.ldocp_en(true);
        s.ldoAna.ldoana_en(true);
        s.chargePumpLpcPos.cp_lpcpos_en(true);
        s.chargePumpLpcNeg.cp_lpcneg_en(true);
        s.chargePumpPos.cp_cppos_en(true);
        s.chargePumpNeg.cp_cpneg_en(true);
        s.chargePumpLpcPos.cp_lpcpos_en(false);
        s.chargePumpLpcNeg.cp_lpcneg_en(false);
        s.ldoRdNegGrst.ldordneggrst_en(true);
        s.ldoRdNegSel.ldordnegsel_en(true);
        s.ldoRdNegTx.ldordnegtx_en(true);
        s.ldoRdPosGrst.ldordposgrst_en(true);
        s.ldoRdPosSel.ldordpossel_en(true);
        s.ldoRdPosTx1.ldordpostx1_en(true);
        s.ldoRdPosTx2.ldordpostx2_en(true);
        s.ramp.ramp_en_bias(true);
        s.ramp.ramp_en_buf_opamp(true);
        s.ramp.ramp_buf_pd_vrefi(false);
        s.ramp.ramp_buf_pd_vrefo(false);
        s.ramp.ramp_en_tia_opamp(true);
        s.ramp.ramp_en_irefcal(true);
        s.adcArray.biascompp_5_0(11);
        s.adcArray.biaspgap_5_0(18);
        s.adcArray.vrefdac_5_0(35);
        s.adcArray.biassfp_5_0(11);
        s.adcArray.bias_active_pp(true);

        s.holdSerializerReset(false);
        s.holdRowDriverReset(false);
        s.holdMipiSoftReset(false);
        s.mipiEnable(true);

        setUpMipi();

        s.mipiInitDone(true);
        s.holdPbcuSoftReset(false, allPbcus);
        s.powerUpSram(true, true);

        s.sequencer.setReadoutConfig(READOUT_SEQUENCER_QUALITY);
        s.applyConfiguration(configuration);
        // Frames made before the owner sets an exposure of its own carry the one the sensor starts with.
        parser.exposure.store(configuration.exposure.count());
        setParserEventThresholdLut();

        s.ptat.ptat_trim_iptat_4_0(19);
        s.ptat.ptat_trim_vptat_7_0(96);
        s.ldoAna.ldoana_trimbias_3_0(4);
        s.ldoAna.ldoana_trimvldo_2_0(2);
        s.ldoAna.ldoana_trimilim_1_0(3);
        s.ldoAna.ldoana_trimcap_1_0(0);
        s.ldoVRef.ldovref_trim_5_0(32);
        s.ldoRdNegVRef.ldordnegvref_trim_5_0(33);
        s.ldoCp.ldocp_trimbias_3_0(1);
        s.ldoCp.ldocp_trimilim_1_0(0);
        s.ldoCp.ldocp_trimcap_1_0(0);
        s.ramp.ramp_trim_refc_value_3_0(11);
        s.adcArray.pgaga2_p(true);
        s.adcArray.pgaga4_p(true);

        s.sensorInitDone(true);
        s.orlithClockEnable(true);
    }

    // The MIPI PHY and CSI-2 transmitter set-up, one register word per write; some words go twice.
    void setUpMipi() {
        using orlith_control::MIPI_CSI_TX_REG000;
        using orlith_control::MIPI_PHY_ANA_REG04;
        using orlith_control::MIPI_PHY_DIG_REG00;
        const auto analog = [](const bool bit0, const bool bit1, const bool bit2) {
            MIPI_PHY_ANA_REG04 image;
            image.control0 = bit0;
            image.control1 = bit1;
            image.control2 = bit2;
            return image.value;
        };
        const auto digital = [](const bool bit0) {
            MIPI_PHY_DIG_REG00 image;
            image.control0 = bit0;
            image.control7 = true;
            return image.value;
        };
        const auto transmitter = [](const bool bit0) {
            MIPI_CSI_TX_REG000 image;
            image.control0 = bit0;
            return image.value;
        };
        const std::array<std::pair<uint16_t, uint32_t>, 37> writes{{
            {MIPI_PHY_ANA_REG04::index, analog(true, true, true) | (1U << 3)},
            {0x203, 0x81},
            {0x204, 0x50},
            {0x21E, 0x21},
            {MIPI_PHY_ANA_REG04::index, analog(false, false, true)},
            {0x200, 0x7D},
            {MIPI_PHY_ANA_REG04::index, analog(false, false, false)},
            {MIPI_PHY_DIG_REG00::index, digital(false)},
            {MIPI_PHY_DIG_REG00::index, digital(true)},
            {0x245, 198},
            {0x246, 3},
            {0x246, 3},
            {0x247, 50},
            {0x248, 40},
            {0x251, 1},
            {0x249, 72},
            {0x250, 4},
            {0x24A, 15},
            {0x24E, 6},
            {0x265, 198},
            {0x266, 3},
            {0x266, 3},
            {0x267, 10},
            {0x268, 40},
            {0x271, 1},
            {0x269, 72},
            {0x285, 198},
            {0x286, 3},
            {0x286, 3},
            {0x287, 10},
            {0x288, 40},
            {0x291, 1},
            {0x289, 72},
            {MIPI_CSI_TX_REG000::index, transmitter(false)},
            {0x605, 0},
            {MIPI_CSI_TX_REG000::index, transmitter(true)},
            {0x649, 0x201},
        }};
        for (const auto &[index, value] : writes) {
            control->access->writeRegister(index, std::span<const uint32_t>(&value, 1));
        }
    }

    // Debug ring first, then the data ring; a data ring that fails to start takes the debug ring down with it.
    void startRings() {
        usbDebugTransfersStart();
        try {
            usbDataTransfersStart();
        } catch (...) {
            stopTransferRings(true, false, StopFailures::LOG);
            throw;
        }
    }

    // Each step on its own: one that fails (the camera is gone) is logged and the next one still runs.
    void powerDown() noexcept {
        const auto step = [this](const std::string_view what, const std::function<void()> &action) {
            try {
                action();
            } catch (const std::exception &exception) {
                log(LogLevel::ERROR, fmt::format("Power-down step '{}' failed: {}", what, failureText(exception)));
            } catch (...) {
                log(LogLevel::ERROR, fmt::format("Power-down step '{}' failed with an unknown exception.", what));
            }
        };
        if (control) {
            step("sensor clock off", [this] { control->orlithClockEnable(false); });
            step("sensor initialisation cleared", [this] { control->sensorInitDone(false); });
        }
        step("control object released", [this] { control.reset(); });
        for (const uint16_t part : {2, 3, 4}) {
            step("IMU off", [this, part] { spiConfigSend(3, part, 0); });
        }
        step("firmware (1,0) off", [this] { spiConfigSend(1, 0, 0); });
        step("firmware (1,4) off", [this] { spiConfigSend(1, 4, 0); });
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        step("firmware (1,3) off", [this] { spiConfigSend(1, 3, 0); });
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }

protected:
    imu::ImuModel imuModel = imu::ImuModel::NONE;
    InternalLogOStream logBuffer;
    std::ostream logStream;
    parser::Orlith::Parser parser;
    // Re-made after a failed transfer, which leaves it mid-frame.
    std::optional<orlith_decoder::Decoder<parser::Orlith::Parser>> decoder;
    // The device's own queues, under the sorted packet buffers' lock and numbered from their counter.
    Queue<OrlithData> decodedQueue EK_GUARDED_BY(packetBuffers.capability()){QUEUE_CAPACITY};
    Queue<PowerMeasurementPacket> powerQueue EK_GUARDED_BY(packetBuffers.capability()){QUEUE_CAPACITY};
    int64_t lastDecodedTimestamp EK_GUARDED_BY(packetBuffers.capability()) = -1;
    int64_t lastPowerTimestamp EK_GUARDED_BY(packetBuffers.capability()) = -1;
    QueueLosses losses EK_GUARDED_BY(packetBuffers.capability());
    std::atomic<bool> running{true};
    std::atomic<Flatten> flatten{Flatten::NONE};
    std::unique_ptr<orlith_control::Orlith> control;
    orlith_control::OrlithConfiguration configuration;
};

} // namespace ek::io::camera
