// Playback in the running engine: the file input module playing an LZ4 recording of random events as fast as it can
// (`timeDelay` 0) into a sink module that takes each packet and lets it go on its own thread, as any consumer does,
// against LZ4F_decompress alone on the same stored packets in the same run (target: 0.7x its events per second).
// Packets of 1000 events are played in 100 ms and in 1 s windows (the long windows must cost no more per event), and
// packets of 5000 events in 100 ms windows. Playback is timed from the first packet the sink receives to the last,
// so that the module's start (opening the file, reading its table) stays out of the figure. The user's whole path,
// the recording played into a recorder writing LZ4 until the recorder has closed its file, is timed against
// `lz4 -d | lz4 -1` of the same packet bytes.

#if !defined(EK_ENGINE_MODULES_DIR) || !defined(EK_INPUT_FILE_MODULES_DIR)

#include <cstdio>

int main() {
    std::puts("live_playback_bench needs the test-only engine modules and the file input module: build with "
              "EK_BUILD_TESTS=ON.");
    return 0;
}

#else

#include "engine_probe.hpp"
#include "lz4f_baseline.hpp"
#include "random_event_recording.hpp"
#include "runtime_in_process.hpp"
#include "summary_reporter.hpp"
#include "temporary_directory.hpp"

#include "main_data.hpp"

#include "ek-processing/io/decompression.hpp"

#include <benchmark/benchmark.h>
#include <lz4frame.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using namespace ek::bench::runtime;
using ek::bench::RandomEventRecording;

constexpr int64_t SECONDS = 20;
// Windows left out of the timing at the start: the engine recycles an output packet once the sink has let it go, so
// the first few windows are unpacked into fresh memory, which the system still has to map. Playback that runs for
// longer than a few windows no longer pays that; the 1 s windows, 20 in all, would pay it for several of theirs.
constexpr int64_t UNTIMED_WINDOWS = 5;

