#pragma once

// The three contrast enhancements of ek_frame_contrast, each from an 8-bit one-channel image to a new image of the
// same size and type: a linear stretch that clips 0.5 % of the pixels at either end, histogram equalisation with a
// truncating table, and contrast-limited adaptive equalisation. The equalisation's table can also be applied to the
// luma of a YCrCb image where it lies.

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <array>

namespace ek::frame_contrast {

constexpr int LEVELS = 256;

// Bin i counts the pixels whose value in `channel` is i or below; the last bin holds the number of pixels.
inline cv::Mat cumulativeHistogram(const cv::Mat &input, int channel = 0) {
    const int channels[] = {channel};
    const int sizes[] = {LEVELS};
    const float range[] = {0.0f, static_cast<float>(LEVELS)};
    const float *ranges[] = {range};
    cv::Mat histogram;
    cv::calcHist(&input, 1, channels, cv::Mat(), histogram, 1, sizes, ranges, true, false);
    auto *bins = histogram.ptr<float>();
    for (int i = 1; i < LEVELS; i++) {
        bins[i] += bins[i - 1];
    }
    return histogram;
}

inline cv::Mat contrastNormalize(const cv::Mat &input) {
    CV_Assert((input.type() == CV_8UC1));
    const cv::Mat cumulative = cumulativeHistogram(input);
    const auto *bins = cumulative.ptr<float>();
    const float total = bins[LEVELS - 1];
    const float clip = (total / 100.0f) * 0.5f;

    // clip never exceeds the last bin, so the search ends inside the histogram.
    int lower = 0;
    while (clip > bins[lower]) {
        lower++;
    }
    // A frame of (nearly) only black pixels keeps every bin above total - clip; the search ends at bin 0.
    int upper = LEVELS - 1;
    while (upper > 0 && bins[upper] >= total - clip) {
        upper--;
    }
    if (upper == lower) {
        // Nothing to stretch between: the frame stays as it is.
        return input.clone();
    }

    const double scale = 255.0 / static_cast<double>(upper - lower);
    const double offset = -static_cast<double>(lower) * scale;
    cv::Mat result;
    input.convertTo(result, -1, scale, offset);
    return result;
}

// The equalisation as a look-up table (1 x 256, 8 bits) from the cumulative histogram of an image, worked out in
// the histogram's own buffer.
inline cv::Mat equalizationTable(cv::Mat cumulative) {
    const auto *bins = cumulative.ptr<float>();
    const float cdfMax = bins[LEVELS - 1];
    const float *firstFilled = std::find_if(bins, bins + LEVELS, [](float count) { return count > 0.0f; });
    const float cdfMin = (firstFilled == bins + LEVELS) ? 0.0f : *firstFilled;
    if (cdfMax == cdfMin) {
        // One value only (or no pixel): the mapping would divide 0 by 0, and every pixel maps to 0.
        return cv::Mat::zeros(1, LEVELS, CV_8UC1);
    }

    cv::subtract(cumulative, cv::Scalar::all(cdfMin), cumulative);
    cumulative.convertTo(cumulative, -1, 1.0 / static_cast<double>(cdfMax - cdfMin));
    cumulative.convertTo(cumulative, -1, 255.0);

    // Truncated toward zero. Values below the first filled bin occur in no pixel; their entries are negative and
    // clamped only so that the conversion stays defined.
    const auto *entries = cumulative.ptr<float>();
    cv::Mat table(1, LEVELS, CV_8UC1);
    for (int i = 0; i < LEVELS; i++) {
        table.at<uchar>(i) = static_cast<uchar>(static_cast<int>(std::clamp(entries[i], 0.0f, 255.0f)));
    }
    return table;
}

inline cv::Mat contrastEqualize(const cv::Mat &input) {
    CV_Assert((input.type() == CV_8UC1));
    cv::Mat result;
    cv::LUT(input, equalizationTable(cumulativeHistogram(input)), result);
    return result;
}

// Replaces the first channel of every pixel of a three-channel 8-bit image by its entry of a 1 x 256 table, in
// place. cv::LUT has no form for one channel of several: with a table per channel it runs several times slower, and
// splitting the planes around it copies the whole image twice.
inline void mapFirstChannel(cv::Mat &image, const cv::Mat &table) {
    CV_Assert((image.type() == CV_8UC3) && (table.type() == CV_8UC1) && (table.total() == LEVELS));
    // A copy of its own: the compiler then knows that the stores into the image leave the table alone.
    std::array<uchar, LEVELS> entries{};
    std::copy_n(table.ptr(), LEVELS, entries.begin());
    for (int row = 0; row < image.rows; row++) {
        auto *pixel = image.ptr<cv::Vec3b>(row);
        for (int col = 0; col < image.cols; col++) {
            pixel[col][0] = entries[pixel[col][0]];
        }
    }
}

inline cv::Mat contrastCLAHE(const cv::Mat &input) {
    CV_Assert((input.type() == CV_8UC1));
    const cv::Ptr<cv::CLAHE> clahe = cv::createCLAHE();
    clahe->setClipLimit(4.0);
    clahe->setTilesGridSize(cv::Size(8, 8));
    cv::Mat result;
    clahe->apply(input, result);
    return result;
}

} // namespace ek::frame_contrast
