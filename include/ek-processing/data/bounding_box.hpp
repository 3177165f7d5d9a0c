#pragma once

// Bounding boxes for object tracking, the system's "BBOX" data.

#include <cstdint>
#include <string>
#include <vector>

namespace ek {

struct BoundingBox {
    // Microseconds.
    int64_t timestamp{0};
    // The four numbers that place the box; their convention is the producer's.
    float coordinate1{0.0F};
    float coordinate2{0.0F};
    float coordinate3{0.0F};
    float coordinate4{0.0F};
    // Carried unchanged (typically a confidence).
    float extraValue{0.0F};
    std::string label;

    bool operator==(const BoundingBox &) const = default;
};

// "BBOX": boxes in non-decreasing timestamp order.
struct BoundingBoxPacket {
    std::vector<BoundingBox> elements;

    bool operator==(const BoundingBoxPacket &) const = default;
};

} // namespace ek
