// The Pelgrin stream parser on one core, parsed in 8 KB buffers as the USB thread receives them, with a commit
// callback that drops each batch:
// - sparse: a 64 MB stream of timestamps with their wraps, column words and group words of one or two pixels, IMU
//   samples and triggers (figure: words per second, floor 100 M);
// - dense: a 64 MB stream of full 8-pixel groups over the whole array (figure: events per second, floor 300 M).
// Each against a baseline in the same run that only reads the same buffers word by word and sums them.

#include "pelgrin_stream_encoder.hpp"
#include "summary_reporter.hpp"

#include "ek-processing/io/camera/parsers/pelgrin.hpp"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <span>
#include <vector>

namespace {

using ek::io::camera::parser::ParsedData;
using ek::io::camera::parser::Pelgrin::Parser;
using ek::test::PelgrinStreamEncoder;
using Special = ek::test::TarinStreamEncoder::Special;

constexpr size_t STREAM_BYTES = size_t{64} << 20;
constexpr size_t CHUNK_BYTES = 8192;
constexpr int WIDTH = 640;
constexpr int HEIGHT = 480;

struct Stream {
    std::vector<uint8_t> bytes;
    uint64_t words = 0;
    uint64_t events = 0;
};

// Every 20 µs a column with a group address and two groups of one and two pixels, an IMU sample every 1 ms and a
// trigger every 5 ms.
Stream sparse() {
    PelgrinStreamEncoder encoder;
    encoder.timestampReset();
    uint64_t events = 0;
    int64_t time = 0;
    uint32_t pixel = 0;
    while (encoder.words().size() * 2 < STREAM_BYTES - 64) {
        time += 20;
        encoder.timestamp(time).columnAddress(static_cast<uint16_t>(pixel % WIDTH));
        encoder.groupAddress(static_cast<uint16_t>((pixel / 7) % (HEIGHT / 8)), 1);
        encoder.group(static_cast<uint8_t>(1U << (pixel % 8)), (pixel & 1) != 0).group(0x11, true, true);
        events += 3;
        pixel += 7919;
        if (time % 1000 == 0) {
            encoder.special(Special::IMU_START).imuScale(0xEA);
            for (int i = 0; i < 14; ++i) {
                encoder.imuByte(static_cast<uint8_t>(i * 17));
            }
            encoder.special(Special::IMU_END);
        }
        if (time % 5000 == 0) {
            encoder.special(Special::INPUT_RISING);
        }
    }
    return Stream{encoder.bytes(), encoder.words().size(), events};
}

// Every 10 µs one column read out whole: 60 group address and group words of 8 pixels each (48 M events per second
// of device time, so that a batch of 10 ms holds 480 k events).
Stream dense() {
    PelgrinStreamEncoder encoder;
    encoder.timestampReset();
    uint64_t events = 0;
    int64_t time = 0;
    uint16_t x = 0;
    while (encoder.words().size() * 2 < STREAM_BYTES - 256) {
        encoder.timestamp(time += 10).columnAddress(x);
        x = static_cast<uint16_t>((x + 1) % WIDTH);
        for (uint16_t group = 0; group < HEIGHT / 8; ++group) {
            encoder.groupAddress(group, 0).group(0xFF, (group & 1) != 0);
            events += 8;
        }
    }
    return Stream{encoder.bytes(), encoder.words().size(), events};
}

const Stream &sparseStream() {
    static const Stream built = sparse();
    return built;
}

const Stream &denseStream() {
    static const Stream built = dense();
    return built;
}

void parseAll(Parser &parser, const Stream &stream) {
    const std::span<const uint8_t> bytes(stream.bytes);
    for (size_t offset = 0; offset < bytes.size(); offset += CHUNK_BYTES) {
        parser.parseData(bytes.subspan(offset, std::min(CHUNK_BYTES, bytes.size() - offset)), false);
    }
}

void setCounters(benchmark::State &state, const Stream &stream) {
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * stream.words));
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * stream.bytes.size()));
    state.counters["events/s"] =
        benchmark::Counter(static_cast<double>(state.iterations() * stream.events), benchmark::Counter::kIsRate);
}

