/*
 * Opens, configures and runs a camera whose events, IMU samples and triggers are decoded by a
 * separate parser object. The constructor does the whole start-up in order: it reads identity,
 * orientation and clocks, builds the parser from them, stops the device and clears old buffers,
 * programs the sensor, then connects the parser and starts the data. Run-time settings are
 * register writes grouped under `configLock`. The flip and binning flags live in the parser, while
 * the crop rectangle is kept here in full-array coordinates; a change to one of these three
 * reprograms the crop window from all of them. The destructor stops the data through the same
 * routine that start-up uses to silence the device.
 */
#pragma once

// One opened Pelgrin camera: finding the Pelgrin cameras among the attached USB devices, opening one and checking its
// logic, bringing its sensor into the start-up configuration (bias and control registers, the pixel-enable ramp,
// readout speed, full crop window, IMU, trigger inputs, USB packet timing), and the settings the module changes while
// it runs: readout speed, sub-sampling, dual binning, crop window with mirroring, flips, flattening, contrast
// thresholds, generator times.
//
// Registers are named (module, parameter); sensor registers are module 5. Register sequences that must not
// interleave are serialised by `configLock`, which the USB thread never takes.

#include "ek-processing/exception.hpp"
#include "ek-processing/io/camera/crop_area.hpp"
#include "ek-processing/io/camera/parsers/pelgrin.hpp"
#include "ek-processing/io/camera/word_stream_device.hpp"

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
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace ek::io::camera {

// The public setters take `configLock` themselves, while helpers marked EK_REQUIRES expect it to
// be held. Code that already holds the lock must therefore use the helpers, as setDualBinning does
// with setCropAreaInternal instead of setCropArea.
class Pelgrin : public WordStreamDevice<parser::Pelgrin::Parser> {
public:
    using WordStreamDevice::isRunning;

    // Readout speed: event frames per second, constant or variable.
    enum class ReadoutFPS : uint8_t {
        // The numeric values select the tables in readoutWrites: 0 to 3, 4 to 6 and 7 to 10 are
        // separate register sets, each indexed by its offset. Reordering or inserting a speed
        // needs those bounds and the limit in setReadoutFPS changed with it.
        CONSTANT_100 = 0,
        CONSTANT_200 = 1,
        CONSTANT_500 = 2,
        CONSTANT_1000 = 3,
        CONSTANT_LOSSY_2000 = 4,
        CONSTANT_LOSSY_5000 = 5,
        CONSTANT_LOSSY_10000 = 6,
        VARIABLE_2000 = 7,
        VARIABLE_5000 = 8,
        VARIABLE_10000 = 9,
        VARIABLE_15000 = 10,
    };

    // Sub-sampling of events along one axis: the factor minus one.
    enum class SubSample : uint8_t {
        NONE = 0,
        HALF = 1,
        QUARTER = 3,
        // Refused on the 320-wide chip, where setSubSample throws.
        EIGHTH = 7,
    };

    static constexpr uint16_t VENDOR_ID = 0x152A;
    static constexpr uint16_t PRODUCT_ID = 0x8419;
    static constexpr USBDeviceType DEVICE_TYPE = 3;
    static constexpr uint8_t REQUIRED_FIRMWARE_VERSION = 9;
    static constexpr int32_t REQUIRED_LOGIC_VERSION = 18;
    static constexpr int32_t REQUIRED_LOGIC_PATCH_LEVEL = 4;
    // The 320-wide chip; 20 is the 640-wide one.
    static constexpr uint32_t CHIP_LOW_RESOLUTION = 19;
    // Only this exact id gets the dual binning reset at start-up, whereas the pixel pitch and the
    // sub-sampling encoding merely distinguish 19 from everything else.
    static constexpr uint32_t CHIP_HIGH_RESOLUTION = 20;
    static constexpr uint8_t MAX_CONTRAST_THRESHOLD = 17;
    // The lowest value of the upper threshold range: it gives 9 - 9 = 0 in 0x1C for ON and 17 - 9
    // = 8 in 0x1E for OFF.
    static constexpr uint8_t DEFAULT_CONTRAST_THRESHOLD = 9;

    // Shared by the device search and the constructor, so both apply the same match on vendor,
    // product, device type and model.
    static inline const compatibleCameraCallbackType COMPATIBLE_CAMERA =
        exactCamera(VENDOR_ID, PRODUCT_ID, DEVICE_TYPE, CameraModel::PELGRIN);

    static std::vector<DeviceDescriptor> findDevices(const std::string_view serial, loggerCallbackType logger) {
        return findCompatibleDevices(COMPATIBLE_CAMERA, serial, std::move(logger));
    }

    // Throws when the logic clocks are unusable or a setting is refused. The order of the body
    // matters: the chip id decides which registers are written, and the crop and binning code
    // dereferences the parser, so both must exist before the sensor is configured.
    Pelgrin(const DeviceDescriptor &descriptor, loggerCallbackType logger, const LogLevel level)
        : WordStreamDevice(descriptor, std::move(logger), level, "pgn", "Pelgrin", COMPATIBLE_CAMERA,
                           REQUIRED_FIRMWARE_VERSION) {
        checkLogicVersion(REQUIRED_LOGIC_VERSION, REQUIRED_LOGIC_PATCH_LEVEL);

        const uint32_t width = spiConfigReceive(1, 0);
        const uint32_t height = spiConfigReceive(1, 1);
        chipId = spiConfigReceive(6, 1);
        imuModel = static_cast<imu::ImuModel>(spiConfigReceive(3, 0) & 0xFF);
        master.store(spiConfigReceive(6, 2) != 0);
        eventResolution = arraySize(width, height, "event");

        const uint32_t eventOrientation = spiConfigReceive(1, 2);
        logOrientation("events", eventOrientation);
        const uint32_t imuOrientation = spiConfigReceive(3, 1);
        logImuOrientation(imuOrientation);

        // The parser needs the array size and mounting orientation at construction. It must be in
        // place before setDualBinning and setCropArea below, which read its flip and binning
        // flags.
        parser = std::make_unique<parser::Pelgrin::Parser>(
            eventResolution.width, eventResolution.height, bit(eventOrientation, 1), bit(eventOrientation, 0),
            bit(imuOrientation, 2), bit(imuOrientation, 1), bit(imuOrientation, 0));
        parser->setTimeInterval(microseconds(parser::ParserBase::DEFAULT_TIME_INTERVAL));

        const uint32_t logicRaw = spiConfigReceive(6, 3);
        const uint32_t usbRaw = spiConfigReceive(6, 5);
        // A correction factor in thousandths applied to both raw clocks: a raw value of 100 with a
        // reading of 1002 becomes 100 * 1.002 = 100.2.
        const double deviation = static_cast<double>(spiConfigReceive(6, 6)) / 1000.0;
        logicClock = static_cast<float>(logicRaw * deviation);
        usbClock = static_cast<float>(usbRaw * deviation);
        // Every time conversion divides by these.
        if (!(logicClock > 0.0F) || !(usbClock > 0.0F)) {
            throw exceptions::RuntimeError(
                fmt::format("Device clocks invalid - Logic: {}, USB: {}.", logicClock, usbClock));
        }
        log(LogLevel::DEBUG, fmt::format("Device clocks - Logic: {}, USB: {}", logicClock, usbClock));
        log(LogLevel::INFO, fmt::format("Events: [{} x {}], IMU: {}, Master: {}", eventResolution.width,
                                        eventResolution.height, imuModel, master.load()));

        // The device may still be streaming from earlier use. It is silenced first and given 100
        // ms, and only then are the buffers cleared, so that data still on its way does not land
        // in them afterwards.
        stopAll();
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        cleanupBuffers();
        // stopAll has just written 0 to this register. It goes back to 1, with 10 ms to take
        // effect, before the sensor registers are programmed.
        spiConfigSend(0, 3, 1);
        std::this_thread::sleep_for(std::chrono::milliseconds(10));

        configureSensor();
        rampPixelEnables();
        // The guard is needed even for switching binning off, because setDualBinning throws on the
        // 320-wide chip whatever its argument.
        if (chipId == CHIP_HIGH_RESOLUTION) {
            setDualBinning(false);
        }
        {
            // Clears the global reset bit, then in a second write sets the global hold bit.
            // Starting from the 12 that configureSensor wrote, 0x3255 ends up as 13.
            MutexLock lock(configLock);
            sensorUpdate(0x3255, [](const uint32_t value) { return value & ~2U; });
        }
        {
            MutexLock lock(configLock);
            sensorUpdate(0x3255, [](const uint32_t value) { return value | 1U; });
        }
        {
            MutexLock lock(configLock);
            sensorUpdate(0x3067, [](const uint32_t value) { return value & ~0x70U; });
        }
        setSubSampleHorizontal(SubSample::NONE);
        setSubSampleVertical(SubSample::NONE);
        setReadoutFPS(ReadoutFPS::VARIABLE_5000);
        // A virtual call in a constructor resolves to this class's version. The full rectangle
        // fills `cropArea`, which later flip and binning changes reuse, and leaves the window
        // switched off.
        setCropArea(cv::Rect(0, 0, eventResolution.width, eventResolution.height));
        sensorSend(0x3201, 2);
        spiConfigSend(0, 4, 1);
        spiConfigSend(0, 5, 0);

        for (const auto &[parameter, value] :
             std::array<std::pair<uint16_t, uint32_t>, 6>{{{5, 6}, {6, 2}, {7, 1}, {8, 5}, {9, 2}, {10, 2}}}) {
            spiConfigSend(3, parameter, value);
        }
        configureInputsGeneratorAndPacketTiming();

        // The parser is connected before the data starts. The streams are enabled from the
        // callback given to startData, not directly here.
        connectParser();
        startData(true, [this] { enableStreams(); });
    }

    ~Pelgrin() override {
        // The stop has to happen in this destructor: the callback uses stopAll and this object,
        // whose own members are gone by the time the base destructor runs.
        stopData(true, [this] { stopAll(); });
    }

    Pelgrin(const Pelgrin &) = delete;
    Pelgrin &operator=(const Pelgrin &) = delete;

    // ---- Identity and stream state ----

    [[nodiscard]] std::optional<cv::Size> getEventResolution() const override { return eventResolution; }
    [[nodiscard]] std::optional<cv::Size> getFrameResolution() const override { return std::nullopt; }
    [[nodiscard]] bool isFrameStreamAvailable() const override { return false; }
    // Both values describe an array of the same width: 320 * 1.8e-5 = 640 * 9e-6 = 5.76e-3.
    [[nodiscard]] float getPixelPitch() const override { return chipId == CHIP_LOW_RESOLUTION ? 1.8e-5F : 9e-6F; }
    [[nodiscard]] uint32_t getChipId() const noexcept { return chipId; }
    [[nodiscard]] bool isLowResolutionSensor() const noexcept { return chipId == CHIP_LOW_RESOLUTION; }
    // Read from the parser's atomic flag without `configLock`, since the USB thread that shares
    // the flag never takes that lock.
    [[nodiscard]] bool getDualBinning() const noexcept { return parser->dualBinning.load(); }
    // The oldest event batch as it was parsed, for a consumer that moves it on whole.
    [[nodiscard]] std::optional<std::vector<Event>> takeNextEvents() { return packetBuffers.popEvents(); }
    // Events dropped for an address outside the pixel array.
    [[nodiscard]] uint64_t droppedEvents() const noexcept { return parser->droppedEvents(); }

    // An unknown name throws even while the camera is stopped, because the name is checked before
    // the running flag. For events the answer comes from the device: register (1, 3) is the one
    // enableStreams sets and stopAll clears.
    [[nodiscard]] bool isRunning(const std::string_view name) const override {
        if (name != "events" && name != "imu" && name != "triggers") {
            throw exceptions::InvalidArgument<std::string>("Stream with a given name is not available",
                                                           std::string(name));
        }
        if (!running.load()) {
            return false;
        }
        if (name == "events") {
            MutexLock lock(configLock);
            return spiConfigReceive(1, 3) != 0;
        }
        return name == "imu" ? imuRunning() : triggersRunning();
    }

    [[nodiscard]] bool isRunningAny() const override {
        return isRunning("events") || isRunning("imu") || isRunning("triggers");
    }

    // ---- Readout ----

    void setReadoutFPS(const ReadoutFPS speed) {
        // A cast can put any byte into the enum, and readoutWrites indexes its last table without
        // a check of its own, so values above 10 must be stopped here.
        const auto index = static_cast<size_t>(speed);
        if (index > static_cast<size_t>(ReadoutFPS::VARIABLE_15000)) {
            throw exceptions::InvalidArgument<int>("Readout speed not available.", static_cast<int>(index));
        }
        MutexLock lock(configLock);
        // The timing registers are rewritten between a 0 and a 1 in 0x3201, all under one lock, so
        // no other locked register sequence can fall between them.
        sensorSend(0x3201, 0);
        for (const auto &[address, value] : readoutWrites(speed)) {
            sensorSend(address, value);
        }
        sensorSend(0x3201, 1);
    }

    void setSubSampleHorizontal(const SubSample factor) { setSubSample(factor, 0); }
    void setSubSampleVertical(const SubSample factor) { setSubSample(factor, 3); }

    void setDualBinning(const bool enabled) {
        if (isLowResolutionSensor()) {
            throw exceptions::RuntimeError("Dual binning not available.");
        }
        MutexLock lock(configLock);
        // The flag is stored before the crop window is reprogrammed because setCropAreaInternal
        // reads it to decide whether to halve the coordinates. The sensor's own binning register
        // follows last.
        parser->dualBinning.store(enabled);
        setCropAreaInternal(cropArea);
        sensorSend(0x3202, enabled ? 1 : 0);
    }

    // ---- Geometry ----

    [[nodiscard]] cv::Rect getCropArea() const override {
        // Returns the rectangle as requested, in full-array coordinates, without the mirroring and
        // halving applied on its way to the sensor.
        MutexLock lock(configLock);
        return cropArea;
    }

    void setCropArea(const cv::Rect area) override {
        // Checked before anything is stored, so a refused rectangle leaves the previous crop in
        // force. setCropAreaInternal relies on this check, as it narrows the edges to 16 bits
        // unsigned.
        if (!insidePixelArray(area, eventResolution)) {
            throw exceptions::InvalidArgument<cv::Rect>("The crop area is invalid.", area);
        }
        MutexLock lock(configLock);
        cropArea = area;
        setCropAreaInternal(area);
    }

    [[nodiscard]] bool getFlipHorizontal() const override { return parser->flipX.load(); }
    [[nodiscard]] bool getFlipVertical() const override { return parser->flipY.load(); }

    void setFlipHorizontal(const bool flip) override {
        MutexLock lock(configLock);
        // Stored first, since the window's mirroring depends on it. Without reprogramming, a
        // partial crop would select the opposite side of the array after a flip.
        parser->flipX.store(flip);
        setCropAreaInternal(cropArea);
    }

    void setFlipVertical(const bool flip) override {
        MutexLock lock(configLock);
        parser->flipY.store(flip);
        setCropAreaInternal(cropArea);
    }

    // ---- Event path ----

    [[nodiscard]] Flatten getFlatten() const override {
        uint32_t value = 0;
        {
            // The lock covers only the register read; the bits are decoded from the local copy. If
            // several mode bits were set, 0x40 would win over 0x20, and 0x20 over 0x10.
            MutexLock lock(configLock);
            value = sensorReceive(0x3067);
        }
        if ((value & 0x40) != 0) {
            return Flatten::ALL_ON;
        }
        if ((value & 0x20) != 0) {
            return Flatten::ON_ONLY;
        }
        return (value & 0x10) != 0 ? Flatten::OFF_ONLY : Flatten::NONE;
    }

    void setFlatten(const Flatten mode) override {
        MutexLock lock(configLock);
        sensorUpdate(0x3067, [mode](const uint32_t value) {
            // All three mode bits are cleared before one is set, so at most one is active and the
            // other bits survive. From 0xA0, OFF_ONLY gives 0x80 | 0x10 = 0x90.
            uint32_t result = value & ~0x70U;
            switch (mode) {
            case Flatten::ALL_ON:
                result |= 0x40U;
                break;
            case Flatten::ON_ONLY:
                result |= 0x20U;
                break;
            case Flatten::OFF_ONLY:
                result |= 0x10U;
                break;
            case Flatten::NONE:
                break;
            }
            return result;
        });
    }

    // Global reset (bit 1) and global hold (bit 0) of the pixel array.
    void setGlobalReset(const bool enabled) { setSensorBit(0x3255, 2U, enabled); }
    void setGlobalHold(const bool enabled) { setSensorBit(0x3255, 1U, enabled); }

    // Thresholds 0..17 of ON and OFF events, each a pair of sensor registers.
    void setContrastThresholdOn(const uint8_t threshold) {
        requireContrastThreshold(threshold);
        MutexLock lock(configLock);
        contrastThresholdOn = threshold;
        // The 18 steps are two ranges of nine: 0x0B selects the range and 0x1C the step in it.
        // Threshold 8 writes 8 and 4, threshold 9 writes 0 and 6, threshold 12 writes 3 and 6.
        sensorSend(0x1C, threshold <= 8 ? threshold : threshold - 9U);
        sensorSend(0x0B, threshold <= 8 ? 4 : 6);
    }

    void setContrastThresholdOff(const uint8_t threshold) {
        requireContrastThreshold(threshold);
        MutexLock lock(configLock);
        contrastThresholdOff = threshold;
        // The step runs the other way from the ON side, falling as the threshold rises within a
        // range. Threshold 0 writes 8 and 127, threshold 8 writes 0 and 127, threshold 12 writes 5
        // and 125.
        sensorSend(0x1E, threshold <= 8 ? 8U - threshold : 17U - threshold);
        sensorSend(0x12, threshold <= 8 ? 127 : 125);
    }

    [[nodiscard]] uint8_t getContrastThresholdOn() const {
        MutexLock lock(configLock);
        return contrastThresholdOn;
    }

    [[nodiscard]] uint8_t getContrastThresholdOff() const {
        MutexLock lock(configLock);
        return contrastThresholdOff;
    }

private:
    static constexpr uint8_t SENSOR = 5;

    void sensorSend(const uint16_t address, const uint32_t value) const { spiConfigSend(SENSOR, address, value); }
    [[nodiscard]] uint32_t sensorReceive(const uint16_t address) const { return spiConfigReceive(SENSOR, address); }

    // Read-modify-write of a sensor register.
    template <typename Change>
    void sensorUpdate(const uint16_t address, Change change) const EK_REQUIRES(configLock) {
        // The read and the write are separate transfers. Without the lock, another writer's change
        // to the same register between them would be lost.
        sensorSend(address, change(sensorReceive(address)));
    }

    void setSensorBit(const uint16_t address, const uint32_t mask, const bool enabled) {
        MutexLock lock(configLock);
        sensorUpdate(address, [mask, enabled](const uint32_t value) { return enabled ? value | mask : value & ~mask; });
    }

    static void requireContrastThreshold(const uint8_t threshold) {
        if (threshold > MAX_CONTRAST_THRESHOLD) {
            throw exceptions::InvalidArgument<uint8_t>("Contrast threshold value must be between 0 and 17.", threshold);
        }
    }

    // The sub-sampling field of one axis in 0x3204: bits 2..0 horizontal (shift 0), bits 5..3 vertical (shift 3).
    void setSubSample(const SubSample factor, const unsigned shift) {
        const auto value = static_cast<uint32_t>(factor);
        // The 320-wide chip is checked first because it takes fewer factors. The second check
        // catches enum values made by a cast, such as 2.
        if (isLowResolutionSensor() && value != 0 && value != 1 && value != 3) {
            throw exceptions::RuntimeError("Only no, 1/2 and 1/4 subsampling available.");
        }
        if (value != 0 && value != 1 && value != 3 && value != 7) {
            throw exceptions::RuntimeError("Only no, 1/2, 1/4 and 1/8 subsampling available.");
        }
        // The 320-wide chip encodes the factor differently: 0, 1 and 3 become 1, 3 and 7, which
        // still fit the three bits. The other chip takes the value as it is.
        const uint32_t field = isLowResolutionSensor() ? (2 * value) + 1 : value;
        MutexLock lock(configLock);
        sensorUpdate(0x3204,
                     [field, shift](const uint32_t old) { return (old & ~(7U << shift)) | ((field & 7U) << shift); });
    }

    static std::vector<std::pair<uint16_t, uint32_t>> readoutWrites(const ReadoutFPS speed) {
        const auto index = static_cast<uint32_t>(speed);
        if (index <= 3) {
            // Works out as 1000 / (divider + 1): 9 gives 100 frames per second, 4 gives 200, 1
            // gives 500 and 0 gives 1000.
            static constexpr std::array<uint32_t, 4> DIVIDER{9, 4, 1, 0};
            return {{0x325D, 175},
                    {0x325E, 200},
                    {0x325C, 1},
                    {0x3261, 0},
                    {0x3262, 15},
                    {0x3251, 10},
                    {0x3240, DIVIDER[index]},
                    {0x3241, 0},
                    {0x3242, 100}};
        }
        if (index <= 6) {
            static constexpr std::array<std::pair<uint32_t, uint32_t>, 3> TIMES{{{97, 118}, {38, 222}, {19, 86}}};
            // The three lossy speeds differ only in this pair, written to 0x325D and 0x325E.
            // CONSTANT_LOSSY_5000 has index 5, so it takes entry 1: 38 and 222.
            const auto [high, low] = TIMES[index - 4];
            return {{0x325C, 1}, {0x3240, 0}, {0x3241, 0},    {0x3242, 1},  {0x3261, 0},
                    {0x3262, 5}, {0x3251, 0}, {0x325D, high}, {0x325E, low}};
        }
        // Variable speeds: 0x3241, 0x3242, 0x3262, 0x3251.
        static constexpr std::array<std::array<uint32_t, 4>, 4> VARIABLE{
            {{1, 51, 15, 10}, {0, 7, 15, 10}, {0, 10, 7, 2}, {0, 1, 5, 0}}};
        // VARIABLE_5000 has index 8 and takes row 1, so 0x3241 is 0, 0x3242 is 7, 0x3262 is 15 and
        // 0x3251 is 10. These speeds write 0 to 0x325C, where the constant ones write 1.
        const std::array<uint32_t, 4> &row = VARIABLE[index - 7];
        return {{0x325C, 0},      {0x325D, 175}, {0x325E, 200},    {0x3240, 0},     {0x3241, row[0]},
                {0x3242, row[1]}, {0x3261, 0},   {0x3262, row[2]}, {0x3251, row[3]}};
    }

    // Programs the crop window from a full-array rectangle. The window is given in mirrored coordinates on an axis
    // whose flip is off, and halved with dual binning.
    void setCropAreaInternal(const cv::Rect &area) const EK_REQUIRES(configLock) {
        // Writing 1 switches the window off while its edges change, and the 0 at the end puts the
        // new one into effect. A crop of the full array needs no window, so it returns with the 1
        // still in place.
        sensorSend(0x3300, 1);
        if (area.x == 0 && area.y == 0 && area.width == eventResolution.width &&
            area.height == eventResolution.height) {
            return;
        }
        auto c1 = static_cast<uint16_t>(area.x);
        // The sensor takes inclusive last coordinates: x 10 with width 100 covers columns 10 to
        // 109.
        auto c2 = static_cast<uint16_t>(area.x + area.width - 1);
        auto r1 = static_cast<uint16_t>(area.y);
        auto r2 = static_cast<uint16_t>(area.y + area.height - 1);
        int32_t width = eventResolution.width;
        int32_t height = eventResolution.height;
        if (parser->dualBinning.load()) {
            // Halving comes before mirroring, and the array size is halved too, so both use binned
            // coordinates. On a 640-wide array, columns 10 to 109 become 5 to 54, which mirror
            // within 320 to 265 to 314.
            c1 = static_cast<uint16_t>(c1 >> 1);
            c2 = static_cast<uint16_t>(c2 >> 1);
            r1 = static_cast<uint16_t>(r1 >> 1);
            r2 = static_cast<uint16_t>(r2 >> 1);
            width /= 2;
            height /= 2;
        }
        if (!parser->flipX.load()) {
            // Mirroring swaps the roles of the edges, so the old first column is needed until the
            // new last one is computed. Unbinned columns 10 to 109 of 640 become 530 to 629.
            const auto first = static_cast<uint16_t>(width - c2 - 1);
            c2 = static_cast<uint16_t>(width - c1 - 1);
            c1 = first;
        }
        // Each column edge is split into a high and a low byte: 530 is sent as 2 and 18.
        sensorSend(0x3305, c1 >> 8);
        sensorSend(0x3306, c1 & 0xFFU);
        sensorSend(0x3307, c2 >> 8);
        sensorSend(0x3308, c2 & 0xFFU);
        if (!parser->flipY.load()) {
            const auto first = static_cast<uint16_t>(height - r2 - 1);
            r2 = static_cast<uint16_t>(height - r1 - 1);
            r1 = first;
        }
        // Rows are selected in groups of eight, with a bit mask for the first and the last group.
        // Rows 10 to 29 give group 1 with mask 0xFC (rows 10 to 15) and group 3 with mask 0x3F
        // (rows 24 to 29).
        const uint32_t firstGroup = r1 >> 3U;
        const uint32_t lastGroup = r2 >> 3U;
        uint32_t firstMask = (0xFFU << (r1 & 7U)) & 0xFFU;
        uint32_t lastMask = 0xFFU >> (7U - (r2 & 7U));
        // When both edges fall into one group, the last mask carries the intersection and the
        // first is opened fully. Rows 10 to 13 give 0xFC and 0x3F, so the last mask becomes 0x3C.
        if (firstGroup == lastGroup) {
            lastMask &= firstMask;
            firstMask = 0xFF;
        }
        sensorSend(0x3301, firstGroup);
        sensorSend(0x3302, firstMask);
        sensorSend(0x3303, lastGroup);
        sensorSend(0x3304, lastMask);
        sensorSend(0x3300, 0);
    }

    // Stops every producer of the camera.
    void stopAll() {
        {
            // The event register is written under the lock that isRunning takes to read it. Events
            // stop before the other modules are cleared.
            MutexLock lock(configLock);
            spiConfigSend(1, 3, 0);
            sensorSend(0x3000, 0);
        }
        for (const auto &[module, parameter] : std::array<std::pair<uint8_t, uint16_t>, 9>{
                 {{3, 2}, {3, 3}, {3, 4}, {4, 0}, {4, 11}, {0, 0}, {0, 1}, {9, 0}, {0, 3}}}) {
            spiConfigSend(module, parameter, 0);
        }
    }

    // Bias and control registers of the sensor, then its readout registers.
    void configureSensor() {
        sensorSend(0x0D, 36);
        if (chipId != CHIP_LOW_RESOLUTION) {
            sensorSend(0x0F, 0);
            sensorSend(0x10, 0);
        }
        for (const auto &[address, value] : std::array<std::pair<uint16_t, uint32_t>, 7>{
                 {{0x13, 3}, {0x14, 127}, {0x15, 0}, {0x0B, 4}, {0x0C, 20}, {0x12, 125}, {0x18, 4}}}) {
            sensorSend(address, value);
        }
        // Must follow the table above, which also writes 0x0B and 0x12: the default threshold
        // changes 0x0B from 4 to 6 and leaves 0x12 at 125.
        setContrastThresholdOn(DEFAULT_CONTRAST_THRESHOLD);
        setContrastThresholdOff(DEFAULT_CONTRAST_THRESHOLD);
        // The 128 in 0x3067 leaves the flatten bits clear, and the 12 in 0x3255 leaves global
        // reset and hold clear. These are whole writes, so running them later would undo settings
        // made through those registers.
        static constexpr std::array<std::pair<uint16_t, uint32_t>, 31> READOUT{{
            {0x3011, 160}, {0x3019, 0},  {0x301E, 1},  {0x3067, 128}, {0x3255, 12}, {0x3266, 8},  {0x3235, 3},
            {0x3236, 231}, {0x3234, 49}, {0x323D, 50}, {0x3243, 50},  {0x3247, 50}, {0x3259, 50}, {0x3244, 0},
            {0x3245, 0},   {0x3246, 0},  {0x3256, 0},  {0x3257, 0},   {0x3258, 1},  {0x323C, 4},  {0x324C, 6},
            {0x324E, 4},   {0x324F, 6},  {0x3253, 8},  {0x3254, 10},  {0x324B, 4},  {0x3500, 1},  {0x3600, 1},
            {0x3260, 0},   {0x3248, 0},  {0x3200, 0},
        }};
        for (const auto &[address, value] : READOUT) {
            sensorSend(address, value);
        }
    }

    // Switches on the 15 enable bits of each of the 20 register pairs 0x3205/0x3206 … 0x322B/0x322C one at a time,
    // keeping the bits already set.
    void rampPixelEnables() {
        for (uint16_t pair = 0; pair < 20; ++pair) {
            const auto high = static_cast<uint16_t>(0x3205 + (2 * pair));
            const auto low = static_cast<uint16_t>(high + 1);
            for (unsigned bit = 0; bit < 15; ++bit) {
                // The lock is taken anew for each bit, so other register users can get in during
                // the 300 steps. Reading the pair back every time keeps what is already set: from
                // zero the value grows 1, 3, 7 and so on to 0x7FFF.
                MutexLock lock(configLock);
                const uint32_t value = (sensorReceive(high) << 8U) | sensorReceive(low) | (1U << bit);
                sensorSend(high, (value >> 8U) & 0xFFU);
                sensorSend(low, value & 0xFFU);
            }
        }
    }

    // Once the rings run: USB and clocks, then the sensor's readout.
    void enableStreams() {
        // The reverse of stopAll: the shared modules come up first, then 10 ms later, outside the
        // lock, the event readout, with the sensor's own 0x3000 last. The registers of modules 3
        // and 4 that stopAll cleared are not touched here.
        spiConfigSend(9, 0, 1);
        spiConfigSend(0, 1, 1);
        spiConfigSend(0, 0, 1);
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        MutexLock lock(configLock);
        spiConfigSend(1, 3, 1);
        sensorSend(0x3000, 2);
    }

    uint32_t chipId = 0;
    // Full array size, set once in the constructor and unaffected by binning or cropping.
    cv::Size eventResolution;
    // Kept unmirrored and unhalved, so the window can be derived again whenever a flip or the
    // binning changes.
    cv::Rect cropArea EK_GUARDED_BY(configLock);
    // The last requested thresholds, which the getters return instead of decoding them back from
    // the register pairs.
    uint8_t contrastThresholdOn EK_GUARDED_BY(configLock) = DEFAULT_CONTRAST_THRESHOLD;
    uint8_t contrastThresholdOff EK_GUARDED_BY(configLock) = DEFAULT_CONTRAST_THRESHOLD;
};

} // namespace ek::io::camera
