#pragma once

// The Yang noise filter: every pixel keeps the time and polarity of its last event in a density matrix; an event
// passes when the density found in an L x L window of the matrix near it reaches a threshold.
//
// The window reaches (L - 3) / 2 pixels left of and above the event and (L + 1) / 2 right of and below it, and the
// density is the largest run of qualifying cells closed by a qualifying cell of the window's first row (so nine
// qualifying cells of a 3 x 3 window give 3). Streams filtered by earlier versions depend on both; keep them.

#include "ek-processing/data/event.hpp"
#include "ek-processing/filters/kept_events.hpp"
#include "ek-processing/filters/pixel_array.hpp"

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace ek {

class YangFilter {
public:
    // `lParam` is used as given until the first configure(), as the module's first configuration always comes first.
    YangFilter(int32_t sizeX, int32_t sizeY, uint8_t lParam)
        : array_(sizeX, sizeY), densityMatrix_{std::vector<uint32_t>(array_.pixels()),
                                               std::vector<uint32_t>(array_.pixels())},
          lParam_(lParam) {}

    // Loads the options; the matrix is kept. Returns whether an even L had to be lowered to the next odd value.
    bool configure(int32_t deltaT, int32_t lParam, int32_t threshold) {
        deltaT_ = deltaT;
        lParam_ = static_cast<uint8_t>(lParam);
        // The density is held in 8 bits, so a threshold above 255 cannot be met: clamp rather than let it wrap to a
        // threshold that every event meets.
        threshold_ = static_cast<uint8_t>(std::clamp(threshold, 0, 255));
        const bool even = (lParam_ % 2) == 0;
        if (even) {
            lParam_ = static_cast<uint8_t>(lParam_ - 1);
        }
        return even;
    }

    uint8_t lParam() const noexcept { return lParam_; }
    uint8_t threshold() const noexcept { return threshold_; }

    // Appends the passing events to `kept`. Every event inside the pixel array is recorded, passing or not.
    void filter(std::span<const Event> events, std::vector<Event> &kept) {
        // Locals, so that the stores to the matrix do not make the compiler reload them for every event.
        const PixelArray::Bounds inside = array_.bounds();
        const Window window = this->window();
        const std::array<uint32_t *, 2> matrix{densityMatrix_[0].data(), densityMatrix_[1].data()};
        const uint8_t threshold = threshold_;
        KeptEvents output(kept, events.size());
        for (const Event &event : events) {
            if (!inside.contains(event) && !array_.admit(event)) {
                continue;
            }
            const bool polarity = event.polarity;
            output.offer(event, density(window, matrix[polarity ? 1 : 0], event) >= threshold);
            const size_t cell = window.cellIndex(event.x, event.y);
            matrix[polarity ? 1 : 0][cell] = static_cast<uint32_t>(event.timestamp);
            matrix[polarity ? 0 : 1][cell] = 0;
        }
    }

    // The event's density against the matrix as it stands; the event must lie within the pixel array.
    uint8_t density(const Event &event) const noexcept {
        return density(window(), densityMatrix_[event.polarity ? 1 : 0].data(), event);
    }

    PixelArray &pixelArray() noexcept { return array_; }

private:
    // What a density scan needs, by value.
    struct Window {
        int32_t sizeX;
        int32_t sizeY;
        int32_t side;
        int32_t deltaT;

        // Column by column.
        size_t cellIndex(int32_t x, int32_t y) const noexcept {
            return static_cast<size_t>(x) * static_cast<size_t>(sizeY) + static_cast<size_t>(y);
        }
    };

    Window window() const noexcept { return {array_.sizeX(), array_.sizeY(), lParam_, deltaT_}; }

    // `matrix` is the table of the event's polarity.
    static uint8_t density(const Window &window, const uint32_t *matrix, const Event &event) noexcept {
        const int32_t reach = (window.side - 1) / 2 - 1;
        const int32_t x0 = event.x - reach;
        const int32_t y0 = event.y - reach;
        if (x0 < 0 || y0 < 0) {
            return 0;
        }
        // Compared on the low 32 bits, modulo 2^32: a never-written cell (time 0) never qualifies.
        const uint32_t limit = static_cast<uint32_t>(event.timestamp) - static_cast<uint32_t>(window.deltaT);
        // Cells beyond the right or bottom border are skipped; the scan goes column by column, the row fastest.
        const int32_t columnEnd = std::min(x0 + window.side, window.sizeX);
        const int32_t rowEnd = std::min(y0 + window.side, window.sizeY);
        if (y0 >= rowEnd) {
            return 0;
        }
        uint8_t density = 0;
        uint8_t run = 0;
        for (int32_t column = x0; column < columnEnd; column++) {
            const uint32_t *cells = matrix + window.cellIndex(column, 0);
            // The first row closes the run before it and opens a new one; branch-free, as qualifying is random.
            const bool first = limit < cells[y0];
            density = first ? std::max(density, run) : density;
            run = first ? uint8_t{1} : run;
            // Counted wide and added modulo 256, as adding one cell at a time to the 8-bit run would.
            uint32_t below = 0;
            for (int32_t row = y0 + 1; row < rowEnd; row++) {
                below += (limit < cells[row]) ? 1U : 0U;
            }
            run = static_cast<uint8_t>(run + below);
        }
        return density;
    }

    PixelArray array_;
    // The matrix split by polarity: a cell holds the low 32 bits of its pixel's last timestamp in the table of that
    // event's polarity and 0 in the other, so a cell qualifies when the time in the event's table lies after the
    // limit, and 0, like a never-written cell, never does.
    std::array<std::vector<uint32_t>, 2> densityMatrix_;
    int32_t deltaT_{0};
    uint8_t lParam_{0};
    uint8_t threshold_{0};
};

} // namespace ek
