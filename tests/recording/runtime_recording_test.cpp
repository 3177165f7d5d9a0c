// The file output module inside the real ek-runtime: a stand-in camera feeds the recorder, the runtime starts both
// from a configuration file and stops them, once through the recorder's timeout and twice through a signal, the last
// time with the recorder far behind the camera. Then two players that end one after the other feed one recording.

#include "aedat4_test_reader.hpp"
#include "graph_module.hpp"
#include "module_harness.hpp"
#include "process_runner.hpp"
#include "runtime_home.hpp"
#include "runtime_process.hpp"
#include "synthetic_recording.hpp"

#include "ek-processing/data/event.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>

#if defined(EK_RUNTIME_PATH) && defined(EK_RECORDING_SOURCE_MODULE)

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ek::test::ProcessExit;
using ek::test::ProcessOptions;
using ek::test::RuntimeProcess;
using ek::test::waitUntil;

// Generous: the runtime and the modules run under the sanitizers.
constexpr auto TIMEOUT = 60s;

// A camera of 2000 events a packet, sending `packets` of them (0: without end).
std::string graph(const fs::path &directory, const int64_t timeout, const std::string &compression, const int packets) {
    return ek::test::graphXml({
        {"camera",
         "ek_recording_test_source",
         {{"running", "bool", "true"}, {"eventsPerPacket", "int", "2000"}, {"packets", "int", std::to_string(packets)}},
         {}},
        {"rec",
         "ek_output_file",
         {{"running", "bool", "true"},
          {"compression", "string", compression},
          {"directory", "string", directory.string()},
          {"prefix", "string", "runtime"},
          {"timeout", "long", std::to_string(timeout)}},
         {{"output0", "camera[events]"}}},
    });
}

class RuntimeRecordingTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Only the stand-in camera: the recorder comes from ek_modules/ beside ek-runtime.
        home.addModule(EK_RECORDING_SOURCE_MODULE);
    }

    void TearDown() override { runtime.reset(); }

    void start(const int64_t timeout, const std::string &compression = "LZ4", const int packets = 0) {
        const fs::path config = home.path() / "graph.xml";
        std::ofstream(config) << graph(home.path(), timeout, compression, packets);
        ProcessOptions options;
        options.arguments = {"--config", config.string()};
        options.environment = home.environment();
        options.workingDirectory = home.path().string();
        runtime = std::make_unique<RuntimeProcess>(EK_RUNTIME_PATH, options);
    }

    // The recording the log names; empty until the recorder has opened it.
    fs::path recording() const { return home.logMatch(R"(rec: Writing data to file '([^']+)'\.)"); }

    // The recording read back: complete packets, a data table indexing them, events that decode. Returns the packets.
    size_t expectCompleteRecording(const fs::path &path,
                                   const ek::CompressionType compression = ek::CompressionType::LZ4) {
        const ek::test::RecordingLayout layout = ek::test::readRecording(path);
        EXPECT_EQ(layout.header.compression, compression);
        EXPECT_TRUE(layout.packetsComplete);
        if (!layout.table.has_value() || layout.packets.empty()) {
            ADD_FAILURE() << "no data table, or no packets";
            return 0;
        }
        EXPECT_EQ(layout.table->size(), layout.packets.size());

        int64_t previousEnd = -1;
        for (size_t i = 0; i < layout.packets.size(); i++) {
            EXPECT_EQ(layout.packets[i].header.StreamID(), 0);
            const ek::FileDataDefinition &entry = (*layout.table)[i];
            EXPECT_EQ(entry.numElements, 2000);
            // The camera's timestamps run on without gaps: no packet was lost or reordered.
            EXPECT_EQ(entry.timestampStart, previousEnd + 1) << "packet " << i;
            previousEnd = entry.timestampEnd;
            const std::vector<uint8_t> data = ek::test::decompress(layout.header.compression, layout.packets[i].data);
            EXPECT_EQ(std::string(data.begin() + 8, data.begin() + 12), "EVTS");
        }
        EXPECT_NE(layout.header.description.find("<attr key=\"originalModuleName\" type=\"string\">camera</attr>"),
                  std::string::npos);
        return layout.packets.size();
    }

    const ek::test::RuntimeHome home{"ek-runtime-recording"};
    std::unique_ptr<RuntimeProcess> runtime;
};

TEST_F(RuntimeRecordingTest, TimeoutEndsTheRecordingWhileTheRuntimeRuns) {
    start(500);
    ASSERT_TRUE(
        waitUntil([&] { return home.logContains("File output timeout elapsed, terminating recording."); }, TIMEOUT))
        << home.log() << runtime->standardError();
    const fs::path path = recording();
    ASSERT_FALSE(path.empty());
    EXPECT_EQ(path.parent_path(), home.path());

    // Closed by the runtime's stop of the module, not by the end of the process.
    ASSERT_TRUE(waitUntil([&] { return ek::test::hasDataTable(path); }, TIMEOUT));
    EXPECT_TRUE(runtime->running());
    expectCompleteRecording(path);

    runtime->signal(SIGTERM);
    const std::optional<ProcessExit> ended = runtime->waitForExit(TIMEOUT);
    ASSERT_TRUE(ended.has_value());
    EXPECT_TRUE(ended->exited());
    EXPECT_EQ(ended->status, 0);
    EXPECT_EQ(home.log().find(": ERROR: "), std::string::npos) << home.log();
}

