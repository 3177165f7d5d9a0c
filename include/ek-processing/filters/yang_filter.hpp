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

    // Time starts anew (a player moved back): no pixel has a last event, as after construction.
    void startAnew() {
        for (std::vector<uint32_t> &matrix : densityMatrix_) {
            std::fill(matrix.begin(), matrix.end(), 0U);
        }
    }

    uint8_t lParam() const noexcept { return lParam_; }
    uint8_t threshold() const noexcept { return threshold_; }

    // Appends the passing events to `kept`. Every event inside the pixel array is recorded, passing or not.
    void filter(std::span<const Event> events, std::vector<Event> &kept) {
        // The default window has its own loop, with the scan unrolled.
        lParam_ == 3 ? filterEvents<3>(events, kept) : filterEvents<0>(events, kept);
    }

    // The event's density against the matrix as it stands; the event must lie within the pixel array.
    uint8_t density(const Event &event) const noexcept {
        return density<0>(window(), densityMatrix_[event.polarity ? 1 : 0].data(), event);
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

    // How many events ahead the matrix is fetched.
    static constexpr size_t LOOKAHEAD = 16;

    // The matrix is larger than the closer caches and events of a noisy stream land anywhere on it: the loop asks
    // for the window of a later event, and the cell it records, while it judges the current one.
    // Always inlined: a function that only prefetches counts as one without effect, and the compiler drops its
    // calls.
    [[gnu::always_inline]] static void fetch(const Window &window, const std::array<uint32_t *, 2> &matrix,
                                             const Event &later) noexcept {
        // Addresses only: for an event outside the array they point anywhere, and a prefetch never faults.
        const auto address = [&](bool polarity, intptr_t x, intptr_t y) {
            return reinterpret_cast<const void *>(reinterpret_cast<uintptr_t>(matrix[polarity ? 1 : 0]) +
                                                  static_cast<uintptr_t>(x * window.sizeY + y) * sizeof(uint32_t));
        };
        const bool polarity = later.polarity;
        const intptr_t reach = (window.side - 1) / 2 - 1;
        const intptr_t y0 = later.y - reach;
        for (intptr_t column = later.x - reach; column < later.x - reach + window.side; column++) {
            __builtin_prefetch(address(polarity, column, y0));
            __builtin_prefetch(address(polarity, column, y0 + window.side - 1));
        }
        __builtin_prefetch(address(!polarity, later.x, later.y));
    }

    // `fixedSide`: the window's side when known at compile time, else 0.
    template <int fixedSide>
    void filterEvents(std::span<const Event> events, std::vector<Event> &kept) {
        // Locals, so that the stores to the matrix do not make the compiler reload them for every event.
        const PixelArray::Bounds inside = array_.bounds();
        const Window window = this->window();
        const std::array<uint32_t *, 2> matrix{densityMatrix_[0].data(), densityMatrix_[1].data()};
        const uint8_t threshold = threshold_;
        KeptEvents output(kept, events.size());
        for (size_t next = 0; next < events.size(); next++) {
            if (next + LOOKAHEAD < events.size()) {
                fetch(window, matrix, events[next + LOOKAHEAD]);
            }
            const Event &event = events[next];
            if (!inside.contains(event) && !array_.admit(event)) {
                continue;
            }
            const bool polarity = event.polarity;
            output.offer(event, density<fixedSide>(window, matrix[polarity ? 1 : 0], event) >= threshold);
            const size_t cell = window.cellIndex(event.x, event.y);
            matrix[polarity ? 1 : 0][cell] = static_cast<uint32_t>(event.timestamp);
            matrix[polarity ? 0 : 1][cell] = 0;
        }
    }

    // `matrix` is the table of the event's polarity. With `fixedSide`, a window that crosses the right or bottom
    // border takes the general scan.
    template <int fixedSide>
    static uint8_t density(const Window &window, const uint32_t *matrix, const Event &event) noexcept {
        const int32_t side = fixedSide != 0 ? fixedSide : window.side;
        const int32_t reach = (side - 1) / 2 - 1;
        const int32_t x0 = event.x - reach;
        const int32_t y0 = event.y - reach;
        if (x0 < 0 || y0 < 0) {
            return 0;
        }
        // Cells beyond the right or bottom border are skipped; the scan goes column by column, the row fastest.
        int32_t columns = std::min(side, window.sizeX - x0);
        int32_t rows = std::min(side, window.sizeY - y0);
        if constexpr (fixedSide != 0) {
            if (columns != fixedSide || rows != fixedSide) {
                return density<0>(window, matrix, event);
            }
            columns = fixedSide;
            rows = fixedSide;
        }
        if (rows <= 0) {
            return 0;
        }
        // Compared on the low 32 bits, modulo 2^32: a never-written cell (time 0) never qualifies.
        const uint32_t limit = static_cast<uint32_t>(event.timestamp) - static_cast<uint32_t>(window.deltaT);
        // Both held in 32 bits and kept to 8 (the run wraps modulo 256, as an 8-bit count would).
        uint32_t density = 0;
        uint32_t run = 0;
        const uint32_t *cells = matrix + window.cellIndex(x0, y0);
        for (int32_t column = 0; column < columns; column++, cells += window.sizeY) {
            // The first row closes the run before it and opens a new one; in arithmetic, as qualifying is random
            // and the compiler would branch on a condition.
            const uint32_t first = 0U - ((limit < cells[0]) ? 1U : 0U);
            density = std::max(density, run & first);
            run = (run & ~first) | (first & 1U);
            uint32_t below = 0;
            for (int32_t row = 1; row < rows; row++) {
                below += (limit < cells[row]) ? 1U : 0U;
            }
            run = (run + below) & 0xFFU;
        }
        return static_cast<uint8_t>(density);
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
