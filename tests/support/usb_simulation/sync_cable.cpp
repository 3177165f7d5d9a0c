/*
 * Passes a timestamp reset from a cable group's master to its members. Cable and members point at
 * each other without ownership, so whichever is destroyed first clears the link.
 */
#include "sync_cable.hpp"

#include <algorithm>

namespace ek::test::usb {

SyncCableMember::~SyncCableMember() {
    if (cable_ != nullptr) {
        cable_->disconnect(*this);
    }
}

void SyncCableMember::requestTimestampReset() {
    if (cable_ != nullptr) {
        cable_->resetFrom(*this);
    } else {
        cableTimestampReset();
    }
}

SyncCable::~SyncCable() {
    for (SyncCableMember *member : members_) {
        member->cable_ = nullptr;
    }
}

void SyncCable::connect(SyncCableMember &member, const int group) {
    // Dropping an earlier entry first keeps a member listed once, so a group reset reaches it
    // once.
    disconnect(member);
    member.cable_ = this;
    member.group_ = group;
    members_.push_back(&member);
}

void SyncCable::disconnect(SyncCableMember &member) {
    std::erase(members_, &member);
    member.cable_ = nullptr;
}

void SyncCable::resetFrom(SyncCableMember &member) {
    if (member.group_ == 0 || !member.cableMaster()) {
        member.cableTimestampReset();
        return;
    }
    // The master is in this list too and resets along with the others.
    for (SyncCableMember *other : members_) {
        if (other->group_ == member.group_) {
            other->cableTimestampReset();
        }
    }
}

} // namespace ek::test::usb
