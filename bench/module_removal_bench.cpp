// Removing a playing source from the running engine, as a client's remove request does: the file input module plays
// a recording in a loop at its own pace into three consumers (three accumulators, or three test sinks that only take
// each packet), and the source is removed while they run. The figure is the time the removal takes, against the
// removal of the same playing source without consumers in the same run. Each removal is one sample; the summary
// gives their minimum, median and maximum.

#if !defined(EK_ENGINE_MODULES_DIR) || !defined(EK_INPUT_FILE_MODULES_DIR) || !defined(EK_ACCUMULATOR_MODULES_DIR) ||  \
    !defined(EK_RUNTIME_PATH)

#include <cstdio>

// Compiled when one of the four definitions is not set, so the target still builds and links;
// returning 0 keeps a run without the modules from counting as a failure.
int main() {
    std::puts("module_removal_bench needs the test-only engine modules, the file input and the accumulator modules: "
              "build with EK_BUILD_TESTS=ON.");
    return 0;
}

#else

#include "config_test_client.hpp"
#include "engine_probe.hpp"
#include "random_event_recording.hpp"
#include "runtime_home.hpp"
#include "runtime_in_process.hpp"
#include "runtime_process.hpp"
#include "summary_reporter.hpp"
#include "temporary_directory.hpp"

#include "main_data.hpp"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace fs = std::filesystem;
using namespace ek::bench::runtime;

// The values do three jobs: benchmark argument, key into samples() and drained(), and suffix of
// the name that summariseCases looks up. NONE has to stay 0, because the baseline is fetched under
// the suffix "0".
enum Consumers : int64_t { NONE = 0, ACCUMULATORS = 1, SINKS = 2, SLOW_SINKS = 3 };
// The slow sinks take 20 ms per packet, half the pace of the source: packets pile up in their queues.
constexpr int64_t SLOW_SINK_DELAY_US = 20'000;
// Serves both as the fixed iteration count and as the divisor for the drained packets per removal,
// so the two cannot drift apart.
constexpr int64_t REMOVALS = 20;

// Ten seconds of 1000-event packets at 100 packets per second, played in a loop.
fs::path writeRecording(const fs::path &directory) {
    const ekType type = ek::MainData::getGlobal().typeSystem.getTypeInfo("EVTS", nullptr);
    // 10 s x 100 packets x 1000 events make 1,000,000 events. The last argument is false because
    // no codec baseline here needs the stored packets kept in memory.
    return ek::bench::writeRandomEventRecording(directory, "events", type, {10, 100, 1000}, false).path;
}

// Owns the directory that holds the recording. `recording` is empty until main's setup has written
// the file, which has to happen before a benchmark hands the path to a player.
struct Scratch {
    const ek::test::TemporaryDirectory directory{"ek-module-removal-bench"};
    fs::path recording;
};

// Built on the first call and destroyed at program exit, so the recording outlasts every benchmark
// that plays it, including those in the separate runtime process.
Scratch &scratchFiles() {
    static Scratch instance;
    return instance;
}

// Milliseconds of each removal, by case.
std::map<int64_t, std::vector<double>> &samples() {
    static std::map<int64_t, std::vector<double>> instance;
    return instance;
}

// Packets the sinks took during the removals, by case.
std::map<int64_t, int64_t> &drained() {
    // A running total over all iterations of a case and over its three sinks; it becomes a
    // per-removal figure only when printSummary divides it.
    static std::map<int64_t, int64_t> instance;
    return instance;
}

// The same three names serve every case and iteration, so each iteration has to remove its
// consumers before the next one adds them again.
std::vector<std::string> consumerNames(int64_t consumers) {
    return consumers == NONE ? std::vector<std::string>{} : std::vector<std::string>{"c1", "c2", "c3"};
}

