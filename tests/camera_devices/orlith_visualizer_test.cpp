// The Orlith visualiser's images, checked at pixels away from anti-aliased label and arrow edges.

#include "ek-processing/visualization/orlith_visualizer.hpp"

#include <gtest/gtest.h>

namespace {

using ek::io::camera::parser::Orlith::OrlithData;
using ek::visualization::OrlithVisualizer;
using orlith_decoder::PeMode;
using Motion = cv::Vec<int8_t, 2>;

OrlithData record(const PeMode mode, const int type = CV_8SC1) {
    OrlithData data;
    data.mode = mode;
    data.frame.image = cv::Mat::zeros(480, 640, type);
    return data;
}

cv::Vec3b bgr(int b, int g, int r) {
    return {static_cast<uint8_t>(b), static_cast<uint8_t>(g), static_cast<uint8_t>(r)};
}

TEST(OrlithVisualizer, PolarityDifferenceAndWavelet) {
    OrlithVisualizer visualizer;
    auto polarity = record(PeMode::POLARITY_EVENT);
    polarity.frame.image.at<int8_t>(20, 10) = 1;
    polarity.frame.image.at<int8_t>(20, 11) = -1;
    const cv::Mat events = visualizer.generateImage(polarity);
    EXPECT_EQ(events.at<cv::Vec3b>(20, 10), bgr(0, 255, 0));
    EXPECT_EQ(events.at<cv::Vec3b>(20, 11), bgr(0, 0, 255));
    EXPECT_EQ(cv::countNonZero(events.reshape(1)), 2);

    auto difference = record(PeMode::DIFFERENCE_EVENT);
    difference.frame.image.at<int8_t>(0, 0) = 32;
    difference.frame.image.at<int8_t>(0, 1) = -128;
    const cv::Mat differences = visualizer.generateImage(difference);
    EXPECT_EQ(differences.at<cv::Vec3b>(0, 0), bgr(0, 127, 0));
    EXPECT_EQ(differences.at<cv::Vec3b>(0, 1), bgr(0, 0, 255));
    EXPECT_EQ(differences.at<cv::Vec3b>(0, 2), bgr(0, 0, 0));

    // One DC coefficient 10 in macroblock (column 30, row 40): a 2 x 2 block of green 255 in band 0's tile.
    auto wavelet = record(PeMode::WAVELET);
    wavelet.frame.image.at<int8_t>(40 * 8, 30 * 8) = 10;
    const cv::Mat bands = visualizer.generateImage(wavelet);
    for (int y = 80; y < 82; ++y) {
        for (int x = 140; x < 142; ++x) {
            EXPECT_EQ(bands.at<cv::Vec3b>(y, x), bgr(0, 255, 0));
        }
    }
    EXPECT_EQ(bands.at<cv::Vec3b>(82, 140), bgr(0, 0, 0));
    // Outlines drawn, areas outside the tiles black; the accumulators are cleared for the next record.
    EXPECT_EQ(bands.at<cv::Vec3b>(60, 80), bgr(50, 50, 50));
    EXPECT_EQ(cv::countNonZero(bands(cv::Rect(0, 0, 80, 480)).reshape(1)), 0);
    const cv::Mat empty = visualizer.generateImage(record(PeMode::WAVELET));
    EXPECT_EQ(empty.at<cv::Vec3b>(80, 140), bgr(0, 0, 0));
    EXPECT_EQ(empty.at<cv::Vec3b>(60, 80), bgr(50, 50, 50));
    // Output images are recycled, but never one that is still held.
    EXPECT_EQ(bands.at<cv::Vec3b>(80, 140), bgr(0, 255, 0));
    EXPECT_EQ(events.at<cv::Vec3b>(20, 10), bgr(0, 255, 0));
}

// The labels, drawn as the tiles' outlines and texts are specified, on a background of every colour: the visualiser's
// images equal that drawing at every pixel, anti-aliased edges included.
TEST(OrlithVisualizer, BandLabelsEqualTheirDrawing) {
    struct Tile {
        cv::Rect rect;
        const char *first;
        const char *second;
    };
    const Tile tiles[] = {
        {{80, 0, 160, 120}, "DC", "avg"},          {{80, 120, 160, 120}, "coarse", "vert"},
        {{240, 120, 160, 120}, "coarse", "horiz"}, {{400, 120, 160, 120}, "coarse", "diag"},
        {{80, 240, 160, 120}, "medium", "vert"},   {{240, 240, 160, 120}, "medium", "horiz"},
        {{400, 240, 160, 120}, "medium", "diag"},  {{80, 360, 160, 120}, "fine", "vert"},
        {{240, 360, 160, 120}, "fine", "horiz"},   {{400, 360, 160, 120}, "fine", "diag"},
    };
    cv::Mat rendered(480, 640, CV_8UC3);
    cv::randu(rendered, cv::Scalar::all(0), cv::Scalar::all(256));
    cv::Mat expected = rendered.clone();
    OrlithVisualizer().renderWaveletBands(rendered);
    for (const auto &tile : tiles) {
        cv::rectangle(expected, tile.rect, cv::Scalar(50, 50, 50), 1, cv::LINE_8);
        for (const auto &[text, y] : {std::pair{tile.first, 12}, std::pair{tile.second, 23}}) {
            const cv::Point origin(tile.rect.x + 3, tile.rect.y + y);
            cv::putText(expected, text, origin, cv::FONT_HERSHEY_SIMPLEX, 0.3, cv::Scalar(0, 0, 0), 2, cv::LINE_AA);
            cv::putText(expected, text, origin, cv::FONT_HERSHEY_SIMPLEX, 0.3, cv::Scalar(255, 255, 255), 1,
                        cv::LINE_AA);
        }
    }
    cv::Mat difference;
    cv::absdiff(rendered, expected, difference);
    EXPECT_EQ(cv::countNonZero(difference.reshape(1)), 0);
}

TEST(OrlithVisualizer, CoherentMotionAndLegend) {
    EXPECT_EQ(OrlithVisualizer::directionColor(1, 0), OrlithVisualizer::directionColor(5, 0));
    // The hue table as one row through OpenCV's conversion (short rows can round differently in its SIMD paths).
    cv::Mat hsv(1, 180, CV_8UC3);
    for (int i = 0; i < 180; ++i) {
        hsv.at<cv::Vec3b>(0, i) = bgr(i, 255, 255);
    }
    cv::Mat expected;
    cv::cvtColor(hsv, expected, cv::COLOR_HSV2BGR);
    EXPECT_EQ(OrlithVisualizer::directionColor(1, 0), expected.at<cv::Vec3b>(0, 89));
    EXPECT_EQ(OrlithVisualizer::directionColor(-1, 0), expected.at<cv::Vec3b>(0, 179));

    OrlithVisualizer visualizer;
    OrlithData data = record(PeMode::WAVELET_MOTION);
    data.motion = ek::Frame{0, 0, 0, cv::Mat::zeros(60, 80, CV_8SC2), 0, ek::FrameSource::SENSOR};
    for (int row = 30; row < 33; ++row) {
        for (int column = 20; column < 23; ++column) {
            data.motion->image.at<Motion>(row, column) = Motion(3, 0);
        }
    }
    data.motion->image.at<Motion>(50, 10) = Motion(2, 2);
    const cv::Mat image = visualizer.generateImage(data);
    // The centre block's arrow ends at its centre (21 * 8 + 4, 31 * 8 + 4); the corners' centres stay black, and so
    // does the lone vector's.
    EXPECT_NE(image.at<cv::Vec3b>(31 * 8 + 4, 21 * 8 + 2), bgr(0, 0, 0));
    EXPECT_EQ(image.at<cv::Vec3b>(30 * 8 + 4, 20 * 8 + 2), bgr(0, 0, 0));
    EXPECT_EQ(image.at<cv::Vec3b>(32 * 8 + 4, 22 * 8 + 2), bgr(0, 0, 0));
    EXPECT_EQ(image.at<cv::Vec3b>(50 * 8 + 3, 10 * 8 + 3), bgr(0, 0, 0));

    // The legend on an all-zero motion image: the wheel's centre row right of the centre points to +x.
    data.motion->image.setTo(0);
    const cv::Mat legend = visualizer.generateImage(data);
    EXPECT_EQ(legend.at<cv::Vec3b>(59, 581 + 40), OrlithVisualizer::directionColor(40, 0));
    EXPECT_EQ(legend.at<cv::Vec3b>(0, 528), bgr(0, 0, 0));
    EXPECT_EQ(cv::countNonZero(legend(cv::Rect(0, 0, 500, 480)).reshape(1)), 0);

    // A mode-7 record without motion image renders black.
    data.motion.reset();
    EXPECT_EQ(cv::countNonZero(visualizer.generateImage(data).reshape(1)), 0);
}

} // namespace
