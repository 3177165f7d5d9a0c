// A recording made by ek_output_file inside the real ek-runtime, played back there by ek_input_file into an
// accumulator and a second recorder: the player's output shows the recorded stream's description and `info/` node,
// and a client pauses playback, seeks while paused and resumes it through the tree. The windows the player
// produced (its DEBUG log) and the events the second recorder kept show exactly what a viewer would have seen. A
// position written while playing at recording speed moves playback at once. A recorder started before its source is
// named, in the order a user types it, records every event of a short playback. The first pipeline of the README
// runs on while its player is moved back and given another recording.

#include "recorded_objects.hpp"
#include "runtime_graph_fixture.hpp"
#include "synthetic_recording.hpp"

#include "ek-processing/data/event.hpp"
#include "ek-processing/data/frame.hpp"

#include <gtest/gtest.h>
#include <opencv2/core.hpp>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using ek::ConfigType;
using ek::test::waitUntil;

constexpr int64_t INTERVAL = 10'000;
// The camera's timestamps step by 1 µs: ten windows of events.
constexpr int32_t EVENTS_PER_PACKET = 1000;
constexpr int32_t PACKETS = 100;
const std::string PLAYER = "/mainloop/player/";

class PlaybackInRuntimeTest : public ek::test::RuntimeGraphTest {
protected:
    void SetUp() override {
        RuntimeGraphTest::SetUp();
        home.addModule(EK_RECORDING_SOURCE_MODULE);
    }

