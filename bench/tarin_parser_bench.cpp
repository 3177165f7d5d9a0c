// The TARIN stream parser on one core: 64 MB encoded streams (timestamps with their wraps, rows of events, IMU samples
// and triggers) parsed in 8 KB buffers as the USB thread receives them, with a commit callback that drops each batch
// and with the sorted packet buffers as the sink, against a baseline that only reads the same buffers word by word and
// sums them. A dense stream (eight events per timestamp) and a sparse one (one event per timestamp, where the work of
// each timestamp weighs most). Also the cost of handing one batch to the buffers, and the allocations of a whole pass.

#include "summary_reporter.hpp"
#include "tarin_stream_encoder.hpp"

#include "ek-processing/io/camera/parsers/tarin.hpp"
#include "ek-processing/io/camera/sorted_packet_buffers.hpp"

#include <benchmark/benchmark.h>

#include <array>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <new>
#include <span>
#include <string>
#include <utility>
#include <vector>

namespace {

std::atomic<uint64_t> allocations{0};

} // namespace

// Counts every allocation of the program, so the summary can tell what one pass over the stream allocates.
void *operator new(const size_t size) {
    allocations.fetch_add(1, std::memory_order_relaxed);
    if (void *memory = std::malloc(size == 0 ? 1 : size)) {
        return memory;
    }
    throw std::bad_alloc();
}

// GCC sees the library's operator new inlined at some call sites and takes the pair for a mismatch.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void operator delete(void *memory) noexcept {
    std::free(memory);
}

void operator delete(void *memory, size_t) noexcept {
    std::free(memory);
}
#pragma GCC diagnostic pop

