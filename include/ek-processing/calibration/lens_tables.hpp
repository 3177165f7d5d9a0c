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

#include <algorithm>
#include <cmath>
#include <cstddef>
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
// valid pixels, 1 keeps every source pixel. A lens without distortion keeps its own matrix, so that it leaves every
// pixel where it is: the pinhole model's fit measures the image from its first pixel to one past its last, and is
// asked to fit that span onto as many pixels of the view (by default it fits it onto one pixel fewer, and the view
// shrinks by a pixel).
inline cv::Mat newCameraMatrix(const Lens &lens, cv::Size size, double alpha) {
    const cv::Mat identity = cv::Mat::eye(3, 3, CV_64F);
    if (lens.fisheye) {
        cv::Mat matrix;
        cv::fisheye::estimateNewCameraMatrixForUndistortRectify(lens.cameraMatrix, lens.distortionCoefficients, size,
                                                                identity, matrix, alpha, cv::Size(), 1.0);
        return matrix;
    }
    return cv::getOptimalNewCameraMatrix(lens.cameraMatrix, lens.distortionCoefficients, size, alpha,
                                         cv::Size(size.width + 1, size.height + 1), nullptr, false);
}

// Where the camera's pixel positions `points` go in the view of `rectification` and `projection`. The pinhole model
// iterates 5 times (the precision events need); the fisheye model to 1e-8 in at most 10 iterations.
inline std::vector<cv::Point2f> correctedPositions(const Lens &lens, const cv::Mat &rectification,
                                                   const cv::Mat &projection, const std::vector<cv::Point2f> &points) {
    std::vector<cv::Point2f> moved;
    if (lens.fisheye) {
        cv::fisheye::undistortPoints(points, moved, lens.cameraMatrix, lens.distortionCoefficients, rectification,
                                     projection,
                                     cv::TermCriteria(cv::TermCriteria::COUNT + cv::TermCriteria::EPS, 10, 1e-8));
    } else {
        cv::undistortPoints(points, moved, lens.cameraMatrix, lens.distortionCoefficients, rectification, projection,
                            cv::TermCriteria(cv::TermCriteria::COUNT, 5, 0.01));
    }
    return moved;
}

// Where every pixel centre of `size` goes in the view of `rectification` and `projection`.
inline PixelTable pixelTable(const Lens &lens, const cv::Mat &rectification, const cv::Mat &projection, cv::Size size) {
    return PixelTable(correctedPositions(lens, rectification, projection, pixelCentres(size.width, size.height)),
                      size.width, size.height);
}

// The most pixels a round trip samples: some 16 000 take a few milliseconds at every load, and a lens model is smooth
// enough that pixels spread over the area show the share of all of them to a fraction of a percent.
inline constexpr uint64_t ROUND_TRIP_SAMPLES = 16384;

// How far a position mapped back may lie from the centre of its pixel, in either direction: the position returns
// into the pixel itself. Where a lens sends a pixel's light to its corrected position, it returns to within a few
// hundredths of a pixel (a tenth or two near the corners of a strong lens, where the pinhole model's 5 iterations
// stop short); where the model folds over, it misses by many pixels, so that the count barely changes between half a
// pixel and several.
inline constexpr float ROUND_TRIP_TOLERANCE = 0.5f;

// The centres of pixels spread evenly over `size`, every pixel up to ROUND_TRIP_SAMPLES of them, else the middle
// pixel of each square of a grid with fewer cells.
inline std::vector<cv::Point2f> sampledPixelCentres(cv::Size size) {
    checkTableSize(size.width, size.height);
    int32_t step = 1;
    const auto cells = [&size](int32_t side) {
        return static_cast<uint64_t>((size.width + side - 1) / side) *
               static_cast<uint64_t>((size.height + side - 1) / side);
    };
    while (cells(step) > ROUND_TRIP_SAMPLES) {
        step++;
    }
    std::vector<cv::Point2f> centres;
    centres.reserve(static_cast<size_t>(cells(step)));
    for (int32_t y = 0; y < size.height; y += step) {
        const int32_t row = std::min(y + step / 2, size.height - 1);
        for (int32_t x = 0; x < size.width; x += step) {
            const int32_t column = std::min(x + step / 2, size.width - 1);
            centres.push_back(pixelCentre(column, row));
        }
    }
    return centres;
}

