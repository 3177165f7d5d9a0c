// The filter modules inside the real ek-runtime, between ek_input_file and ek_output_file: a recording of one pixel
// firing at 10 kHz, random noise and a moving edge is played through each of them and recorded again. The event
// noise filter learns the hot pixel through its button and then drops its events; the other filters' recordings
// equal their cores run on the same events.

#include "recorded_objects.hpp"
#include "runtime_graph_fixture.hpp"
#include "synthetic_recording.hpp"

#include "ek-processing/data/event.hpp"
#include "ek-processing/filters/decimation_filter.hpp"
#include "ek-processing/filters/khodamoradi_filter.hpp"
#include "ek-processing/filters/yang_filter.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <random>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using ek::ConfigType;
using ek::Event;
using Attribute = ek::test::GraphModule::Attribute;
using ek::test::waitUntil;

constexpr int16_t SIZE_X = 64;
constexpr int16_t SIZE_Y = 48;
constexpr int16_t HOT_X = 17;
constexpr int16_t HOT_Y = 9;
constexpr int64_t FIRST_EVENT = 5'000'000;
constexpr int64_t PACKET_TIME = 10'000;
// At 10 ms a packet this gives 100 packets of 100 hot, 200 noise and 48 edge events, 34,800 in one
// play.
constexpr int64_t RECORDING_TIME = 1'000'000;
const std::string SOURCE = "Synthetic camera";

// Per packet of 10 ms: the hot pixel every 100 µs, 200 random noise events, and a vertical edge moving one column
// to the right per packet, each of its pixels firing once.
std::vector<ek::EventPacket> scene() {
    // The fixed seed, and draws reduced with % instead of a library distribution, give the same
    // scene on each platform. The braces around the drawn values matter as well, since they fix
    // the order of the draws from left to right.
    std::mt19937_64 random(33);
    std::vector<ek::EventPacket> packets;
    for (int64_t start = 0; start < RECORDING_TIME; start += PACKET_TIME) {
        std::vector<Event> events;
        for (int64_t time = 0; time < PACKET_TIME; time += 100) {
            // Polarity alternates, ON at 0 µs, OFF at 100 µs, so both the On and the Off counters
            // of the noise filter get events of this pixel.
            events.push_back({FIRST_EVENT + start + time, HOT_X, HOT_Y, (time / 100) % 2 == 0, {}});
        }
        for (int i = 0; i < 200; i++) {
            events.push_back({FIRST_EVENT + start + static_cast<int64_t>(random() % PACKET_TIME),
                              static_cast<int16_t>(random() % SIZE_X),
                              static_cast<int16_t>(random() % SIZE_Y),
                              (random() & 1U) != 0,
                              {}});
        }
        // The edge starts again at column 0 in packet 64, so columns 0 to 35 are crossed twice.
        const auto column = static_cast<int16_t>((start / PACKET_TIME) % SIZE_X);
        for (int16_t row = 0; row < SIZE_Y; row++) {
            // The last row fires at 47 * 50 = 2350 µs, well inside the packet, so packets never
            // overlap in time.
            events.push_back({FIRST_EVENT + start + row * 50, column, row, true, {}});
        }
        // The three groups were appended one after the other and have to be merged by time. The
        // stable sort keeps equal timestamps in insertion order, which keeps the expected output
        // reproducible.
        std::stable_sort(events.begin(), events.end(),
                         [](const Event &a, const Event &b) { return a.timestamp < b.timestamp; });
        packets.push_back(ek::EventPacket{events});
    }
    return packets;
}

class FilterChainTest : public ek::test::RuntimeGraphTest {
protected:
    void SetUp() override {
        ek::test::SyntheticRecording original(home.path(), "scene", ek::CompressionType::LZ4,
                                              {{0, "events", "EVTS", SIZE_X, SIZE_Y, SOURCE}});
        const ekType eventType = ek::test::systemType("EVTS");
        for (ek::EventPacket &packet : scene()) {
            // The flat copy has the order of the recorded packets; the tests run the cores on it
            // and count against it.
            input.insert(input.end(), packet.elements.begin(), packet.elements.end());
            original.add(0, eventType, &packet);
        }
        recording = original.close();
    }

