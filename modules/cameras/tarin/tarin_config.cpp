// ek_tarin: the option groups and how each reaches the camera. Every change of a group's node sends the whole
// group again, in a fixed order; see tarin_module.hpp for the locks.

#include "tarin_module.hpp"

#include "cameras/common/camera_options.hpp"
#include "cameras/common/imu_options.hpp"
#include "cameras/common/time_sync.hpp"
#include "cameras/common/word_stream_options.hpp"

#include <chrono>
#include <exception>
#include <string>
#include <string_view>
#include <vector>

namespace ek_runtime {

namespace {

using ek::ConfigOption;
using std::chrono::microseconds;

// Marks the thread writing back into a group's node for the write's span, also when it throws.
class WriteBackMark {
public:
    // Takes the id of the constructing thread. ownWrite compares the mark with the calling thread,
    // so only listener calls made on this very thread count as the module's own writes.
    explicit WriteBackMark(std::atomic<std::thread::id> &mark) : mark_(mark), self_(std::this_thread::get_id()) {
        mark_.store(self_);
    }
    ~WriteBackMark() {
        // Clears the mark only if it still holds this thread's id. If another thread has stored
        // its own id in the meantime, the exchange fails and that mark stays. A
        // default-constructed id belongs to no running thread, so a cleared mark matches nobody.
        std::thread::id expected = self_;
        mark_.compare_exchange_strong(expected, std::thread::id());
    }
    WriteBackMark(const WriteBackMark &) = delete;
    WriteBackMark &operator=(const WriteBackMark &) = delete;

private:
    // Refers to an atomic of the module, which has to outlive this object.
    std::atomic<std::thread::id> &mark_;
    std::thread::id self_;
};

// configFrames sends the index of the chosen entry, not its text, so the order of the entries is
// tied to the camera's color modes and must not be changed.
const std::vector<std::string> COLOR_MODE_CHOICES{"Default", "Grayscale", "Original", "Split Original"};
// The TARIN's IMU has no ±125°/s range.
const std::vector<std::string> TARIN_GYRO_RANGE_CHOICES{"±250°/s", "±500°/s", "±1000°/s", "±2000°/s"};

} // namespace

// ---- Option declarations ----

void TARIN::initConfigOptions(ek::RuntimeConfig &config) {
    // Only options that do not depend on the connected camera are declared here. Crop areas,
    // hardware filters and biases need the opened device and are added by the constructor through
    // the methods ending in CreateDynamic.
    config.add("serialNumber", ConfigOption::stringOption("USB serial number restriction.", ""));
    TimeSync::addConfigOptions(config);
    configEventsCreate(config);
    configFramesCreate(config);
    configIMUCreate(config);
    addTriggerOptions<Device>(config);
    configSystemCreate(config);
}

void TARIN::configEventsCreate(ek::RuntimeConfig &config) {
    config.add("events/runEvents", ConfigOption::boolOption("Enable events output.", true));
    // Takes precedence over `events/runEvents`: while it is on, configEvents keeps the event
    // readout off and writeBack turns `runEvents` off in the tree.
    config.add("events/externalAERControl",
               ConfigOption::boolOption("Enable external AER (for TARIN with exposed AER connector).", false));
    config.add("events/flatten", flattenOption());
    addFlipOptions(config);
    config.setPriorityOptions({"events/runEvents"});
}

void TARIN::configFramesCreate(ek::RuntimeConfig &config) {
    config.add("frames/runFrames", ConfigOption::boolOption("Enable frames output.", true));
    config.add("frames/colorMode", ConfigOption::listOption("Color mode.", "Default", COLOR_MODE_CHOICES));
    config.add("frames/autoExposure", ConfigOption::boolOption("Automatic exposure control.", true));
    // In microseconds, so the default of 20000 is 20 ms. The minimum of 1 matters to
    // configFramesExposureUpdater, which returns 0 as a value outside the range.
    config.add("frames/exposureDuration",
               ConfigOption::intOption("Frame exposure duration. Auto-exposure must be disabled for manual control.",
                                       20000, 1, static_cast<int32_t>(Device::MAX_EXPOSURE)));
    config.add("frames/frameInterval",
               ConfigOption::intOption("The time interval between two consecutive frame captures.", 0, 0,
                                       static_cast<int32_t>(Device::MAX_FRAME_INTERVAL)));
    config.add("frames/flipHorizontal", ConfigOption::boolOption("Flip frames along horizontal X axis.", false));
    config.add("frames/flipVertical", ConfigOption::boolOption("Flip frames along vertical Y axis.", false));
    config.setPriorityOptions({"frames/runFrames", "frames/colorMode", "frames/autoExposure", "frames/exposureDuration",
                               "frames/frameInterval"});
}

void TARIN::configIMUCreate(ek::RuntimeConfig &config) {
    addImuSwitchOptions(config);
    config.add("imu/accelRange", imuListOption("Accelerometer range configuration.", "±4G", ACCEL_RANGE_CHOICES));
    // The index in the choice list is what configIMU sends: the default "±500°/s" is entry 1 of
    // the TARIN's own list. A list that also began with ±125°/s would shift every index by one.
    config.add("imu/gyroRange", imuListOption("Gyroscope range configuration.", "±500°/s", TARIN_GYRO_RANGE_CHOICES));
}

void TARIN::configSystemCreate(ek::RuntimeConfig &config) {
    addSystemOptions(config);
    addEarlyPacketDelayOption(config);
    config.setPriorityOptions({"system/"});
}

void TARIN::configEventsCreateDynamic() {
    // A camera that reports no event resolution still gets crop options, for a 1 × 1 area, because
    // configEvents applies the crop window without asking for the resolution again.
    const cv::Size size = device.getEventResolution().value_or(cv::Size(1, 1));
    // The flags are set by probeFilters, which has to run before this method. configEvents tests
    // the same flags, so it reads these keys only where they were declared.
    if (backgroundActivityFilterSupported) {
        // The default of 8 units is 8 × 250 µs = 2 ms.
        config.add("events/backgroundActivityFilter",
                   ConfigOption::intOption("Filter background noise. Maximum time difference for events to be "
                                           "considered correlated and not be filtered out (in 250µs units). 0 to "
                                           "disable.",
                                           8, 0, Device::MAX_FILTER_TIME));
        config.add("events/refractoryPeriodFilter",
                   ConfigOption::intOption("Limit pixel firing rate. Minimum time between events to not be filtered "
                                           "out (in 250µs units). 0 to disable.",
                                           1, 0, Device::MAX_FILTER_TIME));
    }
    if (skipFilterSupported) {
        // The upper limit of 255 is the largest value that survives the cast to uint8_t in
        // configEvents.
        config.add("events/skipFilter",
                   ConfigOption::intOption("Skip one event every N. Number of events to let through before skipping "
                                           "one. 0 to disable.",
                                           0, 0, 255));
    }
    addCropOptions(config, size);
}

void TARIN::configFramesCreateDynamic() {
    const cv::Size size = device.getFrameResolution().value_or(cv::Size(1, 1));
    // The prefix puts the crop options under `frames/`; without it they go with the events, as in
    // configEventsCreateDynamic.
    addCropOptions(config, size, "frames/");
}

// ---- Applying the groups ----

void TARIN::applyGroup(const size_t group, const GroupSnapshot &values) {
    switch (group) {
    case SYSTEM:
        applySystem(device, values);
        applyEarlyPacketDelay(device, values);
        break;
    case BIAS:
        configBias(values);
        break;
    case EVENTS:
        configEvents(values);
        break;
    case FRAMES:
        configFrames(values);
        break;
    case IMU:
        configIMU(values);
        break;
    // The remaining group, the triggers.
    default:
        applyTriggers(device, values);
        break;
    }
}

void TARIN::configEvents(const GroupSnapshot &values) {
    using ek::Config::BOOL;
    using ek::Config::INT;
    // Remembered for writeBack, which aligns `runEvents` in the tree with what was really sent.
    externalAERSent = values.get<BOOL>("externalAERControl");
    device.setExternalAERControl(externalAERSent);
    // External AER wins over `runEvents`: with both on, the readout is switched off. With external
    // AER off, `runEvents` alone decides.
    device.setEventReadout(!externalAERSent && values.get<BOOL>("runEvents"));

    if (backgroundActivityFilterSupported) {
        device.setBackgroundActivityFilter(static_cast<uint16_t>(values.get<INT>("backgroundActivityFilter")));
        device.setRefractoryPeriodFilter(static_cast<uint16_t>(values.get<INT>("refractoryPeriodFilter")));
    }
    if (skipFilterSupported) {
        device.setSkipFilter(static_cast<uint8_t>(values.get<INT>("skipFilter")));
    }

    const std::string flatten = values.get<ek::Config::STRING>("flatten");
    // Without a polarity filter the setting is not sent. The first choice passes silently, and any
    // other is logged as not applied, so the default causes no warning on such cameras.
    if (device.isPolarityFilterAvailable()) {
        device.setFlatten(flattenMode(config, flatten));
    } else if (config.choice("events/flatten", flatten) != FLATTEN_CHOICES.front()) {
        sharedLog.format(ek::logLevel::WARNING, "Flatten setting '{}' not applied: the camera has no polarity filter.",
                         flatten);
    }

    device.setFlipHorizontal(values.get<BOOL>("flipHorizontal"));
    device.setFlipVertical(values.get<BOOL>("flipVertical"));
    applyCropWindow(
        values, [this](const cv::Rect area) { device.setCropAreaEvents(area); }, sharedLog, "events");
}

void TARIN::configFrames(const GroupSnapshot &values) {
    using ek::Config::BOOL;
    using ek::Config::INT;
    device.setFrameReadout(values.get<BOOL>("runFrames"));
    device.setFrameColorMode(
        static_cast<int32_t>(config.choiceIndex("frames/colorMode", values.get<ek::Config::STRING>("colorMode"))));
    device.setFrameInterval(microseconds(values.get<INT>("frameInterval")));
    // Remembered for writeBack, which makes `exposureDuration` read-only or writable to match.
    autoExposureSent = values.get<BOOL>("autoExposure");
    device.setAutoExposure(autoExposureSent);
    // With auto-exposure on, the option mirrors the exposure the camera chose, so sending it back
    // would push an old reading at the camera. The manual value is therefore sent only after
    // auto-exposure has been switched off.
    if (!autoExposureSent) {
        device.setExposureDuration(microseconds(values.get<INT>("exposureDuration")));
    }
    device.setFrameFlipHorizontal(values.get<BOOL>("flipHorizontal"));
    device.setFrameFlipVertical(values.get<BOOL>("flipVertical"));
    applyCropWindow(
        values, [this](const cv::Rect area) { device.setCropAreaFrames(area); }, sharedLog, "frames");
}

void TARIN::configIMU(const GroupSnapshot &values) {
    using ek::Config::STRING;
    // Both ranges are sent before the three switches, so a sensor that is being turned on starts
    // with its range already set.
    device.spiConfigSend(3, 7,
                         static_cast<uint32_t>(config.choiceIndex("imu/accelRange", values.get<STRING>("accelRange"))));
    device.spiConfigSend(3, 10,
                         static_cast<uint32_t>(config.choiceIndex("imu/gyroRange", values.get<STRING>("gyroRange"))));
    device.spiConfigSend(3, 2, values.get<ek::Config::BOOL>("runAccelerometer") ? 1 : 0);
    device.spiConfigSend(3, 3, values.get<ek::Config::BOOL>("runGyroscope") ? 1 : 0);
    device.spiConfigSend(3, 4, values.get<ek::Config::BOOL>("runTemperature") ? 1 : 0);
}

// ---- Write-backs ----

// Written with the lock released (a listener holding this node may be waiting for it); the mark makes this thread's
// own listener calls return.
void TARIN::writeBack(const size_t group) {
    if (group == EVENTS) {
        bool externalAER = false;
        {
            // The lock covers just the copy of the flag and is released at the end of this block,
            // before the tree is touched.
            ek::MutexLock lock(configLock);
            externalAER = externalAERSent;
        }
        const ek::Config::Node events = groups.node(EVENTS);
        // Writes only if `runEvents` is still on, so a tree that already agrees sees no further
        // change.
        if (externalAER && events.get<ek::Config::BOOL>("runEvents")) {
            const WriteBackMark mark(eventsConfigRunning);
            events.put<ek::Config::BOOL>("runEvents", false);
        }
    } else if (group == FRAMES) {
        bool autoExposure = true;
        {
            ek::MutexLock lock(configLock);
            autoExposure = autoExposureSent;
        }
        // Has to live until the end of the branch, as re-creating the attribute below can call
        // this thread's listener.
        const WriteBackMark mark(framesConfigRunning);
        // Set before the attribute is re-created, so that ownWrite already judges changes of
        // `exposureDuration` by the new mode.
        exposureFollowsCamera.store(autoExposure);
        configFramesSetupExposure(groups.node(FRAMES), autoExposure);
    }
}

// True means the change comes from the module itself and need not be applied to the camera. The
// marks recognise write-backs by their thread.
bool TARIN::ownWrite(const GroupChange &change) const {
    const std::thread::id self = std::this_thread::get_id();
    switch (change.group) {
    case EVENTS:
        return eventsConfigRunning.load() == self;
    case FRAMES:
        // With auto-exposure on, a modified `exposureDuration` is the camera's own reading
        // arriving through the updater, on whichever thread that runs, so it counts as the
        // module's write. A change of `autoExposure` in the same mode does not match and is
        // applied as usual.
        return framesConfigRunning.load() == self || (change.event == EK_CONFIG_ATTRIBUTE_MODIFIED &&
                                                      change.key == "exposureDuration" && exposureFollowsCamera.load());
    default:
        return false;
    }
}

// Creates the attribute again with its present value, ranges and description, so that only the
// flags change. Under auto-exposure it becomes read-only and is left out of exports; otherwise it
// is a normal option. close() also uses it, with false, to hand the option back to the user.
void TARIN::configFramesSetupExposure(const ek::Config::Node node, const bool autoExposure) {
    const std::string description = node.getDescription<ek::Config::INT>("exposureDuration");
    const ek::Config::AttributeRanges<ek::Config::INT> ranges = node.getRanges<ek::Config::INT>("exposureDuration");
    const int32_t value = node.get<ek::Config::INT>("exposureDuration");
    node.create<ek::Config::INT>("exposureDuration", value, ranges,
                                 autoExposure ? (ek::Config::READ_ONLY | ek::Config::NO_EXPORT) : ek::Config::NORMAL,
                                 description);
}

// Callback that refreshes `exposureDuration` from the camera. userData is the module pointer
// registered by ExposureUpdater::add, so the updater has to be removed before the module is
// destroyed; close() does that. Exceptions are caught here so that none leaves through the
// configuration library's C interface.
union ekConfigAttributeValue TARIN::configFramesExposureUpdater(void *userData, const char *,
                                                                enum ekConfigAttributeType) {
    union ekConfigAttributeValue value {};
    try {
        value.intValue = static_cast<int32_t>(static_cast<TARIN *>(userData)->device.getExposureDuration().count());
    } catch (const std::exception &) {
        // Outside the option's range: the tree keeps the value it has.
        value.intValue = 0;
    }
    return value;
}

} // namespace ek_runtime
