// Converting older recordings with the converter module (run by the module harness), against a bare loop that reads
// the same file in the same units without decoding, in the same run:
// - AEDAT 2: 2 000 000 TARIN event records of 8 bytes, against reading them one record at a time; target 0.2x.
// - AEDAT 3.1: 2 000 000 polarity events in packets of 4096, against reading each packet's header and then its
//   payload in one read; target 0.3x.
// The ratios are printed after the runs.

#include "summary_reporter.hpp"

#include "legacy_aedat_writer.hpp"
#include "module_harness.hpp"
#include "temporary_directory.hpp"

#include "ek-processing/data/event.hpp"

#include "ek-sdk/config.hpp"

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <array>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <vector>

namespace {

namespace fs = std::filesystem;
using ek::test::LegacyRecording;

constexpr int64_t EVENTS = 2'000'000;
// 4096 events of 8 bytes make a payload of 32 768 bytes. 2 000 000 events fill 488 such packets
// and leave 1152 events for a last, shorter one.
constexpr int64_t PACKET_EVENTS = 4096;

// Builds both recordings once and keeps their paths and header lengths. The two files hold the
// same event sequence, and the bare readers use the header lengths to seek straight to the first
// record or packet.
struct Workload {
    Workload() {
        // One event a microsecond: batches of 10 000 records.
        LegacyRecording aedat2;
        aedat2.line("#!AER-DAT2.0").line("# AEChip: eu.seebetter.ek.TARIN346");
        aedat2.line("# DataStartTime: System.currentTimeMillis() 1600000000000");
        for (int64_t i = 0; i < EVENTS; i++) {
            // The index sets everything, so each run has the same data: event 100 lies at x 100, y
            // 700 % 260 = 180, with false polarity as 100 % 3 is 1, and timestamp 100.
            aedat2.record(LegacyRecording::tarinEvent(static_cast<uint32_t>(i % 346),
                                                      static_cast<uint32_t>((i * 7) % 260), (i % 3) == 0),
                          static_cast<uint32_t>(i));
        }
        aedat2.write(aedat2File);
        // Taken after the records are appended: whatever is not one of the 8-byte records is
        // header.
        aedat2Header = aedat2.size() - static_cast<size_t>(EVENTS) * 8;

        LegacyRecording aedat31 = LegacyRecording::aedat3("3.1", "1: TARIN346", {"#Start-Time: 2020-09-13 12:26:40"});
        // Read before the first packet is appended, while the recording holds its header alone;
        // after the loop it would count the packets too.
        aedat31Header = aedat31.size();
        std::vector<uint8_t> payload;
        for (int64_t i = 0; i < EVENTS; i++) {
            const std::vector<uint8_t> event =
                LegacyRecording::polarity(static_cast<uint32_t>(i % 346), static_cast<uint32_t>((i * 7) % 260),
                                          (i % 3) == 0, static_cast<int32_t>(i));
            payload.insert(payload.end(), event.begin(), event.end());
            // The second condition flushes the last 1152 events, which never reach a full payload.
            if (static_cast<int64_t>(payload.size()) == PACKET_EVENTS * 8 || i + 1 == EVENTS) {
                aedat31.packetOf(1, 8, payload);
                payload.clear();
            }
        }
        aedat31.write(aedat31File);
    }

