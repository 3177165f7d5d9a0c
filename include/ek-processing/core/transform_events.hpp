#pragma once

// Moving events to new pixel coordinates and keeping those that land in the area, fast: filters and geometric
// transformations keep or drop events in patterns no branch predictor follows. The new coordinates of a block of
// events are computed first, in a loop the compiler vectorises, and the kept events are then written out without a
// branch per event.

#include "ek-processing/core/vector_instructions.hpp"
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

// The placed events of `events` written from `out` on, kept ones packed to the front; returns how many were kept.
// Blocks of events: first the new coordinates and the stored form of every event of a block, in a loop the compiler
// vectorises (each event's coordinates and polarity read as one 8-byte word, which it gathers into vectors with
// few instructions), then every event written with two 8-byte stores, a dropped one overwritten by the next. The
// second loop has no branch and no dependency but the write position.
template <typename Place>
[[gnu::always_inline]] inline size_t placeEventsBody(std::span<const Event> events, Event *out, Place &place) {
    constexpr size_t BLOCK = 256;
    // Bytes 8 to 15 of each event as stored (little-endian: x, y, polarity, zero bytes), and how far the write
    // position moves past it: the size of an event or nothing.
    uint64_t words[BLOCK];
    uint32_t advance[BLOCK];

    auto *const first = reinterpret_cast<unsigned char *>(out);
    auto *next = first;
    for (size_t start = 0; start < events.size(); start += BLOCK) {
        const Event *block = events.data() + start;
        const size_t count = std::min(BLOCK, events.size() - start);
        for (size_t i = 0; i < count; i++) {
            uint64_t stored = 0;
            std::memcpy(&stored, &block[i].x, sizeof(stored));
            const EventPlace placed = place(static_cast<int16_t>(stored), static_cast<int16_t>(stored >> 16));
            words[i] = static_cast<uint64_t>(static_cast<uint16_t>(placed.x)) |
                       (static_cast<uint64_t>(static_cast<uint16_t>(placed.y)) << 16) |
                       (static_cast<uint64_t>((stored & 0xFF'0000'0000ULL) != 0) << 32);
            advance[i] = static_cast<uint32_t>(placed.kept) * static_cast<uint32_t>(sizeof(Event));
        }
        for (size_t i = 0; i < count; i++) {
            std::memcpy(next, &block[i].timestamp, sizeof(int64_t));
            std::memcpy(next + offsetof(Event, x), &words[i], sizeof(uint64_t));
            next += advance[i];
        }
    }
    return static_cast<size_t>(next - first) / sizeof(Event);
}

template <typename Place>
size_t placeEventsPortable(std::span<const Event> events, Event *out, Place &place) {
    return placeEventsBody(events, out, place);
}

template <typename Place>
EK_TARGET_AVX2 size_t placeEventsAvx2(std::span<const Event> events, Event *out, Place &place) {
    return placeEventsBody(events, out, place);
}

} // namespace detail

// Appends to `out`, in order, the events for which `place(x, y)` of their coordinates says kept (1; dropped 0), with
// the coordinates it gives (narrowed to 16 bits), the event's timestamp and its polarity as 0 or 1. `place` must
// compute a dropped event's coordinates without undefined behaviour as well, and should not branch on them.
template <typename Place>
void placeEvents(std::span<const Event> events, std::vector<Event> &out, Place place) {
    const size_t start = out.size();
    out.resize(start + events.size());
    Event *const first = out.data() + start;
    const size_t kept =
        hasAvx2() ? detail::placeEventsAvx2(events, first, place) : detail::placeEventsPortable(events, first, place);
    out.resize(start + kept);
}

} // namespace ek
