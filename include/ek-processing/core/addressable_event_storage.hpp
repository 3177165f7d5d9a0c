#pragma once

// The processing library's container of events in time order. It is made of shared views on event packets, so
// storing, concatenating and slicing a stream copy views, never events. Events are addressed by index across
// all views and are cut out by index or by time.

#include "ek-processing/core/partial_event_data.hpp"
#include "ek-processing/data/event.hpp"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <memory>
#include <stdexcept>
#include <utility>
#include <vector>

namespace ek {

template <class EventType, class EventPacketType>
class AddressableEventStorage {
public:
    using Partial = PartialEventData<EventType, EventPacketType>;
    using PacketPointer = typename Partial::PacketPointer;

    // Events appended one at a time go into shards of this many events.
    static constexpr uint64_t DEFAULT_SHARD_CAPACITY = 10000;

    // Reads the events view after view. Appending to the store invalidates its iterators.
    class const_iterator {
    public:
        using iterator_category = std::forward_iterator_tag;
        using value_type = EventType;
        using difference_type = std::ptrdiff_t;
        using pointer = const EventType *;
        using reference = const EventType &;

        const_iterator() = default;

        reference operator*() const noexcept { return *current_; }
        pointer operator->() const noexcept { return current_; }

        const_iterator &operator++() noexcept {
            ++current_;
            if (current_ == viewEnd_) {
                ++partial_;
                settle();
            }
            return *this;
        }

        const_iterator operator++(int) noexcept {
            const_iterator previous = *this;
            ++*this;
            return previous;
        }

        bool operator==(const const_iterator &other) const noexcept {
            return partial_ == other.partial_ && current_ == other.current_;
        }

    private:
        friend class AddressableEventStorage;

        const_iterator(const Partial *partial, const Partial *partialsEnd) noexcept
            : partial_(partial), partialsEnd_(partialsEnd) {
            settle();
        }

        // Moves onto the first event at or after `partial_`, or onto the end position.
        void settle() noexcept {
            while (partial_ != partialsEnd_ && partial_->isEmpty()) {
                ++partial_;
            }
            if (partial_ == partialsEnd_) {
                current_ = nullptr;
                viewEnd_ = nullptr;
            } else {
                current_ = partial_->begin();
                viewEnd_ = partial_->end();
            }
        }

        const Partial *partial_{nullptr};
        const Partial *partialsEnd_{nullptr};
        const EventType *current_{nullptr};
        const EventType *viewEnd_{nullptr};
    };

    using iterator = const_iterator;

    AddressableEventStorage() = default;

    // One view on the whole packet; a null or empty packet gives an empty store.
    explicit AddressableEventStorage(PacketPointer packet, uint64_t shardCapacity = DEFAULT_SHARD_CAPACITY)
        : shardCapacity_(std::max<uint64_t>(shardCapacity, 1)) {
        if (packet && !packet->elements.empty()) {
            partials_.emplace_back(std::move(packet));
            rebuildOffsets();
        }
    }

    // The views as given, in the given order; they are neither checked nor filtered.
    explicit AddressableEventStorage(std::vector<Partial> partials, uint64_t shardCapacity = DEFAULT_SHARD_CAPACITY)
        : partials_(std::move(partials)), shardCapacity_(std::max<uint64_t>(shardCapacity, 1)) {
        rebuildOffsets();
    }

    [[nodiscard]] uint64_t size() const noexcept { return size_; }
    [[nodiscard]] bool isEmpty() const noexcept { return size_ == 0; }

    // Timestamp of the first event; 0 for an empty store.
    [[nodiscard]] int64_t lowestTime() const noexcept { return partials_.empty() ? 0 : partials_.front().lowestTime(); }

    // Timestamp of the last event; 0 for an empty store.
    [[nodiscard]] int64_t highestTime() const noexcept {
        return partials_.empty() ? 0 : partials_.back().highestTime();
    }

