/*
 * Reads what an attached camera reports about itself, derives the parser and every later register
 * write from it, and then keeps the device and the stored settings in step while streams run.
 * Construction goes in one direction: identify, check, build the parser, stop the streams, write
 * the defaults, connect the parser, start the data. After that, setters check their arguments,
 * take `configLock`, update a stored copy or a parser flag and write the registers. Parsed batches
 * arrive on the USB thread, where frame exposures become µs, the exposure controller may request a
 * new value, and the batch moves on to `packetBuffers`. Where both are needed, `configLock` is
 * taken before `autoExposureLock`.
 */
#pragma once

// One opened TARIN camera: finding the cameras among the attached USB devices, opening one and checking its logic
// and sensor, bringing it into the start-up configuration (biases of its sensor family, filters off, full crop
// areas, exposure, trigger inputs, USB packet timing), the settings the module changes while it runs, and the
// automatic exposure that follows each parsed frame on the USB thread.
//
// Registers are named (module, parameter) below. Register sequences that must not interleave are serialised by
// `configLock`; the exposure controller is guarded against the USB thread by `autoExposureLock`.

#include "ek-processing/exception.hpp"
#include "ek-processing/io/camera/crop_area.hpp"
#include "ek-processing/io/camera/parsers/tarin.hpp"
#include "ek-processing/io/camera/word_stream_device.hpp"

#include "ek-sdk/mutex.hpp"
#include "ek-sdk/thread_annotations.hpp"

