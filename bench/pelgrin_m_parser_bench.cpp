// The Pelgrin M camera's SX640 and SX960 stream parsers on one core: a 32 MB encoded stream per sensor and kind,
// parsed in 64 KB buffers as the USB thread receives them, with a commit callback that drops each batch, against a
// baseline that only reads the same buffers word by word and sums them. Two kinds of stream: dense column data (no
// filler, every pixel word two groups with one fired pixel each) and filler-heavy data (the same slots with fifteen
// zero words after every word).

#include "pelgrin_m_stream_encoder.hpp"
#include "summary_reporter.hpp"

#include "ek-processing/io/camera/parsers/sx640.hpp"
#include "ek-processing/io/camera/parsers/sx960.hpp"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <memory>
#include <span>
#include <string>
#include <vector>

namespace {

using ek::io::camera::parser::ParsedData;
using ek::test::Sx640StreamEncoder;
using ek::test::Sx960StreamEncoder;
using ek::test::SxColumn;
using ek::test::SxGroup;

// The limit is a target, not an exact size: the builders test it before each slot, so a stream
// ends up to one slot past it.
constexpr size_t STREAM_BYTES = size_t{32} << 20;
// A multiple of four, so no 32-bit word straddles two buffers and wordSum can treat each buffer on
// its own.
constexpr size_t CHUNK_BYTES = 65536;
constexpr int COLUMNS_PER_SLOT = 32;
constexpr int PIXEL_WORDS_PER_COLUMN = 8;
constexpr int FILLER_PER_WORD = 15;
constexpr int SLOTS_PER_MS = 20;

// The values index the array in stream(), are the benchmark arguments and so end the result names
// that printSummary looks up, such as sx960/2. Keep the three in step; STREAM_COUNT must stay last
// because it sizes the array.
enum StreamId : int { SX640_DENSE, SX640_FILLER, SX960_DENSE, SX960_FILLER, STREAM_COUNT };

struct Stream {
    std::vector<uint8_t> bytes;
    uint64_t words = 0;
    // Counted while encoding, from the pixels put in, not from what a parser gives back.
    uint64_t events = 0;
};

// The columns of slot `slot`: consecutive addresses, groups 2i and 2i + 1 with one fired pixel each.
std::vector<SxColumn> slotColumns(const int slot, const int width, uint32_t &seed) {
    std::vector<SxColumn> columns(COLUMNS_PER_SLOT);
    // The modulus keeps the whole run of columns inside the sensor. At width 640 it is 609: slot
    // 19 starts at 608 and ends at column 639, slot 20 starts at 640 % 609 = 31.
    const int first = (slot * COLUMNS_PER_SLOT) % (width - COLUMNS_PER_SLOT + 1);
    for (int c = 0; c < COLUMNS_PER_SLOT; ++c) {
        columns[static_cast<size_t>(c)].x = first + c;
        for (int i = 0; i < 2 * PIXEL_WORDS_PER_COLUMN; ++i) {
            // The seed is the caller's and runs on from slot to slot, so the data varies but is
            // the same in every run. The pixel and the flag come from high bits, since the low
            // bits of a generator modulo 2^32 repeat after short periods.
            seed = (seed * 1664525U) + 1013904223U;
            columns[static_cast<size_t>(c)].groups.push_back(
                SxGroup{i, static_cast<uint8_t>(1U << ((seed >> 24) & 7)), ((seed >> 28) & 1) != 0});
        }
    }
    return columns;
}

// Filler adds no events, so the count passes through unchanged, while words and bytes are taken
// from the stream as finally written, filler included.
template <typename Encoder>
Stream finish(const Encoder &encoder, const bool filler, const uint64_t events) {
    if (!filler) {
        return Stream{encoder.bytes(), encoder.words().size(), events};
    }
    Encoder spread;
    for (const uint32_t word : encoder.words()) {
        spread.word(word).filler(FILLER_PER_WORD);
    }
    return Stream{spread.bytes(), spread.words().size(), events};
}

// A slot every 10 µs of device time (51 M events/s), a reference word every millisecond; the last column of a pass
// is emitted by the first column word of the next.
Stream buildSx640(const bool filler) {
    Sx640StreamEncoder encoder;
    // The filler stream is encoded to a sixteenth of the length, as finish() turns each word into
    // 16. That is 524288 words before spreading and 8388608 after, the same as the dense limit.
    const size_t limit = (filler ? STREAM_BYTES / (FILLER_PER_WORD + 1) : STREAM_BYTES) / 4;
    uint32_t seed = 1;
    uint64_t events = 0;
    uint32_t reference = 0;
    for (int slot = 0; encoder.words().size() < limit; ++slot) {
        // Steps of 50 from 0 to 950, then back to 0: slot 19 gives 950, slot 20 gives 0 and with
        // it the next reference. Slot 0 also gives 0, so the stream opens with reference 1 before
        // any column.
        const int subTime = (slot % SLOTS_PER_MS) * (1000 / SLOTS_PER_MS);
        if (subTime == 0) {
            encoder.reference(++reference);
        }
        const std::vector<SxColumn> columns = slotColumns(slot, 640, seed);
        encoder.slot(subTime, columns);
        // 32 columns of 16 groups with one pixel each: 512 events a slot.
        events += COLUMNS_PER_SLOT * 2 * PIXEL_WORDS_PER_COLUMN;
    }
    return finish(encoder, filler, events);
}

Stream buildSx960(const bool filler) {
    Sx960StreamEncoder encoder;
    const size_t limit = (filler ? STREAM_BYTES / (FILLER_PER_WORD + 1) : STREAM_BYTES) / 4;
    uint32_t seed = 1;
    uint64_t events = 0;
    for (int slot = 0; encoder.words().size() < limit; ++slot) {
        const std::vector<SxColumn> columns = slotColumns(slot, 960, seed);
        // Here the coarse time goes in with each slot instead of in a reference word of its own:
        // slots 0 to 19 carry 1, slot 20 carries 2. The cast of the slot number wraps, so slot 256
        // carries 0 again.
        encoder.slot(static_cast<uint32_t>(1 + (slot / SLOTS_PER_MS)), (slot % SLOTS_PER_MS) * (1000 / SLOTS_PER_MS),
                     static_cast<uint8_t>(slot), columns);
        events += COLUMNS_PER_SLOT * 2 * PIXEL_WORDS_PER_COLUMN;
    }
    return finish(encoder, filler, events);
}

const Stream &stream(const int id) {
    // The first call builds all four streams, whichever one is asked for. The benchmarks therefore
    // call this before their timed loop. The order must follow StreamId.
    static const std::array<Stream, STREAM_COUNT> streams{buildSx640(false), buildSx640(true), buildSx960(false),
                                                          buildSx960(true)};
    return streams[static_cast<size_t>(id)];
}

// Call it after the timed loop, when the iteration count is final.
void setCounters(benchmark::State &state, const Stream &data) {
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * data.words));
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * data.bytes.size()));
    state.counters["events/s"] =
        benchmark::Counter(static_cast<double>(state.iterations() * data.events), benchmark::Counter::kIsRate);
}

