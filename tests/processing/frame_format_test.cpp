// Frame format codes and OpenCV matrix types.

#include "ek-processing/data/frame_format.hpp"

#include <opencv2/core.hpp>

#include <gtest/gtest.h>

#include <optional>

namespace {

TEST(FrameFormat, EveryDepthAndChannelCountHasItsCode) {
    for (int channels = 1; channels <= 4; ++channels) {
        for (int depth = CV_8U; depth <= CV_16F; ++depth) {
            const int type = CV_MAKETYPE(depth, channels);
            const auto code = static_cast<int>(ek::FrameFormatFromOpenCVType(type));
            // The code counts depths first and channels in steps of eight: CV_16UC3 has depth 2
            // and three channels, so 2 + 8 * 2 = 18. The loops cover codes 0 to 31.
            EXPECT_EQ(code, depth + 8 * (channels - 1)) << type;
            EXPECT_EQ(ek::OpenCVTypeFromFrameFormat(static_cast<ek::FrameFormat>(code)), type);
        }
    }
    EXPECT_EQ(ek::FrameFormatFromOpenCVType(CV_8UC1), ek::FrameFormat::GRAY);
    EXPECT_EQ(ek::FrameFormatFromOpenCVType(CV_8UC3), ek::FrameFormat::BGR);
    EXPECT_EQ(ek::FrameFormatFromOpenCVType(CV_8UC4), ek::FrameFormat::BGRA);
    EXPECT_EQ(static_cast<int>(ek::FrameFormatFromOpenCVType(CV_16UC1)), 2);
}

TEST(FrameFormat, OtherTypesAreRefused) {
    // Five channels is the first count past the table and 512 is OpenCV's largest. The last value
    // lies just above the type bits; masked instead of refused, it would pass for CV_8UC1.
    for (const int type : {CV_8UC(5), CV_32FC(5), CV_8UC(512), -1, CV_MAT_TYPE_MASK + 1}) {
        try {
            ek::FrameFormatFromOpenCVType(type);
            ADD_FAILURE() << type;
        } catch (const std::runtime_error &error) {
            EXPECT_STREQ(error.what(), "Unsupported OpenCV type");
        }
    }
}

// Read as any one type, the bytes of a frame of such a code would be a picture of something else.
TEST(FrameFormat, CodesBeyondTheTableDescribeNoImage) {
    // 32 is the first code after eight depths times four channel counts.
    for (int code = 32; code <= 255; ++code) {
        EXPECT_EQ(ek::OpenCVTypeFromFrameFormat(static_cast<ek::FrameFormat>(code)), std::nullopt) << code;
    }
}

} // namespace
