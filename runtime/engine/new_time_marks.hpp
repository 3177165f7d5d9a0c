#pragma once

// Marks of a new time in input queues (ekModuleOutputsNewTime): a mark travels through a queue as a packet of no type
// and no object, so that it keeps its place among the packets, and the consumer's advance passes it instead of taking
// a packet. What a module's inputs passed is kept until the module asks, each mark once: a producer marks all its
// outputs, and a module reading several of them, or reading one producer directly and through others, passes the
// same mark more than once. ek-runtime and the in-process test harness keep the same account.

#include "ek-sdk/module.h"

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>

namespace ek {

// A mark as a packet; no type has the id 0.
struct NewTimeMarkPacket : ekTypedObject {
    explicit NewTimeMarkPacket(uint64_t newMark) noexcept : ekTypedObject{0, 0, nullptr}, mark(newMark) {}

    uint64_t mark;
};

inline std::shared_ptr<ekTypedObject> makeNewTimeMark(uint64_t mark) {
    return std::make_shared<NewTimeMarkPacket>(mark);
}

// The mark a queued packet is; nothing for a packet of data.
inline std::optional<uint64_t> newTimeMarkOf(const ekTypedObject &packet) noexcept {
    if (packet.typeId != 0 || packet.object != nullptr) {
        return std::nullopt;
    }
    return static_cast<const NewTimeMarkPacket &>(packet).mark;
}

// The marks one module's inputs passed and the module has not been told of yet. Only the module's thread touches it.
class NewTimesPassed {
public:
    void passed(uint64_t mark) {
        if (std::find(recent_.begin(), recent_.end(), mark) != recent_.end()) {
            return;
        }
        recent_[next_] = mark;
        next_ = (next_ + 1) % recent_.size();
        // A module that never asks (one not built on the class layer) keeps only the latest.
        if (untold_.size() == recent_.size()) {
            untold_.pop_front();
        }
        untold_.push_back(mark);
    }

    // The oldest mark not told yet; 0 when there is none.
    uint64_t take() {
        if (untold_.empty()) {
            return 0;
        }
        const uint64_t mark = untold_.front();
        untold_.pop_front();
        return mark;
    }

private:
    // A mark passed again on another input comes soon after the first: the inputs of one module are at most a few
    // packets apart from each other once their producer marks them (it waits for their queues to empty).
    std::array<uint64_t, 16> recent_{};
    size_t next_ = 0;
    std::deque<uint64_t> untold_;
};

} // namespace ek
