#pragma once

// The check every camera's crop area (of events or frames) passes before it reaches the camera's registers.

#include <opencv2/core/types.hpp>

namespace ek::io::camera {

// Whether `area` is a non-empty rectangle inside a pixel array of `size`. Each comparison is made on values that
// cannot overflow, whatever a client asked for.
inline bool insidePixelArray(const cv::Rect &area, const cv::Size &size) noexcept {
    return area.x >= 0 && area.x < size.width && area.width > 0 && area.width <= size.width - area.x && area.y >= 0 &&
           area.y < size.height && area.height > 0 && area.height <= size.height - area.y;
}

} // namespace ek::io::camera
