// ek_input_file -> ek_accumulator -> ek_output_file inside the real ek-runtime: a recording of events is played as
// fast as it can be read, accumulated into a frame every 33 ms of event time and recorded again; the frames read
// back from the new recording carry the accumulation windows' timestamps and exposure and show where the events
// fell.

#include "recorded_objects.hpp"
#include "runtime_graph_fixture.hpp"
#include "synthetic_recording.hpp"

#include "ek-processing/data/event.hpp"
#include "ek-processing/data/frame.hpp"

#include <opencv2/core.hpp>

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using ek::test::waitUntil;

constexpr int64_t FIRST_EVENT = 1'234'567;
constexpr int64_t EVENT_STEP = 100;
constexpr int64_t PACKET_TIME = 10'000;
constexpr int64_t RECORDING_TIME = 500'000;
constexpr int64_t ACCUMULATION_TIME = 33'000;
constexpr int16_t SIZE_X = 40;
constexpr int16_t SIZE_Y = 30;

class AccumulationChainTest : public ek::test::RuntimeGraphTest {
protected:
    // The player plays `source` as fast as it can into the accumulator (with `accumulatorOptions`), whose frames the
    // recorder records.
    bool startChain(const fs::path &source, std::vector<ek::test::GraphModule::Attribute> accumulatorOptions = {}) {
        accumulatorOptions.push_back({"running", "bool", "true"});
        return start({
            {"player",
             "ek_input_file",
             {{"running", "bool", "true"}, {"timeDelay", "long", "0"}, {"file", "string", source.string()}},
             {}},
            {"acc", "ek_accumulator", accumulatorOptions, {{"events", "player[events]"}}},
            {"rec",
             "ek_output_file",
             {{"running", "bool", "true"},
              {"directory", "string", home.path().string()},
              {"prefix", "string", "frames"}},
             {{"output0", "acc[frames]"}}},
        });
    }

    // The recorder's file once the chain has played everything: the player's end stops the accumulator and then
    // the recorder, which closes its file. The recorder starts after the accumulator and may name its file only
    // after the player has logged its end. Empty (with a failure) when it does not come.
    fs::path finishedRecording() {
        if (!waitForLog("player: End of File reached, shutting down.")) {
            return {};
        }
        const fs::path recorded = waitForRecordingOf("rec");
        const bool closed = !recorded.empty() && waitUntil([&] { return ek::test::hasDataTable(recorded); }, TIMEOUT);
        EXPECT_TRUE(closed) << log();
        return closed ? recorded : fs::path();
    }
};

TEST_F(AccumulationChainTest, PlayedEventsBecomeFramesEvery33MillisecondsOfEventTime) {
    // ON events every 100 µs, all on the left half of the array.
    ek::test::SyntheticRecording original(home.path(), "events", ek::CompressionType::LZ4,
                                          {{0, "events", "EVTS", SIZE_X, SIZE_Y, "Synthetic camera"}});
    const ekType eventType = ek::test::systemType("EVTS");
    for (int64_t start = 0; start < RECORDING_TIME; start += PACKET_TIME) {
        ek::EventPacket packet;
        for (int64_t time = start; time < start + PACKET_TIME; time += EVENT_STEP) {
            const int64_t index = time / EVENT_STEP;
            packet.elements.push_back({FIRST_EVENT + time,
                                       static_cast<int16_t>(index % (SIZE_X / 2)),
                                       static_cast<int16_t>(index % SIZE_Y),
                                       true,
                                       {}});
        }
        original.add(0, eventType, &packet);
    }
    const fs::path source = original.close();

    ASSERT_TRUE(startChain(source));
    const fs::path recorded = finishedRecording();
    ASSERT_FALSE(recorded.empty());

    // A window's frame goes out once an event at or after the window's end arrives: the last event, at
    // FIRST_EVENT + 499'900, completes 15 windows.
    const std::vector<ek::Frame> frames = ek::test::recordedPackets<ek::Frame>(recorded, "FRME");
    ASSERT_EQ(frames.size(), 15U);
    for (size_t i = 0; i < frames.size(); i++) {
        const ek::Frame &frame = frames[i];
        EXPECT_EQ(frame.timestamp, FIRST_EVENT + static_cast<int64_t>(i) * ACCUMULATION_TIME) << "frame " << i;
        EXPECT_EQ(frame.exposure, ACCUMULATION_TIME) << "frame " << i;
        EXPECT_EQ(frame.source, ek::FrameSource::ACCUMULATION) << "frame " << i;
        ASSERT_EQ(frame.image.type(), CV_8UC1) << "frame " << i;
        ASSERT_EQ(frame.image.cols, SIZE_X);
        ASSERT_EQ(frame.image.rows, SIZE_Y);
        // Brightened where events fell, untouched where none did.
        EXPECT_GT(frame.image.at<uint8_t>(0, 0), 0) << "frame " << i;
        EXPECT_EQ(cv::countNonZero(frame.image.colRange(SIZE_X / 2, SIZE_X)), 0) << "frame " << i;
    }
    // The accumulator's output described the events' array to the recorder.
    const std::string description = ek::test::readRecording(recorded).header.description;
    EXPECT_NE(description.find("<attr key=\"sizeX\" type=\"int\">40</attr>"), std::string::npos) << description;
    EXPECT_NE(description.find("<attr key=\"originalModuleName\" type=\"string\">acc</attr>"), std::string::npos);

    stop();
    EXPECT_TRUE(logLines(": ERROR: ").empty()) << log();
}

