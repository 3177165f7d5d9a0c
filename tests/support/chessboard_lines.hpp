#pragma once

// How straight a chessboard's rows and columns lie in an image: the measure of the tests that undistort or calibrate a
// lens.

#include <opencv2/calib3d.hpp>
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <cmath>
#include <optional>
#include <vector>

namespace ek::test {

// The largest distance of a chessboard corner (of `innerCorners`) found in the image from the straight line fitted
// through its row or column; nothing when the chessboard is not found.
inline std::optional<double> chessboardLineResidual(const cv::Mat &image, cv::Size innerCorners) {
    std::vector<cv::Point2f> corners;
    if (!cv::findChessboardCorners(image, innerCorners, corners,
                                   cv::CALIB_CB_ADAPTIVE_THRESH | cv::CALIB_CB_NORMALIZE_IMAGE)) {
        return std::nullopt;
    }
    cv::cornerSubPix(image, corners, cv::Size(5, 5), cv::Size(-1, -1),
                     cv::TermCriteria(cv::TermCriteria::COUNT + cv::TermCriteria::EPS, 50, 0.001));
    double worst = 0.0;
    const auto fit = [&](const std::vector<cv::Point2f> &line) {
        cv::Vec4f fitted;
        cv::fitLine(line, fitted, cv::DIST_L2, 0, 0.001, 0.001);
        for (const cv::Point2f &point : line) {
            const double dx = point.x - fitted[2];
            const double dy = point.y - fitted[3];
            worst = std::max(worst, std::abs(dx * fitted[1] - dy * fitted[0]));
        }
    };
    for (int row = 0; row < innerCorners.height; row++) {
        fit(std::vector<cv::Point2f>(corners.begin() + row * innerCorners.width,
                                     corners.begin() + (row + 1) * innerCorners.width));
    }
    for (int column = 0; column < innerCorners.width; column++) {
        std::vector<cv::Point2f> line;
        for (int row = 0; row < innerCorners.height; row++) {
            line.push_back(corners[static_cast<size_t>(row * innerCorners.width + column)]);
        }
        fit(line);
    }
    return worst;
}

} // namespace ek::test
