// ek_quarl: one QUARL camera (128 × 128 events and an input pin) as the outputs "events" and "triggers". Every start
// opens the camera anew (the first one found, or the one `serialNumber` names), makes it clock master, uploads its
// biases and resets its timestamps; the option groups `system/`, `bias/` and `events/` are then applied whole on every
// change of one of their attributes. Several QUARL cameras on one sync cable are put on one time base with `syncWith`
// and `syncTime` (see modules/cameras/common).
//
// Failures: no camera, a camera that refuses its start-up requests or never reports its timestamp reset fail the
// start (the module is disabled with the error logged); a camera that stops delivering (unplugged, a corrupt stream)
// makes the module stop itself; a group whose requests the camera refuses gives the writer of the attribute the error.

#include "cameras/common/camera_module.hpp"
#include "cameras/common/camera_options.hpp"
#include "cameras/common/device_discovery_hook.hpp"
#include "cameras/common/option_groups.hpp"
#include "cameras/common/time_sync.hpp"

#include "ek-processing/io/camera/quarl.hpp"

#include "ek-sdk/module_statics.hpp"

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace ek_runtime {

namespace {

using ek::Config::BOOL;
using ek::Config::INT;
using ek::Config::STRING;

struct BiasOption {
    const char *key;
    const char *description;
};

// In the order of the camera's bias block.
constexpr std::array<BiasOption, ek::io::camera::QUARL::BIAS_COUNT> BIAS_OPTIONS{{
    {"bias/cas", "Photoreceptor cascode."},
    {"bias/injGnd", "Differentiator switch level."},
    {"bias/reqPd", "AER request pull-down."},
    {"bias/puX", "2nd dimension AER static pull-up."},
    {"bias/diffOff", "OFF threshold - lower to raise threshold."},
    {"bias/req", "OFF request inverter bias."},
    {"bias/refr", "Refractory period."},
    {"bias/puY", "1st dimension AER static pull-up."},
    {"bias/diffOn", "ON threshold - higher to raise threshold."},
    {"bias/diff", "Differentiator."},
    {"bias/foll", "Source follower buffer between photoreceptor and differentiator."},
    {"bias/pr", "Photoreceptor."},
}};

} // namespace

class QUARL : public CameraModule<ek::io::camera::QUARL> {
public:
    using Device = ek::io::camera::QUARL;

    static const char *initDescription() { return "Morvane QUARL camera support."; }

    static void initOutputs(ek::OutputDefinitionList &out) {
        out.addEventOutput("events");
        out.addTriggerOutput("triggers");
    }

    static void initConfigOptions(ek::RuntimeConfig &config) {
        config.add("serialNumber", ek::ConfigOption::stringOption("USB serial number restriction.", ""));
        TimeSync::addConfigOptions(config);
        configEventsCreate(config);
        configSystemCreate(config);
        configBiasCreate(config);
    }

    QUARL() : CameraModule("QUARL") {
        describeOutput(eventsOutput, cv::Size(Device::SENSOR_SIZE, Device::SENSOR_SIZE));
        describeOutput(triggersOutput);
        publishCamera();
        attachGroups(groups);
    }

    QUARL(const QUARL &) = delete;
    QUARL &operator=(const QUARL &) = delete;

private:
    enum Group : size_t { SYSTEM, BIAS, EVENTS, GROUPS };

    // ---- Options ----

    static void configEventsCreate(ek::RuntimeConfig &config) {
        config.add("events/flatten", flattenOption());
        addFlipOptions(config);
        addCropOptions(config, cv::Size(Device::SENSOR_SIZE, Device::SENSOR_SIZE));
        config.setPriorityOptions({"events/"});
    }

    static void configSystemCreate(ek::RuntimeConfig &config) {
        using ek::ConfigOption;
        config.add("system/setMaster",
                   ConfigOption::boolOption(
                       "Control clock master functionality of this camera. By default this is enabled and allows the "
                       "camera to receive triggers on its IN pin. If disabled, the camera will expect a clock "
                       "synchronization signal on its IN pin and act as a secondary camera.",
                       true));
        addSystemOptions(config);
        config.setPriorityOptions({"system/"});
    }

    static void configBiasCreate(ek::RuntimeConfig &config) {
        for (size_t i = 0; i < BIAS_OPTIONS.size(); ++i) {
            config.add(BIAS_OPTIONS[i].key, biasOption(BIAS_OPTIONS[i].description, Device::DEFAULT_BIASES[i]));
        }
        config.setPriorityOptions({"bias/diffOn", "bias/diffOff"});
    }

    static ek::ConfigOption biasOption(const char *description, const uint32_t defaultValue) {
        return ek::ConfigOption::intOption(description, static_cast<int32_t>(defaultValue), 0,
                                           static_cast<int32_t>(Device::MAX_BIAS_VALUE));
    }

    // ---- Cycle ----

    bool deliver() override {
        return anyTaken(
            {handOver(device.getNextEvents(), eventsOutput), handOver(device.getNextTriggerBatch(), triggersOutput)});
    }

    // ---- Groups ----

    void applyGroup(const size_t group, const GroupSnapshot &values) override EK_REQUIRES(configLock) {
        switch (group) {
        case SYSTEM:
            configSystem(values);
            break;
        case BIAS:
            configBias(values);
            break;
        default:
            configEvents(values);
            break;
        }
    }

    void configSystem(const GroupSnapshot &values) EK_REQUIRES(configLock) {
        const bool master = values.get<BOOL>("setMaster");
        device.setMaster(master);
        // The role decides which synchronisation fields a client may write; a secondary never drives a handshake.
        if (sourceInfo.exists<BOOL>("deviceIsMaster")) {
            sourceInfo.updateReadOnly<BOOL>("deviceIsMaster", master);
        }
        if (master) {
            TimeSync::resetConfigFields(moduleNode);
        } else {
            TimeSync::checkConfigFields(moduleNode, device);
        }
        applySystem(device, values);
    }

    void configBias(const GroupSnapshot &values) EK_REQUIRES(configLock) {
        for (size_t i = 0; i < BIAS_OPTIONS.size(); ++i) {
            device.setBias(static_cast<Device::Bias>(i),
                           static_cast<uint32_t>(values.get<INT>(groupKey(BIAS_OPTIONS[i].key))));
        }
    }

    void configEvents(const GroupSnapshot &values) EK_REQUIRES(configLock) {
        device.setFlatten(flattenMode(config, values.get<STRING>("flatten")));
        device.setFlipHorizontal(values.get<BOOL>("flipHorizontal"));
        device.setFlipVertical(values.get<BOOL>("flipVertical"));
        applyCrop(device, values, sharedLog);
    }

    // "bias/cas" → "cas": the key inside the group's node.
    static std::string groupKey(const std::string_view key) { return std::string(key.substr(key.find('/') + 1)); }

    ek::RuntimeVectorOutput<ek::EventPacket, ek::Event> eventsOutput{"events", moduleData};
    ek::RuntimeVectorOutput<ek::TriggerPacket, ek::Trigger> triggersOutput{"triggers", moduleData};
    // Last: its listeners go first.
    OptionGroups<GROUPS> groups =
        optionGroups<GROUPS>({{{"system/", "System"}, {"bias/", "Bias"}, {"events/", "Events"}}});
};

} // namespace ek_runtime

EK_REGISTER_MODULE_CLASS(ek_runtime::QUARL)
EK_CAMERA_DISCOVERY_HOOK(ek::io::camera::QUARL, "quarl_", "ek_quarl")
