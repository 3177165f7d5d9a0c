#pragma once

// Moving events to new pixel coordinates and keeping those that land in the area, fast: filters and geometric
// transformations keep or drop events in patterns no branch predictor follows. A block of events is read apart into
// arrays of coordinates and polarities, the new coordinates of the whole block are computed over those arrays in a
// loop the compiler vectorises, and the kept events are then written out without a branch per event.

#include "ek-processing/core/vector_instructions.hpp"
#include "ek-processing/data/event.hpp"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <span>
#include <vector>

#if EK_HAS_AVX2_VARIANTS
#include <immintrin.h>
#endif

namespace ek {

// Where an event goes, and whether it is kept. 32-bit fields, so that a block of them is computed in vectors.
struct EventPlace {
    int32_t x;
    int32_t y;
    int32_t kept;
};

namespace detail {

// Events handled at a time: their arrays stay in the cache nearest the core.
inline constexpr size_t EVENT_BLOCK = 256;

// A block of events read apart, and what is written back: 32-bit lanes, so that every step over them is a plain
// loop over arrays. Within each whole group of eight events that the AVX2 copy reads, the order is 0, 2, 4, 6, 1, 3,
// 5, 7 (what its shuffles give without crossing the halves of a register), and its writing step undoes it; the
// plain copy keeps the events' order. Steps in between work lane by lane and do not care.
struct EventLanes {
    // x in the low 16 bits, y in the high ones, as stored.
    uint32_t coordinates[EVENT_BLOCK];
    // Polarity, 0 or 1.
    uint32_t on[EVENT_BLOCK];
    // New coordinates, laid out as `coordinates`.
    uint32_t moved[EVENT_BLOCK];
    // How far the write position moves past the event: the size of an event for one written out, 0 for one dropped.
    uint32_t advance[EVENT_BLOCK];
};

// x and y of a stored event, as its two 16-bit halves.
inline int16_t laneX(uint32_t coordinates) noexcept {
    return static_cast<int16_t>(coordinates & 0xFFFFU);
}
inline int16_t laneY(uint32_t coordinates) noexcept {
    return static_cast<int16_t>(coordinates >> 16);
}

// Events `from` to `count` of a block.
inline void readLanesPlain(const Event *events, size_t from, size_t count, EventLanes &lanes) {
    for (size_t i = from; i < count; i++) {
        // Bytes 8 to 15 as stored (little-endian: x, y, polarity, zero bytes).
        uint64_t stored = 0;
        std::memcpy(&stored, &events[i].x, sizeof(stored));
        lanes.coordinates[i] = static_cast<uint32_t>(stored);
        lanes.on[i] = static_cast<uint32_t>((stored & 0xFF'0000'0000ULL) != 0);
    }
}

// Writes events `from` to `count` of a block from `next` on, each as read with its moved coordinates and its
// polarity as 0 or 1, a dropped one overwritten by the next; returns the write position after the last.
inline unsigned char *writeLanesPlain(const Event *events, size_t from, size_t count, const EventLanes &lanes,
                                      unsigned char *next) {
    for (size_t i = from; i < count; i++) {
        const uint64_t stored = lanes.moved[i] | (static_cast<uint64_t>(lanes.on[i]) << 32);
        std::memcpy(next, &events[i].timestamp, sizeof(int64_t));
        std::memcpy(next + offsetof(Event, x), &stored, sizeof(stored));
        next += lanes.advance[i];
    }
    return next;
}

#if EK_HAS_AVX2_VARIANTS
// Eight events (128 bytes) at a time: their coordinate and polarity words picked out with two rounds of shuffles
// within the halves of the registers; the rest plainly.
EK_TARGET_AVX2 inline void readLanesAvx2(const Event *events, size_t count, EventLanes &lanes) {
    size_t i = 0;
    for (; i + 8 <= count; i += 8) {
        const auto *from = reinterpret_cast<const float *>(events + i);
        // Two events a register, as 32-bit words: timestamp, timestamp, coordinates, polarity.
        const __m256 first = _mm256_loadu_ps(from);
        const __m256 second = _mm256_loadu_ps(from + 8);
        const __m256 third = _mm256_loadu_ps(from + 16);
        const __m256 fourth = _mm256_loadu_ps(from + 24);
        // Coordinates and polarity of events 0, 2 | 1, 3, and of 4, 6 | 5, 7.
        const __m256 low = _mm256_shuffle_ps(first, second, _MM_SHUFFLE(3, 2, 3, 2));
        const __m256 high = _mm256_shuffle_ps(third, fourth, _MM_SHUFFLE(3, 2, 3, 2));
        const __m256i coordinates = _mm256_castps_si256(_mm256_shuffle_ps(low, high, _MM_SHUFFLE(2, 0, 2, 0)));
        const __m256i polarity = _mm256_castps_si256(_mm256_shuffle_ps(low, high, _MM_SHUFFLE(3, 1, 3, 1)));
        const __m256i off =
            _mm256_cmpeq_epi32(_mm256_and_si256(polarity, _mm256_set1_epi32(0xFF)), _mm256_setzero_si256());
        _mm256_storeu_si256(reinterpret_cast<__m256i *>(lanes.coordinates + i), coordinates);
        _mm256_storeu_si256(reinterpret_cast<__m256i *>(lanes.on + i), _mm256_andnot_si256(off, _mm256_set1_epi32(1)));
    }
    readLanesPlain(events, i, count, lanes);
}

// Eight events at a time: each event's record built in a register from the one read (its timestamp) and its new
// word, and written with one 16-byte store; the rest plainly.
EK_TARGET_AVX2 inline unsigned char *writeLanesAvx2(const Event *events, size_t count, const EventLanes &lanes,
                                                    unsigned char *next) {
    size_t i = 0;
    for (; i + 8 <= count; i += 8) {
        const __m256i moved = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(lanes.moved + i));
        const __m256i on = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(lanes.on + i));
        // The stored words from x on of events 0, 2 | 1, 3, and of 4, 6 | 5, 7.
        const __m256i low = _mm256_unpacklo_epi32(moved, on);
        const __m256i high = _mm256_unpackhi_epi32(moved, on);
        const auto *from = reinterpret_cast<const __m256i *>(events + i);
        // Events 0 | 1, 2 | 3, 4 | 5, 6 | 7: the timestamps read, the words new.
        const __m256i events01 = _mm256_blend_epi32(_mm256_loadu_si256(from), _mm256_unpacklo_epi64(low, low), 0xCC);
        const __m256i events23 =
            _mm256_blend_epi32(_mm256_loadu_si256(from + 1), _mm256_unpackhi_epi64(low, low), 0xCC);
        const __m256i events45 =
            _mm256_blend_epi32(_mm256_loadu_si256(from + 2), _mm256_unpacklo_epi64(high, high), 0xCC);
        const __m256i events67 =
            _mm256_blend_epi32(_mm256_loadu_si256(from + 3), _mm256_unpackhi_epi64(high, high), 0xCC);
        // Lane j of the arrays holds event 0, 2, 4, 6, 1, 3, 5, 7 for j = 0 to 7.
        const uint32_t *advance = lanes.advance + i;
        const auto write = [&next](__m128i event, uint32_t bytes) {
            _mm_storeu_si128(reinterpret_cast<__m128i *>(next), event);
            next += bytes;
        };
        write(_mm256_castsi256_si128(events01), advance[0]);
        write(_mm256_extracti128_si256(events01, 1), advance[4]);
        write(_mm256_castsi256_si128(events23), advance[1]);
        write(_mm256_extracti128_si256(events23, 1), advance[5]);
        write(_mm256_castsi256_si128(events45), advance[2]);
        write(_mm256_extracti128_si256(events45, 1), advance[6]);
        write(_mm256_castsi256_si128(events67), advance[3]);
        write(_mm256_extracti128_si256(events67, 1), advance[7]);
    }
    return writeLanesPlain(events, i, count, lanes, next);
}
#endif

