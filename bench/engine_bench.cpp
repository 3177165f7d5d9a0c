// The module engine's packet path, with the test-only source, pass-through and sink modules running in the real
// engine on their own threads, against GStreamer's queues between threads (gst-launch-1.0 with fakesrc, queue,
// identity and fakesink) measured in the same run: lines of 1, 2 and 8 links (2, 3 and 9 modules against 1, 2 and 8
// queues) with packets of 16 000 and 160 000 bytes, and the 8-link line again with every input's queueLimit at 16
// against queues of 16 buffers, throughput, CPU per packet and commit-to-run latency from the source to the sink
// under saturation. Both sides are measured the same way: the same packet count and size, zero-filled packets (the
// source's events are value-initialised, GStreamer fills with zeros), start-up excluded (the engine is timed from the
// first to the last packet its sink receives, GStreamer by the difference between a long run and a run of one
// buffer), each case in rounds interleaved with its baseline, the best round counting and min / median / max
// printed. Then fan-out to four consumers, a producer slower than its
// consumer, a user type, commit-to-run latency and CPU of an idle stream, and back-pressure against a slow consumer.

#ifndef EK_ENGINE_MODULES_DIR

#include <cstdio>

int main() {
    std::puts("engine_bench needs the test-only engine modules: build with EK_BUILD_TESTS=ON.");
    return 0;
}

#else

#include "engine_probe.hpp"
#include "runtime_in_process.hpp"
#include "summary_reporter.hpp"
#include "test_packet.hpp"

#include "ek-sdk/config.hpp"

#include <string.h>
#include <sys/resource.h>
#include <time.h>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>

namespace {

using namespace std::chrono_literals;
using ek::test::engine::Probe;
using ek::test::engine::probe;
using namespace ek::bench::runtime;

Probe &addModule(const std::string &name, const std::string &library, const std::string &from = "") {
    addModuleInstance(name, library, from);
    Probe &moduleProbe = probe(name);
    moduleProbe.reset();
    return moduleProbe;
}

// Counts the full-queue episodes of one input (the producer writes 256 when it has to back off) and the
// largest queue length the input ever showed.
struct QueueWatch {
    std::atomic<int64_t> fullEpisodes{0};
    std::atomic<int32_t> largest{0};

    static void listener(ekConfigNode, void *userData, enum ekConfigAttributeEvents event, const char *key,
                         enum ekConfigAttributeType type, union ekConfigAttributeValue value) {
        if (event != EK_CONFIG_ATTRIBUTE_MODIFIED || type != EK_CONFIG_INT || ::strcmp(key, "queueLength") != 0) {
            return;
        }
        auto *watch = static_cast<QueueWatch *>(userData);
        if (value.intValue == 256) {
            watch->fullEpisodes++;
        }
        int32_t largest = watch->largest.load();
        while (value.intValue > largest && !watch->largest.compare_exchange_weak(largest, value.intValue)) {
        }
    }
};

int64_t residentKilobytes() {
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);) {
        if (line.rfind("VmRSS:", 0) == 0) {
            return std::atoll(line.c_str() + 6);
        }
    }
    return 0;
}

