// ek_pelgrin: runs one Pelgrin camera in ek-runtime. The constructor opens the first Pelgrin attached (or the one
// whose serial number `serialNumber` names), publishes its identity under `sourceInfo/`, and sends every setting of
// the groups `system/`, `events/`, `imu/` and `triggers/` to it; afterwards any change in a group re-sends that whole
// group. `run` moves the camera's events, IMU samples and triggers to the outputs of the same names, and sets
// `running` to false once the camera stops (unplugged, or its stream failed). `configUpdate` applies `logLevel` to
// the device and drives the timestamp synchronisation of several cameras. Without a camera the module does not
// start.

#include "cameras/common/camera_log_adapter.hpp"
#include "cameras/common/camera_options.hpp"
#include "cameras/common/device_discovery_hook.hpp"
#include "cameras/common/option_groups.hpp"
#include "cameras/common/pelgrin_family_options.hpp"
#include "cameras/common/time_sync.hpp"

#include "ek-processing/io/camera/pelgrin.hpp"

#include "ek-sdk/module_base.hpp"
#include "ek-sdk/module_statics.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <ctime>
#include <mutex>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace ek_runtime {

namespace {

using PelgrinDevice = ek::io::camera::Pelgrin;

using namespace pelgrin_family;

PelgrinDevice::SubSample subSample(const std::string &text) {
    static constexpr std::array<PelgrinDevice::SubSample, 4> VALUES{
        PelgrinDevice::SubSample::NONE, PelgrinDevice::SubSample::HALF, PelgrinDevice::SubSample::QUARTER,
        PelgrinDevice::SubSample::EIGHTH};
    return VALUES[choiceIndex(SUBSAMPLE_CHOICES, text, 0)];
}

} // namespace

class Pelgrin : public ek::ModuleBase {
public:
    static const char *initDescription() { return "Morvane Pelgrin camera support."; }

    static void initOutputs(ek::OutputDefinitionList &out) {
        out.addEventOutput("events");
        out.addIMUOutput("imu");
        out.addTriggerOutput("triggers");
    }

    static void initConfigOptions(ek::RuntimeConfig &config) {
        config.add("serialNumber", ek::ConfigOption::stringOption("USB serial number restriction.", ""));
        TimeSync::addConfigOptions(config);
        configEventsCreate(config);
        addImuOptions(config);
        configTriggersCreate(config);
        configSystemCreate(config);
    }

    Pelgrin()
        : device(firstCamera<PelgrinDevice>(config.get<ek::Config::STRING>("serialNumber"), cameraLogAdapter(sharedLog),
                                            "Pelgrin"),
                 cameraLogAdapter(sharedLog), cameraUsbLevel(config.get<ek::Config::STRING>("logLevel"))),
          lowResolutionSensor(device.getEventResolution()->width == 320),
          groups(moduleNode,
                 {{{"system/", "System"}, {"events/", "Events"}, {"imu/", "IMU"}, {"triggers/", "Triggers"}}},
                 sharedLog, configLock,
                 [this](const size_t group, const GroupSnapshot &values) { apply(group, values); }) {
        const std::string name = device.getCameraName();
        const cv::Size size = *device.getEventResolution();
        const auto eventsOutput = outputs.getEventOutput("events");
        eventsOutput.createSourceAttribute(name);
        eventsOutput.createSizeAttributes(size.width, size.height);
        outputs.getIMUOutput("imu").createSourceAttribute(name);
        outputs.getTriggerOutput("triggers").createSourceAttribute(name);

        TimeSync::checkConfigFields(moduleNode, device);
        try {
            createSourceInfo();
            configEventsCreateDynamic();
            groups.attach([this] {
                moduleNode.getRelativeNode("sourceInfo/")
                    .addAttributeListener(&tsOffsetChanged, &TimeSync::offsetNotify);
                offsetListenerAttached = true;
            });
        } catch (...) {
            close();
            throw;
        }
    }

