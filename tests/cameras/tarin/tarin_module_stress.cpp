// ek_tarin on the real module engine, in-process, on a simulated TARIN346: while the module starts, another thread
// keeps changing every group; a third runs the tree's updaters (the exposure updater, with automatic exposure
// running on the USB thread) and presses `syncTime` (a synchronisation under the module's lock). Nothing may
// deadlock or race, and the last value each group was given reaches the camera. Also built with ThreadSanitizer.

#include "camera_stress_fixture.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

namespace ek::test {
namespace {

using TarinStressTest = CameraStressTest;

// The values one round of the writer gave each group last.
struct LastValues {
    int32_t cropWidth = 0;
    int32_t frameInterval = 0;
    bool accel8G = false;
    int32_t highTime = 0;
    int32_t diffFine = -1;
};

TEST_F(TarinStressTest, GroupChangesDuringStartAndBesideSynchronisationAndExposureAllReachTheCamera) {
    ASSERT_NE(bus({"device cam family=TARIN variant=5 bus=1 address=3 serial=00000042"}), nullptr);
    EXPECT_TRUE(addModule("cam", "ek_tarin", true));
    const Config::Node cam = moduleNode("cam");
    const Config::Node events = cam.getRelativeNode("events/");
    const Config::Node frames = cam.getRelativeNode("frames/");
    const Config::Node imu = cam.getRelativeNode("imu/");
    const Config::Node triggers = cam.getRelativeNode("triggers/");
    const Config::Node system = cam.getRelativeNode("system/");
    const Config::Node bias = cam.getRelativeNode("bias/");

    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        std::atomic<bool> stopWriting{false};
        std::atomic<bool> stopHelping{false};
        std::atomic<int> written{0};
        LastValues last;
        std::thread writer([&] {
            for (int i = round * 1000 + 1; !stopWriting.load(); ++i) {
                if (events.exists<Config::INT>("cropWidth") && events.put<Config::INT>("cropWidth", 100 + i % 100)) {
                    last.cropWidth = 100 + i % 100;
                }
                frames.put<Config::INT>("frameInterval", i % 1000);
                last.frameInterval = i % 1000;
                imu.put<Config::STRING>("accelRange", i % 2 == 0 ? "±8G" : "±16G");
                last.accel8G = i % 2 == 0;
                triggers.put<Config::INT>("generatorHighTime", 100 + i % 500);
                last.highTime = 100 + i % 500;
                system.put<Config::INT>("timeInterval", 5000 + i % 1000);
                if (bias.exists<Config::INT>("DiffFine") && bias.put<Config::INT>("DiffFine", i % 256)) {
                    last.diffFine = i % 256;
                }
                written.fetch_add(1);
                // Every change re-sends a group over USB: paced, so the module's own start gets its turns.
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            }
        });
        std::thread helper([&] {
            while (!stopHelping.load()) {
                ekConfigTreeAttributeUpdaterRun(Config::GLOBAL);
                cam.put<Config::BOOL>("syncTime", true);
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
        });

        setRunning("cam", true);
        EXPECT_TRUE(eventually([] { return isRunning("cam"); }, STUCK_AFTER)) << "the module never ran";
        // Changes also while the module runs: the second of two more rounds began after its start.
        const int writtenBefore = written.load();
        EXPECT_TRUE(eventually([&] { return written.load() >= writtenBefore + 2; }, STUCK_AFTER));
        stopWriting.store(true);
        writer.join();

        const std::vector<RegisterWrite> sent = registerWrites(readLines(requestLog()), "1-3");
        EXPECT_EQ(::ek::test::lastWrite(sent, 1, 43), static_cast<uint32_t>(last.cropWidth - 1));
        EXPECT_EQ(::ek::test::lastWrite(sent, 2, 13), static_cast<uint32_t>(last.frameInterval * 30));
        EXPECT_EQ(::ek::test::lastWrite(sent, 3, 7), last.accel8G ? 2U : 3U);
        EXPECT_EQ(::ek::test::lastWrite(sent, 4, 14), static_cast<uint32_t>(last.highTime * 100));
        ASSERT_GE(last.diffFine, 0);
        EXPECT_EQ((::ek::test::lastWrite(sent, 5, 10) >> 4) & 0xFFU, static_cast<uint32_t>(last.diffFine));

        setRunning("cam", false);
        EXPECT_TRUE(eventually([] { return !isRunning("cam"); }, STUCK_AFTER)) << "the module never stopped";
        stopHelping.store(true);
        helper.join();
    }
}

} // namespace
} // namespace ek::test
