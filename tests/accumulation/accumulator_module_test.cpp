// The accumulator module in-process: frames by time and by number with their timestamps and exposures, option
// changes at run time, colour demosaicing, and the failures that stop the module.

#include "module_harness.hpp"

#include <ek-processing/data/event.hpp>
#include <ek-processing/data/frame.hpp>

#include <ek-sdk/config.hpp>
#include <ek-sdk/log.hpp>

#include <gtest/gtest.h>
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace {

using ek::Event;
using ek::EventPacket;
using ek::Frame;
using ek::logLevel;
using ek::test::ModuleHarness;
using namespace ek::Config;

// Drives an accumulator module inside the test process through a harness: packets go in on the
// "events" input, the module is stepped, and the frames it committed are read back. The fixture
// builds a fresh module and a fake camera node for each test, and its teardown checks that packets
// taken were also given back. Tests set options on the module's node before start, or between
// packets to see run-time changes, then compare timestamps, exposures and pixel values. Those
// values can be worked out by hand because each ON event adds a fixed step to its pixel's
// potential, which is scaled to 0..255.
constexpr int WIDTH = 6;
// Differs from WIDTH, so that swapped axes would show up in the size and pixel checks.
constexpr int HEIGHT = 4;
// Base time for the time-slice tests. It does not fit in 32 bits, so a timestamp narrowed on its
// way through the module would break the expected values.
constexpr int64_t T = 1'700'000'000'000'000;

struct FrameTimes {
    int64_t timestamp;
    int64_t exposure;

    // EXPECT_EQ on whole vectors of FrameTimes needs this comparison.
    bool operator==(const FrameTimes &) const = default;
};

// Lets GoogleTest print readable pairs when a comparison fails. It must stay in the namespace of
// FrameTimes to be found by argument-dependent lookup.
std::ostream &operator<<(std::ostream &out, const FrameTimes &times) {
    return out << "{" << times.timestamp << ", " << times.exposure << "}";
}

// Events at the given timestamps, all ON at pixel (x, y).
EventPacket packetAt(const std::vector<int64_t> &timestamps, int16_t x = 1, int16_t y = 1) {
    EventPacket packet;
    for (const int64_t timestamp : timestamps) {
        packet.elements.push_back(Event{timestamp, x, y, true});
    }
    return packet;
}

// The module fed by a stand-in camera of WIDTH x HEIGHT.
class AccumulatorModuleTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Taken before the harness exists, so that TearDown compares against a count without this
        // module's packets.
        liveBefore = ModuleHarness::livePackets();
        module = std::make_unique<ModuleHarness>("accumulator", EK_ACCUMULATOR_MODULE);
        ASSERT_TRUE(module->staticInitSucceeded());
        camera = module->connectInput("events");
        camera.create<INT>("sizeX", WIDTH, {WIDTH, WIDTH}, READ_ONLY | NO_EXPORT, "Width.");
        camera.create<INT>("sizeY", HEIGHT, {HEIGHT, HEIGHT}, READ_ONLY | NO_EXPORT, "Height.");
        camera.create<STRING>("source", "camera", {0, 8192}, READ_ONLY | NO_EXPORT, "Origin.");
    }

    void TearDown() override {
        // Some tests end with a module that refused to start or has already stopped, so stopping
        // is conditional.
        if (module->isRunning()) {
            module->stop();
        }
        // The counters have to be read before the reset destroys the harness, while the live
        // packet count is compared only after it, once the harness has let go of its own packets.
        const ModuleHarness::InputCounters counters = module->counters("events");
        EXPECT_EQ(counters.gets, counters.dismissals);
        EXPECT_EQ(counters.outstanding, 0U);
        module.reset();
        EXPECT_EQ(ModuleHarness::livePackets(), liveBefore);
    }

    // The values that make pixel contents easy to predict: no decay, steps of 0.25 from 0 to 1.
    void plainIntegration() {
        module->node().put<STRING>("decayFunction", "None");
        module->node().put<FLOAT>("eventContribution", 0.25f);
    }

    // One packet, one step. Tests that need several packets waiting at once call the harness's
    // feed directly.
    void feed(const EventPacket &packet) {
        module->feed("events", packet);
        module->step();
    }

    std::vector<std::shared_ptr<const Frame>> frames() const { return module->committed<Frame>("frames"); }

    // Covers the frames committed since the harness was created or last cleared, oldest first, so
    // expectations list the whole history and not just the newest frame.
    std::vector<FrameTimes> frameTimes() const {
        std::vector<FrameTimes> times;
        for (const auto &frame : frames()) {
            times.push_back({frame->timestamp, frame->exposure});
        }
        return times;
    }

    // Takes x before y, while cv::Mat::at wants the row first. Without frames it gives 0, so a
    // missing frame fails a non-zero expectation instead of reading from an empty vector.
    uint8_t lastPixel(int x = 1, int y = 1) const {
        const auto all = frames();
        return all.empty() ? 0 : all.back()->image.at<uint8_t>(y, x);
    }

    std::unique_ptr<ModuleHarness> module;
    Node camera{nullptr};
    int64_t liveBefore = 0;
};

