// ek_pelgrin: runs one Pelgrin camera in ek-runtime. The constructor opens the first Pelgrin attached (or the one
// whose serial number `serialNumber` names), publishes its identity under `sourceInfo/`, and sends every setting of
// the groups `system/`, `events/`, `imu/` and `triggers/` to it; afterwards any change in a group re-sends that whole
// group. `run` moves the camera's events, IMU samples and triggers to the outputs of the same names, and sets
// `running` to false once the camera stops (unplugged, or its stream failed). `configUpdate` applies `logLevel` to
// the device and drives the timestamp synchronisation of several cameras. Without a camera the module does not
// start.

#include "cameras/common/camera_log_adapter.hpp"
#include "cameras/common/device_discovery_hook.hpp"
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
using UsbLevel = ek::io::camera::USBDevice::LogLevel;

const std::vector<std::string> FLATTEN_CHOICES{"none", "all ON", "ON only", "OFF only"};
const std::vector<std::string> READOUT_CHOICES{
    "100 (constant)",        "200 (constant)",        "500 (constant)",         "1000 (constant)",
    "2000 (constant lossy)", "5000 (constant lossy)", "10000 (constant lossy)", "2000 (variable)",
    "5000 (variable)",       "10000 (variable)",      "15000 (variable)"};
const std::vector<std::string> SUBSAMPLE_CHOICES{"none", "1/2", "1/4", "1/8"};
const std::vector<std::string> ACCEL_RATE_CHOICES{"12.5 Hz", "25 Hz",  "50 Hz",  "100 Hz",
                                                  "200 Hz",  "400 Hz", "800 Hz", "1600 Hz"};
const std::vector<std::string> FILTER_CHOICES{"Normal", "OSR2", "OSR4"};
const std::vector<std::string> ACCEL_RANGE_CHOICES{"±2G", "±4G", "±8G", "±16G"};
const std::vector<std::string> GYRO_RATE_CHOICES{"25 Hz",  "50 Hz",  "100 Hz",  "200 Hz",
                                                 "400 Hz", "800 Hz", "1600 Hz", "3200 Hz"};
const std::vector<std::string> GYRO_RANGE_CHOICES{"±125°/s", "±250°/s", "±500°/s", "±1000°/s", "±2000°/s"};

// The position of `text` among `choices`, or `otherwise` for a text that is none of them.
size_t choiceIndex(const std::vector<std::string> &choices, const std::string &text, const size_t otherwise) {
    const auto found = std::find(choices.begin(), choices.end(), text);
    return found == choices.end() ? otherwise : static_cast<size_t>(found - choices.begin());
}

UsbLevel usbLevel(const std::string &level) {
    if (level == "ERROR" || level == "EMERGENCY" || level == "ALERT" || level == "CRITICAL") {
        return UsbLevel::ERROR;
    }
    if (level == "WARNING") {
        return UsbLevel::WARNING;
    }
    return level == "DEBUG" ? UsbLevel::DEBUG : UsbLevel::INFO;
}

PelgrinDevice::SubSample subSample(const std::string &text) {
    static constexpr std::array<PelgrinDevice::SubSample, 4> VALUES{
        PelgrinDevice::SubSample::NONE, PelgrinDevice::SubSample::HALF, PelgrinDevice::SubSample::QUARTER,
        PelgrinDevice::SubSample::EIGHTH};
    return VALUES[choiceIndex(SUBSAMPLE_CHOICES, text, 0)];
}

// The first camera found; an empty list is no camera to open.
ek::io::camera::USBDevice::DeviceDescriptor firstCamera(const std::string &serial,
                                                        const ek::io::camera::USBDevice::loggerCallbackType &logger) {
    const auto found = PelgrinDevice::findDevices(serial, logger);
    if (found.empty()) {
        throw std::out_of_range(serial.empty() ? "No Pelgrin camera found."
                                               : fmt::format("No Pelgrin camera with serial number {} found.", serial));
    }
    return found.front();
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
        configIMUCreate(config);
        configTriggersCreate(config);
        configSystemCreate(config);
    }

    Pelgrin()
        : device(firstCamera(config.get<ek::Config::STRING>("serialNumber"), cameraLogAdapter(sharedLog)),
                 cameraLogAdapter(sharedLog), usbLevel(config.get<ek::Config::STRING>("logLevel"))),
          lowResolutionSensor(device.getEventResolution()->width == 320) {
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
            attachGroups();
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
            struct timespec wait {
                0, 500000
            };
            while (nanosleep(&wait, &wait) != 0 && errno == EINTR) {
            }
        }
    }

    void configUpdate() override {
        std::lock_guard lock(configLock);
        device.setLogLevel(usbLevel(config.get<ek::Config::STRING>("logLevel")));
        TimeSync::execute(moduleNode, device, tsOffsetChanged, log);
    }