    ek::test::GraphModule player(bool running) const {
        return {"player",
                "ek_input_file",
                {{"running", "bool", running ? "true" : "false"},
                 {"timeDelay", "long", "0"},
                 {"file", "string", recording.string()}},
                {}};
    }

    ek::test::GraphModule recorder(bool running) const {
        // The input is tied to filter[events], so a graph using this recorder must name the module
        // under test "filter".
        return {"rec",
                "ek_output_file",
                {{"running", "bool", running ? "true" : "false"},
                 {"directory", "string", home.path().string()},
                 {"prefix", "string", "filtered"}},
                {{"output0", "filter[events]"}}};
    }

    // Waits for the `count`th end of the recording and for the recorder's complete file.
    std::vector<Event> recordedOutput(size_t ends) {
        // The log keeps the lines of earlier plays. A test that has already played once must pass
        // 2, or this wait would end at once on the first play's line.
        EXPECT_TRUE(waitUntil([&] { return logLines("player: End of File reached").size() >= ends; }, TIMEOUT))
            << log();
        const fs::path recorded = waitForRecordingOf("rec");
        // An empty result makes the callers fail, as they require events in the output.
        if (recorded.empty()) {
            return {};
        }
        // Having a path does not yet mean the file is finished, so reading waits for its data
        // table.
        EXPECT_TRUE(waitUntil([&] { return ek::test::hasDataTable(recorded); }, TIMEOUT)) << log();
        return ek::test::recordedEvents(recorded);
    }

    std::vector<Event> input;
    fs::path recording;
};

TEST_F(FilterChainTest, TheNoiseFilterLearnsTheHotPixelAndThenDropsIt) {
    // Player and recorder start switched off, which leaves time to set the filter up before the
    // first event. Within 200,000 µs the hot pixel fires 2000 times, twice the count of 1000,
    // while noise and edge together give another pixel only a handful of events in the whole
    // recording.
    ASSERT_TRUE(
        start({player(false),
               {"filter",
                "ek_eksnoisefilter",
                {{"running", "bool", "true"}, {"hotPixelTime", "int", "200000"}, {"hotPixelCount", "int", "1000"}},
                {{"events", "player[events]"}}},
               recorder(false)}));

    // Learn during a first play, without recording.
    const std::string filter = "/mainloop/filter/";
    // Learning is requested before the player runs, so that the first play is there to learn from.
    put(filter, "hotPixelLearn", ConfigType::BOOL, "true");
    put("/mainloop/player/", "running", ConfigType::BOOL, "true");
    // The list names the source as written into the recording, here "Synthetic camera:17,9|".
    // Comparing the whole string also proves that no second pixel was learned.
    const std::string expectedList = SOURCE + ":" + std::to_string(HOT_X) + "," + std::to_string(HOT_Y) + "|";
    ASSERT_TRUE(waitUntil([&] { return get(filter, "hotPixelList") == expectedList; }, TIMEOUT))
        << get(filter, "hotPixelList") << "\n"
        << log();
    // The filter writes the list first and then switches learning off.
    EXPECT_TRUE(waitUntil([&] { return get(filter, "hotPixelLearn") == "false"; }, TIMEOUT));
    ASSERT_TRUE(waitForLog("player: End of File reached"));

    // Play again, filtering the learned pixel, and record.
    ASSERT_TRUE(waitUntil([&] { return get("/mainloop/player/", "isRunning") == "false"; }, TIMEOUT));
    put(filter, "hotPixelEnable", ConfigType::BOOL, "true");
    put("/mainloop/rec/", "running", ConfigType::BOOL, "true");
    // The player comes last, after the filter and recorder have their settings, so the second play
    // is not begun without them.
    put("/mainloop/player/", "running", ConfigType::BOOL, "true");
    const std::vector<Event> output = recordedOutput(2);
    ASSERT_FALSE(output.empty());
    EXPECT_TRUE(std::none_of(output.begin(), output.end(),
                             [](const Event &event) { return event.x == HOT_X && event.y == HOT_Y; }));

    // The filter has stopped with the player, and its final statistics account for every event played.
    ASSERT_TRUE(waitUntil([&] { return get(filter, "isRunning") == "false"; }, TIMEOUT));
    const std::string statistics = filter + "statistics/";
    const auto counter = [&](const std::string &key) { return std::stoll(get(statistics, key)); };
    // Counted from the input instead of taken as 100 * 100 = 10,000, because random noise can land
    // on the hot pixel too.
    const int64_t hotEvents = std::count_if(input.begin(), input.end(),
                                            [](const Event &event) { return event.x == HOT_X && event.y == HOT_Y; });
    EXPECT_EQ(counter("hotPixelFilteredOn") + counter("hotPixelFilteredOff"), hotEvents);
    // Each event played is either recorded or counted by one of the filter's stages. The total is
    // that of a single play, so counts left over from the learning play would break the sum.
    EXPECT_EQ(static_cast<int64_t>(output.size()) + hotEvents + counter("backgroundActivityFilteredOn") +
                  counter("backgroundActivityFilteredOff") + counter("refractoryPeriodFilteredOn") +
                  counter("refractoryPeriodFilteredOff"),
              static_cast<int64_t>(input.size()));

    // Stopping first lets the search for errors cover the shutdown as well.
    stop();
    EXPECT_TRUE(logLines(": ERROR: ").empty()) << log();
}

