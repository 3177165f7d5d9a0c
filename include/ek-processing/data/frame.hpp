#pragma once

// Images, the system's "FRME" data.

#include "ek-processing/data/frame_format.hpp"

#include <opencv2/core/mat.hpp>

#include <cstdint>

namespace ek {

// Kind of producer that made a frame. The codes are the producers'; any other value is
// carried unchanged.
enum class FrameSource : uint8_t {
    // Also frames read from older recordings.
    UNDEFINED = 0,
    SENSOR = 1,
    ACCUMULATION = 2,
    // Images drawn for display.
    VISUALIZATION = 6,
};

struct Frame {
    // Microseconds: start of the exposure.
    int64_t timestamp{0};
    // Position of the image's top-left corner within the source's pixel array.
    int16_t positionX{0};
    int16_t positionY{0};
    // Rows are the height, columns the width. Packing supports OpenCV depths 8U to 16F
    // with 1 to 4 channels and at most 32767 pixels in each direction.
    cv::Mat image;
    // Microseconds.
    int64_t exposure{0};
    FrameSource source{FrameSource::UNDEFINED};
};

// Everything of a frame but its image: what a module that makes one frame of another hands on unchanged.
inline void copyFrameDescription(const Frame &from, Frame &to) {
    to.timestamp = from.timestamp;
    to.positionX = from.positionX;
    to.positionY = from.positionY;
    to.exposure = from.exposure;
    to.source = from.source;
}

} // namespace ek
