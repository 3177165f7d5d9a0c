#pragma once

// ek_tarin: runs one TARIN camera inside ek-runtime. The module opens the first compatible camera (or the one
// `serialNumber` names), publishes its identity under `sourceInfo/` and its settings as options in the groups
// `system/`, `events/`, `frames/`, `imu/`, `triggers/` and `bias/`, and moves the data the camera's USB thread
// parsed to the outputs events, frames, imu and triggers. Every change of a group's node sends the whole group to
// the camera again. Construction fails (and the runtime disables the module) when no camera is found or the camera
// cannot be configured; a camera that stops streaming (unplugged) stops the module.
//
// Threads and locks: group changes run on the thread that made them (the configuration server's, as a rule) while
// the tree holds that group's node. An apply reads its group's options from that node alone, under `configLock`,
// and sends them; attribute writes of its own (the exposure attribute's re-declaration, `events/runEvents` under
// external AER) happen after `configLock` is released. So a thread that holds `configLock` waits for no node lock
// but its group's, which a listener of that group holds already, and a listener may wait for `configLock`.

#include "ek-processing/io/camera/tarin.hpp"
#include "ek-processing/module.hpp"

#include "cameras/common/group_snapshot.hpp"

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace ek_runtime {

class TARIN : public ek::ModuleBase {
public:
    using Device = ek::io::camera::TARIN;
    using UsbLogLevel = ek::io::camera::USBDevice::LogLevel;

    static const char *initDescription() { return "Morvane TARIN camera support."; }
    static void initOutputs(ek::OutputDefinitionList &list);
    static void initConfigOptions(ek::RuntimeConfig &config);

    // The USB layer's level for a `logLevel` text (exact names; anything else is INFO).
    static UsbLogLevel usbLogLevel(std::string_view logLevel) noexcept;

    TARIN();
    ~TARIN() override;

    TARIN(const TARIN &) = delete;
    TARIN &operator=(const TARIN &) = delete;

    void run() override;
    void configUpdate() override;

private:
    // The six groups in the order they are sent at start-up.
    enum Group : size_t { SYSTEM, BIAS, EVENTS, FRAMES, IMU, TRIGGERS, GROUP_COUNT };
    static constexpr std::array<const char *, GROUP_COUNT> GROUP_NODES{"system/", "bias/", "events/",
                                                                       "frames/", "imu/",  "triggers/"};
    static constexpr std::array<const char *, GROUP_COUNT> GROUP_NAMES{"System", "Bias", "Events",
                                                                       "Frames", "IMU",  "Triggers"};

    // Counts changes of a group's node made by other threads while the module starts.
    struct StartupWatch {
        std::atomic<uint32_t> changes{0};
        std::thread::id owner;
    };

    // Everything registered on the tree, removed again in reverse order by `release()` (also when construction
    // fails half-way, so nothing calls into a module that does not exist).
    class Registrations {
    public:
        struct Listener {
            ek::Config::Node node;
            void *userData;
            ekConfigAttributeListenerFunction function;
        };

        void addListener(ek::Config::Node node, void *userData, ekConfigAttributeListenerFunction function);
        void removeListener(void *userData, ekConfigAttributeListenerFunction function);
        void addExposureUpdater(ek::Config::Node frames, TARIN *module);
        void release() noexcept;
        ~Registrations() { release(); }

    private:
        std::vector<Listener> listeners_;
        ek::Config::Node updaterNode_;
        TARIN *updaterModule_ = nullptr;
    };

    static Device openCamera(const ek::RuntimeConfig &config, const ek::SharedLog &log);
    static Device openDevice(const std::vector<Device::DeviceDescriptor> &found, const ek::SharedLog &log,
                             UsbLogLevel level);

    void createSourceInfo(ek::Config::Node sourceInfo);
    void probeFilters();
    void applyAll();
    void registerListeners();
    void close() noexcept;

    // ---- Configuration tree (tarin_config.cpp) ----
    static void configEventsCreate(ek::RuntimeConfig &config);
    static void configFramesCreate(ek::RuntimeConfig &config);
    static void configIMUCreate(ek::RuntimeConfig &config);
    static void configTriggersCreate(ek::RuntimeConfig &config);
    static void configSystemCreate(ek::RuntimeConfig &config);
    void configEventsCreateDynamic();
    void configFramesCreateDynamic();

    void configSystem();
    void configEvents();
    void configFrames();
    void configIMU();
    void configTriggers();
    void apply(Group group);

    static void configFramesSetupExposure(ek::Config::Node node, bool autoExposure);

    // The listener of one group's node.
    template <Group GROUP>
    static void groupListener(ekConfigNode node, void *userData, enum ekConfigAttributeEvents event,
                              const char *changeKey, enum ekConfigAttributeType changeType,
                              union ekConfigAttributeValue changeValue);
    // A change the group's listener leaves alone: made by the module's own apply of the group, or the exposure
    // updater's write of what the camera chose.
    bool ownChange(Group group, enum ekConfigAttributeEvents event, const char *changeKey) const;
    static void startupCounter(ekConfigNode node, void *userData, enum ekConfigAttributeEvents event,
                               const char *changeKey, enum ekConfigAttributeType changeType,
                               union ekConfigAttributeValue changeValue);
    static union ekConfigAttributeValue configFramesExposureUpdater(void *userData, const char *key,
                                                                    enum ekConfigAttributeType type);
    static ekConfigAttributeListenerFunction trampoline(Group group);

    // A group's values for an apply, read before it takes `configLock` (a listener of another thread may hold the
    // group's node while it waits for that lock). Every read draws a number; under `configLock`, an apply whose
    // values are older than those an apply already sent gives up its turn, so the newest values are sent last.
    GroupSnapshot readGroup(Group group);
    bool takeTurn(Group group, const GroupSnapshot &values);

    // Runs a group's apply for a listener: logs a failure and hands it on to the writer.
    void applyFromListener(Group group);

    // ---- Biases (tarin_bias.cpp) ----
    void configBiasCreateDynamic();
    void configBias();
    void configBiasCreateCoarseFineTARIN240(std::string_view name, Device::Tarin240BiasCF bias);
    void configBiasCreateCoarseFineTARIN346(std::string_view name, Device::Tarin346BiasCF bias);
    void configBiasCreateCoarseFineCTARIN(std::string_view name, Device::CTarinBiasCF bias);
    void configBiasSendCoarseFineTARIN240(const GroupSnapshot &values, std::string_view name,
                                          Device::Tarin240BiasCF bias);
    void configBiasSendCoarseFineTARIN346(const GroupSnapshot &values, std::string_view name,
                                          Device::Tarin346BiasCF bias);
    void configBiasSendCoarseFineCTARIN(const GroupSnapshot &values, std::string_view name, Device::CTarinBiasCF bias);
    void addCoarseFineOptions(std::string_view name, std::pair<uint8_t, uint8_t> values);
    static std::pair<uint8_t, uint8_t> coarseFineOptions(const GroupSnapshot &values, std::string_view name);
    void addVoltageOption(std::string_view name, uint8_t value);
    static uint8_t voltageOption(const GroupSnapshot &values, std::string_view name);

    Device device;
    int32_t sensorModel = 0;
    // Serialises the group applies; never held while waiting for a tree node.
    std::mutex configLock;
    bool backgroundActivityFilterSupported = false;
    bool skipFilterSupported = false;
    // The thread that is applying the group and writing its node (so its own listener call returns at once);
    // a change on any other thread waits for `configLock` and is applied after.
    std::atomic<std::thread::id> eventsConfigRunning{};
    std::atomic<std::thread::id> framesConfigRunning{};
    std::atomic<bool> tsOffsetChanged{false};
    // `frames/exposureDuration` is READ_ONLY (the camera's automatic exposure sets it).
    std::atomic<bool> exposureFollowsCamera{false};
    std::array<ek::Config::Node, GROUP_COUNT> groupNodes;
    std::array<std::atomic<uint64_t>, GROUP_COUNT> groupReads{};
    // Under `configLock`: the number of the newest read sent per group; the reading thread's number meanwhile.
    std::array<uint64_t, GROUP_COUNT> groupSent{};
    std::array<StartupWatch, GROUP_COUNT> startupWatches;
    Registrations registrations;
    ek::Config::Node sourceInfoNode;
};

} // namespace ek_runtime
