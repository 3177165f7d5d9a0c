#pragma once

// The event arithmetic of ek_flip_rotate: mirroring in the pixel area and rotation about the area's centre, in
// single precision with truncation, so the results do not depend on the compiler (built without fused
// multiply-add).

#include "ek-processing/data/event.hpp"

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

// A rotated coordinate as a pixel index, when it is one of the area's: converting a non-finite value, or one out of
// the integer range, would be undefined.
inline bool pixelIndex(float coordinate, int32_t size, int16_t &index) noexcept {
    if (!(coordinate >= -2147483648.0f && coordinate < 2147483648.0f)) {
        return false;
    }
    const auto truncated = static_cast<int32_t>(coordinate);
    if (truncated < 0 || truncated >= size) {
        return false;
    }
    index = static_cast<int16_t>(truncated);
    return true;
}

} // namespace detail

// Appends the flipped and rotated events to `out`, in order; events rotated out of the area are dropped, flipped
// events at angle 0 pass unchecked. Polarity becomes 0 or 1.
inline void flipRotateEvents(std::span<const Event> events, const FlipRotation &transform, std::vector<Event> &out) {
    const bool rotates = transform.rotates();
    const float c = transform.cosine;
    const float s = transform.sine;
    const float cx = transform.centreX;
    const float cy = transform.centreY;

    for (const Event &event : events) {
        // Mirrored in 16 bits, as coordinates are stored.
        int16_t x = event.x;
        int16_t y = event.y;
        if (transform.flipHorizontally) {
            x = static_cast<int16_t>(transform.width - 1 - x);
        }
        if (transform.flipVertically) {
            y = static_cast<int16_t>(transform.height - 1 - y);
        }

        if (rotates) {
            const float dx = static_cast<float>(x) - cx;
            const float dy = static_cast<float>(y) - cy;
            const float rotatedX = c * dx - s * dy + cx;
            const float rotatedY = s * dx + c * dy + cy;
            if (!detail::pixelIndex(rotatedX, transform.width, x) ||
                !detail::pixelIndex(rotatedY, transform.height, y)) {
                continue;
            }
        }
        out.push_back(Event{event.timestamp, x, y, isOn(event), {}});
    }
}

} // namespace ek::geometry
