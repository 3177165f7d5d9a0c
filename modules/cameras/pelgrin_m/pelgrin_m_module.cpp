// ek_pelgrin_m: runs one Pelgrin M camera in ek-runtime. The constructor opens the first Pelgrin M attached (or the
// one whose serial number `serialNumber` names), publishes its identity under `sourceInfo/`, declares the options that
// depend on its sensor (640 x 480 or 960 x 720) and sends every setting of the groups `system/`, `events/` and `imu/`
// to it; afterwards any change in a group re-sends that whole group. `run` moves the camera's events and IMU samples
// to the outputs of the same names, and sets `running` to false once the camera stops (unplugged, or its stream
// failed). `configUpdate` applies `logLevel` and the `saveToFlash` button. Without a camera the module does not start.

#include "cameras/common/camera_log_adapter.hpp"
#include "cameras/common/camera_options.hpp"
#include "cameras/common/device_discovery_hook.hpp"
#include "cameras/common/option_groups.hpp"
#include "cameras/common/pelgrin_family_options.hpp"

#include "ek-processing/io/camera/pelgrin_m.hpp"

#include "ek-sdk/module_base.hpp"
#include "ek-sdk/module_statics.hpp"

#include <fmt/format.h>

#include <array>
#include <cstdint>
#include <limits>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

namespace ek_runtime {

namespace {

using PelgrinMDevice = ek::io::camera::PelgrinM;
using namespace pelgrin_family;

// Register codes of the list options, in the order of their choices; a text outside the list takes the last code.
constexpr std::array<uint64_t, 8> ACCEL_RATE_CODES{5, 6, 7, 8, 9, 10, 11, 12};
constexpr std::array<uint64_t, 8> GYRO_RATE_CODES{6, 7, 8, 9, 10, 11, 12, 13};
constexpr std::array<uint64_t, 3> FILTER_CODES{2, 1, 0};
constexpr std::array<uint64_t, 4> ACCEL_RANGE_CODES{3, 5, 8, 12};
constexpr std::array<uint64_t, 5> GYRO_RANGE_CODES{4, 3, 2, 1, 0};
constexpr std::array<uint64_t, 4> SUBSAMPLE_CODES{0, 1, 3, 7};

template <size_t N>
uint64_t code(const std::array<uint64_t, N> &codes, const std::vector<std::string> &choices, const std::string &text) {
    return codes[choiceIndex(choices, text, N - 1)];
}

} // namespace

class PelgrinM : public ek::ModuleBase {
public:
    static const char *initDescription() { return "Morvane Pelgrin M camera support."; }

    static void initOutputs(ek::OutputDefinitionList &out) {
        out.addEventOutput("events");
        out.addIMUOutput("imu");
    }

    static void initConfigOptions(ek::RuntimeConfig &config) {
        config.add("serialNumber", ek::ConfigOption::stringOption("USB serial number restriction.", ""));
        config.add("saveToFlash", ek::ConfigOption::buttonOption("Save configuration to device flash memory.",
                                                                 "Save config to flash"));
        configEventsCreate(config);
        addImuOptions(config);
        configSystemCreate(config);
    }

    PelgrinM()
        : device(firstCamera<PelgrinMDevice>(config.get<ek::Config::STRING>("serialNumber"),
                                             cameraLogAdapter(sharedLog), "Pelgrin M"),
                 cameraLogAdapter(sharedLog), cameraUsbLevel(config.get<ek::Config::STRING>("logLevel"))),
          wideSensor(device.getEventResolution()->width == 960),
          groups(moduleNode, {{{"system/", "System"}, {"events/", "Events"}, {"imu/", "IMU"}}}, sharedLog, configLock,
                 [this](const size_t group, const GroupSnapshot &values) { apply(group, values); }) {
        const std::string name = device.getCameraName();
        const cv::Size size = *device.getEventResolution();
        const auto eventsOutput = outputs.getEventOutput("events");
        eventsOutput.createSourceAttribute(name);
        eventsOutput.createSizeAttributes(size.width, size.height);
        outputs.getIMUOutput("imu").createSourceAttribute(name);
        try {
            createSourceInfo();
            configEventsCreateDynamic();
            groups.attach();
        } catch (...) {
            close();
            throw;
        }
    }

    ~PelgrinM() override { close(); }

    PelgrinM(const PelgrinM &) = delete;
    PelgrinM &operator=(const PelgrinM &) = delete;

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
        if (!taken) {
            idleWait();
        }
    }

    void configUpdate() override {
        std::lock_guard lock(configLock);
        // libusb stays at info for DEBUG; a camera that refuses the level keeps its own.
        device.setLogLevel(cameraUsbLevel(config.getCopy<ek::Config::STRING>("logLevel")));
        if (config.getCopy<ek::Config::BOOL>("saveToFlash")) {
            config.set<ek::Config::BOOL>("saveToFlash", false);
            device.saveToFlash();
        }
    }

private:
    enum Group : size_t { SYSTEM, EVENTS, IMU, GROUPS };

    // ---- Options ----

    static void configEventsCreate(ek::RuntimeConfig &config) {
        using ek::ConfigOption;
        config.add("events/flatten", ConfigOption::listOption("Flatten events control.", 0, FLATTEN_CHOICES));
        config.add("events/subsampleHorizontal",
                   ConfigOption::listOption("Horizontal sub-sampling factor.", 0, SUBSAMPLE_CHOICES));
        config.add("events/subsampleVertical",
                   ConfigOption::listOption("Vertical sub-sampling factor.", 0, SUBSAMPLE_CHOICES));
        addGlobalResetHoldOptions(config);
        config.setPriorityOptions({"events/"});
    }

