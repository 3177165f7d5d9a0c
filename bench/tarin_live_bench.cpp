// ek_tarin live: a simulated TARIN346 streaming 10 M events/s in real time (`system/timeInterval` 1000 µs) through the
// module into a counting sink inside the running engine, against the same camera opened as a device alone and
// drained on one thread in the same run (the baseline: what the camera and its USB layer deliver). Figures: events
// per second of both and their ratio (target 1.0: module and engine keep up with the camera), the age of the newest
// event of a packet when it reaches the sink (mean and maximum; an upper bound of commit-to-sink latency, since a
// packet is committed when its interval ends), and the entries the camera's ring buffers overwrote because the module
// did not take them in time (target 0; the module reports them when it stops).

#include <cstdio>

#if !defined(EK_TARIN_LIVE_MODULES_DIR)

int main() {
    std::puts("tarin_live_bench needs ek_tarin and the simulated USB bus: build with EK_USB_SIMULATION=ON.");
    return 0;
}

#else

#include "runtime_in_process.hpp"
#include "summary_reporter.hpp"

#include "main_data.hpp"

#include "ek-processing/io/camera/tarin.hpp"

#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

namespace fs = std::filesystem;
using namespace ek::bench::runtime;
using namespace std::chrono_literals;

constexpr int64_t EVENTS_PER_SECOND = 10'000'000;
// Streaming time measured per repetition, after the first packet.
constexpr auto WINDOW = 5s;

// The figures of the last repetition of each benchmark, for the summary.
struct Figures {
    double eventsPerSecond = 0;
    double meanAgeUs = 0;
    double maxAgeUs = 0;
    long long overwrittenBatches = -1;
};
Figures deviceFigures;
Figures moduleFigures;

// Lines the modules logged about overwritten data.
std::mutex overwriteMutex;
std::vector<std::string> overwriteLines;

