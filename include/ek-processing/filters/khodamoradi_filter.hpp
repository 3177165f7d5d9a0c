#pragma once

// The Khodamoradi noise filter: an event passes when enough recent events of its polarity were seen next to it. The
// memory is one cell per column and one per row (the last event seen there), not one per pixel, so each event is
// judged by six cells.

#include "ek-processing/data/event.hpp"
#include "ek-processing/filters/kept_events.hpp"
#include "ek-processing/filters/pixel_array.hpp"

#include <algorithm>
#include <bit>
#include <cstdint>
#include <initializer_list>
#include <span>
#include <vector>

namespace ek {

class KhodamoradiFilter {
public:
    KhodamoradiFilter(int32_t sizeX, int32_t sizeY)
        : array_(sizeX, sizeY), columnMemory_(static_cast<size_t>(array_.sizeX()) + 2, Cell{}),
          rowMemory_(static_cast<size_t>(array_.sizeY()) + 2, Cell{}) {
        // A cell beyond each end of both memories stands for the missing neighbour at the border; its key
        // matches no pixel, so it never supports and the lookup needs no border test.
        for (std::vector<Cell> *memory : {&columnMemory_, &rowMemory_}) {
            memory->front().key = BORDER;
            memory->back().key = BORDER;
        }
    }

    // Time starts anew (a player moved back): both memories hold no event, as after construction.
    void startAnew() {
        for (std::vector<Cell> *memory : {&columnMemory_, &rowMemory_}) {
            std::fill(memory->begin() + 1, memory->end() - 1, Cell{});
        }
    }

    // Neither memory is cleared: only the window and the required count change.
    void setParameters(int32_t deltaT, uint64_t supporters) noexcept {
        deltaT_ = deltaT;
        supporters_ = supporters;
    }

    // Appends the passing events to `kept`. Dropped events are recorded as well; events outside the pixel array are
    // neither kept nor recorded.
    void filter(std::span<const Event> events, std::vector<Event> &kept) {
        // Locals, so that the stores to the memories do not make the compiler reload them for every event.
        const PixelArray::Bounds inside = array_.bounds();
        Cell *columnMemory = columnMemory_.data();
        Cell *rowMemory = rowMemory_.data();
        const int32_t deltaT = deltaT_;
        const uint64_t supporters = supporters_;
        KeptEvents output(kept, events.size());
        for (const Event &event : events) {
            if (!inside.contains(event) && !array_.admit(event)) {
                continue;
            }
            output.offer(event, supporterCount(columnMemory, rowMemory, event, deltaT) >= supporters);
            columnMemory[static_cast<size_t>(event.x) + 1] = {event.timestamp, key(event.y, event.polarity)};
            rowMemory[static_cast<size_t>(event.y) + 1] = {event.timestamp, key(event.x, event.polarity)};
        }
    }

    // Events must lie within the pixel array.
    uint64_t supporterCount(const Event &event) const noexcept {
        return supporterCount(columnMemory_.data(), rowMemory_.data(), event, deltaT_);
    }

    PixelArray &pixelArray() noexcept { return array_; }

private:
    struct Cell {
        int64_t timestamp{0};
        // The row of a column's last event (the column of a row's last event) and its polarity, as key() makes it.
        uint32_t key{0};
    };

    static uint64_t supporterCount(const Cell *columnMemory, const Cell *rowMemory, const Event &event,
                                   int32_t deltaT) noexcept {
        // Memory index i + 1 holds column or row i. An earlier event at a diagonal or direct neighbour can be the
        // last of both its column and its row, and then counts twice. Whether a cell supports is close to random,
        // so the six tests are added up without a branch.
        const Cell *columns = &columnMemory[static_cast<size_t>(event.x)];
        const Cell *rows = &rowMemory[static_cast<size_t>(event.y)];
        const int64_t timestamp = event.timestamp;
        const uint32_t belowRow = key(event.y - 1, event.polarity);
        const uint32_t belowColumn = key(event.x - 1, event.polarity);
        return supports<true>(columns[0], timestamp, belowRow, deltaT) +
               supports<false>(columns[1], timestamp, belowRow, deltaT) +
               supports<true>(columns[2], timestamp, belowRow, deltaT) +
               supports<true>(rows[0], timestamp, belowColumn, deltaT) +
               supports<false>(rows[1], timestamp, belowColumn, deltaT) +
               supports<true>(rows[2], timestamp, belowColumn, deltaT);
    }

    static uint32_t key(int32_t coordinate, bool polarity) noexcept {
        return static_cast<uint32_t>(coordinate) * 2U + (polarity ? 1U : 0U);
    }

    // Whether the cell holds a recent event of the same polarity at coordinate - 1, coordinate + 1 or, when
    // `ownCoordinate`, at coordinate itself, `below` being the key of coordinate - 1 with the event's polarity. Such a
    // stored key lies 0, 4 or (the own coordinate) 2 above it; any other key, of the other polarity or elsewhere,
    // lies an odd number or more than 4 above, modulo 2^32.
    template <bool ownCoordinate>
    static uint64_t supports(const Cell &cell, int64_t timestamp, uint32_t below, int32_t deltaT) noexcept {
        const int64_t age =
            static_cast<int64_t>(static_cast<uint64_t>(timestamp) - static_cast<uint64_t>(cell.timestamp));
        const uint32_t above = cell.key - below;
        // Rotated, an even distance halves and an odd one gets the top bit. Both tests end in the sign of a 64-bit
        // difference rather than in a flag: the compiler spills flags as bytes and reloads them wider, which stalls.
        const uint64_t near =
            ownCoordinate ? (uint64_t{std::rotr(above, 1)} - 3U) >> 63U : (uint64_t{above & ~uint32_t{4}} - 1U) >> 63U;
        return (age <= deltaT) ? near : 0;
    }

    // Key of the cells beyond the ends: no key of a 16-bit coordinate lies 4 or less below it.
    static constexpr uint32_t BORDER = 0x40000000;

    PixelArray array_;
    std::vector<Cell> columnMemory_;
    std::vector<Cell> rowMemory_;
    int32_t deltaT_{0};
    uint64_t supporters_{0};
};

} // namespace ek
