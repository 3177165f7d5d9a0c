// ek_quarl: one QUARL camera (128 × 128 events and an input pin) as the outputs "events" and "triggers". Every start
// opens the camera anew (the first one found, or the one `serialNumber` names), makes it clock master, uploads its
// biases and resets its timestamps; the option groups `system/`, `bias/` and `events/` are then applied whole on every
// change of one of their attributes. Several QUARL cameras on one sync cable are put on one time base with `syncWith`
// and `syncTime` (see modules/cameras/common).
//
// Failures: no camera, a camera that refuses its start-up requests or never reports its timestamp reset fail the
// start (the module is disabled with the error logged); a camera that stops delivering (unplugged, a corrupt stream)
// makes the module stop itself; a group whose requests the camera refuses gives the writer of the attribute the error.

#include "cameras/common/camera_log_adapter.hpp"
#include "cameras/common/camera_options.hpp"
#include "cameras/common/device_discovery_hook.hpp"
#include "cameras/common/option_groups.hpp"
#include "cameras/common/time_sync.hpp"

#include "ek-processing/io/camera/quarl.hpp"

#include "ek-sdk/exception_name.hpp"
#include "ek-sdk/module_base.hpp"
#include "ek-sdk/module_statics.hpp"

#include <fmt/format.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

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

ek::io::camera::CameraInputBase::Flatten flattenMode(const std::string_view text) {
    using Flatten = ek::io::camera::CameraInputBase::Flatten;
    if (text == "all ON") {
        return Flatten::ALL_ON;
    }
    if (text == "ON only") {
        return Flatten::ON_ONLY;
    }
    if (text == "OFF only") {
        return Flatten::OFF_ONLY;
    }
    return Flatten::NONE;
}

} // namespace

class QUARL : public ek::ModuleBase {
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

