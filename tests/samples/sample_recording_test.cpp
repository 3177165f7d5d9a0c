// The sample recordings. The one the README's first pipeline plays (samples/tarin346.aedat4, made by
// scripts/make-sample-recording.sh): ek_input_file plays it to its end as the four streams of the simulated TARIN346
// it was recorded from, a few seconds of each. The one the noise filters' pages play (samples/edge_noise.aedat4): it
// holds the events it is made of. And what the module pages say of both.

#include "edge_noise_sample.hpp"
#include "module_harness.hpp"
#include "stand_in_info.hpp"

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

using ek::Config::BOOL;
using ek::Config::FLOAT;
using ek::Config::INT;

// A sample's events as the player sends them, with the size and origin its output gives.
struct PlayedEvents {
    std::vector<ek::EventPacket> packets;
    int32_t sizeX{0};
    int32_t sizeY{0};
    std::string source;

    int64_t count() const {
        int64_t events = 0;
        for (const ek::EventPacket &packet : packets) {
            events += static_cast<int64_t>(packet.elements.size());
        }
        return events;
    }
};

PlayedEvents playEvents(const std::filesystem::path &file) {
    PlayedEvents played;
    ek::test::ModuleHarness player("player", EK_INPUT_FILE_MODULE);
    EXPECT_TRUE(player.node().put<ek::Config::STRING>("file", file.string()));
    EXPECT_TRUE(player.node().put<ek::Config::LONG>("timeDelay", 0));
    EXPECT_TRUE(player.start());
    played.sizeX = player.outputInfoNode("events").get<INT>("sizeX");
    played.sizeY = player.outputInfoNode("events").get<INT>("sizeY");
    played.source = player.outputInfoNode("events").get<ek::Config::STRING>("source");
    for (int window = 0; window < 100000 && player.isRunning(); window++) {
        player.step();
        for (const auto &packet : player.committed<ek::EventPacket>("events")) {
            played.packets.push_back(*packet);
        }
        player.clearCommitted();
    }
    EXPECT_FALSE(player.isRunning()) << "the player did not reach the end of " << file;
    return played;
}

// A filter module fed by a stand-in for the player of a sample.
struct SampleFilter {
    SampleFilter(const PlayedEvents &played, const char *library) : sample(played), module("module", library) {
        ek::test::describeStandIn(module.connectInput("events"), sample.sizeX, sample.sizeY, sample.source);
    }

    // The events the module passes of the whole sample, with the options put on its node before.
    std::vector<ek::Event> play() {
        std::vector<ek::Event> passed;
        const auto collect = [&] {
            for (const auto &packet : module.committed<ek::EventPacket>("events")) {
                passed.insert(passed.end(), packet->elements.begin(), packet->elements.end());
            }
            module.clearCommitted();
        };
        EXPECT_TRUE(module.start());
        for (const ek::EventPacket &packet : sample.packets) {
            module.feed("events", packet);
            module.step();
            collect();
        }
        module.stop();
        collect();
        return passed;
    }

    const PlayedEvents &sample;
    ek::test::ModuleHarness module;
};

// What the module pages say of the sample. Its events have no neighbours within the noise filters' windows, so
// ek_knoise (as in its page's example) and ek_eksnoisefilter (as it starts) pass none of them; a turn by 180° about
// the area's centre drops its row 0 and column 0, where both flips keep every event.
class SamplePagesTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { sample_ = playEvents(SAMPLE); }

    static void TearDownTestSuite() { sample_ = {}; }

    static int64_t sampleEvents() { return sample_.count(); }

    // The events the module passes of the whole sample, with the options `configure` puts.
    static int64_t passed(const char *library, const std::function<void(ek::Config::Node)> &configure) {
        SampleFilter filter(sample_, library);
        configure(filter.module.node());
        return static_cast<int64_t>(filter.play().size());
    }

    static inline PlayedEvents sample_;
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

// The edge-and-noise sample (samples/edge_noise.aedat4, made by scripts/make-noise-sample.sh) holds exactly the events
// it is made of, and the noise filters' pages tell what each filter keeps of it: of which kind every passed event is
// follows from its place in the sample, as a filter passes events unchanged and in order.
namespace edge_noise = ek::test::edge_noise_sample;

const std::filesystem::path EDGE_NOISE_SAMPLE = std::filesystem::path(EK_SOURCE_DIR) / "samples" / "edge_noise.aedat4";

class EdgeNoiseSampleTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { sample_ = playEvents(EDGE_NOISE_SAMPLE); }

    static void TearDownTestSuite() { sample_ = {}; }

    struct Kept {
        int64_t edge{0};
        int64_t hotPixel{0};
        int64_t noise{0};
    };

    // The passed events by kind.
    static Kept kinds(const std::vector<ek::Event> &passed) {
        const std::vector<edge_noise::SampleEvent> made = edge_noise::events();
        Kept kept;
        size_t next = 0;
        for (const ek::Event &event : passed) {
            while (next < made.size() && !(made[next].event == event)) {
                next++;
            }
            if (next == made.size()) {
                ADD_FAILURE() << "passed an event not in the sample, or out of order: " << event.timestamp;
                break;
            }
            switch (made[next++].kind) {
            case edge_noise::Kind::EDGE:
                kept.edge++;
                break;
            case edge_noise::Kind::HOT_PIXEL:
                kept.hotPixel++;
                break;
            case edge_noise::Kind::NOISE:
                kept.noise++;
                break;
            }
        }
        return kept;
    }

    static inline PlayedEvents sample_;
};