#include <fmt/format.h>
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include <array>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace ek::io::camera {

// Crop areas, resolutions and flips are kept in the axes the user sees, and the translation to the
// sensor's axes happens when registers are written or a parser flag is chosen. Biases are kept as
// copies because their getters answer from memory. The using-declaration for `isRunning` keeps the
// base overloads visible beside the override that takes a stream name.
class TARIN : public WordStreamDevice<parser::TARIN::Parser> {
public:
    using SensorModel = parser::TARIN::SensorModel;
    using WordStreamDevice::isRunning;

    static constexpr uint16_t VENDOR_ID = 0x152A;
    static constexpr uint16_t PRODUCT_ID = 0x841A;
    // A variant without the debug endpoint.
    static constexpr uint16_t PRODUCT_ID_NO_DEBUG = 0x841B;
    // Checked together with the patch level before the constructor reads its first register, so
    // the register numbers used below are not applied to a camera whose logic fails that check.
    static constexpr int32_t REQUIRED_LOGIC_VERSION = 18;
    static constexpr int32_t REQUIRED_LOGIC_PATCH_LEVEL = 1;

    // In µs, 4194303, so about 4.19 s. It bounds manual requests and the controller's results, and
    // is also the limit given to `toCycles`.
    static constexpr int64_t MAX_EXPOSURE = 0x3FFFFF;
    // In µs, 8388607, so about 8.39 s. Unlike an exposure, an interval of 0 is accepted.
    static constexpr int64_t MAX_FRAME_INTERVAL = 0x7FFFFF;
    // Shared by both noise filters. For the background activity filter, whose unit is 250 µs, this
    // is 4095 × 250 µs, a little over 1.02 s.
    static constexpr uint16_t MAX_FILTER_TIME = 4095;

    // One bin per grey level, so that bin numbers in the exposure computation can be read as pixel
    // values.
    static constexpr int AUTOEXPOSURE_HISTOGRAM_SIZE = 256;
    // Five equal bins over 256 levels, each 51.2 levels wide; they give the mean brightness on a
    // scale from 1 to 5.
    static constexpr int AUTOEXPOSURE_HISTOGRAM_MSV_SIZE = 5;
    // The upper bound is exclusive in `cv::calcHist`, so 256 is needed for the value 255 to be
    // counted.
    static constexpr std::array<float, 2> AUTOEXPOSURE_HISTOGRAM_RANGE{0.0F, 256.0F};
    // `cv::calcHist` wants an array with one range pointer per histogram dimension; there is one
    // dimension here.
    static inline const float *AUTOEXPOSURE_HISTOGRAM_RANGES[] = {AUTOEXPOSURE_HISTOGRAM_RANGE.data()};

    // Bias register indices, named as the module's bias options.
    enum class Tarin240BiasCF : uint8_t {
        // These values are register numbers in module 5 and indices into `coarseFineBiases` at
        // once, so renumbering one redirects the write. 15 and 16 have no name, yet the default
        // table writes them as disabled.
        Diff = 0,
        On = 1,
        Off = 2,
        ApsCascode = 3,
        DiffCascode = 4,
        ApsReadoutSourceFollower = 5,
        LocalBuffer = 6,
        PixelInverter = 7,
        Photoreceptor = 8,
        PhotoreceptorSourceFollower = 9,
        Refractory = 10,
        AERPullDown = 11,
        LCOLTimeout = 12,
        AERPullUpX = 13,
        AERPullUpY = 14,
        PadFollower = 17,
        ApsOverflowLevel = 18,
        BiasBuffer = 19,
    };
    enum class Tarin346BiasCF : uint8_t {
        // The same number means another bias than on the TARIN240: 8 is LocalBuffer here and
        // Photoreceptor there. Numbers 0 to 4 are left to the voltage biases, which share module
        // 5.
        LocalBuffer = 8,
        PadFollower = 9,
        Diff = 10,
        On = 11,
        Off = 12,
        PixelInverter = 13,
        Photoreceptor = 14,
        PhotoreceptorSourceFollower = 15,
        Refractory = 16,
        ReadoutBuffer = 17,
        ApsReadoutSourceFollower = 18,
        ADCComparator = 19,
        COLSelectLow = 20,
        DACBuffer = 21,
        LCOLTimeout = 22,
        AERPullDown = 23,
        AERPullUpX = 24,
        AERPullUpY = 25,
        BiasBuffer = 34,
    };
    enum class Tarin346BiasVDAC : uint8_t {
        // Indices into `biasVoltages` and register numbers in module 5. They stay below 8, where
        // this family's coarse-fine biases begin, so the two kinds do not overwrite each other.
        ApsOverflowLevel = 0,
        ApsCascode = 1,
        ADCReferenceHigh = 2,
        ADCReferenceLow = 3,
        ADCTestVoltage = 4,
    };
    enum class CTarinBiasCF : uint8_t {
        // BiasBuffer at 34 is, as on the TARIN346, the highest index in use and the reason
        // `coarseFineBiases` has 35 elements.
        LocalBuffer = 10,
        PadFollower = 11,
        PixelInverter = 13,
        Diff = 14,
        On = 15,
        Off = 16,
        Photoreceptor = 17,
        PhotoreceptorSourceFollower = 18,
        Refractory = 19,
        ArrayBiasBuffer = 20,
        ArrayLogicBuffer = 22,
        FallTime = 23,
        RiseTime = 24,
        ReadoutBuffer = 25,
        ApsReadoutSourceFollower = 26,
        ADCComparator = 27,
        DACBuffer = 28,
        LCOLTimeout = 30,
        AERPullDown = 31,
        AERPullUpX = 32,
        AERPullUpY = 33,
        BiasBuffer = 34,
    };
    enum class CTarinBiasVDAC : uint8_t {
        // Fills the indices 0 to 7, which is the whole of `biasVoltages`. The order differs from
        // the TARIN346: ApsCascode is 0 here and 1 there.
        ApsCascode = 0,
        OVG1Low = 1,
        OVG2Low = 2,
        TX2OVG2High = 3,
        Gnd07 = 4,
        ADCTestVoltage = 5,
        ADCReferenceHigh = 6,
        ADCReferenceLow = 7,
    };

    // `voltageValue` takes the low six bits of the register and `upperValue` the three above.
    // `setVoltage` changes just the first; the second keeps what `sendDefaultBiases` stored.
    struct BiasVoltage {
        uint8_t voltageValue = 0;
        uint8_t upperValue = 0;
    };
    // Coarse ranges from 0 to 7 and fine over the full byte. The setters replace these two and
    // leave `enabled` and the mode bits at their defaults, so a bias that is disabled by default
    // stays disabled when its values are set. A mode bit is sent as set for the value 1 and as
    // clear for others.
    struct CoarseFineBias {
        uint8_t coarseValue = 0;
        uint8_t fineValue = 0;
        bool enabled = false;
        int32_t modeBit1 = 1;
        int32_t modeBit2 = 1;
        int32_t modeBit3 = 1;
    };
    // Both values have six bits in the register. Each mode selects one of two bits: 1 sets the
    // lower, 2 the upper, and other values set neither.
    struct ShiftedSourceBias {
        uint8_t lowValue = 0;
        uint8_t highValue = 0;
        int32_t modeA = 0;
        int32_t modeB = 0;
    };

    // Used for the search as well as for opening, so a device that `findDevices` lists is judged
    // by the same rule when the constructor opens it.
    static inline const compatibleCameraCallbackType COMPATIBLE_CAMERA =
        [](const uint16_t vendor, const uint16_t product, const USBDeviceType type) -> std::optional<CameraModel> {
        if (vendor == VENDOR_ID && (product == PRODUCT_ID || product == PRODUCT_ID_NO_DEBUG) && type != 5) {
            return CameraModel::TARIN;
        }
        return std::nullopt;
    };

    static std::vector<DeviceDescriptor> findDevices(const std::string_view serial, loggerCallbackType logger) {
        return findCompatibleDevices(COMPATIBLE_CAMERA, serial, std::move(logger));
    }

    // The checks that refuse a camera come before `startData`. That order matters because `~TARIN`
    // does not run when its constructor throws, and with it neither `stopData` nor `stopAll`.
    TARIN(const DeviceDescriptor &descriptor, loggerCallbackType logger, const LogLevel level)
        : WordStreamDevice(descriptor, std::move(logger), level, "tarin", "TARIN", COMPATIBLE_CAMERA,
                           descriptor.productId == PRODUCT_ID_NO_DEBUG ? 4 : 6) {
        checkLogicVersion(REQUIRED_LOGIC_VERSION, REQUIRED_LOGIC_PATCH_LEVEL);
        // The cast below relies on this check: the accepted values are 0, 1, 2, 5, 6 and 7. Later
        // code compares the number itself, taking up to 2 as the TARIN240 family and 5 or more as
        // the others.
        const uint32_t model = spiConfigReceive(6, 1);
        if (model > 7 || model == 3 || model == 4) {
            throw exceptions::RuntimeError("Unsupported TARIN model.");
        }
        sensorModel = static_cast<SensorModel>(model);
        {
            WriteLock lock(loggerLock);
            deviceName = fmt::format("{}_{}", parser::TARIN::sensorModelName(sensorModel), serialNumber);
        }

        imuModel = static_cast<imu::ImuModel>(spiConfigReceive(3, 0));
        master.store(spiConfigReceive(6, 2) != 0);

        const uint32_t logicRaw = spiConfigReceive(6, 3);
        const uint32_t usbRaw = spiConfigReceive(6, 5);
        const uint32_t adcRaw = spiConfigReceive(6, 4);
        // The clock registers hold nominal values and the correction is in thousandths: a raw 30
        // with a correction of 999 gives 29.97. The results are cycles per µs, which is how the
        // exposure conversions use them.
        const double correction = static_cast<double>(spiConfigReceive(6, 6)) / 1000.0;
        logicClock = static_cast<float>(logicRaw * correction);
        usbClock = static_cast<float>(usbRaw * correction);
        adcClock = static_cast<float>(adcRaw * correction);
        // Every time conversion divides by these.
        if (!(logicClock > 0.0F) || !(usbClock > 0.0F) || !(adcClock > 0.0F)) {
            throw exceptions::RuntimeError(
                fmt::format("Device clocks invalid - Logic: {}, USB: {}, ADC: {}.", logicClock, usbClock, adcClock));
        }
        log(LogLevel::DEBUG,
            fmt::format("Device clocks - Logic: {}, USB: {}, ADC: {}", logicClock, usbClock, adcClock));

        pixelFilterAvailable = spiConfigReceive(1, 10) != 0;
        noiseFilterAvailable = spiConfigReceive(1, 30) != 0;
        roiFilterAvailable = spiConfigReceive(1, 40) != 0;
        skipFilterAvailable = spiConfigReceive(1, 50) != 0;
        polarityFilterAvailable = spiConfigReceive(1, 60) != 0;
        // Values 0 to 4 pass. The bound also protects `flipped()`, which uses the arrangement as
        // an index into tables of five elements.
        const uint32_t pattern = spiConfigReceive(2, 3);
        if (pattern > 4) {
            throw exceptions::RuntimeError("Unsupported color filter configuration.");
        }
        const auto framePattern = static_cast<PixelArrangement>(pattern);
        // On a CTARIN the colour pattern applies to frames alone, so events are reported as MONO
        // there while the parser still gets the frame pattern.
        eventColorFilter.store(sensorModel == SensorModel::CTARIN ? PixelArrangement::MONO : framePattern);
        globalShutterAvailable = spiConfigReceive(2, 6) != 0;
        externalGeneratorAvailable = spiConfigReceive(4, 10) != 0;
        log(LogLevel::DEBUG,
            fmt::format("Device info - EKS Pixel Filter: {}, EKS Noise Filter: {}, EKS color filter: {}, Frame color "
                        "filter: {}, Frame Global Shutter: {}, External Signal Generator: {}",
                        pixelFilterAvailable, noiseFilterAvailable, eventColorFilter.load(), framePattern,
                        globalShutterAvailable, externalGeneratorAvailable));

        // Sizes are read in the device's own axes and stay that way until the parser's properties
        // have been filled in.
        eventResolution = readSize(1, "event");
        frameResolution = readSize(2, "frame");
        log(LogLevel::DEBUG, fmt::format("Device resolution - Events: {}x{}, Frames: {}x{}", eventResolution.width,
                                         eventResolution.height, frameResolution.width, frameResolution.height));

        const uint32_t eventOrientation = spiConfigReceive(1, 2);
        const uint32_t frameOrientation = spiConfigReceive(2, 2);
        const uint32_t imuOrientation = spiConfigReceive(3, 1);
        logOrientation("events", eventOrientation);
        logOrientation("frames", frameOrientation);
        logImuOrientation(imuOrientation);

        parser::TARIN::CameraProperties properties;
        properties.sensorModel = sensorModel;
        // The parser gets the sizes as the device reports them, together with the flag that the
        // axes are exchanged. Filling these in after the swap below would tell it about the
        // exchange twice.
        properties.eventWidth = eventResolution.width;
        properties.eventHeight = eventResolution.height;
        properties.eventInvertXY = bit(eventOrientation, 2);
        properties.frameWidth = frameResolution.width;
        properties.frameHeight = frameResolution.height;
        properties.frameInvertXY = bit(frameOrientation, 2);
        properties.frameFlipX = bit(frameOrientation, 1);
        properties.frameFlipY = bit(frameOrientation, 0);
        properties.framePattern = framePattern;
        properties.imuModel = imuModel;
        properties.imuFlipX = bit(imuOrientation, 2);
        properties.imuFlipY = bit(imuOrientation, 1);
        properties.imuFlipZ = bit(imuOrientation, 0);
        // Needed before any configuration step: the crop, flip, flatten and colour settings read
        // or write flags that live in the parser.
        parser = std::make_unique<parser::TARIN::Parser>(properties);
        eventInvertXY = properties.eventInvertXY;
        frameInvertXY = properties.frameInvertXY;
        // From here on the resolutions are in the user's axes. A device that reports 260x346 with
        // orientation bit 2 set is shown as 346x260, and crop areas are checked against that.
        if (eventInvertXY) {
            std::swap(eventResolution.width, eventResolution.height);
        }
        if (frameInvertXY) {
            std::swap(frameResolution.width, frameResolution.height);
        }
        log(LogLevel::INFO, fmt::format("Events: {}x{}, Frames: {}x{}, IMU: {}, Master: {}", eventResolution.width,
                                        eventResolution.height, frameResolution.width, frameResolution.height, imuModel,
                                        master.load()));

        // The defaults below are written to a camera whose streams are off. Passing false switches
        // (0,3) off too, whatever the external event control says, and the pause lets the stop
        // take effect before the buffers are cleaned up.
        stopAll(false);
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        cleanupBuffers();

        configureEventPath();
        configureFramePath();
        sendDefaultBiases();
        configureChip();
        configureInputsAndUsb();

        // The parser is connected before data can arrive. `enableStreams` is handed over as a
        // callback, not called here, so the readouts start once the receiving side is up.
        connectParser();
        startData(productId != PRODUCT_ID_NO_DEBUG, [this] { enableStreams(); });
    }

    // Completions of the master read and the exposure writes use the members below: stopping waits for them.
    ~TARIN() override {
        stopData(productId != PRODUCT_ID_NO_DEBUG, [this] { stopAll(true); });
    }

    TARIN(const TARIN &) = delete;
    TARIN &operator=(const TARIN &) = delete;

    // ---- Identity and stream state ----

    [[nodiscard]] std::optional<cv::Size> getEventResolution() const override { return eventResolution; }
    [[nodiscard]] std::optional<cv::Size> getFrameResolution() const override { return frameResolution; }
    [[nodiscard]] bool isFrameStreamAvailable() const override { return true; }
    [[nodiscard]] float getPixelPitch() const override { return 1.85e-5F; }
    [[nodiscard]] SensorModel getSensorModel() const noexcept { return sensorModel; }
    [[nodiscard]] PixelArrangement getEventColorFilter() const noexcept { return eventColorFilter.load(); }
    // Read from the parser because `setFrameFlip` changes the pattern there when the image is
    // mirrored.
    [[nodiscard]] PixelArrangement getFrameColorFilter() const noexcept { return parser->frameColorPattern.load(); }
    [[nodiscard]] float getAdcClock() const noexcept { return adcClock; }
    [[nodiscard]] bool isPolarityFilterAvailable() const noexcept { return polarityFilterAvailable; }
    [[nodiscard]] bool isRoiFilterAvailable() const noexcept { return roiFilterAvailable; }
    // Event readout (1,3) and frame readout (2,4), each written under `configLock`.
    void setEventReadout(const bool run) {
        // The lock is needed although one register is written: `sendEventRegion` reads this
        // register, writes 0 and restores the value it read. A stop that fell in between would be
        // undone by the restore.
        MutexLock lock(configLock);
        spiConfigSend(1, 3, run ? 1 : 0);
    }
    void setFrameReadout(const bool run) {
        // Guards against the same overlap with `setCropAreaFramesInternal`, which stops and
        // restores (2,4).
        MutexLock lock(configLock);
        spiConfigSend(2, 4, run ? 1 : 0);
    }
    // Events from the external AER connector instead of the sensor (1,5).
    void setExternalAERControl(const bool external) { spiConfigSend(1, 5, external ? 1 : 0); }
    // One of the parser's COLOR_* modes; takes effect with the next frame.
    void setFrameColorMode(const int32_t mode) { parser->frameColorMode.store(mode); }
    [[nodiscard]] int32_t getFrameColorMode() const { return parser->frameColorMode.load(); }

    [[nodiscard]] bool isAutoExposureEnabled() const {
        MutexLock lock(autoExposureLock);
        return autoExposureEnabled;
    }
    // The exposure last requested in µs, by hand or by the controller. Frames may still carry an
    // older one; `getExposureDuration` reads the register instead.
    [[nodiscard]] int64_t getLastExposure() const {
        MutexLock lock(autoExposureLock);
        return lastExposure;
    }

    [[nodiscard]] bool isRunning(const std::string_view name) const override {
        // Checked before `running`, so a misspelt name throws on a stopped camera as well instead
        // of looking like a stream that is off.
        if (name != "events" && name != "frames" && name != "imu" && name != "triggers") {
            throw exceptions::InvalidArgument<std::string>("Stream with a given name is not available",
                                                           std::string(name));
        }
        if (!running.load()) {
            return false;
        }
        if (name == "events" || name == "frames") {
            // A crop update switches the readout off for a moment. Under the same lock this read
            // cannot fall between its steps and report a running stream as stopped.
            MutexLock lock(configLock);
            return spiConfigReceive(name == "events" ? 1 : 2, name == "events" ? 3 : 4) != 0;
        }
        // The name check above leaves just these two.
        return name == "imu" ? imuRunning() : triggersRunning();
    }

    [[nodiscard]] bool isRunningAny() const override {
        return isRunning("events") || isRunning("frames") || isRunning("imu") || isRunning("triggers");
    }

    // ---- Event path ----

    void setFlatten(const Flatten mode) override {
        // Required for ALL_ON too, although that mode is done in the parser.
        requireFeature(polarityFilterAvailable, "Polarity filter feature not available.");
        MutexLock lock(configLock);
        switch (mode) {
        case Flatten::NONE:
        case Flatten::ALL_ON:
            // ALL_ON is a parser flag with the camera's filter off, so events of both polarities
            // still arrive. The two single-polarity modes work the other way round: the flag is
            // cleared and the camera filters, with (1,62) enabling it and (1,63) set to 1 for
            // OFF_ONLY.
            parser->flatten.store(mode == Flatten::ALL_ON);
            spiConfigSend(1, 62, 0);
            spiConfigSend(1, 63, 0);
            break;
        case Flatten::ON_ONLY:
        case Flatten::OFF_ONLY:
            parser->flatten.store(false);
            spiConfigSend(1, 62, 1);
            spiConfigSend(1, 63, mode == Flatten::OFF_ONLY ? 1 : 0);
            break;
        }
    }

    [[nodiscard]] Flatten getFlatten() const override {
        requireFeature(polarityFilterAvailable, "Polarity filter feature not available.");
        MutexLock lock(configLock);
        // The flag has to be asked first: under ALL_ON register (1,62) is 0, which would otherwise
        // read as NONE.
        if (parser->flatten.load()) {
            return Flatten::ALL_ON;
        }
        if (spiConfigReceive(1, 62) == 0) {
            return Flatten::NONE;
        }
        return spiConfigReceive(1, 63) != 0 ? Flatten::OFF_ONLY : Flatten::ON_ONLY;
    }

    // Enable register 51, value register 52. A value of 0 leaves the filter disabled, as
    // `sendFilter` derives the enable bit from the setting.
    void setSkipFilter(const uint8_t every) {
        requireFeature(skipFilterAvailable, "Skip filter feature not available.");
        sendFilter(51, 52, every);
    }
    [[nodiscard]] uint8_t getSkipFilter() const {
        requireFeature(skipFilterAvailable, "Skip filter feature not available.");
        return static_cast<uint8_t>(spiConfigReceive(1, 52));
    }

    // Units of 250 µs; 0 turns the filter off.
    void setBackgroundActivityFilter(const uint16_t time) { sendNoiseFilter("Background Activity", 31, time); }
    [[nodiscard]] uint16_t getBackgroundActivityFilter() const {
        requireFeature(noiseFilterAvailable, "Background Activity filter feature not available.");
        return static_cast<uint16_t>(spiConfigReceive(1, 32));
    }

    void setRefractoryPeriodFilter(const uint16_t time) { sendNoiseFilter("Refractory Period", 33, time); }

    void setCropArea(const cv::Rect area) override { setCropAreaEvents(area); }
    [[nodiscard]] cv::Rect getCropArea() const override { return getCropAreaEvents(); }

    // `area` is in the user's axes, unmirrored, and is stored that way. A later flip can therefore
    // derive the sensor region again from the same rectangle.
    void setCropAreaEvents(const cv::Rect &area) {
        requireFeature(roiFilterAvailable, "ROI filter feature not available.");
        if (!insidePixelArray(area, eventResolution)) {
            throw exceptions::InvalidArgument<cv::Rect>("The events crop area is invalid.", area);
        }
        MutexLock lock(configLock);
        // Stored first because `sendEventRegion` reads `eventCropArea`, not an argument.
        eventCropArea = area;
        sendEventRegion();
    }

    [[nodiscard]] cv::Rect getCropAreaEvents() const {
        requireFeature(roiFilterAvailable, "ROI filter feature not available.");
        MutexLock lock(configLock);
        return eventCropArea;
    }

    [[nodiscard]] bool getFlipHorizontal() const override { return eventFlag(true).load(); }
    [[nodiscard]] bool getFlipVertical() const override { return eventFlag(false).load(); }
    void setFlipHorizontal(const bool flip) override { setEventFlip(true, flip); }
    void setFlipVertical(const bool flip) override { setEventFlip(false, flip); }

    // ---- Frame path ----

    void setExposureDuration(const microseconds exposure) {
        if (exposure.count() <= 0 || exposure.count() > MAX_EXPOSURE) {
            throw exceptions::InvalidArgument<microseconds>("The exposure duration is invalid.", exposure);
        }
        // Held until the register is written. `setAutoExposure` takes the same lock, so the
        // controller cannot be switched on between the check and the write and have its value
        // overwritten.
        MutexLock config(configLock);
        {
            // Released before the register write, so the USB thread, which needs this lock for
            // each parsed batch, is not held up by the transfer.
            MutexLock ae(autoExposureLock);
            if (autoExposureEnabled) {
                throw exceptions::RuntimeError("Cannot set exposure manually when auto-exposure enabled.");
            }
            // Kept up to date while the controller is off: once it is enabled, it reacts to frames
            // whose exposure equals this value.
            lastExposure = exposure.count();
        }
        spiConfigSend(2, 12, exposureCycles(exposure.count()));
    }

    [[nodiscard]] microseconds getExposureDuration() const {
        MutexLock lock(configLock);
        // Converts the register's cycles back to µs: at 30 cycles per µs, 600000 cycles are 20000
        // µs.
        return microseconds(llroundf(static_cast<float>(spiConfigReceive(2, 12)) / adcClock));
    }

    void setFrameInterval(const microseconds interval) {
        if (interval.count() < 0 || interval.count() > MAX_FRAME_INTERVAL) {
            throw exceptions::InvalidArgument<microseconds>("The frame interval duration is invalid.", interval);
        }
        spiConfigSend(2, 13, toCycles(interval.count(), adcClock, MAX_FRAME_INTERVAL));
    }

    void setAutoExposure(const bool enabled) {
        // Both locks, in the fixed order. Switching off leaves the last exposure in the camera;
        // switching on continues from `lastExposure` instead of a default.
        MutexLock config(configLock);
        MutexLock ae(autoExposureLock);
        autoExposureEnabled = enabled;
    }

    void setCropAreaFrames(const cv::Rect &requested) {
        if (!insidePixelArray(requested, frameResolution)) {
            throw exceptions::InvalidArgument<cv::Rect>("The frames crop area is invalid.", requested);
        }
        cv::Rect area = requested;
        // A CTARIN gets even sizes even if its pattern is MONO; other models just when the frames
        // have a colour pattern.
        if (sensorModel == SensorModel::CTARIN || parser->frameColorPattern.load() != PixelArrangement::MONO) {
            // Colour cells are 2 × 2: an odd size grows when the array has room, else shrinks.
            area.width = evenSize(area.x, area.width, frameResolution.width);
            area.height = evenSize(area.y, area.height, frameResolution.height);
            // `evenSize` returns 0 for a width or height of 1 with no room to grow, for example
            // one column at the right edge. That cannot hold a colour cell and is refused with the
            // rectangle as requested.
            if (area.width <= 0 || area.height <= 0) {
                throw exceptions::InvalidArgument<cv::Rect>("The frames crop area is invalid.", requested);
            }
        }
        MutexLock lock(configLock);
        // The adjusted area is what `getCropAreaFrames` returns, so it can differ by one from what
        // was asked for.
        frameCropArea = area;
        setCropAreaFramesInternal(frameCropArea);
    }

    [[nodiscard]] cv::Rect getCropAreaFrames() const {
        MutexLock lock(configLock);
        return frameCropArea;
    }

    // Writes `area`, given in the user's axes, as start and inclusive end addresses, mirrored on
    // the axes that are flipped. With 346 columns, x 10 and width 100 cover columns 10 to 109
    // unflipped; flipped they start at 346 - 10 - 100 = 236 and end at 335. The lock must be held
    // over the read and the whole sequence.
    void setCropAreaFramesInternal(const cv::Rect &area) EK_REQUIRES(configLock) {
        const bool horizontal = frameFlag(true).load();
        const bool vertical = frameFlag(false).load();
        const int32_t column = horizontal ? frameResolution.width - area.x - area.width : area.x;
        const int32_t row = vertical ? frameResolution.height - area.y - area.height : area.y;
        // Read before the sequence stops the readout, so that a stream the user had switched off
        // is not started by a crop change.
        const uint32_t state = spiConfigReceive(2, 4);
        // The readout is off while the four bounds change one by one, otherwise a frame could be
        // read with new starts and old ends. The last entry restores the former state.
        std::array<SPIConfigurationParameters, 6> entries{{{2, 4, 0},
                                                           {2, 8, static_cast<uint32_t>(column)},
                                                           {2, 9, static_cast<uint32_t>(row)},
                                                           {2, 10, static_cast<uint32_t>(column + area.width - 1)},
                                                           {2, 11, static_cast<uint32_t>(row + area.height - 1)},
                                                           {2, 4, state != 0 ? 1U : 0U}}};
        spiConfigSendMultiple(entries);
    }

    [[nodiscard]] bool getFrameFlipHorizontal() const { return frameFlag(true).load(); }
    [[nodiscard]] bool getFrameFlipVertical() const { return frameFlag(false).load(); }

    void setFrameFlipHorizontal(const bool flip) { setFrameFlip(true, flip); }
    void setFrameFlipVertical(const bool flip) { setFrameFlip(false, flip); }

    // ---- Biases ----

    void setTarin240BiasCoarseFine(const Tarin240BiasCF bias, const uint8_t coarse, const uint8_t fine) {
        // The family check comes before the index is used because the same register number belongs
        // to different biases on different sensors.
        requireTarin240();
        setCoarseFine(static_cast<int>(bias), coarse, fine);
    }
    void setTarin346BiasCoarseFine(const Tarin346BiasCF bias, const uint8_t coarse, const uint8_t fine) {
        requireTarin346();
        setCoarseFine(static_cast<int>(bias), coarse, fine);
    }
    void setCTarinBiasCoarseFine(const CTarinBiasCF bias, const uint8_t coarse, const uint8_t fine) {
        requireCTarin();
        setCoarseFine(static_cast<int>(bias), coarse, fine);
    }
    [[nodiscard]] std::pair<uint8_t, uint8_t> getTarin240BiasCoarseFine(const Tarin240BiasCF bias) const {
        requireTarin240();
        return coarseFine(static_cast<int>(bias));
    }
    [[nodiscard]] std::pair<uint8_t, uint8_t> getTarin346BiasCoarseFine(const Tarin346BiasCF bias) const {
        requireTarin346();
        return coarseFine(static_cast<int>(bias));
    }
    [[nodiscard]] std::pair<uint8_t, uint8_t> getCTarinBiasCoarseFine(const CTarinBiasCF bias) const {
        requireCTarin();
        return coarseFine(static_cast<int>(bias));
    }
    void setTarin346BiasVoltage(const Tarin346BiasVDAC bias, const uint8_t value) {
        requireTarin346();
        setVoltage(static_cast<int>(bias), value);
    }
    void setCTarinBiasVoltage(const CTarinBiasVDAC bias, const uint8_t value) {
        requireCTarin();
        setVoltage(static_cast<int>(bias), value);
    }
    [[nodiscard]] uint8_t getTarin346BiasVoltage(const Tarin346BiasVDAC bias) const {
        requireTarin346();
        // Answers from the stored copy without asking the camera; the lock keeps it from being
        // read while a setter changes it.
        MutexLock lock(configLock);
        return biasVoltages[static_cast<size_t>(bias)].voltageValue;
    }
    [[nodiscard]] uint8_t getCTarinBiasVoltage(const CTarinBiasVDAC bias) const {
        requireCTarin();
        MutexLock lock(configLock);
        return biasVoltages[static_cast<size_t>(bias)].voltageValue;
    }

    // These three switches have no stored copy: the getters below read the register back from the
    // camera.
    void setCTarinAdjustOVG1Low(const bool on) { setCTarinSwitch(145, on); }
    void setCTarinAdjustOVG2Low(const bool on) { setCTarinSwitch(146, on); }
    void setCTarinAdjustTX2OVGHigh(const bool on) { setCTarinSwitch(147, on); }
    [[nodiscard]] bool getCTarinAdjustOVG1Low() const { return getCTarinSwitch(145); }
    [[nodiscard]] bool getCTarinAdjustOVG2Low() const { return getCTarinSwitch(146); }
    [[nodiscard]] bool getCTarinAdjustTX2OVGHigh() const { return getCTarinSwitch(147); }

    // Sends the stored values of one bias, so callers change `coarseFineBiases` first and hold the
    // lock across both steps.
    void sendCoarseFineBias(const int index) EK_REQUIRES(configLock) {
        const CoarseFineBias &bias = coarseFineBiases[static_cast<size_t>(index)];
        // Coarse goes to bits 12 to 14, fine to bits 4 to 11, the three mode bits to 3, 2 and 1,
        // enable to bit 0. Coarse 4, fine 39, enabled and all modes 1 give 16384 + 624 + 15 =
        // 17023.
        const uint32_t value = ((static_cast<uint32_t>(bias.coarseValue) << 12) & 0x7000U) |
                               (static_cast<uint32_t>(bias.fineValue) << 4) | (bias.enabled ? 1U : 0U) |
                               (bias.modeBit1 == 1 ? 2U : 0U) | (bias.modeBit2 == 1 ? 4U : 0U) |
                               (bias.modeBit3 == 1 ? 8U : 0U);
        log(LogLevel::DEBUG, fmt::format("Sending SPI config to module {} with param {}: {}", 5, index, value));
        spiConfigSend(5, static_cast<uint16_t>(index), value);
    }

    void sendShiftedSourceBias(const int index) EK_REQUIRES(configLock) {
        // Slot 0 belongs to registers 21 and 36, slot 1 to 20 and 35. The higher register number
        // of each pair therefore takes the first slot.
        const ShiftedSourceBias &bias = shiftedSourceBiases[(index == 21 || index == 36) ? 0 : 1];
        // The low value goes to bits 4 to 9, the high value to bits 10 to 15, `modeB` to bits 2
        // and 3, `modeA` to bits 0 and 1. Low 1 and high 33 with both modes 0 give 16 + 33792 =
        // 33808.
        const uint32_t value =
            ((static_cast<uint32_t>(bias.lowValue) << 4) & 0x3F0U) | (static_cast<uint32_t>(bias.highValue) << 10) |
            (bias.modeA == 1 ? 1U : (bias.modeA == 2 ? 2U : 0U)) | (bias.modeB == 1 ? 4U : (bias.modeB == 2 ? 8U : 0U));
        spiConfigSend(5, static_cast<uint16_t>(index), value & 0xFFFFU);
    }

    // ---- Automatic exposure ----

    // The next exposure in µs for `frame`, whose exposure is already in µs.
    [[nodiscard]] int64_t computeAutomaticExposure(const Frame &frame) const {
        // Works in two stages: if a third of the image is too dark or too bright, it takes a large
        // step from that fraction; otherwise it moves in small steps towards a mid-scale mean. The
        // result can fall below 1 or exceed the maximum; `applyAutomaticExposure` clamps it.
        cv::Mat grey;
        if (frame.image.channels() == 1) {
            grey = frame.image;
        } else if (frame.image.channels() == 3) {
            cv::cvtColor(frame.image, grey, cv::COLOR_BGR2GRAY);
        } else {
            cv::cvtColor(frame.image, grey, cv::COLOR_BGRA2GRAY);
        }
        const int channels[] = {0};
        cv::Mat exposureHistogram;
        cv::Mat exposureHistogramMsv;
        // Both histograms come from the same grey image: the fine one finds the share of extreme
        // pixels, the five-bin one the mean brightness.
        cv::calcHist(&grey, 1, channels, cv::noArray(), exposureHistogram, 1, &AUTOEXPOSURE_HISTOGRAM_SIZE,
                     AUTOEXPOSURE_HISTOGRAM_RANGES, true, false);
        cv::calcHist(&grey, 1, channels, cv::noArray(), exposureHistogramMsv, 1, &AUTOEXPOSURE_HISTOGRAM_MSV_SIZE,
                     AUTOEXPOSURE_HISTOGRAM_RANGES, true, false);

        // Turns the bin counts into fractions, so the thresholds do not depend on the resolution
        // or the crop area.
        const float pixels = static_cast<float>(grey.rows) * static_cast<float>(grey.cols);
        float dark = 0.0F;
        // Levels 0 to 24 count as too dark, levels 230 to 255 as too bright.
        for (int bin = 0; bin <= 24; ++bin) {
            dark += exposureHistogram.at<float>(bin);
        }
        float bright = 0.0F;
        for (int bin = 230; bin <= 255; ++bin) {
            bright += exposureHistogram.at<float>(bin);
        }
        const float under = dark / pixels;
        const float over = bright / pixels;
        const int64_t exposure = frame.exposure;
        constexpr float THRESHOLD = 0.33F;
        // The step in µs grows faster than the excess over the threshold: a fraction of 0.83 gives
        // about 4461, a fraction of 1 about 7230. It is called just for fractions of at least
        // THRESHOLD, since `powf` yields NaN for a negative base with this exponent.
        const auto coarseStep = [](const float fraction) {
            return static_cast<int64_t>(llroundf(powf(fraction - THRESHOLD, 1.65F) * 14000.0F));
        };
        // Exactly one of the two conditions has to hold. An image with both many dark and many
        // bright pixels has no clear direction and goes on to the mean below.
        if (under >= THRESHOLD && over < THRESHOLD) {
            const int64_t step = coarseStep(under);
            // Right at the threshold the step rounds to 0; at least 1 µs keeps the exposure
            // moving.
            return exposure + (step == 0 ? 1 : step);
        }
        if (over >= THRESHOLD && under < THRESHOLD) {
            const int64_t step = coarseStep(over);
            return exposure - (step == 0 ? 1 : step);
        }

        // The mean weights the bins 1 to 5: an image wholly in the darkest bin gives 1, one wholly
        // in the brightest gives 5.
        float total = 0.0F;
        float weighted = 0.0F;
        for (int bin = 0; bin < AUTOEXPOSURE_HISTOGRAM_MSV_SIZE; ++bin) {
            const float count = exposureHistogramMsv.at<float>(bin);
            total += count;
            weighted += static_cast<float>(bin + 1) * count;
        }
        // The lower bound of 1 keeps the divisor from being 0.
        const float mean = weighted / std::max(1.0F, total);
        // Positive when the image is darker than the target of 2.5, which means a longer exposure.
        const float error = 2.5F - mean;
        const float u = std::fabs(under - THRESHOLD);
        const float o = std::fabs(over - THRESHOLD);
        // The smaller of the two distances to the threshold decides: below 0.05 the divisor is 10,
        // from 0.1 on it is 1, in between 5. Close to where the coarse stage takes over, the steps
        // are thus smallest.
        float divisor = 10.0F;
        if (u >= 0.05F && u < 0.1F) {
            divisor = o < 0.05F ? 10.0F : 5.0F;
        } else if (u >= 0.1F) {
            divisor = o >= 0.1F ? 1.0F : (o < 0.05F ? 10.0F : 5.0F);
        }
        // A mean between 2.4 and 2.6 leaves the exposure alone, which keeps it from swinging
        // around the target.
        if (error > 0.1F || error < -0.1F) {
            // A mean of 2.0 is an error of 0.5, so 25 µs with divisor 1; with divisor 10 it is
            // 2.5, rounded to 3. Squaring loses the sign, which is why the direction is chosen
            // separately below.
            int64_t step = llroundf(powf(error, 2.0F) * 100.0F / divisor);
            if (step == 0) {
                step = 1;
            }
            return error > 0.0F ? exposure + step : exposure - step;
        }
        return exposure;
    }

protected:
    // ---- USB thread ----

    // Frame exposures in µs, then the automatic exposure.
    void dataParserCallback(parser::ParsedData data) override {
        // The parser delivers exposures in ADC clock cycles. The conversion has to come first,
        // because the comparison with `lastExposure` and the exposure computation both work in µs.
        for (Frame &frame : data.frames) {
            frame.exposure = llroundf(static_cast<float>(frame.exposure) / adcClock);
        }
        {
            MutexLock lock(autoExposureLock);
            // The test for frames comes before the exchange, so a batch without frames does not
            // use up the flag and the next one with frames still resynchronises.
            if (!data.frames.empty() && exposureResync.exchange(false)) {
                // The last write was lost: continue from what the camera actually uses.
                lastExposure = data.frames.back().exposure;
            }
            // Reacts when the newest frame was taken with the exposure last requested. After a
            // change from 4000 to 5000, frames still showing 4000 are passed on without a
            // correction; acting on them would correct the same error twice. Earlier frames of the
            // batch are not looked at.
            if (autoExposureEnabled && autoExposureFunction && !data.frames.empty() &&
                data.frames.back().exposure == lastExposure) {
                applyAutomaticExposure(autoExposureFunction(data.frames.back()));
            }
        }
        // Comes last because it moves the frames away, and outside the block, so
        // `autoExposureLock` is not held while the queues are filled.
        packetBuffers.acceptData(std::move(data));
    }

    // Records the request and sends it without waiting, as this runs on the USB thread in the
    // middle of a batch. `lastExposure` changes before the camera confirms, which holds the
    // controller back until a frame with the new value arrives.
    void applyAutomaticExposure(const int64_t requested) EK_REQUIRES(autoExposureLock) {
        // The lower bound of 1 catches a downward step larger than the exposure itself: 3000 -
        // 4461 becomes 1, not a negative value.
        lastExposure = std::clamp<int64_t>(requested, 1, MAX_EXPOSURE);
        const uint32_t cycles = exposureCycles(lastExposure);
        spiConfigSendAsync(2, 12, cycles, [this](const libusb_transfer_status status) {
            if (status != LIBUSB_TRANSFER_COMPLETED) {
                log(LogLevel::WARNING,
                    fmt::format("Automatic exposure write failed (status {}); resuming from the next frame.",
                                static_cast<int>(status)));
                // After a lost write no frame would ever show `lastExposure`, and the controller
                // would wait for good. The callback just sets an atomic flag, without taking
                // `autoExposureLock`; the next batch with frames does the rest.
                exposureResync.store(true);
            }
        });
    }

private:
    static void requireFeature(const bool available, const std::string_view message) {
        if (!available) {
            throw exceptions::RuntimeError(message);
        }
    }

    void requireTarin240() const {
        // The TARIN240 variants have the model numbers 0 to 2.
        if (static_cast<int32_t>(sensorModel) > 2) {
            throw exceptions::RuntimeError("Sensor is not a TARIN240.");
        }
    }
    void requireTarin346() const {
        // Both models use the same register numbers, so one set of bias functions serves them;
        // their default values differ in places.
        if (sensorModel != SensorModel::TARIN346 && sensorModel != SensorModel::TARIN640) {
            throw exceptions::RuntimeError("Sensor is not a TARIN346 or TARIN640.");
        }
    }
    void requireCTarin() const {
        if (sensorModel != SensorModel::CTARIN) {
            throw exceptions::RuntimeError("Sensor is not a CTARIN.");
        }
    }

    cv::Size readSize(const uint8_t module, const char *what) const {
        // Parameters 0 and 1 hold width and height in the event module (1) as well as in the frame
        // module (2); `what` names the array for `arraySize`.
        const uint32_t width = spiConfigReceive(module, 0);
        const uint32_t height = spiConfigReceive(module, 1);
        return arraySize(width, height, what);
    }

    // An even size at `position` within `limit`, or 0 when there is none.
    static int32_t evenSize(const int32_t position, const int32_t size, const int32_t limit) {
        if (size % 2 == 0) {
            return size;
        }
        // In an array 346 wide, 101 columns at 10 grow to 102. At 245 they would need 245 + 102 =
        // 347 columns and shrink to 100 instead.
        if (position + size + 1 <= limit) {
            return size + 1;
        }
        return size - 1 >= 2 ? size - 1 : 0;
    }

protected:
    [[nodiscard]] uint32_t exposureCycles(const int64_t exposure) const {
        // A very short exposure can convert to 0 cycles. It is then raised to 1, as long as the
        // clock allows at least one cycle within the longest exposure.
        const uint32_t cycles = toCycles(exposure, adcClock, MAX_EXPOSURE);
        return cycles == 0 ? std::min<uint32_t>(1, static_cast<uint32_t>(adcClock * MAX_EXPOSURE)) : cycles;
    }

private:
    // The noise filters: enable register `enable`, time register the next one.
    void sendNoiseFilter(const std::string_view name, const uint8_t enable, const uint16_t time) {
        // Both noise filters depend on the one availability flag; the name just makes the message
        // specific.
        requireFeature(noiseFilterAvailable, fmt::format("{} filter feature not available.", name));
        if (time > MAX_FILTER_TIME) {
            throw exceptions::RuntimeError(fmt::format("{} value invalid..", name));
        }
        // Relies on the time register following the enable register: 31 and 32 for background
        // activity, 33 and 34 for the refractory period.
        sendFilter(enable, static_cast<uint8_t>(enable + 1), time);
    }

    void sendFilter(const uint8_t enable, const uint8_t value, const uint32_t setting) {
        // Off, new value, then on again if the value is not 0, so the filter does not work with a
        // setting that is being replaced.
        std::array<SPIConfigurationParameters, 3> entries{
            {{1, enable, 0}, {1, value, setting}, {1, enable, setting != 0 ? 1U : 0U}}};
        spiConfigSendMultiple(entries);
    }

    // The parser's flag behind the flip the user sees: the camera may report its axes exchanged.
    std::atomic<bool> &eventFlag(const bool horizontal) const {
        // Exchanged axes swap the two flags: horizontal is the parser's X flip normally and its Y
        // flip when `eventInvertXY` is set; vertical is the reverse.
        return (horizontal != eventInvertXY) ? parser->eventFlipX : parser->eventFlipY;
    }
    // As for events, but with the frames' own inversion flag, as the camera reports the two
    // orientations separately.
    std::atomic<bool> &frameFlag(const bool horizontal) const {
        return (horizontal != frameInvertXY) ? parser->frameFlipX : parser->frameFlipY;
    }

    static PixelArrangement flipped(const PixelArrangement pattern, const bool horizontal) {
        // Both tables are indexed by the numeric value of the arrangement, so their order has to
        // follow that enumeration. MONO maps to itself.
        static constexpr std::array<PixelArrangement, 5> HORIZONTAL{PixelArrangement::MONO, PixelArrangement::GRGB,
                                                                    PixelArrangement::RGBG, PixelArrangement::BGRG,
                                                                    PixelArrangement::GBGR};
        static constexpr std::array<PixelArrangement, 5> VERTICAL{PixelArrangement::MONO, PixelArrangement::GBGR,
                                                                  PixelArrangement::BGRG, PixelArrangement::RGBG,
                                                                  PixelArrangement::GRGB};
        return (horizontal ? HORIZONTAL : VERTICAL)[static_cast<size_t>(pattern)];
    }

    void setEventFlip(const bool horizontal, const bool flip) {
        MutexLock lock(configLock);
        // The exchange sets the new flag and returns the old one; both are needed, as the region
        // depends on the new flag and the colour pattern on whether it changed.
        const bool previous = eventFlag(horizontal).exchange(flip);
        // The flag must be set by now: the region is mirrored according to it, and the stored crop
        // area stays as the user gave it.
        sendEventRegion();
        const PixelArrangement pattern = eventColorFilter.load();
        // The pattern is mirrored relative to its current state, so setting the same flip twice
        // must not touch it; the second call would turn it back.
        if (pattern != PixelArrangement::MONO && previous != flip) {
            eventColorFilter.store(flipped(pattern, horizontal));
        }
    }

    void setFrameFlip(const bool horizontal, const bool flip) {
        MutexLock lock(configLock);
        const bool previous = frameFlag(horizontal).exchange(flip);
        const PixelArrangement pattern = parser->frameColorPattern.load();
        // Same rule as for events: the pattern follows a real change of the flip, not a repeated
        // call.
        if (pattern != PixelArrangement::MONO && previous != flip) {
            parser->frameColorPattern.store(flipped(pattern, horizontal));
        }
        // Sends the unchanged crop area again, now mirrored by the new flag, so the image keeps
        // showing the same part of the user's view.
        setCropAreaFramesInternal(frameCropArea);
    }

    void sendEventRegion() EK_REQUIRES(configLock) {
        // The same calculation as for frames, with the stored area as its source. A full area
        // gives the same bounds flipped or not: 346 - 0 - 346 = 0.
        const cv::Rect &area = eventCropArea;
        const int32_t column = eventFlag(true).load() ? eventResolution.width - area.x - area.width : area.x;
        const int32_t row = eventFlag(false).load() ? eventResolution.height - area.y - area.height : area.y;
        const uint32_t state = spiConfigReceive(1, 3);
        // The event readout is off while the bounds change and returns to the state read above, so
        // a stopped stream stays stopped.
        std::array<SPIConfigurationParameters, 6> entries{{{1, 3, 0},
                                                           {1, 41, static_cast<uint32_t>(column)},
                                                           {1, 43, static_cast<uint32_t>(column + area.width - 1)},
                                                           {1, 42, static_cast<uint32_t>(row)},
                                                           {1, 44, static_cast<uint32_t>(row + area.height - 1)},
                                                           {1, 3, state != 0 ? 1U : 0U}}};
        spiConfigSendMultiple(entries);
    }

    void setCoarseFine(const int index, const uint8_t coarse, const uint8_t fine) {
        // The register has three bits for coarse, and `sendCoarseFineBias` masks the rest: an 8
        // would arrive as 0. Refusing it before the lock leaves the stored bias as it was.
        if (coarse > 7) {
            throw exceptions::InvalidArgument<uint8_t>("Invalid coarse value.", coarse);
        }
        MutexLock lock(configLock);
        coarseFineBiases[static_cast<size_t>(index)].coarseValue = coarse;
        coarseFineBiases[static_cast<size_t>(index)].fineValue = fine;
        sendCoarseFineBias(index);
    }

    [[nodiscard]] std::pair<uint8_t, uint8_t> coarseFine(const int index) const {
        MutexLock lock(configLock);
        const CoarseFineBias &bias = coarseFineBiases[static_cast<size_t>(index)];
        return {bias.coarseValue, bias.fineValue};
    }

    void setVoltage(const int index, const uint8_t value) {
        // `sendVoltageBias` puts this value into the low six bits without a mask, so 64 or more
        // would spill into the bits of `upperValue`.
        if (value >= 64) {
            throw exceptions::InvalidArgument<uint8_t>("Invalid voltage value.", value);
        }
        MutexLock lock(configLock);
        biasVoltages[static_cast<size_t>(index)].voltageValue = value;
        sendVoltageBias(index);
    }

    void sendVoltageBias(const int index) EK_REQUIRES(configLock) {
        // Voltage 27 with upper value 6 becomes 6 × 64 + 27 = 411. Nine bits are used, so the
        // largest value is 511.
        const BiasVoltage &bias = biasVoltages[static_cast<size_t>(index)];
        spiConfigSend(5, static_cast<uint16_t>(index),
                      ((static_cast<uint32_t>(bias.upperValue) << 6) & 0x1C0U) | bias.voltageValue);
    }

    void setCTarinSwitch(const uint16_t parameter, const bool on) {
        requireCTarin();
        spiConfigSend(5, parameter, on ? 1 : 0);
    }
    [[nodiscard]] bool getCTarinSwitch(const uint16_t parameter) const {
        requireCTarin();
        return spiConfigReceive(5, parameter) != 0;
    }

    // Stops every stream; the destructor leaves (0,3) on while the external event control (1,5) is.
    void stopAll(const bool closing) {
        {
            // Each readout is stopped under the lock, so a crop update in another thread cannot
            // restore it after the stop from a state it read before.
            MutexLock lock(configLock);
            spiConfigSend(1, 3, 0);
        }
        {
            MutexLock lock(configLock);
            spiConfigSend(2, 4, 0);
        }
        for (const auto &[module, parameter] : std::array<std::pair<uint8_t, uint16_t>, 8>{
                 {{3, 2}, {3, 3}, {3, 4}, {4, 0}, {4, 11}, {0, 0}, {0, 1}, {9, 0}}}) {
            spiConfigSend(module, parameter, 0);
        }
        // While closing, (1,5) is read to decide; otherwise the short circuit skips that read and
        // (0,3) goes off in any case.
        if (!closing || spiConfigReceive(1, 5) == 0) {
            spiConfigSend(0, 3, 0);
        }
    }

    void configureEventPath() {
        spiConfigSend(1, 4, 0);
        spiConfigSend(1, 5, 0);
        // The optional filters are reset just where they exist, since their setters throw on a
        // camera without them.
        if (noiseFilterAvailable) {
            setBackgroundActivityFilter(0);
            setRefractoryPeriodFilter(0);
        }
        if (skipFilterAvailable) {
            setSkipFilter(0);
        }
        if (polarityFilterAvailable) {
            spiConfigSend(1, 61, 0);
            setFlatten(Flatten::NONE);
        }
        if (roiFilterAvailable) {
            // Besides writing the registers this fills `eventCropArea`, which is empty until then
            // and which later flips rely on.
            setCropAreaEvents(cv::Rect(0, 0, eventResolution.width, eventResolution.height));
        }
    }

    void configureFramePath() {
        spiConfigSend(2, 5, 1);
        if (globalShutterAvailable) {
            spiConfigSend(2, 7, 1);
            // The CTARIN gets the module 2 setting but not the chip setting (5,142).
            if (sensorModel != SensorModel::CTARIN) {
                spiConfigSend(5, 142, 1);
            }
        }
        parser->frameColorMode.store(parser::TARIN::Parser::COLOR_DEFAULT);
        setCropAreaFrames(cv::Rect(0, 0, frameResolution.width, frameResolution.height));
        // The start value of 20 ms has to be set before the controller is enabled, as
        // `setExposureDuration` throws once it is. It also gives `lastExposure` the value the
        // first frames are compared with.
        setExposureDuration(microseconds(20000));
        setFrameInterval(microseconds(0));
        {
            MutexLock config(configLock);
            MutexLock ae(autoExposureLock);
            // Kept as a function object that the USB thread calls under `autoExposureLock`, hence
            // the lock for the assignment. It is in place before the controller is switched on.
            autoExposureFunction = [this](const Frame &frame) { return computeAutomaticExposure(frame); };
        }
        setAutoExposure(true);
    }

    void sendDefaultBiases() {
        // Held for the whole set, so a bias changed from another thread cannot land in the middle
        // and be half replaced.
        MutexLock lock(configLock);
        const auto voltageEntry = [this](const int index, const uint8_t voltage, const uint8_t upper)
                                      EK_REQUIRES(configLock) {
                                          // Aggregate order: the voltage first, then the upper
                                          // value. Storing before sending lets a later
                                          // `setVoltage` keep the upper value.
                                          biasVoltages[static_cast<size_t>(index)] = {voltage, upper};
                                          sendVoltageBias(index);
                                      };
        // One default for a coarse-fine bias. The third mode bit has no column because it is 1 in
        // every row of all three tables.
        struct Row {
            int index;
            uint8_t coarse;
            uint8_t fine;
            bool enabled;
            int32_t mode1;
            int32_t mode2;
        };
        const auto rows = [this](const std::span<const Row> table) EK_REQUIRES(configLock) {
            for (const Row &row : table) {
                // Stores the row as well as sending it, so the getters return the defaults and
                // later setters keep its enable and mode bits.
                coarseFineBiases[static_cast<size_t>(row.index)] = {row.coarse, row.fine,  row.enabled,
                                                                    row.mode1,  row.mode2, 1};
                sendCoarseFineBias(row.index);
            }
        };
        if (static_cast<int32_t>(sensorModel) <= 2) {
            static constexpr std::array<Row, 20> TARIN240{{
                {0, 4, 39, true, 1, 1},  {1, 5, 255, true, 1, 1},  {2, 4, 0, true, 1, 1},    {3, 5, 185, true, 1, 0},
                {4, 5, 115, true, 1, 0}, {5, 6, 219, true, 1, 1},  {6, 5, 164, true, 1, 1},  {7, 6, 144, true, 1, 1},
                {8, 2, 58, true, 0, 1},  {9, 1, 16, true, 0, 1},   {10, 4, 25, true, 0, 1},  {11, 6, 91, true, 1, 1},
                {12, 5, 49, true, 1, 1}, {13, 4, 80, true, 0, 1},  {14, 7, 152, true, 0, 1}, {15, 0, 0, false, 1, 1},
                {16, 0, 0, false, 1, 1}, {17, 7, 215, true, 1, 1}, {18, 6, 253, true, 1, 1}, {19, 5, 254, true, 1, 1},
            }};
            rows(TARIN240);
            // Slot 0 goes out with register 21 and slot 1 with 20. Both slots hold the same values
            // here, so the order of the pair makes no difference for this family.
            shiftedSourceBiases[0] = {1, 33, 0, 0};
            shiftedSourceBiases[1] = {1, 33, 0, 0};
            sendShiftedSourceBias(20);
            sendShiftedSourceBias(21);
        } else if (sensorModel != SensorModel::CTARIN) {
            // The TARIN346 and TARIN640 share this branch; the conditional values concern the
            // biases 11, 12, 14, 15 and 34. The table depends on this flag and so cannot be a
            // compile-time constant like the other two.
            const bool is640 = sensorModel == SensorModel::TARIN640;
            voltageEntry(0, 27, 6);
            voltageEntry(1, 21, 6);
            voltageEntry(2, 32, 7);
            voltageEntry(3, 1, 7);
            voltageEntry(4, 21, 7);
            const std::array<Row, 21> table{{
                {8, 5, 164, true, 1, 1},
                {9, 0, 0, false, 1, 1},
                {10, 4, 39, true, 1, 1},
                {11, 5, static_cast<uint8_t>(is640 ? 155 : 255), true, 1, 1},
                {12, static_cast<uint8_t>(is640 ? 1 : 4), static_cast<uint8_t>(is640 ? 4 : 1), true, 1, 1},
                {13, 6, 144, true, 1, 1},
                {14, 2, static_cast<uint8_t>(is640 ? 3 : 58), true, 0, 1},
                {15, 1, static_cast<uint8_t>(is640 ? 1 : 16), true, 0, 1},
                {16, 4, 25, true, 0, 1},
                {17, 6, 20, true, 0, 1},
                {18, 6, 219, true, 1, 1},
                {19, 5, 20, true, 0, 1},
                {20, 0, 1, true, 1, 1},
                {21, 6, 60, true, 0, 1},
                {22, 5, 49, true, 1, 1},
                {23, 6, 91, true, 1, 1},
                {24, 4, 80, true, 0, 1},
                {25, 7, 152, true, 0, 1},
                {26, 0, 0, false, 1, 1},
                {27, 0, 0, false, 1, 1},
                {34, static_cast<uint8_t>(is640 ? 6 : 5), static_cast<uint8_t>(is640 ? 125 : 254), true, 1, 1},
            }};
            rows(table);
            shiftedSourceBiases[0] = {1, 33, 0, 0};
            shiftedSourceBiases[1] = {1, 33, 0, 0};
            sendShiftedSourceBias(35);
            sendShiftedSourceBias(36);
        } else {
            static constexpr std::array<std::pair<uint16_t, uint32_t>, 6> TIMING{
                {{14, 1200}, {15, 100}, {16, 100}, {17, 100}, {18, 100}, {19, 300}}};
            for (const auto &[parameter, value] : TIMING) {
                spiConfigSend(2, parameter, value);
            }
            // The position in the table is the register number. The second entry, 63 with 7, uses
            // all nine bits: 448 + 63 = 511.
            static constexpr std::array<std::pair<uint8_t, uint8_t>, 8> VOLTAGES{
                {{32, 5}, {63, 7}, {0, 0}, {0, 0}, {10, 6}, {27, 0}, {46, 7}, {8, 7}}};
            for (size_t index = 0; index < VOLTAGES.size(); ++index) {
                voltageEntry(static_cast<int>(index), VOLTAGES[index].first, VOLTAGES[index].second);
            }
            static constexpr std::array<Row, 24> CTARIN{{
                {8, 0, 0, false, 1, 1},   {9, 0, 0, false, 1, 1},   {10, 0, 0, false, 1, 1},  {11, 0, 0, false, 1, 1},
                {13, 5, 164, true, 1, 1}, {14, 3, 135, true, 1, 1}, {15, 6, 84, true, 1, 1},  {16, 2, 20, true, 1, 1},
                {17, 3, 88, true, 0, 1},  {18, 2, 45, true, 0, 1},  {19, 4, 25, true, 0, 1},  {20, 3, 128, true, 1, 1},
                {22, 6, 255, true, 1, 1}, {23, 7, 41, true, 1, 1},  {24, 6, 162, true, 0, 1}, {25, 0, 0, false, 0, 1},
                {26, 7, 102, true, 1, 1}, {27, 4, 159, true, 0, 1}, {28, 6, 194, true, 0, 1}, {30, 5, 49, true, 1, 1},
                {31, 6, 91, true, 1, 1},  {32, 5, 80, true, 0, 1},  {33, 7, 152, true, 0, 1}, {34, 6, 251, true, 1, 1},
            }};
            rows(CTARIN);
            // Unlike in the other families the slots differ: the first goes to register 36, the
            // second, with `modeA` 2, to register 35.
            shiftedSourceBiases[0] = {2, 33, 0, 0};
            shiftedSourceBiases[1] = {1, 33, 2, 0};
            sendShiftedSourceBias(35);
            sendShiftedSourceBias(36);
        }
    }

    void configureChip() {
        for (uint16_t parameter = 128; parameter <= 135; ++parameter) {
            spiConfigSend(5, parameter, 0);
        }
        spiConfigSend(5, 136, 1);
        spiConfigSend(5, 137, 0);
        spiConfigSend(5, 138, 1);
        spiConfigSend(5, 140, 0);
        spiConfigSend(5, 141, 0);
        // Parameter 139 is written for these two models alone; the condition leaves out the third
        // one of the TARIN240 family.
        if (sensorModel == SensorModel::TARIN240A || sensorModel == SensorModel::TARIN240B) {
            spiConfigSend(5, 139, 0);
        }
        // Covers the models outside the TARIN240 family, as the constructor refuses 3 and 4.
        if (static_cast<int32_t>(sensorModel) >= 5) {
            spiConfigSend(5, 143, 1);
            spiConfigSend(5, 144, 0);
        }
        // These setters throw on other sensors, so the calls belong inside this condition.
        if (sensorModel == SensorModel::CTARIN) {
            setCTarinAdjustOVG1Low(true);
            setCTarinAdjustOVG2Low(false);
            setCTarinAdjustTX2OVGHigh(false);
        }
    }

    void configureInputsAndUsb() {
        spiConfigSend(0, 4, 1);
        spiConfigSend(0, 5, 1);
        spiConfigSend(3, 5, 0);
        spiConfigSend(3, 6, 1);
        // Parameter 9 of the IMU module is written for this IMU model alone; the settings around
        // it go to every camera.
        if (imuModel == imu::ImuModel::INVENSENSE_6500_9250) {
            spiConfigSend(3, 9, 1);
        }
        spiConfigSend(3, 7, 1);
        spiConfigSend(3, 10, 1);
        configureInputsGeneratorAndPacketTiming();
    }

    // Once the rings run: clocks and USB, then event and frame readout.
    void enableStreams() {
        // The order is that of the list: (0,3) first, (0,0) last. The pause after it gives these
        // units time to run before the readouts start to produce data.
        for (const auto &[module, parameter] :
             std::array<std::pair<uint8_t, uint16_t>, 4>{{{0, 3}, {9, 0}, {0, 1}, {0, 0}}}) {
            spiConfigSend(module, parameter, 1);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        {
            // One lock per readout, as in `stopAll`; the two streams do not have to start in one
            // step.
            MutexLock lock(configLock);
            spiConfigSend(1, 3, 1);
        }
        {
            MutexLock lock(configLock);
            spiConfigSend(2, 4, 1);
        }
    }

    // In the user's axes once the constructor has swapped exchanged axes. Crop checks and mirrored
    // addresses are calculated with these sizes.
    cv::Size eventResolution;
    cv::Size frameResolution;
    bool eventInvertXY = false;
    bool frameInvertXY = false;
    SensorModel sensorModel = SensorModel::TARIN346;
    // Cycles per µs after correction, checked to be above 0. It converts exposures in both
    // directions and also the frame interval.
    float adcClock = 0.0F;
    // Atomic because the getter reads it without `configLock`, while a flip may change it.
    std::atomic<PixelArrangement> eventColorFilter{PixelArrangement::MONO};
    // Both crop areas are kept as the user sees them, before mirroring; the register addresses are
    // calculated anew for each write.
    cv::Rect eventCropArea EK_GUARDED_BY(configLock);
    cv::Rect frameCropArea EK_GUARDED_BY(configLock);
    // The three bias arrays mirror what was last sent, and a register is rebuilt from the whole
    // element. Changing an element without sending it would make the getters disagree with the
    // camera.
    std::array<BiasVoltage, 8> biasVoltages EK_GUARDED_BY(configLock){};
    std::array<CoarseFineBias, 35> coarseFineBiases EK_GUARDED_BY(configLock){};
    std::array<ShiftedSourceBias, 2> shiftedSourceBiases EK_GUARDED_BY(configLock){};
    // The exposure controller, shared with the USB thread's commits; taken after configLock and, since a ring stop
    // waits for the commits, after the USB layer's ring lock (which configLock comes before).
    mutable Mutex autoExposureLock EK_ACQUIRED_AFTER(usbThreadMutex) EK_ACQUIRED_BEFORE(packetBuffers.capability());
    bool autoExposureEnabled EK_GUARDED_BY(autoExposureLock) = false;
    std::function<int64_t(const Frame &)> autoExposureFunction EK_GUARDED_BY(autoExposureLock);
    // In µs, from 1 to MAX_EXPOSURE. The controller acts on a batch when its newest frame carries
    // exactly this exposure.
    int64_t lastExposure EK_GUARDED_BY(autoExposureLock) = 1;
    // A lost exposure write: the next commit with frames takes the camera's exposure as the last one requested.
    std::atomic<bool> exposureResync{false};
    // These flags are set once in the constructor and just read afterwards, so they need no lock.
    bool pixelFilterAvailable = false;
    bool noiseFilterAvailable = false;
    bool roiFilterAvailable = false;
    bool skipFilterAvailable = false;
    bool polarityFilterAvailable = false;
    bool globalShutterAvailable = false;
    bool externalGeneratorAvailable = false;
};

} // namespace ek::io::camera