// CPU seconds (user and system) of this process, or of its waited-for children.
double cpuSeconds(int who) {
    rusage usage{};
    ::getrusage(who, &usage);
    return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
           static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

// CPU seconds the modules' own threads spent in their last run (the engine's work and the modules'), from their
// `cpuTime` once they have all stopped: the benchmark's own polling thread stays out.
double moduleCpuSeconds(const std::vector<std::string> &names) {
    for (const std::string &name : names) {
        setRunning(name, false);
    }
    waitUntil([&names] {
        return std::none_of(names.begin(), names.end(), [](const std::string &name) {
            return moduleNode(name).get<ek::Config::BOOL>("isRunning");
        });
    });
    double seconds = 0.0;
    for (const std::string &name : names) {
        seconds += static_cast<double>(moduleNode(name).get<ek::Config::LONG>("cpuTime")) * 1e-7;
    }
    return seconds;
}

struct ChainResult {
    double packetsPerSecond = 0.0;
    double cpuUsPerPacket = 0.0;
    double p50Us = 0.0;
    double p99Us = 0.0;
    // The same with the packets sent while the modules were starting.
    double p99WithStartUs = 0.0;
    bool complete = false;
    int64_t gaps = 0;
    int64_t orderErrors = 0;
    int64_t fullEpisodes = 0;
};

// The 50th and 99th percentile of a sink's commit-to-run latencies, in microseconds, leaving out the first
// `skipped` packets.
std::pair<double, double> percentiles(const Probe &sink, size_t skipped = 0) {
    const size_t count = sink.latencyCount.load();
    std::vector<int64_t> values(sink.latencies.begin() + static_cast<std::ptrdiff_t>(std::min(skipped, count)),
                                sink.latencies.begin() + static_cast<std::ptrdiff_t>(count));
    if (values.empty()) {
        return {0.0, 0.0};
    }
    std::sort(values.begin(), values.end());
    return {static_cast<double>(values[values.size() / 2]) / 1000.0,
            static_cast<double>(values[values.size() * 99 / 100]) / 1000.0};
}

// One source feeding `consumers` sinks with `packets` packets of `events` events each; the rate is packets per
// second as the slowest consumer received them, from its first packet to its last.
ChainResult runChain(int consumers, int64_t packets, int32_t events, bool fillEvents, bool typed = false) {
    Probe &source = addModule("source", typed ? "engine_typed_source" : "engine_source");
    source.packetLimit = packets;
    source.eventsPerPacket = events;
    source.fillEvents = fillEvents;

    std::vector<std::string> sinks;
    std::vector<QueueWatch> watches(static_cast<size_t>(consumers));
    for (int i = 0; i < consumers; i++) {
        const std::string name = "sink" + std::to_string(i);
        addModule(name, typed ? "engine_any_sink" : "engine_sink", "source[out]");
        inputNode(name).addAttributeListener(&watches[static_cast<size_t>(i)], &QueueWatch::listener);
        setRunning(name, true);
        sinks.push_back(name);
    }

    setRunning("source", true);
    ChainResult result;
    result.complete = waitUntil([&] {
        return std::all_of(sinks.begin(), sinks.end(),
                           [&](const std::string &name) { return probe(name).received.load() >= packets; });
    });
    std::vector<std::string> all = sinks;
    all.push_back("source");
    result.cpuUsPerPacket = moduleCpuSeconds(all) * 1e6 / static_cast<double>(packets);

    double slowest = 0.0;
    for (size_t i = 0; i < sinks.size(); i++) {
        const Probe &sink = probe(sinks[i]);
        const double seconds = static_cast<double>(sink.lastArrivalNs.load() - sink.firstArrivalNs.load()) / 1e9;
        slowest = std::max(slowest, seconds);
        result.gaps += sink.gaps.load();
        result.orderErrors += sink.orderErrors.load();
        result.fullEpisodes += watches[i].fullEpisodes.load();
        inputNode(sinks[i]).removeAttributeListener(&watches[i], &QueueWatch::listener);
    }
    result.packetsPerSecond = slowest > 0.0 ? static_cast<double>(packets - 1) / slowest : 0.0;

    sinks.push_back("source");
    removeModules(sinks);
    return result;
}

// A line of `links` links: the source, links - 1 pass-through modules, the sink, as fast as they go; every input
// holds at most `queueLimit` packets.
ChainResult runLine(int links, int64_t packets, int32_t events, int32_t queueLimit) {
    std::vector<std::string> consumersFirst{"sink"};
    std::string from = "source[out]";
    addModule("source", "engine_source");
    for (int i = 1; i < links; i++) {
        const std::string name = "pass" + std::to_string(i);
        addModule(name, "engine_passthrough", from);
        from = name + "[out]";
        consumersFirst.insert(consumersFirst.begin() + 1, name);
    }
    Probe &sink = addModule("sink", "engine_sink", from);
    sink.latencies.assign(static_cast<size_t>(packets), 0);
    Probe &source = probe("source");
    source.packetLimit = packets;
    source.eventsPerPacket = events;

    // Consumers first, so that the source's first packets find every link active.
    for (const std::string &name : consumersFirst) {
        inputNode(name).put<ek::Config::INT>("queueLimit", queueLimit);
        setRunning(name, true);
    }
    setRunning("source", true);
    ChainResult result;
    result.complete = waitUntil([&] { return sink.received.load() >= packets; });
    consumersFirst.push_back("source");
    result.cpuUsPerPacket = moduleCpuSeconds(consumersFirst) * 1e6 / static_cast<double>(packets);
    const double seconds = static_cast<double>(sink.lastArrivalNs.load() - sink.firstArrivalNs.load()) / 1e9;
    result.packetsPerSecond = seconds > 0.0 ? static_cast<double>(packets - 1) / seconds : 0.0;
    // Saturated latency: the first tenth of the packets, sent while the modules start one after the other and
    // their queues fill, stays out, as the start-up does from the rates.
    std::tie(result.p50Us, result.p99Us) = percentiles(sink, static_cast<size_t>(packets / 10));
    result.p99WithStartUs = percentiles(sink).second;
    result.gaps = sink.gaps.load();
    result.orderErrors = sink.orderErrors.load();

    removeModules(consumersFirst);
    return result;
}

struct IdleStream {
    double p50Us = 0.0;
    double p99Us = 0.0;
    // Both modules' threads, and the consumer's alone.
    double cpuUsPerPacket = 0.0;
    double consumerCpuUsPerPacket = 0.0;
    size_t samples = 0;
};

// A source committing one packet per period to an idle sink: latency, and the CPU of the whole process per packet.
IdleStream measureIdleStream(int64_t packets, int64_t periodUs) {
    Probe &source = addModule("source", "engine_source");
    source.packetLimit = packets;
    source.periodUs = periodUs;
    source.eventsPerPacket = 1000;
    Probe &sink = addModule("sink", "engine_sink", "source[out]");
    sink.latencies.assign(static_cast<size_t>(packets), 0);
    setRunning("sink", true);
    setRunning("source", true);
    waitUntil([&] { return sink.received.load() >= packets; });
    IdleStream idle;
    const double sourceCpu = moduleCpuSeconds({"source"});
    idle.consumerCpuUsPerPacket = moduleCpuSeconds({"sink"}) * 1e6 / static_cast<double>(packets);
    idle.cpuUsPerPacket = idle.consumerCpuUsPerPacket + sourceCpu * 1e6 / static_cast<double>(packets);
    removeModules({"sink", "source"});

    std::tie(idle.p50Us, idle.p99Us) = percentiles(sink);
    idle.samples = sink.latencyCount.load();
    return idle;
}

// The floor of the idle stream on this machine at this moment: a bare thread woken once per period through a
// condition variable by another that sleeps for the period, in microseconds of the woken thread's CPU per wake.
double bareWakeCpuUs(int64_t wakes, int64_t periodUs) {
    std::mutex mutex;
    std::condition_variable cond;
    int64_t posted = 0;
    double cpuUs = 0.0;
    std::thread waiter([&] {
        const auto threadCpuNs = [] {
            timespec now{};
            ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
            return static_cast<double>(now.tv_sec) * 1e9 + static_cast<double>(now.tv_nsec);
        };
        const double before = threadCpuNs();
        std::unique_lock lock(mutex);
        for (int64_t taken = 0; taken < wakes; taken++) {
            cond.wait(lock, [&] { return posted > taken; });
        }
        cpuUs = (threadCpuNs() - before) / 1000.0 / static_cast<double>(wakes);
    });
    for (int64_t i = 0; i < wakes; i++) {
        std::this_thread::sleep_for(std::chrono::microseconds(periodUs));
        {
            std::lock_guard lock(mutex);
            posted++;
        }
        cond.notify_one();
    }
    waiter.join();
    return cpuUs;
}

struct Pressure {
    int32_t largestQueue = 0;
    int64_t rssGrowthKb = 0;
    double packetsPerSecond = 0.0;
};

// A fast source against a consumer that needs 50 µs per packet: the queue stays at most 256 deep and memory flat.
Pressure measureBackPressure(int64_t packets) {
    Probe &source = addModule("source", "engine_source");
    source.packetLimit = packets;
    source.eventsPerPacket = 1000;
    Probe &sink = addModule("sink", "engine_slow_sink", "source[out]");
    sink.delayUs = 50;
    QueueWatch watch;
    inputNode("sink").addAttributeListener(&watch, &QueueWatch::listener);
    setRunning("sink", true);

    const int64_t rssBefore = residentKilobytes();
    int64_t rssPeak = rssBefore;
    const auto start = std::chrono::steady_clock::now();
    setRunning("source", true);
    waitUntil([&] {
        rssPeak = std::max(rssPeak, residentKilobytes());
        return sink.received.load() >= packets;
    });
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    inputNode("sink").removeAttributeListener(&watch, &QueueWatch::listener);
    removeModules({"sink", "source"});

    return Pressure{watch.largest.load(), rssPeak - rssBefore, static_cast<double>(packets) / seconds};
}

bool gstreamerInstalled() {
    static const bool installed = std::system("command -v gst-launch-1.0 > /dev/null 2>&1") == 0;
    return installed;
}

struct Timed {
    double seconds = 0.0;
    double cpuSeconds = 0.0;
};

// One gst-launch-1.0 run of `buffers` zero-filled buffers of `bytes` bytes through `queues` queues of `depth`
// buffers (an identity element between the first two when `identity`); negative seconds when it failed.
Timed gstreamerRun(int queues, bool identity, int64_t buffers, int64_t bytes, int32_t depth) {
    std::string command = "gst-launch-1.0 -q fakesrc num-buffers=" + std::to_string(buffers) +
                          " sizetype=fixed sizemax=" + std::to_string(bytes) + " filltype=zero";
    for (int i = 0; i < queues; i++) {
        command += " ! queue max-size-buffers=" + std::to_string(depth) + " max-size-bytes=0 max-size-time=0";
        if (identity && i == 0) {
            command += " ! identity";
        }
    }
    command += " ! fakesink sync=false > /dev/null 2>&1";
    const double cpuBefore = cpuSeconds(RUSAGE_CHILDREN);
    const auto start = std::chrono::steady_clock::now();
    if (std::system(command.c_str()) != 0) {
        return Timed{-1.0, 0.0};
    }
    return Timed{std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count(),
                 cpuSeconds(RUSAGE_CHILDREN) - cpuBefore};
}

// GStreamer's steady state: a run of `buffers` against a run of one buffer, so that the process's start-up (plug-in
// registry, pipeline construction) cancels out. The start-up run moves almost no data: a longer one (a tenth, say)
// would carry its own share of GStreamer's run-to-run swings (at 160 kB its allocator either reuses buffers or maps
// fresh memory for each), and the difference of two such runs can come out at many times the memory's speed, or
// negative.
ChainResult gstreamerLine(int queues, bool identity, int64_t buffers, int64_t bytes, int32_t depth) {
    const int64_t shortBuffers = 1;
    const Timed shortRun = gstreamerRun(queues, identity, shortBuffers, bytes, depth);
    const Timed longRun = gstreamerRun(queues, identity, buffers, bytes, depth);
    ChainResult result;
    const double seconds = longRun.seconds - shortRun.seconds;
    if (shortRun.seconds < 0.0 || longRun.seconds < 0.0 || seconds <= 0.0) {
        return result;
    }
    const auto counted = static_cast<double>(buffers - shortBuffers);
    result.complete = true;
    result.packetsPerSecond = counted / seconds;
    result.cpuUsPerPacket = std::max(0.0, longRun.cpuSeconds - shortRun.cpuSeconds) * 1e6 / counted;
    return result;
}

// A case measured in rounds, each one engine run and one GStreamer run back to back.
struct Comparison {
    std::string name;
    std::vector<ChainResult> engine;
    std::vector<ChainResult> gstreamer;
};

std::vector<Comparison> comparisons;
std::map<std::string, ChainResult> figures;

// Best, worst and middle of a series.
struct Spread {
    double min = 0.0;
    double median = 0.0;
    double max = 0.0;
};

Spread spreadOf(std::vector<double> values) {
    if (values.empty()) {
        return {};
    }
    std::sort(values.begin(), values.end());
    return Spread{values.front(), values[values.size() / 2], values.back()};
}

void timeManually(benchmark::State &state, const ChainResult &result, int64_t packets) {
    for (auto _ : state) {
        state.SetIterationTime(result.packetsPerSecond > 0.0 ? static_cast<double>(packets) / result.packetsPerSecond
                                                             : 1e9);
    }
    state.counters["packets/s"] = result.packetsPerSecond;
    state.counters["cpu_us/packet"] = result.cpuUsPerPacket;
    if (result.p99Us > 0.0) {
        state.counters["p50_us"] = result.p50Us;
        state.counters["p99_us"] = result.p99Us;
        state.counters["p99_start_us"] = result.p99WithStartUs;
    }
    if (!result.complete) {
        state.SkipWithError("incomplete run");
    }
}

// One run of `run` as a single-iteration benchmark timed by the run's own figure; `keep` receives the result.
void registerRun(const std::string &name, int64_t packets, const std::function<ChainResult()> &run,
                 const std::function<void(const ChainResult &)> &keep) {
    benchmark::RegisterBenchmark(name.c_str(),
                                 [=](benchmark::State &state) {
                                     const ChainResult result = run();
                                     keep(result);
                                     timeManually(state, result, packets);
                                 })
        ->Iterations(1)
        ->UseManualTime()
        ->Unit(benchmark::kMillisecond);
}

// Registers `rounds` rounds of a comparison, the engine and GStreamer alternating ("<name>/engine/round:<r>",
// "<name>/gstreamer/round:<r>").
void registerComparison(const std::string &name, int rounds, int64_t packets,
                        const std::function<ChainResult()> &engine, const std::function<ChainResult()> &gstreamer) {
    const size_t index = comparisons.size();
    comparisons.push_back(Comparison{name, {}, {}});
    for (int round = 0; round < rounds; round++) {
        const std::string suffix = "/round:" + std::to_string(round);
        registerRun(name + "/engine" + suffix, packets, engine,
                    [index](const ChainResult &result) { comparisons[index].engine.push_back(result); });
        if (gstreamerInstalled()) {
            registerRun(name + "/gstreamer" + suffix, packets, gstreamer,
                        [index](const ChainResult &result) { comparisons[index].gstreamer.push_back(result); });
        }
    }
}

// Packets per second of the best round of `side`, from the reporter's times.
double bestRate(const ek::bench::SummaryReporter &reporter, const std::string &prefix, int64_t packets) {
    double best = 0.0;
    for (const auto &[name, nanoseconds] : reporter.nanoseconds) {
        if (name.starts_with(prefix) && nanoseconds > 0.0) {
            best = std::max(best, static_cast<double>(packets) * 1e9 / nanoseconds);
        }
    }
    return best;
}

} // namespace

