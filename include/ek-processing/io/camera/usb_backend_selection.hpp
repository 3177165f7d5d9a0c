#pragma once

// Which USB seam the device layer of this library talks to: one a test installed, else (in builds with the simulated
// bus) the bus named by the environment, else libusb. Each library that holds the layer chooses for itself; the
// simulated bus is one per process, so all modules of one ek-runtime share it.

#include "ek-processing/io/camera/libusb_backend.hpp"
#include "ek-processing/io/camera/usb_backend.hpp"

#include <atomic>

namespace ek::io::camera::usb {

#ifdef EK_USB_SIMULATION
// The process's simulated bus when EK_USB_SCENARIO names a scenario file, else null; in the simulator library.
__attribute__((visibility("default"))) Backend *simulatedBusFromEnvironment();
#endif

inline std::atomic<Backend *> &installedBackend() noexcept {
    static std::atomic<Backend *> backend{nullptr};
    return backend;
}

// For tests: the seam every later call of this library's layer uses (null: back to the default choice). Objects of
// the layer keep the backend they were created with.
inline void installBackend(Backend *backend) noexcept {
    installedBackend().store(backend, std::memory_order_release);
}

inline Backend &activeBackend() {
    if (Backend *installed = installedBackend().load(std::memory_order_acquire); installed != nullptr) {
        return *installed;
    }
#ifdef EK_USB_SIMULATION
    if (Backend *simulated = simulatedBusFromEnvironment(); simulated != nullptr) {
        return *simulated;
    }
#endif
    static LibusbBackend libusb;
    return libusb;
}

} // namespace ek::io::camera::usb
