#pragma once

// Small fixed-layout records shared by several data types; their packed forms are
// FlatBuffers structs of the same layout.

namespace ek {

struct Point2f {
    float x{0.0F};
    float y{0.0F};

    bool operator==(const Point2f &) const = default;
};

struct Point3f {
    float x{0.0F};
    float y{0.0F};
    float z{0.0F};

    bool operator==(const Point3f &) const = default;
};

// An orientation. The system does not interpret the components: their convention is the
// producer's. Zero-initialised, which is not the identity rotation.
struct Quaternion {
    float w{0.0F};
    float x{0.0F};
    float y{0.0F};
    float z{0.0F};

    bool operator==(const Quaternion &) const = default;
};

static_assert(sizeof(Point2f) == 8 && sizeof(Point3f) == 12 && sizeof(Quaternion) == 16);

} // namespace ek
