#pragma once

// Moving events through a per-pixel table: where lens undistortion or stereo rectification puts the centre of every
// pixel of a camera is computed once, when the calibration is loaded, and each event then costs one look-up.

#include "ek-processing/data/event.hpp"

#include <opencv2/core.hpp>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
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
        constexpr size_t BLOCK = 256;
        uint32_t moved[BLOCK];
        const size_t start = out.size();
        out.resize(start + events.size());
        const auto width = static_cast<uint32_t>(width_);
        const auto height = static_cast<uint32_t>(height_);
        const uint32_t *entries = entries_.data();
        auto *const first = reinterpret_cast<unsigned char *>(out.data() + start);
        auto *next = first;
        uint32_t outside = 0;
        for (size_t blockStart = 0; blockStart < events.size(); blockStart += BLOCK) {
            const Event *block = events.data() + blockStart;
            const size_t count = std::min(BLOCK, events.size() - blockStart);
            // The look-ups of a block first, independent of each other, so that many are under way at once.
            for (size_t i = 0; i < count; i++) {
                // Unsigned: a negative coordinate is as far out as one beyond the size.
                const auto x = static_cast<uint32_t>(static_cast<int32_t>(block[i].x));
                const auto y = static_cast<uint32_t>(static_cast<int32_t>(block[i].y));
                const uint32_t inside = static_cast<uint32_t>(x < width) & static_cast<uint32_t>(y < height);
                outside |= inside ^ 1U;
                // An event outside reads entry 0 and goes nowhere.
                moved[i] = entries[(y * width + x) * inside] | (inside - 1U);
            }
            // Then every event is written; one that goes nowhere is overwritten by the next.
            for (size_t i = 0; i < count; i++) {
                // The stored layout from x on (little-endian): x, y, polarity, zero bytes.
                const uint64_t coordinates = moved[i] | (static_cast<uint64_t>(isOn(block[i])) << 32);
                std::memcpy(next, &block[i].timestamp, sizeof(int64_t));
                std::memcpy(next + offsetof(Event, x), &coordinates, sizeof(coordinates));
                next += sizeof(Event) * static_cast<size_t>(moved[i] != NOWHERE);
            }
        }
        out.resize(start + static_cast<size_t>(next - first) / sizeof(Event));
        if (outside != 0) {
            out.resize(start);
            throwOutside(events);
        }
    }

private:
    // OUTSIDE as stored: x and y as 16-bit halves of one word.
    static constexpr uint32_t NOWHERE = 0xFFFF'FFFFU;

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