// Each iteration builds the whole set of modules anew, since the measured step destroys the
// source. Only the removal is reported as time; setup, the wait and the cleanup stay out of the
// figure.
void BM_RemovePlayingSource(benchmark::State &state) {
    const int64_t consumers = state.range(0);
    const std::vector<std::string> names = consumerNames(consumers);
    for (auto _ : state) {
        addModuleInstance("player", "ek_input_file");
        const ek::Config::Node player = moduleNode("player");
        player.put<ek::Config::STRING>("logLevel", "WARNING");
        // Looping keeps the source playing however long the start takes, so the removal does not
        // meet one that has already reached the end of its 10 s recording.
        player.put<ek::Config::BOOL>("loop", true);
        player.put<ek::Config::STRING>("file", scratchFiles().recording.string());
        for (const std::string &name : names) {
            if (consumers == ACCUMULATORS) {
                addModuleInstance(name, "ek_accumulator");
                moduleNode(name).put<ek::Config::STRING>("logLevel", "WARNING");
                inputNode(name, "events").put<ek::Config::STRING>("from", "player[events]");
                // The accumulator is connected by writing `from` after it was added, unlike the
                // sinks, which get their source as an argument. Deferred requests are flushed here
                // so that the connection is dealt with before the module is started.
                ek::DeferredRequests::flush();
            } else {
                addModuleInstance(name, "engine_sink", "player[events]");
                // Probes are found by name, and the names recur in each iteration, so counts left
                // from an earlier run have to be cleared before the sink starts.
                ek::test::engine::probe(name).reset();
                if (consumers == SLOW_SINKS) {
                    // Set before the sink runs, so it holds from the first packet. At about 10 ms
                    // per packet from the source and 20 ms per packet here, some 30 packets arrive
                    // in the 300 ms wait and about 15 are still queued at the removal.
                    ek::test::engine::probe(name).delayUs = SLOW_SINK_DELAY_US;
                }
            }
            // Consumers are started ahead of the player, so that they are already asked to run
            // when the first packet is sent.
            setRunning(name, true);
        }
        setRunning("player", true);
        // The result is only acted on after the removal and the cleanup, so that a failed start
        // still leaves no modules behind in the shared engine.
        const bool running = waitUntil([&] {
            return player.get<ek::Config::BOOL>("isRunning") &&
                   std::all_of(names.begin(), names.end(), [](const std::string &name) {
                       return moduleNode(name).get<ek::Config::BOOL>("isRunning");
                   });
        });
        // Playing for a while, so that the consumers are in their usual rhythm of waiting for the next packet.
        std::this_thread::sleep_for(std::chrono::milliseconds(300));

        // Accumulators have no probe to ask, so they count as 0 and their case gets no drained
        // figure in the summary.
        const auto received = [&names, consumers] {
            int64_t packets = 0;
            for (const std::string &name : names) {
                packets += consumers == ACCUMULATORS ? 0 : ek::test::engine::probe(name).received.load();
            }
            return packets;
        };
        // Read before the clock starts, so that going through the probes is not part of the
        // measured time.
        const int64_t receivedBefore = received();
        const auto start = std::chrono::steady_clock::now();
        ek::removeModule("player");
        const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
        // What the consumers processed during the removal: the packets queued for them, drained in their stop.
        drained()[consumers] += received() - receivedBefore;
        // Comes after the second received() call, so that packets handled during the consumers'
        // own removal are not added to the drained count.
        removeModules(names);
        if (!running) {
            state.SkipWithError("the modules did not start");
            return;
        }
        // The library takes seconds while samples() holds milliseconds: a removal of 0.012 s is
        // stored as 12. The library's times supply the mean, the samples the minimum, median and
        // maximum.
        state.SetIterationTime(took.count());
        samples()[consumers].push_back(took.count() * 1e3);
    }
}

BENCHMARK(BM_RemovePlayingSource)
    ->Arg(NONE)
    ->Arg(ACCUMULATORS)
    ->Arg(SINKS)
    ->Arg(SLOW_SINKS)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(REMOVALS)
    ->UseManualTime();

// The same through the configuration server of a real ek-runtime process, as a client's remove request: the figure
// is the time from sending the request to its reply. Cases are numbered as above plus 10.
class ServerRuntime {
public:
    // A port of 0 means the process did not get ready; the client then stays null, which ready()
    // reports. The caller has to check that before sending a request, since the request methods
    // use the client unchecked.
    ServerRuntime() {
        ek::test::ProcessOptions options;
        options.environment = home.environment();
        options.workingDirectory = home.path().string();
        process = std::make_unique<ek::test::RuntimeProcess>(EK_RUNTIME_PATH, options);
        const uint16_t port = process->waitForPort();
        if (port != 0) {
            client = std::make_unique<ek::test::ConfigTestClient>(port);
        }
    }

