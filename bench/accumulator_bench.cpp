// Integrating random 640x480 events into the potential image (no decay, Exponential decay) and rendering it as a
// frame (plain, and with synchronous Exponential decay), against the bare memory work each one cannot avoid: adding
// the events into a float image, and one copy of the image.

#include "summary_reporter.hpp"

#include <ek-processing/core/accumulator.hpp>

#include <benchmark/benchmark.h>
#include <opencv2/core.hpp>

#include <cstdint>
#include <cstdio>
#include <memory>
#include <random>
#include <vector>

namespace {

constexpr int WIDTH = 640;
constexpr int HEIGHT = 480;
constexpr int64_t PACKET_EVENTS = 100'000;
constexpr int64_t PACKETS = 32;
// 10 M events/s.
constexpr int64_t EVENT_SPACING_NS = 100;

std::vector<ek::EventStore> makeStream() {
    std::mt19937_64 random(7);
    std::uniform_int_distribution<int> column(0, WIDTH - 1);
    std::uniform_int_distribution<int> row(0, HEIGHT - 1);
    std::bernoulli_distribution polarity(0.5);
    std::vector<ek::EventStore> stream;
    int64_t event = 0;
    for (int64_t p = 0; p < PACKETS; ++p) {
        auto packet = std::make_shared<ek::EventPacket>();
        packet->elements.reserve(PACKET_EVENTS);
        for (int64_t e = 0; e < PACKET_EVENTS; ++e, ++event) {
            packet->elements.push_back(ek::Event{event * EVENT_SPACING_NS / 1000, static_cast<int16_t>(column(random)),
                                                 static_cast<int16_t>(row(random)), polarity(random)});
        }
        stream.emplace_back(std::move(packet));
    }
    return stream;
}

const std::vector<ek::EventStore> &stream() {
    static const std::vector<ek::EventStore> events = makeStream();
    return events;
}

ek::Accumulator makeAccumulator(ek::Accumulator::Decay decay, bool synchronous) {
    ek::Accumulator accumulator(cv::Size(WIDTH, HEIGHT));
    accumulator.setDecayFunction(decay);
    accumulator.setDecayParam(decay == ek::Accumulator::Decay::LINEAR ? 1.0e-6 : 1.0e4);
    accumulator.setSynchronousDecay(synchronous);
    accumulator.setEventContribution(0.15f);
    accumulator.setMaxPotential(1.0f);
    accumulator.setMinPotential(0.0f);
    return accumulator;
}

// Timestamps grow within one pass over the stream; every pass starts a fresh accumulator so they never go back.
void accumulate(benchmark::State &state, ek::Accumulator::Decay decay) {
    const auto &packets = stream();
    auto accumulator = std::make_unique<ek::Accumulator>(makeAccumulator(decay, false));
    std::size_t next = 0;
    for (auto _ : state) {
        if (next == packets.size()) {
            state.PauseTiming();
            accumulator = std::make_unique<ek::Accumulator>(makeAccumulator(decay, false));
            next = 0;
            state.ResumeTiming();
        }
        accumulator->accumulate(packets[next++]);
    }
    benchmark::DoNotOptimize(accumulator->getPotentialSurface().data);
    state.SetItemsProcessed(state.iterations() * PACKET_EVENTS);
}

void accumulateNoDecay(benchmark::State &state) {
    accumulate(state, ek::Accumulator::Decay::NONE);
}

void accumulateExponential(benchmark::State &state) {
    accumulate(state, ek::Accumulator::Decay::EXPONENTIAL);
}

// Baseline: each event adds its contribution to its pixel, with no clamping, decay or bounds checks.
void addBaseline(benchmark::State &state) {
    const auto &packets = stream();
    cv::Mat image(HEIGHT, WIDTH, CV_32FC1, cv::Scalar(0.0));
    float *const pixels = image.ptr<float>();
    std::size_t next = 0;
    for (auto _ : state) {
        if (next == packets.size()) {
            next = 0;
        }
        for (const ek::Event &event : packets[next++].partials().front()) {
            pixels[event.y * WIDTH + event.x] += event.polarity ? 0.15f : -0.15f;
        }
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations() * PACKET_EVENTS);
}

// A frame of a filled image; no events arrive between frames.
void generateFramePlain(benchmark::State &state) {
    ek::Accumulator accumulator = makeAccumulator(ek::Accumulator::Decay::EXPONENTIAL, false);
    for (const auto &packet : stream()) {
        accumulator.accumulate(packet);
    }
    for (auto _ : state) {
        ek::Frame frame = accumulator.generateFrame();
        benchmark::DoNotOptimize(frame.image.data);
    }
}

// Synchronous Exponential decay in a running stream: one packet (10 ms of events) between frames, so the
// pixels hit since the last frame each need their own decay and the others share one.
void generateFrameSynchronous(benchmark::State &state) {
    const auto &packets = stream();
    auto accumulator = std::make_unique<ek::Accumulator>(makeAccumulator(ek::Accumulator::Decay::EXPONENTIAL, true));
    std::size_t next = 0;
    for (auto _ : state) {
        state.PauseTiming();
        if (next == packets.size()) {
            accumulator = std::make_unique<ek::Accumulator>(makeAccumulator(ek::Accumulator::Decay::EXPONENTIAL, true));
            next = 0;
        }
        accumulator->accumulate(packets[next++]);
        state.ResumeTiming();
        ek::Frame frame = accumulator->generateFrame();
        benchmark::DoNotOptimize(frame.image.data);
    }
}

// Worst case of synchronous decay: every pixel away from neutral, each with its own time to catch up on.
void generateFrameSynchronousWorst(benchmark::State &state) {
    ek::Accumulator accumulator = makeAccumulator(ek::Accumulator::Decay::EXPONENTIAL, true);
    accumulator.setEventContribution(1.0f);
    int64_t now = 0;
    for (auto _ : state) {
        state.PauseTiming();
        auto everyPixel = std::make_shared<ek::EventPacket>();
        everyPixel->elements.reserve(WIDTH * HEIGHT + 1);
        for (int y = 0; y < HEIGHT; ++y) {
            for (int x = 0; x < WIDTH; ++x) {
                everyPixel->elements.push_back(
                    ek::Event{++now, static_cast<int16_t>(x), static_cast<int16_t>(y), true});
            }
        }
        everyPixel->elements.push_back(ek::Event{now += 10, 0, 0, true});
        accumulator.accumulate(ek::EventStore(everyPixel));
        state.ResumeTiming();
        ek::Frame frame = accumulator.generateFrame();
        benchmark::DoNotOptimize(frame.image.data);
    }
}

// Baseline: one copy of the potential image.
void copyBaseline(benchmark::State &state) {
    const cv::Mat potential(HEIGHT, WIDTH, CV_32FC1, cv::Scalar(0.5));
    for (auto _ : state) {
        cv::Mat copy = potential.clone();
        benchmark::DoNotOptimize(copy.data);
    }
}

} // namespace