int main(int argc, char **argv) {
    constexpr int64_t PACKETS = 200000;
    constexpr int64_t LARGE_PACKETS = 50000;
    constexpr int64_t CHAIN_PACKETS = 100000;
    constexpr int32_t EVENTS = 1000;        // 16 000 bytes per packet
    constexpr int32_t LARGE_EVENTS = 10000; // 160 000 bytes per packet
    constexpr int64_t BYTES = EVENTS * 16;
    constexpr int64_t LARGE_BYTES = LARGE_EVENTS * 16;
    constexpr int ROUNDS = 5;
    constexpr int32_t FULL_QUEUE = 256;
    // A queue limit that holds a saturated 8-link line to about a millisecond from end to end.
    constexpr int32_t SHORT_QUEUE = 16;

    struct Case {
        const char *name;
        int links;
        bool identity;
        int64_t packets;
        int32_t events;
        int64_t bytes;
        int32_t queue;
        double target;
        const char *what;
    };
    // A line of n links against n queues of the same depth (the 3-module line passes through an identity
    // element, as the engine's middle module does).
    const std::vector<Case> cases{
        {"line1_16000", 1, false, PACKETS, EVENTS, BYTES, FULL_QUEUE, 1.0,
         "2 modules, 16 000 B vs fakesrc ! queue ! fakesink"},
        {"line1_160000", 1, false, LARGE_PACKETS, LARGE_EVENTS, LARGE_BYTES, FULL_QUEUE, 0.8,
         "2 modules, 160 000 B vs fakesrc ! queue ! fakesink (worst round counts)"},
        {"line2_16000", 2, true, PACKETS, EVENTS, BYTES, FULL_QUEUE, 0.8, "3 modules vs queue ! identity ! queue"},
        {"line8_16000", 8, false, CHAIN_PACKETS, EVENTS, BYTES, FULL_QUEUE, 0.5, "9 modules vs 8 queues"},
        {"line8_16000_q16", 8, false, CHAIN_PACKETS, EVENTS, BYTES, SHORT_QUEUE, 0.5,
         "9 modules, queueLimit 16, vs 8 queues of 16 buffers (saturated p99 target <= 2000 us)"},
    };

    for (const Case &entry : cases) {
        registerComparison(
            entry.name, ROUNDS, entry.packets,
            [entry] { return runLine(entry.links, entry.packets, entry.events, entry.queue); },
            [entry] { return gstreamerLine(entry.links, entry.identity, entry.packets, entry.bytes, entry.queue); });
    }

    const auto single = [](const std::string &name, const std::function<ChainResult()> &run, int64_t packets) {
        for (int round = 0; round < ROUNDS; round++) {
            registerRun(name + "/round:" + std::to_string(round), packets, run,
                        [name](const ChainResult &result) { figures[name] = result; });
        }
    };
    single(
        "fan_out_4", [] { return runChain(4, PACKETS, EVENTS, false); }, PACKETS);
    single(
        "filling_source", [] { return runChain(1, PACKETS, EVENTS, true); }, PACKETS);
    single(
        "user_type", [] { return runChain(1, PACKETS, EVENTS, false, true); }, PACKETS);

    const int status = ek::bench::runBenchmarks(
        argc, argv,
        [&cases](const ek::bench::SummaryReporter &reporter) {
            std::printf("\nengine against GStreamer, same packet count and size, zero-filled, start-up excluded, "
                        "%d interleaved rounds\n",
                        ROUNDS);
            for (const Case &entry : cases) {
                const auto found = std::find_if(comparisons.begin(), comparisons.end(),
                                                [&entry](const Comparison &c) { return c.name == entry.name; });
                if (found == comparisons.end() || found->engine.empty()) {
                    continue;
                }
                std::vector<double> engineRates;
                std::vector<double> engineCpu;
                std::vector<double> ratios;
                std::vector<double> gstRates;
                std::vector<double> gstCpu;
                std::vector<double> p99;
                std::vector<double> p99WithStart;
                for (size_t i = 0; i < found->engine.size(); i++) {
                    engineRates.push_back(found->engine[i].packetsPerSecond);
                    engineCpu.push_back(found->engine[i].cpuUsPerPacket);
                    p99.push_back(found->engine[i].p99Us);
                    p99WithStart.push_back(found->engine[i].p99WithStartUs);
                    if (i < found->gstreamer.size() && found->gstreamer[i].packetsPerSecond > 0.0) {
                        gstRates.push_back(found->gstreamer[i].packetsPerSecond);
                        gstCpu.push_back(found->gstreamer[i].cpuUsPerPacket);
                        ratios.push_back(found->engine[i].packetsPerSecond / found->gstreamer[i].packetsPerSecond);
                    }
                }
                const Spread er = spreadOf(engineRates);
                const Spread ec = spreadOf(engineCpu);
                const Spread lat = spreadOf(p99);
                const Spread latWithStart = spreadOf(p99WithStart);
                std::printf("  %-15s %s\n", entry.name, entry.what);
                std::printf("    engine     %8.0f / %8.0f / %8.0f packets/s, CPU %.2f / %.2f / %.2f us/packet, "
                            "saturated p99 %.0f / %.0f / %.0f us (min / median / max; %.0f / %.0f / %.0f us with the "
                            "start-up)\n",
                            er.min, er.median, er.max, ec.min, ec.median, ec.max, lat.min, lat.median, lat.max,
                            latWithStart.min, latWithStart.median, latWithStart.max);
                if (gstRates.empty()) {
                    std::printf("    gstreamer  not installed or failed: no baseline\n");
                    continue;
                }
                const Spread gr = spreadOf(gstRates);
                const Spread gc = spreadOf(gstCpu);
                const Spread rr = spreadOf(ratios);
                const double best = bestRate(reporter, std::string(entry.name) + "/engine", entry.packets) /
                                    bestRate(reporter, std::string(entry.name) + "/gstreamer", entry.packets);
                std::printf("    gstreamer  %8.0f / %8.0f / %8.0f packets/s, CPU %.2f / %.2f / %.2f us/packet\n",
                            gr.min, gr.median, gr.max, gc.min, gc.median, gc.max);
                std::printf("    ratio per round %.2f / %.2f / %.2f, best against best %.2fx (target >= %.1f); "
                            "CPU per packet best %.2fx GStreamer's\n",
                            rr.min, rr.median, rr.max, best, entry.target, ec.min / gc.min);
            }

            const double oneToOne = bestRate(reporter, "line1_16000/engine", PACKETS);
            const double fanOut = bestRate(reporter, "fan_out_4", PACKETS);
            std::printf("  1 -> 4 fan-out          %10.0f packets/s, %.2fx the 1:1 rate (target >= 0.4), "
                        "full-queue episodes %lld\n",
                        fanOut, oneToOne > 0.0 ? fanOut / oneToOne : 0.0,
                        static_cast<long long>(figures["fan_out_4"].fullEpisodes));
            std::printf("  1 -> 1, filling source  %10.0f packets/s\n", bestRate(reporter, "filling_source", PACKETS));
            const ek::test::engine::TypeCounters &counters = ek::test::engine::testTypeCounters();
            std::printf("  1 -> 1, user type       %10.0f packets/s, constructed %lld, destructed %lld\n",
                        bestRate(reporter, "user_type", PACKETS), static_cast<long long>(counters.constructed.load()),
                        static_cast<long long>(counters.destructed.load()));

            const double bareWake = bareWakeCpuUs(5000, 1000);
            const IdleStream idle = measureIdleStream(5000, 1000);
            std::printf("  idle stream, 1 ms period: commit -> run p50 %.1f us (target <= 20), p99 %.1f us, "
                        "CPU per packet %.1f us in the consumer (target <= 20), %.1f us with the pacing source, "
                        "%zu samples\n",
                        idle.p50Us, idle.p99Us, idle.consumerCpuUsPerPacket, idle.cpuUsPerPacket, idle.samples);
            std::printf("    a bare thread woken through a condition variable at the same period: %.1f us CPU per "
                        "wake; the consumer costs %.2fx that\n",
                        bareWake, bareWake > 0.0 ? idle.consumerCpuUsPerPacket / bareWake : 0.0);
            const Pressure pressure = measureBackPressure(20000);
            std::printf("  back-pressure, 50 us consumer: %.0f packets/s, largest queue %d (limit 256), RSS growth "
                        "%lld kB\n",
                        pressure.packetsPerSecond, pressure.largestQueue, static_cast<long long>(pressure.rssGrowthKb));
        },
        [] {
            attachRuntime(EK_ENGINE_MODULES_DIR);
            return true;
        });
    detachRuntime();
    return status;
}

#endif
