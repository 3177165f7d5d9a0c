#pragma once

// A camera module for the tests of timestamp synchronisation, doing for it exactly what a camera module does, over a
// stand-in device: every device of the process hangs on one stand-in synchronisation cable, and a timestamp reset of
// the cable's master reaches all of them at once, each getting a host-time offset of its own. No USB is involved.
//
// Options besides `syncWith` and `syncTime`: `clockMaster`, the device's role, read when the module starts; `busy`,
// which keeps the module's thread inside run until it is cleared (at most a minute), showing `busyNow` meanwhile.

#include "stand_in_camera_input.hpp"

#include "cameras/common/time_sync.hpp"

#include "ek-processing/exception.hpp"

#include "ek-sdk/module_base.hpp"
#include "ek-sdk/mutex.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

namespace ek::test {

class StandInSyncDevice;

// The stand-in cable: the devices of the process, in the order they were made.
class StandInCable {
public:
    static StandInCable &get() {
        static StandInCable cable;
        return cable;
    }

    void attach(StandInSyncDevice *device) {
        std::lock_guard lock(mutex_);
        devices_.push_back(device);
    }

    void detach(StandInSyncDevice *device) {
        std::lock_guard lock(mutex_);
        devices_.erase(std::remove(devices_.begin(), devices_.end(), device), devices_.end());
    }

    // The master's reset reaching every device.
    inline void reset();

private:
    std::mutex mutex_;
    std::vector<StandInSyncDevice *> devices_;
};

class StandInSyncDevice : public StandInCameraInput {
public:
    explicit StandInSyncDevice(bool master) : master_(master), offset_(unixMicroseconds()) {
        StandInCable::get().attach(this);
    }

    ~StandInSyncDevice() override { StandInCable::get().detach(this); }

    StandInSyncDevice(const StandInSyncDevice &) = delete;
    StandInSyncDevice &operator=(const StandInSyncDevice &) = delete;

    bool isMaster() const override { return master_; }

    void sendTimestampReset() override {
        timestampResetState.store(WAITING_FOR_RESET);
        if (master_) {
            StandInCable::get().reset();
        }
    }

    void setTimestampOffset(const std::chrono::microseconds offset) override {
        if (offset.count() < 0) {
            throw exceptions::RuntimeError("System offset cannot be negative.");
        }
        offset_.store(offset.count());
    }

    std::chrono::microseconds getTimestampOffset() const override { return std::chrono::microseconds(offset_.load()); }

    // A reset seen on the cable: the time base starts again at `offset`.
    void resetReceived(const int64_t offset) {
        offset_.store(offset);
        timestampResetState.store(RESET_RECEIVED);
    }

    static int64_t unixMicroseconds() {
        return std::chrono::duration_cast<std::chrono::microseconds>(
                   std::chrono::system_clock::now().time_since_epoch())
            .count();
    }

private:
    bool master_;
    std::atomic<int64_t> offset_;
};

// Each device gets an offset of its own, as real devices' parsers do, so that only the copy makes them equal.
inline void StandInCable::reset() {
    std::lock_guard lock(mutex_);
    const int64_t now = StandInSyncDevice::unixMicroseconds();
    int64_t skew = 0;
    for (StandInSyncDevice *device : devices_) {
        device->resetReceived(now + skew);
        skew += 17;
    }
}

class SyncTestCamera : public ModuleBase {
public:
    static const char *initDescription() { return "Stand-in camera on a stand-in synchronisation cable, for tests."; }

    static void initConfigOptions(RuntimeConfig &config) {
        ek_runtime::TimeSync::addConfigOptions(config);
        config.add("clockMaster",
                   ConfigOption::boolOption("Whether the device is the master clock of its cable.", false));
        config.add("busy", ConfigOption::boolOption("Keeps the module's thread inside run while set.", false));
        config.add("busyNow", ConfigOption::boolOption("Whether the module's thread is kept inside run.", false, true));
    }

    SyncTestCamera() : device(config.get<Config::BOOL>("clockMaster")) {
        tsOffsetChanged.store(false);
        ek_runtime::TimeSync::checkConfigFields(moduleNode, device);
        sourceInfo = moduleNode.getRelativeNode("sourceInfo/");
        ek_runtime::TimeSync::createSourceInfoAttributes(sourceInfo, device);
        sourceInfo.addAttributeListener(&tsOffsetChanged, &ek_runtime::TimeSync::offsetNotify);
    }

    ~SyncTestCamera() override {
        try {
            sourceInfo.removeAttributeListener(&tsOffsetChanged, &ek_runtime::TimeSync::offsetNotify);
            sourceInfo.removeAllAttributes();
            ek_runtime::TimeSync::resetConfigFields(moduleNode);
        } catch (const std::exception &error) {
            log.error.write(error.what());
        }
    }

    void configUpdate() override {
        MutexLock lock(configLock);
        ek_runtime::TimeSync::execute(moduleNode, device, tsOffsetChanged, log, configLock);
    }

    void run() override {
        if (config.get<Config::BOOL>("busy")) {
            config.set<Config::BOOL>("busyNow", true);
            const auto start = std::chrono::steady_clock::now();
            while (moduleNode.get<Config::BOOL>("busy") && std::chrono::steady_clock::now() - start < LONGEST_BUSY) {
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
            config.set<Config::BOOL>("busyNow", false);
        }
        // A camera waits for data; this one has none.
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }

    static constexpr std::chrono::minutes LONGEST_BUSY{1};

    StandInSyncDevice device;
    std::atomic<bool> tsOffsetChanged{false};
    Config::Node sourceInfo;
    Mutex configLock;
};

} // namespace ek::test