TEST_F(RuntimeRecordingTest, ShutdownClosesTheRecording) {
    start(0);
    ASSERT_TRUE(waitUntil([&] { return !recording().empty(); }, TIMEOUT)) << home.log() << runtime->standardError();
    const fs::path path = recording();
    // Some packets on disk before the stop.
    ASSERT_TRUE(waitUntil([&] { return fs::file_size(path) > 200'000; }, TIMEOUT));

    runtime->signal(SIGINT);
    const std::optional<ProcessExit> ended = runtime->waitForExit(TIMEOUT);
    ASSERT_TRUE(ended.has_value());
    EXPECT_TRUE(ended->exited());
    EXPECT_EQ(ended->status, 0) << home.log() << runtime->standardError();

    expectCompleteRecording(path);
    EXPECT_EQ(home.log().find(": ERROR: "), std::string::npos) << home.log();
}

// A recorder that falls behind (the slowest compression) and is stopped by the runtime's shutdown still writes every
// packet it was sent: the camera's whole output, which the recorder's queue holds.
TEST_F(RuntimeRecordingTest, ShutdownWritesWhatABusyRecorderHasQueued) {
    constexpr int PACKETS = 40;
    start(0, "ZSTD_HIGH", PACKETS);
    ASSERT_TRUE(waitUntil([&] { return home.logContains("All packets sent."); }, TIMEOUT))
        << home.log() << runtime->standardError();
    const fs::path path = recording();
    ASSERT_FALSE(path.empty());

    runtime->signal(SIGTERM);
    const std::optional<ProcessExit> ended = runtime->waitForExit(TIMEOUT);
    ASSERT_TRUE(ended.has_value());
    EXPECT_TRUE(ended->exited());
    EXPECT_EQ(ended->status, 0) << home.log() << runtime->standardError();

    EXPECT_EQ(expectCompleteRecording(path, ek::CompressionType::ZSTD_HIGH), static_cast<size_t>(PACKETS));
    EXPECT_EQ(home.log().find("not processed."), std::string::npos) << home.log();
    EXPECT_EQ(home.log().find(": ERROR: "), std::string::npos) << home.log();
}

// Two players at full speed feed one recorder, and each ends after its recording: the first to end does not end the
// recording, which holds every element of both streams in one file once both have ended.
TEST_F(RuntimeRecordingTest, TwoPlayersThatEndOneAfterTheOtherAreRecordedWhole) {
    constexpr int EVENTS = 50;
    const std::map<std::string, int> packets{{"short", 100}, {"long", 300}};
    const fs::path played = home.path() / "played";
    fs::create_directories(played);
    std::map<std::string, fs::path> files;
    for (const auto &[stem, count] : packets) {
        ek::test::SyntheticRecording recording(played, stem, ek::CompressionType::LZ4,
                                               {{0, "events", "EVTS", 640, 480, stem}});
        for (int packet = 0; packet < count; packet++) {
            ek::EventPacket events;
            for (int i = 0; i < EVENTS; i++) {
                events.elements.push_back({packet * 1000 + i, static_cast<int16_t>(i), 0, true, {}});
            }
            recording.add(0, ek::test::systemType("EVTS"), &events);
        }
        files[stem] = recording.close();
    }
    const auto player = [&](const std::string &stem) {
        return ek::test::GraphModule{stem,
                                     "ek_input_file",
                                     {{"file", "string", files[stem].string()},
                                      {"timeInterval", "long", "10000"},
                                      {"timeDelay", "long", "0"},
                                      {"running", "bool", "true"}},
                                     {}};
    };
    const fs::path recorded = home.path() / "recorded";
    const fs::path config = home.path() / "players.xml";
    std::ofstream(config) << ek::test::graphXml({
        player("short"),
        player("long"),
        {"rec",
         "ek_output_file",
         {{"running", "bool", "true"}, {"directory", "string", recorded.string()}, {"prefix", "string", "both"}},
         {{"output0", "short[events]"}, {"output1", "long[events]"}}},
    });
    ProcessOptions options;
    options.arguments = {"--config", config.string()};
    options.environment = home.environment();
    options.workingDirectory = home.path().string();
    runtime = std::make_unique<RuntimeProcess>(EK_RUNTIME_PATH, options);

    // Closed once both players have ended, by the stop of the recorder that the second one's end forces.
    ASSERT_TRUE(waitUntil(
        [&] {
            const fs::path path = recording();
            return !path.empty() && ek::test::hasDataTable(path) && home.logContains("short: End of File reached") &&
                   home.logContains("long: End of File reached");
        },
        TIMEOUT))
        << home.log() << runtime->standardError();
    runtime->signal(SIGTERM);
    const std::optional<ProcessExit> ended = runtime->waitForExit(TIMEOUT);
    ASSERT_TRUE(ended.has_value());
    EXPECT_TRUE(ended->exited());
    EXPECT_EQ(ended->status, 0) << home.log() << runtime->standardError();

    size_t recordings = 0;
    for (const auto &entry : fs::directory_iterator(recorded)) {
        recordings += entry.path().extension() == ".aedat4" ? 1 : 0;
    }
    EXPECT_EQ(recordings, 1U);
    const ek::test::RecordingLayout layout = ek::test::readRecording(recording());
    ASSERT_TRUE(layout.table.has_value());
    // The players send a window's packets as one.
    std::map<int32_t, int64_t> elements;
    for (const ek::FileDataDefinition &entry : *layout.table) {
        elements[entry.header.StreamID()] += entry.numElements;
    }
    EXPECT_EQ(elements[0], int64_t{packets.at("short")} * EVENTS);
    EXPECT_EQ(elements[1], int64_t{packets.at("long")} * EVENTS);
    EXPECT_EQ(home.log().find("not processed."), std::string::npos) << home.log();
    EXPECT_EQ(home.log().find(": ERROR: "), std::string::npos) << home.log();
}

} // namespace

#endif
