#pragma once

// External triggers and special signals, the system's "TRIG" data.

#include <cstdint>
#include <vector>

namespace ek {

// Kind of a trigger. The codes are set by the producers (camera parsers, recording
// converter); any other value is carried unchanged.
enum class TriggerType : int8_t {
    TIMESTAMP_RESET = 0,
    EXTERNAL_INPUT_RISING_EDGE = 1,
    EXTERNAL_INPUT_FALLING_EDGE = 2,
    EXTERNAL_INPUT_PULSE = 3,
    EXTERNAL_GENERATOR_RISING_EDGE = 4,
    EXTERNAL_GENERATOR_FALLING_EDGE = 5,
    FRAME_START = 6,
    FRAME_END = 7,
    EXPOSURE_START = 8,
    EXPOSURE_END = 9,
};

struct Trigger {
    // Microseconds.
    int64_t timestamp{0};
    TriggerType type{TriggerType::TIMESTAMP_RESET};

    bool operator==(const Trigger &) const = default;
};

// "TRIG": triggers in non-decreasing timestamp order.
struct TriggerPacket {
    std::vector<Trigger> elements;

    bool operator==(const TriggerPacket &) const = default;
};

} // namespace ek
