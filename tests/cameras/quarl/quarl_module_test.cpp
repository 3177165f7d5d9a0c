// ek_quarl in-process, run by the module harness on the process's simulated bus (which the library's USB layer also
// uses): a group change made while the constructor applies the groups still reaches the camera, and a construction
// that fails leaves no listener behind (a later change would reach freed memory, which the sanitizers report).

#include "module_harness.hpp"
#include "process_bus.hpp"
#include "process_runner.hpp"
#include "quarl_camera_model.hpp"
#include "simulated_bus.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

namespace quarl_module_test {

using ek::test::ModuleHarness;
using ek::test::usb::QuarlCameraModel;
using ek::test::usb::SimulatedBus;

class QuarlModuleTest : public ::testing::Test {
protected:
    void TearDown() override {
        for (const SimulatedBus::DeviceId device : plugged_) {
            bus()->withModel<QuarlCameraModel>(device, [](QuarlCameraModel &model) { model.onBiasBlock(nullptr); });
            bus()->unplug(device);
        }
    }

    static SimulatedBus *bus() { return ek::test::processBus(); }

    // A camera of its own for each test, opened by its serial number.
    SimulatedBus::DeviceId plug(const std::string &serial, const uint8_t address) {
        const SimulatedBus::DeviceId id = bus()->plug(QuarlCameraModel::spec(address, serial));
        plugged_.push_back(id);
        return id;
    }

    static std::vector<std::array<uint8_t, QuarlCameraModel::BIAS_BLOCK_SIZE>> blocks(const SimulatedBus::DeviceId id) {
        std::vector<std::array<uint8_t, QuarlCameraModel::BIAS_BLOCK_SIZE>> out;
        bus()->withModel<QuarlCameraModel>(id, [&](QuarlCameraModel &model) { out = model.biasBlocks(); });
        return out;
    }

    std::vector<SimulatedBus::DeviceId> plugged_;
};

TEST_F(QuarlModuleTest, AChangeDuringStartUpReachesTheCamera) {
    ASSERT_NE(bus(), nullptr);
    const SimulatedBus::DeviceId id = plug("QM000001", 21);
    ModuleHarness module("quarl_startup", EK_QUARL_MODULE);
    ASSERT_TRUE(module.staticInitSucceeded());
    module.node().put<ek::Config::STRING>("serialNumber", "QM000001");
    const ek::Config::Node bias = module.node().getRelativeNode("bias/");
    // The first block of the module's own bias apply (the device sent the default block before): its options were
    // read already, so only a second apply can carry the new value.
    bus()->withModel<QuarlCameraModel>(id, [bias](QuarlCameraModel &model) {
        model.onBiasBlock([bias](const size_t count) {
            if (count == 2) {
                bias.put<ek::Config::INT>("pr", 300);
            }
        });
    });
    ASSERT_TRUE(module.start());
    const auto sent = blocks(id);
    ASSERT_EQ(sent.size(), 1U + 12U + 12U);
    EXPECT_EQ(sent.back()[33], 0x00);
    EXPECT_EQ(sent.back()[34], 0x01);
    EXPECT_EQ(sent.back()[35], 0x2C);
    module.stop();
}

TEST_F(QuarlModuleTest, AFailedConstructionLeavesNoListener) {
    ASSERT_NE(bus(), nullptr);
    const SimulatedBus::DeviceId id = plug("QM000002", 22);
    // The device's own master request passes, the one of the system group is refused: the constructor fails while
    // its counting listeners are in place.
    bus()->withModel<QuarlCameraModel>(id, [](QuarlCameraModel &model) { model.stallAfter(0xBE, 1); });
    ModuleHarness module("quarl_failing", EK_QUARL_MODULE);
    ASSERT_TRUE(module.staticInitSucceeded());
    module.node().put<ek::Config::STRING>("serialNumber", "QM000002");
    EXPECT_FALSE(module.start());
    // Changes of every group reach nothing of the module that was.
    module.node().getRelativeNode("system/").put<ek::Config::INT>("timeInterval", 2000);
    module.node().getRelativeNode("bias/").put<ek::Config::INT>("pr", 301);
    module.node().getRelativeNode("events/").put<ek::Config::BOOL>("flipVertical", true);
}

// The transfer count: the same value restarts nothing; another one restarts the transfers, and the stream goes on.
TEST_F(QuarlModuleTest, TransferCountRestartsTheTransfersOnlyWhenItChanges) {
    ASSERT_NE(bus(), nullptr);
    plug("QM000003", 23);
    ModuleHarness module("quarl_transfers", EK_QUARL_MODULE);
    ASSERT_TRUE(module.staticInitSucceeded());
    module.node().put<ek::Config::STRING>("serialNumber", "QM000003");
    ASSERT_TRUE(module.start());
    const ek::Config::Node system = module.node().getRelativeNode("system/");
    const size_t cancelled = bus()->cancelRequests();
    ASSERT_TRUE(system.put<ek::Config::INT>("usbTransfersNumber", 32));
    EXPECT_EQ(bus()->cancelRequests(), cancelled);
    ASSERT_TRUE(system.put<ek::Config::INT>("usbTransfersNumber", 8));
    EXPECT_GT(bus()->cancelRequests(), cancelled);
    const size_t before = module.committedPackets("events").size();
    EXPECT_TRUE(ek::test::waitUntil(
        [&] {
            module.step();
            return module.committedPackets("events").size() > before + 20 || !module.isRunning();
        },
        std::chrono::seconds(60)));
    EXPECT_TRUE(module.isRunning());
    module.stop();
}

} // namespace quarl_module_test