    // The client goes first, then the process is asked to end and waited for, up to 60 s, so that
    // it can finish while its home directory still exists.
    ~ServerRuntime() {
        client.reset();
        process->signal(SIGTERM);
        process->waitForExit(std::chrono::seconds(60));
    }

    bool ready() const { return client != nullptr; }

    // Sends one message and waits for the reply; true unless the reply is an error. An empty key
    // is left out, and with type UNKNOWN the value is left out too. For ADD_MODULE, `node` carries
    // the instance name and `key` the module to load.
    bool request(ek::ConfigAction action, const std::string &node, const std::string &key = {},
                 ek::ConfigType type = ek::ConfigType::UNKNOWN, const std::string &value = {}) {
        ek::net::ConfigMessageFields fields;
        fields.action = action;
        fields.node = node;
        if (!key.empty()) {
            fields.key = key;
        }
        if (type != ek::ConfigType::UNKNOWN) {
            fields.type = type;
            fields.value = value;
        }
        return !client->request(fields).isError();
    }

    bool put(const std::string &module, const std::string &key, ek::ConfigType type, const std::string &value) {
        return request(ek::ConfigAction::PUT, "/mainloop/" + module + "/", key, type, value);
    }

    // Compares the reply's text, so anything but "true" counts as not running yet and waitUntil
    // asks again.
    bool isRunning(const std::string &module) {
        ek::net::ConfigMessageFields fields;
        fields.action = ek::ConfigAction::GET;
        const std::string node = "/mainloop/" + module + "/";
        fields.node = node;
        fields.key = "isRunning";
        fields.type = ek::ConfigType::BOOL;
        return client->request(fields).valueText() == "true";
    }

private:
    // Declared first so that it is destroyed last, after the client and the process that works in
    // this directory.
    ek::test::RuntimeHome home{"ek-module-removal-bench-home"};
    std::unique_ptr<ek::test::RuntimeProcess> process;
    std::unique_ptr<ek::test::ConfigTestClient> client;
};

// One process serves all the removals of a case, so its start and shutdown fall outside the timed
// requests.
void BM_RemoveThroughServer(benchmark::State &state) {
    const int64_t consumers = state.range(0);
    const std::vector<std::string> names = consumerNames(consumers);
    ServerRuntime runtime;
    if (!runtime.ready()) {
        state.SkipWithError("ek-runtime did not get ready");
        return;
    }
    using ek::ConfigAction;
    using ek::ConfigType;
    for (auto _ : state) {
        // `set` gathers the success of every step. Once one fails, the && chains skip the
        // remaining setup requests and the timed removal, while the cleanup below still runs.
        bool set = runtime.request(ConfigAction::ADD_MODULE, "player", "ek_input_file") &&
                   runtime.put("player", "logLevel", ConfigType::STRING, "WARNING") &&
                   runtime.put("player", "loop", ConfigType::BOOL, "true") &&
                   runtime.put("player", "file", ConfigType::STRING, scratchFiles().recording.string());
        for (const std::string &name : names) {
            set = set && runtime.request(ConfigAction::ADD_MODULE, name, "ek_accumulator") &&
                  runtime.put(name, "logLevel", ConfigType::STRING, "WARNING") &&
                  runtime.request(ConfigAction::PUT, "/mainloop/" + name + "/inputs/events/", "from",
                                  ConfigType::STRING, "player[events]") &&
                  runtime.put(name, "running", ConfigType::BOOL, "true");
        }
        set = set && runtime.put("player", "running", ConfigType::BOOL, "true");
        // An accepted write to `running` only requests the start; `isRunning` is polled to learn
        // that it has happened.
        set = set && waitUntil([&] {
                  return runtime.isRunning("player") &&
                         std::all_of(names.begin(), names.end(),
                                     [&runtime](const std::string &name) { return runtime.isRunning(name); });
              });
        std::this_thread::sleep_for(std::chrono::milliseconds(300));

        const auto start = std::chrono::steady_clock::now();
        set = set && runtime.request(ConfigAction::REMOVE_MODULE, "player");
        const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
        for (const std::string &name : names) {
            runtime.request(ConfigAction::REMOVE_MODULE, name);
        }
        // Checked before anything is recorded: after a failure the removal was never sent or was
        // refused, and `took` means nothing. Returning also ends the process, with whatever
        // modules are left in it.
        if (!set) {
            state.SkipWithError("a request failed or the modules did not start");
            return;
        }
        state.SetIterationTime(took.count());
        samples()[10 + consumers].push_back(took.count() * 1e3);
    }
}

