#pragma once

// The hand-over queues between a camera's USB thread, where the parser commits batches, and the module thread, which
// takes at most one entry per stream per cycle: one ring of 256 entries per stream (events, frames, IMU, triggers),
// all under one mutex, every entry stamped with a sequence number that gives the arrival order across the rings.
// A full ring drops its oldest entry: the newest data wins and the USB thread never blocks. A device that queues more
// kinds of data beside the rings guards them with the same lock (`Lock`) and numbers them from the same counter.

#include "ek-processing/data/event.hpp"
#include "ek-processing/data/frame.hpp"
#include "ek-processing/data/imu.hpp"
#include "ek-processing/data/trigger.hpp"
#include "ek-processing/io/camera/parsers/parser.hpp"

#include "ek-sdk/mutex.hpp"
#include "ek-sdk/thread_annotations.hpp"

#include <boost/circular_buffer.hpp>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

namespace ek::io::camera {

class SortedPacketBuffers {
public:
    static constexpr size_t RING_CAPACITY = 256;

    template <typename T>
    struct Entry {
        uint64_t sequence = 0;
        T payload;
    };

    // Entries each ring dropped to make room for a newer one.
    struct Overwrites {
        uint64_t events = 0;
        uint64_t frames = 0;
        uint64_t imu = 0;
        uint64_t triggers = 0;

        [[nodiscard]] uint64_t total() const noexcept { return events + frames + imu + triggers; }

        // What was added since `earlier`, a count taken before this one.
        [[nodiscard]] Overwrites since(const Overwrites &earlier) const noexcept {
            return {events - earlier.events, frames - earlier.frames, imu - earlier.imu, triggers - earlier.triggers};
        }
    };

    // What the rings overwrote, and batches refused because their time base was replaced.
    struct Losses {
        Overwrites overwritten;
        uint64_t staleBatches = 0;
    };

    SortedPacketBuffers() = default;
    SortedPacketBuffers(const SortedPacketBuffers &) = delete;
    SortedPacketBuffers &operator=(const SortedPacketBuffers &) = delete;

    // Holds the buffers' lock for a scope, for a device whose own queues it guards: such a device stores, clears
    // and numbers its entries with the ...NLCK operations below while it holds one.
    class EK_SCOPED_CAPABILITY Lock {
    public:
        explicit Lock(const SortedPacketBuffers &buffers) EK_ACQUIRE(buffers.mutex_) : buffers_(buffers) {
            buffers_.mutex_.lock();
        }
        ~Lock() EK_RELEASE() { buffers_.mutex_.unlock(); }
        Lock(const Lock &) = delete;
        Lock &operator=(const Lock &) = delete;

    private:
        const SortedPacketBuffers &buffers_;
    };

    // Names the buffers' lock in the annotations of data a device guards with it; it cannot be taken through this.
    [[nodiscard]] const Mutex &capability() const EK_RETURN_CAPABILITY(mutex_) { return mutex_; }

    // Stores one committed batch: its events as one entry, each frame as one entry, its IMU samples and its triggers
    // as one entry each; empty lists store nothing. Power measurements and custom records are not kept here (a
    // device that produces them takes them out first). A batch built on an offset that has been replaced since is
    // dropped whole.
    void acceptData(parser::ParsedData data) {
        MutexLock lock(mutex_);
        acceptDataNLCK(std::move(data));
    }

    void acceptDataNLCK(parser::ParsedData data) EK_REQUIRES(mutex_) {
        if (data.stale()) {
            ++losses_.staleBatches;
            return;
        }
        if (!data.events.empty()) {
            push(events_, losses_.overwritten.events, std::move(data.events));
        }
        for (Frame &frame : data.frames) {
            push(frames_, losses_.overwritten.frames, std::move(frame));
        }
        if (!data.imu.empty()) {
            push(imu_, losses_.overwritten.imu, std::move(data.imu));
        }
        if (!data.triggers.empty()) {
            push(triggers_, losses_.overwritten.triggers, std::move(data.triggers));
        }
    }

    // The oldest event batch, as the packet it becomes.
    std::optional<EventPacket> popEventPacket() {
        std::optional<std::vector<Event>> events = popEvents();
        if (!events) {
            return std::nullopt;
        }
        return EventPacket{std::move(*events)};
    }

    std::optional<std::vector<Event>> popEvents() {
        MutexLock lock(mutex_);
        return pop(events_, lastEventTimestamp_);
    }

    std::optional<Frame> popFrame() {
        MutexLock lock(mutex_);
        return pop(frames_, lastFrameTimestamp_);
    }