// Reading and writing a block with the AVX2 steps (WIDE) or the plain ones.
template <bool WIDE>
void readLanes(const Event *events, size_t count, EventLanes &lanes) {
#if EK_HAS_AVX2_VARIANTS
    if constexpr (WIDE) {
        readLanesAvx2(events, count, lanes);
        return;
    }
#endif
    readLanesPlain(events, 0, count, lanes);
}

template <bool WIDE>
unsigned char *writeLanes(const Event *events, size_t count, const EventLanes &lanes, unsigned char *next) {
#if EK_HAS_AVX2_VARIANTS
    if constexpr (WIDE) {
        return writeLanesAvx2(events, count, lanes, next);
    }
#endif
    return writeLanesPlain(events, 0, count, lanes, next);
}

// The placed events of `events` written from `out` on, kept ones packed to the front; returns how many were kept.
template <bool WIDE, typename Place>
[[gnu::always_inline]] inline size_t placeEventsBody(std::span<const Event> events, Event *out, Place &place) {
    EventLanes lanes;
    auto *const first = reinterpret_cast<unsigned char *>(out);
    auto *next = first;
    for (size_t start = 0; start < events.size(); start += EVENT_BLOCK) {
        const Event *block = events.data() + start;
        const size_t count = std::min(EVENT_BLOCK, events.size() - start);
        readLanes<WIDE>(block, count, lanes);
        for (size_t i = 0; i < count; i++) {
            const uint32_t coordinates = lanes.coordinates[i];
            const EventPlace placed = place(laneX(coordinates), laneY(coordinates));
            lanes.moved[i] = static_cast<uint32_t>(static_cast<uint16_t>(placed.x)) |
                             (static_cast<uint32_t>(static_cast<uint16_t>(placed.y)) << 16);
            lanes.advance[i] = static_cast<uint32_t>(placed.kept) * static_cast<uint32_t>(sizeof(Event));
        }
        next = writeLanes<WIDE>(block, count, lanes, next);
    }
    return static_cast<size_t>(next - first) / sizeof(Event);
}

