#pragma once

// The steps of a lens calibration that depend on nothing but their arguments: the board model of each pattern kind,
// finding a pattern in a grey image, the calibration over collected views, and the names of the files a calibration
// writes. The calibration classes feed them from the module's options; the tests call them directly.

#include <opencv2/core.hpp>

#include <ctime>
#include <string>
#include <string_view>
#include <vector>

namespace ek::lens_calibration {

enum class CalibrationPattern {
    CHESSBOARD = 0,
    CIRCLES_GRID = 1,
    ASYMMETRIC_CIRCLES_GRID = 2,
};

// Exactly "circlesGrid" and "asymmetricCirclesGrid" name the grids; every other text is a chessboard.
CalibrationPattern parseCalibrationPattern(std::string_view text);

// What the detector is asked to find: inner corners of a chessboard (one fewer than the squares each way), circles of
// a grid.
cv::Size boardSize(CalibrationPattern pattern, int boardWidth, int boardHeight);

// The board's points in its own plane (z 0), row by row, `squareSize` apart; asymmetric grids shift every odd row by
// half a step. Empty for a size below 1 either way.
std::vector<cv::Point3f> objectPoints(CalibrationPattern pattern, cv::Size size, float squareSize);

struct DefaultBoard {
    int width;
    int height;
    float squareSize;
};

DefaultBoard defaultBoard(CalibrationPattern pattern);

// The chessboard detector refuses fewer than three inner corners either way.
bool chessboardTooSmall(CalibrationPattern pattern, int boardWidth, int boardHeight);

// The warnings a board shape earns (square, small, symmetric), in that order; empty for a recommended shape.
std::vector<std::string> boardWarnings(int boardWidth, int boardHeight);

// Half the largest coordinate step of the closest pair of neighbouring points, at least 3: the corner refinement's
// window stays within one square.
cv::Size subPixelSearchWindowHalfSize(const std::vector<cv::Point2f> &points);

// Chessboard corners are refined to sub-pixel positions unless `refine` is false (refineCorners does it later); a
// chessboard `chessboardTooSmall` refuses is never found.
bool findPattern(const cv::Mat &gray, CalibrationPattern pattern, cv::Size size, bool fisheye,
                 std::vector<cv::Point2f> &points, bool refine = true);

// The sub-pixel refinement of found chessboard corners; grids are left as found.
void refineCorners(const cv::Mat &gray, CalibrationPattern pattern, std::vector<cv::Point2f> &points);

// The green over the area the collected views cover: each view paints a filled circle of `radius` (green 105) at
// each of its points into a copy of the preview, which is then blended in at a tenth, so that areas covered by more
// views turn greener. Built once per set of views; applying it costs one table look-up per covered pixel. A set that
// only adds views to the one built for counts just the added views.
class CoverageHighlight {
public:
    // Whether it was built for these views, radius and image size.
    bool matches(const std::vector<std::vector<cv::Point2f>> &views, int radius, cv::Size size) const;
    void build(const std::vector<std::vector<cv::Point2f>> &views, int radius, cv::Size size);
    // Onto an 8-bit BGR image of the size built for.
    void apply(cv::Mat &image) const;

private:
    // Pixels [begin, end) of a row, each covered by `views` views.
    struct Run {
        int row;
        int begin;
        int end;
        int views;
    };

    std::vector<std::vector<cv::Point2f>> views_;
    int radius_{-1};
    cv::Size size_;
    // How many of views_ cover each pixel.
    cv::Mat count_;
    std::vector<Run> runs_;
    // Per number of covering views, 256 colours per channel value: the blends applied that often.
    std::vector<cv::Vec3b> colours_;
};

struct CalibrationViews {
    std::vector<std::vector<cv::Point3f>> objectPoints;
    std::vector<std::vector<cv::Point2f>> imagePoints;
    cv::Size imageSize;
};

struct CalibrationResult {
    double rmsError{-1.0};
    cv::Mat cameraMatrix;
    cv::Mat distCoeffs;
    std::vector<cv::Mat> rvecs;
    std::vector<cv::Mat> tvecs;
};

// The pinhole model without the fourth and fifth radial terms, or the fisheye model with its first coefficient only,
// from the initial matrices given. The views must be consistent (as many of each, at least one, matching counts).
CalibrationResult calibrateViews(const CalibrationViews &views, bool fisheye, const cv::Mat &initialCameraMatrix,
                                 const cv::Mat &initialDistCoeffs);

// Local time, broken down.
std::tm localTime(std::time_t time);

// "{:%Y_%m_%d_%H_%M_%S}" of the time: the suffix of file and directory names.
std::string fileTimeSuffix(const std::tm &time);

// The C locale's "{:%c}" of the time: the time written into a calibration file.
std::string calibrationTimeText(const std::tm &time);

// `stem`, then "-" and the time suffix unless `useDefaultFilename`, then ".xml".
std::string calibrationFileName(const std::string &stem, bool useDefaultFilename, const std::tm &time);

} // namespace ek::lens_calibration
