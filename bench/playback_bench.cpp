// Playing AEDAT 4 recordings with the file input module (run by the module harness, `timeDelay` 0): the whole path
// (read, decompress, verify, select and unpack the window's events, commit, the packets let go on another thread as
// consumers do) on LZ4 recordings of dense random events in packets of 5000 and of 1000 events, against
// LZ4F_decompress alone on the same packets in the same run; it should reach 0.7x of the codec's throughput. And the
// cost of one window in a 60-minute recording against the same in a 1-minute one with the same packet rate: it must not
// grow with the file's length (within 1.5x). And a player started and stopped on the 60-minute recording (720 000
// packets): the start reads the data table and indexes it, the stop brings the outputs in line with the file, which
// reads the table again; against reading the table alone (its bytes, LZ4F_decompress into new memory and the
// FlatBuffers verifier), which every reader does: twice that and the index, within 5x. The checks of the table's
// entries against the packets cost nothing there for a sound file. The ratios are printed after the runs.

#include "lz4f_baseline.hpp"
#include "random_event_recording.hpp"
#include "summary_reporter.hpp"

#include "module_harness.hpp"
#include "temporary_directory.hpp"
#include "type_system.hpp"

#include "ek-processing/io/byte_buffer.hpp"
#include "ek-processing/io/compression_type.hpp"
#include "ek-processing/io/decompression.hpp"
#include "ek-processing/io/io_header.hpp"

#include <ek-schemas/file_data_table_generated.h>

#include <flatbuffers/flatbuffers.h>
#include <lz4frame.h>

#include <benchmark/benchmark.h>

#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace fs = std::filesystem;
using ek::bench::RandomEventRecording;

// Dense recordings: 10 s of 500 000 random 640 x 480 events per second (about 80 MB of events), in packets of 5000
// and of 1000 events.
constexpr int64_t DENSE_SECONDS = 10;
constexpr int64_t DENSE_EVENTS_PER_SECOND = 500'000;
// Sparse recordings: 200 packets per second of 10 events, for 1 and for 60 minutes.
constexpr int64_t SPARSE_RATE = 200;
constexpr int64_t SPARSE_EVENTS = 10;

// Each written when a benchmark first asks for it (before its timing starts), so that a run of some benchmarks writes
// only theirs.
class Recordings {
public:
    Recordings() = default;
    Recordings(const Recordings &) = delete;
    Recordings &operator=(const Recordings &) = delete;

    // By events per packet, with their stored packets for the codec baseline.
    const RandomEventRecording &dense(const int64_t events) {
        auto found = denseFiles.find(events);
        if (found == denseFiles.end()) {
            found = denseFiles
                        .emplace(events, write("dense" + std::to_string(events),
                                               {DENSE_SECONDS, DENSE_EVENTS_PER_SECOND / events, events}, true))
                        .first;
        }
        return found->second;
    }

    const fs::path &shortFile() {
        if (shortPath.empty()) {
            shortPath = write("short", {60, SPARSE_RATE, SPARSE_EVENTS}, false).path;
        }
        return shortPath;
    }

    const fs::path &longFile() {
        if (longPath.empty()) {
            longPath = write("long", {3600, SPARSE_RATE, SPARSE_EVENTS}, false).path;
        }
        return longPath;
    }

private:
    const ek::test::TemporaryDirectory scratch{"ek-playback-bench"};
    std::map<int64_t, RandomEventRecording> denseFiles;
    fs::path shortPath;
    fs::path longPath;

    RandomEventRecording write(const std::string &stem, const ek::bench::RandomEventLayout &layout, bool keepPackets) {
        const ekType type = ek::test::ModuleHarness::typeSystem().getTypeInfo("EVTS", nullptr);
        return ek::bench::writeRandomEventRecording(scratch.path(), stem, type, layout, keepPackets);
    }
};

Recordings &recordings() {
    static Recordings instance;
    return instance;
}

void BM_LZ4FDecompress(benchmark::State &state) {
    ek::bench::lz4fBaseline(state, recordings().dense(state.range(0)));
}

// Lets the committed packets go on a thread of its own, as the consumers in the runtime do.
class Releaser {
public:
    Releaser() : thread([this] { work(); }) {}

    ~Releaser() {
        {
            std::lock_guard lock(mutex);
            done = true;
        }
        wake.notify_one();
        thread.join();
    }

    Releaser(const Releaser &) = delete;
    Releaser &operator=(const Releaser &) = delete;