// The floor of any decoder: every word of the same buffers read once.
void wordSum(benchmark::State &state) {
    const Stream &data = stream(static_cast<int>(state.range(0)));
    const std::span<const uint8_t> bytes(data.bytes);
    for (auto _ : state) {
        uint64_t sum = 0;
        for (size_t offset = 0; offset < bytes.size(); offset += CHUNK_BYTES) {
            const std::span<const uint8_t> chunk = bytes.subspan(offset, std::min(CHUNK_BYTES, bytes.size() - offset));
            for (size_t i = 0; i + 3 < chunk.size(); i += 4) {
                // Little-endian assembly. The top byte is widened to unsigned first, because
                // shifting a promoted int left by 24 could reach the sign bit.
                sum += static_cast<uint32_t>(chunk[i] | (chunk[i + 1] << 8) | (chunk[i + 2] << 16) |
                                             (static_cast<uint32_t>(chunk[i + 3]) << 24));
            }
            // Forces the sum to exist after each buffer, or the compiler could drop the reads.
            benchmark::DoNotOptimize(sum);
        }
    }
    setCounters(state, data);
}

template <typename Parser>
void parse(benchmark::State &state) {
    const Stream &data = stream(static_cast<int>(state.range(0)));
    const std::span<const uint8_t> bytes(data.bytes);
    // Over-aligned: allocated apart, as the device holds it.
    const auto parser = std::make_unique<Parser>();
    uint64_t events = 0;
    // The batch is taken by value and freed when the callback returns, so that cost is part of the
    // measured time.
    parser->dataCommitCallback = [&events](ParsedData batch) { events += batch.events.size(); };
    for (auto _ : state) {
        // The same parser takes the stream again in each iteration, so its state at the end of one
        // pass carries into the next.
        for (size_t offset = 0; offset < bytes.size(); offset += CHUNK_BYTES) {
            parser->parseData(bytes.subspan(offset, std::min(CHUNK_BYTES, bytes.size() - offset)), false);
        }
    }
    benchmark::DoNotOptimize(events);
    setCounters(state, data);
}

