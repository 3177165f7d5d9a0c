#pragma once

// The time span of an event store, for callers that cannot vouch that the store holds events.

#include "ek-processing/core/time_window.hpp"
#include "ek-processing/exception.hpp"

#include <cstdint>

namespace ek::packets {

enum class Timestamp { START, END };

// Timestamp of the first (START) or last (END) event.
template <Timestamp Which, class Store>
[[nodiscard]] int64_t getPacketTimestamp(const Store &store) {
    if (store.isEmpty()) {
        throw exceptions::InvalidArgument<bool>("Packet can't be empty to access the timestamp!", true);
    }
    if constexpr (Which == Timestamp::START) {
        return store.lowestTime();
    } else {
        return store.highestTime();
    }
}

// {first timestamp, last timestamp}: both ends are timestamps of events in the store, the end included.
template <class Store>
[[nodiscard]] TimeWindow getPacketTimeWindow(const Store &store) {
    if (store.isEmpty()) {
        throw exceptions::InvalidArgument<bool>("Packet can't be empty to access the timestamp!", true);
    }
    return TimeWindow{store.lowestTime(), store.highestTime()};
}

} // namespace ek::packets