    void give(std::vector<ek::test::ModuleHarness::Packet> &&packets) {
        {
            std::lock_guard lock(mutex);
            pending.push_back(std::move(packets));
        }
        wake.notify_one();
    }

private:
    void work() {
        std::unique_lock lock(mutex);
        while (!done || !pending.empty()) {
            wake.wait(lock, [this] { return done || !pending.empty(); });
            std::vector<std::vector<ek::test::ModuleHarness::Packet>> taken;
            taken.swap(pending);
            lock.unlock();
            taken.clear();
            lock.lock();
        }
    }

    std::mutex mutex;
    std::condition_variable wake;
    std::vector<std::vector<ek::test::ModuleHarness::Packet>> pending;
    bool done = false;
    std::thread thread;
};

// A player stepped window by window; a finished file starts over (not timed).
class Player {
public:
    explicit Player(const fs::path &file) {
        harness.node().put<ek::Config::LONG>("timeDelay", 0);
        harness.node().put<ek::Config::STRING>("file", file.string());
        harness.node().put<ek::Config::STRING>("logLevel", "WARNING");
    }

    ~Player() { harness.stop(); }

    void ensureRunning(benchmark::State &state) {
        if (!harness.isRunning()) {
            state.PauseTiming();
            harness.clearLogs();
            if (!harness.start()) {
                state.SkipWithError("the player did not start");
            }
            state.ResumeTiming();
        }
    }

    // One window; the committed packets are released on another thread, as a consumer would release them.
    void window() {
        harness.step();
        for (const std::string &output : harness.outputNames()) {
            releaser.give(harness.committedPackets(output));
        }
        harness.clearCommitted();
    }

    ek::test::ModuleHarness harness{"player", EK_INPUT_FILE_MODULE};
    Releaser releaser;
};

void BM_Playback(benchmark::State &state) {
    const RandomEventRecording &recording = recordings().dense(state.range(0));
    Player player(recording.path);
    const ek::Config::Node node = player.harness.node();
    node.put<ek::Config::LONG>("timeInterval", 100'000);
    int64_t windows = 0;
    for (auto _ : state) {
        state.PauseTiming();
        player.harness.clearLogs();
        if (!player.harness.start()) {
            state.SkipWithError("the player did not start");
            return;
        }
        state.ResumeTiming();
        // The last window sets `running` false; the stop that follows (and its output regeneration) is not timed.
        do {
            player.window();
            windows++;
        } while (node.get<ek::Config::BOOL>("running"));
        state.PauseTiming();
        player.harness.step();
        state.ResumeTiming();
    }
    state.SetBytesProcessed(state.iterations() * recording.decompressedBytes);
    state.SetItemsProcessed(state.iterations() * recording.events);
    state.counters["windows"] = static_cast<double>(windows) / static_cast<double>(state.iterations());
}

void windowBenchmark(benchmark::State &state, const fs::path &file) {
    Player player(file);
    for (auto _ : state) {
        player.ensureRunning(state);
        player.window();
    }
}

void BM_WindowOneMinute(benchmark::State &state) {
    windowBenchmark(state, recordings().shortFile());
}

void BM_WindowSixtyMinutes(benchmark::State &state) {
    windowBenchmark(state, recordings().longFile());
}

// What any reader of the recording does before it can play: its data table's bytes read from the file, decompressed
// by LZ4F_decompress alone into a buffer of the right size, new like every reader's, and verified as a FlatBuffers
// table. None of the player's code runs here.
void BM_TableSixtyMinutes(benchmark::State &state) {
    const fs::path &path = recordings().longFile();
    std::ifstream file(path, std::ios::binary);
    uint32_t headerLength = 0;
    file.seekg(static_cast<std::streamoff>(ek::AEDAT4_VERSION_LINE.size()));
    file.read(reinterpret_cast<char *>(&headerLength), sizeof(headerLength));
    ek::ByteBuffer header(sizeof(headerLength) + headerLength);
    std::memcpy(header.data(), &headerLength, sizeof(headerLength));
    file.read(reinterpret_cast<char *>(header.data() + sizeof(headerLength)), headerLength);
    const std::optional<ek::IOHeader> ioHeader = ek::unpackIOHeader({header.data(), header.size()});
    if (!ioHeader || ioHeader->compression != ek::CompressionType::LZ4) {
        state.SkipWithError("the recording has no LZ4 header");
        return;
    }
    const auto tableAt = static_cast<std::streamoff>(ioHeader->dataTablePosition);
    std::vector<std::vector<uint8_t>> stored(1,
                                             std::vector<uint8_t>(fs::file_size(path) - static_cast<size_t>(tableAt)));
    file.seekg(tableAt);
    file.read(reinterpret_cast<char *>(stored[0].data()), static_cast<std::streamsize>(stored[0].size()));
    // The size of the decompressed table.
    ek::ByteBuffer decompressed;
    ek::decompressLZ4(stored[0].data(), stored[0].size(), decompressed, ek::lz4InitDecompressionContext().get());
    const size_t tableSize = decompressed.size();
    const std::shared_ptr<LZ4F_dctx> context = ek::lz4InitDecompressionContext();
    flatbuffers::Verifier::Options options;
    options.max_tables = static_cast<flatbuffers::uoffset_t>(tableSize / 4 + 1);
    for (auto _ : state) {
        ek::ByteBuffer output(tableSize);
        std::ifstream table(path, std::ios::binary);
        table.seekg(tableAt);
        table.read(reinterpret_cast<char *>(stored[0].data()), static_cast<std::streamsize>(stored[0].size()));
        if (const char *error = ek::bench::lz4fDecompressEach(context.get(), stored, output); error != nullptr) {
            state.SkipWithError(error);
            return;
        }
        flatbuffers::Verifier verifier(output.data(), output.size(), options);
        if (!ek::VerifySizePrefixedFileDataTableFlatbufferBuffer(verifier)) {
            state.SkipWithError("the recording's data table does not verify");
            return;
        }
        benchmark::DoNotOptimize(output.data());
    }
}

// One start and one stop of a player, the output regeneration of the stop included.
void BM_StartStopSixtyMinutes(benchmark::State &state) {
    Player player(recordings().longFile());
    for (auto _ : state) {
        if (!player.harness.start()) {
            state.SkipWithError("the player did not start");
            return;
        }
        player.harness.stop();
    }
}

BENCHMARK(BM_LZ4FDecompress)->Arg(5000)->Arg(1000)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_Playback)->Arg(5000)->Arg(1000)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_WindowOneMinute)->Unit(benchmark::kMicrosecond)->Iterations(20000);
BENCHMARK(BM_WindowSixtyMinutes)->Unit(benchmark::kMicrosecond)->Iterations(20000);
BENCHMARK(BM_TableSixtyMinutes)
    ->Unit(benchmark::kMillisecond)
    ->Repetitions(5)
    ->ComputeStatistics("min", ek::bench::minimum);
