// The calibration steps as functions: the board model, the corner refinement window, the board warnings, file names
// and times; detection in rendered boards and grids; and the calibration recovering the lens that rendered its views,
// pinhole and fisheye.

#include "calibration_fixture.hpp"
#include "calibration_steps.hpp"

#include <gtest/gtest.h>
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include <ctime>
#include <string>
#include <vector>

namespace {

using namespace ek::lens_calibration;

// Name parsing is case-sensitive and falls back to the chessboard: "CirclesGrid" with a capital C
// matches no grid name and comes out as CHESSBOARD. The capitalised "Chessboard" would pass
// through that fallback as well.
TEST(CalibrationBoardTest, PatternNamesSizesAndObjectPoints) {
    EXPECT_EQ(parseCalibrationPattern("chessboard"), CalibrationPattern::CHESSBOARD);
    EXPECT_EQ(parseCalibrationPattern("Chessboard"), CalibrationPattern::CHESSBOARD);
    EXPECT_EQ(parseCalibrationPattern("circlesGrid"), CalibrationPattern::CIRCLES_GRID);
    EXPECT_EQ(parseCalibrationPattern("asymmetricCirclesGrid"), CalibrationPattern::ASYMMETRIC_CIRCLES_GRID);
    EXPECT_EQ(parseCalibrationPattern("CirclesGrid"), CalibrationPattern::CHESSBOARD);

    // A chessboard is given in squares but detected by its inner corners, one fewer each way, so 9
    // x 6 squares become 8 x 5. Circle grids are counted in circles and keep their numbers.
    EXPECT_EQ(boardSize(CalibrationPattern::CHESSBOARD, 9, 6), cv::Size(8, 5));
    EXPECT_EQ(boardSize(CalibrationPattern::CIRCLES_GRID, 9, 6), cv::Size(9, 6));
    EXPECT_EQ(boardSize(CalibrationPattern::ASYMMETRIC_CIRCLES_GRID, 6, 9), cv::Size(6, 9));

    const std::vector<cv::Point3f> chessboard = objectPoints(CalibrationPattern::CHESSBOARD, cv::Size(8, 5), 30.0f);
    ASSERT_EQ(chessboard.size(), 40U);
    EXPECT_EQ(chessboard[0], cv::Point3f(0, 0, 0));
    EXPECT_EQ(chessboard[1], cv::Point3f(30, 0, 0));
    EXPECT_EQ(chessboard[8], cv::Point3f(0, 30, 0));
    // Points run row by row, x first. Index 39 is 4 * 8 + 7, so row 4 and column 7, which at 30
    // per square gives (210, 120).
    EXPECT_EQ(chessboard[39], cv::Point3f(210, 120, 0));

    const std::vector<cv::Point3f> grid =
        objectPoints(CalibrationPattern::ASYMMETRIC_CIRCLES_GRID, cv::Size(6, 9), 40.0f);
    ASSERT_EQ(grid.size(), 54U);
    EXPECT_EQ(grid[1], cv::Point3f(40, 0, 0));
    // Every second row of the asymmetric grid is shifted by half a step, and rows lie half a step
    // apart. With a step of 40 and six circles per row, index 6 opens row 1 at (20, 20), and index
    // 12 opens row 2 back at x = 0, y = 40.
    EXPECT_EQ(grid[6], cv::Point3f(20, 20, 0));
    EXPECT_EQ(grid[7], cv::Point3f(60, 20, 0));
    EXPECT_EQ(grid[12], cv::Point3f(0, 40, 0));

    // A chessboard one square wide has no inner corner.
    EXPECT_TRUE(
        objectPoints(CalibrationPattern::CHESSBOARD, boardSize(CalibrationPattern::CHESSBOARD, 1, 6), 30.0f).empty());

    EXPECT_EQ(defaultBoard(CalibrationPattern::CHESSBOARD).width, 9);
    EXPECT_EQ(defaultBoard(CalibrationPattern::ASYMMETRIC_CIRCLES_GRID).height, 9);
    EXPECT_EQ(defaultBoard(CalibrationPattern::ASYMMETRIC_CIRCLES_GRID).squareSize, 40.0f);
}

TEST(CalibrationBoardTest, RefinementWindowFollowsTheClosestNeighbours) {
    struct Case {
        std::vector<cv::Point2f> points;
        int half;
    };
    // The half size is half the shortest step, rounded down and never below 3. Steps of 10 give 5,
    // steps of 4 would give 2 and are raised to 3, and (-13, 5) counts as 13 and gives 6. In the
    // four-point case the steps are 30, 16 and 24, so 16 decides and gives 8. With one point or
    // none there is no step, and the minimum applies.
    const std::vector<Case> cases{
        {{{5, 5}}, 3},
        {{}, 3},
        {{{0, 0}, {10, 0}, {20, 0}}, 5},
        {{{0, 0}, {4, 0}, {8, 0}}, 3},
        // The shortest step rules, measured by its larger coordinate.
        {{{0, 0}, {30, 0}, {30, 16}, {30, 40}}, 8},
        {{{0, 0}, {-13, 5}}, 6},
    };
    for (const Case &test : cases) {
        EXPECT_EQ(subPixelSearchWindowHalfSize(test.points), cv::Size(test.half, test.half)) << test.points.size();
    }
}

TEST(CalibrationBoardTest, BoardShapesEarnTheirWarnings) {
    const std::string square = "A square pattern size is not recommended";
    const std::string small = "A pattern size smaller than 4x5 is not recommended";
    const std::string symmetric = "A symmetric pattern (dimensions both even or both odd) is not recommended";
    struct Case {
        int width;
        int height;
        std::vector<std::string> warnings;
    };
    // The order inside each list matters, because the warnings are compared by index. A square
    // board has both dimensions even or both odd, so it earns the symmetric warning too, after the
    // square one; 4 x 3 mixes even and odd and earns only the size warning.
    const std::vector<Case> cases{
        {6, 6, {square, symmetric}}, {4, 3, {small}}, {4, 4, {square, symmetric}}, {5, 3, {symmetric}}, {9, 6, {}},
    };
    for (const Case &test : cases) {
        const std::vector<std::string> warnings = boardWarnings(test.width, test.height);
        // This has to stop the test on a mismatch, since the loop below indexes the expected list
        // with the length of the actual one.
        ASSERT_EQ(warnings.size(), test.warnings.size()) << test.width << " x " << test.height;
        for (size_t i = 0; i < warnings.size(); i++) {
            // Searching backwards from position 0 can only match at the start, so this is a prefix
            // check. Together with the ending checked next, it leaves the text in between free.
            EXPECT_EQ(warnings[i].rfind(test.warnings[i], 0), 0U) << warnings[i];
            EXPECT_TRUE(warnings[i].ends_with(", please check our documentation for recommended patterns and sizes."));
        }
    }
    // The limit concerns inner corners: 3 squares leave two and 1 square leaves none, while 4 x 4
    // squares leave 3 x 3 and pass. Circle grids have no such limit.
    EXPECT_TRUE(chessboardTooSmall(CalibrationPattern::CHESSBOARD, 3, 6));
    EXPECT_TRUE(chessboardTooSmall(CalibrationPattern::CHESSBOARD, 9, 1));
    EXPECT_FALSE(chessboardTooSmall(CalibrationPattern::CHESSBOARD, 4, 4));
    EXPECT_FALSE(chessboardTooSmall(CalibrationPattern::CIRCLES_GRID, 3, 6));
}

TEST(CalibrationBoardTest, FileNamesAndTimesFromTheClock) {
    std::tm time{};
    time.tm_year = 2024 - 1900;
    // Months count from zero in std::tm, so 2 is March and the file name shows 03; the year
    // likewise counts from 1900.
    time.tm_mon = 2;
    time.tm_mday = 5;
    time.tm_hour = 14;
    time.tm_min = 7;
    time.tm_sec = 9;
    // The weekday is set by hand because the test makes no mktime call that would derive it from
    // the date; the text checked last begins with "Tue".
    time.tm_wday = 2;
    EXPECT_EQ(calibrationFileName("calibration_camera_cam_1", false, time),
              "calibration_camera_cam_1-2024_03_05_14_07_09.xml");
    EXPECT_EQ(calibrationFileName("calibration_camera", true, time), "calibration_camera.xml");
    EXPECT_EQ(fileTimeSuffix(time), "2024_03_05_14_07_09");
    // The day is padded with a space rather than a zero, as asctime does, but no newline follows
    // the year.
    EXPECT_EQ(calibrationTimeText(time), "Tue Mar  5 14:07:09 2024");
}

TEST(CalibrationBoardTest, CoverageHighlightBlendsEachViewInTurn) {
    // The fixed seed gives the same image and points on every run.
    cv::RNG random(41);
    cv::Mat gray(48, 64, CV_8UC1);
    random.fill(gray, cv::RNG::UNIFORM, 0, 256);
    std::vector<std::vector<cv::Point2f>> views(5);
    for (std::vector<cv::Point2f> &view : views) {
        for (int i = 0; i < 6; i++) {
            // The ranges reach past the 64 x 48 image on all sides, so some circles can be cut by
            // the border.
            view.emplace_back(random.uniform(-5.0f, 70.0f), random.uniform(-5.0f, 50.0f));
        }
    }
    // Each view's circles drawn into a copy, blended in at a tenth.
    cv::Mat expected;
    cv::cvtColor(gray, expected, cv::COLOR_GRAY2BGR);
    for (const std::vector<cv::Point2f> &view : views) {
        // All circles of one view go into one copy before blending, so overlaps within a view tint
        // a pixel once, while overlaps between views add up. A red value of 200 falls to 180 under
        // one view and to 162 under two.
        cv::Mat copy = expected.clone();
        for (const cv::Point2f &point : view) {
            cv::circle(copy, cv::Point(cvRound(point.x), cvRound(point.y)), 7, cv::Scalar(0, 105, 0), cv::FILLED,
                       cv::LINE_8);
        }
        cv::addWeighted(copy, 0.1, expected, 0.9, 0.0, expected);
    }

    CoverageHighlight highlight;
    EXPECT_FALSE(highlight.matches(views, 7, gray.size()));
    highlight.build(views, 7, gray.size());
    EXPECT_TRUE(highlight.matches(views, 7, gray.size()));
    EXPECT_FALSE(highlight.matches(views, 8, gray.size()));
    cv::Mat image;
    cv::cvtColor(gray, image, cv::COLOR_GRAY2BGR);
    highlight.apply(image);
    // A zero maximum norm means every pixel is identical, so apply has to reproduce even the
    // rounding to 8 bits after each view's blend.
    EXPECT_EQ(cv::norm(image, expected, cv::NORM_INF), 0.0);

    // Built up view by view, and after a view is taken away again, it equals the one built at once.
    const auto built = [&](const CoverageHighlight &made) {
        cv::Mat applied;
        cv::cvtColor(gray, applied, cv::COLOR_GRAY2BGR);
        made.apply(applied);
        return applied;
    };
    // One object is rebuilt throughout, so anything it keeps from an earlier build must not show
    // in the result, whether the list grows, shrinks or grows again.
    CoverageHighlight grown;
    std::vector<std::vector<cv::Point2f>> some;
    for (const std::vector<cv::Point2f> &view : views) {
        some.push_back(view);
        grown.build(some, 7, gray.size());
    }
    EXPECT_EQ(cv::norm(built(grown), expected, cv::NORM_INF), 0.0);
    some.pop_back();
    grown.build(some, 7, gray.size());
    CoverageHighlight atOnce;
    atOnce.build(some, 7, gray.size());
    EXPECT_EQ(cv::norm(built(grown), built(atOnce), cv::NORM_INF), 0.0);
    some.push_back(views.back());
    grown.build(some, 7, gray.size());
    EXPECT_EQ(cv::norm(built(grown), expected, cv::NORM_INF), 0.0);
}

TEST(CalibrationDetectionTest, FindsRenderedBoardsAndGrids) {
    const cv::Size size(320, 240);
    std::vector<cv::Point2f> points;

    ASSERT_TRUE(findPattern(ek::test::frontalChessboard(size, cv::Size(9, 6)), CalibrationPattern::CHESSBOARD,
                            cv::Size(8, 5), false, points));
    EXPECT_EQ(points.size(), 40U);
    // Refined to the corner, which lies between two pixels of the drawn board.
    const float fraction = points[0].x - std::floor(points[0].x);
    // A corner midway between two pixel centres has a fractional part near 0.5; a position left on
    // a whole pixel would give 0 and fail.
    EXPECT_NEAR(fraction, 0.5f, 0.15f);
    ASSERT_TRUE(findPattern(ek::test::frontalChessboard(size, cv::Size(9, 6)), CalibrationPattern::CHESSBOARD,
                            cv::Size(8, 5), true, points));
    EXPECT_FALSE(findPattern(cv::Mat(size, CV_8UC1, cv::Scalar(128)), CalibrationPattern::CHESSBOARD, cv::Size(8, 5),
                             false, points));
    // Fewer than three inner corners one way: never found, never handed to the detector.
    EXPECT_FALSE(findPattern(ek::test::frontalChessboard(size, cv::Size(3, 6)), CalibrationPattern::CHESSBOARD,
                             cv::Size(2, 5), false, points));

    ASSERT_TRUE(findPattern(ek::test::frontalCircleGrid(size, cv::Size(9, 6), false), CalibrationPattern::CIRCLES_GRID,
                            cv::Size(9, 6), false, points));
    EXPECT_EQ(points.size(), 54U);
    ASSERT_TRUE(findPattern(ek::test::frontalCircleGrid(size, cv::Size(6, 9), true),
                            CalibrationPattern::ASYMMETRIC_CIRCLES_GRID, cv::Size(6, 9), false, points));
    EXPECT_EQ(points.size(), 54U);
    EXPECT_FALSE(findPattern(ek::test::frontalChessboard(size, cv::Size(9, 6)), CalibrationPattern::CIRCLES_GRID,
                             cv::Size(9, 6), false, points));
}

TEST(CalibrationAccuracyTest, PinholeViewsGiveBackTheirLens) {
    const ek::test::Lens lens = ek::test::idealLens(cv::Size(640, 480), 500, 500, 320, 240);
    const std::vector<cv::Mat> views = ek::test::chessboardViews(lens, cv::Size(9, 6), 25, 25);
    CalibrationViews calibrationViews;
    calibrationViews.imageSize = lens.size;
    const std::vector<cv::Point3f> board = objectPoints(CalibrationPattern::CHESSBOARD, cv::Size(8, 5), 30.0f);
    for (const cv::Mat &view : views) {
        std::vector<cv::Point2f> points;
        // Stopping at a view without a detected board keeps imagePoints and objectPoints paired,
        // one entry each per view.
        ASSERT_TRUE(findPattern(view, CalibrationPattern::CHESSBOARD, cv::Size(8, 5), false, points));
        calibrationViews.imagePoints.push_back(points);
        calibrationViews.objectPoints.push_back(board);
    }
    // The identity matrix and zero coefficients tell the calibration nothing about the lens, so
    // the values checked below must come from the views. Eight coefficients go in and five are
    // expected back.
    const CalibrationResult result =
        calibrateViews(calibrationViews, false, cv::Mat::eye(3, 3, CV_64F), cv::Mat::zeros(8, 1, CV_64F));
    EXPECT_LT(result.rmsError, 0.5);
    EXPECT_EQ(result.distCoeffs.total(), 5U);
    EXPECT_EQ(result.rvecs.size(), views.size());
    // These entries are the two focal lengths and the principal point. Only the first pair spells
    // out its type, from which the list's element type is deduced.
    for (const auto &[row, column] : {std::pair{0, 0}, {1, 1}, {0, 2}, {1, 2}}) {
        const double expected = lens.cameraMatrix.at<double>(row, column);
        // One percent allows 5 pixels on the focal length of 500, 3.2 on the centre's x of 320 and
        // 2.4 on its y of 240.
        EXPECT_NEAR(result.cameraMatrix.at<double>(row, column), expected, 0.01 * expected) << row << column;
    }
}

TEST(CalibrationAccuracyTest, FisheyeViewsGiveBackTheirLens) {
    ek::test::Lens lens = ek::test::idealLens(cv::Size(640, 480), 300, 300, 320, 240);
    lens.distortion = (cv::Mat_<double>(4, 1) << 0.08, 0.0, 0.0, 0.0);
    CalibrationViews views;
    views.imageSize = lens.size;
    // The corner positions come straight from the fixture, without findPattern, so detection error
    // plays no part and the error limit below can be tighter than in the pinhole test.
    views.imagePoints = ek::test::fisheyeCornerViews(lens, cv::Size(9, 6), 30.0f, 25, 7);
    // The board is the same in each view, so one set of object points is repeated to match the
    // number of image point lists.
    views.objectPoints.assign(views.imagePoints.size(),
                              objectPoints(CalibrationPattern::CHESSBOARD, cv::Size(8, 5), 30.0f));
    const CalibrationResult result =
        calibrateViews(views, true, cv::Mat::eye(3, 3, CV_64F), cv::Mat::zeros(4, 1, CV_64F));
    EXPECT_LT(result.rmsError, 0.1);
    ASSERT_EQ(result.rvecs.size(), views.imagePoints.size());
    EXPECT_EQ(result.rvecs[0].total(), 3U);
    for (const auto &[row, column] : {std::pair{0, 0}, {1, 1}, {0, 2}, {1, 2}}) {
        const double expected = lens.cameraMatrix.at<double>(row, column);
        EXPECT_NEAR(result.cameraMatrix.at<double>(row, column), expected, 0.02 * expected) << row << column;
    }
    EXPECT_NEAR(result.distCoeffs.at<double>(0), 0.08, 0.01);
    // The comparison is exact, which a fitted coefficient would hardly meet: the second one is
    // expected to stay at zero while the first is estimated.
    EXPECT_EQ(result.distCoeffs.at<double>(1), 0.0);
}

} // namespace