    std::optional<std::vector<IMU>> popImu() {
        MutexLock lock(mutex_);
        return pop(imu_, lastImuTimestamp_);
    }

    std::optional<std::vector<Trigger>> popTriggers() {
        MutexLock lock(mutex_);
        return pop(triggers_, lastTriggerTimestamp_);
    }

    // Drops everything queued (a new time base started); the sequence keeps counting.
    void clear() {
        MutexLock lock(mutex_);
        clearNLCK();
    }

    void clearNLCK() EK_REQUIRES(mutex_) {
        events_.clear();
        frames_.clear();
        imu_.clear();
        triggers_.clear();
        lastEventTimestamp_ = -1;
        lastFrameTimestamp_ = -1;
        lastImuTimestamp_ = -1;
        lastTriggerTimestamp_ = -1;
    }

    // Timestamps of the newest element handed out from each ring since the last clear; -1 when none.
    struct LastTimestamps {
        int64_t events = -1;
        int64_t frames = -1;
        int64_t imu = -1;
        int64_t triggers = -1;
    };

    LastTimestamps lastTimestamps() const {
        MutexLock lock(mutex_);
        return {lastEventTimestamp_, lastFrameTimestamp_, lastImuTimestamp_, lastTriggerTimestamp_};
    }

    Losses losses() const {
        MutexLock lock(mutex_);
        return losses_;
    }

    // Sequence numbers of the queued entries, oldest first, per ring.
    struct Sequences {
        std::vector<uint64_t> events;
        std::vector<uint64_t> frames;
        std::vector<uint64_t> imu;
        std::vector<uint64_t> triggers;
    };

    Sequences sequences() const {
        MutexLock lock(mutex_);
        return {sequencesOf(events_), sequencesOf(frames_), sequencesOf(imu_), sequencesOf(triggers_)};
    }

    // The sequence number the next entry gets.
    [[nodiscard]] uint64_t packetSequence() const {
        MutexLock lock(mutex_);
        return packetSequence_;
    }

    // Takes the next sequence number, for an entry of a device's own queue.
    uint64_t nextSequenceNLCK() EK_REQUIRES(mutex_) { return packetSequence_++; }

private:
    template <typename T>
    using Ring = boost::circular_buffer<Entry<T>>;

    template <typename T>
    void push(Ring<T> &ring, uint64_t &overwrites, T &&payload) EK_REQUIRES(mutex_) {
        if (ring.full()) {
            ++overwrites;
        }
        ring.push_back(Entry<T>{nextSequenceNLCK(), std::move(payload)});
    }

    template <typename T>
    static std::optional<T> pop(Ring<T> &ring, int64_t &lastTimestamp) {
        if (ring.empty()) {
            return std::nullopt;
        }
        std::optional<T> payload(std::move(ring.front().payload));
        ring.pop_front();
        lastTimestamp = newestTimestamp(*payload);
        return payload;
    }

    static int64_t newestTimestamp(const Frame &frame) noexcept { return frame.timestamp; }

    template <typename T>
    static int64_t newestTimestamp(const std::vector<T> &batch) noexcept {
        return batch.back().timestamp;
    }

    template <typename T>
    static std::vector<uint64_t> sequencesOf(const Ring<T> &ring) {
        std::vector<uint64_t> found;
        found.reserve(ring.size());
        for (const Entry<T> &entry : ring) {
            found.push_back(entry.sequence);
        }
        return found;
    }

    mutable Mutex mutex_;
    uint64_t packetSequence_ EK_GUARDED_BY(mutex_) = 0;
    Ring<std::vector<Event>> events_ EK_GUARDED_BY(mutex_){RING_CAPACITY};
    Ring<Frame> frames_ EK_GUARDED_BY(mutex_){RING_CAPACITY};
    Ring<std::vector<IMU>> imu_ EK_GUARDED_BY(mutex_){RING_CAPACITY};
    Ring<std::vector<Trigger>> triggers_ EK_GUARDED_BY(mutex_){RING_CAPACITY};
    int64_t lastEventTimestamp_ EK_GUARDED_BY(mutex_) = -1;
    int64_t lastFrameTimestamp_ EK_GUARDED_BY(mutex_) = -1;
    int64_t lastImuTimestamp_ EK_GUARDED_BY(mutex_) = -1;
    int64_t lastTriggerTimestamp_ EK_GUARDED_BY(mutex_) = -1;
    Losses losses_ EK_GUARDED_BY(mutex_);
};

} // namespace ek::io::camera
