#pragma once

// A read-only view on a run of events of a shared event packet. The timestamps of the run's ends are cached so
// that a store finds events by time without reading packets.

#include <cstdint>
#include <memory>
#include <stdexcept>
#include <utility>

namespace ek {

template <class EventType, class EventPacketType>
class AddressableEventStorage;

template <class EventType, class EventPacketType>
class PartialEventData {
public:
    using PacketPointer = std::shared_ptr<const EventPacketType>;
    using const_iterator = const EventType *;

    // The whole packet; a null packet gives an empty view. Such a view is full: only a store's own shards
    // ever grow (see `capacity`).
    explicit PartialEventData(PacketPointer packet) : packet_(std::move(packet)) {
        if (packet_) {
            length_ = packet_->elements.size();
        }
        capacity_ = length_;
        if (length_ > 0) {
            lowestTime_ = packet_->elements.front().timestamp;
            highestTime_ = packet_->elements.back().timestamp;
        }
    }

    // Index, in the packet, of the view's first event.
    [[nodiscard]] uint64_t start() const noexcept { return start_; }
    [[nodiscard]] uint64_t length() const noexcept { return length_; }
    [[nodiscard]] bool isEmpty() const noexcept { return length_ == 0; }
    // Events the view can hold counted from its start: its length, except for the shard a store is filling
    // one event at a time.
    [[nodiscard]] uint64_t capacity() const noexcept { return capacity_; }
    // Timestamp of the first event; 0 once the view is empty.
    [[nodiscard]] int64_t lowestTime() const noexcept { return lowestTime_; }
    // Timestamp of the last event; 0 once the view is empty.
    [[nodiscard]] int64_t highestTime() const noexcept { return highestTime_; }
    [[nodiscard]] const PacketPointer &packet() const noexcept { return packet_; }

    [[nodiscard]] const_iterator begin() const noexcept {
        return packet_ ? packet_->elements.data() + start_ : nullptr;
    }
    [[nodiscard]] const_iterator end() const noexcept { return begin() + length_; }
    // Unchecked, like a vector's.
    [[nodiscard]] const EventType &operator[](uint64_t index) const noexcept { return begin()[index]; }

    void trimFront(uint64_t count) {
        if (count > length_) {
            throw std::range_error("Can not slice more than length from PartialEventData.");
        }
        start_ += count;
        length_ -= count;
        capacity_ -= count;
        if (length_ > 0) {
            lowestTime_ = (*this)[0].timestamp;
        } else {
            lowestTime_ = 0;
            highestTime_ = 0;
        }
    }

    void trimBack(uint64_t count) {
        if (count > length_) {
            throw std::range_error("Can not slice more than length from PartialEventData.");
        }
        if (count > 0) {
            length_ -= count;
            // The events cut off are still in the packet: growing into them would overwrite them.
            capacity_ = length_;
        }
        if (length_ > 0) {
            highestTime_ = (*this)[length_ - 1].timestamp;
        } else {
            lowestTime_ = 0;
            highestTime_ = 0;
        }
    }

private:
    friend class AddressableEventStorage<EventType, EventPacketType>;

    // A fresh shard that a store fills itself, holding its first event.
    PartialEventData(std::shared_ptr<EventPacketType> shard, uint64_t capacity)
        : PartialEventData(PacketPointer(std::move(shard))) {
        capacity_ = capacity;
    }

    // Appends after the last event when the view may grow: it is a shard with room left, it reaches the end of
    // its packet, and nothing else holds the packet, so no other view or thread can observe the change. The
    // packet then was created mutable by the store (views of outside packets never have room).
    bool appendInPlace(const EventType &event) {
        if (length_ >= capacity_ || packet_.use_count() != 1 || start_ + length_ != packet_->elements.size()) {
            return false;
        }
        const_cast<EventPacketType &>(*packet_).elements.push_back(event);
        if (length_ == 0) {
            lowestTime_ = event.timestamp;
        }
        ++length_;
        highestTime_ = event.timestamp;
        return true;
    }

    uint64_t start_{0};
    uint64_t length_{0};
    int64_t lowestTime_{0};
    int64_t highestTime_{0};
    PacketPointer packet_;
    uint64_t capacity_{0};
};

} // namespace ek
