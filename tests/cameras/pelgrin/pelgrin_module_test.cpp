// The Pelgrin module in-process (module harness) on the process's simulated bus: a change made to a group while the
// module is starting, after that group was sent and before its listener exists, still reaches the camera.

#include "module_harness.hpp"
#include "pelgrin_camera_model.hpp"
#include "process_bus.hpp"
#include "simulated_bus.hpp"

#include "ek-sdk/config.hpp"

#include <gtest/gtest.h>

#include <string>

namespace {

using ek::test::usb::PelgrinCameraModel;
using ek::test::usb::SimulatedBus;

TEST(PelgrinModuleStartTest, AGroupChangedWhileStartingReachesTheCamera) {
    SimulatedBus *bus = ek::test::processBus();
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
