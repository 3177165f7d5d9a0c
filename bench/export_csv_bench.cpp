// Exporting events as CSV with the export module (run by the module harness): 10^7 random 640 x 480 events in
// packets of 10 000 per iteration, from the start that creates the file to the stop that closes it, against writing
// the same rows, formatted beforehand, with one fwrite per packet into the same file in the same run. The module
// should reach 0.25x of that; the ratio is printed after the runs.

#include "summary_reporter.hpp"

#include "module_harness.hpp"
#include "stand_in_info.hpp"
#include "temporary_directory.hpp"

#include "ek-processing/data/event.hpp"

#include "ek-sdk/config.hpp"

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <cstdio>
#include <filesystem>
#include <iterator>
#include <memory>
#include <random>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

constexpr size_t PACKET_EVENTS = 10'000;
constexpr size_t PACKETS = 1'000;
// Distinct packets cycled through, so that the caches do not see the same rows every time.
constexpr size_t PACKET_POOL = 16;

struct Workload {
    Workload() {
        const ekType type = ek::test::systemType("EVTS");
        std::mt19937_64 random(37);
        int64_t timestamp = 1'700'000'000'000'000;
        for (size_t p = 0; p < PACKET_POOL; p++) {
            ek::test::ModuleHarness::Packet packet = ek::test::ModuleHarness::makePacket(type);
            auto &events = static_cast<ek::EventPacket *>(packet->object)->elements;
            std::string text;
            for (size_t i = 0; i < PACKET_EVENTS; i++) {
                timestamp += static_cast<int64_t>(random() % 20);
                const ek::Event event{timestamp, static_cast<int16_t>(random() % 640),
                                      static_cast<int16_t>(random() % 480), (random() & 1) != 0};
                events.push_back(event);
                fmt::format_to(std::back_inserter(text), "{:d},{:d},{:d},{:d}\n", event.timestamp, event.x, event.y,
                               event.polarity);
            }
            packets.push_back(std::move(packet));
            rows.push_back(std::move(text));
        }
    }

    const ek::test::TemporaryDirectory scratch{"ek-export-csv-bench"};
    const fs::path file{scratch.path() / "events.csv"};
    std::vector<ek::test::ModuleHarness::Packet> packets;
    // Each packet's rows as the module writes them.
    std::vector<std::string> rows;
};

Workload &workload() {
    static Workload instance;
    return instance;
}

void BM_PreformattedFwrite(benchmark::State &state) {
    const Workload &work = workload();
    for (auto _ : state) {
        std::FILE *file = std::fopen(work.file.c_str(), "wb");
        if (file == nullptr) {
            state.SkipWithError("the file could not be opened");
            return;
        }
        for (size_t p = 0; p < PACKETS; p++) {
            const std::string &text = work.rows[p % PACKET_POOL];
            std::fwrite(text.data(), 1, text.size(), file);
        }
        if (std::fclose(file) != 0) {
            state.SkipWithError("the file could not be written");
            return;
        }
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * PACKETS * PACKET_EVENTS));
}

void BM_ExportCsv(benchmark::State &state) {
    const Workload &work = workload();
    ek::test::ModuleHarness module("csv", EK_EXPORT_CSV_MODULE);
    ek::test::describeStandIn(module.connectInput("events"), 640, 480, "Benchmark camera");
    module.node().put<ek::Config::STRING>("fileName", work.file.string());
    for (auto _ : state) {
        if (!module.start()) {
            state.SkipWithError("the module did not start");
            return;
        }
        for (size_t p = 0; p < PACKETS; p++) {
            module.feedPacket("events", work.packets[p % PACKET_POOL]);
            module.step();
        }
        module.stop();
    }
    if (!module.messages(ek::logLevel::ERROR).empty()) {
        state.SkipWithError("the module logged an error");
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * PACKETS * PACKET_EVENTS));
}

// The best of three runs stands for each: the machine may be busy.
#define EK_CSV_BENCHMARK(function)                                                                                     \
    BENCHMARK(function)                                                                                                \
        ->Unit(benchmark::kMillisecond)                                                                                \
        ->MinTime(2.0)                                                                                                 \
        ->Repetitions(3)                                                                                               \
        ->ComputeStatistics("min", ek::bench::minimum)                                                                 \
        ->DisplayAggregatesOnly(true)

EK_CSV_BENCHMARK(BM_PreformattedFwrite);
EK_CSV_BENCHMARK(BM_ExportCsv);

void printSummary(const ek::bench::SummaryReporter &reporter) {
    const double baseline = reporter.get("BM_PreformattedFwrite");
    const double module = reporter.get("BM_ExportCsv");
    if (baseline <= 0 || module <= 0) {
        return;
    }
    const double events = static_cast<double>(PACKETS * PACKET_EVENTS);
    std::printf("\nCSV export: %.1f M rows/s; pre-formatted rows with one fwrite per packet: %.1f M rows/s; ratio %.2f "
                "(target >= 0.25)\n",
                events / module * 1e3, events / baseline * 1e3, baseline / module);
}

} // namespace

int main(int argc, char **argv) {
    return ek::bench::runBenchmarks(argc, argv, &printSummary, [] {
        workload();
        return true;
    });
}
