#pragma once

// Pixel format codes of frames as their packed form stores them, and their relation to
// OpenCV matrix types.

#include <opencv2/core/cvdef.h>

#include <cstdint>
#include <optional>
#include <stdexcept>

namespace ek {

// depth + 8 × (channels − 1), with OpenCV's depth codes 0 to 7 (8U, 8S, 16U, 16S, 32S, 32F,
// 64F, 16F) and 1 to 4 channels: codes 0 to 31. Named are the 8-bit layouts the modules
// of the system produce; every other code in range is as valid, and none beyond it.
enum class FrameFormat : uint8_t {
    GRAY = 0,
    BGR = 16,
    BGRA = 24,
};

// Throws std::runtime_error "Unsupported OpenCV type" for a type outside those depths and
// channel counts.
inline FrameFormat FrameFormatFromOpenCVType(const int type) {
    if (type < 0 || type > CV_MAT_TYPE_MASK || CV_MAT_CN(type) > 4) {
        throw std::runtime_error("Unsupported OpenCV type");
    }
    return static_cast<FrameFormat>(CV_MAT_DEPTH(type) + 8 * (CV_MAT_CN(type) - 1));
}

// The matrix type of a stored format code; nothing for a code beyond 31, which describes no image: its bytes read as
// any one type would be a picture of something else, so whoever decodes a stored frame refuses it.
inline std::optional<int> OpenCVTypeFromFrameFormat(const FrameFormat format) {
    const int code = static_cast<int>(format);
    if (code > 31) {
        return std::nullopt;
    }
    return CV_MAKETYPE(code % 8, code / 8 + 1);
}

} // namespace ek
