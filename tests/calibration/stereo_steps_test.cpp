// The stereo calibration's steps as functions: pairing frames by timestamp, the order of two cameras' points, the
// flags, the epipolar lines of exact correspondences and their colours, and the stereo calibration of a rendered rig.

#include "calibration_fixture.hpp"
#include "calibration_steps.hpp"
#include "stereo_steps.hpp"

#include <gtest/gtest.h>
#include <opencv2/calib3d.hpp>
#include <opencv2/core.hpp>

#include <algorithm>
#include <cstdint>
#include <optional>
#include <random>
#include <vector>

namespace {

using namespace ek::lens_calibration;

// Timestamps go in and indices come out: the expected pair {2, 1} means the third frame of the
// first camera with the second frame of the second camera. No value means that no frame can be
// settled yet.
TEST(StereoPairingTest, PairsTheNearestFramesAndKeepsTheLast) {
    struct Case {
        const char *name;
        std::vector<int64_t> first;
        std::vector<int64_t> second;
        std::optional<std::pair<size_t, size_t>> pair;
    };
    const std::vector<Case> cases{
        // (0, 4) first, then (20, 16): 16 - 10 is not below 20 - 16.
        {"two passes", {0, 10, 20}, {4, 16}, std::pair<size_t, size_t>{2, 1}},
        // 10 - 4 = 16 - 10: the later frame.
        {"tie", {10}, {4, 16}, std::pair<size_t, size_t>{0, 1}},
        {"nearer earlier", {10}, {4, 17}, std::pair<size_t, size_t>{0, 0}},
        {"equal times", {5, 9}, {5, 7}, std::pair<size_t, size_t>{0, 0}},
        // A frame at the same time is no later frame.
        {"equal times wait", {5}, {5}, std::nullopt},
        // Camera 1 has nothing after camera 0's frame yet: it waits.
        {"waits for a later frame", {10}, {4}, std::nullopt},
        {"waits the other way", {4}, {10}, std::nullopt},
        {"one camera silent", {0, 10, 20}, {}, std::nullopt},
        {"nothing", {}, {}, std::nullopt},
    };
    for (const Case &test : cases) {
        SCOPED_TRACE(test.name);
        const std::optional<FramePair> pair = lastFramePair(test.first, test.second);
        // This has to be an ASSERT. If only the function returned a pair, going on would
        // dereference the empty expected pair below.
        ASSERT_EQ(pair.has_value(), test.pair.has_value());
        if (pair) {
            EXPECT_EQ(pair->first, test.pair->first);
            EXPECT_EQ(pair->second, test.pair->second);
        }
    }
}

// The point lists of the two cameras must run in the same direction, because entry i of one is
// matched with entry i of the other. The second list is changed in place, and the first one only
// gives the direction.
TEST(StereoPointOrderTest, ReversesTheSecondCameraWhenItRunsTheOtherWay) {
    const std::vector<cv::Point2f> first{{10, 10}, {20, 10}, {10, 20}, {20, 20}};
    struct Case {
        const char *name;
        std::vector<cv::Point2f> second;
        bool reversed;
    };
    const std::vector<Case> cases{
        {"same direction", {{12, 11}, {22, 11}, {12, 21}, {22, 21}}, false},
        {"reversed x and y", {{22, 21}, {12, 21}, {22, 11}, {12, 11}}, true},
        {"reversed x", {{22, 11}, {12, 11}, {22, 21}, {12, 21}}, true},
        {"reversed y", {{12, 21}, {22, 21}, {12, 11}, {22, 11}}, true},
    };
    for (const Case &test : cases) {
        SCOPED_TRACE(test.name);
        std::vector<cv::Point2f> second = test.second;
        checkPointsOrder(first, second);
        std::vector<cv::Point2f> expected = test.second;
        // A mirror along one axis is enough to reverse the whole list. For "reversed x" the result
        // starts (12, 21), (22, 21), (12, 11): x now runs like the first camera's, while y runs
        // the other way. The expected value is therefore a full reversal and not a sort into the
        // first camera's order.
        if (test.reversed) {
            std::reverse(expected.begin(), expected.end());
        }
        EXPECT_EQ(second, expected);
    }
}

TEST(StereoFlagsTest, FixedIntrinsicsOnlyWhenBothCamerasAreKnown) {
    // The whole flag sums are compared, so a flag added to or dropped from either set fails here.
    // The calibration test at the end passes the set for true.
    EXPECT_EQ(stereoCalibrationFlags(true), 16650);
    EXPECT_EQ(stereoCalibrationFlags(false), 22667);
}

// Camera 1 turned a little and 60 units to the right of camera 0, both ideal.
struct ExactRig {
    cv::Mat cameraMatrix = (cv::Mat_<double>(3, 3) << 300, 0, 160, 0, 300, 120, 0, 0, 1);
    cv::Mat distortion = cv::Mat::zeros(5, 1, CV_64F);
    cv::Mat rotation;
    // This is where camera 0's origin lies as seen from camera 1. A camera standing 60 units to
    // the right sees that origin 60 units to its left, hence the minus sign.
    cv::Mat translation = (cv::Mat_<double>(3, 1) << -60, 0, 0);
    cv::Mat fundamental;

