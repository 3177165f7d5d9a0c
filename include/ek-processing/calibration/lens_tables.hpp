#pragma once

// The tables that undo a camera's lens distortion (and, for a stereo pair, rotate it into the rectified view): the
// per-pixel event table and the frame maps. Uses the image library's camera calibration functions: only the modules
// that undistort include it, and their targets link calib3d.

#include "ek-processing/calibration/pixel_table.hpp"
#include "ek-processing/core/image_on_area.hpp"
#include "ek-processing/data/frame.hpp"

#include <opencv2/calib3d.hpp>
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include <cstdint>
#include <vector>

namespace ek::calibration {

// A camera's intrinsics and lens model as its calibration gives them.
struct Lens {
    cv::Mat cameraMatrix;
    cv::Mat distortionCoefficients;
    bool fisheye{false};
};

// The camera matrix of the undistorted view of `size`: alpha (for the fisheye model the balance) 0 keeps only
// valid pixels, 1 keeps every source pixel.
inline cv::Mat newCameraMatrix(const Lens &lens, cv::Size size, double alpha) {
    const cv::Mat identity = cv::Mat::eye(3, 3, CV_64F);
    if (lens.fisheye) {
        cv::Mat matrix;
        cv::fisheye::estimateNewCameraMatrixForUndistortRectify(lens.cameraMatrix, lens.distortionCoefficients, size,
                                                                identity, matrix, alpha, cv::Size(), 1.0);
        return matrix;
    }
    return cv::getOptimalNewCameraMatrix(lens.cameraMatrix, lens.distortionCoefficients, size, alpha, cv::Size(),
                                         nullptr, false);
}

// Where every pixel centre of `size` goes in the view of `rectification` and `projection`. The pinhole model
// iterates 5 times (the precision events need); the fisheye model to 1e-8 in at most 10 iterations.
inline PixelTable pixelTable(const Lens &lens, const cv::Mat &rectification, const cv::Mat &projection, cv::Size size) {
    const std::vector<cv::Point2f> centres = pixelCentres(size.width, size.height);
    std::vector<cv::Point2f> moved;
    if (lens.fisheye) {
        cv::fisheye::undistortPoints(centres, moved, lens.cameraMatrix, lens.distortionCoefficients, rectification,
                                     projection,
                                     cv::TermCriteria(cv::TermCriteria::COUNT + cv::TermCriteria::EPS, 10, 1e-8));
    } else {
        cv::undistortPoints(centres, moved, lens.cameraMatrix, lens.distortionCoefficients, rectification, projection,
                            cv::TermCriteria(cv::TermCriteria::COUNT, 5, 0.01));
    }
    return PixelTable(moved, size.width, size.height);
}

// The maps for cv::remap in the fixed-point form (CV_16SC2 and its interpolation table), the fast one for many
// frames of one size.
struct RemapMaps {
    cv::Mat first;
    cv::Mat second;
};

inline RemapMaps remapMaps(const Lens &lens, const cv::Mat &rectification, const cv::Mat &projection, cv::Size size) {
    RemapMaps maps;
    if (lens.fisheye) {
        cv::fisheye::initUndistortRectifyMap(lens.cameraMatrix, lens.distortionCoefficients, rectification, projection,
                                             size, CV_16SC2, maps.first, maps.second);
    } else {
        cv::initUndistortRectifyMap(lens.cameraMatrix, lens.distortionCoefficients, rectification, projection, size,
                                    CV_16SC2, maps.first, maps.second);
    }
    return maps;
}

// The image resampled through the maps: bicubic, black where the source lies outside the image.
inline cv::Mat remapImage(const cv::Mat &image, const RemapMaps &maps) {
    cv::Mat result;
    cv::remap(image, result, maps.first, maps.second, cv::INTER_CUBIC, cv::BORDER_CONSTANT, cv::Scalar::all(0));
    return result;
}

// Fills `output` with a frame resampled through maps made for its source's whole area and returns its image, which
// the caller hands to the output. A frame covering part of the area is placed on it first (imageOnArea, with its
// errors), so its result covers the area and stands at (0, 0); a whole frame keeps its position.
inline cv::Mat remapFrame(const Frame &input, const RemapMaps &maps, Frame &output) {
    copyFrameDescription(input, output);
    const cv::Size area = maps.first.size();
    if (input.image.size() != area) {
        output.positionX = 0;
        output.positionY = 0;
    }
    return remapImage(imageOnArea(input, area.width, area.height), maps);
}

} // namespace ek::calibration
