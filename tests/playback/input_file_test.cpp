// The file input module through the module harness: recordings made by ek_output_file play back as the streams they
// were recorded from, window by window; outputs follow the file; pause, seek, the seek range and loop; files a crash
// left without a data table; damaged packets during playback, reported once with their offset and then counted;
// every packet a recorder takes plays back, whatever the order or range of its timestamps or its size, and so do
// stored packets whose time goes back.

#include "playback_fixture.hpp"
#include "scoped_home.hpp"

#include "ek-processing/io/recorded_parts.hpp"

#include "ek-schemas/frame_generated.h"

#include <fmt/format.h>
#include <opencv2/core.hpp>

#include "process_runner.hpp"

#include <algorithm>
#include <chrono>
#include <functional>
#include <limits>
#include <random>
#include <set>
#include <thread>
#include <tuple>

namespace {

using ek::CompressionType;
using ek::test::ModuleHarness;
using ek::test::PlayedWindow;
using ek::test::SyntheticRecording;

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr int64_t INTERVAL = 10'000;

// The recorder run by the harness, fed by the tests through its inputs.
class Recorder {
public:
    Recorder(const fs::path &directory, const std::string &compression) {
        ek::ModuleStatics<ek::test::RecordingTestSource>::libraryLoaded();
        EXPECT_TRUE(camera.start());
        EXPECT_TRUE(camera2.start());
        recorder.node().put<ek::Config::STRING>("directory", directory.string());
        recorder.node().put<ek::Config::STRING>("prefix", "played");
        recorder.node().put<ek::Config::STRING>("compression", compression);
    }

    void link(const int stream, ModuleHarness &source, const std::string &output) {
        recorder.connectInput("output" + std::to_string(stream), source, output);
    }

    void start() { ASSERT_TRUE(recorder.start()); }

    template <typename T>
    void feed(const int stream, const T &packet, const std::string &identifier) {
        recorder.feed<T>("output" + std::to_string(stream), packet, identifier);
        // One packet per input and cycle: stepping after each keeps the file order the feeding order.
        for (int guard = 0; guard < 100 && recorder.queued("output" + std::to_string(stream)) > 0; guard++) {
            recorder.step();
        }
    }

    fs::path finish() {
        const fs::path path = recorder.node().get<ek::Config::STRING>("file");
        recorder.stop();
        return path;
    }

    ModuleHarness camera{"camera", ek::ModuleStatics<ek::test::RecordingTestSource>::info};
    ModuleHarness camera2{"camera2", ek::ModuleStatics<ek::test::RecordingTestSource>::info};
    ModuleHarness recorder{"rec", EK_OUTPUT_FILE_MODULE};
};

class InputFileTest : public ek::test::PlaybackFixture {
protected:
    void SetUp() override { player.node().put<ek::Config::LONG>("timeDelay", 0); }

    // Events every `step` µs from `start` to `end` inclusive, in packets of `perPacket`, on stream 0 ("events").
    fs::path eventRecording(const std::string &stem, const int64_t start, const int64_t end, const int64_t step,
                            const size_t perPacket, const CompressionType compression = CompressionType::LZ4) {
        SyntheticRecording file(directory, stem, compression, {{0, "events", "EVTS", 640, 480}});
        const ekType type = ek::test::systemType("EVTS");
        for (int64_t t = start; t <= end;) {
            const auto count =
                static_cast<size_t>(std::min<int64_t>(static_cast<int64_t>(perPacket), (end - t) / step + 1));
            const ek::EventPacket packet = ek::test::eventRun(t, count, step);
            file.add(0, type, &packet);
            t += static_cast<int64_t>(count) * step;
        }
        return file.close();
    }

    std::vector<int64_t> eventTimestamps(const std::vector<PlayedWindow> &windows) const {
        std::vector<int64_t> timestamps;
        for (const PlayedWindow &window : windows) {
            for (const ek::EventPacket *packet : objects<ek::EventPacket>(window, "events")) {
                for (const ek::Event &event : packet->elements) {
                    timestamps.push_back(event.timestamp);
                }
            }
        }
        return timestamps;
    }

    // Steps once and returns the window it produced (empty when run was not called).
    std::optional<PlayedWindow> stepWindow() {
        if (!player.step()) {
            return std::nullopt;
        }
        return takeWindow();
    }

