#pragma once

// The event arithmetic of ek_crop_scale: which events lie in the region of interest and where they land after the
// shift to the region's corner and the optional rescaling.

#include "ek-processing/core/transform_events.hpp"
#include "ek-processing/data/event.hpp"

#include <cstdint>
#include <span>
#include <vector>

namespace ek::geometry {

struct CropScaleArea {
    int32_t offsetX{0};
    int32_t offsetY{0};
    int32_t width{1};
    int32_t height{1};
    bool resize{false};
    int32_t resizeWidth{1};
    int32_t resizeHeight{1};

    // Inclusive.
    int32_t lastColumn() const noexcept { return offsetX + width - 1; }
    int32_t lastRow() const noexcept { return offsetY + height - 1; }
};

// Appends the events inside the area to `out`, in order, moved to the area's corner and rescaled; polarity becomes
// 0 or 1. The scale divides first and multiplies then, in single precision, truncating: 7 of 12 columns rescaled
// to 108 is column 62, as 7 / 12 rounds down in single precision.
inline void cropScaleEvents(std::span<const Event> events, const CropScaleArea &area, std::vector<Event> &out) {
    // Relative to the area's corner: unsigned, a coordinate left of or above the area is as far out as one beyond it,
    // and one test per axis decides.
    const auto width = static_cast<uint32_t>(area.width);
    const auto height = static_cast<uint32_t>(area.height);
    const auto column = [&area](int16_t x) { return static_cast<int32_t>(x) - area.offsetX; };
    const auto row = [&area](int16_t y) { return static_cast<int32_t>(y) - area.offsetY; };
    const auto inside = [=](int32_t x, int32_t y) {
        return (static_cast<uint32_t>(x) < width) & (static_cast<uint32_t>(y) < height);
    };
    if (!area.resize) {
        placeEvents(events, out, [&](int16_t eventX, int16_t eventY) {
            const int32_t x = column(eventX);
            const int32_t y = row(eventY);
            return EventPlace{x, y, static_cast<int32_t>(inside(x, y))};
        });
        return;
    }

    const auto widthF = static_cast<float>(area.width);
    const auto heightF = static_cast<float>(area.height);
    const auto resizeWidth = static_cast<float>(area.resizeWidth);
    const auto resizeHeight = static_cast<float>(area.resizeHeight);
    placeEvents(events, out, [&](int16_t eventX, int16_t eventY) {
        const int32_t x = column(eventX);
        const int32_t y = row(eventY);
        const int32_t kept = static_cast<int32_t>(inside(x, y));
        // A dropped event is scaled from 0, so that no conversion leaves the integer range.
        const float scaledX = static_cast<float>(x * kept) / widthF * resizeWidth;
        const float scaledY = static_cast<float>(y * kept) / heightF * resizeHeight;
        return EventPlace{static_cast<int32_t>(scaledX), static_cast<int32_t>(scaledY), kept};
    });
}

} // namespace ek::geometry
