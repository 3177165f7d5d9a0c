#pragma once

// The pending packets of the converter's four outputs, as the readers fill and commit them.

#include "ek-processing/data/event.hpp"
#include "ek-processing/data/frame.hpp"
#include "ek-processing/data/imu.hpp"
#include "ek-processing/data/trigger.hpp"
#include "ek-processing/module.hpp"

#include <cstdint>
#include <limits>

namespace ek::converter {

using EventOutput = OutputVectorDataWrapper<EventPacket, Event>;
using FrameOutput = OutputDataWrapper<Frame>;
using ImuOutput = OutputVectorDataWrapper<IMUPacket, IMU>;
using TriggerOutput = OutputVectorDataWrapper<TriggerPacket, Trigger>;

// Timestamps of hostile files may sit anywhere in the 64-bit range: sums saturate instead of overflowing.
inline int64_t saturatedAdd(const int64_t a, const int64_t b) noexcept {
    int64_t sum = 0;
    if (__builtin_add_overflow(a, b, &sum)) {
        return (b > 0) ? std::numeric_limits<int64_t>::max() : std::numeric_limits<int64_t>::min();
    }
    return sum;
}

inline int64_t saturatedSubtract(const int64_t a, const int64_t b) noexcept {
    int64_t difference = 0;
    if (__builtin_sub_overflow(a, b, &difference)) {
        return (b < 0) ? std::numeric_limits<int64_t>::max() : std::numeric_limits<int64_t>::min();
    }
    return difference;
}

} // namespace ek::converter
