// Feeding a time-sliced event stream: `accept` of 1000-event packets into a slicer with a 1 ms job, against
// copying the same packets into one growing buffer (what slicing would cost if it copied events).

#include "summary_reporter.hpp"

#include <ek-processing/core/stream_slicer.hpp>

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <random>
#include <string>
#include <vector>

namespace {

constexpr int64_t PACKET_EVENTS = 1000;
// 10 M events/s: a 1 ms window spans ten packets.
constexpr int64_t PACKET_SPAN_US = 100;
constexpr int64_t PACKETS = 4096;

// Random events on a 640x480 array, time-ordered, each packet a fresh shared packet as a producer hands it over.
std::vector<ek::EventStore> makeStream() {
    std::mt19937_64 random(42);
    std::uniform_int_distribution<int> column(0, 639);
    std::uniform_int_distribution<int> row(0, 479);
    std::vector<ek::EventStore> stream;
    stream.reserve(PACKETS);
    for (int64_t p = 0; p < PACKETS; ++p) {
        auto packet = std::make_shared<ek::EventPacket>();
        packet->elements.reserve(PACKET_EVENTS);
        for (int64_t e = 0; e < PACKET_EVENTS; ++e) {
            packet->elements.push_back(ek::Event{p * PACKET_SPAN_US + e * PACKET_SPAN_US / PACKET_EVENTS,
                                                 static_cast<int16_t>(column(random)),
                                                 static_cast<int16_t>(row(random)), (e & 1) == 0});
        }
        stream.emplace_back(std::move(packet));
    }
    return stream;
}

const std::vector<ek::EventStore> &stream() {
    static const std::vector<ek::EventStore> events = makeStream();
    return events;
}

// Every event a slice hands over must lie in a packet of the stream: counts those that do not.
int64_t copiedEvents() {
    ek::StreamSlicer<> slicer;
    int64_t copies = 0;
    slicer.doEveryTimeInterval(std::chrono::milliseconds(1), [&](const ek::EventStore &slice) {
        for (const auto &partial : slice.partials()) {
            bool shared = false;
            for (const auto &source : stream()) {
                if (partial.packet() == source.partials().front().packet()) {
                    shared = true;
                    break;
                }
            }
            if (!shared) {
                copies += static_cast<int64_t>(partial.length());
            }
        }
    });
    for (int64_t p = 0; p < 200; ++p) {
        slicer.accept(stream()[static_cast<std::size_t>(p)]);
    }
    return copies;
}

void sliceAccept(benchmark::State &state) {
    const auto &packets = stream();
    int64_t windows = 0;
    uint64_t events = 0;
    std::size_t next = 0;
    // The stream restarts in a new slicer when it runs out, so timestamps stay in order.
    auto slicer = std::make_unique<ek::StreamSlicer<>>();
    const auto addJob = [&] {
        slicer->doEveryTimeInterval(std::chrono::milliseconds(1), [&](const ek::EventStore &slice) {
            ++windows;
            events += slice.size();
        });
    };
    addJob();
    for (auto _ : state) {
        if (next == packets.size()) {
            state.PauseTiming();
            slicer = std::make_unique<ek::StreamSlicer<>>();
            addJob();
            next = 0;
            state.ResumeTiming();
        }
        slicer->accept(packets[next++]);
    }
    benchmark::DoNotOptimize(events);
    state.counters["windows"] = static_cast<double>(windows);
    state.SetItemsProcessed(state.iterations() * PACKET_EVENTS);
}

// Baseline: copy each packet's events into one buffer that is cleared every ten packets (one window).
void copyBaseline(benchmark::State &state) {
    const auto &packets = stream();
    std::vector<ek::Event> buffer;
    buffer.reserve(static_cast<std::size_t>(PACKET_EVENTS * 10));
    std::size_t next = 0;
    for (auto _ : state) {
        if (next == packets.size()) {
            next = 0;
        }
        if (next % 10 == 0) {
            buffer.clear();
        }
        const auto &elements = packets[next++].partials().front().packet()->elements;
        buffer.insert(buffer.end(), elements.begin(), elements.end());
        benchmark::DoNotOptimize(buffer.data());
    }
    state.SetItemsProcessed(state.iterations() * PACKET_EVENTS);
}

} // namespace

BENCHMARK(sliceAccept);
BENCHMARK(copyBaseline);

namespace {

// The figures and their ratios to the baselines, after the runs.
void printSummary(const ek::bench::SummaryReporter &reporter) {
    const auto accept = reporter.nanoseconds.find("sliceAccept");
    const auto baseline = reporter.nanoseconds.find("copyBaseline");
    if (accept != reporter.nanoseconds.end() && baseline != reporter.nanoseconds.end()) {
        std::printf("accept of a %lld-event packet, 1 ms job: %.3f us amortised (target <= 2 us), %.2fx the copy "
                    "baseline (%.3f us); events copied by slicing: %lld\n",
                    static_cast<long long>(PACKET_EVENTS), accept->second / 1000.0, accept->second / baseline->second,
                    baseline->second / 1000.0, static_cast<long long>(copiedEvents()));
    }
}

} // namespace

int main(int argc, char **argv) {
    return ek::bench::runBenchmarks(argc, argv, &printSummary);
}
