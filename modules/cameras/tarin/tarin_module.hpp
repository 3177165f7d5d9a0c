#pragma once

// ek_tarin: runs one TARIN camera inside ek-runtime. The module opens the first compatible camera (or the one
// `serialNumber` names), publishes its identity under `sourceInfo/` and its settings as options in the groups
// `system/`, `bias/`, `events/`, `frames/`, `imu/` and `triggers/`, and moves the data the camera's USB thread
// parsed to the outputs events, frames, imu and triggers. Every change of a group's node sends the whole group to
// the camera again. Construction fails (and the runtime disables the module) when no camera is found or the camera
// cannot be configured; a camera that stops streaming (unplugged) stops the module.
//
// The camera skeleton (modules/cameras/common/camera_module.hpp) does what all camera modules do; this class holds
// what only a TARIN has: frames with an exposure the camera's automatic exposure may choose, optional event filters,
// and the biases of each sensor family. Two applies write back into their group after the configuration lock is
// released: the events group turns `events/runEvents` off under external AER control, and the frames group makes
// `frames/exposureDuration` read-only while the camera chooses the exposure.

#include "cameras/common/camera_module.hpp"
#include "cameras/common/group_snapshot.hpp"
#include "cameras/common/option_groups.hpp"

#include "ek-processing/io/camera/tarin.hpp"

#include "ek-sdk/config.hpp"
#include "ek-sdk/io_definitions.hpp"
#include "ek-sdk/thread_annotations.hpp"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <thread>
#include <utility>

namespace ek_runtime {

class TARIN : public CameraModule<ek::io::camera::TARIN> {
public:
    using Device = ek::io::camera::TARIN;

    static const char *initDescription() { return "Morvane TARIN camera support."; }
    static void initOutputs(ek::OutputDefinitionList &list);
    static void initConfigOptions(ek::RuntimeConfig &config);

    TARIN();
    ~TARIN() override;

    TARIN(const TARIN &) = delete;
    TARIN &operator=(const TARIN &) = delete;

private:
    // The six groups in the order they are sent at start-up.
    enum Group : size_t { SYSTEM, BIAS, EVENTS, FRAMES, IMU, TRIGGERS, GROUPS };

    // The updater that keeps `frames/exposureDuration` at the camera's exposure, registered until this goes (also
    // when construction fails after it was added).
    class ExposureUpdater {
    public:
        ExposureUpdater() = default;
        ExposureUpdater(const ExposureUpdater &) = delete;
        ExposureUpdater &operator=(const ExposureUpdater &) = delete;
        ~ExposureUpdater() { remove(); }

        void add(ek::Config::Node frames, TARIN *module);
        void remove() noexcept;

    private:
        ek::Config::Node node_;
        TARIN *module_ = nullptr;
    };

    bool deliver() override;
    void probeFilters();
    void close() noexcept;

    // ---- Configuration tree (tarin_config.cpp) ----
    static void configEventsCreate(ek::RuntimeConfig &config);
    static void configFramesCreate(ek::RuntimeConfig &config);
    static void configIMUCreate(ek::RuntimeConfig &config);
    static void configSystemCreate(ek::RuntimeConfig &config);
    void configEventsCreateDynamic();
    void configFramesCreateDynamic();

    void applyGroup(size_t group, const GroupSnapshot &values) override EK_REQUIRES(configLock);
    void configEvents(const GroupSnapshot &values) EK_REQUIRES(configLock);
    void configFrames(const GroupSnapshot &values) EK_REQUIRES(configLock);
    void configIMU(const GroupSnapshot &values) EK_REQUIRES(configLock);

    // The writes into the group's own node that an apply leaves for after the lock.
    void writeBack(size_t group) EK_EXCLUDES(configLock);
    // A change the group's listener leaves alone: the module's own write-back, or the exposure updater's write of
    // what the camera chose.
    [[nodiscard]] bool ownWrite(const GroupChange &change) const;
    static void configFramesSetupExposure(ek::Config::Node node, bool autoExposure);
    static union ekConfigAttributeValue configFramesExposureUpdater(void *userData, const char *key,
                                                                    enum ekConfigAttributeType type);

    // ---- Biases (tarin_bias.cpp) ----
    void configBiasCreateDynamic();
    void configBias(const GroupSnapshot &values) EK_REQUIRES(configLock);
    void addCoarseFineOptions(std::string_view name, std::pair<uint8_t, uint8_t> values);
    static std::pair<uint8_t, uint8_t> coarseFineOptions(const GroupSnapshot &values, std::string_view name);
    void addVoltageOption(std::string_view name, uint8_t value);
    static uint8_t voltageOption(const GroupSnapshot &values, std::string_view name);

    int32_t sensorModel = 0;
    bool backgroundActivityFilterSupported = false;
    bool skipFilterSupported = false;
    // The thread writing back into `events/` or `frames/`, whose own listener calls return at once.
    std::atomic<std::thread::id> eventsConfigRunning{};
    std::atomic<std::thread::id> framesConfigRunning{};
    // `frames/exposureDuration` is READ_ONLY (the camera's automatic exposure sets it).
    std::atomic<bool> exposureFollowsCamera{false};
    // What the latest applies of the events and frames groups sent, for their write-backs.
    bool externalAERSent EK_GUARDED_BY(configLock) = false;
    bool autoExposureSent EK_GUARDED_BY(configLock) = true;
    ek::RuntimeVectorOutput<ek::EventPacket, ek::Event> eventsOutput{"events", moduleData};
    ek::RuntimeOutput<ek::Frame> framesOutput{"frames", moduleData};
    ek::RuntimeVectorOutput<ek::IMUPacket, ek::IMU> imuOutput{"imu", moduleData};
    ek::RuntimeVectorOutput<ek::TriggerPacket, ek::Trigger> triggersOutput{"triggers", moduleData};
    ExposureUpdater exposureUpdater;
    // Last: its listeners go first.
    OptionGroups<GROUPS> groups = optionGroups<GROUPS>({{{"system/", "System"},
                                                         {"bias/", "Bias"},
                                                         {"events/", "Events"},
                                                         {"frames/", "Frames"},
                                                         {"imu/", "IMU"},
                                                         {"triggers/", "Triggers"}}});
};

} // namespace ek_runtime
