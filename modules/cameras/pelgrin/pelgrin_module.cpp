// ek_pelgrin: runs one Pelgrin camera in ek-runtime. The constructor opens the first Pelgrin attached (or the one
// whose serial number `serialNumber` names), publishes its identity under `sourceInfo/`, and sends every setting of
// the groups `system/`, `events/`, `imu/` and `triggers/` to it; afterwards any change in a group re-sends that whole
// group. `run` moves the camera's events, IMU samples and triggers to the outputs of the same names, and sets
// `running` to false once the camera stops (unplugged, or its stream failed). `configUpdate` applies `logLevel` to
// the device and drives the timestamp synchronisation of several cameras. Without a camera the module does not
// start.

#include "cameras/common/camera_module.hpp"
#include "cameras/common/camera_options.hpp"
#include "cameras/common/device_discovery_hook.hpp"
#include "cameras/common/imu_options.hpp"
#include "cameras/common/option_groups.hpp"
#include "cameras/common/pelgrin_family_options.hpp"
#include "cameras/common/time_sync.hpp"
#include "cameras/common/word_stream_options.hpp"

#include "ek-processing/io/camera/pelgrin.hpp"

#include "ek-sdk/module_statics.hpp"

#include <array>
#include <cstdint>
#include <string>
#include <vector>

namespace ek_runtime {

namespace {

using PelgrinDevice = ek::io::camera::Pelgrin;

using namespace pelgrin_family;

// The factor of a position in `SUBSAMPLE_CHOICES`.
PelgrinDevice::SubSample subSample(const size_t choice) {
    static constexpr std::array<PelgrinDevice::SubSample, 4> VALUES{
        PelgrinDevice::SubSample::NONE, PelgrinDevice::SubSample::HALF, PelgrinDevice::SubSample::QUARTER,
        PelgrinDevice::SubSample::EIGHTH};
    return VALUES.at(choice);
}

} // namespace

class Pelgrin : public CameraModule<PelgrinDevice> {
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
        addTriggerOptions<PelgrinDevice>(config);
        configSystemCreate(config);
    }

    Pelgrin() : CameraModule("Pelgrin"), lowResolutionSensor(device.getEventResolution()->width == 320) {
        describeOutput(eventsOutput, device.getEventResolution());
        describeOutput(imuOutput);
        describeOutput(triggersOutput);
        publishCamera();
        configEventsCreateDynamic();
        attachGroups(groups);
    }

    Pelgrin(const Pelgrin &) = delete;
    Pelgrin &operator=(const Pelgrin &) = delete;

private:
    // The groups whose every change re-sends the whole group.
    enum Group : size_t { SYSTEM, EVENTS, IMU, TRIGGERS, GROUPS };

    // ---- Options ----

    static void configEventsCreate(ek::RuntimeConfig &config) {
        config.add("events/flatten", flattenOption());
        addGlobalResetHoldOptions(config);
        addFlipOptions(config);
        config.add("events/readoutFPS", readoutOption());
        addContrastThresholdOptions(config, 9, 9, 17);
        config.setPriorityOptions({"events/readoutFPS", "events/contrastThresholdOn", "events/contrastThresholdOff"});
    }

    static void configSystemCreate(ek::RuntimeConfig &config) {
        addSystemOptions(config);
        addEarlyPacketDelayOption(config);
        config.setPriorityOptions({"system/"});
    }

    // The options that depend on the sensor: its sub-sampling factors, dual binning (not on the 320-wide sensor) and
    // the crop window within its size.
    void configEventsCreateDynamic() {
        using ek::ConfigOption;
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
        addCropOptions(config, *device.getEventResolution());
    }

    // ---- Cycle ----

    bool deliver() override {
        return anyTaken({handOver(device.getNextEvents(), eventsOutput), handOver(device.getNextImuBatch(), imuOutput),
                         handOver(device.getNextTriggerBatch(), triggersOutput)});
    }

    // ---- Groups ----

    void applyGroup(const size_t group, const GroupSnapshot &values) override EK_REQUIRES(configLock) {
        switch (group) {
        case SYSTEM:
            applySystem(device, values);
            applyEarlyPacketDelay(device, values);
            break;
        case EVENTS:
            configEvents(values);
            break;
        case IMU:
            applyImu(device, values, POSITION_IMU_CODES, config);
            break;
        default:
            applyTriggers(device, values);
            break;
        }
    }

    void configEvents(const GroupSnapshot &values) EK_REQUIRES(configLock) {
        using ek::Config::BOOL;
        using ek::Config::INT;
        using ek::Config::STRING;
        device.setFlatten(flattenMode(config, values.get<STRING>("flatten")));
        setSubSample(values, "subsampleHorizontal", &PelgrinDevice::setSubSampleHorizontal);
        setSubSample(values, "subsampleVertical", &PelgrinDevice::setSubSampleVertical);
        device.setGlobalReset(values.get<BOOL>("globalReset"));
        device.setGlobalHold(values.get<BOOL>("globalHold"));
        device.setReadoutFPS(static_cast<PelgrinDevice::ReadoutFPS>(
            config.choiceIndex("events/readoutFPS", values.get<STRING>("readoutFPS"))));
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
                      void (PelgrinDevice::*set)(PelgrinDevice::SubSample)) EK_REQUIRES(configLock) {
        const std::string text = values.get<ek::Config::STRING>(key);
        if (lowResolutionSensor && text == SUBSAMPLE_CHOICES.back()) {
            sharedLog.format(ek::logLevel::WARNING,
                             "events/{}: sub-sampling {} is not available on this camera, using none.", key, text);
            (device.*set)(PelgrinDevice::SubSample::NONE);
            return;
        }
        (device.*set)(subSample(config.choiceIndex("events/" + key, text)));
    }

    const bool lowResolutionSensor;
    ek::RuntimeVectorOutput<ek::EventPacket, ek::Event> eventsOutput{"events", moduleData};
    ek::RuntimeVectorOutput<ek::IMUPacket, ek::IMU> imuOutput{"imu", moduleData};
    ek::RuntimeVectorOutput<ek::TriggerPacket, ek::Trigger> triggersOutput{"triggers", moduleData};
    // Last: its listeners go first.
    OptionGroups<GROUPS> groups = optionGroups<GROUPS>(
        {{{"system/", "System"}, {"events/", "Events"}, {"imu/", "IMU"}, {"triggers/", "Triggers"}}});
};

} // namespace ek_runtime

EK_REGISTER_MODULE_CLASS(ek_runtime::Pelgrin)
EK_CAMERA_DISCOVERY_HOOK(ek::io::camera::Pelgrin, "pelgrin_", "ek_pelgrin")