    // The first event timestamp of a window, or -1.
    int64_t firstEvent(const PlayedWindow &window) const {
        const auto packets = objects<ek::EventPacket>(window, "events");
        return (packets.empty() || packets[0]->elements.empty()) ? -1 : packets[0]->elements.front().timestamp;
    }
};

// ---- Round trip ----

class RoundTripTest : public InputFileTest, public ::testing::WithParamInterface<const char *> {};

TEST_P(RoundTripTest, EveryElementReappearsOnceInTheWindowOfItsTimestamp) {
    constexpr int64_t T0 = 1'000'000;
    Recorder recording(directory, GetParam());
    recording.link(0, recording.camera, "events");
    recording.link(1, recording.camera, "frames");
    recording.link(2, recording.camera, "imu");
    recording.link(3, recording.camera, "triggers");
    recording.start();

    // A packet spanning four windows, three packets inside one window, events on and around window bounds
    // (repeated timestamps across packets), an empty packet.
    std::vector<ek::EventPacket> events{ek::test::eventRun(T0, 5000, 7), ek::test::eventRun(T0 + 40'000, 10),
                                        ek::test::eventRun(T0 + 41'000, 10), ek::test::eventRun(T0 + 42'000, 10)};
    events.push_back(ek::EventPacket{{{T0 + 49'999, 1, 1, true, {}},
                                      {T0 + 50'000, 2, 2, false, {}},
                                      {T0 + 50'000, 3, 3, true, {}},
                                      {T0 + 50'001, 4, 4, true, {}}}});
    events.emplace_back();
    events.push_back(ek::test::eventRun(T0 + 50'001, 300, 33));
    // Two frames inside one window.
    const std::vector<ek::Frame> frames{ek::test::makeFrame(T0 + 3'000, 1), ek::test::makeFrame(T0 + 43'000, 2),
                                        ek::test::makeFrame(T0 + 44'000, 3), ek::test::makeFrame(T0 + 59'999, 4)};
    ek::IMUPacket imu;
    for (int64_t t = T0 + 1'000; t < T0 + 60'000; t += 2'500) {
        imu.elements.push_back({t, 25.0F, 0.1F, 0.2F, 1.0F, 1.5F, 2.5F, 3.5F, 0.0F, 0.0F, 0.0F});
    }
    const ek::TriggerPacket triggers{{{T0 + 9'999, ek::TriggerType::FRAME_START},
                                      {T0 + 10'000, ek::TriggerType::FRAME_END},
                                      {T0 + 25'000, ek::TriggerType::EXTERNAL_INPUT_PULSE}}};

    for (size_t i = 0; i < events.size(); i++) {
        recording.feed(0, events[i], "EVTS");
        if (i < frames.size()) {
            recording.feed(1, frames[i], "FRME");
        }
    }
    recording.feed(2, imu, "IMUS");
    recording.feed(3, triggers, "TRIG");
    setFile(recording.finish());

    EXPECT_EQ(player.outputNames(), (std::vector<std::string>{"events", "frames", "imu", "triggers"}));
    const std::vector<PlayedWindow> windows = playToEnd();
    // The recording spans T0 to T0 + 59'999: six windows, the sixth reaching the end.
    ASSERT_EQ(windows.size(), 6U);
    EXPECT_TRUE(player.contains(ek::logLevel::INFO, "End of File reached, shutting down."));
    EXPECT_FALSE(player.node().get<ek::Config::BOOL>("running"));

    std::vector<ek::Event> expectedEvents;
    for (const ek::EventPacket &packet : events) {
        expectedEvents.insert(expectedEvents.end(), packet.elements.begin(), packet.elements.end());
    }
    std::vector<ek::Event> playedEvents;
    std::vector<ek::Frame> playedFrames;
    std::vector<ek::IMU> playedImu;
    std::vector<ek::Trigger> playedTriggers;
    for (size_t w = 0; w < windows.size(); w++) {
        const int64_t first = T0 + static_cast<int64_t>(w) * INTERVAL;
        const int64_t last = first + INTERVAL - 1;
        const auto inWindow = [&](const int64_t timestamp) { return timestamp >= first && timestamp <= last; };

        // At most one packet per window for element streams, none empty.
        const auto eventPackets = objects<ek::EventPacket>(windows[w], "events");
        ASSERT_LE(eventPackets.size(), 1U) << "window " << w;
        for (const ek::EventPacket *packet : eventPackets) {
            EXPECT_FALSE(packet->elements.empty());
            for (const ek::Event &event : packet->elements) {
                EXPECT_TRUE(inWindow(event.timestamp)) << event.timestamp << " in window " << w;
                playedEvents.push_back(event);
            }
        }
        for (const ek::Frame *frame : objects<ek::Frame>(windows[w], "frames")) {
            EXPECT_TRUE(inWindow(frame->timestamp)) << frame->timestamp << " in window " << w;
            playedFrames.push_back(*frame);
        }
        for (const ek::IMUPacket *packet : objects<ek::IMUPacket>(windows[w], "imu")) {
            ASSERT_EQ(objects<ek::IMUPacket>(windows[w], "imu").size(), 1U);
            for (const ek::IMU &sample : packet->elements) {
                EXPECT_TRUE(inWindow(sample.timestamp));
                playedImu.push_back(sample);
            }
        }
        for (const ek::TriggerPacket *packet : objects<ek::TriggerPacket>(windows[w], "triggers")) {
            for (const ek::Trigger &trigger : packet->elements) {
                EXPECT_TRUE(inWindow(trigger.timestamp));
                playedTriggers.push_back(trigger);
            }
        }
    }

    EXPECT_EQ(playedEvents, expectedEvents);
    EXPECT_EQ(playedImu, imu.elements);
    EXPECT_EQ(playedTriggers, triggers.elements);
    ASSERT_EQ(playedFrames.size(), frames.size());
    for (size_t i = 0; i < frames.size(); i++) {
        EXPECT_EQ(playedFrames[i].timestamp, frames[i].timestamp);
        EXPECT_EQ(playedFrames[i].exposure, frames[i].exposure);
        EXPECT_EQ(cv::norm(playedFrames[i].image, frames[i].image, cv::NORM_INF), 0.0) << "frame " << i;
    }
}

INSTANTIATE_TEST_SUITE_P(Compressions, RoundTripTest, ::testing::Values("NONE", "LZ4", "ZSTD"));

// Packets are read through a stretch of the file held in memory (1 MiB): an uncompressed recording of several MiB
// has packets that cross the end of a stretch, and a frame larger than a whole stretch; all play as recorded.
TEST_F(InputFileTest, RecordingsLargerThanTheReadStretchPlayWhole) {
    constexpr int64_t T0 = 1'000'000;
    Recorder recording(directory, "NONE");
    recording.link(0, recording.camera, "events");
    recording.link(1, recording.camera, "frames");
    recording.start();

    std::vector<ek::EventPacket> events;
    for (int64_t i = 0; i < 50; i++) {
        // 3 001 to 3 050 events: packet sizes do not divide the stretch.
        events.push_back(ek::test::eventRun(T0 + i * 1'000, 3'001 + static_cast<size_t>(i) % 50, 0));
        recording.feed(0, events.back(), "EVTS");
    }
    ek::Frame large = ek::test::makeFrame(T0 + 25'000, 5);
    large.image = cv::Mat(1100, 1000, CV_8UC1);
    cv::randu(large.image, cv::Scalar(0), cv::Scalar(255));
    recording.feed(1, large, "FRME");
    setFile(recording.finish());

    std::vector<ek::Event> played;
    std::vector<ek::Frame> frames;
    for (const PlayedWindow &window : playToEnd()) {
        for (const ek::EventPacket *packet : objects<ek::EventPacket>(window, "events")) {
            played.insert(played.end(), packet->elements.begin(), packet->elements.end());
        }
        for (const ek::Frame *frame : objects<ek::Frame>(window, "frames")) {
            frames.push_back(*frame);
        }
    }
    std::vector<ek::Event> expected;
    for (const ek::EventPacket &packet : events) {
        expected.insert(expected.end(), packet.elements.begin(), packet.elements.end());
    }
    EXPECT_EQ(played, expected);
    ASSERT_EQ(frames.size(), 1U);
    EXPECT_EQ(cv::norm(frames[0].image, large.image, cv::NORM_INF), 0.0);
    EXPECT_FALSE(player.contains(ek::logLevel::ERROR, ""));
}

TEST_F(InputFileTest, StreamsKeepTheirRecordedNamesAndInformation) {
    Recorder recording(directory, "LZ4");
    recording.link(0, recording.camera, "events");
    recording.link(1, recording.camera2, "events");
    recording.link(2, recording.camera, "frames");
    recording.start();
    recording.feed(0, ek::test::eventRun(1'000, 100), "EVTS");
    recording.feed(1, ek::test::eventRun(2'000, 100), "EVTS");
    recording.feed(2, ek::test::makeFrame(1'500, 1), "FRME");
    setFile(recording.finish());

    EXPECT_EQ(player.outputNames(), (std::vector<std::string>{"events", "events_1", "frames"}));
    for (const std::string output : {"events", "events_1", "frames"}) {
        const ek::Config::Node info = player.outputInfoNode(output);
        EXPECT_EQ(info.get<ek::Config::INT>("sizeX"), ek::test::RecordingTestSource::SIZE_X) << output;
        EXPECT_EQ(info.get<ek::Config::INT>("sizeY"), ek::test::RecordingTestSource::SIZE_Y) << output;
        EXPECT_EQ(info.get<ek::Config::STRING>("source"), "Test camera") << output;
    }
    const ek::Config::Node second = player.node().getRelativeNode("outputs/events_1/");
    EXPECT_EQ(second.get<ek::Config::STRING>("originalModuleName"), "camera2");
    EXPECT_EQ(second.get<ek::Config::STRING>("originalOutputName"), "events");
    EXPECT_EQ(second.get<ek::Config::STRING>("typeIdentifier"), "EVTS");

    // The runtime empties information nodes at every stop; the stop's regeneration fills them again.
    const std::vector<PlayedWindow> windows = playToEnd();
    EXPECT_FALSE(player.isRunning());
    EXPECT_EQ(player.outputInfoNode("events_1").get<ek::Config::STRING>("source"), "Test camera");
    size_t secondEvents = 0;
    for (const PlayedWindow &window : windows) {
        for (const ek::EventPacket *packet : objects<ek::EventPacket>(window, "events_1")) {
            secondEvents += packet->elements.size();
            EXPECT_GE(packet->elements.front().timestamp, 2'000);
        }
    }
    EXPECT_EQ(secondEvents, 100U);
}

// ---- Outputs follow the file ----

TEST_F(InputFileTest, WithoutFileThePlaceholderOutputsExist) {
    EXPECT_EQ(player.outputNames(), (std::vector<std::string>{"events", "frames", "imu", "triggers"}));
    EXPECT_EQ(player.node().get<ek::Config::STRING>("file"), "");
    EXPECT_EQ(player.node().getRelativeNode("outputs/imu/").get<ek::Config::STRING>("typeIdentifier"), "IMUS");

    // Starting without a file fails with the opening error.
    EXPECT_FALSE(player.start());
    EXPECT_TRUE(
        player.contains(ek::logLevel::ERROR, "File '': File doesn't exist or cannot be accessed: no such file."));
    EXPECT_FALSE(player.node().get<ek::Config::BOOL>("running"));
}

TEST_F(InputFileTest, StaticInitialisationWithAMissingFileRegistersNothing) {
    const std::string missing = (directory / "missing.aedat4").string();
    const ek::Config::Node node = ek::Config::GLOBAL.getNode("/mainloop/player2/");
    node.create<ek::Config::STRING>("file", missing, {0, 4096}, ek::Config::NORMAL, "File to load data from.");
    ModuleHarness second("player2", EK_INPUT_FILE_MODULE);
    EXPECT_TRUE(second.staticInitSucceeded());
    EXPECT_TRUE(second.outputNames().empty());
    EXPECT_EQ(
        second.messages(ek::logLevel::ERROR),
        (std::vector<std::string>{"File '" + missing + "': File doesn't exist or cannot be accessed: no such file."}));

    // A file named at static initialisation gives its streams at once.
    const fs::path path = eventRecording("present", 0, 100'000, 100, 100);
    const ek::Config::Node third = ek::Config::GLOBAL.getNode("/mainloop/player3/");
    third.create<ek::Config::STRING>("file", path.string(), {0, 4096}, ek::Config::NORMAL, "File to load data from.");
    ModuleHarness present("player3", EK_INPUT_FILE_MODULE);
    EXPECT_EQ(present.outputNames(), (std::vector<std::string>{"events"}));
    EXPECT_EQ(present.node().get<ek::Config::LONG>("seekEnd"), 100'000);
}

// Keys that a configuration file holds below the player's `outputs/` make no output: the player registers the streams
// of its file, once each, as outputs of the types they have, and plays them without an ERROR. A key that no output
// takes is the user's, and is told as such once the player has started.
TEST_F(InputFileTest, OutputKeysOfAConfigurationFileMakeNoOutputs) {
    const fs::path path = eventRecording("configured", 0, 100'000, 100, 100);
    // As a player that no configuration file set up describes the stream.
    setFile(path);
    const std::string eventsType =
        player.node().getRelativeNode("outputs/events/").get<ek::Config::STRING>("typeDescription");
    struct Case {
        const char *name;
        // The elements of the file below `outputs/`.
        std::string outputs;
        std::vector<std::string> told;
    };
    const std::string unused = "Configuration import: attribute 'typeIdentifier' of '/mainloop/configured/outputs/"
                               "ghost/' names no option of the module, so its value 'EVTS' is not used.";
    const Case cases[] = {
        {"information",
         R"(<node name="events"><node name="info"><attr key="sizeX" type="int">346</attr></node></node>)",
         {}},
        {"the stream's type", R"(<node name="events"><attr key="typeIdentifier" type="string">EVTS</attr></node>)", {}},
        {"another type",
         R"(<node name="events"><attr key="typeIdentifier" type="string">FRME</attr>)"
         R"(<attr key="typeDescription" type="string">Frames.</attr></node>)",
         {}},
        {"no stream of the file",
         R"(<node name="ghost"><attr key="typeIdentifier" type="string">EVTS</attr></node>)",
         {unused}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(
            ek::Config::GLOBAL.getNode("/mainloop/")
                .importSubTreeFromXMLString(
                    fmt::format(
                        R"(<ek version="2.0"><node name="mainloop"><node name="configured">)"
                        R"(<attr key="file" type="string">{:s}</attr><node name="outputs">{:s}</node></node></node>)"
                        R"(</ek>)",
                        path.string(), c.outputs),
                    true));
        ModuleHarness configured("configured", EK_INPUT_FILE_MODULE);
        EXPECT_EQ(configured.outputNames(), std::vector<std::string>{"events"});
        const ek::Config::Node events = configured.node().getRelativeNode("outputs/events/");
        EXPECT_EQ(events.get<ek::Config::STRING>("typeIdentifier"), "EVTS");
        EXPECT_EQ(events.get<ek::Config::STRING>("typeDescription"), eventsType);
        EXPECT_EQ(configured.outputInfoNode("events").get<ek::Config::INT>("sizeX"), 640);

        ASSERT_TRUE(configured.start()) << configured.lastProblem();
        size_t played = 0;
        for (int step = 0; step < 100'000 && configured.isRunning(); step++) {
            configured.step();
            for (const auto &packet : configured.committed<ek::EventPacket>("events")) {
                played += packet->elements.size();
            }
            configured.clearCommitted();
        }
        EXPECT_EQ(played, 1001U);
        EXPECT_EQ(configured.messages(ek::logLevel::ERROR), std::vector<std::string>{});
        std::vector<std::string> told;
        for (const std::string &line : configured.messages(ek::logLevel::WARNING)) {
            if (line.starts_with("Configuration import:")) {
                told.push_back(line);
            }
        }
        EXPECT_EQ(told, c.told);
    }
}

TEST_F(InputFileTest, ChangingTheFileWhileStoppedRegeneratesTheOutputs) {
    SyntheticRecording first(directory, "first", CompressionType::LZ4,
                             {{0, "events", "EVTS", 346, 260}, {1, "frames", "FRME", 346, 260}});
    const ek::EventPacket events = ek::test::eventRun(0, 10);
    first.add(0, ek::test::systemType("EVTS"), &events);
    setFile(first.close());
    EXPECT_EQ(player.outputNames(), (std::vector<std::string>{"events", "frames"}));
    EXPECT_EQ(player.outputInfoNode("events").get<ek::Config::INT>("sizeX"), 346);
    EXPECT_EQ(player.node().get<ek::Config::LONG>("fileSize"),
              static_cast<int64_t>(fs::file_size(directory / "first.aedat4")));

    // Same name, other type; a new stream; one gone.
    SyntheticRecording second(directory, "second", CompressionType::LZ4,
                              {{0, "events", "EVTS", 640, 480}, {1, "frames", "IMUS"}, {2, "imu", "IMUS"}});
    second.add(0, ek::test::systemType("EVTS"), &events);
    const ek::Config::Node keptEvents = player.node().getRelativeNode("outputs/events/");
    setFile(second.close());
    EXPECT_EQ(player.outputNames(), (std::vector<std::string>{"events", "frames", "imu"}));
    EXPECT_EQ(player.node().getRelativeNode("outputs/frames/").get<ek::Config::STRING>("typeIdentifier"), "IMUS");
    EXPECT_EQ(player.outputInfoNode("events").get<ek::Config::INT>("sizeX"), 640);
    EXPECT_EQ(static_cast<ekConfigNode>(player.node().getRelativeNode("outputs/events/")),
              static_cast<ekConfigNode>(keptEvents));

    // A file that cannot be opened leaves the outputs alone.
    setFile(directory / "missing.aedat4");
    EXPECT_EQ(player.outputNames(), (std::vector<std::string>{"events", "frames", "imu"}));
    EXPECT_TRUE(player.contains(ek::logLevel::ERROR,
                                "missing.aedat4': File doesn't exist or cannot be accessed: no such file."));
}

TEST_F(InputFileTest, TildeInTheFileIsTheHomeDirectory) {
    const ek::test::ScopedHome home(directory);
    SyntheticRecording recording(directory, "home", CompressionType::LZ4, {{0, "events", "EVTS", 346, 260}});
    const ek::EventPacket events = ek::test::eventRun(0, 10);
    recording.add(0, ek::test::systemType("EVTS"), &events);
    recording.close();

    setFile("~/home.aedat4");
    EXPECT_EQ(player.outputNames(), std::vector<std::string>{"events"});
    EXPECT_FALSE(playToEnd().empty());

    setFile("~bob/home.aedat4");
    EXPECT_EQ(player.outputNames(), std::vector<std::string>{"events"});
    EXPECT_TRUE(player.contains(ek::logLevel::ERROR, "Path '~bob/home.aedat4' starts with '~bob'"))
        << testing::PrintToString(player.messages(ek::logLevel::ERROR));
    EXPECT_FALSE(player.start());
}

// A file chosen while playing stops playback, says so, and plays the new file once the outputs follow it; one chosen
// while the player starts stops that start, and one chosen while it is stopped only makes the outputs follow.
TEST_F(InputFileTest, ChangingTheFileWhilePlayingStopsAndStartsAgainOnTheNewFile) {
    const fs::path first = eventRecording("first", 0, 1'000'000, 100, 100);
    const fs::path second = eventRecording("second", 500, 300'500, 50, 200);
    setFile(first);
    ASSERT_TRUE(player.start());
    EXPECT_EQ(player.runCycles(5), 5);

    SyntheticRecording other(directory, "other", CompressionType::NONE, {{3, "triggers", "TRIG"}});
    const ek::TriggerPacket trigger{{{700, ek::TriggerType::FRAME_START}}};
    other.add(3, ek::test::systemType("TRIG"), &trigger);
    const fs::path otherFile = other.close();
    setFile(otherFile);
    EXPECT_TRUE(player.contains(ek::logLevel::INFO, "File '" + otherFile.string() +
                                                        "' chosen while playing: playback stops and starts again on "
                                                        "it."));
    EXPECT_FALSE(player.node().get<ek::Config::BOOL>("running"));
    EXPECT_EQ(player.node().get<ek::Config::LONG>("seek"), 0);
    EXPECT_EQ(player.node().get<ek::Config::LONG>("seekStart"), 0);
    // Still the old outputs while the module runs.
    EXPECT_EQ(player.outputNames(), (std::vector<std::string>{"events"}));

    player.step();
    EXPECT_FALSE(player.isRunning());
    EXPECT_EQ(player.outputNames(), (std::vector<std::string>{"triggers"}));
    EXPECT_EQ(player.node().get<ek::Config::LONG>("seekEnd"), 0);
    EXPECT_TRUE(player.node().get<ek::Config::BOOL>("running"));
    player.step();
    ASSERT_TRUE(player.isRunning());
    const std::optional<PlayedWindow> played = stepWindow();
    ASSERT_TRUE(played.has_value());
    const std::vector<const ek::TriggerPacket *> triggers = objects<ek::TriggerPacket>(*played, "triggers");
    ASSERT_EQ(triggers.size(), 1U);
    EXPECT_EQ(triggers[0]->elements.at(0).timestamp, 700);
    player.stop();

    setFile(second);
    EXPECT_EQ(player.node().get<ek::Config::LONG>("seekEnd"), 300'000);
    EXPECT_EQ(player.node().getRanges<ek::Config::LONG>("seekStart").max, 300'000);
    EXPECT_FALSE(player.node().get<ek::Config::BOOL>("running"));

    // Asked to play, not playing yet.
    player.node().put<ek::Config::BOOL>("running", true);
    setFile(first);
    EXPECT_TRUE(player.contains(ek::logLevel::INFO, "File '" + first.string() +
                                                        "' chosen while the player was starting: it does not start; "
                                                        "set 'running' to play the file."));
    EXPECT_FALSE(player.node().get<ek::Config::BOOL>("running"));
    player.step();
    EXPECT_FALSE(player.isRunning());
}

// A window that starts before the end of the windows played since the start is of a new time: the outputs are marked
// before it, and only then; not for a move forward, nor for the window shown at a pause, nor where playback goes on
// after it.
TEST_F(InputFileTest, WindowsBeforeTheEndOfThosePlayedAreMarkedAsANewTime) {
    setFile(eventRecording("marks", 0, 400'000, 100, 50));
    ASSERT_TRUE(player.start());
    const auto windowAt = [this](int64_t position) {
        player.node().put<ek::Config::LONG>("seek", position);
        EXPECT_TRUE(player.step());
    };
    for (int i = 0; i < 3; i++) {
        EXPECT_TRUE(player.step());
    }
    windowAt(50'000);
    windowAt(40'000);
    // Back into the window played last.
    windowAt(45'000);
    player.node().put<ek::Config::BOOL>("pause", true);
    EXPECT_TRUE(player.step());
    EXPECT_TRUE(player.step());
    windowAt(50'000);
    player.node().put<ek::Config::BOOL>("pause", false);
    EXPECT_TRUE(player.step());

    const std::vector<ModuleHarness::Packet> sent = player.committedPackets("events");
    std::vector<int64_t> firstEvents;
    for (const ModuleHarness::Packet &packet : sent) {
        firstEvents.push_back(static_cast<const ek::EventPacket *>(packet->object)->elements.front().timestamp);
    }
    EXPECT_EQ(firstEvents, (std::vector<int64_t>{0, 10'000, 20'000, 50'000, 40'000, 45'000, 55'000, 50'000, 60'000}));
    std::vector<size_t> markedBefore;
    for (const ModuleHarness::NewTimeSent &mark : player.newTimesSent("events")) {
        markedBefore.push_back(mark.after);
    }
    EXPECT_EQ(markedBefore, (std::vector<size_t>{4, 5, 7}));
}

// ---- Pause, seek, range, loop ----

TEST_F(InputFileTest, PauseProducesOneWindowThenOnlyWhereSeekIsWritten) {
    setFile(eventRecording("pause", 0, 400'000, 100, 50));
    ASSERT_TRUE(player.start());
    for (int i = 0; i < 20; i++) {
        ASSERT_TRUE(stepWindow().has_value());
    }

    player.node().put<ek::Config::BOOL>("pause", true);
    const std::optional<PlayedWindow> paused = stepWindow();
    ASSERT_TRUE(paused.has_value());
    EXPECT_EQ(firstEvent(*paused), 200'000);
    for (int i = 0; i < 3; i++) {
        const std::optional<PlayedWindow> idle = stepWindow();
        ASSERT_TRUE(idle.has_value());
        EXPECT_TRUE(objects<ek::EventPacket>(*idle, "events").empty());
    }

    player.node().put<ek::Config::LONG>("seek", 100'000);
    const std::optional<PlayedWindow> moved = stepWindow();
    ASSERT_TRUE(moved.has_value());
    EXPECT_EQ(firstEvent(*moved), 100'000);
    EXPECT_EQ(eventTimestamps({*moved}).back(), 109'900);
    EXPECT_TRUE(objects<ek::EventPacket>(*stepWindow(), "events").empty());

    // Unpaused, playback goes on after the window shown last, which is not sent a second time.
    player.node().put<ek::Config::BOOL>("pause", false);
    EXPECT_EQ(firstEvent(*stepWindow()), 110'000);
    EXPECT_EQ(firstEvent(*stepWindow()), 120'000);

    // Paused and unpaused again without a move: the window shown at the pause is not repeated either.
    player.node().put<ek::Config::BOOL>("pause", true);
    EXPECT_EQ(firstEvent(*stepWindow()), 130'000);
    EXPECT_TRUE(objects<ek::EventPacket>(*stepWindow(), "events").empty());
    player.node().put<ek::Config::BOOL>("pause", false);
    EXPECT_EQ(firstEvent(*stepWindow()), 140'000);
}

TEST_F(InputFileTest, SeekWrittenRightAfterAPausedStartIsThePositionShown) {
    setFile(eventRecording("seekAtStart", 0, 400'000, 100, 50));
    player.node().put<ek::Config::BOOL>("pause", true);
    ASSERT_TRUE(player.start());

    // A client moves the position before the module's first window.
    player.node().put<ek::Config::LONG>("seek", 100'000);
    const std::optional<PlayedWindow> shown = stepWindow();
    ASSERT_TRUE(shown.has_value());
    EXPECT_EQ(firstEvent(*shown), 100'000);
    EXPECT_EQ(player.node().get<ek::Config::LONG>("seek"), 100'000);
    EXPECT_TRUE(objects<ek::EventPacket>(*stepWindow(), "events").empty());
}

TEST_F(InputFileTest, SeekMovesTheNextWindowAndOtherChangesDoNotReplay) {
    setFile(eventRecording("seek", 0, 400'000, 100, 50));
    ASSERT_TRUE(player.start());
    std::vector<PlayedWindow> windows;
    for (int i = 0; i < 10; i++) {
        windows.push_back(*stepWindow());
    }
    // An unrelated option makes the module re-read all options; the position shown trails the real one.
    player.node().put<ek::Config::LONG>("timeInterval", 20'000);
    windows.push_back(*stepWindow());
    EXPECT_EQ(firstEvent(windows.back()), 100'000);
    EXPECT_EQ(eventTimestamps({windows.back()}).back(), 119'900);

    player.node().put<ek::Config::LONG>("seek", 300'000);
    EXPECT_EQ(firstEvent(*stepWindow()), 300'000);
    EXPECT_EQ(firstEvent(*stepWindow()), 320'000);

    // Every event once, in order, up to the jump.
    std::vector<int64_t> timestamps = eventTimestamps(windows);
    for (size_t i = 0; i < timestamps.size(); i++) {
        ASSERT_EQ(timestamps[i], static_cast<int64_t>(i) * 100);
    }
}

TEST_F(InputFileTest, SeekWrittenWhilePlayingMovesTheNextWindow) {
    setFile(eventRecording("seekPlaying", 0, 400'000, 100, 50));
    // Long enough for the client below to write while the module waits after its first window.
    player.node().put<ek::Config::LONG>("timeDelay", 300'000);
    ASSERT_TRUE(player.start());

    // The first window's end reaches the tree at once (the limiter starts full); later ones are held back, so the
    // tree trails playback, as clients see it.
    std::thread client([this] {
        const bool shown =
            ek::test::waitUntil([this] { return player.node().get<ek::Config::LONG>("seek") == INTERVAL; }, 60s);
        EXPECT_TRUE(shown);
        player.node().put<ek::Config::LONG>("seek", 300'000);
    });
    const std::optional<PlayedWindow> first = stepWindow();
    client.join();
    ASSERT_TRUE(first.has_value());
    EXPECT_EQ(firstEvent(*first), 0);

    player.node().put<ek::Config::LONG>("timeDelay", 0);
    EXPECT_EQ(firstEvent(*stepWindow()), 300'000);
    EXPECT_EQ(firstEvent(*stepWindow()), 310'000);
    // Another client change refreshes every option: the position held back from the tree stays.
    player.node().put<ek::Config::BOOL>("loop", true);
    EXPECT_EQ(firstEvent(*stepWindow()), 320'000);
}

TEST_F(InputFileTest, PlaybackRunsFromSeekStartToTheWindowReachingSeekEnd) {
    setFile(eventRecording("range", 1'000'000, 8'000'000, 1000, 100));
    player.node().put<ek::Config::LONG>("seekStart", 5'000'000);
    player.node().put<ek::Config::LONG>("seekEnd", 6'000'000);
    const std::vector<PlayedWindow> windows = playToEnd();
    ASSERT_EQ(windows.size(), 101U);
    const std::vector<int64_t> timestamps = eventTimestamps(windows);
    ASSERT_EQ(timestamps.size(), 1001U);
    EXPECT_EQ(timestamps.front(), 6'000'000);
    EXPECT_EQ(timestamps.back(), 7'000'000);
    // After the stop the position is reset and pause cleared.
    EXPECT_FALSE(player.node().get<ek::Config::BOOL>("pause"));
    EXPECT_FALSE(player.node().get<ek::Config::BOOL>("running"));
}

// A position at or past `seekEnd` has reached it, however it got there (an end put behind it, a seek past it, in
// either order, playing or paused): playback ends, at once past it and after the last microsecond at it, or with
// `loop` starts again at `seekStart`. Each case plays a few windows, puts its options in order and records the first
// event of every window played after that (-1: none) until the player stops, or for a few windows when it loops.
TEST_F(InputFileTest, APositionAtOrPastSeekEndEndsPlaybackOrLoops) {
    setFile(eventRecording("end", 0, 400'000, 100, 50));
    struct Put {
        const char *key;
        int64_t value;
    };
    struct Case {
        const char *name;
        int64_t seekStart;
        int64_t seekEnd;
        bool loop;
        bool paused;
        // Windows played before the puts, from `seekStart`.
        int windows;
        std::vector<Put> puts;
        std::vector<int64_t> played;
    };
    const std::vector<Case> cases{
        {"end put behind the position", 0, 400'000, false, false, 3, {{"seekEnd", 10'000}}, {-1}},
        {"end put behind the position, looping", 0, 400'000, true, false, 3, {{"seekEnd", 10'000}}, {-1, 0, 10'000, 0}},
        {"end put at the position", 0, 400'000, false, false, 3, {{"seekEnd", 30'000}}, {30'000}},
        {"end put ahead of the position", 0, 400'000, false, false, 3, {{"seekEnd", 55'000}}, {30'000, 40'000, 50'000}},
        {"seek past the end", 0, 100'000, false, false, 3, {{"seek", 150'500}}, {-1}},
        {"seek past the end, looping", 20'000, 100'000, true, false, 1, {{"seek", 160'500}}, {-1, 20'000, 30'000}},
        {"seek past the end while paused", 0, 100'000, false, true, 2, {{"seek", 100'001}}, {-1}},
        {"seek past the end, then the end put behind it",
         0,
         100'000,
         false,
         false,
         2,
         {{"seek", 250'500}, {"seekEnd", 200'000}},
         {-1}},
        {"end put behind, then a seek past it",
         0,
         400'000,
         false,
         false,
         2,
         {{"seekEnd", 200'000}, {"seek", 260'500}},
         {-1}},
        // Every position put differs from all others and from those playback reaches: one the tree shows already (its
        // writes by playback are held back) would be no change of it.
        {"end put behind, then a seek back before it",
         0,
         400'000,
         false,
         false,
         3,
         {{"seekEnd", 10'000}, {"seek", 5'000}},
         {5'000}},
        {"a seek back, then the end put behind the old position",
         0,
         400'000,
         false,
         false,
         3,
         {{"seek", 6'000}, {"seekEnd", 10'000}},
         {6'000}},
    };
    for (const Case &test : cases) {
        SCOPED_TRACE(test.name);
        player.node().put<ek::Config::LONG>("seekEnd", 400'000);
        player.node().put<ek::Config::LONG>("seekStart", test.seekStart);
        player.node().put<ek::Config::LONG>("seekEnd", test.seekEnd);
        player.node().put<ek::Config::BOOL>("loop", test.loop);
        player.node().put<ek::Config::BOOL>("pause", false);
        ASSERT_TRUE(player.start());
        for (int i = 0; i < test.windows; i++) {
            ASSERT_TRUE(stepWindow().has_value());
        }
        if (test.paused) {
            player.node().put<ek::Config::BOOL>("pause", true);
            ASSERT_TRUE(stepWindow().has_value());
        }
        for (const Put &put : test.puts) {
            player.node().put<ek::Config::LONG>(put.key, put.value);
        }
        std::vector<int64_t> played;
        for (int step = 0; step < 20 && played.size() < test.played.size() + (test.loop ? 0U : 1U) &&
                           (test.loop || player.isRunning());
             step++) {
            if (const std::optional<PlayedWindow> window = stepWindow()) {
                played.push_back(firstEvent(*window));
            }
        }
        EXPECT_EQ(played, test.played);
        if (!test.loop) {
            EXPECT_FALSE(player.isRunning());
            EXPECT_TRUE(player.contains(ek::logLevel::INFO, "End of File reached, shutting down."));
        }
        player.node().put<ek::Config::BOOL>("loop", false);
        player.stop();
        player.clearLogs();
    }
}

TEST_F(InputFileTest, SeekRangeErrorsStopTheStartAndIdleWhilePlaying) {
    setFile(eventRecording("badrange", 0, 100'000, 100, 100));
    player.node().put<ek::Config::LONG>("seekStart", 50'000);
    player.node().put<ek::Config::LONG>("seekEnd", 10'000);
    EXPECT_FALSE(player.start());
    EXPECT_TRUE(player.contains(ek::logLevel::ERROR, "seekStart is after seekEnd, please fix your configuration!"));

    player.node().put<ek::Config::LONG>("seekStart", 0);
    ASSERT_TRUE(player.start());
    player.clearLogs();
    player.node().put<ek::Config::LONG>("seekStart", 60'000);
    const std::optional<PlayedWindow> idle = stepWindow();
    ASSERT_TRUE(idle.has_value());
    EXPECT_TRUE(objects<ek::EventPacket>(*idle, "events").empty());
    EXPECT_TRUE(player.contains(ek::logLevel::ERROR, "seekStart is after seekEnd, please fix your configuration!"));
}

TEST_F(InputFileTest, LoopPlaysTheFileAgainFromSeekStart) {
    setFile(eventRecording("loop", 0, 29'999, 100, 100));
    player.node().put<ek::Config::BOOL>("loop", true);
    player.node().put<ek::Config::LONG>("seekStart", 10'000);

    ASSERT_TRUE(player.start());
    std::vector<int64_t> starts;
    for (int i = 0; i < 20 && starts.size() < 5; i++) {
        if (const std::optional<PlayedWindow> window = stepWindow()) {
            starts.push_back(firstEvent(*window));
        }
    }
    EXPECT_EQ(starts, (std::vector<int64_t>{10'000, 20'000, 10'000, 20'000, 10'000}));
    EXPECT_TRUE(player.contains(ek::logLevel::INFO, "Loop mode set, starting playback again."));

    player.node().put<ek::Config::BOOL>("loop", false);
    for (int i = 0; i < 10; i++) {
        player.step();
    }
    EXPECT_FALSE(player.isRunning());
    EXPECT_FALSE(player.node().get<ek::Config::BOOL>("running"));
}

TEST_F(InputFileTest, UnknownModePlaysByTimeIntervalWithOneWarning) {
    setFile(eventRecording("mode", 0, 39'999, 100, 100));
    const std::string warning =
        "Option 'mode': 'eventNumber' is not one of its choices (timeInterval); using 'timeInterval' instead.";
    player.node().put<ek::Config::STRING>("mode", "eventNumber");
    const std::vector<PlayedWindow> windows = playToEnd();
    EXPECT_EQ(windows.size(), 4U);
    EXPECT_EQ(eventTimestamps(windows).size(), 400U);
    EXPECT_EQ(player.messages(ek::logLevel::WARNING), std::vector<std::string>{warning});
    EXPECT_TRUE(player.messages(ek::logLevel::ERROR).empty());

    // Not said again by the next start (a restart changes nothing) but counted, and the count summed up when the text
    // changes while playing; the new text is said once.
    player.clearLogs();
    ASSERT_TRUE(player.start());
    player.step();
    player.node().put<ek::Config::STRING>("mode", "byCount");
    for (int i = 0; i < 3 && player.isRunning(); i++) {
        player.step();
    }
    player.stop();
    EXPECT_EQ(player.messages(ek::logLevel::WARNING),
              (std::vector<std::string>{warning + " (repeated 1 times since the last report, 2 in all)",
                                        "Option 'mode': 'byCount' is not one of its choices (timeInterval); "
                                        "using 'timeInterval' instead."}));
}

// As fast as possible (no delay) there is nothing to keep up with, and windows whose work takes a small part of the
// delay keep up from the first window on; a delay shorter than every window's work is reported once.
TEST_F(InputFileTest, OnlyARequestedDelayCanFallBehind) {
    setFile(eventRecording("delay", 0, 99'999, 100, 100));
    playToEnd();
    EXPECT_FALSE(player.contains(ek::logLevel::WARNING, "Cannot keep up"));

    player.clearLogs();
    player.node().put<ek::Config::LONG>("timeDelay", 50'000);
    playToEnd();
    EXPECT_FALSE(player.contains(ek::logLevel::WARNING, "Cannot keep up"));

    player.node().put<ek::Config::LONG>("timeDelay", 1);
    playToEnd();
    EXPECT_EQ(
        player.messages(ek::logLevel::WARNING),
        (std::vector<std::string>{"Cannot keep up with requested time delay during playback (at position 30000)."}));

    // Windows of a microsecond, 3 µs apart: what happens between two windows takes longer than that, however quick a
    // window's own work, so playback never keeps up, and says so once for the whole file; each pass of a loop falls
    // behind again, which is the same fault, counted rather than said (the count is summed up when an option
    // changes).
    player.clearLogs();
    setFile(eventRecording("microseconds", 0, 499, 1, 100));
    player.node().put<ek::Config::LONG>("timeInterval", 1);
    player.node().put<ek::Config::LONG>("timeDelay", 3);
    player.node().put<ek::Config::BOOL>("loop", true);
    ASSERT_TRUE(player.start());
    const auto passes = [this] {
        const std::vector<std::string> info = player.messages(ek::logLevel::INFO);
        return std::count(info.begin(), info.end(), "Loop mode set, starting playback again.");
    };
    // Three passes, and into the fourth far enough to fall behind (a pass takes 500 windows; the log is looked at now
    // and then, as it grows by lines of every window).
    for (int i = 0; i < 5'000 && (i % 50 != 0 || passes() < 3); i++) {
        player.step();
    }
    ASSERT_EQ(passes(), 3);
    for (int i = 0; i < 10; i++) {
        player.step();
    }
    player.node().put<ek::Config::BOOL>("loop", false);
    player.stop();
    const std::string line = "Cannot keep up with requested time delay during playback (at position 3).";
    EXPECT_EQ(player.messages(ek::logLevel::WARNING),
              (std::vector<std::string>{line, line + " (repeated 3 times since the last report, 4 in all)"}));
}

// ---- Damaged and unfinished files ----

TEST_F(InputFileTest, FileLeftOpenByACrashPlaysEveryCompletePacket) {
    SyntheticRecording file(directory, "crashed", CompressionType::LZ4, {{0, "events", "EVTS", 640, 480}});
    const ekType type = ek::test::systemType("EVTS");
    for (int64_t i = 0; i < 10; i++) {
        const ek::EventPacket packet = ek::test::eventRun(i * 5'000, 50, 100);
        file.add(0, type, &packet);
    }
    const int64_t cut = file.size() - 3;
    const fs::path path = file.close(false);
    fs::resize_file(path, static_cast<uintmax_t>(cut));

    // Choosing the file only reads its streams; the long scan for the table waits for the start, on the module's
    // thread.
    setFile(path);
    EXPECT_EQ(player.outputNames(), (std::vector<std::string>{"events"}));
    EXPECT_FALSE(player.contains(ek::logLevel::WARNING, "Will rebuild a temporary data table"));
    const std::vector<int64_t> timestamps = eventTimestamps(playToEnd());
    EXPECT_TRUE(player.contains(ek::logLevel::WARNING, "Will rebuild a temporary data table"));
    ASSERT_EQ(timestamps.size(), 450U);
    EXPECT_EQ(timestamps.back(), 40'000 + 4'900);
    EXPECT_TRUE(std::is_sorted(timestamps.begin(), timestamps.end()));
}

TEST_F(InputFileTest, FailingLastPacketOfAWindowDoesNotHoldBackTheOthers) {
    SyntheticRecording file(directory, "mixed", CompressionType::NONE,
                            {{0, "events", "EVTS", 640, 480}, {1, "frames", "FRME", 640, 480}});
    const ek::EventPacket first = ek::test::eventRun(0, 10, 10);
    const ek::EventPacket damaged = ek::test::eventRun(2'000, 10, 10);
    const ek::Frame frame = ek::test::makeFrame(5'000, 1);
    const ek::EventPacket later = ek::test::eventRun(15'000, 10, 10);
    file.add(0, ek::test::systemType("EVTS"), &first);
    file.add(0, ek::test::systemType("EVTS"), &damaged);
    // A frame stored as a packet of the events stream: the last packet of window 0 has the wrong type.
    file.add(0, ek::test::systemType("FRME"), &frame);
    file.add(0, ek::test::systemType("EVTS"), &later);

    const ek::FileDataTable table = file.entries();
    const int64_t damagedRoot = table[1].dataOffset + 4;
    const fs::path path = file.closeWithTable(table);
    std::vector<uint8_t> bytes = ek::test::readBytes(path);
    const uint32_t badRoot = 0x00FFFFF0;
    std::memcpy(bytes.data() + damagedRoot, &badRoot, sizeof(badRoot));
    ek::test::writeBytes(path, bytes);

    setFile(path);
    const std::vector<PlayedWindow> windows = playToEnd();
    ASSERT_EQ(windows.size(), 2U);
    const auto firstWindow = objects<ek::EventPacket>(windows[0], "events");
    ASSERT_EQ(firstWindow.size(), 1U);
    EXPECT_EQ(firstWindow[0]->elements, first.elements);
    EXPECT_EQ(eventTimestamps({windows[1]}).size(), 10U);
    EXPECT_TRUE(player.contains(ek::logLevel::ERROR, "Wrong type identifier for packet: 'FRME', expected: 'EVTS'."));
    EXPECT_TRUE(player.contains(ek::logLevel::ERROR, "Damaged packet at offset"));
}

TEST_F(InputFileTest, FilesWithNothingToPlayAreRefusedAtStart) {
    SyntheticRecording file(directory, "empty", CompressionType::NONE, {{0, "events", "EVTS"}});
    const ek::EventPacket nothing;
    file.add(0, ek::test::systemType("EVTS"), &nothing);
    setFile(file.close());
    EXPECT_FALSE(player.start());
    EXPECT_TRUE(player.contains(ek::logLevel::ERROR, "empty.aedat4': no data table found, corrupt file."));

    SyntheticRecording unknown(directory, "unknown", CompressionType::NONE, {{0, "events", "QQQQ"}});
    const ek::EventPacket events = ek::test::eventRun(0, 10);
    unknown.add(0, ek::test::systemType("EVTS"), &events);
    setFile(unknown.close());
    EXPECT_FALSE(player.start());
    EXPECT_TRUE(player.contains(ek::logLevel::ERROR, "unknown.aedat4': no valid streams found."));
}

// Events at the given timestamps.
ek::EventPacket eventsAt(const std::vector<int64_t> &timestamps) {
    ek::EventPacket packet;
    for (const int64_t timestamp : timestamps) {
        packet.elements.push_back({timestamp, 1, 2, true, {}});
    }
    return packet;
}

std::vector<int64_t> sorted(std::vector<int64_t> timestamps) {
    std::sort(timestamps.begin(), timestamps.end());
    return timestamps;
}

TEST_F(InputFileTest, EveryPacketARecorderTakesPlaysBack) {
    constexpr int64_t MIN = std::numeric_limits<int64_t>::min();
    constexpr int64_t MAX = std::numeric_limits<int64_t>::max();
    // More events at one timestamp than one recorded packet holds.
    const size_t perPart = ek::MAX_RECORDED_PART_BYTES / sizeof(ek::Event);
    struct Case {
        const char *name;
        // The timestamps of each packet committed to the recorder.
        std::vector<std::vector<int64_t>> packets;
    };
    const std::vector<Case> cases{
        {"out of order", {{20, 10}}},
        {"out of order across windows", {{25'000, 5, 15'000, 9'999, 10'000}, {12'000}}},
        {"equal", {{7, 7, 7}, {7}}},
        {"negative", {{-1, -5, -3}, {-1, -1}}},
        {"earliest possible", {{MIN, MIN + 1, MIN}}},
        {"latest possible", {{MAX, MAX - 20'000, MAX}}},
        {"very large", {std::vector<int64_t>(perPart + 1, 1'000), {1'001}}},
    };
    for (const Case &test : cases) {
        SCOPED_TRACE(test.name);
        Recorder recording(directory, "LZ4");
        recording.link(0, recording.camera, "events");
        recording.start();
        std::vector<int64_t> expected;
        for (const std::vector<int64_t> &timestamps : test.packets) {
            recording.feed(0, eventsAt(timestamps), "EVTS");
            expected.insert(expected.end(), timestamps.begin(), timestamps.end());
        }
        const fs::path path = recording.finish();

        // What the recorder indexed holds every packet between its start and end, in parts a player takes.
        const ek::test::RecordingLayout layout = ek::test::readRecording(path);
        ASSERT_TRUE(layout.table.has_value());
        for (const ek::FileDataDefinition &entry : *layout.table) {
            EXPECT_LE(entry.timestampStart, entry.timestampEnd);
            EXPECT_LE(static_cast<size_t>(entry.numElements), perPart);
        }

        setFile(path);
        player.clearLogs();
        const std::vector<int64_t> played = eventTimestamps(playToEnd());
        EXPECT_EQ(sorted(played), sorted(expected));
        EXPECT_TRUE(player.messages(ek::logLevel::ERROR).empty()) << player.messages(ek::logLevel::ERROR).front();
    }
}

TEST_F(InputFileTest, StoredPacketsGoingBackInTimePlayWhole) {
    // The recorder's encoder indexes a packet by its first and last timestamps, as earlier recorders did and as a
    // rebuilt table does: a packet whose time goes back (a module's own type, or a system one of an earlier recorder)
    // starts after its end. Each packet is searched by the player's range unpacking of its type, which takes its
    // elements in time order: the module's type here is laid out as events and searched as they are.
    ekType moduleType = ek::test::systemType("EVTS");
    moduleType.identifier = "USEV";
    moduleType.id = ModuleHarness::typeSystem().idOf("USEV");
    moduleType.description = "Events of a module.";
    ekModuleRegisterType(player.moduleData(), moduleType);

    struct Case {
        const char *name;
        std::vector<std::vector<int64_t>> packets;
    };
    const std::vector<Case> cases{
        {"alone", {{20, 10}}},
        {"among others, across windows", {{0, 5}, {25'000, 5, 40'000, 15'000}, {30'000, 50'000}}},
    };
    for (const Case &test : cases) {
        for (const ekType &type : {ek::test::systemType("EVTS"), moduleType}) {
            for (const bool withTable : {true, false}) {
                SCOPED_TRACE(fmt::format("{} of {}, {}", test.name, type.identifier,
                                         withTable ? "as recorded" : "table rebuilt"));
                SyntheticRecording file(directory, "unordered", CompressionType::NONE,
                                        {{0, "events", type.identifier, 640, 480}});
                std::vector<int64_t> expected;
                for (const std::vector<int64_t> &timestamps : test.packets) {
                    const ek::EventPacket packet = eventsAt(timestamps);
                    file.add(0, type, &packet);
                    expected.insert(expected.end(), timestamps.begin(), timestamps.end());
                }
                for (size_t i = 0; i < test.packets.size(); i++) {
                    EXPECT_EQ(file.entries()[i].timestampStart, test.packets[i].front());
                    EXPECT_EQ(file.entries()[i].timestampEnd, test.packets[i].back());
                }
                setFile(file.close(withTable));
                player.clearLogs();
                EXPECT_EQ(sorted(eventTimestamps(playToEnd())), sorted(expected));
                EXPECT_TRUE(player.messages(ek::logLevel::ERROR).empty())
                    << player.messages(ek::logLevel::ERROR).front();
            }
        }
    }
}

// Recordings of earlier recorders and files of other writers hold packets whose timestamps go back inside them while
// their first may still lie before their last: each packet's timestamps in a random order (seeded), packets of a few
// events to more than a window's worth, windows shorter and longer than a packet, the table as stored and as
// rebuilt. Every event comes out once, in the window of its timestamp.
TEST_F(InputFileTest, EventsOfPacketsInAnyOrderComeOutOnceInTheirWindow) {
    const ekType type = ek::test::systemType("EVTS");
    std::vector<std::vector<std::vector<int64_t>>> recordings{{{1'000, 5'000, 200, 3'000, 1'500, 2'500}}};
    for (uint32_t seed = 1; seed <= 12; seed++) {
        std::mt19937 random(seed);
        std::vector<std::vector<int64_t>> packets;
        int64_t next = 1'000'000 + static_cast<int64_t>(random() % 1'000);
        for (int packet = 0; packet < 16; packet++) {
            std::vector<int64_t> timestamps(1 + random() % 80);
            for (int64_t &timestamp : timestamps) {
                timestamp = next;
                next += static_cast<int64_t>(random() % 300);
            }
            std::shuffle(timestamps.begin(), timestamps.end(), random);
            packets.push_back(std::move(timestamps));
        }
        recordings.push_back(std::move(packets));
    }

    for (size_t r = 0; r < recordings.size(); r++) {
        for (const int64_t interval : {int64_t{700}, int64_t{2'500}, int64_t{10'000}}) {
            const bool withTable = (r + static_cast<size_t>(interval)) % 2 == 0;
            SCOPED_TRACE(
                fmt::format("recording {}, windows of {}, table {}", r, interval, withTable ? "as stored" : "rebuilt"));
            SyntheticRecording file(directory, "shuffled", CompressionType::LZ4, {{0, "events", "EVTS", 640, 480}});
            std::vector<int64_t> expected;
            for (const std::vector<int64_t> &timestamps : recordings[r]) {
                const ek::EventPacket packet = eventsAt(timestamps);
                file.add(0, type, &packet);
                expected.insert(expected.end(), timestamps.begin(), timestamps.end());
            }
            setFile(file.close(withTable));
            player.node().put<ek::Config::LONG>("timeInterval", interval);
            player.clearLogs();

            const std::vector<PlayedWindow> windows = playToEnd();
            const int64_t first = *std::min_element(expected.begin(), expected.end());
            std::vector<int64_t> played;
            for (size_t w = 0; w < windows.size(); w++) {
                const int64_t start = first + static_cast<int64_t>(w) * interval;
                for (const int64_t timestamp : eventTimestamps({windows[w]})) {
                    EXPECT_GE(timestamp, start) << "window " << w;
                    EXPECT_LT(timestamp, start + interval) << "window " << w;
                    played.push_back(timestamp);
                }
            }
            EXPECT_EQ(sorted(played), sorted(expected));
            EXPECT_TRUE(player.messages(ek::logLevel::ERROR).empty()) << player.messages(ek::logLevel::ERROR).front();
        }
    }
    player.node().put<ek::Config::LONG>("timeInterval", INTERVAL);
}

// A damaged data table: entries that repeat, overlap one another or point into the header or past the end are left
// out with one warning that counts them, and each stored packet plays once, whatever the number of entries. The
// warning is the one line about the table, though the file is opened when it is chosen, when it plays and when it
// stops.
TEST_F(InputFileTest, DamagedDataTablesPlayEachStoredPacketOnceAndAreSaidOnce) {
    struct Damage {
        const char *name;
        std::function<void(ek::FileDataTable &, int64_t tableAt)> apply;
    };
    const std::vector<Damage> damages{
        {"the first packet 100 000 times", [](auto &table, int64_t) { table.insert(table.end(), 100'000, table[0]); }},
        {"overlapping",
         [](auto &table, int64_t) {
             for (int shift = 1; shift < 1'000; shift++) {
                 table.push_back(table[1]);
                 table.back().dataOffset += shift;
             }
         }},
        {"inside the header",
         [](auto &table, int64_t) {
             for (const int64_t offset : {0, 8, 14, 20}) {
                 table.push_back(table[0]);
                 table.back().dataOffset = offset;
             }
         }},
        {"past the end",
         [](auto &table, const int64_t tableAt) {
             for (const int64_t offset : {tableAt, tableAt + 100, std::numeric_limits<int64_t>::max()}) {
                 table.push_back(table[2]);
                 table.back().dataOffset = offset;
             }
         }},
    };
    for (const Damage &damage : damages) {
        SCOPED_TRACE(damage.name);
        SyntheticRecording file(directory, "damaged", CompressionType::LZ4, {{0, "events", "EVTS", 640, 480}});
        std::vector<int64_t> expected;
        for (int64_t i = 0; i < 4; i++) {
            const ek::EventPacket packet = ek::test::eventRun(i * 10'000, 500, 10);
            file.add(0, ek::test::systemType("EVTS"), &packet);
            for (const ek::Event &event : packet.elements) {
                expected.push_back(event.timestamp);
            }
        }
        ek::FileDataTable table = file.entries();
        damage.apply(table, file.size());
        // From the choice of the file on: the table is read then, and its fault said then is not said again at the
        // start.
        player.clearLogs();
        setFile(file.closeWithTable(table));

        const std::vector<PlayedWindow> windows = playToEnd();
        ASSERT_EQ(windows.size(), 4U);
        // One window's output holds its packet's events once, not once per entry.
        for (const PlayedWindow &window : windows) {
            EXPECT_EQ(eventTimestamps({window}).size(), 500U);
        }
        EXPECT_EQ(eventTimestamps(windows), expected);
        EXPECT_TRUE(player.contains(ek::logLevel::WARNING, fmt::format("Data table: {:d} of its {:d} entries",
                                                                       table.size() - 4, table.size())));
        EXPECT_TRUE(player.messages(ek::logLevel::ERROR).empty()) << player.messages(ek::logLevel::ERROR).front();
        EXPECT_EQ(player.messages(ek::logLevel::WARNING).size(), 1U)
            << testing::PrintToString(player.messages(ek::logLevel::WARNING));
    }
}

// What one window of one stream gathers is bounded: past `maxWindowSize` bytes of packets its further packets are
// skipped with a message that counts them and their elements, and the next window plays in full.
TEST_F(InputFileTest, AWindowGathersAtMostItsLimitAndCountsWhatItSkips) {
    constexpr int64_t LIMIT = 65'536;
    constexpr size_t PER_PACKET = 500;
    SyntheticRecording file(directory, "crowded", CompressionType::ZSTD, {{0, "events", "EVTS", 640, 480}});
    // 40 packets of 8000 bytes of events in the first window, one in the second.
    for (int64_t i = 0; i < 40; i++) {
        const ek::EventPacket packet = ek::test::eventRun(i * 200, PER_PACKET, 0);
        file.add(0, ek::test::systemType("EVTS"), &packet);
    }
    const ek::EventPacket later = ek::test::eventRun(15'000, PER_PACKET, 1);
    file.add(0, ek::test::systemType("EVTS"), &later);
    setFile(file.close());
    player.node().put<ek::Config::LONG>("maxWindowSize", LIMIT);

    const std::vector<PlayedWindow> windows = playToEnd();
    player.node().put<ek::Config::LONG>("maxWindowSize", ek::InputChecks{}.maxWindowSize);
    ASSERT_EQ(windows.size(), 2U);
    const size_t played = eventTimestamps({windows[0]}).size();
    EXPECT_GT(played, 0U);
    // The packet that reaches the limit still plays whole.
    EXPECT_LE(played * sizeof(ek::Event), static_cast<size_t>(LIMIT) + PER_PACKET * sizeof(ek::Event));
    const size_t skipped = 40 * PER_PACKET - played;
    EXPECT_EQ(player.messages(ek::logLevel::ERROR),
              (std::vector<std::string>{fmt::format("Window from 0 of stream events reached its limit of 65536 bytes "
                                                    "of packets: {:d} more packet(s) skipped with their {:d} elements.",
                                                    skipped / PER_PACKET, skipped)}));
    EXPECT_EQ(eventTimestamps({windows[1]}).size(), PER_PACKET);
}

TEST_F(InputFileTest, PacketsThatCannotBePlayedAreReportedOnceThenCounted) {
    constexpr int PACKETS = 50;
    const ek::Frame frame = ek::test::makeFrame(0, 1);
    struct Case {
        const char *name;
        // Events in each packet: 8 000 take 128 000 bytes, more than the smallest packet size a player can be
        // limited to.
        size_t events;
        // The first line's beginning; "{offset}" stands for the first packet's offset.
        std::string first;
        CompressionType compression;
        // Changes a good file's table or bytes.
        std::function<void(ek::FileDataTable &, std::vector<uint8_t> &)> damage;
    };
    const std::vector<Case> cases{
        {"wrong type", 100, "Wrong type identifier for packet: 'FRME', expected: 'EVTS'. Packet at offset {offset}",
         CompressionType::NONE, [](ek::FileDataTable &, std::vector<uint8_t> &) {}},
        {"entry of another stream", 100, "Data table entry of the packet at offset {offset} names stream 0 and ",
         CompressionType::NONE,
         [](ek::FileDataTable &table, std::vector<uint8_t> &) {
             for (auto &entry : table) {
                 entry.header = ek::PacketHeader(0, entry.header.Size());
             }
         }},
        {"damaged", 100, "Damaged packet at offset {offset} of stream events, skipped with its 100 elements.",
         CompressionType::NONE,
         [](ek::FileDataTable &table, std::vector<uint8_t> &bytes) {
             const uint32_t badRoot = 0x00FFFFF0;
             for (const auto &entry : table) {
                 if (!bytes.empty()) {
                     std::memcpy(bytes.data() + entry.dataOffset + 4, &badRoot, sizeof(badRoot));
                 }
             }
         }},
        {"too large once decompressed", 8'000,
         "Packet at offset {offset} of stream events could not be decompressed within 65536 bytes",
         CompressionType::LZ4, [](ek::FileDataTable &, std::vector<uint8_t> &) {}},
        {"too large stored", 8'000, "Packet at offset {offset} of stream events is larger than allowed (65536 bytes)",
         CompressionType::NONE, [](ek::FileDataTable &, std::vector<uint8_t> &) {}},
        {"undecodable", 100, "Packet at offset {offset} of stream events could not be decompressed",
         CompressionType::LZ4,
         [](ek::FileDataTable &table, std::vector<uint8_t> &bytes) {
             for (const auto &entry : table) {
                 if (!bytes.empty()) {
                     std::fill_n(bytes.begin() + entry.dataOffset, 4, uint8_t{0});
                 }
             }
         }},
    };
    for (const Case &test : cases) {
        SCOPED_TRACE(test.name);
        // Frames stored as packets of the events stream, or indexed as such.
        const bool wrongType = std::string(test.name) == "wrong type";
        const bool otherStream = std::string(test.name) == "entry of another stream";
        const ek::EventPacket events = ek::test::eventRun(0, test.events, 0);
        SyntheticRecording file(directory, "damaged", test.compression,
                                {{0, "events", "EVTS", 640, 480}, {1, "frames", "FRME", 640, 480}});
        for (int i = 0; i < PACKETS; i++) {
            if (wrongType || otherStream) {
                file.add(wrongType ? 0 : 1, ek::test::systemType("FRME"), &frame);
            } else {
                file.add(0, ek::test::systemType("EVTS"), &events);
            }
        }
        ek::FileDataTable table = file.entries();
        std::vector<uint8_t> unused;
        test.damage(table, unused);
        const fs::path path = file.closeWithTable(table);
        std::vector<uint8_t> bytes = ek::test::readBytes(path);
        test.damage(table, bytes);
        ek::test::writeBytes(path, bytes);
        setFile(path);
        player.node().put<ek::Config::LONG>("maxPacketSize", 65536);
        player.node().put<ek::Config::LONG>("timeInterval", 1);
        player.clearLogs();
        const auto begin = std::chrono::steady_clock::now();
        playToEnd();
        const auto seconds =
            std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - begin).count();

        std::string first = test.first;
        first.replace(first.find("{offset}"), 8, std::to_string(table.front().dataOffset));
        const std::vector<std::string> errors = player.messages(ek::logLevel::ERROR);
        ASSERT_FALSE(errors.empty());
        EXPECT_TRUE(errors.front().starts_with(first)) << errors.front();
        // The first line, at most one summary a second, and the last one with the count of all.
        EXPECT_LE(errors.size(), static_cast<size_t>(2 + seconds)) << errors.back();
        EXPECT_TRUE(errors.back().ends_with(" in all)")) << errors.back();
        EXPECT_TRUE(errors.back().find(std::to_string(PACKETS) + " in all)") != std::string::npos) << errors.back();
    }
}

// A frame's format code that describes no image (beyond 0 to 31) makes its packet damaged where the player decodes
// it: each such frame is counted as a damaged packet, and the good frames between them play as they were recorded.
TEST_F(InputFileTest, FramesOfFormatCodesThatDescribeNoImageAreCountedAsDamaged) {
    const std::vector<uint8_t> codes{32, 40, 63, 255};
    SyntheticRecording file(directory, "formats", CompressionType::NONE, {{1, "frames", "FRME", 8, 6}});
    std::vector<ek::Frame> good;
    for (size_t i = 0; i <= codes.size(); i++) {
        // Three channels, so that the format code is stored rather than left to its default.
        ek::Frame frame;
        frame.timestamp = static_cast<int64_t>(i) * 2 * INTERVAL;
        frame.image = cv::Mat(6, 8, CV_8UC3);
        cv::randu(frame.image, cv::Scalar::all(0), cv::Scalar::all(255));
        file.add(1, ek::test::systemType("FRME"), &frame);
        good.push_back(frame);
        if (i < codes.size()) {
            frame.timestamp += INTERVAL;
            file.add(1, ek::test::systemType("FRME"), &frame);
        }
    }
    const ek::FileDataTable table = file.entries();
    const fs::path path = file.close();
    std::vector<uint8_t> bytes = ek::test::readBytes(path);
    std::vector<int64_t> damaged;
    for (size_t i = 0; i < codes.size(); i++) {
        const ek::FileDataDefinition &entry = table[2 * i + 1];
        // Read where the table is aligned, as the player reads it.
        const auto begin = bytes.begin() + entry.dataOffset;
        const std::vector<uint8_t> stored(begin, begin + entry.header.Size());
        const uint8_t *format = flatbuffers::GetSizePrefixedRoot<flatbuffers::Table>(stored.data())
                                    ->GetAddressOf(ek::FrameFlatbuffer::VT_FORMAT);
        ASSERT_NE(format, nullptr);
        begin[format - stored.data()] = codes[i];
        damaged.push_back(entry.dataOffset);
    }
    ek::test::writeBytes(path, bytes);
    setFile(path);
    player.clearLogs();

    const std::vector<PlayedWindow> windows = playToEnd();
    std::vector<const ek::Frame *> played;
    for (const PlayedWindow &window : windows) {
        for (const ek::Frame *frame : objects<ek::Frame>(window, "frames")) {
            played.push_back(frame);
        }
    }
    ASSERT_EQ(played.size(), good.size());
    for (size_t i = 0; i < good.size(); i++) {
        EXPECT_EQ(played[i]->timestamp, good[i].timestamp);
        ASSERT_EQ(played[i]->image.type(), CV_8UC3);
        EXPECT_EQ(cv::norm(played[i]->image, good[i].image, cv::NORM_INF), 0.0) << i;
    }
    // A change of the configuration says what the run of repeats counted.
    player.node().put<ek::Config::LONG>("maxPacketSize", 65536);
    const std::vector<std::string> errors = player.messages(ek::logLevel::ERROR);
    ASSERT_FALSE(errors.empty());
    EXPECT_EQ(errors.front(),
              fmt::format("Damaged packet at offset {:d} of stream frames, skipped with its 1 elements.", damaged[0]));
    EXPECT_TRUE(errors.back().ends_with(fmt::format(", {:d} in all)", codes.size()))) << errors.back();
}

// A damaged file that loops restarts the player on every pass: the fault is reported once, and the count goes on
// across the passes until an option of the player changes (here `loop`, switched off for the last pass): the count is
// summed up then, and the fault is news for the new configuration.
TEST_F(InputFileTest, ADamagedFileThatLoopsIsReportedOnceAndCounted) {
    constexpr int PACKETS = 10;
    constexpr int PASSES = 4;
    const ek::EventPacket events = ek::test::eventRun(0, 100, 0);
    SyntheticRecording file(directory, "looped", CompressionType::LZ4, {{0, "events", "EVTS", 640, 480}});
    for (int i = 0; i < PACKETS; i++) {
        file.add(0, ek::test::systemType("EVTS"), &events);
    }
    const ek::FileDataTable table = file.entries();
    const fs::path path = file.closeWithTable(table);
    std::vector<uint8_t> bytes = ek::test::readBytes(path);
    for (const auto &entry : table) {
        std::fill_n(bytes.begin() + entry.dataOffset, 4, uint8_t{0});
    }
    ek::test::writeBytes(path, bytes);
    setFile(path);
    player.node().put<ek::Config::BOOL>("loop", true);
    for (int pass = 1; pass < PASSES; pass++) {
        playToEnd();
    }
    player.node().put<ek::Config::BOOL>("loop", false);
    playToEnd();

    const std::vector<std::string> errors = player.messages(ek::logLevel::ERROR);
    const std::string first =
        "Packet at offset " + std::to_string(table.front().dataOffset) + " of stream events could not be decompressed";
    ASSERT_FALSE(errors.empty());
    EXPECT_TRUE(errors.front().starts_with(first)) << errors.front();
    ASSERT_EQ(errors.size(), 4U) << testing::PrintToString(errors);
    EXPECT_TRUE(errors[1].ends_with(", " + std::to_string((PASSES - 1) * PACKETS) + " in all)")) << errors[1];
    EXPECT_TRUE(errors[2].starts_with(first)) << errors[2];
    EXPECT_EQ(errors[2].find("(repeated"), std::string::npos) << errors[2];
    EXPECT_TRUE(errors.back().ends_with(", " + std::to_string(PACKETS) + " in all)")) << errors.back();
}

} // namespace
