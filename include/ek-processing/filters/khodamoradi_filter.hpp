#pragma once

// The Khodamoradi noise filter: an event passes when enough recent events of its polarity were seen next to it. The
// memory is one cell per column and one per row (the last event seen there), not one per pixel, so each event is
// judged by six cells.

#include "ek-processing/data/event.hpp"
#include "ek-processing/filters/kept_events.hpp"
#include "ek-processing/filters/pixel_array.hpp"

#include <cstdint>
#include <span>
#include <vector>

namespace ek {

class KhodamoradiFilter {
public:
    KhodamoradiFilter(int32_t sizeX, int32_t sizeY)
        : array_(sizeX, sizeY), columnMemory_(static_cast<size_t>(array_.sizeX())),
          rowMemory_(static_cast<size_t>(array_.sizeY())) {}

    // Neither memory is cleared: only the window and the required count change.
    void setParameters(int32_t deltaT, uint64_t supporters) noexcept {
        deltaT_ = deltaT;
        supporters_ = supporters;
    }

    // Appends the passing events to `kept`. Dropped events are recorded as well; events outside the pixel array are
    // neither kept nor recorded.
    void filter(std::span<const Event> events, std::vector<Event> &kept) {
        KeptEvents output(kept, events.size());
        for (const Event &event : events) {
            if (!array_.admit(event)) {
                continue;
            }
            output.offer(event, supporterCount(event) >= supporters_);
            columnMemory_[static_cast<size_t>(event.x)] = {event.timestamp, event.polarity,
                                                           static_cast<uint16_t>(event.y)};
            rowMemory_[static_cast<size_t>(event.y)] = {event.timestamp, event.polarity,
                                                        static_cast<uint16_t>(event.x)};
        }
    }

    // Events must lie within the pixel array.
    uint64_t supporterCount(const Event &event) const noexcept {
        const int32_t x = event.x;
        const int32_t y = event.y;
        const int32_t lastX = array_.sizeX() - 1;
        const int32_t lastY = array_.sizeY() - 1;
        uint64_t count = 0;
        // An earlier event at a diagonal or direct neighbour can be the last of both its column and its row, and
        // then counts twice.
        if (x > 0) {
            count += supports(columnMemory_[static_cast<size_t>(x - 1)], event, y, lastY, true);
        }
        count += supports(columnMemory_[static_cast<size_t>(x)], event, y, lastY, false);
        if (x < lastX) {
            count += supports(columnMemory_[static_cast<size_t>(x + 1)], event, y, lastY, true);
        }
        if (y > 0) {
            count += supports(rowMemory_[static_cast<size_t>(y - 1)], event, x, lastX, true);
        }
        count += supports(rowMemory_[static_cast<size_t>(y)], event, x, lastX, false);
        if (y < lastY) {
            count += supports(rowMemory_[static_cast<size_t>(y + 1)], event, x, lastX, true);
        }
        return count;
    }

    PixelArray &pixelArray() noexcept { return array_; }

private:
    struct Cell {
        int64_t timestamp{0};
        bool polarity{false};
        // The row of a column's last event, the column of a row's last event.
        uint16_t coordinate{0};
    };

    // Whether the cell holds a recent event of the same polarity at coordinate - 1, coordinate + 1 (within the
    // array) or, when `ownCoordinate`, at the event's coordinate itself.
    bool supports(const Cell &cell, const Event &event, int32_t coordinate, int32_t last,
                  bool ownCoordinate) const noexcept {
        const int64_t age =
            static_cast<int64_t>(static_cast<uint64_t>(event.timestamp) - static_cast<uint64_t>(cell.timestamp));
        if (age > deltaT_ || cell.polarity != event.polarity) {
            return false;
        }
        const int32_t stored = cell.coordinate;
        return (coordinate > 0 && stored == coordinate - 1) || (ownCoordinate && stored == coordinate) ||
               (coordinate < last && stored == coordinate + 1);
    }

    PixelArray array_;
    std::vector<Cell> columnMemory_;
    std::vector<Cell> rowMemory_;
    int32_t deltaT_{0};
    uint64_t supporters_{0};
};

} // namespace ek
