#pragma once

// The events of samples/edge_noise.aedat4, the sample the noise filters' pages try their examples on: a vertical edge
// that crosses a small 64 x 48 array from left to right (every pixel of a column fires, top row first, shortly after
// the column to its left, so every event of the edge has neighbours), one hot pixel firing at a steady rate, and
// scattered noise at random pixels and times. The same every time: the noise comes from a seeded generator whose
// numbers the C++ standard fixes. scripts/make-noise-sample.sh records them; the sample tests check that the shipped
// file holds exactly these.

#include "ek-processing/data/event.hpp"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <random>
#include <vector>

namespace ek::test::edge_noise_sample {

inline constexpr int32_t SIZE_X = 64;
inline constexpr int32_t SIZE_Y = 48;
inline constexpr const char *SOURCE = "EDGE_NOISE_SAMPLE";

// Times in µs.
inline constexpr int64_t START = 1'000'000;
// The edge moves one column per COLUMN_TIME, and down a column one row per ROW_TIME.
inline constexpr int64_t COLUMN_TIME = 1000;
inline constexpr int64_t ROW_TIME = 20;
inline constexpr int64_t DURATION = SIZE_X * COLUMN_TIME;
inline constexpr int16_t HOT_X = 41;
inline constexpr int16_t HOT_Y = 13;
inline constexpr int64_t HOT_PERIOD = 500;
inline constexpr size_t NOISE_EVENTS = 400;
// Packets as a camera sends them, one per PACKET_TIME.
inline constexpr int64_t PACKET_TIME = 4000;

enum class Kind { EDGE, HOT_PIXEL, NOISE };

struct SampleEvent {
    Event event;
    Kind kind;
};

// In time order.
inline std::vector<SampleEvent> events() {
    std::vector<SampleEvent> made;
    for (int16_t x = 0; x < SIZE_X; x++) {
        for (int16_t y = 0; y < SIZE_Y; y++) {
            made.push_back({{START + x * COLUMN_TIME + y * ROW_TIME, x, y, true, {}}, Kind::EDGE});
        }
    }
    for (int64_t time = START; time < START + DURATION; time += HOT_PERIOD) {
        made.push_back({{time + HOT_PERIOD / 2, HOT_X, HOT_Y, true, {}}, Kind::HOT_PIXEL});
    }
    std::mt19937 random(20261216);
    for (size_t i = 0; i < NOISE_EVENTS; i++) {
        const auto x = static_cast<int16_t>(random() % SIZE_X);
        const auto y = static_cast<int16_t>(random() % SIZE_Y);
        const bool polarity = (random() & 1U) != 0;
        made.push_back({{START + static_cast<int64_t>(random() % DURATION), x, y, polarity, {}}, Kind::NOISE});
    }
    std::stable_sort(made.begin(), made.end(),
                     [](const SampleEvent &a, const SampleEvent &b) { return a.event.timestamp < b.event.timestamp; });
    return made;
}

// The events cut into the packets a camera would have sent.
inline std::vector<EventPacket> packets() {
    std::vector<EventPacket> cut;
    for (const SampleEvent &made : events()) {
        const auto index = static_cast<size_t>((made.event.timestamp - START) / PACKET_TIME);
        cut.resize(std::max(cut.size(), index + 1));
        cut[index].elements.push_back(made.event);
    }
    std::erase_if(cut, [](const EventPacket &packet) { return packet.elements.empty(); });
    return cut;
}

} // namespace ek::test::edge_noise_sample