BENCHMARK(accumulateNoDecay);
BENCHMARK(accumulateExponential);
BENCHMARK(addBaseline);
BENCHMARK(generateFramePlain)->Unit(benchmark::kMicrosecond);
BENCHMARK(generateFrameSynchronous)->Unit(benchmark::kMicrosecond);
BENCHMARK(generateFrameSynchronousWorst)->Unit(benchmark::kMicrosecond);
BENCHMARK(copyBaseline)->Unit(benchmark::kMicrosecond);

namespace {

// The figures and their ratios to the baselines, after the runs.
void printSummary(const ek::bench::SummaryReporter &reporter) {
    const double perPacket = static_cast<double>(PACKET_EVENTS);
    const double add = reporter.get("addBaseline");
    const double copy = reporter.get("copyBaseline");
    const auto rate = [&](const char *name) {
        const double ns = reporter.get(name);
        return ns > 0.0 ? perPacket / ns * 1e3 : 0.0; // M events/s
    };
    const auto ratio = [](double ns, double baseline) { return baseline > 0.0 ? ns / baseline : 0.0; };
    if (add > 0.0) {
        std::printf("accumulate, no decay: %.1f M events/s (target >= 100), %.2fx the add baseline (%.1f M events/s)\n",
                    rate("accumulateNoDecay"), ratio(reporter.get("accumulateNoDecay"), add), perPacket / add * 1e3);
        std::printf("accumulate, Exponential decay: %.1f M events/s (target >= 25), %.2fx the add baseline\n",
                    rate("accumulateExponential"), ratio(reporter.get("accumulateExponential"), add));
    }
    if (copy > 0.0) {
        std::printf("generateFrame %dx%d: %.3f ms (target <= 1 ms), %.2fx one image copy (%.3f ms); synchronous "
                    "Exponential: %.3f ms in a 10 M events/s stream at 100 frames/s, %.3f ms with every pixel at its "
                    "own time\n",
                    WIDTH, HEIGHT, reporter.get("generateFramePlain") / 1e6,
                    ratio(reporter.get("generateFramePlain"), copy), copy / 1e6,
                    reporter.get("generateFrameSynchronous") / 1e6,
                    reporter.get("generateFrameSynchronousWorst") / 1e6);
    }
}

} // namespace

int main(int argc, char **argv) {
    return ek::bench::runBenchmarks(argc, argv, &printSummary);
}
