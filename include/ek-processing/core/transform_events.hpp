#pragma once

// Moving events to new pixel coordinates and keeping those that land in the area, fast: filters and geometric
// transformations keep or drop events in patterns no branch predictor follows. The new coordinates of a block of
// events are computed first, in a loop the compiler vectorises, and the kept events are then written out without a
// branch per event.

#include "ek-processing/data/event.hpp"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <vector>

namespace ek {

// Where an event goes, and whether it is kept. 32-bit fields, so that a block of them is computed in vectors.
struct EventPlace {
    int32_t x;
    int32_t y;
    int32_t kept;
};

namespace detail {

// Two 8-byte stores in the event's stored layout (little-endian: x, y, polarity, zero bytes): the field by field
// assignment takes six, and stores are what the writing loop waits for.
inline void writeEvent(Event &event, int64_t timestamp, int32_t x, int32_t y, bool polarity) noexcept {
    const uint64_t coordinates = static_cast<uint64_t>(static_cast<uint16_t>(x)) |
                                 (static_cast<uint64_t>(static_cast<uint16_t>(y)) << 16) |
                                 (static_cast<uint64_t>(polarity) << 32);
    auto *bytes = reinterpret_cast<unsigned char *>(&event);
    std::memcpy(bytes, &timestamp, sizeof(timestamp));
    std::memcpy(bytes + offsetof(Event, x), &coordinates, sizeof(coordinates));
}

} // namespace detail

// Appends to `out`, in order, the events for which `place(event)` says kept, with its coordinates (narrowed to
// 16 bits), the event's timestamp and its polarity as 0 or 1. `place` must compute a dropped event's coordinates
// without undefined behaviour as well, and should not branch on the event.
template <typename Place>
void placeEvents(std::span<const Event> events, std::vector<Event> &out, Place place) {
    constexpr size_t BLOCK = 256;
    int32_t xs[BLOCK];
    int32_t ys[BLOCK];
    int32_t kept[BLOCK];

    const size_t start = out.size();
    out.resize(start + events.size());
    // A dropped event's slot is taken by the next one.
    Event *next = out.data() + start;
    for (size_t first = 0; first < events.size(); first += BLOCK) {
        const Event *block = events.data() + first;
        const size_t count = std::min(BLOCK, events.size() - first);
        for (size_t i = 0; i < count; i++) {
            const EventPlace placed = place(block[i]);
            xs[i] = placed.x;
            ys[i] = placed.y;
            kept[i] = placed.kept;
        }
        for (size_t i = 0; i < count; i++) {
            *next =
                Event{block[i].timestamp, static_cast<int16_t>(xs[i]), static_cast<int16_t>(ys[i]), isOn(block[i]), {}};
            next += kept[i];
        }
    }
    out.resize(static_cast<size_t>(next - out.data()));
}

} // namespace ek
