#pragma once

// The simulated USB bus of a test process, which the camera module libraries it loads use as well (their USB layer
// takes the bus EK_USB_SCENARIO names, once, at its first look): made from the given scenario lines (none: no devices,
// the test plugs its own) before anything looks at the bus.

#include "simulated_bus.hpp"

#include "ek-processing/io/camera/usb_backend_selection.hpp"

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace ek::test {

// The lines count at the first call only; later calls return the same bus.
inline usb::SimulatedBus *processBus(const std::vector<std::string> &lines = {}) {
    static usb::SimulatedBus *const bus = [&lines] {
        const std::filesystem::path scenario =
            std::filesystem::temp_directory_path() / ("ek-camera-scenario-" + std::to_string(::getpid()));
        {
            std::ofstream out(scenario);
            out << "# The devices of this test process.\n";
            for (const std::string &line : lines) {
                out << line << "\n";
            }
        }
        ::setenv("EK_USB_SCENARIO", scenario.c_str(), 1);
        auto *made = dynamic_cast<usb::SimulatedBus *>(io::camera::usb::simulatedBusFromEnvironment());
        std::filesystem::remove(scenario);
        return made;
    }();
    return bus;
}

} // namespace ek::test
