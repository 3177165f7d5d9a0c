// The sample recording the README's first pipeline plays (samples/tarin346.aedat4, made by
// scripts/make-sample-recording.sh): ek_input_file plays it to its end as the four streams of the simulated TARIN346
// it was recorded from, a few seconds of each.

#include "module_harness.hpp"

#include "ek-processing/data/event.hpp"
#include "ek-processing/data/frame.hpp"
#include "ek-processing/data/imu.hpp"

#include "ek-sdk/config.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace {

const std::filesystem::path SAMPLE = std::filesystem::path(EK_SOURCE_DIR) / "samples" / "tarin346.aedat4";

TEST(SampleRecordingTest, PlaysToItsEndAsTheCamerasStreams) {
    ek::test::ModuleHarness player("player", EK_INPUT_FILE_MODULE);
    ASSERT_TRUE(player.node().put<ek::Config::STRING>("file", SAMPLE.string()));
    ASSERT_TRUE(player.node().put<ek::Config::LONG>("timeDelay", 0));
    std::vector<std::string> outputs = player.outputNames();
    std::sort(outputs.begin(), outputs.end());
    ASSERT_EQ(outputs, (std::vector<std::string>{"events", "frames", "imu", "triggers"}));
    for (const std::string &output : outputs) {
        EXPECT_EQ(player.outputInfoNode(output).get<ek::Config::STRING>("source"), "TARIN346_00000042") << output;
    }
    EXPECT_EQ(player.outputInfoNode("events").get<ek::Config::INT>("sizeX"), 346);
    EXPECT_EQ(player.outputInfoNode("events").get<ek::Config::INT>("sizeY"), 260);

    ASSERT_TRUE(player.start());
    int64_t events = 0;
    int64_t first = -1;
    int64_t last = -1;
    size_t frames = 0;
    size_t imuSamples = 0;
    // The player stops by itself at the end of the file; the bound only keeps a fault from looping for ever.
    for (int window = 0; window < 100000 && player.isRunning(); window++) {
        player.step();
        for (const auto &packet : player.committed<ek::EventPacket>("events")) {
            for (const ek::Event &event : packet->elements) {
                ASSERT_GE(event.timestamp, last) << "events in time order";
                ASSERT_TRUE(event.x >= 0 && event.x < 346 && event.y >= 0 && event.y < 260);
                first = (first < 0) ? event.timestamp : first;
                last = event.timestamp;
                events++;
            }
        }
        frames += player.committed<ek::Frame>("frames").size();
        for (const auto &packet : player.committed<ek::IMUPacket>("imu")) {
            imuSamples += packet->elements.size();
        }
        player.clearCommitted();
    }
    EXPECT_FALSE(player.isRunning()) << "the player did not reach the end of the file";
    EXPECT_GT(events, 0);
    EXPECT_GT(frames, 0U);
    EXPECT_GT(imuSamples, 0U);
    // "A few seconds" of the camera.
    EXPECT_GE(last - first, 1'000'000);
    EXPECT_LE(last - first, 10'000'000);
}

} // namespace