TEST_F(AccumulatorModuleTest, OutputIsDescribedLikeTheInput) {
    camera.create<INT>("colorFilter", 1, {0, 3}, READ_ONLY | NO_EXPORT, "Pattern.");
    ASSERT_TRUE(module->start());
    const Node info = module->outputInfoNode("frames");
    EXPECT_EQ(info.get<INT>("sizeX"), WIDTH);
    EXPECT_EQ(info.get<INT>("sizeY"), HEIGHT);
    EXPECT_EQ(info.get<STRING>("source"), "camera");
    EXPECT_EQ(info.get<INT>("colorFilter"), 1);
}

TEST_F(AccumulatorModuleTest, TimeSlicesGiveFramesAtWindowStarts) {
    ASSERT_TRUE(module->start());

    // The second window holds an event, but it is not released before one at or after its end arrives.
    feed(packetAt({T, T + 10'000, T + 40'000}));
    EXPECT_EQ(frameTimes(), (std::vector<FrameTimes>{{T, 33'000}}));

    // The second window covers T + 33'000 up to but not including T + 66'000, so this event is the
    // last that still belongs to it; the next one, exactly at the end, closes it.
    feed(packetAt({T + 65'999}));
    EXPECT_EQ(frames().size(), 1U);
    feed(packetAt({T + 66'000}));
    EXPECT_EQ(frames().size(), 2U);

    // Windows without events still give frames.
    feed(packetAt({T + 200'000}));
    EXPECT_EQ(frameTimes(), (std::vector<FrameTimes>{{T, 33'000},
                                                     {T + 33'000, 33'000},
                                                     {T + 66'000, 33'000},
                                                     {T + 99'000, 33'000},
                                                     {T + 132'000, 33'000},
                                                     {T + 165'000, 33'000}}));
    for (const auto &frame : frames()) {
        EXPECT_EQ(frame->source, ek::FrameSource::ACCUMULATION);
        EXPECT_EQ(frame->positionX, 0);
        EXPECT_EQ(frame->positionY, 0);
        EXPECT_EQ(frame->image.type(), CV_8UC1);
        EXPECT_EQ(frame->image.size(), cv::Size(WIDTH, HEIGHT));
    }
}

TEST_F(AccumulatorModuleTest, NewAccumulationTimeAppliesFromTheNextWindow) {
    ASSERT_TRUE(module->start());
    feed(packetAt({T, T + 33'000}));
    // The option counts in thousands of timestamp units: 10 gives windows of 10'000. After the
    // first window they start at T + 33'000, T + 43'000 and T + 53'000, and the event at T +
    // 60'000 closes only the first two.
    module->node().put<INT>("accumulationTime", 10);
    feed(packetAt({T + 60'000}));
    EXPECT_EQ(frameTimes(), (std::vector<FrameTimes>{{T, 33'000}, {T + 33'000, 10'000}, {T + 43'000, 10'000}}));
}

// A player that sends everything at once and ends may force the accumulator off before its first cycle: the stop then
// takes the whole backlog, which gives the frames the cycles would have given, with the options of the start.
TEST_F(AccumulatorModuleTest, BacklogGivesTheSameFramesInCyclesAsInTheStop) {
    plainIntegration();
    for (const bool cycles : {true, false}) {
        SCOPED_TRACE(cycles ? "cycles" : "stop");
        // Both passes share one module, so the first pass's frames must go before the second is
        // compared.
        module->clearCommitted();
        ASSERT_TRUE(module->start());
        module->feed("events", packetAt({T, T + 10'000}));
        module->feed("events", packetAt({T + 40'000, T + 70'000}));
        if (cycles) {
            module->runCycles(2);
        }
        module->forcedStop();

        std::vector<int> pixels;
        for (const auto &frame : frames()) {
            pixels.push_back(frame->image.at<uint8_t>(1, 1));
        }
        // Two events by T + 33'000 give 0.5, or 128. Without decay the potential carries over, so
        // the one at T + 40'000 lifts it to 0.75, or 191. The event at T + 70'000 lies in a third
        // window that nothing closes, hence no third frame.
        EXPECT_EQ(pixels, (std::vector<int>{128, 191}));
    }
}

TEST_F(AccumulatorModuleTest, NumberSlicesSpanTheirEvents) {
    module->node().put<STRING>("sliceMethod", "NUMBER");
    module->node().put<INT>("accumulationNumber", 3);
    ASSERT_TRUE(module->start());
    feed(packetAt({10, 20}));
    EXPECT_TRUE(frames().empty());
    feed(packetAt({30, 40, 50, 60}));
    // A number slice is stamped with its first event and exposed until its last: 10 to 30 and 40
    // to 60 both span 20. One packet can finish a slice begun by an earlier packet and fill
    // another.
    EXPECT_EQ(frameTimes(), (std::vector<FrameTimes>{{10, 20}, {40, 20}}));

    // A new count applies to the next slice, without a restart.
    module->node().put<INT>("accumulationNumber", 2);
    feed(packetAt({70, 75}));
    EXPECT_EQ(frameTimes().back(), (FrameTimes{70, 5}));
}

TEST_F(AccumulatorModuleTest, SliceMethodChangeWarnsAndKeepsSlicing) {
    module->node().put<STRING>("sliceMethod", "NUMBER");
    module->node().put<INT>("accumulationNumber", 2);
    ASSERT_TRUE(module->start());
    feed(packetAt({10, 20}));
    module->node().put<STRING>("sliceMethod", "TIME");
    feed(packetAt({30, 40}));
    EXPECT_TRUE(
        module->contains(logLevel::WARNING, "Please restart the module for 'sliceMethod' changes to take effect."));
    // The second frame shows that counting goes on: with time windows of the default 33'000,
    // events at 30 and 40 would not have closed one.
    EXPECT_EQ(frameTimes(), (std::vector<FrameTimes>{{10, 10}, {30, 10}}));
}

TEST_F(AccumulatorModuleTest, UnknownSliceMethodPreventsStart) {
    module->node().put<STRING>("sliceMethod", "SOMETIMES");
    EXPECT_FALSE(module->start());
    EXPECT_TRUE(module->contains(logLevel::ERROR, "Unknown slice method selected."));
}

TEST_F(AccumulatorModuleTest, AnyOptionChangeRestartsThePotential) {
    plainIntegration();
    module->node().put<STRING>("sliceMethod", "NUMBER");
    module->node().put<INT>("accumulationNumber", 1);
    ASSERT_TRUE(module->start());
    feed(packetAt({10}));
    // One step of 0.25 is 63.75 of 255, rounded to 64; a second step makes 127.5, rounded to 128.
    EXPECT_EQ(lastPixel(), 64);
    feed(packetAt({20}));
    EXPECT_EQ(lastPixel(), 128);

    // decayParam means nothing without decay, yet the image starts over.
    module->node().put<DOUBLE>("decayParam", 5.0);
    feed(packetAt({30}));
    EXPECT_EQ(lastPixel(), 64);

    module->node().put<FLOAT>("neutralPotential", 0.5f);
    feed(packetAt({40}));
    // The restart begins at the new neutral value: 0.5 plus 0.25 gives 191 where the event fell,
    // and the untouched corner shows the bare 0.5 as 128.
    EXPECT_EQ(lastPixel(), 191);
    EXPECT_EQ(lastPixel(0, 0), 128);
}

TEST_F(AccumulatorModuleTest, EqualClampsWarnAndRenderBlack) {
    plainIntegration();
    module->node().put<FLOAT>("maxPotential", 0.0f);
    module->node().put<STRING>("sliceMethod", "NUMBER");
    module->node().put<INT>("accumulationNumber", 1);
    ASSERT_TRUE(module->start());
    feed(packetAt({10}));
    // The clash is only warned about: the module starts and still delivers its frame.
    EXPECT_TRUE(module->contains(logLevel::WARNING, "'maxPotential' must be greater than 'minPotential'"));
    ASSERT_EQ(frames().size(), 1U);
    EXPECT_EQ(cv::countNonZero(frames().back()->image), 0);
}

// One camera description and the outcome expected from it. The two attributes number their
// patterns differently: 0 is a Bayer pattern for `colorFilter` but means no filter for
// `eventsPixelArrangement`.
struct DemosaicCase {
    const char *name;
    const char *attribute;
    std::optional<int32_t> value;
    // A newer producer's `eventsPixelArrangement` set beside an older `colorFilter`, which it overrides.
    std::optional<int32_t> arrangement;
    // 0: frames stay grey and the option is switched off.
    int code;
    bool warns;
};

TEST_F(AccumulatorModuleTest, DemosaicingFollowsTheInputsColourFilter) {
    const std::vector<DemosaicCase> cases{
        {"colorFilter 2", "colorFilter", 2, std::nullopt, cv::COLOR_BayerRG2BGR, false},
        {"colorFilter 0", "colorFilter", 0, std::nullopt, cv::COLOR_BayerBG2BGR, false},
        {"no colour filter", "colorFilter", std::nullopt, std::nullopt, 0, false},
        {"colorFilter out of range", "colorFilter", 7, std::nullopt, 0, true},
        {"pixel arrangement GBGR", "eventsPixelArrangement", 3, std::nullopt, cv::COLOR_BayerRG2BGR, false},
        {"pixel arrangement beats colorFilter", "colorFilter", 0, 4, cv::COLOR_BayerGR2BGR, false},
        {"MONO arrangement beats colorFilter", "colorFilter", 1, 0, 0, false},
        {"pixel arrangement MONO", "eventsPixelArrangement", 0, std::nullopt, 0, false},
        {"pixel arrangement out of range", "eventsPixelArrangement", 9, std::nullopt, 0, true},
    };
    for (const DemosaicCase &c : cases) {
        SCOPED_TRACE(c.name);
        // GoogleTest has already run SetUp once, so each case first tears down the previous module
        // and then builds its own; the last one is left to the regular TearDown.
        TearDown();
        SetUp();
        if (c.value) {
            // The wide range lets 7 and 9 into the node, so that it is the module that has to
            // reject them.
            camera.create<INT>(c.attribute, *c.value, {-100, 100}, READ_ONLY | NO_EXPORT, "Pattern.");
        }
        if (c.arrangement) {
            camera.create<INT>("eventsPixelArrangement", *c.arrangement, {-100, 100}, READ_ONLY | NO_EXPORT,
                               "Pattern.");
        }
        plainIntegration();
        module->node().put<BOOL>("colorDemosaicing", true);
        module->node().put<STRING>("sliceMethod", "NUMBER");
        module->node().put<INT>("accumulationNumber", 4);
        ASSERT_TRUE(module->start());
        EventPacket packet;
        // Four events on four different pixels fill exactly one slice and leave each of those
        // pixels at 64.
        packet.elements = {Event{10, 0, 0, true}, Event{11, 1, 0, true}, Event{12, 2, 1, true}, Event{13, 3, 3, true}};
        feed(packet);

        ASSERT_EQ(frames().size(), 1U);
        const cv::Mat &image = frames().back()->image;
        // Without a usable pattern the module itself writes the option back to false, whether or
        // not it also warns.
        EXPECT_EQ(module->node().get<BOOL>("colorDemosaicing"), c.code != 0);
        EXPECT_EQ(module->contains(logLevel::WARNING, "disabling color demosaicing"), c.warns);
        if (c.code == 0) {
            EXPECT_EQ(image.type(), CV_8UC1);
            continue;
        }
        ASSERT_EQ(image.type(), CV_8UC3);
        // Rebuilds the mosaic the module should have had before conversion and converts it with
        // the expected code. An infinity norm of 0 then means that every channel of every pixel
        // agrees.
        cv::Mat grey(HEIGHT, WIDTH, CV_8UC1, cv::Scalar(0));
        for (const Event &event : packet.elements) {
            grey.at<uint8_t>(event.y, event.x) = 64;
        }
        cv::Mat expected;
        cv::cvtColor(grey, expected, c.code);
        EXPECT_EQ(cv::norm(image, expected, cv::NORM_INF), 0.0);
    }
}

TEST_F(AccumulatorModuleTest, OutOfOrderPacketDisablesTheModule) {
    ASSERT_TRUE(module->start());
    feed(packetAt({T, T + 20'000}));
    // Starts before the T + 20'000 that ended the previous packet, which is what the module
    // refuses.
    feed(packetAt({T + 10'000}));
    EXPECT_FALSE(module->node().get<BOOL>("running"));
    EXPECT_TRUE(module->contains(logLevel::ERROR, "Tried adding event store to store out of order."));
    // The error only clears `running`; it takes another step for the module to act on that and
    // stop.
    module->step();
    EXPECT_FALSE(module->isRunning());
}

TEST_F(AccumulatorModuleTest, EventsOutsideTheImageAreSkipped) {
    plainIntegration();
    module->node().put<STRING>("sliceMethod", "NUMBER");
    module->node().put<INT>("accumulationNumber", 4);
    ASSERT_TRUE(module->start());
    EventPacket packet;
    // Valid pixels are 0..5 by 0..3, so the first three events each miss by one. Unchecked, x = 6
    // in row 0 would land on pixel (0, 1) in a row-by-row image, which the count of non-zero
    // pixels would reveal.
    packet.elements = {Event{10, WIDTH, 0, true}, Event{11, 0, HEIGHT, true}, Event{12, -1, 2, true},
                       Event{13, 2, 2, true}};
    feed(packet);
    // Skipped events still count towards the slice: only one of the four is drawn, yet the slice
    // of 4 is complete.
    ASSERT_EQ(frames().size(), 1U);
    EXPECT_EQ(cv::countNonZero(frames().back()->image), 1);
    EXPECT_EQ(lastPixel(2, 2), 64);
}

} // namespace