// Only these two cases make sense here: the loop adds accumulators for any argument but NONE, and
// the sinks' probes are read inside this process, not across to another.
BENCHMARK(BM_RemoveThroughServer)
    ->Arg(NONE)
    ->Arg(ACCUMULATORS)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(REMOVALS)
    ->UseManualTime();

// Takes a copy, so sorting leaves the caller's samples in order. `values` must not be empty. With
// 20 samples it averages the sorted elements 9 and 10; {1, 2, 3, 10} gives 2.5.
double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    const size_t half = values.size() / 2;
    return (values.size() % 2) != 0 ? values[half] : (values[half - 1] + values[half]) / 2;
}

void summariseCases(const ek::bench::SummaryReporter &reporter, const std::string &benchmark, int64_t offset,
                    const std::map<int64_t, const char *> &labels);

void printSummary(const ek::bench::SummaryReporter &reporter) {
    std::printf("\nRemoving a playing source (%lld removals each; ms min / median / max; ratio of medians and of means "
                "to the source without consumers):\n",
                static_cast<long long>(REMOVALS));
    const std::map<int64_t, const char *> labels{{NONE, "no consumers          "},
                                                 {ACCUMULATORS, "3 accumulators        "},
                                                 {SINKS, "3 do-nothing consumers"},
                                                 {SLOW_SINKS, "3 slow consumers      "}};
    summariseCases(reporter, "BM_RemovePlayingSource/", 0, labels);
    // Only the sinks have counts. The figure covers all three together: a total of 900 over 20
    // removals prints 45.0, or 15 per sink.
    for (const Consumers consumers : {SINKS, SLOW_SINKS}) {
        std::printf("  %s drained %.1f queued packets per removal\n", labels.at(consumers),
                    static_cast<double>(drained()[consumers]) / static_cast<double>(REMOVALS));
    }
    std::printf("Through the configuration server of an ek-runtime process, request to reply:\n");
    summariseCases(reporter, "BM_RemoveThroughServer/", 10,
                   {{NONE, labels.at(NONE)}, {ACCUMULATORS, labels.at(ACCUMULATORS)}});
}

// `offset` selects the group in samples(), while the benchmark name uses the bare case number:
// with offset 10, ACCUMULATORS reads samples()[11] and the reported time of
// "BM_RemoveThroughServer/1".
void summariseCases(const ek::bench::SummaryReporter &reporter, const std::string &benchmark, int64_t offset,
                    const std::map<int64_t, const char *> &labels) {
    const double baseline = reporter.get(benchmark + "0");
    // The reference stays valid although the loop below may insert new keys, because std::map does
    // not move its elements.
    const std::vector<double> &alone = samples()[offset + NONE];
    const double baselineMedian = alone.empty() ? 0.0 : median(alone);
    for (const auto &[consumers, label] : labels) {
        const std::vector<double> &values = samples()[offset + consumers];
        // A case that was filtered out or failed at once has no samples; skipping it also protects
        // median() and the dereferenced minimum and maximum.
        if (values.empty()) {
            continue;
        }
        const double mean = reporter.get(benchmark + std::to_string(consumers));
        std::printf("  %s %7.2f / %7.2f / %7.2f   %.2fx median, %.2fx mean\n", label,
                    *std::min_element(values.begin(), values.end()), median(values),
                    *std::max_element(values.begin(), values.end()),
                    baselineMedian > 0 ? median(values) / baselineMedian : 0.0, baseline > 0 ? mean / baseline : 0.0);
    }
}

} // namespace

int main(int argc, char **argv) {
    const int status = ek::bench::runBenchmarks(argc, argv, &printSummary, [] {
        // The runtime is attached before the recording is written, because writeRecording looks up
        // the event type in the engine's type system. Both are done before the first benchmark
        // runs.
        attachRuntime(std::string(EK_ENGINE_MODULES_DIR) + "|" + EK_INPUT_FILE_MODULES_DIR + "|" +
                      EK_ACCUMULATOR_MODULES_DIR);
        scratchFiles().recording = writeRecording(scratchFiles().directory.path());
        return true;
    });
    detachRuntime();
    return status;
}

#endif
