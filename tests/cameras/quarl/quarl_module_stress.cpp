// ek_quarl on the real module engine, in-process, on two simulated QUARL cameras sharing a sync cable: while both
// modules start and stop, one thread keeps changing every option group of both (crop, flatten and flips, biases,
// time interval); another switches the master's log level and presses its `syncTime`, so a synchronisation runs under
// the module's lock beside the group changes. The master's events go to a consumer. Nothing may deadlock or race, and
// the last bias each camera was given reaches it. Also built with ThreadSanitizer.

#include "camera_stress_fixture.hpp"
#include "quarl_camera_model.hpp"
#include "simulated_bus.hpp"

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>
#include <thread>

namespace quarl_module_stress {

using ek::test::usb::QuarlCameraModel;
using ek::test::usb::SimulatedBus;

class QuarlStressTest : public ek::test::CameraStressTest {
protected:
    // The value of the last bias ("pr", bytes 33-35) of the last block camera `id` received; -1 before any.
    static int64_t lastPr(const SimulatedBus::DeviceId id) {
        int64_t value = -1;
        bus()->withModel<QuarlCameraModel>(id, [&](QuarlCameraModel &model) {
            if (!model.biasBlocks().empty()) {
                const auto &block = model.biasBlocks().back();
                value = (int64_t{block[33]} << 16) | (int64_t{block[34]} << 8) | block[35];
            }
        });
        return value;
    }
};

TEST_F(QuarlStressTest, GroupChangesDuringStartStopAndSynchronisationAllReachTheCameras) {
    ASSERT_NE(bus(), nullptr);
    ek::test::usb::DeviceSpec leftSpec = QuarlCameraModel::spec(31, std::string("QS000001"));
    ek::test::usb::DeviceSpec rightSpec = QuarlCameraModel::spec(32, std::string("QS000002"));
    leftSpec.cableGroup = 7;
    rightSpec.cableGroup = 7;
    const std::array<SimulatedBus::DeviceId, 2> cameras{bus()->plug(leftSpec), bus()->plug(rightSpec)};
    const std::array<std::string, 2> names{"left", "right"};

    for (size_t i = 0; i < names.size(); ++i) {
        EXPECT_TRUE(ek::addModule(names[i], "ek_quarl", true)) << names[i];
        moduleNode(names[i]).put<ek::Config::STRING>("serialNumber", i == 0 ? "QS000001" : "QS000002");
    }
    moduleNode("right").getRelativeNode("system/").put<ek::Config::BOOL>("setMaster", false);
    moduleNode("left").put<ek::Config::STRING>("syncWith", "right");
    ek::test::engine::Probe &sink = add("sink", "engine_sink", "left[events]");
    setRunning("sink", true);

    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE(round);
        std::atomic<bool> stopWriting{false};
        std::atomic<bool> stopHelping{false};
        std::array<int32_t, 2> lastPrWritten{-1, -1};
        std::atomic<int> rounds{0};
        std::thread writer([&] {
            for (int i = (round * 1000) + 1; !stopWriting.load(); ++i) {
                for (size_t m = 0; m < names.size(); ++m) {
                    const ek::Config::Node node = moduleNode(names[m]);
                    const ek::Config::Node events = node.getRelativeNode("events/");
                    // Every pair of start and width fits, whichever of the two changed last.
                    events.put<ek::Config::INT>("cropStartX", i % 32);
                    events.put<ek::Config::INT>("cropWidth", 64 + (i % 32));
                    static constexpr std::array<const char *, 4> FLATTEN{"none", "all ON", "ON only", "OFF only"};
                    events.put<ek::Config::STRING>("flatten", FLATTEN[static_cast<size_t>(i) % FLATTEN.size()]);
                    events.put<ek::Config::BOOL>("flipHorizontal", i % 2 == 0);
                    const ek::Config::Node system = node.getRelativeNode("system/");
                    system.put<ek::Config::INT>("timeInterval", 1000 + (i % 10000));
                    const int32_t pr = 200 + ((i + static_cast<int>(m)) % 1000);
                    if (node.getRelativeNode("bias/").put<ek::Config::INT>("pr", pr)) {
                        lastPrWritten[m] = pr;
                    }
                }
                rounds.fetch_add(1);
                // Every change sends requests over USB: paced, so the modules' own starts get their turns.
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            }
        });
        std::thread helper([&] {
            for (int i = 0; !stopHelping.load(); ++i) {
                moduleNode("left").put<ek::Config::STRING>("logLevel", i % 2 == 0 ? "WARNING" : "INFO");
                moduleNode("left").put<ek::Config::BOOL>("syncTime", true);
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
            }
        });

        for (const std::string &name : names) {
            setRunning(name, true);
        }
        for (const std::string &name : names) {
            EXPECT_TRUE(ek::test::eventually([&] { return isRunning(name); }, ek::test::STUCK_AFTER))
                << name << " never ran";
        }
        const int64_t eventsBefore = sink.receivedEvents.load();
        EXPECT_TRUE(
            ek::test::eventually([&] { return sink.receivedEvents.load() > eventsBefore; }, ek::test::STUCK_AFTER))
            << "no events reached the consumer";
        // Changes also while both run and the master synchronises: as many as the other camera programs make, each
        // round's change of every group on both cameras meeting a synchronisation every few rounds.
        const int roundsBefore = rounds.load();
        EXPECT_TRUE(ek::test::eventuallyWhileProgressing([&] { return rounds.load() >= roundsBefore + 30; },
                                                         [&] { return rounds.load(); }, ek::test::STUCK_AFTER));
        stopWriting.store(true);
        writer.join();

        // The last value of each camera's bias reaches it, whichever path (start-up apply or listener) carried it.
        for (size_t m = 0; m < names.size(); ++m) {
            ASSERT_GE(lastPrWritten[m], 0);
            EXPECT_TRUE(
                ek::test::eventually([&] { return lastPr(cameras[m]) == lastPrWritten[m]; }, ek::test::STUCK_AFTER))
                << names[m] << " holds " << lastPr(cameras[m]) << ", not " << lastPrWritten[m];
        }

        // The master stops before the secondary, so no handshake of this test finds the secondary half gone.
        stopHelping.store(true);
        helper.join();
        for (const std::string &name : names) {
            setRunning(name, false);
            EXPECT_TRUE(ek::test::eventually([&] { return !isRunning(name); }, ek::test::STUCK_AFTER))
                << name << " never stopped";
        }
    }

    // Stopped, both modules leave their synchronisation fields writable.
    for (const std::string &name : names) {
        EXPECT_TRUE(moduleNode(name).put<ek::Config::STRING>("syncWith", ""));
    }
    for (const SimulatedBus::DeviceId id : cameras) {
        bus()->unplug(id);
    }
}

} // namespace quarl_module_stress
