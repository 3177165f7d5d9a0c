#pragma once

// The skeleton of every camera module (ek_tarin, ek_pelgrin, ek_pelgrin_m, ek_quarl, ek_orlith). It opens the camera
// (the first of its family found, or the one `serialNumber` names), publishes it under `sourceInfo/` and in the
// outputs' information nodes, owns the module's configuration lock, runs the module's cycle and its configuration
// update, and cleans up after the module. A camera module derives from `CameraModule<Device>` and holds only what
// makes it different: its outputs, its options and option groups (`applyGroup`), and which streams a cycle hands on
// (`deliver`).
//
// The cycle: once the camera went away (its data transfers ended: unplugged, or a stream the device gave up on) the
// module says so once at WARNING and stops itself through `running`; otherwise it hands on at most one batch of each
// stream, committing only non-empty ones, and waits 500 µs when no stream had any. Data the camera's queues overwrote
// because the module fell behind is said at WARNING while it runs (at most once a second) and summed up at close
// (overwrite_report.hpp).
// The configuration update: under the configuration lock the module's `logLevel` to the device's USB layer, libusb
// and the camera, then the timestamp synchronisation for a camera on a sync cable (time_sync.hpp); then the module's
// own `updateConfiguration`.
//
// Construction, in this order: the skeleton opens the camera; the module describes its outputs (`describeOutput`),
// publishes the camera (`publishCamera`: the synchronisation check and `sourceInfo/`), creates the options that depend
// on the camera and, last, attaches its option groups (`attachGroups`, which also starts listening for the
// synchronisation's offset). The module declares its `OptionGroups` as its last member, so that their listeners go
// first when it is destroyed; the skeleton then removes the offset listener and `sourceInfo/`, makes the
// synchronisation fields writable again and closes the camera. The same clean-up runs when the module's constructor
// fails once the camera is open.

#include "cameras/common/camera_log_adapter.hpp"
#include "cameras/common/failure_text.hpp"
#include "cameras/common/group_snapshot.hpp"
#include "cameras/common/option_groups.hpp"
#include "cameras/common/overwrite_report.hpp"
#include "cameras/common/time_sync.hpp"

#include "ek-processing/data/frame.hpp"
#include "ek-processing/io/camera/sync_camera_input_base.hpp"
#include "ek-processing/io/camera/usb_device.hpp"

#include "ek-sdk/config.hpp"
#include "ek-sdk/inputs_outputs.hpp"
#include "ek-sdk/module_base.hpp"
#include "ek-sdk/mutex.hpp"
#include "ek-sdk/thread_annotations.hpp"

#include <fmt/format.h>
#include <opencv2/core/types.hpp>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <ctime>
#include <exception>
#include <functional>
#include <initializer_list>
#include <limits>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

namespace ek_runtime {

// The descriptor of the first camera of the family found (`family` as the error names it); an empty list is no
// camera to open.
template <typename Device>
ek::io::camera::USBDevice::DeviceDescriptor firstCamera(const std::string &serial,
                                                        const ek::io::camera::USBDevice::loggerCallbackType &logger,
                                                        const std::string_view family) {
    const auto found = Device::findDevices(serial, logger);
    if (found.empty()) {
        throw std::out_of_range(serial.empty()
                                    ? fmt::format("No {} camera found.", family)
                                    : fmt::format("No {} camera with serial number {} found.", family, serial));
    }
    return found.front();
}

// Hands one batch of a stream on, when there was one: its elements replace the pending packet's, which is committed
// only when it holds any (an empty one stays pending for the next batch). True when a batch was taken.
template <typename Packet, typename Element>
bool handOver(std::optional<std::vector<Element>> batch, const ek::RuntimeVectorOutput<Packet, Element> &output) {
    if (!batch) {
        return false;
    }
    Packet *packet = output.allocateUnwrapped();
    packet->elements = std::move(*batch);
    if (!packet->elements.empty()) {
        output.commit();
    }
    return true;
}

// The same for a batch the device gives as a whole packet.
template <typename Packet, typename Element>
bool handOver(std::optional<Packet> batch, const ek::RuntimeVectorOutput<Packet, Element> &output) {
    return handOver(batch ? std::optional<std::vector<Element>>(std::move(batch->elements)) : std::nullopt, output);
}

// A frame: its description and image into the pending frame, committed when it has an image; an image larger than
// the output's size is the output's error.
inline bool handOver(std::optional<ek::Frame> frame, const ek::RuntimeOutput<ek::Frame> &output) {
    if (!frame) {
        return false;
    }
    auto pending = output.data();
    ek::copyFrameDescription(*frame, *pending);
    pending->image = std::move(frame->image);
    pending.commit();
    return true;
}

// Whether any hand-over of a cycle took a batch. The hand-overs are listed in a braced list, which runs them in the
// order written.
inline bool anyTaken(const std::initializer_list<bool> taken) {
    return std::find(taken.begin(), taken.end(), true) != taken.end();
}

// The cycle's wait when no stream had a batch: 500 µs, resumed when a signal interrupts it.
inline void idleWait() noexcept {
    struct timespec wait {
        0, 500000
    };
    while (nanosleep(&wait, &wait) != 0 && errno == EINTR) {
    }
}

template <typename Device>
class CameraModule : public ek::ModuleBase {
public:
    // Devices of the synchronising kind take part in the timestamp synchronisation of several cameras.
    static constexpr bool SYNCHRONISES = std::is_base_of_v<ek::io::camera::SyncCameraInputBase, Device>;

