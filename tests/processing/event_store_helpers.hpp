#pragma once

// Building event packets and stores from timestamps, and reading them back, for the event-store and slicer
// tests.

#include <ek-processing/core/addressable_event_storage.hpp>
#include <ek-processing/data/event.hpp>

#include <cstdint>
#include <memory>
#include <vector>

namespace ek::test {

// Events at the given timestamps; x numbers the events from `firstNumber` so every event is told apart.
inline std::shared_ptr<const EventPacket> makePacket(const std::vector<int64_t> &timestamps, int16_t firstNumber = 0) {
    auto packet = std::make_shared<EventPacket>();
    for (const int64_t timestamp : timestamps) {
        packet->elements.push_back(Event{timestamp, firstNumber++, 7, true});
    }
    return packet;
}

inline EventStore makeStore(const std::vector<int64_t> &timestamps, int16_t firstNumber = 0) {
    return EventStore(makePacket(timestamps, firstNumber));
}

// One view per list, added in order.
inline EventStore makeStoreOfViews(const std::vector<std::vector<int64_t>> &views) {
    EventStore store;
    int16_t number = 0;
    for (const auto &timestamps : views) {
        store.add(makeStore(timestamps, number));
        number = static_cast<int16_t>(number + static_cast<int16_t>(timestamps.size()));
    }
    return store;
}

inline std::vector<int64_t> timestampsOf(const EventStore &store) {
    std::vector<int64_t> timestamps;
    for (const Event &event : store) {
        timestamps.push_back(event.timestamp);
    }
    return timestamps;
}

inline std::vector<Event> eventsOf(const EventStore &store) {
    return {store.begin(), store.end()};
}

} // namespace ek::test