// The floor of any decoder: every word read once.
void wordSum(benchmark::State &state, const Stream &stream) {
    const std::span<const uint8_t> bytes(stream.bytes);
    for (auto _ : state) {
        uint64_t sum = 0;
        for (size_t offset = 0; offset < bytes.size(); offset += CHUNK_BYTES) {
            const std::span<const uint8_t> chunk = bytes.subspan(offset, std::min(CHUNK_BYTES, bytes.size() - offset));
            for (size_t i = 0; i + 1 < chunk.size(); i += 2) {
                sum += static_cast<uint16_t>(chunk[i] | (chunk[i + 1] << 8));
            }
            benchmark::DoNotOptimize(sum);
        }
    }
    setCounters(state, stream);
}

void parse(benchmark::State &state, const Stream &stream) {
    Parser parser(WIDTH, HEIGHT, false, false, false, false, false);
    uint64_t batches = 0;
    parser.dataCommitCallback = [&batches](ParsedData) { ++batches; };
    for (auto _ : state) {
        parseAll(parser, stream);
    }
    benchmark::DoNotOptimize(batches);
    setCounters(state, stream);
}

void sparseWordSum(benchmark::State &state) {
    wordSum(state, sparseStream());
}
void sparseParse(benchmark::State &state) {
    parse(state, sparseStream());
}
void denseWordSum(benchmark::State &state) {
    wordSum(state, denseStream());
}
void denseParse(benchmark::State &state) {
    parse(state, denseStream());
}

// With repetitions the summary takes the fastest one, which a busy machine disturbs least.
BENCHMARK(sparseWordSum)->Unit(benchmark::kMillisecond)->MinTime(2.0)->ComputeStatistics("min", ek::bench::minimum);
BENCHMARK(sparseParse)->Unit(benchmark::kMillisecond)->MinTime(2.0)->ComputeStatistics("min", ek::bench::minimum);
BENCHMARK(denseWordSum)->Unit(benchmark::kMillisecond)->MinTime(2.0)->ComputeStatistics("min", ek::bench::minimum);
BENCHMARK(denseParse)->Unit(benchmark::kMillisecond)->MinTime(2.0)->ComputeStatistics("min", ek::bench::minimum);

void printSummary(const ek::bench::SummaryReporter &reporter) {
    for (const auto &[label, stream, baselineName, parseName] :
         {std::tuple{"sparse", &sparseStream(), "sparseWordSum", "sparseParse"},
          std::tuple{"dense", &denseStream(), "denseWordSum", "denseParse"}}) {
        const double words = static_cast<double>(stream->words);
        const double events = static_cast<double>(stream->events);
        const double baseline = reporter.get(baselineName);
        const double time = reporter.get(parseName);
        std::printf("%s stream: %.1f MB, %.1f M words, %.1f M events, 8 KB buffers\n", label,
                    static_cast<double>(stream->bytes.size()) / 1e6, words / 1e6, events / 1e6);
        if (baseline > 0) {
            std::printf("  word-sum baseline: %8.1f M words/s\n", words / baseline * 1e3);
        }
        if (time <= 0) {
            continue;
        }
        const double wordsPerSecond = words / time * 1e3;
        const double eventsPerSecond = events / time * 1e3;
        const bool dense = stream == &denseStream();
        std::printf("  parser:            %8.1f M words/s, %8.1f M events/s (floor %s: %s)", wordsPerSecond,
                    eventsPerSecond, dense ? "300 M events/s" : "100 M words/s",
                    (dense ? eventsPerSecond >= 300.0 : wordsPerSecond >= 100.0) ? "met" : "NOT MET");
        if (baseline > 0) {
            std::printf(", 1/%.2f of the baseline", time / baseline);
        }
        std::printf("\n");
    }
}

} // namespace

int main(int argc, char **argv) {
    return ek::bench::runBenchmarks(argc, argv, &printSummary);
}