    ~Pelgrin() override {
        try {
            close();
        } catch (const std::exception &error) {
            log.error.format("Closing the camera module failed: {}", error.what());
        }
    }

    Pelgrin(const Pelgrin &) = delete;
    Pelgrin &operator=(const Pelgrin &) = delete;

    void run() override {
        if (!device.isRunning()) {
            config.set<ek::Config::BOOL>("running", false);
            return;
        }
        bool taken = false;
        if (auto events = device.takeNextEvents()) {
            taken = true;
            commitElements(outputs.getEventOutput("events"), std::move(*events));
        }
        if (auto imu = device.getNextImuBatch()) {
            taken = true;
            commitElements(outputs.getIMUOutput("imu"), std::move(*imu));
        }
        if (auto triggers = device.getNextTriggerBatch()) {
            taken = true;
            commitElements(outputs.getTriggerOutput("triggers"), std::move(*triggers));
        }
        if (!taken) {
            idleWait();
        }
    }

    void configUpdate() override {
        std::lock_guard lock(configLock);
        device.setLogLevel(cameraUsbLevel(config.get<ek::Config::STRING>("logLevel")));
        TimeSync::execute(moduleNode, device, tsOffsetChanged, log);
    }

private:
    // The groups whose every change re-sends the whole group.
    enum Group : size_t { SYSTEM, EVENTS, IMU, TRIGGERS, GROUPS };

    // ---- Options ----

    static void configEventsCreate(ek::RuntimeConfig &config) {
        using ek::ConfigOption;
        config.add("events/flatten", ConfigOption::listOption("Flatten events control.", "none", FLATTEN_CHOICES));
        addGlobalResetHoldOptions(config);
        config.add("events/flipHorizontal",
                   ConfigOption::boolOption("Flip event coordinates along horizontal X axis.", false));
        config.add("events/flipVertical",
                   ConfigOption::boolOption("Flip event coordinates along vertical Y axis.", false));
        config.add("events/readoutFPS", readoutOption());
        addContrastThresholdOptions(config, 9, 9, 17);
        config.setPriorityOptions({"events/readoutFPS", "events/contrastThresholdOn", "events/contrastThresholdOff"});
    }

    static void configTriggersCreate(ek::RuntimeConfig &config) {
        using ek::ConfigOption;
        config.add("triggers/detectorRun", ConfigOption::boolOption("Enable signal detector.", false));
        config.add("triggers/detectorRisingEdges",
                   ConfigOption::boolOption("Emit trigger event if a rising edge is detected.", false));
        config.add("triggers/detectorFallingEdges",
                   ConfigOption::boolOption("Emit trigger event if a falling edge is detected.", false));
        config.add("triggers/generatorRun", ConfigOption::boolOption("Enable signal generator (PWM-like).", false));
        config.add("triggers/generatorHighTime",
                   ConfigOption::intOption("PWM output high time (in µs).", 500, 1, 1048575));
        config.add("triggers/generatorLowTime",
                   ConfigOption::intOption("PWM output low time (in µs).", 500, 1, 1048575));
        config.add("triggers/generatorInjectTriggerOnRisingEdge",
                   ConfigOption::boolOption("Emit a trigger event when a rising edge is generated.", false));
        config.add("triggers/generatorInjectTriggerOnFallingEdge",
                   ConfigOption::boolOption("Emit a trigger event when a falling edge is generated.", false));
        config.setPriorityOptions({"triggers/"});
    }

    static void configSystemCreate(ek::RuntimeConfig &config) {
        using ek::ConfigOption;
        addSystemOptions(config);
        config.add("system/usbEarlyPacketDelay",
                   ConfigOption::intOption("Send early USB packets if this timeout is reached.", 1000, 125, 1000000));
        config.setPriorityOptions({"system/"});
    }

