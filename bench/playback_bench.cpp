// Playing AEDAT 4 recordings with the file input module (run by the module harness, `timeDelay` 0): the whole path
// (read, decompress, verify, select and unpack the window's events, commit, the packets let go on another thread as
// consumers do) on LZ4 recordings of dense random events in packets of 5000 and of 1000 events, against
// LZ4F_decompress alone on the same packets in the same run; it should reach 0.7x of the codec's throughput. And the
// cost of one window in a 60-minute recording against the same in a 1-minute one with the same packet rate: it must not
// grow with the file's length (within 1.5x). The ratios are printed after the runs.

#include "lz4f_baseline.hpp"
#include "random_event_recording.hpp"
#include "summary_reporter.hpp"

#include "module_harness.hpp"
#include "temporary_directory.hpp"
#include "type_system.hpp"

#include <benchmark/benchmark.h>

#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <map>
#include <mutex>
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

class Recordings {
public:
    Recordings() {
        for (const int64_t events : {5000, 1000}) {
            dense[events] = write("dense" + std::to_string(events),
                                  {DENSE_SECONDS, DENSE_EVENTS_PER_SECOND / events, events}, true);
        }
        shortFile = write("short", {60, SPARSE_RATE, SPARSE_EVENTS}, false).path;
        longFile = write("long", {3600, SPARSE_RATE, SPARSE_EVENTS}, false).path;
    }

    Recordings(const Recordings &) = delete;
    Recordings &operator=(const Recordings &) = delete;

    const ek::test::TemporaryDirectory scratch{"ek-playback-bench"};
    // By events per packet, with their stored packets for the codec baseline.
    std::map<int64_t, RandomEventRecording> dense;
    fs::path shortFile;
    fs::path longFile;

private:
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
    ek::bench::lz4fBaseline(state, recordings().dense.at(state.range(0)));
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
    const RandomEventRecording &recording = recordings().dense.at(state.range(0));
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