// One filter module with its options as text, and a function that runs its core with the same
// values as numbers. The two must be changed together.
struct CoreChain {
    const char *library;
    std::vector<Attribute> options;
    // Gets the whole input in one call, while the module receives it in packets; the results agree
    // only if packet borders make no difference.
    std::function<std::vector<Event>(const std::vector<Event> &)> core;
};

// The position in this table is the test parameter, so a new row also needs a higher end of the
// range in the instantiation below.
const std::vector<CoreChain> &coreChains() {
    static const std::vector<CoreChain> chains{
        {"ek_decimation",
         {{"percentage", "int", "40"}},
         [](const std::vector<Event> &events) {
             std::vector<Event> kept;
             ek::DecimationFilter{}.filter(events, 40, kept);
             return kept;
         }},
        {"ek_knoise",
         {{"deltaT", "int", "5000"}},
         [](const std::vector<Event> &events) {
             ek::KhodamoradiFilter filter(SIZE_X, SIZE_Y);
             // Only deltaT is set in the options above; the 1 has to match the module's own
             // default for "supporters".
             filter.setParameters(5000, 1);
             std::vector<Event> kept;
             filter.filter(events, kept);
             return kept;
         }},
        {"ek_ynoise",
         {{"lParam", "int", "5"}, {"threshold", "int", "1"}},
         [](const std::vector<Event> &events) {
             ek::YangFilter filter(SIZE_X, SIZE_Y, 5);
             // The 10,000 is not among the options and has to match the module's default; 5 and 1
             // repeat lParam and threshold.
             filter.configure(10'000, 5, 1);
             std::vector<Event> kept;
             filter.filter(events, kept);
             return kept;
         }},
    };
    return chains;
}

// The fixture already derives from the GoogleTest base class, so only the parameter interface is
// added; TestWithParam would bring in that base a second time.
class CoreChainTest : public FilterChainTest, public ::testing::WithParamInterface<size_t> {};

TEST_P(CoreChainTest, TheRecordingHoldsWhatTheCoreKeeps) {
    const CoreChain &chain = coreChains().at(GetParam());
    std::vector<Attribute> options = chain.options;
    options.push_back({"running", "bool", "true"});
    ASSERT_TRUE(
        start({player(true), {"filter", chain.library, options, {{"events", "player[events]"}}}, recorder(true)}));
    const std::vector<Event> expected = chain.core(input);
    // A core that kept nothing or everything would make the comparison weak: a module passing its
    // input straight through could then succeed.
    ASSERT_FALSE(expected.empty());
    ASSERT_LT(expected.size(), input.size());
    EXPECT_EQ(recordedOutput(1), expected);
    stop();
    EXPECT_TRUE(logLines(": ERROR: ").empty()) << log();
}

// The range is half-open and yields 0, 1 and 2, one for each row of the table.
INSTANTIATE_TEST_SUITE_P(Filters, CoreChainTest, ::testing::Range<size_t>(0, 3),
                         [](const ::testing::TestParamInfo<size_t> &info) {
                             // Cuts the leading "ek_", so "ek_knoise" gives a test name ending in
                             // "knoise".
                             return std::string(coreChains().at(info.param).library).substr(3);
                         });

} // namespace
