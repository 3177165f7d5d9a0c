// The Orlith module on the real module engine over the simulated bus, while a client thread keeps changing its option
// groups: during the module's start (when its listeners come and the groups are applied) and while it streams.
// Nothing may deadlock, every change must reach the camera once the module runs, and the module must stop and go
// again. Also built with ThreadSanitizer.

#include "camera_stress_fixture.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

namespace ek::test {
namespace {

using OrlithStressTest = CameraStressTest;

TEST_F(OrlithStressTest, ChangingEveryGroupWhileTheModuleStartsAndStreams) {
    ASSERT_NE(bus({"device cam family=Orlith vendor=0x337D product=0x8888 bcdDevice=0x040A bus=1 address=3 "
                   "serial=0000ABCD frames=50"}),
              nullptr);
    ASSERT_TRUE(addModule("cam", "ek_orlith", true));
    const Config::Node node = moduleNode("cam");
    std::atomic<bool> done{false};
    std::atomic<int> rounds{0};
    std::thread client([&] {
        for (int k = 0; !done.load() || k < 40; ++k) {
            node.getRelativeNode("frames/").put<Config::FLOAT>("fps", (k % 2 == 0) ? 200.0F : 50.0F);
            node.getRelativeNode("events/").put<Config::STRING>("threshold", (k % 2 == 0) ? "Low" : "EKS");
            node.getRelativeNode("imu/").put<Config::BOOL>("runGyroscope", k % 2 == 0);
            node.getRelativeNode("system/").put<Config::INT>("timeInterval", (k % 2 == 0) ? 5000 : 10000);
            rounds.fetch_add(1);
            // Every change sends requests over USB: paced, so the module's own start gets its turn.
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    });
    setRunning("cam", true);
    EXPECT_TRUE(eventually([&] { return isRunning("cam"); }, STUCK_AFTER));
    EXPECT_TRUE(
        eventuallyWhileProgressing([&] { return rounds.load() >= 40; }, [&] { return rounds.load(); }, STUCK_AFTER));
    done = true;
    client.join();

    // 200 fps shortened the exposure to 4950 µs; lower rates leave it so. A change after the rounds still applies.
    node.getRelativeNode("frames/").put<Config::FLOAT>("fps", 100.0F);
    EXPECT_EQ(node.getRelativeNode("frames/").get<Config::INT>("exposureUs"), 4950);
    node.getRelativeNode("frames/").put<Config::BOOL>("fpsMaximizeExposure", true);
    EXPECT_EQ(node.getRelativeNode("frames/").get<Config::INT>("exposureUs"), 9800);

    setRunning("cam", false);
    EXPECT_TRUE(eventually([&] { return !isRunning("cam"); }, STUCK_AFTER));
    setRunning("cam", true);
    EXPECT_TRUE(eventually([&] { return isRunning("cam"); }, STUCK_AFTER));
    EXPECT_FALSE(logged(logLevel::ERROR, "configuration failed"));
}

} // namespace
} // namespace ek::test
