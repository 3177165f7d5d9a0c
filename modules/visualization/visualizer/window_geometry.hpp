#pragma once

// Where the frame window goes on the screen and where a frame goes inside the window. Both follow the options'
// arithmetic exactly: single-precision products, truncated toward zero.

#include <cstdint>

namespace ek {

struct PixelRect {
    int32_t x{0};
    int32_t y{0};
    int32_t width{0};
    int32_t height{0};

    bool operator==(const PixelRect &) const = default;
};

// The window in screen pixels from position and size given in per cent of the screen.
inline PixelRect windowPlacement(int32_t screenWidth, int32_t screenHeight, float positionXPercent,
                                 float positionYPercent, float widthPercent, float heightPercent) {
    const auto fraction = [](int32_t extent, float percent) {
        return static_cast<int32_t>(static_cast<float>(extent) * percent / 100.0f);
    };
    return {fraction(screenWidth, positionXPercent), fraction(screenHeight, positionYPercent),
            fraction(screenWidth, widthPercent), fraction(screenHeight, heightPercent)};
}

// The largest rectangle of the image's aspect ratio inside the area, centred on the axis it does not fill.
// An empty image has no place: the result is empty.
inline PixelRect letterbox(int32_t cols, int32_t rows, int32_t areaWidth, int32_t areaHeight) {
    if (cols <= 0 || rows <= 0) {
        return {};
    }
    // The height when the image fills the width.
    const auto height =
        static_cast<int32_t>(static_cast<float>(areaWidth) / static_cast<float>(cols) * static_cast<float>(rows));
    if (height <= areaHeight) {
        return {0, (areaHeight - height) / 2, areaWidth, height};
    }
    // Otherwise the width when the image fills the height.
    const auto width =
        static_cast<int32_t>(static_cast<float>(areaHeight) / static_cast<float>(rows) * static_cast<float>(cols));
    return {(areaWidth - width) / 2, 0, width, areaHeight};
}

} // namespace ek
