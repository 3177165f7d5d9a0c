#pragma once

// The sync cable of the simulated bus: cameras plugged with the same cable group share one timestamp clock, and a
// timestamp reset written to the group's master resets every camera of the group (each then starts its time again
// and reports the reset in its data stream). A camera of any family joins by deriving from `SyncCableMember`; the bus
// connects it at plug time. Used under the bus's lock, like the models themselves.

#include <vector>

#define EK_USB_SIMULATION_EXPORT __attribute__((visibility("default")))

namespace ek::test::usb {

class SyncCable;

class EK_USB_SIMULATION_EXPORT SyncCableMember {
public:
    SyncCableMember() = default;
    SyncCableMember(const SyncCableMember &) = delete;
    SyncCableMember &operator=(const SyncCableMember &) = delete;
    virtual ~SyncCableMember();

    // Whether this camera drives the clock of its cable group (its own register, so a test can change it).
    [[nodiscard]] virtual bool cableMaster() const = 0;
    // A timestamp reset reached this camera: its own, or its master's over the cable.
    virtual void cableTimestampReset() = 0;

protected:
    // A timestamp reset written to this camera: a master on a cable resets its whole group, any other camera itself.
    void requestTimestampReset();

private:
    friend class SyncCable;
    SyncCable *cable_ = nullptr;
    int group_ = 0;
};

class EK_USB_SIMULATION_EXPORT SyncCable {
public:
    SyncCable() = default;
    SyncCable(const SyncCable &) = delete;
    SyncCable &operator=(const SyncCable &) = delete;
    ~SyncCable();

    // Group 0 is no cable: the camera stays on its own.
    void connect(SyncCableMember &member, int group);
    void disconnect(SyncCableMember &member);
    void resetFrom(SyncCableMember &member);

private:
    std::vector<SyncCableMember *> members_;
};

} // namespace ek::test::usb
