#pragma once

// The event arithmetic of ek_crop_scale: which events lie in the region of interest and where they land after the
// shift to the region's corner and the optional rescaling.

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
    const int32_t lastColumn = area.lastColumn();
    const int32_t lastRow = area.lastRow();
    const auto width = static_cast<float>(area.width);
    const auto height = static_cast<float>(area.height);
    const auto resizeWidth = static_cast<float>(area.resizeWidth);
    const auto resizeHeight = static_cast<float>(area.resizeHeight);

    for (const Event &event : events) {
        if (event.x < area.offsetX || event.x > lastColumn || event.y < area.offsetY || event.y > lastRow) {
            continue;
        }
        int32_t x = event.x - area.offsetX;
        int32_t y = event.y - area.offsetY;
        if (area.resize) {
            x = static_cast<int32_t>(static_cast<float>(x) / width * resizeWidth);
            y = static_cast<int32_t>(static_cast<float>(y) / height * resizeHeight);
        }
        out.push_back(Event{event.timestamp, static_cast<int16_t>(x), static_cast<int16_t>(y), isOn(event), {}});
    }
}

} // namespace ek::geometry