    // Members are initialised in declaration order, so the directory must stay above the two paths
    // derived from it.
    const ek::test::TemporaryDirectory scratch{"ek-converter-bench"};
    const fs::path aedat2File{scratch.path() / "tarin.aedat"};
    const fs::path aedat31File{scratch.path() / "tarin31.aedat"};
    size_t aedat2Header{0};
    size_t aedat31Header{0};
};

// The files are written on the first call, whichever benchmark makes it. Callers fetch the
// workload before their timed loop, which keeps that cost out of the measurement.
Workload &workload() {
    static Workload instance;
    return instance;
}

void BM_Aedat2BareRecords(benchmark::State &state) {
    const Workload &work = workload();
    uint64_t sum = 0;
    for (auto _ : state) {
        std::ifstream in(work.aedat2File, std::ios::binary);
        in.seekg(static_cast<std::streamoff>(work.aedat2Header));
        std::array<char, 8> record{};
        int64_t records = 0;
        // A read that gets fewer than 8 bytes fails, so the loop ends at the end of the file and
        // counts whole records only.
        while (in.read(record.data(), record.size())) {
            uint32_t word = 0;
            std::memcpy(&word, record.data(), sizeof(word));
            // Summing a word of each record, with the sum passed to DoNotOptimize below, keeps the
            // data in use.
            sum += word;
            records++;
        }
        if (records != EVENTS) {
            state.SkipWithError("the file holds other records");
            return;
        }
    }
    benchmark::DoNotOptimize(sum);
    state.SetItemsProcessed(state.iterations() * EVENTS);
}

void BM_Aedat31BarePackets(benchmark::State &state) {
    const Workload &work = workload();
    std::vector<char> payload;
    uint64_t sum = 0;
    for (auto _ : state) {
        std::ifstream in(work.aedat31File, std::ios::binary);
        in.seekg(static_cast<std::streamoff>(work.aedat31Header));
        // Only two fields of the 28-byte packet header are needed: the event size at byte 4 and
        // the event count at byte 20.
        std::array<char, 28> header{};
        int64_t events = 0;
        while (in.read(header.data(), header.size())) {
            int32_t size = 0;
            int32_t number = 0;
            std::memcpy(&size, header.data() + 4, sizeof(size));
            std::memcpy(&number, header.data() + 20, sizeof(number));
            // 8 * 4096 = 32 768 bytes for a full packet. The vector lives outside the loops, so
            // its capacity is reused from packet to packet.
            payload.resize(static_cast<size_t>(size) * static_cast<size_t>(number));
            in.read(payload.data(), static_cast<std::streamsize>(payload.size()));
            // Indexing is valid because the workload writes no empty packet.
            sum += static_cast<uint8_t>(payload[0]);
            events += number;
        }
        if (events != EVENTS) {
            state.SkipWithError("the file holds other events");
            return;
        }
    }
    benchmark::DoNotOptimize(sum);
    state.SetItemsProcessed(state.iterations() * EVENTS);
}

// Starts the converter on the file, steps it until it stops itself and counts the events it committed.
void convert(benchmark::State &state, const fs::path &file) {
    // One harness serves every iteration: the module is started again on the same file each time.
    ek::test::ModuleHarness module("converter", EK_CONVERTER_MODULE);
    module.node().put<ek::Config::STRING>("file", file.string());
    for (auto _ : state) {
        if (!module.start()) {
            state.SkipWithError("the module did not start");
            return;
        }
        while (module.isRunning()) {
            module.step();
        }
        // Counting and clearing the output is left out of the time; the start and the steps are in
        // it.
        state.PauseTiming();
        int64_t events = 0;
        for (const auto &packet : module.committed<ek::EventPacket>("events")) {
            events += static_cast<int64_t>(packet->elements.size());
        }
        // Emptied so that the next iteration's count covers only its own packets.
        module.clearCommitted();
        state.ResumeTiming();
        if (events != EVENTS) {
            state.SkipWithError(fmt::format("{:d} events converted", events).c_str());
            return;
        }
    }
    // Checked once after all iterations: a logged warning or error voids the result even when the
    // event counts were right.
    if (!module.messages(ek::logLevel::ERROR).empty() || !module.messages(ek::logLevel::WARNING).empty()) {
        state.SkipWithError("the module logged an error or a warning");
    }
    state.SetItemsProcessed(state.iterations() * EVENTS);
}

// The argument is evaluated before convert() runs, so the files exist before timing begins.
void BM_Aedat2Converter(benchmark::State &state) {
    convert(state, workload().aedat2File);
}

void BM_Aedat31Converter(benchmark::State &state) {
    convert(state, workload().aedat31File);
}

// The best of three runs stands for each: the machine may be busy.
#define EK_CONVERTER_BENCHMARK(function)                                                                               \
    BENCHMARK(function)                                                                                                \
        ->Unit(benchmark::kMillisecond)                                                                                \
        ->MinTime(1.0)                                                                                                 \
        ->Repetitions(3)                                                                                               \
        ->ComputeStatistics("min", ek::bench::minimum)                                                                 \
        ->DisplayAggregatesOnly(true)

// Each benchmark is registered under its function's name, and summarise() looks the results up by
// those strings; rename both together.
EK_CONVERTER_BENCHMARK(BM_Aedat2BareRecords);
EK_CONVERTER_BENCHMARK(BM_Aedat2Converter);
EK_CONVERTER_BENCHMARK(BM_Aedat31BarePackets);
EK_CONVERTER_BENCHMARK(BM_Aedat31Converter);

void summarise(const ek::bench::SummaryReporter &reporter) {
    const auto line = [&](const char *what, const char *unit, const double target, const std::string &baseline,
                          const std::string &converter) {
        const double bare = reporter.get(baseline);
        const double converted = reporter.get(converter);
        // Without a positive time for both sides there is no ratio, and the division below needs
        // both to be non-zero.
        if (bare <= 0 || converted <= 0) {
            return;
        }
        // Times are in nanoseconds per pass over the file, so events / ns * 1e3 gives millions per
        // second: 2 000 000 in 1e8 ns is 20 M/s. The ratio is bare time over converter time: 2e7
        // ns against 1e8 ns prints 0.20x, and a higher figure means a faster converter.
        fmt::print("{:s}: {:.1f} M{:s}/s converted, {:.1f} M{:s}/s bare reading: {:.2f}x (target {:.1f}x)\n", what,
                   EVENTS / converted * 1e3, unit, EVENTS / bare * 1e3, unit, bare / converted, target);
    };
    // The targets are only printed beside the ratios; no comparison is made here.
    line("AEDAT 2", "records", 0.2, "BM_Aedat2BareRecords", "BM_Aedat2Converter");
    line("AEDAT 3.1", "events", 0.3, "BM_Aedat31BarePackets", "BM_Aedat31Converter");
}

} // namespace

int main(int argc, char **argv) {
    return ek::bench::runBenchmarks(argc, argv, summarise);
}