// Which of the camera's pixels the view of `rectification` and `projection` (of `size`, as the camera) puts where
// their light comes from: the corrected position of each sampled pixel, as the tables compute it, lands in the view
// and, mapped back through the lens (the ray the view shows there, projected by the camera matrix and the
// distortion), returns into the pixel. A lens whose model folds over gives most pixels a position whose ray the lens
// sends elsewhere, or none that any ray reaches; a view that shows no rays (a projection of focal length 0) returns
// none.
inline RoundTrip roundTrip(const Lens &lens, const cv::Mat &rectification, const cv::Mat &projection, cv::Size size) {
    const std::vector<cv::Point2f> sample = sampledPixelCentres(size);
    RoundTrip result{0, sample.size()};
    // The view's pixel of a ray is projection * rectification * ray (the first three columns of a stereo projection:
    // the fourth places the second camera along the baseline, which moves no ray).
    cv::Mat intrinsic;
    projection(cv::Rect(0, 0, 3, 3)).convertTo(intrinsic, CV_64F);
    cv::Mat rotation;
    rectification.convertTo(rotation, CV_64F);
    const cv::Mat view = intrinsic * rotation;
    cv::Mat toRay;
    if (cv::invert(view, toRay, cv::DECOMP_LU) == 0.0) {
        return result;
    }
    const std::vector<cv::Point2f> corrected = correctedPositions(lens, rectification, projection, sample);
    std::vector<cv::Point3f> positions;
    cv::convertPointsToHomogeneous(corrected, positions);
    std::vector<cv::Point3f> rays;
    cv::transform(positions, rays, toRay);
    std::vector<cv::Point2f> back;
    const cv::Vec3d still(0.0, 0.0, 0.0);
    if (lens.fisheye) {
        cv::fisheye::projectPoints(rays, back, still, still, lens.cameraMatrix, lens.distortionCoefficients);
    } else {
        cv::projectPoints(rays, still, still, lens.cameraMatrix, lens.distortionCoefficients, back);
    }
    for (size_t i = 0; i < sample.size(); i++) {
        const bool lands = tablePixel(corrected[i], size.width, size.height) != OUTSIDE;
        // Written so that a position that is no number returns nowhere.
        const bool returns = std::abs(back[i].x - sample[i].x) <= ROUND_TRIP_TOLERANCE &&
                             std::abs(back[i].y - sample[i].y) <= ROUND_TRIP_TOLERANCE;
        result.returning += (lands && returns) ? 1U : 0U;
    }
    return result;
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

// The pixels of the image that an event table's events reach, each counted once however many camera pixels land on it.
inline Coverage coverage(const PixelTable &table) {
    return table.coverage();
}

// The pixels of the area that frames remapped through `maps` show (maps are made for frames of their own size): the
// pixel nearest to where each output pixel samples, and, where all four output pixels of a 2 x 2 block sample inside
// the area, every pixel between their samples, so that maps which shrink the image count what lies between their
// samples as shown. Maps that sample nothing inside the area show none of it.
inline Coverage coverage(const RemapMaps &maps) {
    const int32_t width = maps.first.cols;
    const int32_t height = maps.first.rows;
    Coverage result{width, height, 0};
    if (maps.first.empty()) {
        return result;
    }
    cv::Mat positions;
    cv::convertMaps(maps.first, maps.second, positions, cv::noArray(), CV_32FC2);
    // Each span is marked at the corners of its rectangle; sums over rows and columns then give the number of spans
    // on each pixel (exact in unsigned arithmetic: no pixel lies in 2^32 of them).
    const size_t stride = static_cast<size_t>(width) + 1;
    std::vector<uint32_t> marks(stride * (static_cast<size_t>(height) + 1), 0U);
    const auto mark = [&](TablePixel low, TablePixel high) {
        const auto at = [&](int32_t x, int32_t y) -> uint32_t & {
            return marks[static_cast<size_t>(y) * stride + static_cast<size_t>(x)];
        };
        at(low.x, low.y) += 1U;
        at(high.x + 1, low.y) -= 1U;
        at(low.x, high.y + 1) -= 1U;
        at(high.x + 1, high.y + 1) += 1U;
    };
    for (int32_t y = 0; y < height; y++) {
        const auto *row = positions.ptr<cv::Point2f>(y);
        for (int32_t x = 0; x < width; x++) {
            const TablePixel nearest = tablePixel(row[x], width, height);
            if (nearest == OUTSIDE) {
                continue;
            }
            mark(nearest, nearest);
            if (x + 1 == width || y + 1 == height) {
                continue;
            }
            const auto *next = positions.ptr<cv::Point2f>(y + 1);
            const cv::Point2f block[] = {row[x], row[x + 1], next[x], next[x + 1]};
            bool inside = true;
            cv::Point2f low = block[0];
            cv::Point2f high = block[0];
            for (const cv::Point2f &corner : block) {
                inside = inside && tablePixel(corner, width, height) != OUTSIDE;
                low = {std::min(low.x, corner.x), std::min(low.y, corner.y)};
                high = {std::max(high.x, corner.x), std::max(high.y, corner.y)};
            }
            // The pixels whose centres lie within the block's span; inside the area, as its corners are.
            const TablePixel first{static_cast<int32_t>(std::ceil(low.x)), static_cast<int32_t>(std::ceil(low.y))};
            const TablePixel last{static_cast<int32_t>(std::floor(high.x)), static_cast<int32_t>(std::floor(high.y))};
            if (inside && first.x <= last.x && first.y <= last.y) {
                mark(first, last);
            }
        }
    }
    std::vector<uint32_t> columns(static_cast<size_t>(width), 0U);
    for (int32_t y = 0; y < height; y++) {
        uint32_t spans = 0;
        for (int32_t x = 0; x < width; x++) {
            columns[static_cast<size_t>(x)] += marks[static_cast<size_t>(y) * stride + static_cast<size_t>(x)];
            spans += columns[static_cast<size_t>(x)];
            result.landing += spans != 0U ? 1U : 0U;
        }
    }
    return result;
}

// What is lost of the pixels that a table or maps send outside the image, for the lines that warn of it.
inline const char *lostOutside(const PixelTable &) {
    return "the events of the other pixels are dropped";
}
inline const char *lostOutside(const RemapMaps &) {
    return "the rest of each frame is lost";
}

// What becomes of the pixels that a table or maps put where their light does not come from, for the lines that warn
// of it.
inline const char *misplaced(const PixelTable &) {
    return "the events of the other pixels are dropped or put where the lens sends none of their light";
}
inline const char *misplaced(const RemapMaps &) {
    return "the rest of each frame is lost or shows light from elsewhere";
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