BENCHMARK(BM_StartStopSixtyMinutes)
    ->Unit(benchmark::kMillisecond)
    ->Repetitions(5)
    ->ComputeStatistics("min", ek::bench::minimum);

// The best time per iteration among the runs of a benchmark (one per set of arguments).
double best(const ek::bench::SummaryReporter &reporter, const std::string &prefix) {
    double found = 0;
    for (const auto &[name, nanoseconds] : reporter.nanoseconds) {
        if (name.starts_with(prefix) && (found == 0 || nanoseconds < found)) {
            found = nanoseconds;
        }
    }
    return found;
}

// The figures and their ratios to the baselines, after the runs.
void printSummary(const ek::bench::SummaryReporter &reporter) {
    for (const char *events : {"5000", "1000"}) {
        const double codec = best(reporter, std::string("BM_LZ4FDecompress/") + events);
        const double playback = best(reporter, std::string("BM_Playback/") + events);
        if (codec > 0 && playback > 0) {
            std::printf(
                "\nPlayback of %s-event packets relative to LZ4F_decompress on the same packets: %.2f (target >= "
                "0.7)\n",
                events, codec / playback);
        }
    }
    const double shortWindow = best(reporter, "BM_WindowOneMinute");
    const double longWindow = best(reporter, "BM_WindowSixtyMinutes");
    if (shortWindow > 0 && longWindow > 0) {
        std::printf("Window cost: %.1f us (1-minute file), %.1f us (60-minute file), ratio %.2f (target <= 1.5)\n",
                    shortWindow / 1000.0, longWindow / 1000.0, longWindow / shortWindow);
    }
    const double table = best(reporter, "BM_TableSixtyMinutes");
    const double startStop = best(reporter, "BM_StartStopSixtyMinutes");
    if (table > 0 && startStop > 0) {
        std::printf("Start and stop of the 60-minute recording: %.1f ms, %.2f times reading its data table (%.1f ms; "
                    "target <= 5)\n",
                    startStop / 1e6, startStop / table, table / 1e6);
    }
}

} // namespace

int main(int argc, char **argv) {
    return ek::bench::runBenchmarks(argc, argv, &printSummary);
}
