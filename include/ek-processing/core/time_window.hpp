#pragma once

// A span of stream time handed to slice consumers: where a slice begins and where it ends.

#include <cstdint>

namespace ek {

struct TimeWindow {
    // Microseconds.
    int64_t startTime{0};
    // Microseconds. Exclusive for the windows of a time-based slicing job; the timestamp of the last event,
    // included, for the time span of a store.
    int64_t endTime{0};

    bool operator==(const TimeWindow &) const = default;
};

} // namespace ek