    // The options that depend on the sensor: its sub-sampling factors, dual binning (not on the 320-wide sensor) and
    // the crop window within its size.
    void configEventsCreateDynamic() {
        using ek::ConfigOption;
        const cv::Size size = *device.getEventResolution();
        std::vector<std::string> choices = SUBSAMPLE_CHOICES;
        if (lowResolutionSensor) {
            choices.pop_back();
        }
        config.add("events/subsampleHorizontal",
                   ConfigOption::listOption("Horizontal sub-sampling factor.", "none", choices));
        config.add("events/subsampleVertical",
                   ConfigOption::listOption("Vertical sub-sampling factor.", "none", choices));
        if (!lowResolutionSensor) {
            config.add("events/dualBinning", ConfigOption::boolOption("Enable dual-binning of events.", false));
        }
        addCropOptions(config, size);
    }

    void createSourceInfo() {
        const ek::Config::Node sourceInfo = moduleNode.getRelativeNode("sourceInfo/");
        constexpr auto flags = ek::Config::READ_ONLY | ek::Config::NO_EXPORT;
        const int32_t logic = device.getLogicVersion();
        const int32_t patch = device.getLogicPatchLevel();
        const std::string name = device.getCameraName();
        const auto length = static_cast<int32_t>(name.size());
        createIdentityAttributes(sourceInfo, device);
        sourceInfo.create<ek::Config::INT>("logicVersion", logic, {logic, logic}, flags, "Device FPGA logic version.");
        sourceInfo.create<ek::Config::INT>("logicPatchLevel", patch, {patch, patch}, flags,
                                           "Device FPGA logic patch level.");
        sourceInfo.create<ek::Config::STRING>("source", name, {length, length}, flags, "Device source information.");
        TimeSync::createSourceInfoAttributes(sourceInfo, device);
    }

    // ---- Groups ----

    // Runs with `configLock` held, on values read from the group's node before (see option_groups.hpp).
    void apply(const size_t group, const GroupSnapshot &values) {
        switch (group) {
        case SYSTEM:
            configSystem(values);
            break;
        case EVENTS:
            configEvents(values);
            break;
        case IMU:
            configIMU(values);
            break;
        default:
            configTriggers(values);
            break;
        }
    }

    void detachListeners() noexcept {
        groups.detach();
        if (offsetListenerAttached) {
            moduleNode.getRelativeNode("sourceInfo/")
                .removeAttributeListener(&tsOffsetChanged, &TimeSync::offsetNotify);
            offsetListenerAttached = false;
        }
    }

    void configSystem(const GroupSnapshot &values) {
        applySystem(device, values);
        device.setUSBEarlyPacketDelay(std::chrono::microseconds(values.get<ek::Config::INT>("usbEarlyPacketDelay")));
    }

    void configEvents(const GroupSnapshot &values) {
        using ek::Config::BOOL;
        using ek::Config::INT;
        using ek::Config::STRING;
        device.setFlatten(
            static_cast<PelgrinDevice::Flatten>(choiceIndex(FLATTEN_CHOICES, values.get<STRING>("flatten"), 0)));
        setSubSample(values, "subsampleHorizontal", &PelgrinDevice::setSubSampleHorizontal);
        setSubSample(values, "subsampleVertical", &PelgrinDevice::setSubSampleVertical);
        device.setGlobalReset(values.get<BOOL>("globalReset"));
        device.setGlobalHold(values.get<BOOL>("globalHold"));
        device.setReadoutFPS(
            static_cast<PelgrinDevice::ReadoutFPS>(choiceIndex(READOUT_CHOICES, values.get<STRING>("readoutFPS"), 8)));
        device.setContrastThresholdOn(static_cast<uint8_t>(values.get<INT>("contrastThresholdOn")));
        device.setContrastThresholdOff(static_cast<uint8_t>(values.get<INT>("contrastThresholdOff")));
        device.setFlipHorizontal(values.get<BOOL>("flipHorizontal"));
        device.setFlipVertical(values.get<BOOL>("flipVertical"));
        if (!lowResolutionSensor) {
            device.setDualBinning(values.get<BOOL>("dualBinning"));
        }
        applyCrop(device, values, sharedLog);
    }