// Recordings of other writers may not name their origin: the accumulator fed from one starts all the same and hands
// an empty origin down.
TEST_F(AccumulationChainTest, RecordingWithoutSourceFeedsTheAccumulator) {
    ek::test::SyntheticRecording original(home.path(), "anonymous", ek::CompressionType::NONE,
                                          {{0, "events", "EVTS", SIZE_X, SIZE_Y, ""}});
    ek::EventPacket packet;
    packet.elements.push_back({FIRST_EVENT, 1, 1, true, {}});
    packet.elements.push_back({FIRST_EVENT + 2 * ACCUMULATION_TIME, 2, 2, true, {}});
    original.add(0, ek::test::systemType("EVTS"), &packet);
    const fs::path source = original.close();

    ASSERT_TRUE(start({
        {"player",
         "ek_input_file",
         {{"running", "bool", "true"}, {"loop", "bool", "true"}, {"file", "string", source.string()}},
         {}},
        {"acc", "ek_accumulator", {{"running", "bool", "true"}}, {{"events", "player[events]"}}},
    }));
    ASSERT_TRUE(waitUntil([&] { return get("/mainloop/acc/", "isRunning") == "true"; }, TIMEOUT)) << log();
    // The output information exists only while the accumulator runs, which a loaded machine can interrupt briefly:
    // wait for the values instead of reading them once.
    const auto infoReads = [&](const std::string &key, const std::string &expected) {
        return waitUntil(
            [&] {
                const ek::test::ConfigReply reply =
                    request(ek::ConfigAction::GET, "/mainloop/acc/outputs/frames/info/", key);
                return !reply.isError() && reply.valueText() == expected;
            },
            TIMEOUT);
    };
    EXPECT_TRUE(infoReads("source", "")) << log();
    EXPECT_TRUE(infoReads("sizeX", std::to_string(SIZE_X))) << log();

    stop();
    EXPECT_TRUE(logLines(": ERROR: ").empty()) << log();
}

// A source shorter than one playback window: the player sends its one packet and stops at once, forcing the
// accumulator off, possibly while the accumulator's start still waits for the recorder. The accumulator drains its
// frames only after the recorder runs, so the recording holds them.
TEST_F(AccumulationChainTest, FramesDrainedWhenAShortSourceEndsAreRecorded) {
    ek::test::SyntheticRecording original(home.path(), "short", ek::CompressionType::NONE,
                                          {{0, "events", "EVTS", SIZE_X, SIZE_Y, "Synthetic camera"}});
    ek::EventPacket packet;
    for (int16_t i = 0; i < 6; i++) {
        packet.elements.push_back({FIRST_EVENT + i * EVENT_STEP, i, i, true, {}});
    }
    original.add(0, ek::test::systemType("EVTS"), &packet);
    const fs::path source = original.close();

    ASSERT_TRUE(startChain(source, {{"sliceMethod", "string", "NUMBER"}, {"accumulationNumber", "int", "3"}}));
    const fs::path recorded = finishedRecording();
    ASSERT_FALSE(recorded.empty());

    // Six events, a frame every three.
    const std::vector<ek::Frame> frames = ek::test::recordedPackets<ek::Frame>(recorded, "FRME");
    ASSERT_EQ(frames.size(), 2U) << log();
    for (const ek::Frame &frame : frames) {
        EXPECT_GT(cv::countNonZero(frame.image), 0);
    }

    stop();
    EXPECT_TRUE(logLines(": ERROR: ").empty()) << log();
}

} // namespace
