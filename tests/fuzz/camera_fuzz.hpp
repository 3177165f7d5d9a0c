#pragma once

// A camera stream parser fed as its device feeds it: one transfer after the other, a parser that throws stopping the
// device, every committed batch handed to the device's sorted packet buffers and taken out again as the module thread
// takes it. The events a camera module passes on index the pixel arrays of every module downstream: one outside the
// sensor's area is a finding, as a crash is.

#include "fuzz_support.hpp"

#include "ek-processing/data/event.hpp"
#include "ek-processing/io/camera/parsers/parser.hpp"
#include "ek-processing/io/camera/sorted_packet_buffers.hpp"

#include <fmt/format.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <span>
#include <string_view>
#include <vector>

namespace ek::fuzz {

// Device time 0 lies at one host time: nothing depends on the clock.
inline int64_t fixedClock() noexcept {
    return 1'700'000'000'000'000;
}

// The time intervals a module may set, from 1 µs to a second.
inline std::chrono::microseconds timeInterval(const uint8_t choice) {
    static constexpr std::array<int64_t, 4> INTERVALS{1, 1000, 10000, 1000000};
    return std::chrono::microseconds(INTERVALS[choice % INTERVALS.size()]);
}

inline void checkEvents(const std::vector<Event> &events, const int32_t width, const int32_t height) {
    for (const Event &event : events) {
        if (event.x < 0 || event.x >= width || event.y < 0 || event.y >= height) {
            fmt::print(stderr, "event at ({:d}, {:d}) outside the sensor's {:d} x {:d} pixels\n", event.x, event.y,
                       width, height);
            std::abort();
        }
    }
}

// The parser's settings are the caller's; `debug` formats the debug lines too, as a device at DEBUG level does.
template <typename Parser>
void feedAsADevice(Parser &parser, const std::vector<std::span<const uint8_t>> &transfers, const int32_t width,
                   const int32_t height, const bool debug) {
    io::camera::SortedPacketBuffers buffers;
    parser.setWallClock(&fixedClock);
    parser.setMessageClock(&fixedClock);
    parser.logCallback = [](const bool, const std::string_view text) {
        if (logShown()) {
            fmt::print(stderr, "{:s}\n", text);
        }
    };
    parser.debugLogEnabled = [debug] { return debug; };
    parser.dataCommitCallback = [&](io::camera::parser::ParsedData data) {
        checkEvents(data.events, width, height);
        buffers.acceptData(std::move(data));
    };
    for (const std::span<const uint8_t> transfer : transfers) {
        try {
            parser.parseData(transfer, false);
        } catch (const std::exception &) {
            // The device stops.
            break;
        }
        while (buffers.popEvents() || buffers.popFrame() || buffers.popImu() || buffers.popTriggers()) {
        }
    }
    parser.flushRepeatedErrors();
    parser.dataCommitCallback = nullptr;
}

} // namespace ek::fuzz
