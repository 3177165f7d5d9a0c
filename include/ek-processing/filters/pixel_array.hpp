#pragma once

// The pixel array that a filter's per-pixel tables cover. A producer that sends events outside the size it declared
// must not reach those tables: such events are refused here, and the first one is kept for a single warning.

#include "ek-processing/data/event.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

namespace ek {

class PixelArray {
public:
    // Negative sizes (a size that did not fit its 16-bit field, say) give an array that admits nothing.
    PixelArray(int32_t sizeX, int32_t sizeY) : sizeX_(std::max(sizeX, 0)), sizeY_(std::max(sizeY, 0)) {}

    int32_t sizeX() const noexcept { return sizeX_; }
    int32_t sizeY() const noexcept { return sizeY_; }
    size_t pixels() const noexcept { return static_cast<size_t>(sizeX_) * static_cast<size_t>(sizeY_); }

    // The sizes by value, for a loop over a packet: the loop's stores to its tables cannot alias a local copy, so the
    // compiler keeps the sizes in registers.
    struct Bounds {
        uint32_t sizeX;
        uint32_t sizeY;

        // A negative coordinate, widened, turns into a value above any size.
        bool contains(const Event &event) const noexcept {
            return static_cast<uint32_t>(int32_t{event.x}) < sizeX && static_cast<uint32_t>(int32_t{event.y}) < sizeY;
        }
    };

    Bounds bounds() const noexcept { return {static_cast<uint32_t>(sizeX_), static_cast<uint32_t>(sizeY_)}; }

    bool contains(const Event &event) const noexcept { return bounds().contains(event); }

    // Whether the event may touch the tables; the first refused event is remembered for warningOnce().
    bool admit(const Event &event) noexcept {
        if (contains(event)) {
            return true;
        }
        if (!firstOutside_) {
            firstOutside_ = event;
        }
        return false;
    }

    // The warning about the first refused event, once per array (so once per module start).
    std::optional<std::string> warningOnce() {
        if (!firstOutside_ || warned_) {
            return std::nullopt;
        }
        warned_ = true;
        return fmt::format("Dropping events outside the {:d}x{:d} pixel array of the input, the first at x={:d}, "
                           "y={:d}, ts={:d}.",
                           sizeX_, sizeY_, firstOutside_->x, firstOutside_->y, firstOutside_->timestamp);
    }

private:
    int32_t sizeX_;
    int32_t sizeY_;
    std::optional<Event> firstOutside_;
    bool warned_{false};
};

} // namespace ek
