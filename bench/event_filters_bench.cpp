// The event filter cores on packets of 10 000 events over a 640x480 array, uniform random events and a moving edge
// with noise, against copying the same packets into a reserved output vector. Also the hot-pixel filter with a
// one-entry and a 300 000-entry list: the list is a bitmap by then, so the two must cost about the same.

#include "summary_reporter.hpp"

#include <ek-processing/data/event.hpp>
#include <ek-processing/filters/decimation_filter.hpp>
#include <ek-processing/filters/event_noise_filter.hpp>
#include <ek-processing/filters/khodamoradi_filter.hpp>
#include <ek-processing/filters/yang_filter.hpp>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <random>
#include <span>
#include <string>
#include <utility>
#include <vector>

namespace {

constexpr int32_t SIZE_X = 640;
constexpr int32_t SIZE_Y = 480;
constexpr size_t PACKET_EVENTS = 10'000;
constexpr size_t PACKETS = 100;

enum Stream { UNIFORM = 0, EDGE = 1 };

// 10 M events/s. The edge stream: a vertical edge sweeping the array, every pixel of its column firing, with one
// random noise event in ten.
std::vector<std::vector<ek::Event>> makeStream(Stream kind) {
    std::mt19937_64 random(kind == UNIFORM ? 1 : 2);
    std::vector<std::vector<ek::Event>> packets(PACKETS);
    int64_t timestamp = 0;
    size_t edgeEvent = 0;
    for (std::vector<ek::Event> &packet : packets) {
        packet.reserve(PACKET_EVENTS);
        for (size_t i = 0; i < PACKET_EVENTS; i++) {
            timestamp += (i % 10 == 0) ? 1 : 0;
            int16_t x = static_cast<int16_t>(random() % SIZE_X);
            int16_t y = static_cast<int16_t>(random() % SIZE_Y);
            if (kind == EDGE && i % 10 != 0) {
                x = static_cast<int16_t>((edgeEvent / SIZE_Y) % SIZE_X);
                y = static_cast<int16_t>(edgeEvent % SIZE_Y);
                edgeEvent++;
            }
            packet.push_back({timestamp, x, y, (random() & 1U) != 0, {}});
        }
    }
    return packets;
}

const std::vector<std::vector<ek::Event>> &stream(int64_t kind) {
    static const std::vector<std::vector<ek::Event>> uniform = makeStream(UNIFORM);
    static const std::vector<std::vector<ek::Event>> edge = makeStream(EDGE);
    return kind == UNIFORM ? uniform : edge;
}

// One packet per iteration through `filter`, into an output vector reserved once.
void runPackets(benchmark::State &state,
                const std::function<void(std::span<const ek::Event>, std::vector<ek::Event> &)> &filter) {
    const auto &packets = stream(state.range(0));
    std::vector<ek::Event> kept;
    kept.reserve(PACKET_EVENTS);
    size_t next = 0;
    for (auto _ : state) {
        kept.clear();
        filter(packets[next], kept);
        benchmark::DoNotOptimize(kept.data());
        next = (next + 1) % packets.size();
    }
    state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(PACKET_EVENTS));
}

void passThrough(benchmark::State &state) {
    runPackets(state, [](std::span<const ek::Event> events, std::vector<ek::Event> &kept) {
        kept.insert(kept.end(), events.begin(), events.end());
    });
}

void eksWith(benchmark::State &state, const ek::EventNoiseSettings &settings, std::vector<ek::PixelWithCount> hot) {
    ek::EventNoiseFilter filter(SIZE_X, SIZE_Y);
    filter.setHotPixels(std::move(hot));
    runPackets(state, [&](std::span<const ek::Event> events, std::vector<ek::Event> &kept) {
        filter.filter(events, settings, kept);
    });
}

void eksDefault(benchmark::State &state) {
    eksWith(state, {}, {});
}

void eksTwoLevels(benchmark::State &state) {
    ek::EventNoiseSettings settings;
    settings.backgroundActivityTwoLevels = true;
    eksWith(state, settings, {});
}

// Hot pixels only, so the list's cost is what differs.
ek::EventNoiseSettings hotPixelsOnly() {
    ek::EventNoiseSettings settings;
    settings.hotPixelEnable = true;
    settings.backgroundActivityEnable = false;
    settings.refractoryPeriodEnable = false;
    return settings;
}

void eksHotListOne(benchmark::State &state) {
    eksWith(state, hotPixelsOnly(), {{5, 5, 0}});
}

