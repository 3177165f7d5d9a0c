// Calibration inside the real ek-runtime: a recording of a chessboard held in front of a camera with strong barrel
// distortion (rendered from known poses and lens) is played frame by frame into ek_calibration, the test keeps every
// view when the review asks through the configuration client, and the calibration file is saved; the same recording
// played through ek_undistort with that file comes out with the board's lines straight.

#include "calibration_chain.hpp"
#include "calibration_fixture.hpp"
#include "calibration_steps.hpp"
#include "chessboard_lines.hpp"
#include "recorded_objects.hpp"
#include "synthetic_recording.hpp"

#include "ek-processing/data/frame.hpp"

#include <gtest/gtest.h>
#include <opencv2/core.hpp>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

const cv::Size CHAIN_SIZE(320, 240);
constexpr int CHAIN_VIEWS = 30;
constexpr int64_t FRAME_STEP = 100'000;
constexpr int64_t FIRST_FRAME = 1'000'000;

TEST_F(CalibrationChainTest, PlayedBoardIsCalibratedAndThenUndistortedStraight) {
    const ek::test::Lens lens = ek::test::barrelLens(CHAIN_SIZE);
    const std::vector<cv::Mat> views = ek::test::chessboardViews(lens, cv::Size(9, 6), CHAIN_VIEWS, 30);
    ek::test::SyntheticRecording recording(home.path(), "board", ek::CompressionType::LZ4,
                                           {{0, "frames", "FRME", CHAIN_SIZE.width, CHAIN_SIZE.height, "Board cam"}});
    // Last, a board filling most of the view, whose lines the lens bends most.
    const cv::Mat wide = ek::test::throughLens(lens, ek::test::frontalChessboard(CHAIN_SIZE, cv::Size(9, 6)));
    for (int i = 0; i <= CHAIN_VIEWS; i++) {
        ek::Frame frame;
        frame.timestamp = FIRST_FRAME + i * FRAME_STEP;
        frame.exposure = 1'000;
        frame.source = ek::FrameSource::SENSOR;
        frame.image = (i < CHAIN_VIEWS) ? views[static_cast<size_t>(i)] : wide;
        recording.add(0, ek::test::systemType("FRME"), &frame);
    }
    const fs::path file = recording.close();

    ASSERT_TRUE(start({player("board", file), calibrationModule({{"input1", "board[frames]"}})}));
    const fs::path calibration = home.path() / "calibration_camera.xml";
    ASSERT_NO_FATAL_FAILURE(calibrateViewByView(
        "board", [](int view) { return view * FRAME_STEP; }, calibration));

    // The whole recording through the undistortion with the new file.
    ASSERT_TRUE(start({player("board", file, false),
                       {"undistort",
                        "ek_undistort",
                        {{"running", "bool", "true"},
                         {"fitMorePixels", "float", "1.0"},
                         {"calibrationFile", "string", calibration.string()}},
                        {{"frames", "board[frames]"}}},
                       recorder("record", {"undistort[undistortedFrames]"})}));
    ASSERT_TRUE(waitForLog("board: End of File reached, shutting down."));
    const fs::path recorded = completeRecordings({"record"})["record"];
    ASSERT_FALSE(recorded.empty());
    stop();

    const std::vector<ek::Frame> undistorted = ek::test::recordedPackets<ek::Frame>(recorded, "FRME");
    ASSERT_FALSE(undistorted.empty());
    const ek::Frame &last = undistorted.back();
    ASSERT_EQ(last.timestamp, FIRST_FRAME + CHAIN_VIEWS * FRAME_STEP);
    const std::optional<double> bent = ek::test::chessboardLineResidual(wide, cv::Size(8, 5));
    const std::optional<double> straight = ek::test::chessboardLineResidual(last.image, cv::Size(8, 5));
    ASSERT_TRUE(bent.has_value());
    ASSERT_TRUE(straight.has_value());
    EXPECT_GT(*bent, 0.8);
    EXPECT_LT(*straight, *bent / 4.0) << "bent " << *bent;
}

} // namespace
