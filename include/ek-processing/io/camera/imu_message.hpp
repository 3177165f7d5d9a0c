#pragma once

// The IMU message of the cameras' debug endpoint (type byte 1), 16 bytes, integers 16-bit signed little-endian:
// byte 1 flags (bit 7 accelerometer valid, bit 6 gyroscope valid, bit 5 temperature valid, bits 4-3 accelerometer
// range r_a, bits 2-0 gyroscope range r_g), bytes 2-7 gyroscope X, Y, Z, bytes 8-13 accelerometer X, Y, Z, bytes
// 14-15 temperature. Acceleration in g is raw / (65536 / (4 · 2^r_a)), rotation in °/s raw / (65536 / (250 · 2^r_g)),
// temperature in °C raw / 512 + 23.

#include "ek-processing/data/imu.hpp"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

namespace ek::io::camera::imu {

inline constexpr size_t IMU_MESSAGE_SIZE = 16;

// Values whose flag is clear stay 0; a message shorter than 16 bytes carries no sample (nothing past it is read).
inline std::optional<IMU> decodeImuMessage(const std::span<const uint8_t> message, const int64_t timestamp) {
    if (message.size() < IMU_MESSAGE_SIZE) {
        return std::nullopt;
    }
    const uint8_t flags = message[1];
    const auto raw = [&message](const size_t at) {
        return static_cast<float>(static_cast<int16_t>(static_cast<uint16_t>(message[at] | (message[at + 1] << 8))));
    };
    IMU sample;
    sample.timestamp = timestamp;
    if ((flags & 0x80U) != 0) {
        const float perG = 65536.0F / static_cast<float>(4 << ((flags >> 3) & 0x3U));
        sample.accelerometerX = raw(8) / perG;
        sample.accelerometerY = raw(10) / perG;
        sample.accelerometerZ = raw(12) / perG;
    }
    if ((flags & 0x40U) != 0) {
        const float perDegree = 65536.0F / static_cast<float>(250 << (flags & 0x7U));
        sample.gyroscopeX = raw(2) / perDegree;
        sample.gyroscopeY = raw(4) / perDegree;
        sample.gyroscopeZ = raw(6) / perDegree;
    }
    if ((flags & 0x20U) != 0) {
        sample.temperature = raw(14) / 512.0F + 23.0F;
    }
    return sample;
}

} // namespace ek::io::camera::imu
