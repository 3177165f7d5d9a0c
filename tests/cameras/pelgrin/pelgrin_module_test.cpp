// The Pelgrin module in-process (module harness) on the process's simulated bus: a change made to a group while the
// module is starting, after that group was sent and before its listener exists, still reaches the camera.

#include "module_harness.hpp"
#include "pelgrin_camera_model.hpp"
#include "simulated_bus.hpp"

#include "ek-processing/io/camera/usb_backend_selection.hpp"

#include "ek-sdk/config.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

namespace {

using ek::test::usb::PelgrinCameraModel;
using ek::test::usb::SimulatedBus;

// The process's simulated bus, which the module library's USB layer also uses: made from an empty scenario before
// anything looks at the bus, so that only the cameras a test plugs are attached.
SimulatedBus *processBus() {
    static SimulatedBus *const bus = [] {
        const std::filesystem::path scenario =
            std::filesystem::temp_directory_path() / ("ek-pelgrin-scenario-" + std::to_string(::getpid()));
        std::ofstream(scenario) << "# No devices.\n";
        ::setenv("EK_USB_SCENARIO", scenario.c_str(), 1);
        auto *made = dynamic_cast<SimulatedBus *>(ek::io::camera::usb::simulatedBusFromEnvironment());
        std::filesystem::remove(scenario);
        return made;
    }();
    return bus;
}

TEST(PelgrinModuleStartTest, AGroupChangedWhileStartingReachesTheCamera) {
    SimulatedBus *bus = processBus();
    ASSERT_NE(bus, nullptr);
    const SimulatedBus::DeviceId id = bus->plug(PelgrinCameraModel::spec());
    {
        ek::test::ModuleHarness module("pelgrin", EK_PELGRIN_MODULE);
        ASSERT_TRUE(module.staticInitSucceeded());
        const ek::Config::Node imu = module.node().getRelativeNode("imu/");
        // The device's own start-up writes the gyroscope range first, the module's IMU group second: during the
        // second the user picks another range.
        int rangeWrites = 0;
        bus->withModel<PelgrinCameraModel>(id, [&](PelgrinCameraModel &model) {
            model.setWriteObserver([&](const uint16_t module, const uint16_t parameter, uint64_t) {
                if (module == 3 && parameter == 10 && ++rangeWrites == 2) {
                    imu.put<ek::Config::STRING>("gyroRange", "±125°/s");
                }
            });
        });
        ASSERT_TRUE(module.start());
        EXPECT_GE(rangeWrites, 3);
        bus->withModel<PelgrinCameraModel>(id, [](PelgrinCameraModel &model) {
            EXPECT_EQ(model.registerValue(3, 10), 4U);
            model.setWriteObserver(nullptr);
        });
        module.stop();
    }
    bus->unplug(id);
}

} // namespace
