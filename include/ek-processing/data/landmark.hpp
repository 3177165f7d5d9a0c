#pragma once

// Tracking landmarks, the system's "LMRS" data.

#include "ek-processing/data/geometry.hpp"

#include <cstdint>
#include <string>
#include <vector>

namespace ek {

// One sighting of a landmark.
struct Observation {
    int32_t firstId{0};
    int32_t secondId{0};
    std::string name;
    // Microseconds.
    int64_t timestamp{0};

    bool operator==(const Observation &) const = default;
};

struct Landmark {
    Point3f point;
    int64_t id{0};
    // Microseconds; the landmark's time (not `id`).
    int64_t timestamp{0};
    std::vector<uint8_t> descriptor;
    // Names the kind of `descriptor`.
    std::string descriptorType;
    std::vector<float> covariance;
    std::vector<Observation> observations;

    bool operator==(const Landmark &) const = default;
};

// "LMRS": landmarks in non-decreasing timestamp order.
struct LandmarksPacket {
    std::vector<Landmark> elements;
    std::string referenceFrame;

    bool operator==(const LandmarksPacket &) const = default;
};

} // namespace ek
