#pragma once

// Camera inputs whose clocks can be synchronised over a cable: the master/secondary operations and the
// timestamp-reset handshake that the synchronisation of camera modules drives.

#include "ek-processing/exception.hpp"
#include "ek-processing/io/camera/camera_input_base.hpp"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <thread>

namespace ek::io::camera {

class SyncCameraInputBase : public CameraInputBase {
public:
    // Values of `timestampResetState`.
    static constexpr int32_t WAITING_FOR_RESET = 0;
    static constexpr int32_t RESET_RECEIVED = 1;
    static constexpr int32_t SYNCHRONISED = 2;

    static constexpr std::chrono::microseconds RESET_WAIT_LIMIT{5000000};

    // Whether the device is the clock master of its synchronisation cable.
    [[nodiscard]] virtual bool isMaster() const = 0;
    // Starts a timestamp reset on the device.
    virtual void sendTimestampReset() = 0;
    // Sets the host time of device time 0.
    virtual void setTimestampOffset(std::chrono::microseconds offset) = 0;

    // Until the device reports its timestamp reset, on the monotonic clock.
    void waitForTimestampReset() const {
        const auto start = std::chrono::steady_clock::now();
        while (timestampResetState.load() != RESET_RECEIVED) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
            if (std::chrono::steady_clock::now() - start > RESET_WAIT_LIMIT) {
                throw exceptions::RuntimeError("Camera time synchronization timeout reached.");
            }
        }
    }

    std::atomic<int32_t> timestampResetState{WAITING_FOR_RESET};
};

} // namespace ek::io::camera
