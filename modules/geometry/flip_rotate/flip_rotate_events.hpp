#pragma once

// The event arithmetic of ek_flip_rotate: mirroring in the pixel area and rotation about the area's centre, in
// single precision with truncation, so the results do not depend on the compiler (built without fused
// multiply-add).

#include "ek-processing/core/transform_events.hpp"
#include "ek-processing/data/event.hpp"

#include <bit>
#include <cmath>
#include <cstdint>
#include <span>
#include <vector>

namespace ek::geometry {

struct FlipRotation {
    // The pixel area.
    int32_t width{0};
    int32_t height{0};
    bool flipHorizontally{false};
    bool flipVertically{false};
    // Degrees; positive turns the picture clockwise as displayed (y down).
    float angle{0.0f};
    float cosine{1.0f};
    float sine{0.0f};
    // Half the size, not the middle pixel's centre.
    float centreX{0.0f};
    float centreY{0.0f};

    FlipRotation() = default;

    FlipRotation(int32_t areaWidth, int32_t areaHeight, bool horizontally, bool vertically, float degrees)
        : width(areaWidth), height(areaHeight), flipHorizontally(horizontally), flipVertically(vertically),
          angle(degrees), centreX(static_cast<float>(areaWidth) * 0.5f),
          centreY(static_cast<float>(areaHeight) * 0.5f) {
        const float radians = degrees * 3.1415927f / 180.0f;
        cosine = std::cos(radians);
        sine = std::sin(radians);
    }

    // Any non-zero angle, and NaN, rotates.
    bool rotates() const noexcept { return angle != 0.0f; }
};

namespace detail {

// The value when kept, else 0, selected on the bits: no branch, and NaN or infinity never reaches a conversion.
inline float keptOrZero(float value, bool kept) noexcept {
    return std::bit_cast<float>(std::bit_cast<uint32_t>(value) & (0U - static_cast<uint32_t>(kept)));
}

} // namespace detail

// Appends the flipped and rotated events to `out`, in order; events rotated out of the area are dropped, flipped
// events at angle 0 pass unchecked. Polarity becomes 0 or 1.
inline void flipRotateEvents(std::span<const Event> events, const FlipRotation &transform, std::vector<Event> &out) {
    const int32_t lastColumn = transform.width - 1;
    const int32_t lastRow = transform.height - 1;
    const bool flipX = transform.flipHorizontally;
    const bool flipY = transform.flipVertically;
    // Mirrored in 16 bits, as coordinates are stored.
    const auto flippedX = [=](int16_t x) -> int16_t { return flipX ? static_cast<int16_t>(lastColumn - x) : x; };
    const auto flippedY = [=](int16_t y) -> int16_t { return flipY ? static_cast<int16_t>(lastRow - y) : y; };
    if (!transform.rotates()) {
        placeEvents(events, out, [&](int16_t eventX, int16_t eventY) {
            return EventPlace{flippedX(eventX), flippedY(eventY), 1};
        });
        return;
    }

    const float c = transform.cosine;
    const float s = transform.sine;
    const float cx = transform.centreX;
    const float cy = transform.centreY;
    const auto width = static_cast<float>(transform.width);
    const auto height = static_cast<float>(transform.height);
    placeEvents(events, out, [&](int16_t eventX, int16_t eventY) {
        const float dx = static_cast<float>(flippedX(eventX)) - cx;
        const float dy = static_cast<float>(flippedY(eventY)) - cy;
        const float x = c * dx - s * dy + cx;
        const float y = s * dx + c * dy + cy;
        // Truncated toward zero, a coordinate is a pixel of the area exactly when it lies in (-1, size); NaN never
        // does.
        const bool inside = (x > -1.0f) & (x < width) & (y > -1.0f) & (y < height);
        return EventPlace{static_cast<int32_t>(detail::keptOrZero(x, inside)),
                          static_cast<int32_t>(detail::keptOrZero(y, inside)), static_cast<int32_t>(inside)};
    });
}

} // namespace ek::geometry