void sx640(benchmark::State &state) {
    parse<ek::io::camera::parser::SX640::Parser>(state);
}

void sx960(benchmark::State &state) {
    parse<ek::io::camera::parser::SX960::Parser>(state);
}

// DenseRange includes both ends, giving one baseline for each stream. The min statistic is
// computed only when the benchmark runs with repetitions.
BENCHMARK(wordSum)
    ->DenseRange(0, STREAM_COUNT - 1)
    ->Unit(benchmark::kMillisecond)
    ->MinTime(1.0)
    ->ComputeStatistics("min", ek::bench::minimum);
BENCHMARK(sx640)
    ->Arg(SX640_DENSE)
    ->Arg(SX640_FILLER)
    ->Unit(benchmark::kMillisecond)
    ->MinTime(1.0)
    ->ComputeStatistics("min", ek::bench::minimum);
BENCHMARK(sx960)
    ->Arg(SX960_DENSE)
    ->Arg(SX960_FILLER)
    ->Unit(benchmark::kMillisecond)
    ->MinTime(1.0)
    ->ComputeStatistics("min", ek::bench::minimum);

void printSummary(const ek::bench::SummaryReporter &reporter) {
    struct Row {
        const char *label;
        const char *name;
        int id;
        double floorMBs;
    };
    const std::array<Row, 4> rows{Row{"SX640, dense columns", "sx640", SX640_DENSE, 400.0},
                                  Row{"SX640, filler-heavy", "sx640", SX640_FILLER, 1000.0},
                                  Row{"SX960, dense columns", "sx960", SX960_DENSE, 400.0},
                                  Row{"SX960, filler-heavy", "sx960", SX960_FILLER, 1000.0}};
    std::printf("Streams of %.1f MB in %zu KB buffers\n", static_cast<double>(STREAM_BYTES) / 1e6, CHUNK_BYTES / 1024);
    for (const Row &row : rows) {
        const Stream &data = stream(row.id);
        const double time = reporter.get(std::string(row.name) + "/" + std::to_string(row.id));
        const double baseline = reporter.get("wordSum/" + std::to_string(row.id));
        // No result under that name, for instance because a filter left the benchmark out: the row
        // is skipped.
        if (time <= 0) {
            continue;
        }
        // Times are in nanoseconds, so bytes / ns * 1e3 is MB/s: 33554432 bytes in 50 ms give
        // about 671 MB/s. Filler bytes count too.
        const double megabytes = static_cast<double>(data.bytes.size()) / time * 1e3;
        std::printf("  %-22s %8.0f MB/s (floor %.0f: %s), %7.1f M events/s", row.label, megabytes, row.floorMBs,
                    megabytes >= row.floorMBs ? "met" : "NOT MET", static_cast<double>(data.events) / time * 1e3);
        // Without a baseline result only the ratio is left out; the line is still ended below.
        if (baseline > 0) {
            std::printf(", %.2f of the word-sum baseline (%.0f MB/s)", ek::bench::relativeRate(time, baseline),
                        static_cast<double>(data.bytes.size()) / baseline * 1e3);
        }
        std::printf("\n");
    }
}

} // namespace

int main(int argc, char **argv) {
    return ek::bench::runBenchmarks(argc, argv, &printSummary);
}
