#pragma once

// The steps of a stereo calibration that depend on nothing but their arguments: pairing the frames of two cameras by
// their timestamps, bringing both cameras' pattern points into one order, the flags of the stereo calibration, the
// stereo calibration over collected view pairs, and the epipolar lines with their error and colours. The stereo
// calibration class feeds them from its camera records and the module's options; the tests call them directly.

#include <opencv2/core.hpp>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

namespace ek::lens_calibration {

// Frames wait at most this many per camera for a partner; the oldest go first. One silent camera would otherwise let
// the other's frames pile up without end.
inline constexpr size_t MAX_QUEUED_FRAMES = 64;

// Positions of a pair of frames in the two cameras' queues.
struct FramePair {
    size_t first;
    size_t second;
};

// Pairs the queued frames of camera 0 (`first`) and camera 1 (`second`), timestamps in arrival order: the older head
// of the two queues is paired with the frame of the other queue nearest to it in time (of two equally near, the
// later), found only once the other queue holds a frame at or after it. Every pair found consumes the frames up to
// it; the last one is returned. Nothing when no pair can be formed yet.
std::optional<FramePair> lastFramePair(const std::vector<int64_t> &first, const std::vector<int64_t> &second);

// Reverses `second` in place when it runs through the pattern in the other direction than `first`, along x or y.
// Both must be non-empty.
void checkPointsOrder(const std::vector<cv::Point2f> &first, std::vector<cv::Point2f> &second);

// The stereo calibration's flags: the cameras' intrinsics fixed when both are known, else refined from the guess.
int stereoCalibrationFlags(bool bothCamerasCalibrated);

struct StereoViews {
    std::vector<std::vector<cv::Point3f>> objectPoints;
    std::vector<std::vector<cv::Point2f>> imagePoints0;
    std::vector<std::vector<cv::Point2f>> imagePoints1;
    cv::Size imageSize;
};

struct StereoResult {
    double rmsError{-1.0};
    cv::Mat rotation;
    cv::Mat translation;
    cv::Mat essential;
    cv::Mat fundamental;
};

// The stereo calibration of the view pairs, which must be consistent (as many of each, at least one, matching
// counts); both cameras' matrices are refined in place unless the flags fix them.
StereoResult calibrateStereoViews(const StereoViews &views, cv::Mat &cameraMatrix0, cv::Mat &distCoeffs0,
                                  cv::Mat &cameraMatrix1, cv::Mat &distCoeffs1, int flags);

// One line A x + B y + C = 0 in the other camera's image per point of camera `camera` (0 or 1): the points
// undistorted into the camera's own pixels, then through the fundamental matrix.
std::vector<cv::Vec3f> epipolarLines(const std::vector<cv::Point2f> &points, int camera, const cv::Mat &cameraMatrix,
                                     const cv::Mat &distCoeffs, const cv::Mat &fundamental);

// The sum over the points of a view pair of each point's distance to the line its partner gives, in both images:
// `lines0` are camera 0's points' lines (in camera 1's image), `lines1` camera 1's (in camera 0's image).
double epipolarPairError(const std::vector<cv::Point2f> &points0, const std::vector<cv::Point2f> &points1,
                         const std::vector<cv::Vec3f> &lines0, const std::vector<cv::Vec3f> &lines1);

// The colour of line `line` (from 0): one per row of a pattern `patternWidth` points wide, seven in turn.
cv::Scalar epipolarLineColour(size_t line, int patternWidth);

// Each line across the whole width of the BGR image, in its row's colour.
void drawEpipolarLines(cv::Mat &image, const std::vector<cv::Vec3f> &lines, int patternWidth);

} // namespace ek::lens_calibration
