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
#include "cameras/common/device_discovery_hook.hpp"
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
using UsbLogLevel = ek::io::camera::USBDevice::LogLevel;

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

UsbLogLevel usbLogLevel(const std::string_view level) {
    if (level == "ERROR" || level == "EMERGENCY" || level == "ALERT" || level == "CRITICAL") {
        return UsbLogLevel::ERROR;
    }
    if (level == "WARNING") {
        return UsbLogLevel::WARNING;
    }
    if (level == "DEBUG") {
        return UsbLogLevel::DEBUG;
    }
    return UsbLogLevel::INFO;
}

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

// Attribute listeners a module has added, removed together: by the module's destructor, or when its construction
// fails, so that no listener is left pointing at a module that is gone.
class AttributeListeners {
public:
    AttributeListeners() = default;
    AttributeListeners(const AttributeListeners &) = delete;
    AttributeListeners &operator=(const AttributeListeners &) = delete;
    ~AttributeListeners() { removeAll(); }

    void add(const ek::Config::Node &node, void *userData, const ekConfigAttributeListenerFunction listener) {
        node.addAttributeListener(userData, listener);
        entries_.push_back({node, userData, listener});
    }

    void remove(const void *userData, const ekConfigAttributeListenerFunction listener) noexcept {
        for (auto it = entries_.begin(); it != entries_.end();) {
            if (it->userData == userData && it->listener == listener) {
                it->node.removeAttributeListener(it->userData, it->listener);
                it = entries_.erase(it);
            } else {
                ++it;
            }
        }
    }

    void removeAll() noexcept {
        while (!entries_.empty()) {
            const Entry &last = entries_.back();
            last.node.removeAttributeListener(last.userData, last.listener);
            entries_.pop_back();
        }
    }

private:
    struct Entry {
        ek::Config::Node node;
        void *userData;
        ekConfigAttributeListenerFunction listener;
    };
    std::vector<Entry> entries_;
};

