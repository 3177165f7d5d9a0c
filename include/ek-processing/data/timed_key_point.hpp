#pragma once

// Image key points with timestamps, the system's "TKPS" data.

#include "ek-processing/data/geometry.hpp"

#include <cstdint>
#include <vector>

namespace ek {

// The members of an OpenCV key point, then the timestamp.
struct TimedKeyPoint {
    // Position in the image.
    Point2f point;
    float size{0.0F};
    float angle{0.0F};
    float response{0.0F};
    int32_t octave{0};
    int32_t classId{0};
    // Microseconds.
    int64_t timestamp{0};

    bool operator==(const TimedKeyPoint &) const = default;
};

// "TKPS": key points in non-decreasing timestamp order.
struct TimedKeyPointPacket {
    std::vector<TimedKeyPoint> elements;

    bool operator==(const TimedKeyPointPacket &) const = default;
};

} // namespace ek
