#pragma once

// The text form of the colour-filter patterns (ek::PixelArrangement) for messages, and the Bayer key of an image's
// first pixel, which depends on where the image starts within the sensor's pattern.

#include "ek-processing/io/camera/enumeration_text.hpp"

#include "ek-sdk/inputs_outputs.hpp"

#include <fmt/ostream.h>

#include <array>
#include <cstdint>
#include <ostream>
#include <string_view>

namespace ek {

inline std::string_view pixelArrangementName(const PixelArrangement arrangement) noexcept {
    static constexpr std::array<std::string_view, 5> NAMES{"MONO", "RGBG", "GRGB", "GBGR", "BGRG"};
    return io::camera::enumerationText(arrangement, NAMES);
}

inline std::ostream &operator<<(std::ostream &out, const PixelArrangement arrangement) {
    return out << pixelArrangementName(arrangement);
}

// Bayer key (0 none, 1 to 4) of an image's first pixel, by arrangement × 4 + (first row odd) × 2 + (first column
// odd): moving the start by one pixel within the 2 × 2 cell changes which colour it sees.
inline constexpr std::array<uint8_t, 20> PIXEL_COLOR_KEYS{
    0, 0, 0, 0, // MONO
    1, 2, 4, 3, // RGBG
    2, 1, 3, 4, // GRGB
    4, 3, 1, 2, // GBGR
    3, 4, 2, 1, // BGRG
};

// 0 for MONO and for values outside the table.
inline uint8_t pixelColorKey(const PixelArrangement arrangement, const int32_t positionX,
                             const int32_t positionY) noexcept {
    const auto index = static_cast<size_t>(arrangement);
    if (index > 4) {
        return 0;
    }
    return PIXEL_COLOR_KEYS[(index * 4) + (static_cast<size_t>(positionY & 1) * 2) +
                            static_cast<size_t>(positionX & 1)];
}

} // namespace ek

template <>
struct fmt::formatter<ek::PixelArrangement> : fmt::ostream_formatter {};
