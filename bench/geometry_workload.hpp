#pragma once

// The workload of the geometric transformation benchmarks at 640x480: packets of events spread over the whole area,
// a random gray frame, the loop that moves each packet into a reused output vector, and the pass-through copy that
// is the events' baseline.

#include <ek-processing/data/event.hpp>

#include <benchmark/benchmark.h>
#include <opencv2/core.hpp>

#include <cstdint>
#include <random>
#include <vector>

namespace ek::bench::geometry {

constexpr int WIDTH = 640;
constexpr int HEIGHT = 480;
constexpr int PACKET_EVENTS = 10'000;
constexpr int PACKETS = 16;

inline const std::vector<std::vector<Event>> &packets() {
    static const std::vector<std::vector<Event>> made = [] {
        std::mt19937 random(640);
        std::uniform_int_distribution<int> column(0, WIDTH - 1);
        std::uniform_int_distribution<int> row(0, HEIGHT - 1);
        std::vector<std::vector<Event>> all(PACKETS);
        int64_t time = 0;
        for (auto &packet : all) {
            for (int i = 0; i < PACKET_EVENTS; i++) {
                packet.push_back(Event{
                    time++, static_cast<int16_t>(column(random)), static_cast<int16_t>(row(random)), (i & 1) != 0, {}});
            }
        }
        return all;
    }();
    return made;
}

inline const cv::Mat &frameImage() {
    static const cv::Mat image = [] {
        cv::Mat made(HEIGHT, WIDTH, CV_8UC1);
        cv::randu(made, cv::Scalar::all(0), cv::Scalar::all(256));
        return made;
    }();
    return image;
}

// The output vector keeps its capacity from packet to packet: the figure is the transformation's, not the
// allocator's.
template <typename Transform>
void eventLoop(benchmark::State &state, Transform transform) {
    size_t packet = 0;
    std::vector<Event> out;
    out.reserve(PACKET_EVENTS);
    for (auto _ : state) {
        const std::vector<Event> &in = packets()[packet++ % PACKETS];
        out.clear();
        transform(in, out);
        benchmark::DoNotOptimize(out.data());
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations() * PACKET_EVENTS);
}

inline void eventsPassThrough(benchmark::State &state) {
    eventLoop(state, [](const std::vector<Event> &in, std::vector<Event> &out) {
        for (const Event &event : in) {
            out.push_back(event);
        }
    });
}

} // namespace ek::bench::geometry