    // The member initialisers have run by now, so the camera matrix and the translation are ready.
    // The rotation and the fundamental matrix are still empty and are filled here, the rotation
    // first because the product needs it.
    ExactRig() {
        cv::Rodrigues(cv::Vec3d(0.01, -0.03, 0.005), rotation);
        const double tx = translation.at<double>(0);
        const double ty = translation.at<double>(1);
        const double tz = translation.at<double>(2);
        // The matrix form of the cross product: cross * v equals translation x v. For (-60, 0, 0)
        // its rows are (0, 0, 0), (0, 0, 60) and (0, -60, 0).
        const cv::Mat cross = (cv::Mat_<double>(3, 3) << 0, -tz, ty, tz, 0, -tx, -ty, tx, 0);
        const cv::Mat inverse = cameraMatrix.inv();
        // For pixels x0 and x1 of the same scene point, x1' * F * x0 = 0. The order of the factors
        // fixes the direction from camera 0 to camera 1; swapping the cameras would need the
        // transpose.
        fundamental = inverse.t() * cross * rotation * inverse;
    }

    // Scene points are given in camera 0's frame, so camera 0 keeps a zero pose and camera 1 gets
    // the rig's rotation and translation. A camera number other than 1 is treated as camera 0.
    std::vector<cv::Point2f> project(const std::vector<cv::Point3f> &points, int camera) const {
        cv::Mat rvec = cv::Mat::zeros(3, 1, CV_64F);
        cv::Mat tvec = cv::Mat::zeros(3, 1, CV_64F);
        if (camera == 1) {
            cv::Rodrigues(rotation, rvec);
            tvec = translation;
        }
        std::vector<cv::Point2f> pixels;
        cv::projectPoints(points, rvec, tvec, cameraMatrix, distortion, pixels);
        return pixels;
    }
};

TEST(StereoEpipolarTest, ExactCorrespondencesLieOnTheirLines) {
    const ExactRig rig;
    std::mt19937 random(7);
    std::uniform_real_distribution<float> spread(-100.0f, 100.0f);
    // The depth range varies the shift between the images. The 60 units alone move a point by 300
    // * 60 / 400 = 45 pixels at depth 400 but by 20 at depth 900, so the points don't all fit one
    // plain image shift.
    std::uniform_real_distribution<float> depth(400.0f, 900.0f);
    std::vector<cv::Point3f> scene;
    for (int i = 0; i < 40; i++) {
        scene.emplace_back(spread(random), spread(random) * 0.7f, depth(random));
    }
    const std::vector<cv::Point2f> points0 = rig.project(scene, 0);
    const std::vector<cv::Point2f> points1 = rig.project(scene, 1);
    // The camera number tells which image the points come from. Their lines belong to the other
    // image, so the error measures points0 against lines1 and points1 against lines0.
    const std::vector<cv::Vec3f> lines0 = epipolarLines(points0, 0, rig.cameraMatrix, rig.distortion, rig.fundamental);
    const std::vector<cv::Vec3f> lines1 = epipolarLines(points1, 1, rig.cameraMatrix, rig.distortion, rig.fundamental);
    ASSERT_EQ(lines0.size(), scene.size());
    EXPECT_LT(epipolarPairError(points0, points1, lines0, lines1) / static_cast<double>(scene.size()), 1e-3);

    // One pixel off in camera 1 along y: about a pixel in each image.
    std::vector<cv::Point2f> moved = points1;
    // The cameras stand side by side, so the epipolar lines run nearly level and a shift along y
    // leaves them. A shift along x would mostly slide along the lines and hardly show.
    for (cv::Point2f &point : moved) {
        point.y += 1.0f;
    }
    const std::vector<cv::Vec3f> movedLines =
        epipolarLines(moved, 1, rig.cameraMatrix, rig.distortion, rig.fundamental);
    // Camera 0's points haven't moved, so lines0 still holds; only camera 1's lines are computed
    // again. Each pair adds about one pixel per image, hence a mean near 2.
    const double error = epipolarPairError(points0, moved, lines0, movedLines) / static_cast<double>(scene.size());
    EXPECT_GT(error, 1.5);
    EXPECT_LT(error, 2.5);
}

TEST(StereoEpipolarTest, LineColoursChangeWithEveryRowOfThePattern) {
    struct Case {
        size_t line;
        cv::Scalar colour;
    };
    // A 9 x 6 chessboard has 8 corners a row.
    const std::vector<Case> cases{
        {0, {0, 0, 255}},    {7, {0, 0, 255}},    {8, {0, 128, 255}}, {16, {0, 200, 200}}, {24, {0, 255, 0}},
        {32, {200, 200, 0}}, {39, {200, 200, 0}}, {40, {255, 0, 0}},  {48, {255, 0, 255}}, {56, {0, 0, 255}},
    };
    for (const Case &test : cases) {
        EXPECT_EQ(epipolarLineColour(test.line, 8), test.colour) << test.line;
    }

    // Level lines across the whole image, each in its row's colour (dimmed where the smoothing spreads it).
    const auto hue = [](const cv::Vec3b &pixel) {
        const double brightest = std::max({pixel[0], pixel[1], pixel[2]});
        return cv::Scalar(pixel[0], pixel[1], pixel[2]) * (brightest > 0 ? 255.0 / brightest : 0.0);
    };
    cv::Mat image = cv::Mat::zeros(120, 160, CV_8UC3);
    std::vector<cv::Vec3f> lines;
    for (int i = 0; i < 16; i++) {
        // With a = 0 and b = 1 the line is y = 5 + 7 * i. The last one is at y = 110, still inside
        // the 120 rows, and the spacing of 7 keeps neighbours apart.
        lines.emplace_back(0.0f, 1.0f, -static_cast<float>(5 + 7 * i));
    }
    drawEpipolarLines(image, lines, 8);
    for (int i = 0; i < 16; i++) {
        for (int x : {2, 80, 157}) {
            const cv::Scalar shown = hue(image.at<cv::Vec3b>(5 + 7 * i, x));
            EXPECT_LE(cv::norm(shown, epipolarLineColour(static_cast<size_t>(i), 8), cv::NORM_INF), 3.0)
                << "line " << i << " at " << x;
        }
    }
    // Upright and endless lines are no fault.
    cv::Mat other = cv::Mat::zeros(120, 160, CV_8UC3);
    drawEpipolarLines(other, {{1.0f, 0.0f, -40.0f}, {0.0f, 0.0f, 1.0f}, {1.0f, 1e-30f, -50.0f}}, 8);
    // Column 40 belongs to the upright line x = 40, so that line must really be drawn and not just
    // skipped. The nearly upright line lies at x = 50, too far off to colour this pixel.
    EXPECT_LE(cv::norm(hue(other.at<cv::Vec3b>(60, 40)), cv::Scalar(0, 0, 255), cv::NORM_INF), 3.0);
}

TEST(StereoAccuracyTest, RenderedRigGivesBackItsGeometry) {
    const ek::test::StereoLenses rig = ek::test::stereoLenses(cv::Size(320, 240), cv::Size(320, 240));
    const auto views = ek::test::stereoChessboardViews(rig, cv::Size(9, 6), 10, 3);
    StereoViews stereo;
    stereo.imageSize = cv::Size(320, 240);
    // A board of 9 x 6 squares has 8 x 5 inner corners, and the finder is given this size too. The
    // square size sets the unit of the resulting translation.
    const std::vector<cv::Point3f> board = objectPoints(CalibrationPattern::CHESSBOARD, cv::Size(8, 5), 30.0f);
    for (const auto &pair : views) {
        std::vector<cv::Point2f> points0;
        std::vector<cv::Point2f> points1;
        ASSERT_TRUE(findPattern(pair[0], CalibrationPattern::CHESSBOARD, cv::Size(8, 5), false, points0));
        ASSERT_TRUE(findPattern(pair[1], CalibrationPattern::CHESSBOARD, cv::Size(8, 5), false, points1));
        // Has to happen before the points are stored: a list running the other way would match
        // each corner with the wrong one. The three lists grow together, one entry per view.
        checkPointsOrder(points0, points1);
        stereo.objectPoints.push_back(board);
        stereo.imagePoints0.push_back(points0);
        stereo.imagePoints1.push_back(points1);
    }
    // The known lenses fixed.
    cv::Mat matrix0 = rig.lenses[0].cameraMatrix.clone();
    // A plain cv::Mat copy shares its data. Without clone() the last check would compare the rig's
    // matrix with itself and pass even if the calibration had changed it.
    cv::Mat matrix1 = rig.lenses[1].cameraMatrix.clone();
    cv::Mat distortion0 = cv::Mat::zeros(8, 1, CV_64F);
    cv::Mat distortion1 = cv::Mat::zeros(8, 1, CV_64F);
    const StereoResult result =
        calibrateStereoViews(stereo, matrix0, distortion0, matrix1, distortion1, stereoCalibrationFlags(true));
    EXPECT_LT(result.rmsError, 0.5);
    // Only the length of the baseline is checked here, to within one percent; its direction isn't.
    EXPECT_NEAR(cv::norm(result.translation), 60.0, 0.6);
    EXPECT_LT(cv::norm(result.rotation, rig.rotation, cv::NORM_INF), 0.01);
    // An exact zero is intended: fixed intrinsics must come back unchanged, not just close.
    EXPECT_EQ(cv::norm(matrix0, rig.lenses[0].cameraMatrix, cv::NORM_INF), 0.0);
}

} // namespace
