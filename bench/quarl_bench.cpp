// The QUARL camera's hot paths on one core: the stream parser over a 64 MB encoded stream (runs of events sharing a
// timestamp, wraps, input edges) in 8 KB buffers as the USB thread receives them, with a commit callback that drops
// each batch, against a baseline that only reads the same buffers word by word and sums them; and the flatten and
// crop filter of the device's commit callback on batches of one interval, against a copy of the same batches.

#include "quarl_stream_encoder.hpp"
#include "summary_reporter.hpp"

#include "ek-processing/io/camera/parsers/quarl.hpp"
#include "ek-processing/io/camera/quarl.hpp"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <span>
#include <vector>

namespace {

using ek::Event;
using ek::io::camera::QUARL;
using ek::io::camera::parser::ParsedData;
using ek::io::camera::parser::QUARL::Parser;

constexpr size_t STREAM_BYTES = size_t{64} << 20;
constexpr size_t CHUNK_BYTES = 8192;
constexpr size_t BATCH_EVENTS = 20000;

struct Stream {
    std::vector<uint8_t> bytes;
    uint64_t words = 0;
};

// Eight events every 2 µs (4 M events/s of device time), an input edge every 1 ms; a timestamp
// reset at the start lets every pass begin a new time base.
const Stream &stream() {
    static const Stream built = [] {
        ek::test::QuarlStreamEncoder encoder;
        encoder.timestampReset();
        int64_t time = 0;
        uint32_t pixel = 0;
        while (encoder.bytes().size() < STREAM_BYTES - 64) {
            time += 2;
            for (int i = 0; i < 8; ++i) {
                pixel += 7919;
                encoder.event(time, static_cast<uint8_t>(pixel % 128), static_cast<uint8_t>((pixel / 128) % 128),
                              (pixel & 1) != 0);
            }
            if (time % 1000 == 0) {
                encoder.inputEdge(time);
            }
        }
        return Stream{encoder.bytes(), encoder.bytes().size() / 4};
    }();
    return built;
}

void setCounters(benchmark::State &state) {
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * stream().words));
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * stream().bytes.size()));
}

template <typename Body>
void overChunks(Body &&body) {
    const std::span<const uint8_t> bytes(stream().bytes);
    for (size_t offset = 0; offset < bytes.size(); offset += CHUNK_BYTES) {
        body(bytes.subspan(offset, std::min(CHUNK_BYTES, bytes.size() - offset)));
    }
}

// The floor of any decoder: every word read once.
void wordSum(benchmark::State &state) {
    for (auto _ : state) {
        overChunks([](const std::span<const uint8_t> chunk) {
            uint64_t sum = 0;
            for (size_t i = 0; i + 3 < chunk.size(); i += 4) {
                sum += static_cast<uint32_t>(chunk[i] | (chunk[i + 1] << 8) | (chunk[i + 2] << 16) |
                                             (static_cast<uint32_t>(chunk[i + 3]) << 24));
            }
            benchmark::DoNotOptimize(sum);
        });
    }
    setCounters(state);
}

void parseNullCommit(benchmark::State &state) {
    Parser parser;
    parser.logCallback = [](bool, std::string_view) {};
    parser.debugLogEnabled = [] { return false; };
    uint64_t batches = 0;
    parser.dataCommitCallback = [&batches](ParsedData) { ++batches; };
    for (auto _ : state) {
        overChunks([&parser](const std::span<const uint8_t> chunk) { parser.parseData(chunk, false); });
    }
    benchmark::DoNotOptimize(batches);
    setCounters(state);
}

std::vector<Event> batch() {
    std::vector<Event> events;
    events.reserve(BATCH_EVENTS);
    uint32_t pixel = 0;
    for (size_t i = 0; i < BATCH_EVENTS; ++i) {
        pixel += 7919;
        events.push_back(Event{static_cast<int64_t>(i), static_cast<int16_t>(pixel % 128),
                               static_cast<int16_t>((pixel / 128) % 128), (pixel & 1) != 0});
    }
    return events;
}

// Baseline of the filter: the copy of each batch that the filter itself starts from.
void batchCopy(benchmark::State &state) {
    const std::vector<Event> source = batch();
    std::vector<Event> events;
    events.reserve(BATCH_EVENTS);
    for (auto _ : state) {
        events.assign(source.begin(), source.end());
        benchmark::DoNotOptimize(events.data());
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * BATCH_EVENTS));
}

void cropAndFlatten(benchmark::State &state) {
    const std::vector<Event> source = batch();
    std::vector<Event> events;
    events.reserve(BATCH_EVENTS);
    const cv::Rect crop(16, 16, 96, 96);
    for (auto _ : state) {
        events.assign(source.begin(), source.end());
        QUARL::filterEvents(events, QUARL::Flatten::ON_ONLY, crop);
        benchmark::DoNotOptimize(events.data());
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * BATCH_EVENTS));
}

BENCHMARK(wordSum)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(parseNullCommit)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(batchCopy)->Unit(benchmark::kMicrosecond)->MinTime(1.0);
BENCHMARK(cropAndFlatten)->Unit(benchmark::kMicrosecond)->MinTime(1.0);

void printSummary(const ek::bench::SummaryReporter &reporter) {
    const double words = static_cast<double>(stream().words);
    std::printf("Stream: %.1f MB, %.1f M words, 8 KB buffers\n", static_cast<double>(stream().bytes.size()) / 1e6,
                words / 1e6);
    const double baseline = reporter.get("wordSum");
    if (const double parse = reporter.get("parseNullCommit"); parse > 0 && baseline > 0) {
        const double rate = words / parse * 1e3;
        std::printf("  word-sum baseline:    %8.1f M words/s\n", words / baseline * 1e3);
        std::printf("  parser, null commit:  %8.1f M words/s (floor 100: %s), 1/%.1f of the baseline\n", rate,
                    rate >= 100.0 ? "met" : "NOT MET", parse / baseline);
    }
    const double copy = reporter.get("batchCopy");
    if (const double filter = reporter.get("cropAndFlatten"); filter > 0 && copy > 0) {
        // The copy is part of both runs: what is left is the filter's own cost.
        const double own = filter - copy;
        const double rate = own > 0 ? static_cast<double>(BATCH_EVENTS) / own * 1e3 : 0.0;
        std::printf("  batch copy baseline:  %8.1f M events/s\n", static_cast<double>(BATCH_EVENTS) / copy * 1e3);
        std::printf("  crop and flatten:     %8.1f M events/s without the copy (floor 200: %s), %.2f times the copy\n",
                    rate, rate >= 200.0 ? "met" : "NOT MET", filter / copy);
    }
}

} // namespace

int main(int argc, char **argv) {
    return ek::bench::runBenchmarks(argc, argv, &printSummary);
}
