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
#include <functional>
#include <string>
#include <utility>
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

// What the module pages say of the sample. Its events have no neighbours within the noise filters' windows, so
// ek_knoise (as in its page's example) and ek_eksnoisefilter (as it starts) pass none of them; a turn by 180° about
// the area's centre drops its row 0 and column 0, where both flips keep every event.
using ek::Config::BOOL;
using ek::Config::FLOAT;
using ek::Config::INT;

class SamplePagesTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        ek::test::ModuleHarness player("player", EK_INPUT_FILE_MODULE);
        ASSERT_TRUE(player.node().put<ek::Config::STRING>("file", SAMPLE.string()));
        ASSERT_TRUE(player.node().put<ek::Config::LONG>("timeDelay", 0));
        ASSERT_TRUE(player.start());
        for (int window = 0; window < 100000 && player.isRunning(); window++) {
            player.step();
            for (const auto &packet : player.committed<ek::EventPacket>("events")) {
                packets_.push_back(*packet);
            }
            player.clearCommitted();
        }
    }

    static void TearDownTestSuite() { packets_.clear(); }

    static int64_t sampleEvents() {
        int64_t events = 0;
        for (const ek::EventPacket &packet : packets_) {
            events += static_cast<int64_t>(packet.elements.size());
        }
        return events;
    }

    // The events the module passes of the whole sample, with the options `configure` puts.
    static int64_t passed(const char *library, const std::function<void(ek::Config::Node)> &configure) {
        ek::test::ModuleHarness module("module", library);
        ek::Config::Node camera = module.connectInput("events");
        camera.create<ek::Config::INT>("sizeX", 346, {346, 346}, ek::Config::READ_ONLY | ek::Config::NO_EXPORT,
                                       "Width.");
        camera.create<ek::Config::INT>("sizeY", 260, {260, 260}, ek::Config::READ_ONLY | ek::Config::NO_EXPORT,
                                       "Height.");
        camera.create<ek::Config::STRING>("source", "TARIN346_00000042", {0, 8192},
                                          ek::Config::READ_ONLY | ek::Config::NO_EXPORT, "Origin.");
        configure(module.node());
        EXPECT_TRUE(module.start());
        int64_t events = 0;
        const auto collect = [&] {
            for (const auto &packet : module.committed<ek::EventPacket>("events")) {
                events += static_cast<int64_t>(packet->elements.size());
            }
            module.clearCommitted();
        };
        for (const ek::EventPacket &packet : packets_) {
            module.feed("events", packet);
            module.step();
            collect();
        }
        module.stop();
        collect();
        return events;
    }

    static inline std::vector<ek::EventPacket> packets_;
};

TEST_F(SamplePagesTest, TheNoiseFiltersPassNoneOfItsEvents) {
    ASSERT_EQ(sampleEvents(), 202'760);
    EXPECT_EQ(passed(EK_KNOISE_MODULE, [](ek::Config::Node node) { EXPECT_TRUE(node.put<INT>("deltaT", 2000)); }), 0);
    EXPECT_EQ(passed(EK_EKSNOISEFILTER_MODULE, [](ek::Config::Node) {}), 0);
}

TEST_F(SamplePagesTest, BothFlipsKeepEveryEventWhereATurnBy180DropsRowAndColumnZero) {
    ASSERT_EQ(sampleEvents(), 202'760);
    const auto bothFlips = [](ek::Config::Node node) {
        EXPECT_TRUE(node.put<BOOL>("eventFlipVertically", true));
        EXPECT_TRUE(node.put<BOOL>("eventFlipHorizontally", true));
    };
    EXPECT_EQ(passed(EK_FLIP_ROTATE_MODULE, bothFlips), 202'760);
    const auto turn = [](ek::Config::Node node) { EXPECT_TRUE(node.put<FLOAT>("degreeOfRotation", 180.0f)); };
    EXPECT_EQ(passed(EK_FLIP_ROTATE_MODULE, turn), 202'760 - 10'666);
}

} // namespace