// User data of a counting listener: the attribute events of one group seen so far.
void countChange(ekConfigNode, void *userData, enum ekConfigAttributeEvents, const char *, enum ekConfigAttributeType,
                 union ekConfigAttributeValue) noexcept {
    static_cast<std::atomic<uint64_t> *>(userData)->fetch_add(1);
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
        config.add("events/cropStartX", ConfigOption::intOption("Horizontal (X axis) start of ROI.", 0, 0, 127));
        config.add("events/cropStartY", ConfigOption::intOption("Vertical (Y axis) start of ROI.", 0, 0, 127));
        config.add("events/cropWidth", ConfigOption::intOption("ROI width.", 128, 1, 128));
        config.add("events/cropHeight", ConfigOption::intOption("ROI height.", 128, 1, 128));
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
        config.add("system/usbTransfersNumber", ConfigOption::intOption("Number of USB transfers.", 32, 2, 128));
        config.add("system/usbTransfersSize",
                   ConfigOption::intOption("Size in bytes of data buffers for USB transfers.", 8192, 512, 65536));
        config.add(
            "system/timeInterval",
            ConfigOption::intOption("Time interval in µs for data parsing and forwarding.", 10000, 1, 120000000));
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
                 usbLogLevel(config.getCopy<STRING>("logLevel"))),
          eventsOutput(outputs.getEventOutput("events")), triggersOutput(outputs.getTriggerOutput("triggers")),
          sourceInfo(moduleNode.getRelativeNode("sourceInfo/")), groupNodes{moduleNode.getRelativeNode("system/"),
                                                                            moduleNode.getRelativeNode("bias/"),
                                                                            moduleNode.getRelativeNode("events/")} {
        const std::string name = device.getCameraName();
        eventsOutput.createSourceAttribute(name);
        eventsOutput.createSizeAttributes(Device::SENSOR_SIZE, Device::SENSOR_SIZE);
        triggersOutput.createSourceAttribute(name);

        TimeSync::checkConfigFields(moduleNode, device);
        createSourceInfoAttributes(name);

        // A group changed while it is applied here, before its listener exists, is counted and applied again below.
        for (size_t group = 0; group < GROUPS; ++group) {
            listeners.add(groupNodes[group], &groupChanges[group], &countChange);
        }
        std::array<uint64_t, GROUPS> applied{};
        for (size_t group = 0; group < GROUPS; ++group) {
            applied[group] = groupChanges[group].load();
            (this->*GROUP_APPLY[group])();
        }
        listeners.add(groupNodes[SYSTEM], this, &configSystemTrampoline);
        listeners.add(groupNodes[BIAS], this, &configBiasTrampoline);
        listeners.add(groupNodes[EVENTS], this, &configEventsTrampoline);
        listeners.add(sourceInfo, &tsOffsetChanged, &TimeSync::offsetNotify);
        for (size_t group = 0; group < GROUPS; ++group) {
            listeners.remove(&groupChanges[group], &countChange);
            if (groupChanges[group].load() != applied[group]) {
                (this->*GROUP_APPLY[group])();
            }
        }
    }

    ~QUARL() override {
        try {
            listeners.removeAll();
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
        device.setLogLevel(usbLogLevel(config.getCopy<STRING>("logLevel")));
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

    // Each group function reads its group's options from the group's node alone, before it takes the configuration
    // mutex. A listener holds its group node's lock already: reading sibling groups (as a refresh of the whole option
    // table would) would take their locks in both orders, and reading under the mutex would let the constructor's
    // re-apply hold the mutex while it waits for a node that a listener holds. Reads are numbered as they begin; an
    // apply whose read is older than one applied already is skipped, so the last change always ends on the camera.
    void configSystem() {
        const ek::Config::Node &node = groupNodes[SYSTEM];
        const uint64_t read = beginRead(SYSTEM);
        const bool master = node.get<BOOL>("setMaster");
        const auto transfers = static_cast<uint32_t>(node.get<INT>("usbTransfersNumber"));
        const auto transferSize = static_cast<uint32_t>(node.get<INT>("usbTransfersSize"));
        const std::chrono::microseconds interval(node.get<INT>("timeInterval"));
        std::lock_guard lock(configMutex);
        if (!takeTurn(SYSTEM, read)) {
            return;
        }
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
        device.setTransfersNumber(transfers);
        device.setTransfersSize(transferSize);
        device.setTimeInterval(interval);
    }

    void configBias() {
        const ek::Config::Node &node = groupNodes[BIAS];
        const uint64_t read = beginRead(BIAS);
        std::array<uint32_t, BIAS_OPTIONS.size()> values{};
        for (size_t i = 0; i < BIAS_OPTIONS.size(); ++i) {
            values[i] = static_cast<uint32_t>(node.get<INT>(groupKey(BIAS_OPTIONS[i].key)));
        }
        std::lock_guard lock(configMutex);
        if (!takeTurn(BIAS, read)) {
            return;
        }
        for (size_t i = 0; i < BIAS_OPTIONS.size(); ++i) {
            device.setBias(static_cast<Device::Bias>(i), values[i]);
        }
    }

    void configEvents() {
        const ek::Config::Node &node = groupNodes[EVENTS];
        const uint64_t read = beginRead(EVENTS);
        const auto flatten = flattenMode(node.get<STRING>("flatten"));
        const bool flipHorizontal = node.get<BOOL>("flipHorizontal");
        const bool flipVertical = node.get<BOOL>("flipVertical");
        std::optional<cv::Rect> crop;
        try {
            crop = cv::Rect(node.get<INT>("cropStartX"), node.get<INT>("cropStartY"), node.get<INT>("cropWidth"),
                            node.get<INT>("cropHeight"));
        } catch (const std::exception &) {
            // Reported below, as an area the camera refuses.
        }
        std::lock_guard lock(configMutex);
        if (!takeTurn(EVENTS, read)) {
            return;
        }
        device.setFlatten(flatten);
        device.setFlipHorizontal(flipHorizontal);
        device.setFlipVertical(flipVertical);
        try {
            device.setCropArea(crop.value());
        } catch (const std::exception &) {
            sharedLog.write(ek::logLevel::WARNING,
                            "Invalid events crop area setting, verify that (cropStartX + cropWidth) is smaller than "
                            "sensor width and that (cropStartY + cropHeight) is smaller than sensor height.");
        }
    }

    static void configSystemTrampoline(ekConfigNode, void *userData, enum ekConfigAttributeEvents, const char *,
                                       enum ekConfigAttributeType, union ekConfigAttributeValue) {
        applyFromListener(userData, "System", &QUARL::configSystem);
    }

    static void configBiasTrampoline(ekConfigNode, void *userData, enum ekConfigAttributeEvents, const char *,
                                     enum ekConfigAttributeType, union ekConfigAttributeValue) {
        applyFromListener(userData, "Bias", &QUARL::configBias);
    }

    static void configEventsTrampoline(ekConfigNode, void *userData, enum ekConfigAttributeEvents, const char *,
                                       enum ekConfigAttributeType, union ekConfigAttributeValue) {
        applyFromListener(userData, "Events", &QUARL::configEvents);
    }

private:
    static constexpr size_t SYSTEM = 0;
    static constexpr size_t BIAS = 1;
    static constexpr size_t EVENTS = 2;
    static constexpr size_t GROUPS = 3;
    static constexpr std::array<void (QUARL::*)(), GROUPS> GROUP_APPLY{&QUARL::configSystem, &QUARL::configBias,
                                                                       &QUARL::configEvents};

    // "bias/cas" → "cas": the key inside the group's node.
    static std::string groupKey(const std::string_view key) { return std::string(key.substr(key.find('/') + 1)); }

    uint64_t beginRead(const size_t group) { return groupReads[group].fetch_add(1) + 1; }

    // Under the configuration mutex: whether a read may be applied (no later read was applied before it).
    bool takeTurn(const size_t group, const uint64_t read) {
        if (read < groupApplied[group]) {
            return false;
        }
        groupApplied[group] = read;
        return true;
    }

    static ek::ConfigOption biasOption(const char *description, const uint32_t defaultValue) {
        return ek::ConfigOption::intOption(description, static_cast<int32_t>(defaultValue), 0,
                                           static_cast<int32_t>(Device::MAX_BIAS_VALUE));
    }

    // Throws std::out_of_range when no camera (with that serial number) is attached.
    static Device::DeviceDescriptor firstCamera(const std::string &serialNumber) {
        return Device::findDevices(serialNumber, nullptr).at(0);
    }

    // The error goes on to the writer of the attribute (the configuration server answers it with the text) and
    // into the log, under this module's name. It goes on as its summary: the full text of a camera exception holds
    // a stack trace, too long for a reply, which would then say no more than "Unknown error.".
    static void applyFromListener(void *userData, const char *group, void (QUARL::*apply)()) {
        auto *module = static_cast<QUARL *>(userData);
        try {
            (module->*apply)();
        } catch (const std::exception &error) {
            const std::string text = fmt::format("{} configuration failed: {}", group, ek::exceptionSummary(error));
            module->sharedLog.write(ek::logLevel::ERROR, text);
            throw std::runtime_error(text);
        }
    }

    void createSourceInfoAttributes(const std::string &name) {
        using ek::Config::NO_EXPORT;
        using ek::Config::READ_ONLY;
        constexpr auto flags = READ_ONLY | NO_EXPORT;
        const int32_t firmware = device.getFirmwareVersion();
        const auto nameLength = static_cast<int32_t>(name.size());
        sourceInfo.create<STRING>("serialNumber", device.getSerialNumber(), {0, 8}, flags, "Device serial number.");
        sourceInfo.create<INT>("usbBusNumber", device.getBusNumber(), {0, 255}, flags, "Device USB bus number.");
        sourceInfo.create<INT>("usbDeviceAddress", device.getDeviceAddress(), {0, 255}, flags,
                               "Device USB device address.");
        sourceInfo.create<INT>("firmwareVersion", firmware, {firmware, firmware}, flags,
                               "Device USB firmware version.");
        sourceInfo.create<STRING>("source", name, {nameLength, nameLength}, flags, "Device source information.");
        TimeSync::createSourceInfoAttributes(sourceInfo, device);
    }

    Device device;
    std::mutex configMutex;
    std::atomic<bool> tsOffsetChanged{false};
    ek::RuntimeVectorOutput<ek::EventPacket, ek::Event> eventsOutput;
    ek::RuntimeVectorOutput<ek::TriggerPacket, ek::Trigger> triggersOutput;
    ek::Config::Node sourceInfo;
    std::array<ek::Config::Node, GROUPS> groupNodes;
    // Attribute events of each group seen while the constructor applies the groups.
    std::array<std::atomic<uint64_t>, GROUPS> groupChanges{};
    // Reads of each group begun so far, and the number of the read each group last applied (under the mutex).
    std::array<std::atomic<uint64_t>, GROUPS> groupReads{};
    std::array<uint64_t, GROUPS> groupApplied{};
    // Last: removed before anything they reach is destroyed, also when construction fails.
    AttributeListeners listeners;
};

} // namespace ek_runtime

EK_REGISTER_MODULE_CLASS(ek_runtime::QUARL)
EK_CAMERA_DISCOVERY_HOOK(ek::io::camera::QUARL, "quarl_", "ek_quarl")
