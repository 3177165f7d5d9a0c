#pragma once

// Events for the filter tests: single events written compactly, and random streams whose coordinates also fall
// outside the pixel array.

#include <ek-processing/data/event.hpp>

#include <cstddef>
#include <cstdint>
#include <limits>
#include <random>
#include <vector>

namespace ek::test {

inline Event on(int64_t timestamp, int16_t x, int16_t y) {
    return Event{timestamp, x, y, true, {}};
}

inline Event off(int64_t timestamp, int16_t x, int16_t y) {
    return Event{timestamp, x, y, false, {}};
}

// `count` ON events at pixel (0, 0), one per µs from `start`.
inline std::vector<Event> eventsAtTimes(int64_t start, size_t count) {
    std::vector<Event> events;
    for (size_t i = 0; i < count; i++) {
        events.push_back(on(start + static_cast<int64_t>(i), 0, 0));
    }
    return events;
}

// Random events around a sizeX x sizeY array: mostly inside, some up to 20 pixels beyond every border, a few at the
// 16-bit extremes.
inline std::vector<Event> eventsAround(int32_t sizeX, int32_t sizeY, size_t count, uint64_t seed) {
    std::mt19937_64 random(seed);
    std::uniform_int_distribution<int32_t> column(-20, sizeX + 19);
    std::uniform_int_distribution<int32_t> row(-20, sizeY + 19);
    std::vector<Event> events;
    int64_t timestamp = 1'000;
    for (size_t i = 0; i < count; i++) {
        timestamp += static_cast<int64_t>(random() % 50);
        Event event{timestamp,
                    static_cast<int16_t>(column(random)),
                    static_cast<int16_t>(row(random)),
                    (random() & 1U) != 0,
                    {}};
        if (i % 997 == 0) {
            event.x = (i % 2 == 0) ? std::numeric_limits<int16_t>::min() : std::numeric_limits<int16_t>::max();
        }
        events.push_back(event);
    }
    return events;
}

} // namespace ek::test
