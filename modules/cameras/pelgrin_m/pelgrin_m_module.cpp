// ek_pelgrin_m: runs one Pelgrin M camera in ek-runtime. The constructor opens the first Pelgrin M attached (or the
// one whose serial number `serialNumber` names), publishes its identity under `sourceInfo/`, declares the options that
// depend on its sensor (640 x 480 or 960 x 720) and sends every setting of the groups `system/`, `events/` and `imu/`
// to it; afterwards any change in a group re-sends that whole group. `run` moves the camera's events and IMU samples
// to the outputs of the same names, and sets `running` to false once the camera stops (unplugged, or its stream
// failed). `configUpdate` applies `logLevel` and the `saveToFlash` button. Without a camera the module does not start.

#include "cameras/common/camera_module.hpp"
#include "cameras/common/camera_options.hpp"
#include "cameras/common/device_discovery_hook.hpp"
#include "cameras/common/imu_options.hpp"
#include "cameras/common/option_groups.hpp"
#include "cameras/common/pelgrin_family_options.hpp"

#include "ek-processing/io/camera/pelgrin_m.hpp"

#include "ek-sdk/module_statics.hpp"

#include <array>
#include <cstdint>
#include <string>

namespace ek_runtime {

namespace {

using PelgrinMDevice = ek::io::camera::PelgrinM;
using namespace pelgrin_family;

// Register codes of the sub-sampling factors, in the order of their choices.
constexpr std::array<uint64_t, 4> SUBSAMPLE_CODES{0, 1, 3, 7};

} // namespace

class PelgrinM : public CameraModule<PelgrinMDevice> {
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

    PelgrinM() : CameraModule("Pelgrin M"), wideSensor(device.getEventResolution()->width == 960) {
        describeOutput(eventsOutput, device.getEventResolution());
        describeOutput(imuOutput);
        publishCamera();
        configEventsCreateDynamic();
        attachGroups(groups);
    }

    PelgrinM(const PelgrinM &) = delete;
    PelgrinM &operator=(const PelgrinM &) = delete;

private:
    enum Group : size_t { SYSTEM, EVENTS, IMU, GROUPS };

    // ---- Options ----

    static void configEventsCreate(ek::RuntimeConfig &config) {
        using ek::ConfigOption;
        config.add("events/flatten", flattenOption());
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
        addFlipOptions(config, device.spiConfigReceive(1, 24) != 0, device.spiConfigReceive(1, 25) != 0);
        if (!wideSensor) {
            config.add("events/readoutFPS", readoutOption());
            addContrastThresholdOptions(config, 9, 9, 17);
        } else {
            addContrastThresholdOptions(config, 70, 50, 127);
        }
        addCropOptions(config, *device.getEventResolution());
        config.setPriorityOptions({"events/readoutFPS", "events/contrastThresholdOn", "events/contrastThresholdOff"});
    }

    // ---- Cycle and configuration update ----

    bool deliver() override {
        return anyTaken(
            {handOver(device.getNextEvents(), eventsOutput), handOver(device.getNextImuBatch(), imuOutput)});
    }

    // The button is released before the request, so that a camera refusing it leaves it released.
    void updateConfiguration() override EK_EXCLUDES(configLock) {
        if (config.getCopy<ek::Config::BOOL>("saveToFlash")) {
            config.set<ek::Config::BOOL>("saveToFlash", false);
            ek::MutexLock lock(configLock);
            device.saveToFlash();
        }
    }

    // ---- Groups ----

    void applyGroup(const size_t group, const GroupSnapshot &values) override EK_REQUIRES(configLock) {
        switch (group) {
        case SYSTEM:
            applySystem(device, values);
            break;
        case EVENTS:
            configEvents(values);
            break;
        default:
            applyImu(device, values, BOSCH_IMU_CODES, config);
            break;
        }
    }

    void configEvents(const GroupSnapshot &values) EK_REQUIRES(configLock) {
        using ek::Config::BOOL;
        using ek::Config::INT;
        using ek::Config::STRING;
        const auto subSample = [this, &values](const std::string &key) {
            return SUBSAMPLE_CODES.at(config.choiceIndex("events/" + key, values.get<STRING>(key)));
        };
        device.spiConfigSend(1, 4, static_cast<uint64_t>(flattenMode(config, values.get<STRING>("flatten"))));
        device.spiConfigSend(1, 5, subSample("subsampleHorizontal"));
        device.spiConfigSend(1, 6, subSample("subsampleVertical"));
        device.spiConfigSend(1, 9, values.get<BOOL>("globalReset") ? 1 : 0);
        device.spiConfigSend(1, 8, values.get<BOOL>("globalHold") ? 1 : 0);
        if (!wideSensor) {
            device.setReadoutFPS(static_cast<PelgrinMDevice::ReadoutFPS>(
                config.choiceIndex("events/readoutFPS", values.get<STRING>("readoutFPS"))));
        }
        device.spiConfigSend(1, 14, static_cast<uint64_t>(values.get<INT>("contrastThresholdOn")));
        device.spiConfigSend(1, 15, static_cast<uint64_t>(values.get<INT>("contrastThresholdOff")));
        device.setFlipHorizontal(values.get<BOOL>("flipHorizontal"));
        device.setFlipVertical(values.get<BOOL>("flipVertical"));
        applyCrop(device, values, sharedLog);
    }

    const bool wideSensor;
    ek::RuntimeVectorOutput<ek::EventPacket, ek::Event> eventsOutput{"events", moduleData};
    ek::RuntimeVectorOutput<ek::IMUPacket, ek::IMU> imuOutput{"imu", moduleData};
    // Last: its listeners go first.
    OptionGroups<GROUPS> groups =
        optionGroups<GROUPS>({{{"system/", "System"}, {"events/", "Events"}, {"imu/", "IMU"}}});
};

} // namespace ek_runtime

EK_REGISTER_MODULE_CLASS(ek_runtime::PelgrinM)
EK_CAMERA_DISCOVERY_HOOK(ek::io::camera::PelgrinM, "pelgrin_m_", "ek_pelgrin_m")
