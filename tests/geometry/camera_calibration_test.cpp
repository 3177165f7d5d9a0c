// The rules the calibration readers and writers share: camera IDs from origin descriptions, and the rounding of a
// moved pixel centre into an event table.

#include "ek-processing/calibration/camera_id.hpp"
#include "ek-processing/calibration/pixel_table.hpp"

#include <gtest/gtest.h>
#include <opencv2/core.hpp>

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

namespace {

using ek::calibration::cameraID;
using ek::calibration::OUTSIDE;
using ek::calibration::tablePixel;
using ek::calibration::TablePixel;

TEST(CameraIDTest, BytesOutsideTheKeyAlphabetBecomeUnderscores) {
    const std::vector<std::pair<std::string, std::string>> cases{
        {"cam A:01", "cam_A_01"},
        {"9cam", "_9cam"},
        {"-left", "_-left"},
        {"ab_c-d", "ab_c-d"},
        // Two bytes, two underscores.
        {"\xc3\xa9", "__"},
        {"", ""},
        {"_x", "_x"},
        {"TARIN346 0001 [left]", "TARIN346_0001__left_"},
    };
    for (const auto &[origin, id] : cases) {
        EXPECT_EQ(cameraID(origin), id) << origin;
    }
    // Distinct origins can name one camera.
    EXPECT_EQ(cameraID("cam:1"), cameraID("cam/1"));
}

TEST(TablePixelTest, RoundsHalvesToEvenAndMarksWhatFallsOutside) {
    constexpr float NAN_VALUE = std::numeric_limits<float>::quiet_NaN();
    struct Case {
        cv::Point2f moved;
        int32_t width;
        TablePixel expected;
    };
    const std::vector<Case> cases{
        {{10.5f, 3.5f}, 40, {10, 4}},
        {{-0.4f, 5.2f}, 40, {0, 5}},
        {{-0.6f, 5.2f}, 40, OUTSIDE},
        // W - 0.5 rounds to W for an even width, to W - 1 for an odd one.
        {{39.5f, 0.0f}, 40, OUTSIDE},
        {{40.5f, 0.0f}, 41, {40, 0}},
        {{3.0f, 29.5f}, 40, OUTSIDE},
        {{NAN_VALUE, 1.0f}, 40, OUTSIDE},
        {{1.0f, NAN_VALUE}, 40, OUTSIDE},
        {{1e12f, 1.0f}, 40, OUTSIDE},
        {{-1e12f, 1.0f}, 40, OUTSIDE},
        {{std::numeric_limits<float>::infinity(), 1.0f}, 40, OUTSIDE},
    };
    for (const Case &test : cases) {
        const TablePixel pixel = tablePixel(test.moved, test.width, 30);
        EXPECT_EQ(pixel, test.expected) << test.moved << " in width " << test.width << ": " << pixel.x << ", "
                                        << pixel.y;
    }
}

} // namespace