    [[nodiscard]] const std::vector<Partial> &partials() const noexcept { return partials_; }
    // Store index of each view's first event.
    [[nodiscard]] const std::vector<uint64_t> &offsets() const noexcept { return offsets_; }
    [[nodiscard]] uint64_t shardCapacity() const noexcept { return shardCapacity_; }

    [[nodiscard]] const_iterator begin() const noexcept {
        return const_iterator(partials_.data(), partials_.data() + partials_.size());
    }
    [[nodiscard]] const_iterator end() const noexcept {
        const Partial *partialsEnd = partials_.data() + partials_.size();
        return const_iterator(partialsEnd, partialsEnd);
    }

    [[nodiscard]] const EventType &at(uint64_t index) const {
        if (index >= size_) {
            throw std::out_of_range("Index exceeds EventStore range");
        }
        const std::size_t view = viewOfIndex(index);
        return partials_[view][index - offsets_[view]];
    }

    // Appends the events of `other`, sharing its packets. Its first event may not be earlier than the last one
    // stored (than 0 in an empty store); on refusal this store is left as it was.
    void add(const AddressableEventStorage &other) {
        if (other.isEmpty()) {
            return;
        }
        if (other.lowestTime() < referenceTime()) {
            throw std::out_of_range("Tried adding event store to store out of order.");
        }
        // Counted first and reserved, so that adding a store to itself reads a stable list.
        const std::size_t count = other.partials_.size();
        partials_.reserve(partials_.size() + count);
        offsets_.reserve(offsets_.size() + count);
        for (std::size_t i = 0; i < count; ++i) {
            const Partial &partial = other.partials_[i];
            offsets_.push_back(size_);
            size_ += partial.length();
            partials_.push_back(partial);
        }
    }

    // Appends one event, into the last shard while it is this store's alone and has room, else into a new
    // shard of `shardCapacity` events. Same order rule as `add`.
    void push_back(const EventType &event) {
        if (event.timestamp < referenceTime()) {
            throw std::out_of_range("Tried adding event to store out of order.");
        }
        if (partials_.empty() || !partials_.back().appendInPlace(event)) {
            auto shard = std::make_shared<EventPacketType>();
            shard->elements.push_back(event);
            partials_.push_back(Partial(std::move(shard), shardCapacity_));
            offsets_.push_back(size_);
        }
        ++size_;
    }

    template <class... Args>
    void emplace_back(Args &&...args) {
        push_back(EventType{std::forward<Args>(args)...});
    }

    // The events at indices start to start + length - 1.
    [[nodiscard]] AddressableEventStorage slice(uint64_t start, uint64_t length) const {
        // Written so that no sum can wrap around.
        if (start > size_ || length > size_ - start) {
            throw std::range_error("Slice exceeds EventStore range");
        }
        if (length == 0) {
            return emptyLike();
        }
        const uint64_t stop = start + length;

        const auto firstOffset = std::prev(std::upper_bound(offsets_.begin(), offsets_.end(), start));
        const auto stopOffset = std::lower_bound(firstOffset, offsets_.end(), stop);
        const auto first = static_cast<std::size_t>(firstOffset - offsets_.begin());
        const auto last = static_cast<std::size_t>(stopOffset - offsets_.begin()) - 1;

        std::vector<Partial> copies(partials_.begin() + static_cast<std::ptrdiff_t>(first),
                                    partials_.begin() + static_cast<std::ptrdiff_t>(last + 1));
        copies.front().trimFront(start - offsets_[first]);
        copies.back().trimBack(offsets_[last] + partials_[last].length() - stop);
        dropEmptyEnds(copies);
        return AddressableEventStorage(std::move(copies), shardCapacity_);
    }

    // The events from index start on.
    [[nodiscard]] AddressableEventStorage slice(uint64_t start) const {
        if (start > size_) {
            throw std::range_error("Slice exceeds EventStore range");
        }
        return slice(start, size_ - start);
    }

