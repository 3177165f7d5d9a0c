/*
 * Builds the ideal points of a calibration board, finds the matching points in a grey image and
 * fits a pinhole or fisheye camera model to the collected pairs. boardSize turns the configured
 * dimensions into the size that objectPoints and findPattern both take, so a model point and a
 * detected point correspond by index. The free functions keep no state between calls.
 * CoverageHighlight does: it stores a view count per pixel and a colour table, so build has to run
 * whenever matches returns false, and before apply.
 */
#include "calibration_steps.hpp"

#include <fmt/chrono.h>
#include <fmt/format.h>
#include <opencv2/calib3d.hpp>
#include <opencv2/features2d.hpp>
#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstdlib>
#include <limits>

namespace ek::lens_calibration {

CalibrationPattern parseCalibrationPattern(std::string_view text) {
    if (text == "circlesGrid") {
        return CalibrationPattern::CIRCLES_GRID;
    }
    if (text == "asymmetricCirclesGrid") {
        return CalibrationPattern::ASYMMETRIC_CIRCLES_GRID;
    }
    return CalibrationPattern::CHESSBOARD;
}

// The result, not the configured board, is what the detector and the model need: a 9x6 chessboard
// becomes 8x5 corners, while a 9x6 grid stays 9x6 circles.
cv::Size boardSize(CalibrationPattern pattern, int boardWidth, int boardHeight) {
    if (pattern == CalibrationPattern::CHESSBOARD) {
        return {boardWidth - 1, boardHeight - 1};
    }
    return {boardWidth, boardHeight};
}

std::vector<cv::Point3f> objectPoints(CalibrationPattern pattern, cv::Size size, float squareSize) {
    std::vector<cv::Point3f> points;
    // Checked before the reserve, because a negative area cast to size_t would ask for an enormous
    // allocation.
    if (size.width < 1 || size.height < 1) {
        return points;
    }
    points.reserve(static_cast<size_t>(size.area()));
    for (int i = 0; i < size.height; i++) {
        for (int j = 0; j < size.width; j++) {
            if (pattern == CalibrationPattern::ASYMMETRIC_CIRCLES_GRID) {
                // Columns are counted in half steps. With a squareSize of 40, row 0 has x at 0,
                // 40, 80 and row 1 has x at 20, 60, 100, with the rows 20 apart in y.
                points.emplace_back(static_cast<float>(2 * j + i % 2) * squareSize / 2.0f,
                                    static_cast<float>(i) * squareSize / 2.0f, 0.0f);
            } else {
                points.emplace_back(static_cast<float>(j) * squareSize, static_cast<float>(i) * squareSize, 0.0f);
            }
        }
    }
    return points;
}

// Both defaults pass boardWarnings without a message: the sides differ, neither board is small,
// and one side is even while the other is odd.
DefaultBoard defaultBoard(CalibrationPattern pattern) {
    if (pattern == CalibrationPattern::ASYMMETRIC_CIRCLES_GRID) {
        return {6, 9, 40.0f};
    }
    return {9, 6, 30.0f};
}

bool chessboardTooSmall(CalibrationPattern pattern, int boardWidth, int boardHeight) {
    // Counted in squares: 4 squares give 3 inner corners, the least that findPattern accepts after
    // boardSize has taken one off.
    return pattern == CalibrationPattern::CHESSBOARD && (boardWidth < 4 || boardHeight < 4);
}

std::vector<std::string> boardWarnings(int boardWidth, int boardHeight) {
    std::vector<std::string> warnings;
    // The checks are independent and can add up: a 4x4 board is reported both here and by the
    // parity check below, as equal sides have equal parity.
    if (boardWidth == boardHeight) {
        warnings.emplace_back("A square pattern size is not recommended, please check our documentation for "
                              "recommended patterns and sizes.");
    }
    if (boardWidth <= 4 && boardHeight <= 3) {
        warnings.emplace_back("A pattern size smaller than 4x5 is not recommended, please check our documentation "
                              "for recommended patterns and sizes.");
    }
    // 9x6 passes, as the remainders are 1 and 0; 8x6 is reported, as both are 0.
    if (boardWidth % 2 == boardHeight % 2) {
        warnings.emplace_back("A symmetric pattern (dimensions both even or both odd) is not recommended, please "
                              "check our documentation for recommended patterns and sizes.");
    }
    return warnings;
}

// Neighbours are consecutive entries of the list, so the points must still be in the detector's
// order. The jump from the end of one row to the start of the next is measured too, but it matters
// only if it is the shortest.
cv::Size subPixelSearchWindowHalfSize(const std::vector<cv::Point2f> &points) {
    constexpr int SMALLEST = 3;
    if (points.size() < 2) {
        return {SMALLEST, SMALLEST};
    }
    cv::Point2f closest = points[1] - points[0];
    double closestLength = cv::norm(closest);
    for (size_t k = 2; k < points.size(); k++) {
        const cv::Point2f step = points[k] - points[k - 1];
        const double length = cv::norm(step);
        if (length < closestLength) {
            closest = step;
            closestLength = length;
        }
    }
    // A closest step of (20, 3) gives a half size of 10 in both directions; a step of (4, 1) gives
    // 2, which is raised to 3.
    const double half = std::max(std::abs(closest.x), std::abs(closest.y)) * 0.5;
    // Points far outside any image would overflow the integer; no window is that large anyway.
    const int h = (half < static_cast<double>(std::numeric_limits<int>::max())) ? static_cast<int>(half) : SMALLEST;
    return {std::max(h, SMALLEST), std::max(h, SMALLEST)};
}

bool findPattern(const cv::Mat &gray, CalibrationPattern pattern, cv::Size size, bool fisheye,
                 std::vector<cv::Point2f> &points, bool refine) {
    switch (pattern) {
    case CalibrationPattern::CIRCLES_GRID:
        // Grids return straight from the detector, so `refine` and `fisheye` have no effect on
        // them.
        return cv::findCirclesGrid(gray, size, points, cv::CALIB_CB_SYMMETRIC_GRID, cv::SimpleBlobDetector::create());
    case CalibrationPattern::ASYMMETRIC_CIRCLES_GRID:
        return cv::findCirclesGrid(gray, size, points, cv::CALIB_CB_ASYMMETRIC_GRID | cv::CALIB_CB_CLUSTERING,
                                   cv::SimpleBlobDetector::create());
    case CalibrationPattern::CHESSBOARD:
        break;
    }
    // Cleared first, so that the refusal below does not leave the points of an earlier search
    // behind.
    points.clear();
    if (size.width < 3 || size.height < 3) {
        return false;
    }
    int flags = cv::CALIB_CB_ADAPTIVE_THRESH | cv::CALIB_CB_NORMALIZE_IMAGE | cv::CALIB_CB_FILTER_QUADS;
    // The fast check gives up early on images that seem to hold no board. Strong lens distortion
    // can make it reject a board that is there, so fisheye images go through the full search.
    if (!fisheye) {
        flags |= cv::CALIB_CB_FAST_CHECK;
    }
    const bool found = cv::findChessboardCorners(gray, size, points, flags);
    if (found && refine) {
        refineCorners(gray, pattern, points);
    }
    return found;
}

void refineCorners(const cv::Mat &gray, CalibrationPattern pattern, std::vector<cv::Point2f> &points) {
    if (pattern != CalibrationPattern::CHESSBOARD || points.empty()) {
        return;
    }
    // Moves the points in place. The size of (-1, -1) means no dead zone in the middle of the
    // window, and each corner stops after 30 iterations or once it moves by less than 0.0001.
    cv::cornerSubPix(gray, points, subPixelSearchWindowHalfSize(points), cv::Size(-1, -1),
                     cv::TermCriteria(cv::TermCriteria::COUNT + cv::TermCriteria::EPS, 30, 0.0001));
}

// The cheap comparisons come first; the views are compared point by point, with exact coordinates.
bool CoverageHighlight::matches(const std::vector<std::vector<cv::Point2f>> &views, int radius, cv::Size size) const {
    return radius == radius_ && size == size_ && views == views_;
}

void CoverageHighlight::build(const std::vector<std::vector<cv::Point2f>> &views, int radius, cv::Size size) {
    // Views added after those built for: only they are counted; anything else counts every view afresh.
    const bool extends = radius == radius_ && size == size_ && views.size() > views_.size() &&
                         std::equal(views_.begin(), views_.end(), views.begin());
    const size_t first = extends ? views_.size() : 0;
    // A copy, so that a copied highlight keeps its own counts.
    cv::Mat count = extends ? count_.clone() : cv::Mat::zeros(size, CV_8UC1);
    // Replaced only now, because the decision to extend, the first view to count and the starting
    // counts above all rely on the previous views.
    views_ = views;
    radius_ = radius;
    size_ = size;
    runs_.clear();

    // How many views cover each pixel: a view's circles count once where they overlap, as they are one blend.
    cv::Mat circles(size, CV_8UC1);
    for (size_t v = first; v < views.size(); v++) {
        const std::vector<cv::Point2f> &view = views[v];
        circles.setTo(0);
        for (const cv::Point2f &point : view) {
            cv::circle(circles, cv::Point(cvRound(point.x), cvRound(point.y)), radius, cv::Scalar(1), cv::FILLED,
                       cv::LINE_8);
        }
        // The 8-bit addition saturates, so a pixel covered by more than 255 views stays at 255 and
        // the colour table never needs more than 256 levels.
        cv::add(count, circles, count);
    }
    count_ = count;
    double most = 0.0;
    cv::minMaxLoc(count, nullptr, &most);

    // Covered k times, a grey value has gone through k blends with the green.
    const int levels = static_cast<int>(most) + 1;
    // Level 0 is kept as plain grey, so that a view count can be used directly as the level: a
    // maximum of 3 views gives 4 levels and 1024 colours.
    colours_.resize(static_cast<size_t>(levels) * 256);
    cv::Mat row(1, 256, CV_8UC3);
    for (int v = 0; v < 256; v++) {
        row.at<cv::Vec3b>(v) = cv::Vec3b(static_cast<uchar>(v), static_cast<uchar>(v), static_cast<uchar>(v));
    }
    const cv::Mat green(1, 256, CV_8UC3, cv::Scalar(0, 105, 0));
    for (int k = 0; k < levels; k++) {
        if (k > 0) {
            // Blends into the previous level, which repeats the rounding of successive blends.
            // Grey 200 has blue and red at 180 after one view and 162 after two, while green falls
            // more slowly.
            cv::addWeighted(green, 0.1, row, 0.9, 0.0, row);
        }
        std::copy(row.ptr<cv::Vec3b>(), row.ptr<cv::Vec3b>() + 256, colours_.begin() + k * 256);
    }

    for (int y = 0; y < size.height; y++) {
        const uchar *covered = count.ptr<uchar>(y);
        // Groups equal neighbouring counts: a row of 0 0 1 1 2 yields the runs [2, 4) with 1 view
        // and [4, 5) with 2. Uncovered stretches are skipped, so apply never touches them.
        for (int x = 0; x < size.width;) {
            const int k = covered[x];
            int end = x + 1;
            while (end < size.width && covered[end] == k) {
                end++;
            }
            if (k > 0) {
                runs_.push_back({y, x, end, k});
            }
            x = end;
        }
    }
}

void CoverageHighlight::apply(cv::Mat &image) const {
    for (const Run &run : runs_) {
        // The 256 colours of this run's level, indexed by the pixel's grey value. A second call on
        // the same image would look up values that are already tinted, so each preview gets one
        // call.
        const cv::Vec3b *colours = colours_.data() + run.views * 256;
        cv::Vec3b *pixel = image.ptr<cv::Vec3b>(run.row);
        // Every channel of a preview still holds the grey value here.
        for (int x = run.begin; x < run.end; x++) {
            pixel[x] = colours[pixel[x][0]];
        }
    }
}

CalibrationResult calibrateViews(const CalibrationViews &views, bool fisheye, const cv::Mat &initialCameraMatrix,
                                 const cv::Mat &initialDistCoeffs) {
    CalibrationResult result;
    // Cloned because the calibration writes its result into these matrices, and assigning a
    // cv::Mat shares its data: the caller's initial values would be overwritten.
    result.cameraMatrix = initialCameraMatrix.clone();
    result.distCoeffs = initialDistCoeffs.clone();
    if (!fisheye) {
        result.rmsError =
            cv::calibrateCamera(views.objectPoints, views.imagePoints, views.imageSize, result.cameraMatrix,
                                result.distCoeffs, result.rvecs, result.tvecs, cv::CALIB_FIX_K4 | cv::CALIB_FIX_K5,
                                cv::TermCriteria(cv::TermCriteria::COUNT + cv::TermCriteria::EPS, 500, DBL_EPSILON));
        return result;
    }
    // The fisheye flags have values of their own in this library: only their names are safe.
    const int flags = cv::fisheye::CALIB_RECOMPUTE_EXTRINSIC | cv::fisheye::CALIB_FIX_SKEW | cv::fisheye::CALIB_FIX_K2 |
                      cv::fisheye::CALIB_FIX_K3 | cv::fisheye::CALIB_FIX_K4;
    // Fixing K2 to K4 leaves the first distortion coefficient to be fitted, and fixing the skew
    // keeps the axes perpendicular. The extrinsics are recomputed after each intrinsic step.
    result.rmsError = cv::fisheye::calibrate(
        views.objectPoints, views.imagePoints, views.imageSize, result.cameraMatrix, result.distCoeffs, result.rvecs,
        result.tvecs, flags, cv::TermCriteria(cv::TermCriteria::COUNT + cv::TermCriteria::EPS, 100, DBL_EPSILON));
    return result;
}

std::tm localTime(std::time_t time) {
    return fmt::localtime(time);
}

// Fields run from year to second and are zero-padded, so names with the same stem sort by time.
// Two files named within the same second get the same suffix.
std::string fileTimeSuffix(const std::tm &time) {
    return fmt::format("{:%Y_%m_%d_%H_%M_%S}", time);
}

std::string calibrationTimeText(const std::tm &time) {
    return fmt::format("{:%c}", time);
}

// With the default file name the result depends on the stem alone, so "calibration_camera" gives
// "calibration_camera.xml" at any time.
std::string calibrationFileName(const std::string &stem, bool useDefaultFilename, const std::tm &time) {
    std::string name = stem;
    if (!useDefaultFilename) {
        name += '-';
        name += fileTimeSuffix(time);
    }
    return name + ".xml";
}

} // namespace ek::lens_calibration