namespace {

using ek::io::camera::SortedPacketBuffers;
using ek::io::camera::parser::ParsedData;
using ek::io::camera::parser::TARIN::CameraProperties;
using ek::io::camera::parser::TARIN::Parser;
using ek::io::camera::parser::TARIN::SensorModel;

constexpr size_t STREAM_BYTES = size_t{64} << 20;
constexpr size_t CHUNK_BYTES = 8192;
constexpr int WIDTH = 346;
constexpr int HEIGHT = 260;

struct Stream {
    std::vector<uint8_t> bytes;
    uint64_t words = 0;
    uint64_t events = 0;
};

// A timestamp every `step` µs with `rows` rows of `eventsPerRow` events each, an IMU sample every 1 ms and an external
// trigger every 5 ms; a timestamp reset at the start lets every pass begin a new time base.
Stream encode(const int64_t step, const int rows, const int eventsPerRow) {
    ek::test::TarinStreamEncoder encoder;
    encoder.timestampReset();
    uint64_t events = 0;
    int64_t time = 0;
    uint32_t pixel = 0;
    while (encoder.words().size() * 2 < STREAM_BYTES - 64) {
        time += step;
        encoder.timestamp(time);
        for (int rowIndex = 0; rowIndex < rows; ++rowIndex) {
            encoder.row(static_cast<uint16_t>((pixel / WIDTH) % HEIGHT));
            for (int i = 0; i < eventsPerRow; ++i) {
                encoder.column(static_cast<uint16_t>(pixel % WIDTH), (pixel & 1) != 0);
                pixel += 7919;
                ++events;
            }
        }
        if (time % 1000 == 0) {
            encoder.imuSample({100, -200, 16384, 340, 5, -6, 7});
        }
        if (time % 5000 == 0) {
            encoder.special(ek::test::TarinStreamEncoder::INPUT_RISING);
        }
    }
    return Stream{encoder.bytes(), encoder.words().size(), events};
}

// Two rows of four events every 50 µs: 160 M events/s of device time.
const Stream &dense() {
    static const Stream built = encode(50, 2, 4);
    return built;
}

// One event every 1 µs, each with its own timestamp: a timestamp, a row and a column word per event.
const Stream &sparse() {
    static const Stream built = encode(1, 1, 1);
    return built;
}

using StreamOf = const Stream &(*)();

constexpr std::array<std::pair<const char *, StreamOf>, 2> STREAMS{std::pair{"dense", &dense},
                                                                   std::pair{"sparse", &sparse}};

CameraProperties camera() {
    CameraProperties properties;
    properties.sensorModel = SensorModel::TARIN346;
    properties.eventWidth = WIDTH;
    properties.eventHeight = HEIGHT;
    properties.frameWidth = WIDTH;
    properties.frameHeight = HEIGHT;
    return properties;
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
void wordSum(benchmark::State &state, const StreamOf stream) {
    const std::span<const uint8_t> bytes(stream().bytes);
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
    setCounters(state, stream());
}

void parseNullCommit(benchmark::State &state, const StreamOf stream) {
    Parser parser(camera());
    uint64_t batches = 0;
    parser.dataCommitCallback = [&batches](ParsedData) { ++batches; };
    for (auto _ : state) {
        parseAll(parser, stream());
    }
    benchmark::DoNotOptimize(batches);
    setCounters(state, stream());
}

void parseIntoBuffers(benchmark::State &state, const StreamOf stream) {
    Parser parser(camera());
    SortedPacketBuffers buffers;
    parser.dataCommitCallback = [&buffers](ParsedData data) { buffers.acceptData(std::move(data)); };
    for (auto _ : state) {
        parseAll(parser, stream());
    }
    setCounters(state, stream());
}

// One batch of the stream's size (1600 events, an IMU sample, a trigger) into full rings, which release their
// oldest entry each time, as on a camera whose module does not keep up.
void acceptData(benchmark::State &state) {
    constexpr size_t POOL = 1024;
    SortedPacketBuffers buffers;
    std::vector<ParsedData> pool(POOL);
    const auto refill = [&pool] {
        for (ParsedData &data : pool) {
            data.events.assign(1600, ek::Event{1, 2, 3, true});
            data.imu.assign(1, ek::IMU{});
            data.triggers.assign(1, ek::Trigger{});
        }
    };
    refill();
    for (size_t i = 0; i < SortedPacketBuffers::RING_CAPACITY; ++i) {
        buffers.acceptData(pool[i]);
    }
    refill();
    size_t next = 0;
    for (auto _ : state) {
        buffers.acceptData(std::move(pool[next]));
        if (++next == POOL) {
            state.PauseTiming();
            refill();
            next = 0;
            state.ResumeTiming();
        }
    }
}

BENCHMARK_CAPTURE(wordSum, dense, &dense)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK_CAPTURE(parseNullCommit, dense, &dense)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK_CAPTURE(parseIntoBuffers, dense, &dense)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK_CAPTURE(wordSum, sparse, &sparse)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK_CAPTURE(parseNullCommit, sparse, &sparse)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK_CAPTURE(parseIntoBuffers, sparse, &sparse)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(acceptData)->Unit(benchmark::kNanosecond);

// What a whole pass allocates, against the batches it commits.
struct PassAllocations {
    uint64_t allocations = 0;
    uint64_t batches = 0;
};

PassAllocations passAllocations(const Stream &stream) {
    Parser parser(camera());
    uint64_t batches = 0;
    parser.dataCommitCallback = [&batches](ParsedData) { ++batches; };
    parseAll(parser, stream);
    batches = 0;
    const uint64_t before = allocations.load();
    parseAll(parser, stream);
    return {allocations.load() - before, batches};
}

void printStreamSummary(const ek::bench::SummaryReporter &reporter, const char *const streamName,
                        const Stream &stream) {
    const std::string suffix = std::string("/") + streamName;
    const double words = static_cast<double>(stream.words);
    const double events = static_cast<double>(stream.events);
    const double baseline = reporter.get("wordSum" + suffix);
    std::printf("%s stream: %.1f MB, %.1f M words, %.1f M events, 8 KB buffers\n", streamName,
                static_cast<double>(stream.bytes.size()) / 1e6, words / 1e6, events / 1e6);
    if (baseline > 0) {
        std::printf("  word-sum baseline:         %8.1f M words/s\n", words / baseline * 1e3);
    }
    for (const auto &[name, label] : {std::pair{"parseNullCommit", "parser, null commit"},
                                      std::pair{"parseIntoBuffers", "parser into the buffers"}}) {
        const double time = reporter.get(name + suffix);
        if (time <= 0) {
            continue;
        }
        const double wordsPerSecond = words / time * 1e3;
        std::printf("  %-26s %8.1f M words/s (floor 100: %s), %6.1f M events/s, %5.2f ns/event", label, wordsPerSecond,
                    wordsPerSecond >= 100.0 ? "met" : "NOT MET", events / time * 1e3, time / events);
        if (baseline > 0) {
            std::printf(", 1/%.1f of the baseline", time / baseline);
        }
        std::printf("\n");
    }
    const PassAllocations pass = passAllocations(stream);
    std::printf("  allocations of one pass:   %llu for %llu batches (%.2f per batch, %.2g per word)\n",
                static_cast<unsigned long long>(pass.allocations), static_cast<unsigned long long>(pass.batches),
                pass.batches == 0 ? 0.0 : static_cast<double>(pass.allocations) / static_cast<double>(pass.batches),
                static_cast<double>(pass.allocations) / words);
}

void printSummary(const ek::bench::SummaryReporter &reporter) {
    for (const auto &[name, stream] : STREAMS) {
        printStreamSummary(reporter, name, stream());
    }
    if (const double accept = reporter.get("acceptData"); accept > 0) {
        std::printf("  acceptData:                %8.0f ns per batch (target <= 1000: %s)\n", accept,
                    accept <= 1000 ? "met" : "NOT MET");
    }
}

} // namespace

int main(int argc, char **argv) {
    return ek::bench::runBenchmarks(argc, argv, &printSummary);
}