    static void configEventsCreate(ek::RuntimeConfig &config) {
        using ek::ConfigOption;
        config.add("events/flatten", ConfigOption::listOption("Flatten events control.", size_t{0},
                                                              {"none", "all ON", "ON only", "OFF only"}, false));
        config.add("events/flipHorizontal",
                   ConfigOption::boolOption("Flip event coordinates along horizontal X axis.", false));
        config.add("events/flipVertical",
                   ConfigOption::boolOption("Flip event coordinates along vertical Y axis.", false));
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

    QUARL()
        : device(firstCamera(config.getCopy<STRING>("serialNumber")), cameraLogAdapter(sharedLog),
                 cameraUsbLevel(config.getCopy<STRING>("logLevel"))),
          eventsOutput(outputs.getEventOutput("events")), triggersOutput(outputs.getTriggerOutput("triggers")),
          sourceInfo(moduleNode.getRelativeNode("sourceInfo/")),
          groups(
              moduleNode, {{{"system/", "System"}, {"bias/", "Bias"}, {"events/", "Events"}}}, sharedLog, configMutex,
              [this](const size_t group, const GroupSnapshot &values) { apply(group, values); },
              FailureReply::SUMMARY_LINE) {
        const std::string name = device.getCameraName();
        eventsOutput.createSourceAttribute(name);
        eventsOutput.createSizeAttributes(Device::SENSOR_SIZE, Device::SENSOR_SIZE);
        triggersOutput.createSourceAttribute(name);

        TimeSync::checkConfigFields(moduleNode, device);
        createSourceInfoAttributes(name);
        try {
            groups.attach([this] {
                sourceInfo.addAttributeListener(&tsOffsetChanged, &TimeSync::offsetNotify);
                offsetListenerAttached = true;
            });
        } catch (...) {
            detachListeners();
            throw;
        }
    }

    ~QUARL() override {
        try {
            detachListeners();
            sourceInfo.removeAllAttributes();
            TimeSync::resetConfigFields(moduleNode);
        } catch (const std::exception &error) {
            log.error.write(ek::exceptionSummary(error));
        }
    }

    QUARL(const QUARL &) = delete;
    QUARL &operator=(const QUARL &) = delete;

    // A synchronising update holds the configuration mutex for the whole handshake (up to about 15 s on a master,
    // 10 s on a secondary): group changes wait for it.
    void configUpdate() override {
        std::lock_guard lock(configMutex);
        device.setLogLevel(cameraUsbLevel(config.getCopy<STRING>("logLevel")));
        TimeSync::execute(moduleNode, device, tsOffsetChanged, log);
    }

    void run() override {
        if (!device.isRunning()) {
            config.set<BOOL>("running", false);
            return;
        }
        bool delivered = false;
        if (std::optional<std::vector<ek::Event>> events = device.takeEventBatch()) {
            auto packet = eventsOutput.data();
            packet = std::move(*events);
            packet.commit();
            delivered = true;
        }
        if (std::optional<std::vector<ek::Trigger>> triggers = device.getNextTriggerBatch()) {
            auto packet = triggersOutput.data();
            packet = std::move(*triggers);
            packet.commit();
            delivered = true;
        }
        if (!delivered) {
            std::this_thread::sleep_for(std::chrono::microseconds(500));
        }
    }

private:
    enum Group : size_t { SYSTEM, BIAS, EVENTS, GROUPS };

    // ---- Groups ----

    // Runs with the configuration mutex held, on values read from the group's node before (see option_groups.hpp).
    void apply(const size_t group, const GroupSnapshot &values) {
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

    void configSystem(const GroupSnapshot &values) {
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

    void configBias(const GroupSnapshot &values) {
        for (size_t i = 0; i < BIAS_OPTIONS.size(); ++i) {
            device.setBias(static_cast<Device::Bias>(i),
                           static_cast<uint32_t>(values.get<INT>(groupKey(BIAS_OPTIONS[i].key))));
        }
    }

    void configEvents(const GroupSnapshot &values) {
        device.setFlatten(flattenMode(values.get<STRING>("flatten")));
        device.setFlipHorizontal(values.get<BOOL>("flipHorizontal"));
        device.setFlipVertical(values.get<BOOL>("flipVertical"));
        applyCrop(device, values, sharedLog);
    }

    void detachListeners() noexcept {
        groups.detach();
        if (offsetListenerAttached) {
            sourceInfo.removeAttributeListener(&tsOffsetChanged, &TimeSync::offsetNotify);
            offsetListenerAttached = false;
        }
    }

    // "bias/cas" → "cas": the key inside the group's node.
    static std::string groupKey(const std::string_view key) { return std::string(key.substr(key.find('/') + 1)); }

    static ek::ConfigOption biasOption(const char *description, const uint32_t defaultValue) {
        return ek::ConfigOption::intOption(description, static_cast<int32_t>(defaultValue), 0,
                                           static_cast<int32_t>(Device::MAX_BIAS_VALUE));
    }

    // Throws std::out_of_range when no camera (with that serial number) is attached.
    static Device::DeviceDescriptor firstCamera(const std::string &serialNumber) {
        return Device::findDevices(serialNumber, nullptr).at(0);
    }

    void createSourceInfoAttributes(const std::string &name) {
        using ek::Config::NO_EXPORT;
        using ek::Config::READ_ONLY;
        constexpr auto flags = READ_ONLY | NO_EXPORT;
        const auto nameLength = static_cast<int32_t>(name.size());
        createIdentityAttributes(sourceInfo, device);
        sourceInfo.create<STRING>("source", name, {nameLength, nameLength}, flags, "Device source information.");
        TimeSync::createSourceInfoAttributes(sourceInfo, device);
    }

    Device device;
    std::mutex configMutex;
    std::atomic<bool> tsOffsetChanged{false};
    ek::RuntimeVectorOutput<ek::EventPacket, ek::Event> eventsOutput;
    ek::RuntimeVectorOutput<ek::TriggerPacket, ek::Trigger> triggersOutput;
    ek::Config::Node sourceInfo;
    bool offsetListenerAttached = false;
    OptionGroups<GROUPS> groups;
};

} // namespace ek_runtime

EK_REGISTER_MODULE_CLASS(ek_runtime::QUARL)
EK_CAMERA_DISCOVERY_HOOK(ek::io::camera::QUARL, "quarl_", "ek_quarl")
