/*
 * Works without state between calls: each result comes from the arguments alone. Points that
 * checkPointsOrder has brought into one order can go into calibrateStereoViews, which matches them
 * by index, so a reversed list would pair different corners. The fundamental matrix it returns is
 * what epipolarLines needs, and those lines go either to epipolarPairError for a score or to
 * drawEpipolarLines for display. Point j, line j and its colour belong together by position
 * throughout.
 */
#include "stereo_steps.hpp"

#include <opencv2/calib3d.hpp>
#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <array>
#include <cmath>

namespace ek::lens_calibration {

namespace {

// Beyond this an end of a line lies far off any image: the segment is cut there, where it is still a whole number.
constexpr double FAR_OFF = 1 << 24;

} // namespace

// Each pass moves both heads forward, so the loop ends. With first {100, 200} and second {90, 130,
// 210}, 100 takes 90 (10 away against 30), then 200 takes 210 (10 against 70), and {1, 2} is
// returned.
std::optional<FramePair> lastFramePair(const std::vector<int64_t> &first, const std::vector<int64_t> &second) {
    std::optional<FramePair> pair;
    size_t head0 = 0;
    size_t head1 = 0;
    while (head0 < first.size() && head1 < second.size()) {
        const int64_t t0 = first[head0];
        const int64_t t1 = second[head1];
        if (t0 >= t1) {
            size_t later = head1;
            while (later < second.size() && second[later] <= t0) {
                later++;
            }
            // Without a later frame the nearest one is not settled yet, so the search stops and
            // keeps the last pair found.
            if (later == second.size()) {
                break;
            }
            // second[head1] <= t0, so the later frame has a predecessor.
            const size_t chosen = (t0 - second[later - 1] < second[later] - t0) ? later - 1 : later;
            pair = FramePair{head0, chosen};
            head0++;
            head1 = chosen + 1;
        } else {
            size_t later = head0;
            while (later < first.size() && first[later] < t1) {
                later++;
            }
            if (later == first.size()) {
                break;
            }
            // first[head0] is older than t1, so the loop has passed it and later - 1 never falls
            // before head0.
            const size_t chosen = (t1 - first[later - 1] < first[later] - t1) ? later - 1 : later;
            pair = FramePair{chosen, head1};
            head0 = chosen + 1;
            head1++;
        }
    }
    return pair;
}

void checkPointsOrder(const std::vector<cv::Point2f> &first, std::vector<cv::Point2f> &second) {
    if (first.empty() || second.empty()) {
        return;
    }
    // Only the end points are compared: x from 10 to 300 in first against 280 to 20 in second
    // counts as opposite. Equal ends in second never do.
    const auto differs = [](float firstStart, float firstEnd, float secondStart, float secondEnd) {
        return (firstEnd > firstStart && secondStart > secondEnd) ||
               (firstEnd <= firstStart && secondEnd > secondStart);
    };
    if (differs(first.front().x, first.back().x, second.front().x, second.back().x) ||
        differs(first.front().y, first.back().y, second.front().y, second.back().y)) {
        std::reverse(second.begin(), second.end());
    }
}

int stereoCalibrationFlags(bool bothCamerasCalibrated) {
    if (bothCamerasCalibrated) {
        return cv::CALIB_FIX_ASPECT_RATIO | cv::CALIB_ZERO_TANGENT_DIST | cv::CALIB_FIX_INTRINSIC |
               cv::CALIB_RATIONAL_MODEL;
    }
    // The guess flag makes OpenCV start from the matrices passed in, so they must already hold
    // usable values; K3 to K5 keep theirs.
    return cv::CALIB_USE_INTRINSIC_GUESS | cv::CALIB_FIX_ASPECT_RATIO | cv::CALIB_ZERO_TANGENT_DIST | cv::CALIB_FIX_K3 |
           cv::CALIB_FIX_K4 | cv::CALIB_FIX_K5 | cv::CALIB_RATIONAL_MODEL;
}

StereoResult calibrateStereoViews(const StereoViews &views, cv::Mat &cameraMatrix0, cv::Mat &distCoeffs0,
                                  cv::Mat &cameraMatrix1, cv::Mat &distCoeffs1, int flags) {
    StereoResult result;
    // The rotation and translation take points from camera 0's coordinates into camera 1's, the
    // translation in the units of objectPoints.
    result.rmsError = cv::stereoCalibrate(views.objectPoints, views.imagePoints0, views.imagePoints1, cameraMatrix0,
                                          distCoeffs0, cameraMatrix1, distCoeffs1, views.imageSize, result.rotation,
                                          result.translation, result.essential, result.fundamental, flags,
                                          cv::TermCriteria(cv::TermCriteria::COUNT + cv::TermCriteria::EPS, 100, 1e-5));
    return result;
}

std::vector<cv::Vec3f> epipolarLines(const std::vector<cv::Point2f> &points, int camera, const cv::Mat &cameraMatrix,
                                     const cv::Mat &distCoeffs, const cv::Mat &fundamental) {
    std::vector<cv::Vec3f> lines;
    if (points.empty()) {
        return lines;
    }
    std::vector<cv::Point2f> undistorted;
    // Passing cameraMatrix again as the projection gives pixels; without it the points would come
    // back normalised and not fit the fundamental matrix.
    cv::undistortPoints(points, undistorted, cameraMatrix, distCoeffs, cv::noArray(), cameraMatrix,
                        cv::TermCriteria(cv::TermCriteria::COUNT, 5, 0.01));
    // OpenCV numbers the images 1 and 2, hence camera + 1.
    cv::computeCorrespondEpilines(undistorted, camera + 1, fundamental, lines);
    return lines;
}

double epipolarPairError(const std::vector<cv::Point2f> &points0, const std::vector<cv::Point2f> &points1,
                         const std::vector<cv::Vec3f> &lines0, const std::vector<cv::Vec3f> &lines1) {
    const size_t count = std::min({points0.size(), points1.size(), lines0.size(), lines1.size()});
    double sum = 0.0;
    for (size_t j = 0; j < count; j++) {
        const cv::Point2f &p0 = points0[j];
        const cv::Point2f &p1 = points1[j];
        // The lines cross over: camera 1's lines lie in camera 0's image, so they are measured
        // against points0.
        const cv::Vec3f &in0 = lines1[j];
        const cv::Vec3f &in1 = lines0[j];
        const float along0 = in0[0] * p0.x + in0[1] * p0.y + in0[2];
        const float along1 = in1[0] * p1.x + in1[1] * p1.y + in1[2];
        const double a0 = in0[0];
        const double b0 = in0[1];
        const double a1 = in1[0];
        const double b1 = in1[1];
        // Dividing by the normal's length gives pixels whatever the line's scale: (3, 4, -50) at
        // (10, 10) gives 20 / 5 = 4.
        sum += std::abs(static_cast<double>(along0)) / std::sqrt(a0 * a0 + b0 * b0) +
               std::abs(static_cast<double>(along1)) / std::sqrt(a1 * a1 + b1 * b1);
    }
    return sum;
}

cv::Scalar epipolarLineColour(size_t line, int patternWidth) {
    static const std::array<cv::Scalar, 7> ROW_COLOURS{
        cv::Scalar(0, 0, 255),   cv::Scalar(0, 128, 255), cv::Scalar(0, 200, 200), cv::Scalar(0, 255, 0),
        cv::Scalar(200, 200, 0), cv::Scalar(255, 0, 0),   cv::Scalar(255, 0, 255)};
    const size_t width = static_cast<size_t>(std::max(patternWidth, 1));
    return ROW_COLOURS[(line / width) % ROW_COLOURS.size()];
}

void drawEpipolarLines(cv::Mat &image, const std::vector<cv::Vec3f> &lines, int patternWidth) {
    const double width = image.cols;
    for (size_t i = 0; i < lines.size(); i++) {
        const double a = lines[i][0];
        const double b = lines[i][1];
        const double c = lines[i][2];
        // For 0.6x + 0.8y - 400 = 0 and 640 columns, the ends are (0, 500) and (640, 20). A zero b
        // gives a non-finite row, caught below.
        cv::Point2d start(0.0, -c / b);
        cv::Point2d end(width, -(a * width + c) / b);
        if (!std::isfinite(start.y) || !std::isfinite(end.y)) {
            // Upright: no row crosses it, but the columns do.
            if (a == 0.0) {
                continue;
            }
            start = cv::Point2d(-c / a, 0.0);
            end = cv::Point2d(-c / a, image.rows);
            if (!std::isfinite(start.x) || std::abs(start.x) > FAR_OFF) {
                continue;
            }
        } else if (std::abs(start.y) > FAR_OFF || std::abs(end.y) > FAR_OFF) {
            // Steep: cut where it leaves the band of representable rows, which no image reaches.
            const auto cut = [&](cv::Point2d &point, const cv::Point2d &other) {
                if (std::abs(point.y) <= FAR_OFF) {
                    return;
                }
                const double limit = std::copysign(FAR_OFF, point.y);
                // The fraction of the way from other to point at which the limit is reached: from
                // -3.2e8 to 3.2e8 it is about 0.526.
                const double t = (limit - other.y) / (point.y - other.y);
                point = other + t * (point - other);
            };
            // Cutting start overwrites it, so its old value is kept for end to be measured along
            // the full segment.
            const cv::Point2d originalStart = start;
            cut(start, end);
            cut(end, originalStart);
            if (std::abs(start.y) > FAR_OFF || std::abs(end.y) > FAR_OFF) {
                continue;
            }
        }
        // The colour follows i, so a skipped line does not shift the colours of those after it.
        cv::line(image, cv::Point(static_cast<int>(std::rint(start.x)), static_cast<int>(std::rint(start.y))),
                 cv::Point(static_cast<int>(std::rint(end.x)), static_cast<int>(std::rint(end.y))),
                 epipolarLineColour(i, patternWidth), 1, cv::LINE_AA, 0);
    }
}

} // namespace ek::lens_calibration