    // The stand-in camera sends a fixed count of packets to the recorder; the player and its consumers wait,
    // stopped.
    bool startGraph() {
        const std::string directory = home.path().string();
        return start({
            {"camera",
             "ek_recording_test_source",
             {{"running", "bool", "true"},
              {"eventsPerPacket", "int", std::to_string(EVENTS_PER_PACKET)},
              {"packets", "int", std::to_string(PACKETS)}},
             {}},
            {"rec",
             "ek_output_file",
             {{"running", "bool", "true"}, {"directory", "string", directory}, {"prefix", "string", "camera"}},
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

    // Run cycles of a module as its cycle-time statistics count them; they are published a few times a second.
    double cycles(const std::string &module) {
        const std::string text = get("/mainloop/" + module + "/cycleTime/", "count");
        return text.empty() ? -1.0 : std::stod(text);
    }

    // Until the module has run `count` further cycles, counted from the first figure published after the call.
    bool waitForCycles(const std::string &module, int count) {
        const double published = cycles(module);
        double fresh = published;
        return waitUntil([&] { return (fresh = cycles(module)) != published; }, TIMEOUT) &&
               waitUntil([&] { return cycles(module) >= fresh + count; }, TIMEOUT);
    }
};

TEST_F(PlaybackInRuntimeTest, RecordingPlaysWithItsInformationAndIsPausedAndSeeked) {
    ASSERT_TRUE(startGraph());
    ASSERT_TRUE(waitForLog("camera: All packets sent."));
    // The camera's stop stops the recorder first, which records what it still has queued and closes the file.
    put("/mainloop/camera/", "running", ConfigType::BOOL, "false");
    const fs::path recorded = recordingOf("rec");
    ASSERT_TRUE(waitUntil([&] { return ek::test::hasDataTable(recorded); }, TIMEOUT)) << log();

    const std::vector<ek::Event> events = ek::test::recordedEvents(recorded);
    ASSERT_EQ(events.size(), static_cast<size_t>(PACKETS * EVENTS_PER_PACKET));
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
    // The placeholders go once the runtime applies the removal it was asked for.
    for (const char *placeholder : {"frames/", "imu/", "triggers/"}) {
        EXPECT_TRUE(waitUntil([&] { return !nodeExists(PLAYER + "outputs/" + placeholder); }, TIMEOUT)) << placeholder;
    }
    EXPECT_EQ(get(PLAYER, "seekEnd"), std::to_string(length));
    EXPECT_EQ(get(PLAYER, "fileSize"), std::to_string(fs::file_size(recorded)));

    // Started paused: the first window, then nothing.
    put(PLAYER, "pause", ConfigType::BOOL, "true");
    for (const char *module : {"acc", "replay", "player"}) {
        put("/mainloop/" + std::string(module) + "/", "running", ConfigType::BOOL, "true");
    }
    // While paused the player keeps cycling without playing: nothing more after a few of its cycles.
    constexpr int PAUSED_CYCLES = 5;
    ASSERT_TRUE(waitForWindows(1)) << log();
    ASSERT_TRUE(waitForCycles("player", PAUSED_CYCLES)) << log();
    EXPECT_EQ(playedWindows(), (std::vector<int64_t>{first}));

    // A position written while paused plays that window once.
    const int64_t seek = length / 2;
    put(PLAYER, "seek", ConfigType::LONG, std::to_string(seek));
    ASSERT_TRUE(waitForWindows(2)) << log();
    ASSERT_TRUE(waitForCycles("player", PAUSED_CYCLES)) << log();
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

TEST_F(PlaybackInRuntimeTest, SeekWrittenWhilePlayingMovesPlayback) {
    // Three seconds of events, one per millisecond, played at recording speed.
    constexpr int64_t T0 = 1'000'000;
    constexpr int64_t TARGET = 2'500'000;
    ek::test::SyntheticRecording synthetic(home.path(), "long", ek::CompressionType::LZ4,
                                           {{0, "events", "EVTS", 640, 480}});
    std::vector<ek::Event> events;
    for (int64_t packetStart = 0; packetStart < 3'000'000; packetStart += INTERVAL) {
        ek::EventPacket packet;
        for (int64_t t = packetStart; t < packetStart + INTERVAL; t += 1000) {
            packet.elements.push_back({T0 + t, 1, 2, true, {}});
        }
        events.insert(events.end(), packet.elements.begin(), packet.elements.end());
        synthetic.add(0, ek::test::systemType("EVTS"), &packet);
    }
    const fs::path source = synthetic.close();

    ASSERT_TRUE(start({
        {"player",
         "ek_input_file",
         {{"logLevel", "string", "DEBUG"},
          {"file", "string", source.string()},
          {"timeInterval", "long", std::to_string(INTERVAL)},
          {"timeDelay", "long", "10000"}},
         {}},
        {"replay",
         "ek_output_file",
         {{"directory", "string", home.path().string()}, {"prefix", "string", "replayed"}},
         {{"output0", "player[events]"}}},
    }));
    put("/mainloop/replay/", "running", ConfigType::BOOL, "true");
    put(PLAYER, "running", ConfigType::BOOL, "true");
    ASSERT_TRUE(waitForWindows(5)) << log();
    put(PLAYER, "seek", ConfigType::LONG, std::to_string(TARGET));
    ASSERT_TRUE(waitForLog("player: End of File reached, shutting down."));

    // Window after window, with one jump: to the position written, from one well before it.
    const std::vector<int64_t> windows = playedWindows();
    ASSERT_FALSE(windows.empty());
    EXPECT_EQ(windows.front(), T0);
    std::vector<size_t> jumps;
    for (size_t index = 1; index < windows.size(); index++) {
        if (windows[index] != windows[index - 1] + INTERVAL) {
            jumps.push_back(index);
        }
    }
    ASSERT_EQ(jumps.size(), 1U) << log();
    EXPECT_EQ(windows[jumps[0]], T0 + TARGET);
    EXPECT_LT(windows[jumps[0] - 1], T0 + TARGET - INTERVAL);

    // The recording downstream holds the events of those windows, nothing of the part skipped.
    const fs::path replayed = recordingOf("replay");
    ASSERT_TRUE(waitUntil([&] { return ek::test::hasDataTable(replayed); }, TIMEOUT)) << log();
    std::vector<ek::Event> expected;
    for (const ek::Event &event : events) {
        if (event.timestamp < windows[jumps[0] - 1] + INTERVAL || event.timestamp >= T0 + TARGET) {
            expected.push_back(event);
        }
    }
    EXPECT_EQ(ek::test::recordedEvents(replayed), expected);

    stop();
    EXPECT_TRUE(logLines(": ERROR: ").empty()) << log();
}

// The order a user types at the prompt, each request sent as soon as the one before is answered: add a player and
// a recorder, start the recorder (it keeps retrying: its input names no source yet), then name the player as its
// source and start the player at once, both requests back to back. The player plays its file as fast as it can and
// stops; its first window waits for the recorder, which was retrying when its source was named, so the recording
// holds every event. Run several times: an order that loses packets does not lose them every time.
TEST_F(PlaybackInRuntimeTest, RecorderStartedBeforeItsSourceIsNamedMissesNoEvent) {
    constexpr int RUNS = 8;
    constexpr int64_t EVENT_STEP = 10;
    constexpr int32_t EVENTS = 20'000;
    ek::test::SyntheticRecording synthetic(home.path(), "quick", ek::CompressionType::NONE,
                                           {{0, "events", "EVTS", 640, 480}});
    std::vector<ek::Event> events;
    for (int32_t first = 0; first < EVENTS; first += EVENTS_PER_PACKET) {
        ek::EventPacket packet;
        for (int32_t i = first; i < first + EVENTS_PER_PACKET; i++) {
            packet.elements.push_back({1'000'000 + i * EVENT_STEP,
                                       static_cast<int16_t>(i % 640),
                                       static_cast<int16_t>(i % 480),
                                       (i % 2) == 0,
                                       {}});
        }
        events.insert(events.end(), packet.elements.begin(), packet.elements.end());
        synthetic.add(0, ek::test::systemType("EVTS"), &packet);
    }
    const fs::path source = synthetic.close();

    ASSERT_TRUE(start({}));
    // The runtime's own lines show each retry of a start.
    put("/system/logger/", "logLevel", ConfigType::STRING, "DEBUG");
    const std::string retrying = "moduleInit(): 'Input 'output0': input is not optional";
    // A put sent without waiting for the reply; its texts are the caller's.
    const auto putMessage = [](const std::string &node, const std::string &key, ConfigType type,
                               const std::string &value) {
        ek::net::ConfigMessageFields fields;
        fields.action = ek::ConfigAction::PUT;
        fields.node = node;
        fields.key = key;
        fields.type = type;
        fields.value = value;
        return fields;
    };
    const auto expectReply = [&](const std::string &what) {
        const std::optional<ek::test::ConfigReply> reply = client->receive();
        ASSERT_TRUE(reply.has_value()) << what;
        EXPECT_FALSE(reply->isError()) << what << ": " << reply->valueText();
    };

    for (int run = 0; run < RUNS; run++) {
        const std::string player = "player" + std::to_string(run);
        const std::string recorder = "rec" + std::to_string(run);
        const std::string playerNode = "/mainloop/" + player + "/";
        const std::string recorderNode = "/mainloop/" + recorder + "/";

        ASSERT_FALSE(request(ek::ConfigAction::ADD_MODULE, player, "ek_input_file").isError());
        put(playerNode, "file", ConfigType::STRING, source.string());
        put(playerNode, "timeDelay", ConfigType::LONG, "0");
        ASSERT_FALSE(request(ek::ConfigAction::ADD_MODULE, recorder, "ek_output_file").isError());
        put(recorderNode, "directory", ConfigType::STRING, home.path().string());
        put(recorderNode, "prefix", ConfigType::STRING, recorder);

        const size_t retriesBefore = logLines(retrying).size();
        put(recorderNode, "running", ConfigType::BOOL, "true");
        ASSERT_TRUE(waitUntil([&] { return logLines(retrying).size() > retriesBefore; }, TIMEOUT)) << log();

        client->send(putMessage(recorderNode + "inputs/output0/", "from", ConfigType::STRING, player + "[events]"));
        client->send(putMessage(playerNode, "running", ConfigType::BOOL, "true"));
        expectReply("from");
        expectReply("running");

        // The player, at the end of its file, stops the recorder: it records what is still queued and closes its
        // file. Removed before that, it would drop what it had not recorded yet.
        ASSERT_TRUE(waitForLog(player + ": End of File reached, shutting down."));
        ASSERT_TRUE(waitUntil([&] { return get(recorderNode, "isRunning") == "false"; }, TIMEOUT)) << log();
        ASSERT_FALSE(request(ek::ConfigAction::REMOVE_MODULE, recorder).isError());
        ASSERT_FALSE(request(ek::ConfigAction::REMOVE_MODULE, player).isError());
        const fs::path recorded = recordingOf(recorder);
        ASSERT_FALSE(recorded.empty()) << "run " << run << ": the recorder never started";
        ASSERT_TRUE(ek::test::hasDataTable(recorded)) << "run " << run;
        const std::vector<ek::Event> replayed = ek::test::recordedEvents(recorded);
        ASSERT_EQ(replayed.size(), events.size()) << "run " << run;
        EXPECT_TRUE(replayed == events) << "run " << run;
    }

    stop();
    EXPECT_TRUE(logLines(": ERROR: ").empty()) << log();
}

// The first pipeline of the README, with the event visualizer beside the accumulator, while the player is moved back
// twice as it plays: no module behind it is disabled or started again (the frame window stays open), and the recorder
// writes a file for each stretch of time, every one in time order. Another recording chosen while playing then plays
// with every module behind the player started again, as at a loop's pass.
TEST_F(PlaybackInRuntimeTest, ModulesBehindAPlayerRunOnWhenItMovesBackOrPlaysAnotherFile) {
#ifndef EK_E2E_WINDOWS
    GTEST_SKIP() << "built without the visualisation modules";
#endif
    // Three seconds of events (one per millisecond) and a frame every 30 ms, played at recording speed; and a short
    // recording made earlier.
    const auto makeRecording = [&](const std::string &stem, int64_t origin, int64_t length) {
        ek::test::SyntheticRecording synthetic(home.path(), stem, ek::CompressionType::LZ4,
                                               {{0, "events", "EVTS", 64, 48}, {1, "frames", "FRME", 64, 48}});
        for (int64_t packetStart = 0; packetStart < length; packetStart += INTERVAL) {
            ek::EventPacket packet;
            for (int64_t t = packetStart; t < packetStart + INTERVAL; t += 1000) {
                packet.elements.push_back({origin + t, static_cast<int16_t>((t / 1000) % 64), 2, true, {}});
            }
            synthetic.add(0, ek::test::systemType("EVTS"), &packet);
            if (packetStart % 30'000 == 0) {
                ek::Frame frame;
                frame.timestamp = origin + packetStart + 5000;
                frame.image = cv::Mat(48, 64, CV_8UC1, cv::Scalar(100));
                synthetic.add(1, ek::test::systemType("FRME"), &frame);
            }
        }
        return synthetic.close();
    };
    const fs::path first = makeRecording("first", 2'000'000, 3'000'000);
    const fs::path second = makeRecording("second", 1'000'000, 300'000);

    // The frame window shows its frames without a display.
    environment.insert({"SDL_VIDEODRIVER", "dummy"});
    const std::string directory = home.path().string();
    ASSERT_TRUE(start({
        {"player",
         "ek_input_file",
         {{"logLevel", "string", "DEBUG"},
          {"file", "string", first.string()},
          {"timeInterval", "long", std::to_string(INTERVAL)},
          {"timeDelay", "long", "10000"}},
         {}},
        {"acc", "ek_accumulator", {{"running", "bool", "true"}}, {{"events", "player[events]"}}},
        {"view", "ek_event_visualizer", {{"running", "bool", "true"}}, {{"events", "player[events]"}}},
        {"window",
         "ek_visualizer",
         {{"running", "bool", "true"}, {"logLevel", "string", "DEBUG"}},
         {{"frames", "acc[frames]"}}},
        {"rec",
         "ek_output_file",
         {{"running", "bool", "true"}, {"directory", "string", directory}, {"prefix", "string", "stretch"}},
         {{"output0", "player[events]"}, {"output1", "player[frames]"}}},
    }));
    const std::string windowOpened = "window: Initialized SDL visualizer";
    const auto running = [&](const std::string &module) { return get("/mainloop/" + module + "/", "isRunning"); };
    put(PLAYER, "running", ConfigType::BOOL, "true");

    for (int move = 1; move <= 2; move++) {
        ASSERT_TRUE(waitForWindows(playedWindows().size() + 20)) << log();
        put(PLAYER, "seek", ConfigType::LONG, "0");
        ASSERT_TRUE(waitUntil([&] { return logLines("player: Time starts anew at position 0").size() == size_t(move); },
                              TIMEOUT))
            << log();
    }
    ASSERT_TRUE(waitForWindows(playedWindows().size() + 20)) << log();
    for (const char *module : {"acc", "view", "window", "rec"}) {
        EXPECT_EQ(running(module), "true") << module;
    }
    EXPECT_EQ(logLines(windowOpened).size(), 1U) << log();
    EXPECT_TRUE(logLines("disabling module").empty()) << log();

    put(PLAYER, "file", ConfigType::STRING, second.string());
    ASSERT_TRUE(waitForLog("player: File '" + second.string() +
                           "' chosen while playing: playback stops and starts "
                           "again on it."));
    ASSERT_TRUE(waitForLog("player: Opened file '" + second.string() + "' successfully."));
    ASSERT_TRUE(waitForLog("player: End of File reached, shutting down."));
    EXPECT_EQ(logLines(windowOpened).size(), 2U) << log();
    stop();

    EXPECT_TRUE(logLines(": ERROR: ").empty()) << log();
    // A file for the start, one for each move back and one for the other recording; every stream in time order.
    std::vector<fs::path> files;
    for (const auto &entry : fs::directory_iterator(home.path())) {
        if (entry.path().filename().string().starts_with("stretch")) {
            files.push_back(entry.path());
        }
    }
    EXPECT_EQ(files.size(), 4U);
    for (const fs::path &file : files) {
        ek::test::expectStreamsInTimeOrder(file);
    }
}

} // namespace
