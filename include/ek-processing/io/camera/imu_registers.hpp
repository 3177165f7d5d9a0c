#pragma once

// The IMU block of the cameras' logic, module 3 of their registers: (3,2) to (3,4) run its temperature, gyroscope
// and accelerometer; the cameras that report samples on the debug endpoint (Pelgrin M, Orlith) are set up through
// (3,5) to (3,10).

#include <array>
#include <cstdint>
#include <utility>

namespace ek::io::camera::imu {

// Accelerometer and gyroscope at 800 Hz, normal filter, ±4 g and ±500 °/s: (parameter, value) in the order sent.
inline constexpr std::array<std::pair<uint16_t, uint64_t>, 6> DEBUG_ENDPOINT_IMU_START_UP{
    {{5, 11}, {7, 5}, {6, 2}, {8, 11}, {10, 2}, {9, 2}}};

// Whether any of the IMU's sensors runs, read from the camera.
template <typename Device>
bool imuRunning(const Device &device) {
    return device.spiConfigReceive(3, 2) != 0 || device.spiConfigReceive(3, 3) != 0 ||
           device.spiConfigReceive(3, 4) != 0;
}

template <typename Device>
void configureDebugEndpointImu(const Device &device) {
    for (const auto &[parameter, value] : DEBUG_ENDPOINT_IMU_START_UP) {
        device.spiConfigSend(3, parameter, value);
    }
}

} // namespace ek::io::camera::imu
