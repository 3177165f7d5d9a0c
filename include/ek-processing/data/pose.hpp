#pragma once

// Camera poses, the system's "POSE" data.

#include "ek-processing/data/geometry.hpp"

#include <cstdint>
#include <string>

namespace ek {

struct Pose {
    // Microseconds.
    int64_t timestamp{0};
    Point3f position;
    Quaternion orientation;
    // Name of the frame of reference.
    std::string referenceFrame;
    // Name of the frame whose pose this is.
    std::string targetFrame;

    bool operator==(const Pose &) const = default;
};

} // namespace ek