    CameraModule(const CameraModule &) = delete;
    CameraModule &operator=(const CameraModule &) = delete;

    ~CameraModule() override {
        try {
            if (const std::optional<std::string> line = OverwriteReport::summary(overwriteCounts())) {
                sharedLog.write(ek::logLevel::WARNING, *line);
            }
        } catch (const std::exception &error) {
            sharedLog.format(ek::logLevel::ERROR, "Closing the camera module failed: {}", failureText(error));
        }
        try {
            if (offsetListening_) {
                sourceInfo.removeAttributeListener(&tsOffsetChanged, &TimeSync::offsetNotify);
                offsetListening_ = false;
            }
            sourceInfo.removeAllAttributes();
            if constexpr (SYNCHRONISES) {
                TimeSync::resetConfigFields(moduleNode);
            }
        } catch (const std::exception &error) {
            sharedLog.format(ek::logLevel::ERROR, "Closing the camera module failed: {}", failureText(error));
        }
    }

    void run() final {
        if (!device.isRunning()) {
            stopWithoutCamera();
            return;
        }
        const bool delivered = deliver();
        if (overwrites_.due()) {
            if (const std::optional<std::string> line = overwrites_.update(overwriteCounts())) {
                log.warning.write(*line);
            }
        }
        if (!delivered) {
            idleWait();
        }
    }

    // The options are read before the lock is taken: the option table's lock never comes after it. A synchronising
    // update holds the lock for the whole handshake (up to about 15 s on a master, 10 s on a secondary): group changes
    // wait for it.
    void configUpdate() final {
        const ek::io::camera::USBDevice::LogLevel level =
            cameraUsbLevel(config.getCopy<ek::Config::STRING>("logLevel"));
        {
            ek::MutexLock lock(configLock);
            // The camera keeps its own level when it refuses the request; the host-side levels apply regardless.
            device.setLogLevel(level);
            if constexpr (SYNCHRONISES) {
                TimeSync::execute(moduleNode, device, tsOffsetChanged, log, configLock);
            }
        }
        updateConfiguration();
    }

protected:
    // Opens the camera with the module's `serialNumber` and `logLevel`; `family` names the camera in the error when
    // none is found.
    explicit CameraModule(const std::string_view family)
        : device(cameraToOpen(family), cameraLogAdapter(sharedLog),
                 cameraUsbLevel(config.getCopy<ek::Config::STRING>("logLevel"))),
          sourceInfo(moduleNode.getRelativeNode("sourceInfo/")) {}

    // Moves at most one batch of each stream to its output, in the module's order; true when any stream had one.
    virtual bool deliver() = 0;

    // Sends group `group` of the module's option groups whole, as `values` holds it.
    virtual void applyGroup(size_t group, const GroupSnapshot &values) EK_REQUIRES(configLock) = 0;

    // The module's part of the configuration update, after the log level (and the synchronisation); it takes the
    // lock itself for what it sends to the camera.
    virtual void updateConfiguration() EK_EXCLUDES(configLock) {}

    // The module's option groups over its node and configuration lock, applied by `applyGroup`.
    template <size_t GROUPS>
    OptionGroups<GROUPS> optionGroups(const std::array<typename OptionGroups<GROUPS>::Group, GROUPS> groups) {
        return OptionGroups<GROUPS>(moduleNode, groups, sharedLog, configLock,
                                    [this](const size_t group, const GroupSnapshot &values) {
                                        // OptionGroups holds it while it applies.
                                        configLock.assertHeld();
                                        applyGroup(group, values);
                                    });
    }

    // The output's `source` (the camera's name) and, for a stream with a size, its `sizeX` and `sizeY`.
    template <typename Packet>
    void describeOutput(const ek::RuntimeOutputCommon<Packet> &output,
                        const std::optional<cv::Size> size = std::nullopt) const {
        output.createSourceAttribute(device.getCameraName());
        if (size) {
            output.createSizeAttributes(size->width, size->height);
        }
    }

