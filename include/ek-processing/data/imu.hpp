#pragma once

// Inertial measurement samples, the system's "IMUS" data.

#include <cstdint>
#include <vector>

namespace ek {

struct IMU {
    // Microseconds.
    int64_t timestamp{0};
    // °C.
    float temperature{0.0F};
    // g.
    float accelerometerX{0.0F};
    float accelerometerY{0.0F};
    float accelerometerZ{0.0F};
    // °/s.
    float gyroscopeX{0.0F};
    float gyroscopeY{0.0F};
    float gyroscopeZ{0.0F};
    // Left 0 by every producer of the system; carried unchanged.
    float auxiliary1{0.0F};
    float auxiliary2{0.0F};
    float auxiliary3{0.0F};

    bool operator==(const IMU &) const = default;
};

// "IMUS": samples in non-decreasing timestamp order.
struct IMUPacket {
    std::vector<IMU> elements;

    bool operator==(const IMUPacket &) const = default;
};

} // namespace ek
