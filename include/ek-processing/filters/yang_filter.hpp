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
#include <cstdint>
#include <span>
#include <vector>

namespace ek {

class YangFilter {
public:
    // `lParam` is used as given until the first configure(), as the module's first configuration always comes first.
    YangFilter(int32_t sizeX, int32_t sizeY, uint8_t lParam)
        : array_(sizeX, sizeY), densityMatrix_(array_.pixels()), lParam_(lParam) {}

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
        KeptEvents output(kept, events.size());
        for (const Event &event : events) {
            if (!array_.admit(event)) {
                continue;
            }
            output.offer(event, density(event) >= threshold_);
            densityMatrix_[cellIndex(event.x, event.y)] = {static_cast<uint32_t>(event.timestamp), event.polarity};
        }
    }

    // The event's density against the matrix as it stands; the event must lie within the pixel array.
    uint8_t density(const Event &event) const noexcept {
        const int32_t reach = (static_cast<int32_t>(lParam_) - 1) / 2 - 1;
        const int32_t x0 = event.x - reach;
        const int32_t y0 = event.y - reach;
        if (x0 < 0 || y0 < 0) {
            return 0;
        }
        // Compared on the low 32 bits, modulo 2^32: a never-written cell (time 0) never qualifies.
        const uint32_t limit = static_cast<uint32_t>(event.timestamp) - static_cast<uint32_t>(deltaT_);
        const int32_t side = lParam_;
        // Cells beyond the right or bottom border are skipped; the scan goes column by column, the row fastest.
        const int32_t columnEnd = std::min(x0 + side, array_.sizeX());
        const int32_t rowEnd = std::min(y0 + side, array_.sizeY());
        uint8_t density = 0;
        uint8_t run = 0;
        for (int32_t column = x0; column < columnEnd; column++) {
            const Cell *cells = &densityMatrix_[cellIndex(column, 0)];
            // The first row closes the run before it and opens a new one; branch-free, as qualifying is random.
            const bool first = qualifies(cells[y0], event.polarity, limit);
            density = first ? std::max(density, run) : density;
            run = first ? uint8_t{1} : run;
            for (int32_t row = y0 + 1; row < rowEnd; row++) {
                run = static_cast<uint8_t>(run + (qualifies(cells[row], event.polarity, limit) ? 1 : 0));
            }
        }
        return density;
    }

    PixelArray &pixelArray() noexcept { return array_; }

private:
    struct Cell {
        // Low 32 bits of the timestamp, µs.
        uint32_t time{0};
        bool polarity{false};
    };

    static bool qualifies(const Cell &cell, bool polarity, uint32_t limit) noexcept {
        return (cell.polarity == polarity) & (limit < cell.time);
    }

    // Column by column.
    size_t cellIndex(int32_t x, int32_t y) const noexcept {
        return static_cast<size_t>(x) * static_cast<size_t>(array_.sizeY()) + static_cast<size_t>(y);
    }

    PixelArray array_;
    std::vector<Cell> densityMatrix_;
    int32_t deltaT_{0};
    uint8_t lParam_{0};
    uint8_t threshold_{0};
};

} // namespace ek
