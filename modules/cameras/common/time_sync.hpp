#pragma once

// Timestamp synchronisation of camera modules whose devices share a synchronisation cable. The user lists the
// secondary modules in the master module's `syncWith` and presses its `syncTime`; the master then drives a handshake
// through the configuration tree alone (the modules never call each other): it starts each secondary by a forced
// write of its `syncTime`, waits for their `sourceInfo/syncStatus`, has its device send the timestamp reset that
// reaches every device over the cable, and copies its host-time offset into every secondary's `sourceInfo/tsOffset`.
// Every failure ends the handshake on that side with one ERROR line; nothing is retried. The camera skeleton
// (camera_module.hpp) does all of the following for a camera module.
//
// What a camera module does for it:
//   initConfigOptions:  TimeSync::addConfigOptions(config);
//   constructor, device open and outputs made:
//                       tsOffsetChanged = false;
//                       TimeSync::checkConfigFields(moduleNode, device);
//                       TimeSync::createSourceInfoAttributes(sourceInfo, device);
//                       ... and as its last step:
//                       sourceInfo.addAttributeListener(&tsOffsetChanged, &TimeSync::offsetNotify);
//   configUpdate:       after its log level, under its configuration lock:
//                       TimeSync::execute(moduleNode, device, tsOffsetChanged, log, configLock);
//   destructor:         sourceInfo.removeAttributeListener(&tsOffsetChanged, &TimeSync::offsetNotify);
//                       sourceInfo.removeAllAttributes();
//                       TimeSync::resetConfigFields(moduleNode);

#include "ek-sdk/config.hpp"
#include "ek-sdk/mutex.hpp"
#include "ek-sdk/thread_annotations.hpp"

#include <atomic>
#include <chrono>

namespace ek {
struct Logger;
class RuntimeConfig;
} // namespace ek

namespace ek::io::camera {
class SyncCameraInputBase;
} // namespace ek::io::camera

namespace ek_runtime {

class TimeSync {
public:
    TimeSync() = delete;

    // Every wait of the handshake polls at this period and gives up after the limit, on the monotonic clock.
    static constexpr std::chrono::milliseconds POLL_PERIOD{1};
    static constexpr std::chrono::microseconds WAIT_LIMIT{5000000};

    // Declares `syncWith` and `syncTime` in the module's option table.
    static void addConfigOptions(ek::RuntimeConfig &config);

    // Creates `syncStatus` ("NO_SYNC"), `tsOffset` (the device's offset) and `deviceIsMaster` (its role now) in the
    // module's `sourceInfo/` node, read-only and not exported.
    static void createSourceInfoAttributes(ek::Config::Node sourceInfo,
                                           const ek::io::camera::SyncCameraInputBase &device);

    // Runs this module's side of a handshake when its `syncTime` is set, else returns after reading it. The role
    // comes from the device's isMaster(). Failures are logged; exceptions leave only for faults of the tree or of
    // the device that are no camera exception. Runs under the module's configuration lock, which keeps the module's
    // group applies off the device meanwhile.
    static void execute(ek::Config::Node moduleNode, ek::io::camera::SyncCameraInputBase &device,
                        std::atomic<bool> &tsOffsetChanged, ek::Logger &log, const ek::Mutex &configLock)
        EK_REQUIRES(configLock);

    // Attribute listener of the module's `sourceInfo/` node, with the module's `tsOffsetChanged` as user data: any
    // change of `tsOffset` sets the flag.
    static void offsetNotify(ekConfigNode node, void *userData, enum ekConfigAttributeEvents event,
                             const char *changeKey, enum ekConfigAttributeType changeType,
                             union ekConfigAttributeValue changeValue) noexcept;

    // On a secondary device: throws ek::exceptions::RuntimeError when `syncWith` is not empty, else makes
    // `syncWith` and `syncTime` read-only, so that clients cannot start a secondary and only the master's forced
    // writes do. On a master it changes nothing.
    static void checkConfigFields(ek::Config::Node moduleNode, const ek::io::camera::SyncCameraInputBase &device);

    // Makes `syncWith` and `syncTime` writable again, keeping their values.
    static void resetConfigFields(ek::Config::Node moduleNode);
};

} // namespace ek_runtime
