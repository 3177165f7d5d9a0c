// The file input module inside the real ek-runtime: a recording is played into the file output module, which records
// it again; the new recording holds every event of the first one, in order, also when the first one's data table is
// damaged, which the runtime's log says once, though the runtime opens the file when it loads the module, when it
// starts it and when it stops.

#include "graph_module.hpp"
#include "playback_fixture.hpp"
#include "process_runner.hpp"
#include "runtime_home.hpp"
#include "runtime_process.hpp"

#include <chrono>
#include <fstream>
#include <memory>

#if defined(EK_RUNTIME_PATH)

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ek::test::ProcessOptions;
using ek::test::RuntimeProcess;
using ek::test::waitUntil;

// Generous: the runtime and the modules run under the sanitizers.
constexpr auto TIMEOUT = 60s;

std::string graph(const fs::path &recording, const fs::path &directory) {
    return ek::test::graphXml({
        {"player",
         "ek_input_file",
         {{"running", "bool", "true"}, {"timeDelay", "long", "0"}, {"file", "string", recording.string()}},
         {}},
        {"rec",
         "ek_output_file",
         {{"running", "bool", "true"},
          {"compression", "string", "ZSTD"},
          {"directory", "string", directory.string()},
          {"prefix", "string", "replayed"}},
         {{"output0", "player[events]"}}},
    });
}

class RuntimePlaybackTest : public ek::test::PlaybackFixture, public ::testing::WithParamInterface<bool> {
protected:
    void TearDown() override { runtime.reset(); }

    fs::path rerecorded() const { return home.logMatch(R"(rec: Writing data to file '([^']+)'\.)"); }

    // Both modules come from ek_modules/ beside ek-runtime.
    const ek::test::RuntimeHome home{"ek-runtime-playback"};
    std::unique_ptr<RuntimeProcess> runtime;
};

TEST_P(RuntimePlaybackTest, RecordingPlaysIntoANewRecordingUnchanged) {
    const bool damaged = GetParam();
    ek::test::SyntheticRecording original(directory, "original", ek::CompressionType::LZ4,
                                          {{0, "events", "EVTS", 346, 260, "TARIN346 SN: 00000042, USB"}});
    std::vector<ek::Event> events;
    for (int64_t i = 0; i < 20; i++) {
        const ek::EventPacket packet = ek::test::eventRun(1'000'000 + i * 10'000, 500, 17);
        events.insert(events.end(), packet.elements.begin(), packet.elements.end());
        original.add(0, ek::test::systemType("EVTS"), &packet);
    }
    ek::FileDataTable table = original.entries();
    if (damaged) {
        // An entry in place of the next one: that packet has none.
        table[6] = table[5];
    }
    const fs::path source = original.closeWithTable(table);

    const fs::path config = home.path() / "graph.xml";
    std::ofstream(config) << graph(source, directory);
    ProcessOptions options;
    options.arguments = {"--config", config.string()};
    options.environment = home.environment();
    options.workingDirectory = home.path().string();
    runtime = std::make_unique<RuntimeProcess>(EK_RUNTIME_PATH, options);

    ASSERT_TRUE(waitUntil([&] { return home.logContains("player: End of File reached, shutting down."); }, TIMEOUT))
        << home.log() << runtime->standardError();
    EXPECT_TRUE(home.logContains("player: Opened file '" + source.string() + "' successfully."));

    // The recorder is stopped with its source and closes its file.
    const fs::path path = rerecorded();
    ASSERT_FALSE(path.empty()) << home.log();
    ASSERT_TRUE(waitUntil([&] { return ek::test::hasDataTable(path); }, TIMEOUT)) << home.log();
    EXPECT_TRUE(runtime->running());

    const ek::test::RecordingLayout layout = ek::test::readRecording(path);
    std::vector<ek::Event> replayed;
    for (const ek::test::RecordedPacket &packet : layout.packets) {
        const std::vector<uint8_t> data = ek::test::decompress(layout.header.compression, packet.data);
        const ek::test::UnpackedPacket unpacked(ek::test::systemType("EVTS"), data);
        const auto &elements = unpacked.as<ek::EventPacket>().elements;
        replayed.insert(replayed.end(), elements.begin(), elements.end());
    }
    EXPECT_EQ(replayed, events);
    // The played stream's origin, as the recorder saw it on the player's output.
    EXPECT_NE(layout.header.description.find("<attr key=\"source\" type=\"string\">TARIN346_00000042</attr>"),
              std::string::npos)
        << layout.header.description;
    EXPECT_FALSE(home.logContains(": ERROR: ")) << home.log();

    // The player has stopped (the recorder stops with it), and opened the file once more for its outputs then.
    const std::string log = home.log();
    size_t lines = 0;
    for (size_t found = log.find("Data table:"); found != std::string::npos;
         found = log.find("Data table:", found + 1)) {
        lines++;
    }
    EXPECT_EQ(lines, damaged ? 1U : 0U) << log;
}

INSTANTIATE_TEST_SUITE_P(DataTables, RuntimePlaybackTest, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool> &info) { return info.param ? "Damaged" : "Sound"; });

} // namespace

#endif
