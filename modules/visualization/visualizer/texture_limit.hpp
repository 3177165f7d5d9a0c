#pragma once

// Whether a stream's frames fit the largest texture the display's renderer can make. A renderer refuses a larger
// texture with no reason a user could act on, so the size is checked first and the refusal names both sizes.

#include <fmt/format.h>

#include <cstdint>
#include <string>

namespace ek {

// "Failed to create texture. Frames of 20000 × 480 px exceed the display's limit of 16384 × 16384 px."; empty when
// the frames fit. A renderer that states no limit (0, as one that draws into memory) holds any size.
inline std::string textureLimitProblem(const int32_t width, const int32_t height, const int32_t maxWidth,
                                       const int32_t maxHeight) {
    if (maxWidth <= 0 || maxHeight <= 0 || (width <= maxWidth && height <= maxHeight)) {
        return {};
    }
    return fmt::format("Failed to create texture. Frames of {:d} × {:d} px exceed the display's limit of {:d} × {:d} "
                       "px.",
                       width, height, maxWidth, maxHeight);
}

} // namespace ek