    static void configSystemCreate(ek::RuntimeConfig &config) {
        addSystemOptions(config);
        config.setPriorityOptions({"system/"});
    }

    // The options that depend on the camera: the flips it keeps, readout speed (640 x 480 sensor only), the
    // thresholds' defaults and ranges, and the crop window within its size.
    void configEventsCreateDynamic() {
        using ek::ConfigOption;
        const cv::Size size = *device.getEventResolution();
        config.add("events/flipHorizontal", ConfigOption::boolOption("Flip event coordinates along horizontal X axis.",
                                                                     device.spiConfigReceive(1, 24) != 0));
        config.add("events/flipVertical", ConfigOption::boolOption("Flip event coordinates along vertical Y axis.",
                                                                   device.spiConfigReceive(1, 25) != 0));
        if (!wideSensor) {
            config.add("events/readoutFPS", readoutOption());
            addContrastThresholdOptions(config, 9, 9, 17);
        } else {
            addContrastThresholdOptions(config, 70, 50, 127);
        }
        addCropOptions(config, size);
        config.setPriorityOptions({"events/readoutFPS", "events/contrastThresholdOn", "events/contrastThresholdOff"});
    }

    void createSourceInfo() {
        const ek::Config::Node sourceInfo = moduleNode.getRelativeNode("sourceInfo/");
        constexpr auto flags = ek::Config::READ_ONLY | ek::Config::NO_EXPORT;
        const std::string name = device.getCameraName();
        const auto length = static_cast<int32_t>(name.size());
        createIdentityAttributes(sourceInfo, device);
        sourceInfo.create<ek::Config::STRING>("source", name, {length, length}, flags, "Device source information.");
        sourceInfo.create<ek::Config::LONG>("tsOffset", device.getTimestampOffset().count(),
                                            {0, std::numeric_limits<int64_t>::max()}, flags,
                                            "Time offset of data stream starting point to Unix time in µs.");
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
        default:
            configIMU(values);
            break;
        }
    }

    void configSystem(const GroupSnapshot &values) { applySystem(device, values); }

    void configEvents(const GroupSnapshot &values) {
        using ek::Config::BOOL;
        using ek::Config::INT;
        using ek::Config::STRING;
        // Flattening: a text outside the list is none.
        device.spiConfigSend(1, 4, choiceIndex(FLATTEN_CHOICES, values.get<STRING>("flatten"), 0));
        device.spiConfigSend(
            1, 5, SUBSAMPLE_CODES[choiceIndex(SUBSAMPLE_CHOICES, values.get<STRING>("subsampleHorizontal"), 0)]);
        device.spiConfigSend(
            1, 6, SUBSAMPLE_CODES[choiceIndex(SUBSAMPLE_CHOICES, values.get<STRING>("subsampleVertical"), 0)]);
        device.spiConfigSend(1, 9, values.get<BOOL>("globalReset") ? 1 : 0);
        device.spiConfigSend(1, 8, values.get<BOOL>("globalHold") ? 1 : 0);
        if (!wideSensor) {
            // A text outside the list is "5000 (variable)".
            device.setReadoutFPS(static_cast<PelgrinMDevice::ReadoutFPS>(
                choiceIndex(READOUT_CHOICES, values.get<STRING>("readoutFPS"), 8)));
        }
        device.spiConfigSend(1, 14, static_cast<uint64_t>(values.get<INT>("contrastThresholdOn")));
        device.spiConfigSend(1, 15, static_cast<uint64_t>(values.get<INT>("contrastThresholdOff")));
        device.setFlipHorizontal(values.get<BOOL>("flipHorizontal"));
        device.setFlipVertical(values.get<BOOL>("flipVertical"));
        applyCrop(device, values, sharedLog);
    }

    void configIMU(const GroupSnapshot &values) {
        using ek::Config::BOOL;
        using ek::Config::STRING;
        const auto write = [this](const uint16_t parameter, const uint64_t value) {
            device.spiConfigSend(3, parameter, value);
        };
        write(5, code(ACCEL_RATE_CODES, ACCEL_RATE_CHOICES, values.get<STRING>("accelDataRate")));
        write(6, code(FILTER_CODES, FILTER_CHOICES, values.get<STRING>("accelFilter")));
        write(7, code(ACCEL_RANGE_CODES, ACCEL_RANGE_CHOICES, values.get<STRING>("accelRange")));
        write(8, code(GYRO_RATE_CODES, GYRO_RATE_CHOICES, values.get<STRING>("gyroDataRate")));
        write(9, code(FILTER_CODES, FILTER_CHOICES, values.get<STRING>("gyroFilter")));
        write(10, code(GYRO_RANGE_CODES, GYRO_RANGE_CHOICES, values.get<STRING>("gyroRange")));
        write(2, values.get<BOOL>("runAccelerometer") ? 1 : 0);
        write(3, values.get<BOOL>("runGyroscope") ? 1 : 0);
        write(4, values.get<BOOL>("runTemperature") ? 1 : 0);
    }

    void close() noexcept {
        groups.detach();
        try {
            moduleNode.getRelativeNode("sourceInfo/").removeAllAttributes();
        } catch (const std::exception &error) {
            log.error.format("Closing the camera module failed: {}", error.what());
        }
    }

    PelgrinMDevice device;
    const bool wideSensor;
    std::mutex configLock;
    OptionGroups<GROUPS> groups;
};

} // namespace ek_runtime

EK_REGISTER_MODULE_CLASS(ek_runtime::PelgrinM)
EK_CAMERA_DISCOVERY_HOOK(ek::io::camera::PelgrinM, "pelgrin_m_", "ek_pelgrin_m")