template <typename Place>
size_t placeEventsPortable(std::span<const Event> events, Event *out, Place &place) {
    return placeEventsBody<false>(events, out, place);
}

template <typename Place>
EK_TARGET_AVX2 size_t placeEventsAvx2(std::span<const Event> events, Event *out, Place &place) {
    return placeEventsBody<true>(events, out, place);
}

// Events appended at a time: a vector is grown by zeroing its new elements, and the room of a part, zeroed just
// before it is written, is still in the cache nearest the core.
inline constexpr size_t APPENDED_PART = 1024;

// Appends to `out`, part after part of `events`, what `write(part, destination)` writes there: at most as many events
// as the part, their count returned, or nothing for a part it refuses. Returns false, with `out` as it was, when a
// part is refused.
template <typename Write>
bool appendInParts(std::span<const Event> events, std::vector<Event> &out, Write write) {
    const size_t start = out.size();
    if (out.capacity() < start + events.size()) {
        out.reserve(std::max(start + events.size(), 2 * out.capacity()));
    }
    size_t end = start;
    for (size_t from = 0; from < events.size(); from += APPENDED_PART) {
        const std::span<const Event> part = events.subspan(from, std::min(APPENDED_PART, events.size() - from));
        out.resize(end + part.size());
        const std::optional<size_t> written = write(part, out.data() + end);
        if (!written) {
            out.resize(start);
            return false;
        }
        end += *written;
    }
    out.resize(end);
    return true;
}

} // namespace detail

// Appends to `out`, in order, the events for which `place(x, y)` of their coordinates says kept (1; dropped 0), with
// the coordinates it gives (narrowed to 16 bits), the event's timestamp and its polarity as 0 or 1. `place` must
// compute a dropped event's coordinates without undefined behaviour as well, and should not branch on them.
template <typename Place>
void placeEvents(std::span<const Event> events, std::vector<Event> &out, Place place) {
    const bool wide = hasAvx2();
    detail::appendInParts(events, out, [&](std::span<const Event> part, Event *destination) {
        return std::optional<size_t>(wide ? detail::placeEventsAvx2(part, destination, place)
                                          : detail::placeEventsPortable(part, destination, place));
    });
}

} // namespace ek
