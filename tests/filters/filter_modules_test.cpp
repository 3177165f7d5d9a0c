// The decimation, Khodamoradi and Yang modules in-process: their output is their core's on the same input, it is
// described like the input, options reach the core at the next packet, and the modules' own messages.

#include "filter_test_events.hpp"
#include "module_harness.hpp"
#include "test_packets.hpp"

#include <ek-processing/data/event.hpp>
#include <ek-processing/filters/decimation_filter.hpp>
#include <ek-processing/filters/khodamoradi_filter.hpp>
#include <ek-processing/filters/yang_filter.hpp>

#include <ek-sdk/config.hpp>
#include <ek-sdk/log.hpp>

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace {

using ek::Event;
using ek::EventPacket;
using ek::logLevel;
using ek::test::ModuleHarness;
using ek::test::RecordingTestSource;
using namespace ek::Config;

// One module fed by a stand-in camera of the recording tests' size.
class FilterModule {
public:
    // Describes the input but does not start the module, so that a test can set options first. The
    // description has to be there before the start, when the module takes the array size and
    // source from it.
    FilterModule(const std::string &name, const char *library, int32_t sizeX = RecordingTestSource::SIZE_X,
                 int32_t sizeY = RecordingTestSource::SIZE_Y)
        : liveBefore_(ModuleHarness::livePackets()), module(name, library) {
        EXPECT_TRUE(module.staticInitSucceeded());
        camera = module.connectInput("events");
        // Equal lower and upper limits leave the given size as the one permitted value.
        camera.create<INT>("sizeX", sizeX, {sizeX, sizeX}, READ_ONLY | NO_EXPORT, "Width.");
        camera.create<INT>("sizeY", sizeY, {sizeY, sizeY}, READ_ONLY | NO_EXPORT, "Height.");
        camera.create<STRING>("source", "camera", {0, 8192}, READ_ONLY | NO_EXPORT, "Origin.");
    }

    // A failed ASSERT leaves a test early with the module still running. It is stopped here, while
    // the harness and the camera node still exist.
    ~FilterModule() {
        if (module.isRunning()) {
            module.stop();
        }
    }

    FilterModule(const FilterModule &) = delete;
    FilterModule &operator=(const FilterModule &) = delete;

    // One call is one packet and one step, so an option put between two calls takes effect exactly
    // at the packet border.
    void feed(const std::vector<Event> &events) {
        module.feed("events", EventPacket{events});
        module.step();
    }

    // Every event committed since the last call, in order.
    std::vector<Event> takeOutput() {
        std::vector<Event> events;
        for (const auto &packet : module.committed<EventPacket>("events")) {
            // A module that keeps nothing of a packet must commit no packet at all, rather than an
            // empty one.
            EXPECT_FALSE(packet->elements.empty());
            events.insert(events.end(), packet->elements.begin(), packet->elements.end());
        }
        // Without this the next call would return the same events again, and the check for no
        // committed packets at the end of the decimation test would see old ones.
        module.clearCommitted();
        return events;
    }

private:
    int64_t liveBefore_;

public:
    ModuleHarness module;
    // Null until the constructor body sets it, as the node comes from connecting an input to the
    // finished module.
    Node camera{nullptr};
};

std::vector<Event> randomEvents(size_t count, uint64_t seed) {
    return ek::test::makeEvents(count, seed).elements;
}

TEST(DecimationModuleTest, KeepsTheCoresDrawsAcrossPacketsAndReplaysThemAfterARestart) {
    FilterModule filter("decimation", EK_DECIMATION_MODULE);
    filter.module.node().put<INT>("percentage", 30);
    ASSERT_TRUE(filter.module.start());
    const Node info = filter.module.outputInfoNode("events");
    EXPECT_EQ(info.get<INT>("sizeX"), RecordingTestSource::SIZE_X);
    EXPECT_EQ(info.get<STRING>("source"), "camera");

    const std::vector<Event> first = randomEvents(500, 1);
    const std::vector<Event> second = randomEvents(500, 2);
    // One core runs over both packets, so the second packet's draws continue after the first 500
    // although the percentage changes from 30 to 70.
    ek::DecimationFilter core;
    std::vector<Event> expected;
    core.filter(first, 30, expected);
    core.filter(second, 70, expected);

    filter.feed(first);
    filter.module.node().put<INT>("percentage", 70);
    filter.feed(second);
    EXPECT_EQ(filter.takeOutput(), expected);

    // A new start begins the draws again.
    filter.module.stop();
    // Back to the first percentage, so that the same events must give the same result. The
    // comparison needs a fresh core, since the one above is already 1000 draws further on.
    filter.module.node().put<INT>("percentage", 30);
    ASSERT_TRUE(filter.module.start());
    filter.feed(first);
    std::vector<Event> replayed;
    ek::DecimationFilter{}.filter(first, 30, replayed);
    EXPECT_EQ(filter.takeOutput(), replayed);

    // Nothing kept, nothing committed.
    filter.module.node().put<INT>("percentage", 0);
    // The output taken just before cleared the earlier packets, so anything found now would come
    // from this feed.
    filter.feed(second);
    EXPECT_TRUE(filter.module.committedPackets("events").empty());
}

TEST(KnoiseModuleTest, FiltersLikeItsCoreWithTheOptionsOfTheNextPacket) {
    FilterModule filter("knoise", EK_KNOISE_MODULE);
    // No option is set before the start, so the first packet also checks that the module's
    // defaults are the 1000 and 1 given to the core below.
    ASSERT_TRUE(filter.module.start());
    EXPECT_EQ(filter.module.outputInfoNode("events").get<INT>("sizeY"), RecordingTestSource::SIZE_Y);

    const std::vector<Event> first = randomEvents(20'000, 3);
    const std::vector<Event> second = randomEvents(20'000, 4);
    // The same core takes both packets, because its per-pixel memory of the first one influences
    // what it keeps of the second.
    ek::KhodamoradiFilter core(RecordingTestSource::SIZE_X, RecordingTestSource::SIZE_Y);
    std::vector<Event> expected;
    core.setParameters(1000, 1);
    core.filter(first, expected);
    core.setParameters(50'000, 2);
    core.filter(second, expected);

    filter.feed(first);
    filter.module.node().put<INT>("deltaT", 50'000);
    filter.module.node().put<INT>("supporters", 2);
    filter.feed(second);
    const std::vector<Event> output = filter.takeOutput();
    // Guards against a match between two empty lists.
    EXPECT_FALSE(output.empty());
    EXPECT_EQ(output, expected);
}

TEST(YnoiseModuleTest, FiltersLikeItsCoreAndWarnsAboutAnEvenWindowAtEveryUpdate) {
    FilterModule filter("ynoise", EK_YNOISE_MODULE);
    filter.module.node().put<INT>("threshold", 1);
    ASSERT_TRUE(filter.module.start());

    const std::vector<Event> first = randomEvents(20'000, 5);
    const std::vector<Event> second = randomEvents(20'000, 6);
    ek::YangFilter core(RecordingTestSource::SIZE_X, RecordingTestSource::SIZE_Y, 3);
    std::vector<Event> expected;
    // Only the threshold was set on the module; 10,000 and 3 have to be its defaults.
    core.configure(10'000, 3, 1);
    core.filter(first, expected);
    // The module is given 6 below, and an even window is reduced by one, so the core is configured
    // with 5 directly.
    core.configure(10'000, 5, 1);
    core.filter(second, expected);

    filter.feed(first);
    filter.module.node().put<INT>("lParam", 6);
    filter.feed(second);
    const std::vector<Event> output = filter.takeOutput();
    EXPECT_FALSE(output.empty());
    EXPECT_EQ(output, expected);
    // Exactly one warning: the first packet ran with the odd default and gave none.
    EXPECT_EQ(filter.module.messages(logLevel::WARNING),
              (std::vector<std::string>{"lParam must be odd, using value: 5"}));

    // Changing another option is enough to warn again, because the update passes the even lParam,
    // still 6, to the core once more.
    filter.module.node().put<INT>("threshold", 3);
    filter.feed(second);
    EXPECT_EQ(filter.module.messages(logLevel::WARNING).size(), 2U);
}

// Per-pixel state is sized from the input's description; a producer that breaks it loses those events only. The
// warning comes once; later starts (a looping source restarts the filter on every pass) are counted, and the count
// is said when the module is removed.
TEST(FilterModulesTest, EventsOutsideTheDeclaredArrayAreDroppedWithOneWarningAndACount) {
    for (const char *library : {EK_KNOISE_MODULE, EK_YNOISE_MODULE}) {
        SCOPED_TRACE(library);
        // Columns run from 0 to 7, so x=8 is the first one outside. The event at ts=20 is named
        // because it comes before the other outside events, at 30 and 40.
        const std::string warning =
            "Dropping events outside the 8x6 pixel array of the input, the first at x=8, y=0, ts=20.";
        // Declared outside the block because it receives the log when the module is removed at the
        // block's end, and so must outlive it.
        std::vector<ek::test::HarnessLogEntry> removed;
        {
            FilterModule filter("outside", library, 8, 6);
            // At 0 neither filter rejects an event for lack of neighbours, so whatever is missing
            // from the output was dropped for its coordinates. The std::string makes this a
            // comparison of text instead of pointers.
            filter.module.node().put<INT>(library == std::string(EK_KNOISE_MODULE) ? "supporters" : "threshold", 0);
            for (int start = 0; start < 2; start++) {
                ASSERT_TRUE(filter.module.start());
                filter.feed({ek::test::on(10, 3, 3), ek::test::on(20, 8, 0), ek::test::on(30, 0, -1)});
                // Row 6 is just below the array, while (7, 5) is its last pixel and must pass.
                filter.feed({ek::test::on(40, 2, 6), ek::test::on(50, 7, 5)});
                EXPECT_EQ(filter.takeOutput(), (std::vector<Event>{ek::test::on(10, 3, 3), ek::test::on(50, 7, 5)}));
                filter.module.stop();
            }
            EXPECT_EQ(filter.module.messages(logLevel::WARNING).front(), warning);
            filter.module.keepLogsAfterRemoval(&removed);
        }
        std::vector<std::string> warnings;
        for (const ek::test::HarnessLogEntry &entry : removed) {
            if (entry.level == logLevel::WARNING) {
                warnings.push_back(entry.message);
            }
        }
        // Each start drops three events but adds one to the count, so two starts give one warning,
        // then "repeated 1 times" and "2 in all" at removal.
        EXPECT_EQ(warnings,
                  (std::vector<std::string>{warning, warning + " (repeated 1 times since the last report, 2 in all)"}));
    }
}

} // namespace
