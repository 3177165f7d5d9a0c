// Packing and unpacking of a 10 000-event packet against a plain memcpy of the same bytes.
// The events are a block of 16-byte records in both forms, so both directions should run
// at a good fraction of memcpy speed; the ratios are printed after the runs. Playback's
// gathering of stored 1000-event packets into one recycled packet per window is timed per
// event for windows of 100 ms and 1 s at 500 000 events/s (0.8 MB and 8 MB packets).

#include "summary_reporter.hpp"

#include "ek-types/packed_form.hpp"
#include "ek-types/type_functions.hpp"

#include "ek-processing/data/event.hpp"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <random>
#include <string>
#include <vector>

namespace {

constexpr size_t EVENT_COUNT = 10'000;

ek::EventPacket makePacket() {
    std::mt19937_64 random(1);
    ek::EventPacket packet;
    packet.elements.resize(EVENT_COUNT);
    int64_t timestamp = 1'700'000'000'000'000;
    for (auto &event : packet.elements) {
        timestamp += static_cast<int64_t>(random() % 50);
        event = ek::Event{timestamp, static_cast<int16_t>(random() % 640), static_cast<int16_t>(random() % 480),
                          (random() & 1) != 0};
    }
    return packet;
}

const ek::EventPacket &packet() {
    static const ek::EventPacket instance = makePacket();
    return instance;
}

// A finished buffer of the packet, as a reader receives it.
const std::vector<uint8_t> &packedPacket() {
    static const std::vector<uint8_t> instance = [] {
        flatbuffers::FlatBufferBuilder builder;
        builder.Finish(flatbuffers::Offset<flatbuffers::Table>(ek::Types::Packer<ek::EventPacket>(&builder, &packet())),
                       "EVTS");
        return std::vector<uint8_t>(builder.GetBufferPointer(), builder.GetBufferPointer() + builder.GetSize());
    }();
    return instance;
}

void setCounters(benchmark::State &state) {
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * EVENT_COUNT));
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * EVENT_COUNT * sizeof(ek::Event)));
}

void BM_Memcpy(benchmark::State &state) {
    const auto &events = packet().elements;
    std::vector<ek::Event> target(events.size());
    for (auto _ : state) {
        std::memcpy(target.data(), events.data(), events.size() * sizeof(ek::Event));
        benchmark::DoNotOptimize(target.data());
        benchmark::ClobberMemory();
    }
    setCounters(state);
}

// The same bytes into a new vector of events: what any unpacking into a new packet pays
// for its memory.
void BM_MemcpyIntoNewVector(benchmark::State &state) {
    const auto &events = packet().elements;
    for (auto _ : state) {
        std::vector<ek::Event> target(events.size());
        std::memcpy(target.data(), events.data(), events.size() * sizeof(ek::Event));
        benchmark::DoNotOptimize(target.data());
        benchmark::ClobberMemory();
    }
    setCounters(state);
}

// Into a builder that is reused, as a writer keeps one per stream.
void BM_Pack(benchmark::State &state) {
    flatbuffers::FlatBufferBuilder builder(EVENT_COUNT * sizeof(ek::Event) + 1024);
    for (auto _ : state) {
        builder.Clear();
        const auto root = ek::Types::Packer<ek::EventPacket>(&builder, &packet());
        builder.Finish(flatbuffers::Offset<flatbuffers::Table>(root), "EVTS");
        benchmark::DoNotOptimize(builder.GetBufferPointer());
        benchmark::ClobberMemory();
    }
    setCounters(state);
}

// Into a new packet each time, as a reader does with a freshly constructed object.
void BM_UnpackFresh(benchmark::State &state) {
    const void *table = flatbuffers::GetRoot<flatbuffers::Table>(packedPacket().data());
    for (auto _ : state) {
        ek::EventPacket target;
        ek::Types::Unpacker<ek::EventPacket>(&target, table);
        benchmark::DoNotOptimize(target.elements.data());
        benchmark::ClobberMemory();
    }
    setCounters(state);
}

// Into a packet that already has room.
void BM_UnpackReused(benchmark::State &state) {
    const void *table = flatbuffers::GetRoot<flatbuffers::Table>(packedPacket().data());
    ek::EventPacket target;
    for (auto _ : state) {
        ek::Types::Unpacker<ek::EventPacket>(&target, table);
        benchmark::DoNotOptimize(target.elements.data());
        benchmark::ClobberMemory();
    }
    setCounters(state);
}

// A window's stored packets of 1000 events appended one after the other to a packet emptied
// as the engine empties a recycled one (its memory kept), as playback fills its output.
void BM_UnpackWindow(benchmark::State &state) {
    const auto windowEvents = static_cast<size_t>(state.range(0));
    const void *table = flatbuffers::GetRoot<flatbuffers::Table>(packedPacket().data());
    const auto &events = packet().elements;
    // The first 1000 stored events (fewer when several share the last timestamp).
    const ekTypeTimeElementExtractor range{events.front().timestamp, events[999].timestamp, -1};
    ek::EventPacket target;
    target.elements.reserve(windowEvents + 1000);
    size_t gathered = 0;
    for (auto _ : state) {
        target.elements.clear();
        while (target.elements.size() < windowEvents) {
            ek::Types::UnpackTimeElementRange<ek::EventPacket, ek::Event>(&target, table, range);
        }
        gathered += target.elements.size();
        benchmark::DoNotOptimize(target.elements.data());
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(static_cast<int64_t>(gathered));
}

#define EK_EVENT_BENCHMARK(function)                                                                                   \
    BENCHMARK(function)->Repetitions(7)->ComputeStatistics("min", ek::bench::minimum)->DisplayAggregatesOnly(true)

EK_EVENT_BENCHMARK(BM_Memcpy);
EK_EVENT_BENCHMARK(BM_MemcpyIntoNewVector);
EK_EVENT_BENCHMARK(BM_Pack);
EK_EVENT_BENCHMARK(BM_UnpackFresh);
EK_EVENT_BENCHMARK(BM_UnpackReused);
EK_EVENT_BENCHMARK(BM_UnpackWindow)->Arg(50'000)->Arg(500'000)->Unit(benchmark::kMicrosecond);

// The ratios follow the usual table.
void printRatios(const ek::bench::SummaryReporter &reporter) {
    const std::map<std::string, double> &times = reporter.nanoseconds;
    const auto baseline = times.find("BM_Memcpy");
    if (baseline == times.end()) {
        return;
    }
    std::printf("\nSpeed relative to memcpy of the same %zu events (target >= 0.7):\n", EVENT_COUNT);
    for (const auto &[name, time] : times) {
        if (name != baseline->first && name.rfind("BM_UnpackWindow", 0) != 0) {
            std::printf("  %-24s %6.2fx  (%.0f Mevents/s)\n", name.c_str(), baseline->second / time,
                        static_cast<double>(EVENT_COUNT) / time * 1e3);
        }
    }
    // Per event: the 1 s window's packet gathers ten times the 100 ms window's events.
    const double shortWindow = reporter.get("BM_UnpackWindow/50000") / 50'000;
    const double longWindow = reporter.get("BM_UnpackWindow/500000") / 500'000;
    if (shortWindow > 0 && longWindow > 0) {
        std::printf("\nGathering a playback window (1000-event packets): %.2f ns/event in 100 ms windows, %.2f in 1 s "
                    "windows, %.2fx\n",
                    shortWindow, longWindow, longWindow / shortWindow);
    }
}

} // namespace

int main(int argc, char **argv) {
    return ek::bench::runBenchmarks(argc, argv, &printRatios);
}