private:
    // The groups whose every change re-sends the whole group.
    enum Group : size_t { SYSTEM, EVENTS, IMU, TRIGGERS, GROUPS };
    static constexpr std::array<std::string_view, GROUPS> GROUP_NODES{"system/", "events/", "imu/", "triggers/"};
    static constexpr std::array<std::string_view, GROUPS> GROUP_NAMES{"System", "Events", "IMU", "Triggers"};

    // ---- Options ----

    static void configEventsCreate(ek::RuntimeConfig &config) {
        using ek::ConfigOption;
        config.add("events/flatten", ConfigOption::listOption("Flatten events control.", "none", FLATTEN_CHOICES));
        config.add("events/globalReset", ConfigOption::boolOption("Enable global reset.", false));
        config.add("events/globalHold", ConfigOption::boolOption("Enable global hold.", true));
        config.add("events/flipHorizontal",
                   ConfigOption::boolOption("Flip event coordinates along horizontal X axis.", false));
        config.add("events/flipVertical",
                   ConfigOption::boolOption("Flip event coordinates along vertical Y axis.", false));
        config.add("events/readoutFPS",
                   ConfigOption::listOption("Maximum number of event-frames per second (readout speed).",
                                            "5000 (variable)", READOUT_CHOICES));
        config.add("events/contrastThresholdOn", ConfigOption::intOption("Positive event threshold.", 9, 0, 17));
        config.add("events/contrastThresholdOff", ConfigOption::intOption("Negative event threshold.", 9, 0, 17));
        config.setPriorityOptions({"events/readoutFPS", "events/contrastThresholdOn", "events/contrastThresholdOff"});
    }

    static void configIMUCreate(ek::RuntimeConfig &config) {
        using ek::ConfigOption;
        config.add("imu/runAccelerometer", ConfigOption::boolOption("Enable accelerometer.", true));
        config.add("imu/runGyroscope", ConfigOption::boolOption("Enable gyroscope.", true));
        config.add("imu/runTemperature", ConfigOption::boolOption("Enable temperature sensor.", true));
        config.add("imu/accelDataRate",
                   ConfigOption::listOption("Accelerometer bandwidth configuration.", "800 Hz", ACCEL_RATE_CHOICES));
        config.add("imu/accelFilter",
                   ConfigOption::listOption("Accelerometer filter configuration.", "Normal", FILTER_CHOICES));
        config.add("imu/accelRange",
                   ConfigOption::listOption("Accelerometer range configuration.", "±4G", ACCEL_RANGE_CHOICES));
        config.add("imu/gyroDataRate",
                   ConfigOption::listOption("Gyroscope bandwidth configuration.", "800 Hz", GYRO_RATE_CHOICES));
        config.add("imu/gyroFilter",
                   ConfigOption::listOption("Gyroscope filter configuration.", "Normal", FILTER_CHOICES));
        config.add("imu/gyroRange",
                   ConfigOption::listOption("Gyroscope range configuration.", "±500°/s", GYRO_RANGE_CHOICES));
        config.setPriorityOptions({"imu/runAccelerometer", "imu/runGyroscope"});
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
        config.add("system/usbTransfersNumber", ConfigOption::intOption("Number of USB transfers.", 32, 2, 128));
        config.add("system/usbTransfersSize",
                   ConfigOption::intOption("Size in bytes of data buffers for USB transfers.", 8192, 512, 65536));
        config.add(
            "system/timeInterval",
            ConfigOption::intOption("Time interval in µs for data parsing and forwarding.", 10000, 1, 120000000));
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
        config.add("events/cropStartX",
                   ConfigOption::intOption("Horizontal (X axis) start of ROI.", 0, 0, size.width - 1));
        config.add("events/cropStartY",
                   ConfigOption::intOption("Vertical (Y axis) start of ROI.", 0, 0, size.height - 1));
        config.add("events/cropWidth", ConfigOption::intOption("ROI width.", size.width, 1, size.width));
        config.add("events/cropHeight", ConfigOption::intOption("ROI height.", size.height, 1, size.height));
    }

    void createSourceInfo() {
        const ek::Config::Node sourceInfo = moduleNode.getRelativeNode("sourceInfo/");
        constexpr auto flags = ek::Config::READ_ONLY | ek::Config::NO_EXPORT;
        const int32_t firmware = device.getFirmwareVersion();
        const int32_t logic = device.getLogicVersion();
        const int32_t patch = device.getLogicPatchLevel();
        const std::string name = device.getCameraName();
        const auto length = static_cast<int32_t>(name.size());
        sourceInfo.create<ek::Config::STRING>("serialNumber", device.getSerialNumber(), {0, 8}, flags,
                                              "Device serial number.");
        sourceInfo.create<ek::Config::INT>("usbBusNumber", device.getBusNumber(), {0, 255}, flags,
                                           "Device USB bus number.");
        sourceInfo.create<ek::Config::INT>("usbDeviceAddress", device.getDeviceAddress(), {0, 255}, flags,
                                           "Device USB device address.");
        sourceInfo.create<ek::Config::INT>("firmwareVersion", firmware, {firmware, firmware}, flags,
                                           "Device USB firmware version.");
        sourceInfo.create<ek::Config::INT>("logicVersion", logic, {logic, logic}, flags, "Device FPGA logic version.");
        sourceInfo.create<ek::Config::INT>("logicPatchLevel", patch, {patch, patch}, flags,
                                           "Device FPGA logic patch level.");
        sourceInfo.create<ek::Config::STRING>("source", name, {length, length}, flags, "Device source information.");
        TimeSync::createSourceInfoAttributes(sourceInfo, device);
    }

    // ---- Groups ----

    [[nodiscard]] ek::Config::Node groupNode(const size_t group) const {
        return moduleNode.getRelativeNode(std::string(GROUP_NODES[group]));
    }

    void apply(const size_t group) {
        switch (group) {
        case SYSTEM:
            configSystem();
            break;
        case EVENTS:
            configEvents();
            break;
        case IMU:
            configIMU();
            break;
        default:
            configTriggers();
            break;
        }
    }

    // Each group is sent once; changes made meanwhile by other threads are counted until the group's own listener
    // is in place, and such a group is sent again. A failure on the way removes every listener added so far.
    void attachGroups() {
        for (size_t group = 0; group < GROUPS; ++group) {
            groupNode(group).addAttributeListener(&changesDuringStart[group], &countChange);
            countersAttached[group] = true;
        }
        try {
            for (size_t group = 0; group < GROUPS; ++group) {
                apply(group);
            }
            for (size_t group = 0; group < GROUPS; ++group) {
                groupNode(group).addAttributeListener(this, TRAMPOLINES[group]);
                listenersAttached[group] = true;
            }
            moduleNode.getRelativeNode("sourceInfo/").addAttributeListener(&tsOffsetChanged, &TimeSync::offsetNotify);
            offsetListenerAttached = true;
            detachCounters();
            for (size_t group = 0; group < GROUPS; ++group) {
                if (changesDuringStart[group].load() != 0) {
                    apply(group);
                }
            }
        } catch (...) {
            detachListeners();
            throw;
        }
    }

    void detachCounters() noexcept {
        for (size_t group = 0; group < GROUPS; ++group) {
            if (countersAttached[group]) {
                groupNode(group).removeAttributeListener(&changesDuringStart[group], &countChange);
                countersAttached[group] = false;
            }
        }
    }

    void detachListeners() noexcept {
        detachCounters();
        for (size_t group = 0; group < GROUPS; ++group) {
            if (listenersAttached[group]) {
                groupNode(group).removeAttributeListener(this, TRAMPOLINES[group]);
                listenersAttached[group] = false;
            }
        }
        if (offsetListenerAttached) {
            moduleNode.getRelativeNode("sourceInfo/")
                .removeAttributeListener(&tsOffsetChanged, &TimeSync::offsetNotify);
            offsetListenerAttached = false;
        }
    }

    void configSystem() {
        std::lock_guard lock(configLock);
        config.update();
        device.setTransfersNumber(static_cast<uint32_t>(config.getCopy<ek::Config::INT>("system/usbTransfersNumber")));
        device.setTransfersSize(static_cast<uint32_t>(config.getCopy<ek::Config::INT>("system/usbTransfersSize")));
        device.setTimeInterval(std::chrono::microseconds(config.getCopy<ek::Config::INT>("system/timeInterval")));
        device.setUSBEarlyPacketDelay(
            std::chrono::microseconds(config.getCopy<ek::Config::INT>("system/usbEarlyPacketDelay")));
    }

    void configEvents() {
        using ek::Config::BOOL;
        using ek::Config::INT;
        using ek::Config::STRING;
        std::lock_guard lock(configLock);
        config.update();
        device.setFlatten(static_cast<PelgrinDevice::Flatten>(
            choiceIndex(FLATTEN_CHOICES, config.getCopy<STRING>("events/flatten"), 0)));
        setSubSample("events/subsampleHorizontal", &PelgrinDevice::setSubSampleHorizontal);
        setSubSample("events/subsampleVertical", &PelgrinDevice::setSubSampleVertical);
        device.setGlobalReset(config.getCopy<BOOL>("events/globalReset"));
        device.setGlobalHold(config.getCopy<BOOL>("events/globalHold"));
        device.setReadoutFPS(static_cast<PelgrinDevice::ReadoutFPS>(
            choiceIndex(READOUT_CHOICES, config.getCopy<STRING>("events/readoutFPS"), 8)));
        device.setContrastThresholdOn(static_cast<uint8_t>(config.getCopy<INT>("events/contrastThresholdOn")));
        device.setContrastThresholdOff(static_cast<uint8_t>(config.getCopy<INT>("events/contrastThresholdOff")));
        device.setFlipHorizontal(config.getCopy<BOOL>("events/flipHorizontal"));
        device.setFlipVertical(config.getCopy<BOOL>("events/flipVertical"));
        if (!lowResolutionSensor) {
            device.setDualBinning(config.getCopy<BOOL>("events/dualBinning"));
        }
        try {
            device.setCropArea(
                cv::Rect(config.getCopy<INT>("events/cropStartX"), config.getCopy<INT>("events/cropStartY"),
                         config.getCopy<INT>("events/cropWidth"), config.getCopy<INT>("events/cropHeight")));
        } catch (const std::exception &) {
            sharedLog.write(
                ek::logLevel::WARNING,
                "Invalid events crop area setting, verify that (cropStartX + cropWidth) is smaller than sensor "
                "width and that (cropStartY + cropHeight) is smaller than sensor height.");
        }
    }

    // A factor the camera does not offer (a tree saved with a wider camera) is applied as none.
    void setSubSample(const std::string &key, void (PelgrinDevice::*set)(PelgrinDevice::SubSample)) {
        const std::string text = config.getCopy<ek::Config::STRING>(key);
        const PelgrinDevice::SubSample factor = subSample(text);
        if (lowResolutionSensor && factor == PelgrinDevice::SubSample::EIGHTH) {
            sharedLog.format(ek::logLevel::WARNING, "{}: sub-sampling {} is not available on this camera, using none.",
                             key, text);
            (device.*set)(PelgrinDevice::SubSample::NONE);
            return;
        }
        (device.*set)(factor);
    }

    void configIMU() {
        using ek::Config::BOOL;
        using ek::Config::STRING;
        std::lock_guard lock(configLock);
        config.update();
        const auto write = [this](const uint16_t parameter, const size_t value) {
            device.spiConfigSend(3, parameter, static_cast<uint32_t>(value));
        };
        write(5, choiceIndex(ACCEL_RATE_CHOICES, config.getCopy<STRING>("imu/accelDataRate"), 7));
        // Normal 2, OSR2 1, OSR4 0.
        write(6, 2 - choiceIndex(FILTER_CHOICES, config.getCopy<STRING>("imu/accelFilter"), 2));
        write(7, choiceIndex(ACCEL_RANGE_CHOICES, config.getCopy<STRING>("imu/accelRange"), 3));
        write(8, choiceIndex(GYRO_RATE_CHOICES, config.getCopy<STRING>("imu/gyroDataRate"), 7));
        write(9, 2 - choiceIndex(FILTER_CHOICES, config.getCopy<STRING>("imu/gyroFilter"), 2));
        // The code counts down as the range grows: ±125°/s 4 … ±2000°/s 0.
        write(10, 4 - choiceIndex(GYRO_RANGE_CHOICES, config.getCopy<STRING>("imu/gyroRange"), 4));
        write(2, config.getCopy<BOOL>("imu/runAccelerometer") ? 1 : 0);
        write(3, config.getCopy<BOOL>("imu/runGyroscope") ? 1 : 0);
        write(4, config.getCopy<BOOL>("imu/runTemperature") ? 1 : 0);
    }

    void configTriggers() {
        using ek::Config::BOOL;
        using ek::Config::INT;
        std::lock_guard lock(configLock);
        config.update();
        const auto write = [this](const uint16_t parameter, const bool value) {
            device.spiConfigSend(4, parameter, value ? 1 : 0);
        };
        write(0, config.getCopy<BOOL>("triggers/detectorRun"));
        write(1, config.getCopy<BOOL>("triggers/detectorRisingEdges"));
        write(2, config.getCopy<BOOL>("triggers/detectorFallingEdges"));
        write(11, config.getCopy<BOOL>("triggers/generatorRun"));
        device.setGeneratorHighTime(std::chrono::microseconds(config.getCopy<INT>("triggers/generatorHighTime")));
        device.setGeneratorLowTime(std::chrono::microseconds(config.getCopy<INT>("triggers/generatorLowTime")));
        write(15, config.getCopy<BOOL>("triggers/generatorInjectTriggerOnRisingEdge"));
        write(16, config.getCopy<BOOL>("triggers/generatorInjectTriggerOnFallingEdge"));
    }

    // Any event on a group's node re-sends the group. A failure is logged and goes on to whoever made the change.
    template <size_t GROUP>
    static void trampoline(ekConfigNode /*node*/, void *userData, enum ekConfigAttributeEvents /*event*/,
                           const char * /*changeKey*/, enum ekConfigAttributeType /*changeType*/,
                           union ekConfigAttributeValue /*changeValue*/) {
        auto *module = static_cast<Pelgrin *>(userData);
        try {
            module->apply(GROUP);
        } catch (const std::exception &error) {
            module->sharedLog.format(ek::logLevel::ERROR, "{} configuration failed: {}", GROUP_NAMES[GROUP],
                                     error.what());
            throw;
        }
    }

    static constexpr std::array<ekConfigAttributeListenerFunction, GROUPS> TRAMPOLINES{
        &trampoline<SYSTEM>, &trampoline<EVENTS>, &trampoline<IMU>, &trampoline<TRIGGERS>};

    static void countChange(ekConfigNode /*node*/, void *userData, enum ekConfigAttributeEvents /*event*/,
                            const char * /*changeKey*/, enum ekConfigAttributeType /*changeType*/,
                            union ekConfigAttributeValue /*changeValue*/) noexcept {
        static_cast<std::atomic<uint64_t> *>(userData)->fetch_add(1);
    }

    template <typename Output, typename Elements>
    static void commitElements(const Output &output, Elements elements) {
        auto *packet = output.allocateUnwrapped();
        packet->elements = std::move(elements);
        if (!packet->elements.empty()) {
            output.commit();
        }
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
    std::array<std::atomic<uint64_t>, GROUPS> changesDuringStart{};
    std::array<bool, GROUPS> countersAttached{};
    std::array<bool, GROUPS> listenersAttached{};
    bool offsetListenerAttached = false;
};

} // namespace ek_runtime

EK_REGISTER_MODULE_CLASS(ek_runtime::Pelgrin)
EK_CAMERA_DISCOVERY_HOOK(ek::io::camera::Pelgrin, "pelgrin_", "ek_pelgrin")