void eksHotListLarge(benchmark::State &state) {
    std::mt19937_64 random(3);
    std::vector<ek::PixelWithCount> hot(300'000);
    for (ek::PixelWithCount &pixel : hot) {
        pixel = {static_cast<int16_t>(random() % (SIZE_X + 100)), static_cast<int16_t>(random() % (SIZE_Y + 100)), 0};
    }
    eksWith(state, hotPixelsOnly(), std::move(hot));
}

// As long as the random list, but dropping what the one-entry list drops: the cost of the list's length alone,
// without the mispredicted drops of the half of the array that the random list makes hot.
void eksHotListLargeOnePixel(benchmark::State &state) {
    eksWith(state, hotPixelsOnly(), std::vector<ek::PixelWithCount>(300'000, ek::PixelWithCount{5, 5, 0}));
}

void knoise(benchmark::State &state) {
    ek::KhodamoradiFilter filter(SIZE_X, SIZE_Y);
    filter.setParameters(1000, 1);
    runPackets(state,
               [&](std::span<const ek::Event> events, std::vector<ek::Event> &kept) { filter.filter(events, kept); });
}

void decimation(benchmark::State &state) {
    ek::DecimationFilter filter;
    runPackets(state, [&](std::span<const ek::Event> events, std::vector<ek::Event> &kept) {
        filter.filter(events, 50, kept);
    });
}

void ynoise(benchmark::State &state) {
    ek::YangFilter filter(SIZE_X, SIZE_Y, 3);
    filter.configure(10'000, static_cast<int32_t>(state.range(1)), 2);
    runPackets(state,
               [&](std::span<const ek::Event> events, std::vector<ek::Event> &kept) { filter.filter(events, kept); });
}

// The figures of a shared machine swing with its load: each benchmark reports the best of five runs (with
// --benchmark_enable_random_interleaving=true the baseline's runs spread among the others').
void bestOfFive(benchmark::internal::Benchmark *benchmark) {
    benchmark->Repetitions(5)->ComputeStatistics("min", ek::bench::minimum)->ReportAggregatesOnly(true);
}

} // namespace

BENCHMARK(passThrough)->Arg(UNIFORM)->Arg(EDGE)->Apply(bestOfFive);
BENCHMARK(eksDefault)->Arg(UNIFORM)->Arg(EDGE)->Apply(bestOfFive);
BENCHMARK(eksTwoLevels)->Arg(UNIFORM)->Arg(EDGE)->Apply(bestOfFive);
BENCHMARK(eksHotListOne)->Arg(UNIFORM)->Arg(EDGE)->Apply(bestOfFive);
BENCHMARK(eksHotListLarge)->Arg(UNIFORM)->Arg(EDGE)->Apply(bestOfFive);
BENCHMARK(eksHotListLargeOnePixel)->Arg(UNIFORM)->Arg(EDGE)->Apply(bestOfFive);
BENCHMARK(knoise)->Arg(UNIFORM)->Arg(EDGE)->Apply(bestOfFive);
BENCHMARK(decimation)->Arg(UNIFORM)->Arg(EDGE)->Apply(bestOfFive);
BENCHMARK(ynoise)->Args({UNIFORM, 3})->Args({EDGE, 3})->Args({UNIFORM, 15})->Args({EDGE, 15})->Apply(bestOfFive);

namespace {

struct Floor {
    std::string name;
    std::string label;
    // The filter must reach at least 1/divisor of the baseline's rate.
    double divisor;
};

void printSummary(const ek::bench::SummaryReporter &reporter) {
    const std::vector<Floor> floors{
        {"eksDefault", "event noise filter, defaults", 25},
        {"eksTwoLevels", "event noise filter, two levels", 50},
        {"knoise", "Khodamoradi filter", 20},
        {"decimation", "decimation, 50 %", 15},
        {"ynoise/3", "Yang filter, L = 3", 50},
        {"ynoise/15", "Yang filter, L = 15", 500},
        {"eksHotListOne", "hot pixels, 1-entry list", 25},
        {"eksHotListLarge", "hot pixels, 300 000 entries", 25},
    };
    for (const int64_t kind : {int64_t{UNIFORM}, int64_t{EDGE}}) {
        const std::string arg = std::to_string(kind);
        const auto baseline = reporter.nanoseconds.find("passThrough/" + arg);
        if (baseline == reporter.nanoseconds.end()) {
            continue;
        }
        const double perEvent = baseline->second / PACKET_EVENTS;
        std::printf("%s stream: pass-through copy %.1f M events/s\n", kind == UNIFORM ? "uniform" : "edge + noise",
                    1000.0 / perEvent);
        for (const Floor &floor : floors) {
            std::string name = floor.name;
            const size_t slash = name.find('/');
            name = (slash == std::string::npos) ? name + "/" + arg
                                                : name.substr(0, slash) + "/" + arg + name.substr(slash);
            const auto found = reporter.nanoseconds.find(name);
            if (found == reporter.nanoseconds.end()) {
                continue;
            }
            const double ratio = found->second / baseline->second;
            std::printf("  %-30s %8.1f M events/s, 1/%.1f of the baseline (floor 1/%.0f): %s\n", floor.label.c_str(),
                        1000.0 * PACKET_EVENTS / found->second, ratio, floor.divisor,
                        ratio <= floor.divisor ? "met" : "NOT MET");
        }
        const auto one = reporter.nanoseconds.find("eksHotListOne/" + arg);
        for (const auto &[name, label] : {std::pair<std::string, const char *>{"eksHotListLargeOnePixel/", "one pixel"},
                                          {"eksHotListLarge/", "random pixels"}}) {
            const auto large = reporter.nanoseconds.find(name + arg);
            if (one != reporter.nanoseconds.end() && large != reporter.nanoseconds.end()) {
                const double ratio = large->second / one->second;
                std::printf("  300 000-entry list (%s) vs 1-entry list: %.3fx (target <= 1.10): %s\n", label, ratio,
                            ratio <= 1.10 ? "met" : "NOT MET");
            }
        }
    }
}

} // namespace

int main(int argc, char **argv) {
    return ek::bench::runBenchmarks(argc, argv, &printSummary);
}
