#pragma once

// Power measurements of supply rails, the system's "PWRM" data.

#include <cstdint>
#include <string>
#include <vector>

namespace ek {

struct PowerMeasurement {
    // Microseconds.
    int64_t timestamp{0};
    // Name of the supply rail measured.
    std::string rail;
    // The rail monitor's three readings, as the producer sets them.
    int32_t reading1{0};
    int32_t reading2{0};
    int32_t reading3{0};

    bool operator==(const PowerMeasurement &) const = default;
};

// "PWRM": measurements in non-decreasing timestamp order.
struct PowerMeasurementPacket {
    std::vector<PowerMeasurement> elements;

    bool operator==(const PowerMeasurementPacket &) const = default;
};

} // namespace ek
