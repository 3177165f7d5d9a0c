#pragma once

// Synthetic calibration views for the calibration tests: a chessboard (or circle grid) photographed by a camera of
// known lens from random poses, rendered with the image library's projection and warping, so what a calibration
// recovers can be compared with the lens that made the views. The image library's heavier parts stay in
// calibration_fixture.cpp.

#include <opencv2/core.hpp>

#include <array>
#include <vector>

namespace ek::test {

struct Lens {
    cv::Mat cameraMatrix;
    // Pinhole coefficients (k1, k2, p1, p2, k3), or the four of the fisheye model.
    cv::Mat distortion;
    cv::Size size;
};

// fx, fy, cx, cy; no distortion.
Lens idealLens(cv::Size size, double fx, double fy, double cx, double cy);
// A lens with visible barrel distortion.
Lens barrelLens(cv::Size size);

// A chessboard of `squares` (across, down) photographed by the pinhole lens from `count` random poses that keep the
// whole board, with its white border, in view. The same seed gives the same views.
std::vector<cv::Mat> chessboardViews(const Lens &lens, cv::Size squares, int count, unsigned seed);

// Two cameras looking at one board: the second turned by `rotation` and moved by `translation` from the first (a point
// x of the first camera's coordinates is R x + T in the second's), as a stereo calibration reports them.
struct StereoLenses {
    std::array<Lens, 2> lenses;
    cv::Mat rotation;
    cv::Mat translation;
};

// Ideal lenses of the two sizes with the same field of view, the second camera turned a little and 60 units (two
// squares of the board) to the right of the first.
StereoLenses stereoLenses(cv::Size first, cv::Size second);

// As chessboardViews, each pose seen by both cameras at once, the board whole in both.
std::vector<std::array<cv::Mat, 2>> stereoChessboardViews(const StereoLenses &rig, cv::Size squares, int count,
                                                          unsigned seed);

// What the pinhole lens shows of a scene that a lens without distortion (the same camera matrix) shows as `ideal`.
cv::Mat throughLens(const Lens &lens, const cv::Mat &ideal);

// The inner corners of a chessboard of `squares` as a fisheye lens sees them from `count` random poses, by
// cv::fisheye::projectPoints; corners `squareSize` apart.
std::vector<std::vector<cv::Point2f>> fisheyeCornerViews(const Lens &lens, cv::Size squares, float squareSize,
                                                         int count, unsigned seed);

// Frontal views, centred in an image of `size`: a chessboard of `squares`, and grids of dark circles on white of
// `circles` (across, down), symmetric or with every odd row shifted by half a step.
cv::Mat frontalChessboard(cv::Size size, cv::Size squares);
cv::Mat frontalCircleGrid(cv::Size size, cv::Size circles, bool asymmetric);

} // namespace ek::test