    // The events with startTime <= timestamp < endTime.
    [[nodiscard]] AddressableEventStorage sliceByTime(int64_t startTime, int64_t endTime) const {
        uint64_t endIndex = 0;
        return sliceByTime(startTime, endTime, endIndex);
    }

    // As above; `endIndex` receives the index of the first event at or after endTime (the size when there is
    // none), or 0 when no view overlaps the window.
    [[nodiscard]] AddressableEventStorage sliceByTime(int64_t startTime, int64_t endTime, uint64_t &endIndex) const {
        endIndex = 0;
        const auto firstView = std::partition_point(
            partials_.begin(), partials_.end(), [startTime](const Partial &p) { return p.highestTime() < startTime; });
        const auto stopView = std::partition_point(partials_.begin(), partials_.end(),
                                                   [endTime](const Partial &p) { return p.lowestTime() < endTime; });
        if (firstView >= stopView) {
            return emptyLike();
        }

        std::vector<Partial> copies(firstView, stopView);
        uint64_t total = 0;
        for (const Partial &partial : copies) {
            total += partial.length();
        }
        if (total == 0) {
            return emptyLike();
        }

        // Views wholly inside the window need no search of their events.
        copies.front().trimFront(eventsBefore(copies.front(), startTime));
        const uint64_t droppedBack = copies.back().length() - eventsBefore(copies.back(), endTime);
        copies.back().trimBack(droppedBack);
        dropEmptyEnds(copies);

        endIndex = offsets_[static_cast<std::size_t>(firstView - partials_.begin())] + total - droppedBack;
        return AddressableEventStorage(std::move(copies), shardCapacity_);
    }

    // Index of the first event with a timestamp at or after `time`; the size when there is none.
    [[nodiscard]] uint64_t firstIndexAtOrAfter(int64_t time) const {
        const auto view = std::partition_point(partials_.begin(), partials_.end(),
                                               [time](const Partial &p) { return p.highestTime() < time; });
        if (view == partials_.end()) {
            return size_;
        }
        return offsets_[static_cast<std::size_t>(view - partials_.begin())] + eventsBefore(*view, time);
    }

private:
    // An empty store refuses events earlier than 0.
    [[nodiscard]] int64_t referenceTime() const noexcept { return isEmpty() ? 0 : highestTime(); }

    [[nodiscard]] AddressableEventStorage emptyLike() const {
        AddressableEventStorage empty;
        empty.shardCapacity_ = shardCapacity_;
        return empty;
    }

    // Number of leading events of the view that are earlier than `time`.
    static uint64_t eventsBefore(const Partial &partial, int64_t time) {
        const auto found = std::partition_point(partial.begin(), partial.end(),
                                                [time](const EventType &event) { return event.timestamp < time; });
        return static_cast<uint64_t>(found - partial.begin());
    }

    static void dropEmptyEnds(std::vector<Partial> &copies) {
        if (!copies.empty() && copies.back().isEmpty()) {
            copies.pop_back();
        }
        if (!copies.empty() && copies.front().isEmpty()) {
            copies.erase(copies.begin());
        }
    }

    // The view holding store index `index` (< size).
    [[nodiscard]] std::size_t viewOfIndex(uint64_t index) const {
        return static_cast<std::size_t>(std::upper_bound(offsets_.begin(), offsets_.end(), index) - offsets_.begin()) -
               1;
    }

    void rebuildOffsets() {
        offsets_.clear();
        offsets_.reserve(partials_.size());
        size_ = 0;
        for (const Partial &partial : partials_) {
            offsets_.push_back(size_);
            size_ += partial.length();
        }
    }

    std::vector<Partial> partials_;
    std::vector<uint64_t> offsets_;
    uint64_t size_{0};
    uint64_t shardCapacity_{DEFAULT_SHARD_CAPACITY};
};

// The store of the system's polarity events.
using EventStore = AddressableEventStorage<Event, EventPacket>;

} // namespace ek