int64_t nowMicroseconds() {
    return std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

void BM_DeviceAlone(benchmark::State &state) {
    for (auto _ : state) {
        const auto found = ek::io::camera::TARIN::findDevices("", nullptr);
        if (found.empty()) {
            state.SkipWithError("no simulated camera");
            return;
        }
        ek::io::camera::TARIN device(found.front(), nullptr, ek::io::camera::USBDevice::LogLevel::ERROR);
        device.setTimeInterval(1000us);
        int64_t events = 0;
        int64_t ageSum = 0;
        int64_t ageMax = 0;
        int64_t batches = 0;
        std::chrono::steady_clock::time_point first;
        std::chrono::steady_clock::time_point last;
        while (batches == 0 || last - first < WINDOW) {
            std::optional<std::vector<ek::Event>> batch = device.getNextEvents();
            if (!batch) {
                std::this_thread::sleep_for(100us);
                continue;
            }
            last = std::chrono::steady_clock::now();
            if (batches++ == 0) {
                first = last;
                continue;
            }
            events += static_cast<int64_t>(batch->size());
            if (!batch->empty()) {
                const int64_t age = nowMicroseconds() - batch->back().timestamp;
                ageSum += age;
                ageMax = std::max(ageMax, age);
            }
        }
        const double seconds = std::chrono::duration<double>(last - first).count();
        state.SetIterationTime(seconds);
        deviceFigures = {static_cast<double>(events) / seconds, static_cast<double>(ageSum) / (batches - 1),
                         static_cast<double>(ageMax),
                         static_cast<long long>(device.getPacketLosses().overwritten.events)};
    }
    state.counters["events_per_s"] = deviceFigures.eventsPerSecond;
}

void BM_ModuleIntoSink(benchmark::State &state) {
    for (auto _ : state) {
        {
            std::lock_guard lock(overwriteMutex);
            overwriteLines.clear();
        }
        addModuleInstance("cam", "ek_tarin");
        moduleNode("cam").put<ek::Config::STRING>("logLevel", "WARNING");
        moduleNode("cam").getRelativeNode("system/").put<ek::Config::INT>("timeInterval", 1000);
        addModuleInstance("sink", "tarin_live_sink", "cam[events]");
        setRunning("sink", true);
        setRunning("cam", true);
        const bool streaming = waitUntil([] { return moduleNode("sink").get<ek::Config::BOOL>("isRunning"); });
        if (streaming) {
            std::this_thread::sleep_for(WINDOW + 1s);
        }
        setRunning("cam", false);
        const bool stopped = waitUntil([] {
            return !moduleNode("cam").get<ek::Config::BOOL>("isRunning") &&
                   !moduleNode("sink").get<ek::Config::BOOL>("isRunning");
        });
        const ek::Config::Node sink = moduleNode("sink");
        const auto counter = [&sink](const char *key) { return sink.get<ek::Config::LONG>(key); };
        const int64_t events = counter("events") - counter("firstPacketEvents");
        const int64_t span = counter("lastArrivalUs") - counter("firstArrivalUs");
        const int64_t packets = counter("packets");
        const double ageSum = static_cast<double>(counter("ageSumUs"));
        const double ageMax = static_cast<double>(counter("ageMaxUs"));
        removeModules({"sink", "cam"});
        if (!streaming || !stopped || span <= 0 || packets < 2) {
            state.SkipWithError("the camera did not stream into the sink");
            return;
        }
        long long overwritten = 0;
        {
            std::lock_guard lock(overwriteMutex);
            for (const std::string &line : overwriteLines) {
                overwritten += std::atoll(line.c_str() + line.find(": ") + 2);
            }
        }
        const double seconds = static_cast<double>(span) / 1e6;
        state.SetIterationTime(seconds);
        moduleFigures = {static_cast<double>(events) / seconds, ageSum / static_cast<double>(packets), ageMax,
                         overwritten};
    }
    state.counters["events_per_s"] = moduleFigures.eventsPerSecond;
}

BENCHMARK(BM_DeviceAlone)->Unit(benchmark::kMillisecond)->Iterations(1)->Repetitions(3)->UseManualTime();
BENCHMARK(BM_ModuleIntoSink)->Unit(benchmark::kMillisecond)->Iterations(1)->Repetitions(3)->UseManualTime();

void printSummary(const ek::bench::SummaryReporter &) {
    std::printf("\nSimulated TARIN346 at %.0f M events/s, 1 ms intervals (last repetition of each):\n",
                EVENTS_PER_SECOND / 1e6);
    std::printf("  device alone:        %.2f M events/s, newest event %.0f us old on arrival (max %.0f)\n",
                deviceFigures.eventsPerSecond / 1e6, deviceFigures.meanAgeUs, deviceFigures.maxAgeUs);
    std::printf("  ek_tarin into sink:  %.2f M events/s, newest event %.0f us old on arrival (max %.0f)\n",
                moduleFigures.eventsPerSecond / 1e6, moduleFigures.meanAgeUs, moduleFigures.maxAgeUs);
    if (deviceFigures.eventsPerSecond > 0) {
        std::printf("  module / device alone: %.2fx (target 1.0)\n",
                    moduleFigures.eventsPerSecond / deviceFigures.eventsPerSecond);
    }
    std::printf("  event batches overwritten in the camera's ring: %lld (target 0)\n",
                moduleFigures.overwrittenBatches);
}

} // namespace

int main(int argc, char **argv) {
    const fs::path scenario = fs::temp_directory_path() / ("ek-tarin-live-" + std::to_string(::getpid()) + ".scenario");
    // 10000 events per ms of device time, device time no faster than the wall clock.
    std::ofstream(scenario) << "device cam family=TARIN variant=5 bus=1 address=3 serial=00000042 events="
                            << EVENTS_PER_SECOND / 1000 << " pace=1\n";
    ::setenv("EK_USB_SCENARIO", scenario.c_str(), 1);
    const int status = ek::bench::runBenchmarks(argc, argv, &printSummary, [] {
        attachRuntime(EK_TARIN_LIVE_MODULES_DIR);
        ek::SDKLibFunctionPointers &table = ek::MainData::getGlobal().libFunctionPointers;
        table.moduleLog = [forward = table.moduleLog](ekModuleData moduleData, ek::logLevel level,
                                                      std::string_view message) {
            if (message.find("Data overwritten") != std::string_view::npos) {
                std::lock_guard lock(overwriteMutex);
                overwriteLines.emplace_back(message);
            }
            forward(moduleData, level, message);
        };
        return true;
    });
    detachRuntime();
    fs::remove(scenario);
    return status;
}

#endif
