#pragma once

// A frame's image on the whole pixel area of its source. Transformations defined on the area (cropping, turning,
// undistorting) apply to a frame that covers only part of it once it stands at its position on black.

#include "ek-processing/data/frame.hpp"
#include "ek-processing/data/frame_format.hpp"

#include <opencv2/core.hpp>

#include <cstdint>

namespace ek {

// An image that covers the area as it is (shared); a smaller one copied onto black at the frame's position, and an
// empty one, covering nothing, leaves the area black. Throws std::runtime_error "Unsupported OpenCV type" for an
// image frames cannot carry, and the image library's error for one that does not fit in the area at its position.
inline cv::Mat imageOnArea(const Frame &frame, int32_t width, int32_t height) {
    const cv::Mat &image = frame.image;
    if (image.cols == width && image.rows == height) {
        return image;
    }
    FrameFormatFromOpenCVType(image.type());
    cv::Mat area = cv::Mat::zeros(height, width, image.type());
    if (!image.empty()) {
        image.copyTo(area(cv::Rect(frame.positionX, frame.positionY, image.cols, image.rows)));
    }
    return area;
}

} // namespace ek