TEST_F(EdgeNoiseSampleTest, HoldsTheEventsItIsMadeOf) {
    EXPECT_EQ(sample_.sizeX, edge_noise::SIZE_X);
    EXPECT_EQ(sample_.sizeY, edge_noise::SIZE_Y);
    EXPECT_EQ(sample_.source, edge_noise::SOURCE);
    std::vector<ek::Event> played;
    for (const ek::EventPacket &packet : sample_.packets) {
        played.insert(played.end(), packet.elements.begin(), packet.elements.end());
    }
    std::vector<ek::Event> made;
    for (const edge_noise::SampleEvent &event : edge_noise::events()) {
        made.push_back(event.event);
    }
    EXPECT_TRUE(played == made) << "the shipped sample is not what scripts/make-noise-sample.sh makes: "
                                << played.size() << " events played, " << made.size() << " made";
}

TEST_F(EdgeNoiseSampleTest, EachNoiseFilterKeepsTheEdgeAndDropsTheNoise) {
    ASSERT_EQ(sample_.count(), 3600);
    struct Case {
        const char *what;
        const char *library;
        std::function<void(ek::Config::Node)> configure;
        Kept kept;
    };
    const std::vector<Case> cases{
        {"ek_knoise with deltaT 2000",
         EK_KNOISE_MODULE,
         [](ek::Config::Node node) { EXPECT_TRUE(node.put<INT>("deltaT", 2000)); },
         {3068, 7, 20}},
        {"ek_ynoise as it starts", EK_YNOISE_MODULE, [](ek::Config::Node) {}, {0, 20, 24}},
        {"ek_ynoise with lParam 5",
         EK_YNOISE_MODULE,
         [](ek::Config::Node node) { EXPECT_TRUE(node.put<INT>("lParam", 5)); },
         {2961, 25, 31}},
        {"ek_eksnoisefilter as it starts", EK_EKSNOISEFILTER_MODULE, [](ek::Config::Node) {}, {3070, 9, 42}},
    };
    for (const Case &test : cases) {
        SCOPED_TRACE(test.what);
        SampleFilter filter(sample_, test.library);
        test.configure(filter.module.node());
        const Kept kept = kinds(filter.play());
        EXPECT_EQ(kept.edge, test.kept.edge);
        EXPECT_EQ(kept.hotPixel, test.kept.hotPixel);
        EXPECT_EQ(kept.noise, test.kept.noise);
    }
}

// ek_eksnoisefilter's page: learning pressed before the player starts finds the hot pixel, the statistics tell which
// filter dropped what, and played again with the learned list in force, the hot pixel's events go as well, and the
// statistics count that pass alone.
TEST_F(EdgeNoiseSampleTest, TheNoiseFilterLearnsTheHotPixelAndCountsItsDrops) {
    SampleFilter filter(sample_, EK_EKSNOISEFILTER_MODULE);
    const ek::Config::Node node = filter.module.node();
    EXPECT_TRUE(node.put<INT>("hotPixelTime", 50000));
    EXPECT_TRUE(node.put<INT>("hotPixelCount", 20));
    EXPECT_TRUE(node.put<BOOL>("hotPixelLearn", true));
    const Kept learning = kinds(filter.play());
    EXPECT_EQ(learning.edge, 3070);
    EXPECT_EQ(learning.hotPixel, 9);
    EXPECT_EQ(learning.noise, 42);
    const ek::Config::Node statistics = node.getRelativeNode("statistics/");
    EXPECT_EQ(statistics.get<ek::Config::LONG>("backgroundActivityFilteredOn"), 305);
    EXPECT_EQ(statistics.get<ek::Config::LONG>("backgroundActivityFilteredOff"), 173);
    EXPECT_EQ(statistics.get<ek::Config::LONG>("refractoryPeriodFilteredOn"), 1);
    EXPECT_EQ(node.get<ek::Config::STRING>("hotPixelList"), "EDGE_NOISE_SAMPLE:41,13|");
    EXPECT_FALSE(node.get<BOOL>("hotPixelLearn"));

    EXPECT_TRUE(node.put<BOOL>("hotPixelEnable", true));
    const Kept withList = kinds(filter.play());
    EXPECT_EQ(withList.edge, 3070);
    EXPECT_EQ(withList.hotPixel, 0);
    EXPECT_EQ(withList.noise, 42);
    // Counted anew: the drops of this pass alone, the edge's event at the hot pixel now among the hot pixel's.
    EXPECT_EQ(statistics.get<ek::Config::LONG>("hotPixelFilteredOn"), 129);
    EXPECT_EQ(statistics.get<ek::Config::LONG>("backgroundActivityFilteredOn"), 186);
    EXPECT_EQ(statistics.get<ek::Config::LONG>("backgroundActivityFilteredOff"), 173);
    EXPECT_EQ(statistics.get<ek::Config::LONG>("refractoryPeriodFilteredOn"), 0);
}

} // namespace
