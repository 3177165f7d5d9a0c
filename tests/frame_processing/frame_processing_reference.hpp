#pragma once

// What the frame processing modules must make of a frame, from their steps with OpenCV's calls.

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include <vector>

namespace ek::test {

// A contrast step applied to the luma of a BGR image, as the contrast module does: through YCrCb, with Cr and Cb
// untouched.
template <typename Step>
cv::Mat contrastOnLuma(const cv::Mat &bgr, Step step) {
    cv::Mat ycrcb;
    cv::cvtColor(bgr, ycrcb, cv::COLOR_BGR2YCrCb);
    std::vector<cv::Mat> planes;
    cv::split(ycrcb, planes);
    planes[0] = step(planes[0]);
    cv::merge(planes, ycrcb);
    cv::Mat result;
    cv::cvtColor(ycrcb, result, cv::COLOR_YCrCb2BGR);
    return result;
}

// The histogram image of the histogram module: per plane a histogram of `bins` bins over 0..255, min-max normalised
// onto the rows of a bins/2 x bins canvas, line graphs drawn bin by bin (white for grey frames, blue, green and red
// for the planes of BGR frames), stretched to 256 x 128.
inline cv::Mat referenceHistogramImage(const cv::Mat &image, int bins) {
    std::vector<cv::Mat> planes;
    if (image.channels() == 1 || image.channels() == 3) {
        cv::split(image, planes);
    }
    const int rows = bins / 2;
    std::vector<cv::Mat> histograms;
    for (const cv::Mat &plane : planes) {
        const float range[] = {0.0f, 256.0f};
        const float *ranges[] = {range};
        cv::Mat histogram;
        cv::calcHist(&plane, 1, nullptr, cv::Mat(), histogram, 1, &bins, ranges);
        cv::normalize(histogram, histogram, 0, rows, cv::NORM_MINMAX);
        histograms.push_back(histogram);
    }
    const std::vector<cv::Scalar> colours =
        (histograms.size() == 1)
            ? std::vector<cv::Scalar>{cv::Scalar(255, 255, 255)}
            : std::vector<cv::Scalar>{cv::Scalar(255, 0, 0), cv::Scalar(0, 255, 0), cv::Scalar(0, 0, 255)};
    cv::Mat canvas = cv::Mat::zeros(rows, bins, CV_8UC3);
    for (int i = 1; i < bins; i++) {
        for (size_t h = 0; h < histograms.size(); h++) {
            const cv::Mat &values = histograms[h];
            cv::line(canvas, cv::Point(i - 1, rows - cvRound(values.at<float>(i - 1))),
                     cv::Point(i, rows - cvRound(values.at<float>(i))), colours[h]);
        }
    }
    cv::Mat resized;
    cv::resize(canvas, resized, cv::Size(256, 128), 0, 0, cv::INTER_LINEAR);
    return resized;
}

} // namespace ek::test
