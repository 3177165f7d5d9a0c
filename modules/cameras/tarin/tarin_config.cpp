// ek_tarin: the option groups and how each reaches the camera. Every change of a group's node sends the whole
// group again, in a fixed order; see tarin_module.hpp for the locks.

#include "tarin_module.hpp"

#include "cameras/common/camera_options.hpp"
#include "cameras/common/time_sync.hpp"

#include <chrono>
#include <exception>
#include <string>

namespace ek_runtime {

namespace {

using ek::ConfigOption;
using std::chrono::microseconds;

// Clears a group's applying-thread mark when the apply ends, also by an exception.
class ApplyingMark {
public:
    explicit ApplyingMark(std::atomic<std::thread::id> &mark) : mark_(mark), self_(std::this_thread::get_id()) {
        mark_.store(self_);
    }
    ~ApplyingMark() {
        std::thread::id expected = self_;
        mark_.compare_exchange_strong(expected, std::thread::id());
    }
    ApplyingMark(const ApplyingMark &) = delete;
    ApplyingMark &operator=(const ApplyingMark &) = delete;

private:
    std::atomic<std::thread::id> &mark_;
    std::thread::id self_;
};

int32_t choiceIndex(const std::string &value, const std::vector<std::string> &choices, const int32_t otherwise) {
    for (size_t i = 0; i < choices.size(); ++i) {
        if (choices[i] == value) {
            return static_cast<int32_t>(i);
        }
    }
    return otherwise;
}

const std::vector<std::string> FLATTEN_CHOICES{"none", "all ON", "ON only", "OFF only"};
const std::vector<std::string> COLOR_MODE_CHOICES{"Default", "Grayscale", "Original", "Split Original"};
const std::vector<std::string> ACCEL_RANGE_CHOICES{"±2G", "±4G", "±8G", "±16G"};
const std::vector<std::string> GYRO_RANGE_CHOICES{"±250°/s", "±500°/s", "±1000°/s", "±2000°/s"};

constexpr const char *EVENTS_CROP_WARNING =
    "Invalid events crop area setting, verify that (cropStartX + cropWidth) is smaller than sensor width and that "
    "(cropStartY + cropHeight) is smaller than sensor height.";
constexpr const char *FRAMES_CROP_WARNING =
    "Invalid frames crop area setting, verify that (cropStartX + cropWidth) is smaller than sensor width and that "
    "(cropStartY + cropHeight) is smaller than sensor height.";

} // namespace

// ---- Option declarations ----

void TARIN::initConfigOptions(ek::RuntimeConfig &config) {
    config.add("serialNumber", ConfigOption::stringOption("USB serial number restriction.", ""));
    TimeSync::addConfigOptions(config);
    configEventsCreate(config);
    configFramesCreate(config);
    configIMUCreate(config);
    configTriggersCreate(config);
    configSystemCreate(config);
}

void TARIN::configEventsCreate(ek::RuntimeConfig &config) {
    config.add("events/runEvents", ConfigOption::boolOption("Enable events output.", true));
    config.add("events/externalAERControl",
               ConfigOption::boolOption("Enable external AER (for TARIN with exposed AER connector).", false));
    config.add("events/flatten", ConfigOption::listOption("Flatten events control.", "none", FLATTEN_CHOICES));
    config.add("events/flipHorizontal",
               ConfigOption::boolOption("Flip event coordinates along horizontal X axis.", false));
    config.add("events/flipVertical", ConfigOption::boolOption("Flip event coordinates along vertical Y axis.", false));
    config.setPriorityOptions({"events/runEvents"});
}

void TARIN::configFramesCreate(ek::RuntimeConfig &config) {
    config.add("frames/runFrames", ConfigOption::boolOption("Enable frames output.", true));
    config.add("frames/colorMode", ConfigOption::listOption("Color mode.", "Default", COLOR_MODE_CHOICES));
    config.add("frames/autoExposure", ConfigOption::boolOption("Automatic exposure control.", true));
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
    config.add("imu/runAccelerometer", ConfigOption::boolOption("Enable accelerometer.", true));
    config.add("imu/runGyroscope", ConfigOption::boolOption("Enable gyroscope.", true));
    config.add("imu/runTemperature", ConfigOption::boolOption("Enable temperature sensor.", true));
    config.add("imu/accelRange",
               ConfigOption::listOption("Accelerometer range configuration.", "±4G", ACCEL_RANGE_CHOICES));
    config.add("imu/gyroRange",
               ConfigOption::listOption("Gyroscope range configuration.", "±500°/s", GYRO_RANGE_CHOICES));
    config.setPriorityOptions({"imu/runAccelerometer", "imu/runGyroscope"});
}

void TARIN::configTriggersCreate(ek::RuntimeConfig &config) {
    const auto generatorTime = static_cast<int32_t>(Device::MAX_CYCLE_TIME);
    config.add("triggers/detectorRun", ConfigOption::boolOption("Enable signal detector.", false));
    config.add("triggers/detectorRisingEdges",
               ConfigOption::boolOption("Emit trigger event if a rising edge is detected.", false));
    config.add("triggers/detectorFallingEdges",
               ConfigOption::boolOption("Emit trigger event if a falling edge is detected.", false));
    config.add("triggers/generatorRun", ConfigOption::boolOption("Enable signal generator (PWM-like).", false));
    config.add("triggers/generatorHighTime",
               ConfigOption::intOption("PWM output high time (in µs).", 500, 1, generatorTime));
    config.add("triggers/generatorLowTime",
               ConfigOption::intOption("PWM output low time (in µs).", 500, 1, generatorTime));
    config.add("triggers/generatorInjectTriggerOnRisingEdge",
               ConfigOption::boolOption("Emit a trigger event when a rising edge is generated.", false));
    config.add("triggers/generatorInjectTriggerOnFallingEdge",
               ConfigOption::boolOption("Emit a trigger event when a falling edge is generated.", false));
    config.setPriorityOptions({"triggers/"});
}

void TARIN::configSystemCreate(ek::RuntimeConfig &config) {
    addSystemOptions(config);
    config.add("system/usbEarlyPacketDelay",
               ConfigOption::intOption("Send early USB packets if this timeout is reached.", 1000, 125, 1000000));
    config.setPriorityOptions({"system/"});
}

void TARIN::configEventsCreateDynamic() {
    const cv::Size size = device.getEventResolution().value_or(cv::Size(1, 1));
    if (backgroundActivityFilterSupported) {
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
        config.add("events/skipFilter",
                   ConfigOption::intOption("Skip one event every N. Number of events to let through before skipping "
                                           "one. 0 to disable.",
                                           0, 0, 255));
    }
    addCropOptions(config, size);
}

void TARIN::configFramesCreateDynamic() {
    const cv::Size size = device.getFrameResolution().value_or(cv::Size(1, 1));
    addCropOptions(config, size, "frames/");
}

// ---- Applying the groups ----

void TARIN::apply(const Group group) {
    switch (group) {
    case SYSTEM:
        configSystem();
        break;
    case BIAS:
        configBias();
        break;
    case EVENTS:
        configEvents();
        break;
    case FRAMES:
        configFrames();
        break;
    case IMU:
        configIMU();
        break;
    case TRIGGERS:
        configTriggers();
        break;
    case GROUP_COUNT:
        break;
    }
}

GroupSnapshot TARIN::readGroup(const Group group) {
    const uint64_t number = groupReads[group].fetch_add(1) + 1;
    GroupSnapshot values(groupNodes[group]);
    values.readNumber = number;
    return values;
}

bool TARIN::takeTurn(const Group group, const GroupSnapshot &values) {
    if (groupSent[group] > values.readNumber) {
        return false;
    }
    groupSent[group] = values.readNumber;
    return true;
}

void TARIN::configSystem() {
    const GroupSnapshot values = readGroup(SYSTEM);
    std::unique_lock lock(configLock);
    if (!takeTurn(SYSTEM, values)) {
        return;
    }
    applySystem(device, values);
    device.setUSBEarlyPacketDelay(microseconds(values.get<ek::Config::INT>("usbEarlyPacketDelay")));
}

void TARIN::configEvents() {
    const ApplyingMark mark(eventsConfigRunning);
    const GroupSnapshot values = readGroup(EVENTS);
    bool externalAER = false;
    {
        std::lock_guard lock(configLock);
        if (!takeTurn(EVENTS, values)) {
            return;
        }
        externalAER = values.get<ek::Config::BOOL>("externalAERControl");
        device.setExternalAERControl(externalAER);
        device.setEventReadout(!externalAER && values.get<ek::Config::BOOL>("runEvents"));

        if (backgroundActivityFilterSupported) {
            device.setBackgroundActivityFilter(
                static_cast<uint16_t>(values.get<ek::Config::INT>("backgroundActivityFilter")));
            device.setRefractoryPeriodFilter(
                static_cast<uint16_t>(values.get<ek::Config::INT>("refractoryPeriodFilter")));
        }
        if (skipFilterSupported) {
            device.setSkipFilter(static_cast<uint8_t>(values.get<ek::Config::INT>("skipFilter")));
        }

        const std::string flatten = values.get<ek::Config::STRING>("flatten");
        if (device.isPolarityFilterAvailable()) {
            device.setFlatten(static_cast<Device::Flatten>(choiceIndex(flatten, FLATTEN_CHOICES, 0)));
        } else if (flatten != "none") {
            sharedLog.format(ek::logLevel::WARNING,
                             "Flatten setting '{}' not applied: the camera has no polarity filter.", flatten);
        }

        device.setFlipHorizontal(values.get<ek::Config::BOOL>("flipHorizontal"));
        device.setFlipVertical(values.get<ek::Config::BOOL>("flipVertical"));

        try {
            device.setCropAreaEvents(
                cv::Rect(values.get<ek::Config::INT>("cropStartX"), values.get<ek::Config::INT>("cropStartY"),
                         values.get<ek::Config::INT>("cropWidth"), values.get<ek::Config::INT>("cropHeight")));
        } catch (const std::exception &) {
            sharedLog.write(ek::logLevel::WARNING, EVENTS_CROP_WARNING);
        }
    }
    // Written with no module lock held (a listener holding this node may be waiting for it); the mark makes this
    // thread's own listener call return.
    if (externalAER) {
        if (groupNodes[EVENTS].get<ek::Config::BOOL>("runEvents")) {
            groupNodes[EVENTS].put<ek::Config::BOOL>("runEvents", false);
        }
    }
}

void TARIN::configFrames() {
    const ApplyingMark mark(framesConfigRunning);
    const GroupSnapshot values = readGroup(FRAMES);
    bool autoExposure = true;
    {
        std::lock_guard lock(configLock);
        if (!takeTurn(FRAMES, values)) {
            return;
        }
        device.setFrameReadout(values.get<ek::Config::BOOL>("runFrames"));
        device.setFrameColorMode(choiceIndex(values.get<ek::Config::STRING>("colorMode"), COLOR_MODE_CHOICES, 0));
        device.setFrameInterval(microseconds(values.get<ek::Config::INT>("frameInterval")));
        autoExposure = values.get<ek::Config::BOOL>("autoExposure");
        device.setAutoExposure(autoExposure);
        if (!autoExposure) {
            device.setExposureDuration(microseconds(values.get<ek::Config::INT>("exposureDuration")));
        }
        device.setFrameFlipHorizontal(values.get<ek::Config::BOOL>("flipHorizontal"));
        device.setFrameFlipVertical(values.get<ek::Config::BOOL>("flipVertical"));
        try {
            device.setCropAreaFrames(
                cv::Rect(values.get<ek::Config::INT>("cropStartX"), values.get<ek::Config::INT>("cropStartY"),
                         values.get<ek::Config::INT>("cropWidth"), values.get<ek::Config::INT>("cropHeight")));
        } catch (const std::exception &) {
            sharedLog.write(ek::logLevel::WARNING, FRAMES_CROP_WARNING);
        }
    }
    exposureFollowsCamera.store(autoExposure);
    configFramesSetupExposure(groupNodes[FRAMES], autoExposure);
}

void TARIN::configFramesSetupExposure(const ek::Config::Node node, const bool autoExposure) {
    const std::string description = node.getDescription<ek::Config::INT>("exposureDuration");
    const ek::Config::AttributeRanges<ek::Config::INT> ranges = node.getRanges<ek::Config::INT>("exposureDuration");
    const int32_t value = node.get<ek::Config::INT>("exposureDuration");
    node.create<ek::Config::INT>("exposureDuration", value, ranges,
                                 autoExposure ? (ek::Config::READ_ONLY | ek::Config::NO_EXPORT) : ek::Config::NORMAL,
                                 description);
}

void TARIN::configIMU() {
    const GroupSnapshot values = readGroup(IMU);
    std::unique_lock lock(configLock);
    if (!takeTurn(IMU, values)) {
        return;
    }
    device.spiConfigSend(
        3, 7, static_cast<uint32_t>(choiceIndex(values.get<ek::Config::STRING>("accelRange"), ACCEL_RANGE_CHOICES, 3)));
    device.spiConfigSend(
        3, 10, static_cast<uint32_t>(choiceIndex(values.get<ek::Config::STRING>("gyroRange"), GYRO_RANGE_CHOICES, 3)));
    device.spiConfigSend(3, 2, values.get<ek::Config::BOOL>("runAccelerometer") ? 1 : 0);
    device.spiConfigSend(3, 3, values.get<ek::Config::BOOL>("runGyroscope") ? 1 : 0);
    device.spiConfigSend(3, 4, values.get<ek::Config::BOOL>("runTemperature") ? 1 : 0);
}

void TARIN::configTriggers() {
    const GroupSnapshot values = readGroup(TRIGGERS);
    std::unique_lock lock(configLock);
    if (!takeTurn(TRIGGERS, values)) {
        return;
    }
    const auto flag = [&values](const char *key) { return values.get<ek::Config::BOOL>(key) ? 1U : 0U; };
    device.spiConfigSend(4, 0, flag("detectorRun"));
    device.spiConfigSend(4, 1, flag("detectorRisingEdges"));
    device.spiConfigSend(4, 2, flag("detectorFallingEdges"));
    device.spiConfigSend(4, 11, flag("generatorRun"));
    device.setGeneratorHighTime(microseconds(values.get<ek::Config::INT>("generatorHighTime")));
    device.setGeneratorLowTime(microseconds(values.get<ek::Config::INT>("generatorLowTime")));
    device.spiConfigSend(4, 15, flag("generatorInjectTriggerOnRisingEdge"));
    device.spiConfigSend(4, 16, flag("generatorInjectTriggerOnFallingEdge"));
}

// ---- Listeners ----

void TARIN::applyFromListener(const Group group) {
    try {
        apply(group);
    } catch (const std::exception &exception) {
        sharedLog.format(ek::logLevel::ERROR, "{} configuration failed: {}", GROUP_NAMES[group], exception.what());
        throw;
    }
}

bool TARIN::ownChange(const Group group, const enum ekConfigAttributeEvents event, const char *changeKey) const {
    switch (group) {
    case EVENTS:
        return eventsConfigRunning.load() == std::this_thread::get_id();
    case FRAMES:
        return framesConfigRunning.load() == std::this_thread::get_id() ||
               (event == EK_CONFIG_ATTRIBUTE_MODIFIED && changeKey != nullptr &&
                std::string_view(changeKey) == "exposureDuration" && exposureFollowsCamera.load());
    default:
        return false;
    }
}

template <TARIN::Group GROUP>
void TARIN::groupListener(ekConfigNode, void *userData, const enum ekConfigAttributeEvents event, const char *changeKey,
                          enum ekConfigAttributeType, union ekConfigAttributeValue) {
    auto *module = static_cast<TARIN *>(userData);
    if (!module->ownChange(GROUP, event, changeKey)) {
        module->applyFromListener(GROUP);
    }
}

ekConfigAttributeListenerFunction TARIN::trampoline(const Group group) {
    static constexpr std::array<ekConfigAttributeListenerFunction, GROUP_COUNT> LISTENERS{
        &groupListener<SYSTEM>, &groupListener<BIAS>, &groupListener<EVENTS>,
        &groupListener<FRAMES>, &groupListener<IMU>,  &groupListener<TRIGGERS>};
    return LISTENERS.at(group);
}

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