    // The synchronisation's check of a secondary's fields, then the camera under `sourceInfo/`: its USB identity,
    // its logic version (cameras that report one), its name as `source`, and its time offset (with the
    // synchronisation's status and role for a camera on a sync cable). Read-only, not exported.
    void publishCamera() {
        using namespace ek::Config;
        constexpr auto flags = READ_ONLY | NO_EXPORT;
        if constexpr (SYNCHRONISES) {
            TimeSync::checkConfigFields(moduleNode, device);
        }
        const ek::io::camera::USBDevice::DeviceDescriptor usb = device.getDeviceDescriptor();
        const int32_t firmware = usb.firmwareVersion;
        sourceInfo.create<STRING>("serialNumber", usb.serialNumber, {0, 8}, flags, "Device serial number.");
        sourceInfo.create<INT>("usbBusNumber", usb.busNumber, {0, 255}, flags, "Device USB bus number.");
        sourceInfo.create<INT>("usbDeviceAddress", usb.deviceAddress, {0, 255}, flags, "Device USB device address.");
        sourceInfo.create<INT>("firmwareVersion", firmware, {firmware, firmware}, flags,
                               "Device USB firmware version.");
        if constexpr (requires { device.getLogicVersion(); }) {
            const int32_t logic = device.getLogicVersion();
            const int32_t patch = device.getLogicPatchLevel();
            sourceInfo.create<INT>("logicVersion", logic, {logic, logic}, flags, "Device FPGA logic version.");
            sourceInfo.create<INT>("logicPatchLevel", patch, {patch, patch}, flags, "Device FPGA logic patch level.");
        }
        const std::string name = device.getCameraName();
        const auto length = static_cast<int32_t>(name.size());
        sourceInfo.create<STRING>("source", name, {length, length}, flags, "Device source information.");
        if constexpr (SYNCHRONISES) {
            TimeSync::createSourceInfoAttributes(sourceInfo, device);
        } else {
            sourceInfo.create<LONG>("tsOffset", device.getTimestampOffset().count(),
                                    {0, std::numeric_limits<int64_t>::max()}, flags,
                                    "Time offset of data stream starting point to Unix time in µs.");
        }
    }

    // Applies every group and attaches its listeners (option_groups.hpp); `alsoWhileCounting` adds the module's
    // further listeners, removed by the module itself should the start fail. A camera on a sync cable starts
    // listening for the synchronisation's offset last.
    template <size_t GROUPS>
    void attachGroups(OptionGroups<GROUPS> &groups, const std::function<void()> &alsoWhileCounting = {}) {
        groups.attach([&] {
            if (alsoWhileCounting) {
                alsoWhileCounting();
            }
            if constexpr (SYNCHRONISES) {
                sourceInfo.addAttributeListener(&tsOffsetChanged, &TimeSync::offsetNotify);
                offsetListening_ = true;
            }
        });
    }

    Device device;
    // Serialises the applies of the option groups and the configuration update, which call into the device: it comes
    // before every lock of the device; see docs/locking.md.
    ek::Mutex configLock EK_ACQUIRED_BEFORE(device.outermostLock());
    ek::Config::Node sourceInfo;
    // Set when this module's `sourceInfo/tsOffset` changes; consumed by the synchronisation (time_sync.hpp).
    std::atomic<bool> tsOffsetChanged{false};

private:
    // The list options are looked up before the camera is looked for: their groups are applied only once it is
    // open, and a text outside an option's choices is named also when there is no camera to open.
    ek::io::camera::USBDevice::DeviceDescriptor cameraToOpen(const std::string_view family) const {
        config.lookUpChoices();
        return firstCamera<Device>(config.getCopy<ek::Config::STRING>("serialNumber"), cameraLogAdapter(sharedLog),
                                   family);
    }

    // The camera went away: said once per start of the module, which stops as failed (its `running` then stays
    // false).
    void stopWithoutCamera() {
        const std::string message =
            fmt::format("Camera {} went away (its data transfers ended), stopping the module.", device.getCameraName());
        if (!cameraLossReported_) {
            cameraLossReported_ = true;
            log.warning.write(message);
        }
        stopOnFailure(message);
    }

    // What the device's queues overwrote so far: the sorted packet buffers', and those of a device that keeps its own.
    OverwriteCounts overwriteCounts() const {
        OverwriteCounts counts{device.getPacketLosses().overwritten};
        if constexpr (requires { device.queueLosses(); }) {
            const auto own = device.queueLosses();
            counts.decodedFrames = own.decoded;
            counts.powerBatches = own.power;
        }
        return counts;
    }

    bool offsetListening_ = false;
    bool cameraLossReported_ = false;
    OverwriteReport overwrites_;
};

} // namespace ek_runtime
