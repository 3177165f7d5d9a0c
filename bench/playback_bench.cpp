// Playing AEDAT 4 recordings with the file input module (run by the module harness, `timeDelay` 0): the whole path
// (read, decompress, verify, select and unpack the window's events, commit, the packets let go on another thread as
// consumers do) on LZ4 recordings of dense random events in packets of 5000 and of 1000 events, against
// LZ4F_decompress alone on the same packets in the same run; it should reach 0.7x of the codec's throughput. And the
// cost of one window in a 60-minute recording against the same in a 1-minute one with the same packet rate: it must not
// grow with the file's length (within 1.5x). The ratios are printed after the runs.

#include "lz4f_baseline.hpp"
#include "summary_reporter.hpp"

#include "module_harness.hpp"
#include "synthetic_recording.hpp"
#include "temporary_directory.hpp"
#include "type_system.hpp"

#include "ek-processing/data/event.hpp"
#include "ek-processing/io/compression_type.hpp"
#include "ek-processing/io/decompression.hpp"

#include <benchmark/benchmark.h>
#include <lz4frame.h>

#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

namespace {

namespace fs = std::filesystem;

// Dense recordings: 10 s of 500 000 random 640 x 480 events per second (about 80 MB of events), in packets of 5000
// and of 1000 events.
constexpr int64_t DENSE_SECONDS = 10;
constexpr int64_t DENSE_EVENTS_PER_SECOND = 500'000;
// Sparse recordings: 200 packets per second of 10 events, for 1 and for 60 minutes.
constexpr int64_t SPARSE_RATE = 200;
constexpr size_t SPARSE_EVENTS = 10;
constexpr int64_t WINDOW_INTERVAL = 10'000;

// A dense recording, its packets as stored (kept for the codec baseline), and the bytes and events they hold.
struct DenseRecording {
    fs::path path;
    std::vector<std::vector<uint8_t>> packets;
    int64_t decompressedBytes{0};
    int64_t events{0};
};

class Recordings {
public:
    Recordings() {
        for (const int64_t events : {5000, 1000}) {
            DenseRecording &made = dense[events];
            made.path = write("dense" + std::to_string(events), DENSE_SECONDS, DENSE_EVENTS_PER_SECOND / events,
                              static_cast<size_t>(events), &made);
        }
        shortFile = write("short", 60, SPARSE_RATE, SPARSE_EVENTS, nullptr);
        longFile = write("long", 3600, SPARSE_RATE, SPARSE_EVENTS, nullptr);
    }

    Recordings(const Recordings &) = delete;
    Recordings &operator=(const Recordings &) = delete;

    const ek::test::TemporaryDirectory scratch{"ek-playback-bench"};
    const fs::path directory{scratch.path()};
    // By events per packet.
    std::map<int64_t, DenseRecording> dense;
    fs::path shortFile;
    fs::path longFile;

private:
    fs::path write(const std::string &stem, const int64_t seconds, const int64_t rate, const size_t events,
                   DenseRecording *keep) {
        const ekType type = ek::test::ModuleHarness::typeSystem().getTypeInfo("EVTS", nullptr);
        ek::test::SyntheticRecording recording(directory, stem, ek::CompressionType::LZ4,
                                               {{0, "events", "EVTS", 640, 480, "Benchmark camera"}});
        std::mt19937_64 random(7);
        const int64_t period = 1'000'000 / rate;
        ek::EventPacket packet;
        packet.elements.resize(events);
        for (int64_t p = 0; p < seconds * rate; p++) {
            const int64_t start = p * period;
            for (size_t i = 0; i < events; i++) {
                packet.elements[i] = ek::Event{start + static_cast<int64_t>(i) * period / static_cast<int64_t>(events),
                                               static_cast<int16_t>(random() % 640),
                                               static_cast<int16_t>(random() % 480),
                                               (random() & 1) != 0,
                                               {}};
            }
            recording.add(0, type, &packet);
        }
        const fs::path path = recording.close();
        if (keep != nullptr) {
            readPackets(path, recording.entries(), *keep);
        }
        return path;
    }

    // Kept in memory for the codec baseline; their decompressed size is the bytes both benchmarks count.
    static void readPackets(const fs::path &path, const ek::FileDataTable &entries, DenseRecording &keep) {
        std::ifstream file(path, std::ios::binary);
        const std::shared_ptr<LZ4F_dctx> context = ek::lz4InitDecompressionContext();
        ek::ByteBuffer decompressed;
        for (const ek::FileDataDefinition &entry : entries) {
            std::vector<uint8_t> bytes(static_cast<size_t>(entry.header.Size()));
            file.seekg(entry.dataOffset);
            file.read(reinterpret_cast<char *>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
            ek::decompressLZ4(bytes.data(), bytes.size(), decompressed, context.get());
            keep.decompressedBytes += static_cast<int64_t>(decompressed.size());
            keep.events += entry.numElements;
            keep.packets.push_back(std::move(bytes));
        }
    }
};

Recordings &recordings() {
    static Recordings instance;
    return instance;
}

// The codec alone: every packet of a dense recording through one reused context into a reused buffer.
void BM_LZ4FDecompress(benchmark::State &state) {
    const DenseRecording &recording = recordings().dense.at(state.range(0));
    const std::shared_ptr<LZ4F_dctx> context = ek::lz4InitDecompressionContext();
    std::vector<uint8_t> output(8 << 20);
    for (auto _ : state) {
        if (const char *error = ek::bench::lz4fDecompressEach(context.get(), recording.packets, output);
            error != nullptr) {
            state.SkipWithError(error);
            return;
        }
        benchmark::DoNotOptimize(output.data());
    }
    state.SetBytesProcessed(state.iterations() * recording.decompressedBytes);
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
    const DenseRecording &recording = recordings().dense.at(state.range(0));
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
    windowBenchmark(state, recordings().shortFile);
}

void BM_WindowSixtyMinutes(benchmark::State &state) {
    windowBenchmark(state, recordings().longFile);
}

BENCHMARK(BM_LZ4FDecompress)->Arg(5000)->Arg(1000)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_Playback)->Arg(5000)->Arg(1000)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_WindowOneMinute)->Unit(benchmark::kMicrosecond)->Iterations(20000);
BENCHMARK(BM_WindowSixtyMinutes)->Unit(benchmark::kMicrosecond)->Iterations(20000);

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
}

} // namespace

int main(int argc, char **argv) {
    return ek::bench::runBenchmarks(argc, argv, &printSummary, [] {
        // Made before the timing starts: writing the 60-minute recording takes a while.
        recordings();
        return true;
    });
}