    // A factor the camera does not offer (a tree saved with a wider camera) is applied as none.
    void setSubSample(const GroupSnapshot &values, const std::string &key,
                      void (PelgrinDevice::*set)(PelgrinDevice::SubSample)) {
        const std::string text = values.get<ek::Config::STRING>(key);
        const PelgrinDevice::SubSample factor = subSample(text);
        if (lowResolutionSensor && factor == PelgrinDevice::SubSample::EIGHTH) {
            sharedLog.format(ek::logLevel::WARNING,
                             "events/{}: sub-sampling {} is not available on this camera, using none.", key, text);
            (device.*set)(PelgrinDevice::SubSample::NONE);
            return;
        }
        (device.*set)(factor);
    }

    void configIMU(const GroupSnapshot &values) {
        using ek::Config::BOOL;
        using ek::Config::STRING;
        const auto write = [this](const uint16_t parameter, const size_t value) {
            device.spiConfigSend(3, parameter, static_cast<uint32_t>(value));
        };
        write(5, choiceIndex(ACCEL_RATE_CHOICES, values.get<STRING>("accelDataRate"), 7));
        // Normal 2, OSR2 1, OSR4 0.
        write(6, 2 - choiceIndex(FILTER_CHOICES, values.get<STRING>("accelFilter"), 2));
        write(7, choiceIndex(ACCEL_RANGE_CHOICES, values.get<STRING>("accelRange"), 3));
        write(8, choiceIndex(GYRO_RATE_CHOICES, values.get<STRING>("gyroDataRate"), 7));
        write(9, 2 - choiceIndex(FILTER_CHOICES, values.get<STRING>("gyroFilter"), 2));
        // The code counts down as the range grows: ±125°/s 4 … ±2000°/s 0.
        write(10, 4 - choiceIndex(GYRO_RANGE_CHOICES, values.get<STRING>("gyroRange"), 4));
        write(2, values.get<BOOL>("runAccelerometer") ? 1 : 0);
        write(3, values.get<BOOL>("runGyroscope") ? 1 : 0);
        write(4, values.get<BOOL>("runTemperature") ? 1 : 0);
    }

    void configTriggers(const GroupSnapshot &values) {
        using ek::Config::BOOL;
        using ek::Config::INT;
        const auto write = [this](const uint16_t parameter, const bool value) {
            device.spiConfigSend(4, parameter, value ? 1 : 0);
        };
        write(0, values.get<BOOL>("detectorRun"));
        write(1, values.get<BOOL>("detectorRisingEdges"));
        write(2, values.get<BOOL>("detectorFallingEdges"));
        write(11, values.get<BOOL>("generatorRun"));
        device.setGeneratorHighTime(std::chrono::microseconds(values.get<INT>("generatorHighTime")));
        device.setGeneratorLowTime(std::chrono::microseconds(values.get<INT>("generatorLowTime")));
        write(15, values.get<BOOL>("generatorInjectTriggerOnRisingEdge"));
        write(16, values.get<BOOL>("generatorInjectTriggerOnFallingEdge"));
    }

    void close() {
        detachListeners();
        moduleNode.getRelativeNode("sourceInfo/").removeAllAttributes();
        TimeSync::resetConfigFields(moduleNode);
    }

    PelgrinDevice device;
    const bool lowResolutionSensor;
    std::mutex configLock;
    std::atomic<bool> tsOffsetChanged{false};
    bool offsetListenerAttached = false;
    OptionGroups<GROUPS> groups;
};

} // namespace ek_runtime

EK_REGISTER_MODULE_CLASS(ek_runtime::Pelgrin)
EK_CAMERA_DISCOVERY_HOOK(ek::io::camera::Pelgrin, "pelgrin_", "ek_pelgrin")
