// A recording made by ek_output_file inside the real ek-runtime, played back there by ek_input_file into an
// accumulator and a second recorder: the player's output shows the recorded stream's description and `info/` node,
// and a client pauses playback, seeks while paused and resumes it through the tree. The windows the player
// produced (its DEBUG log) and the events the second recorder kept show exactly what a viewer would have seen.

#include "recorded_objects.hpp"
#include "runtime_graph_fixture.hpp"

#include "ek-processing/data/event.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ek::ConfigType;
using ek::test::waitUntil;

constexpr int64_t INTERVAL = 10'000;
const std::string PLAYER = "/mainloop/player/";

class PlaybackInRuntimeTest : public ek::test::RuntimeGraphTest {
protected:
    void SetUp() override {
        RuntimeGraphTest::SetUp();
        home.addModule(EK_RECORDING_SOURCE_MODULE);
    }

    // The stand-in camera recorded for a third of a second; the player and its consumers wait, stopped.
    bool startGraph() {
        const std::string directory = home.path().string();
        return start({
            {"camera",
             "ek_recording_test_source",
             {{"running", "bool", "true"}, {"eventsPerPacket", "int", "1000"}},
             {}},
            {"rec",
             "ek_output_file",
             {{"running", "bool", "true"},
              {"directory", "string", directory},
              {"prefix", "string", "camera"},
              {"timeout", "long", "300"}},
             {{"output0", "camera[events]"}}},
            {"player",
             "ek_input_file",
             {{"logLevel", "string", "DEBUG"},
              {"timeInterval", "long", std::to_string(INTERVAL)},
              {"timeDelay", "long", "10000"}},
             {}},
            {"acc", "ek_accumulator", {}, {{"events", "player[events]"}}},
            {"replay",
             "ek_output_file",
             {{"directory", "string", directory}, {"prefix", "string", "replayed"}},
             {{"output0", "player[events]"}}},
        });
    }

    // Start timestamps of the windows the player has produced so far.
    std::vector<int64_t> playedWindows() const {
        static const std::string marker = "Generating time-bound packet for StartTS: ";
        std::vector<int64_t> starts;
        for (const std::string &line : logLines(marker)) {
            starts.push_back(std::stoll(line.substr(line.find(marker) + marker.size())));
        }
        return starts;
    }

    bool waitForWindows(size_t count) {
        return waitUntil([&] { return playedWindows().size() >= count; }, TIMEOUT);
    }
};

TEST_F(PlaybackInRuntimeTest, RecordingPlaysWithItsInformationAndIsPausedAndSeeked) {
    ASSERT_TRUE(startGraph());
    ASSERT_TRUE(waitForLog("rec: File output timeout elapsed, terminating recording."));
    const fs::path recorded = recordingOf("rec");
    ASSERT_TRUE(waitUntil([&] { return ek::test::hasDataTable(recorded); }, TIMEOUT)) << log();
    put("/mainloop/camera/", "running", ConfigType::BOOL, "false");

    const std::vector<ek::Event> events = ek::test::recordedEvents(recorded);
    ASSERT_GT(events.size(), 5U * INTERVAL) << "the camera's events cover less than five windows";
    const int64_t first = events.front().timestamp;
    const int64_t length = events.back().timestamp - first;

    // Choosing the file makes the outputs those of the recording, described as the camera described them.
    put(PLAYER, "file", ConfigType::STRING, recorded.string());
    EXPECT_EQ(get(PLAYER + "outputs/events/", "typeIdentifier"), "EVTS");
    EXPECT_EQ(get(PLAYER + "outputs/events/", "originalModuleName"), "camera");
    EXPECT_EQ(get(PLAYER + "outputs/events/", "originalOutputName"), "events");
    EXPECT_EQ(get(PLAYER + "outputs/events/info/", "sizeX"), "640");
    EXPECT_EQ(get(PLAYER + "outputs/events/info/", "sizeY"), "480");
    EXPECT_EQ(get(PLAYER + "outputs/events/info/", "source"), "Test camera");
    for (const char *placeholder : {"frames/", "imu/", "triggers/"}) {
        EXPECT_FALSE(nodeExists(PLAYER + "outputs/" + placeholder)) << placeholder;
    }
    EXPECT_EQ(get(PLAYER, "seekEnd"), std::to_string(length));
    EXPECT_EQ(get(PLAYER, "fileSize"), std::to_string(fs::file_size(recorded)));

    // Started paused: the first window, then nothing.
    put(PLAYER, "pause", ConfigType::BOOL, "true");
    for (const char *module : {"acc", "replay", "player"}) {
        put("/mainloop/" + std::string(module) + "/", "running", ConfigType::BOOL, "true");
    }
    ASSERT_TRUE(waitForWindows(1)) << log();
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(playedWindows(), (std::vector<int64_t>{first}));

    // A position written while paused plays that window once.
    const int64_t seek = length / 2;
    put(PLAYER, "seek", ConfigType::LONG, std::to_string(seek));
    ASSERT_TRUE(waitForWindows(2)) << log();
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(playedWindows(), (std::vector<int64_t>{first, first + seek}));

    // Resumed, playback goes on after the window shown while paused, to the end of the file.
    put(PLAYER, "pause", ConfigType::BOOL, "false");
    ASSERT_TRUE(waitForLog("player: End of File reached, shutting down."));
    std::vector<int64_t> expectedWindows{first, first + seek};
    for (int64_t start = seek + INTERVAL; start <= length; start += INTERVAL) {
        expectedWindows.push_back(first + start);
    }
    EXPECT_EQ(playedWindows(), expectedWindows);

    // Downstream, every event of those windows arrived once and in order.
    const fs::path replayed = recordingOf("replay");
    ASSERT_TRUE(waitUntil([&] { return ek::test::hasDataTable(replayed); }, TIMEOUT)) << log();
    std::vector<ek::Event> expectedEvents;
    for (const ek::Event &event : events) {
        if (event.timestamp < first + INTERVAL || event.timestamp >= first + seek) {
            expectedEvents.push_back(event);
        }
    }
    const std::vector<ek::Event> replayedEvents = ek::test::recordedEvents(replayed);
    EXPECT_EQ(replayedEvents.size(), expectedEvents.size());
    const auto difference =
        std::mismatch(replayedEvents.begin(), replayedEvents.end(), expectedEvents.begin(), expectedEvents.end());
    EXPECT_TRUE(difference.first == replayedEvents.end() && difference.second == expectedEvents.end())
        << "the events differ from index " << (difference.first - replayedEvents.begin());

    stop();
    // The accumulator took the played stream to the end without complaint.
    EXPECT_TRUE(logLines(": ERROR: ").empty()) << log();
}

} // namespace
