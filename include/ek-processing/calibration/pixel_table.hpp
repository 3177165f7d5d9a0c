#pragma once

// Moving events through a per-pixel table: where lens undistortion or stereo rectification puts the centre of every
// pixel of a camera is computed once, when the calibration is loaded, and each event then costs one look-up.

#include "ek-processing/core/vector_instructions.hpp"
#include "ek-processing/data/event.hpp"

#include <opencv2/core.hpp>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

namespace ek::calibration {

// Where a pixel's events go; (-1, -1) for nowhere.
struct TablePixel {
    int32_t x;
    int32_t y;

    bool operator==(const TablePixel &) const = default;
};

inline constexpr TablePixel OUTSIDE{-1, -1};

// The pixel that a moved centre falls in: each coordinate rounded to the nearest integer, halves to even, as the
// image library rounds; outside when that pixel is not one of width x height. A coordinate that is not finite or
// beyond the integer range rounds to the smallest integer, which is outside.
inline TablePixel tablePixel(cv::Point2f moved, int32_t width, int32_t height) {
    const int x = cvRound(moved.x);
    const int y = cvRound(moved.y);
    if (x < 0 || y < 0 || x >= width || y >= height) {
        return OUTSIDE;
    }
    return {x, y};
}

// Events carry 16-bit coordinates: a table is for a size they can address.
inline void checkTableSize(int32_t width, int32_t height) {
    constexpr int32_t LARGEST = std::numeric_limits<int16_t>::max() + 1;
    if (width < 1 || height < 1 || width > LARGEST || height > LARGEST) {
        throw std::runtime_error("Invalid input size " + std::to_string(width) + " x " + std::to_string(height) +
                                 " for an event table.");
    }
}

// The centre (x + 0.5, y + 0.5) of every pixel, row by row.
inline std::vector<cv::Point2f> pixelCentres(int32_t width, int32_t height) {
    checkTableSize(width, height);
    std::vector<cv::Point2f> centres;
    centres.reserve(static_cast<size_t>(width) * static_cast<size_t>(height));
    for (int32_t y = 0; y < height; y++) {
        for (int32_t x = 0; x < width; x++) {
            centres.emplace_back(static_cast<float>(x) + 0.5f, static_cast<float>(y) + 0.5f);
        }
    }
    return centres;
}

class PixelTable {
public:
    PixelTable() = default;

    // From the moved centre of every pixel of width x height, in the order of pixelCentres.
    PixelTable(std::span<const cv::Point2f> moved, int32_t width, int32_t height) : width_(width), height_(height) {
        checkTableSize(width, height);
        if (moved.size() != static_cast<size_t>(width) * static_cast<size_t>(height)) {
            throw std::invalid_argument("A pixel table needs one moved centre per pixel.");
        }
        entries_.reserve(moved.size());
        for (const cv::Point2f &point : moved) {
            const TablePixel pixel = tablePixel(point, width, height);
            entries_.push_back(static_cast<uint32_t>(static_cast<uint16_t>(pixel.x)) |
                               (static_cast<uint32_t>(static_cast<uint16_t>(pixel.y)) << 16));
        }
    }

    int32_t width() const noexcept { return width_; }
    int32_t height() const noexcept { return height_; }

    // Appends the moved events to `out`, in order, without those that go nowhere; polarity becomes 0 or 1. An event
    // outside the table's size throws std::out_of_range and appends nothing: its stream is not the one the table
    // was made for.
    void moveEvents(std::span<const Event> events, std::vector<Event> &out) const {
        const size_t start = out.size();
        out.resize(start + events.size());
        Event *const first = out.data() + start;
        const std::optional<size_t> moved =
            hasAvx2() ? moveEventsAvx2(events, first) : moveEventsPortable(events, first);
        if (!moved) {
            out.resize(start);
            throwOutside(events);
        }
        out.resize(start + *moved);
    }

    // The copies of the loop for each instruction set, for the tests that compare them.
    std::optional<size_t> moveEventsPortable(std::span<const Event> events, Event *out) const {
        return moveEventsBody(events, out);
    }
    EK_TARGET_AVX2 std::optional<size_t> moveEventsAvx2(std::span<const Event> events, Event *out) const {
        return moveEventsBody(events, out);
    }

private:
    // OUTSIDE as stored: x and y as 16-bit halves of one word.
    static constexpr uint32_t NOWHERE = 0xFFFF'FFFFU;