// Each recording holds 10 million events (500 000 per second, as the harness's playback benchmark), whatever the
// packet size: 20 windows of 1 s, so that the first windows, whose memory is not recycled yet, weigh little. Kept with
// their stored packets for the codec baseline, by events per packet.
class Recordings {
public:
    const RandomEventRecording &get(int64_t eventsPerPacket) {
        auto found = made.find(eventsPerPacket);
        if (found == made.end()) {
            const ekType type = ek::MainData::getGlobal().typeSystem.getTypeInfo("EVTS", nullptr);
            found = made.emplace(eventsPerPacket, ek::bench::writeRandomEventRecording(
                                                      scratch.path(), "events" + std::to_string(eventsPerPacket), type,
                                                      {SECONDS, 500'000 / eventsPerPacket, eventsPerPacket}, true))
                        .first;
        }
        return found->second;
    }

private:
    const ek::test::TemporaryDirectory scratch{"ek-live-playback-bench"};
    std::map<int64_t, RandomEventRecording> made;
};

Recordings &recordings() {
    static Recordings instance;
    return instance;
}

// Adds the file input module "player", set to play `recording` as fast as it goes in windows of `interval` us.
ek::Config::Node addPlayer(const RandomEventRecording &recording, const int64_t interval) {
    addModuleInstance("player", "ek_input_file");
    const ek::Config::Node player = moduleNode("player");
    player.put<ek::Config::STRING>("logLevel", "WARNING");
    player.put<ek::Config::LONG>("timeDelay", 0);
    player.put<ek::Config::LONG>("timeInterval", interval);
    player.put<ek::Config::STRING>("file", recording.path.string());
    return player;
}

void BM_LZ4FDecompress(benchmark::State &state) {
    ek::bench::lz4fBaseline(state, recordings().get(state.range(0)));
}

// The whole recording played once per iteration; the time is that from the sink's first packet to its last, per
// event counted after the first packet.
void BM_LivePlayback(benchmark::State &state) {
    const RandomEventRecording &recording = recordings().get(state.range(0));
    const int64_t interval = state.range(1);
    for (auto _ : state) {
        const ek::Config::Node player = addPlayer(recording, interval);
        addModuleInstance("sink", "engine_sink", "player[events]");
        ek::test::engine::Probe &sink = ek::test::engine::probe("sink");
        sink.reset();
        sink.untimedPackets = UNTIMED_WINDOWS;

        setRunning("sink", true);
        setRunning("player", true);
        const bool finished = waitUntil([&] { return sink.receivedEvents.load() >= recording.events; }) &&
                              waitUntil([&] { return !player.get<ek::Config::BOOL>("isRunning"); });
        removeModules({"sink", "player"});
        if (!finished) {
            state.SkipWithError("playback did not deliver every event");
            return;
        }
        const double seconds = static_cast<double>(sink.lastArrivalNs.load() - sink.firstArrivalNs.load()) / 1e9;
        const auto counted = static_cast<double>(sink.receivedEvents.load() - sink.firstPacketEvents.load());
        // Scaled to the whole recording, so that the time per iteration compares with the codec's.
        state.SetIterationTime(seconds * static_cast<double>(recording.events) / counted);
    }
    state.SetItemsProcessed(state.iterations() * recording.events);
}

// The recording played as fast as it goes into a recorder writing LZ4 (its default), from the start of both modules
// until the recorder has closed its file.
void BM_PlayAndRecord(benchmark::State &state) {
    const RandomEventRecording &recording = recordings().get(1000);
    const fs::path directory = scratch() / "recorded";
    for (auto _ : state) {
        fs::remove_all(directory);
        fs::create_directories(directory);
        const ek::Config::Node player = addPlayer(recording, 100'000);
        ek::addModule("recorder", "ek_output_file", true);
        const ek::Config::Node recorder = moduleNode("recorder");
        recorder.put<ek::Config::STRING>("directory", directory.string());
        inputNode("recorder", "output0").put<ek::Config::STRING>("from", "player[events]");
        ek::DeferredRequests::flush();

        const auto start = std::chrono::steady_clock::now();
        setRunning("recorder", true);
        setRunning("player", true);
        // The recorder writes what is still queued for it when it stops.
        const bool played = waitUntil([&] { return player.get<ek::Config::BOOL>("isRunning"); }) &&
                            waitUntil([&] { return !player.get<ek::Config::BOOL>("isRunning"); });
        setRunning("recorder", false);
        const bool closed = waitUntil([&] { return !recorder.get<ek::Config::BOOL>("isRunning"); });
        const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        const int64_t written = recorder.get<ek::Config::LONG>("writtenPacketsElements");
        removeModules({"recorder", "player"});
        if (!played || !closed || written != recording.events) {
            state.SkipWithError("the recording did not reach the recorder whole");
            return;
        }
        state.SetIterationTime(seconds);
    }
    state.SetItemsProcessed(state.iterations() * recording.events);
}

// The same packet bytes, decompressed and recompressed by the lz4 tool, one process piping into the other. The input
// is every stored packet decompressed, one after the other, in one LZ4 file made before the timing.
void BM_Lz4Pipe(benchmark::State &state) {
    if (std::system("command -v lz4 > /dev/null 2>&1") != 0) {
        state.SkipWithError("no lz4 tool installed");
        return;
    }
    const RandomEventRecording &recording = recordings().get(1000);
    const fs::path raw = scratch() / "packets.raw";
    const fs::path compressed = scratch() / "packets.lz4";
    const fs::path output = scratch() / "recompressed.lz4";
    if (!fs::exists(compressed)) {
        const std::shared_ptr<LZ4F_dctx> context = ek::lz4InitDecompressionContext();
        std::ofstream file(raw, std::ios::binary);
        ek::ByteBuffer bytes;
        for (const std::vector<uint8_t> &packet : recording.packets) {
            ek::decompressLZ4(packet.data(), packet.size(), bytes, context.get());
            file.write(reinterpret_cast<const char *>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
        }
        file.close();
        const std::string command = "lz4 -1 -q -f '" + raw.string() + "' '" + compressed.string() + "'";
        if (!file || std::system(command.c_str()) != 0) {
            state.SkipWithError("the pipe's input could not be made");
            return;
        }
    }
    const std::string pipe = "lz4 -d -c -q '" + compressed.string() + "' | lz4 -1 -c -q > '" + output.string() + "'";
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        if (std::system(pipe.c_str()) != 0) {
            state.SkipWithError("lz4 failed");
            return;
        }
        state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    }
    state.SetItemsProcessed(state.iterations() * recording.events);
}

// Whole runs, each timed by the benchmark itself; the best of five counts.
void bestOfFiveRuns(benchmark::internal::Benchmark *runs) {
    runs->Unit(benchmark::kMillisecond)
        ->Iterations(1)
        ->Repetitions(5)
        ->UseManualTime()
        ->ComputeStatistics("min", ek::bench::minimum);
}

BENCHMARK(BM_LZ4FDecompress)
    ->Arg(1000)
    ->Arg(5000)
    ->Unit(benchmark::kMillisecond)
    ->Repetitions(5)
    ->ComputeStatistics("min", ek::bench::minimum);
BENCHMARK(BM_LivePlayback)
    ->Args({1000, 100'000})
    ->Args({1000, 1'000'000})
    ->Args({5000, 100'000})
    ->Apply(bestOfFiveRuns);
BENCHMARK(BM_PlayAndRecord)->Apply(bestOfFiveRuns);
BENCHMARK(BM_Lz4Pipe)->Apply(bestOfFiveRuns);

void printSummary(const ek::bench::SummaryReporter &reporter) {
    const auto ratio = [&reporter](const char *codec, const char *playback) {
        const double codecTime = reporter.get(codec);
        const double playbackTime = reporter.get(playback);
        return (codecTime > 0 && playbackTime > 0) ? codecTime / playbackTime : 0.0;
    };
    std::printf("\nLive playback relative to LZ4F_decompress of the same stored packets (best of 5 each):\n");
    std::printf("  1000-event packets, 100 ms windows: %.2fx (target >= 0.7)\n",
                ratio("BM_LZ4FDecompress/1000", "BM_LivePlayback/1000/100000"));
    std::printf("  1000-event packets, 1 s windows:    %.2fx\n",
                ratio("BM_LZ4FDecompress/1000", "BM_LivePlayback/1000/1000000"));
    std::printf("  5000-event packets, 100 ms windows: %.2fx\n",
                ratio("BM_LZ4FDecompress/5000", "BM_LivePlayback/5000/100000"));
    const double pipe = reporter.get("BM_Lz4Pipe");
    const double recorded = reporter.get("BM_PlayAndRecord");
    if (pipe > 0 && recorded > 0) {
        std::printf("  play -> record LZ4: %.2fx the speed of lz4 -d | lz4 -1 on the same packet bytes (best of 5 "
                    "each)\n",
                    pipe / recorded);
    }
    const double shortWindows = reporter.get("BM_LivePlayback/1000/100000");
    const double longWindows = reporter.get("BM_LivePlayback/1000/1000000");
    if (shortWindows > 0 && longWindows > 0) {
        std::printf("  1 s windows cost %.2fx the time per event of 100 ms windows (target <= 1.0)\n",
                    longWindows / shortWindows);
    }
}

} // namespace

int main(int argc, char **argv) {
    const int status = ek::bench::runBenchmarks(argc, argv, &printSummary, [] {
        attachRuntime(std::string(EK_ENGINE_MODULES_DIR) + "|" + EK_INPUT_FILE_MODULES_DIR);
        // Written before the timing starts.
        recordings().get(1000);
        recordings().get(5000);
        return true;
    });
    detachRuntime();
    return status;
}

#endif