    // The moved events written from `out` on, those going nowhere overwritten by the next; how many were kept, or
    // nothing when an event lies outside the table (what was written is then meaningless). A block of events is
    // checked and turned into table positions first, in a loop the compiler vectorises; then every entry is read,
    // the one AHEAD events further on already requested, as the table is larger than the caches nearest the core
    // and the events' pixels follow no order.
    [[gnu::always_inline]] inline std::optional<size_t> moveEventsBody(std::span<const Event> events,
                                                                       Event *out) const {
        constexpr size_t BLOCK = 256;
        constexpr size_t AHEAD = 16;
        // Positions of the block's events and of the AHEAD events after it.
        uint32_t positions[BLOCK + AHEAD];
        uint32_t on[BLOCK + AHEAD];
        const auto width = static_cast<uint32_t>(width_);
        const auto height = static_cast<uint32_t>(height_);
        const uint32_t *entries = entries_.data();
        auto *const first = reinterpret_cast<unsigned char *>(out);
        auto *next = first;
        uint32_t outside = 0;
        for (size_t start = 0; start < events.size(); start += BLOCK) {
            const Event *block = events.data() + start;
            const size_t count = std::min(BLOCK, events.size() - start);
            const size_t looked = std::min(count + AHEAD, events.size() - start);
            for (size_t i = 0; i < looked; i++) {
                // Bytes 8 to 15 as stored (little-endian: x, y, polarity, zero bytes), read as one word: the
                // compiler then gathers the events' coordinates into vectors with few instructions.
                uint64_t stored = 0;
                std::memcpy(&stored, &block[i].x, sizeof(stored));
                // As unsigned 16-bit values: a negative coordinate is as far out as one beyond the size (at most
                // 32768).
                const auto x = static_cast<uint32_t>(stored & 0xFFFFU);
                const auto y = static_cast<uint32_t>((stored >> 16) & 0xFFFFU);
                const uint32_t inside = static_cast<uint32_t>(x < width) & static_cast<uint32_t>(y < height);
                outside |= inside ^ 1U;
                positions[i] = (y * width + x) & (0U - inside);
                on[i] = static_cast<uint32_t>((stored & 0xFF'0000'0000ULL) != 0);
            }
            std::fill(positions + looked, positions + count + AHEAD, 0U);
            for (size_t i = 0; i < count; i++) {
                __builtin_prefetch(entries + positions[i + AHEAD]);
                const uint32_t entry = entries[positions[i]];
                // The stored layout from x on (little-endian): x, y, polarity, zero bytes.
                const uint64_t coordinates = entry | (static_cast<uint64_t>(on[i]) << 32);
                std::memcpy(next, &block[i].timestamp, sizeof(int64_t));
                std::memcpy(next + offsetof(Event, x), &coordinates, sizeof(coordinates));
                // Only NOWHERE has the top bit set: rows end below 32768.
                static_assert(NOWHERE >> 31 == 1U);
                next += sizeof(Event) - (entry >> 31) * sizeof(Event);
            }
        }
        if (outside != 0) {
            return std::nullopt;
        }
        return static_cast<size_t>(next - first) / sizeof(Event);
    }

    [[noreturn]] void throwOutside(std::span<const Event> events) const {
        for (const Event &event : events) {
            if (event.x < 0 || event.y < 0 || event.x >= width_ || event.y >= height_) {
                throw std::out_of_range("Event at (" + std::to_string(event.x) + ", " + std::to_string(event.y) +
                                        ") lies outside the input's " + std::to_string(width_) + " x " +
                                        std::to_string(height_) + " pixels.");
            }
        }
        throw std::logic_error("No event outside the table.");
    }

    int32_t width_{0};
    int32_t height_{0};
    // Row by row, the entry of pixel (x, y) at y * width + x: where its events go, x in the low half.
    std::vector<uint32_t> entries_;
};

} // namespace ek::calibration
