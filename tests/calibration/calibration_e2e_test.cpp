// Calibration inside the real ek-runtime: a recording of a chessboard held in front of a camera with strong barrel
// distortion (rendered from known poses and lens) is played frame by frame into ek_calibration, the test keeps every
// view when the review asks through the configuration client, and the calibration file is saved; the same recording
// played through ek_undistort with that file comes out with the board's lines straight.

#include "calibration_fixture.hpp"
#include "calibration_steps.hpp"
#include "chessboard_lines.hpp"
#include "recorded_objects.hpp"
#include "runtime_graph_fixture.hpp"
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
using ek::test::GraphModule;
using ek::test::waitUntil;

const cv::Size CHAIN_SIZE(320, 240);
constexpr int CHAIN_VIEWS = 30;
constexpr int COLLECTED = 20;
constexpr int64_t FRAME_STEP = 100'000;
constexpr int64_t FIRST_FRAME = 1'000'000;

class CalibrationChainTest : public ek::test::RuntimeGraphTest {
protected:
    GraphModule player(const fs::path &file, bool paused) const {
        return {"board",
                "ek_input_file",
                {{"running", "bool", "true"},
                 {"pause", "bool", paused ? "true" : "false"},
                 {"timeDelay", "long", "0"},
                 {"file", "string", file.string()}},
                {}};
    }

    bool running(const std::string &module) { return get("/mainloop/" + module + "/", "isRunning") == "true"; }
};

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

    ASSERT_TRUE(start({player(file, true),
                       {"calib",
                        "ek_calibration",
                        {{"running", "bool", "true"},
                         {"consecDetects", "int", "1"},
                         {"minDetections", "int", "20"},
                         {"useDefaultFilename", "bool", "true"},
                         {"outputCalibrationDirectory", "string", home.path().string()}},
                        {{"input1", "board[frames]"}}}}));
    ASSERT_TRUE(waitUntil([&] { return running("calib"); }, TIMEOUT)) << log();

    // One frame at a time, each played once it is asked for, so no view is dropped however slow the machine.
    const auto play = [&](int frame) {
        put("/mainloop/board/", "seek", ek::ConfigType::LONG, std::to_string(frame * FRAME_STEP));
    };
    for (int i = 0; i < COLLECTED - 1; i++) {
        const std::string added = "Added point set, total number of points: " + std::to_string(i + 1);
        if (!logContains(added)) {
            play(i);
        }
        ASSERT_TRUE(waitForLog(added));
    }
    play(COLLECTED - 1);
    // The review: keep every view it shows.
    const std::string verified = "Verified 20 new images, total good images is now 20.";
    ASSERT_TRUE(waitUntil(
        [&] {
            if (logContains(verified) || !runtime->running()) {
                return true;
            }
            if (get("/mainloop/calib/", "keep") == "false" && get("/mainloop/calib/", "discard") == "false") {
                put("/mainloop/calib/", "keep", ek::ConfigType::BOOL, "true");
            }
            return false;
        },
        TIMEOUT));
    ASSERT_TRUE(waitForLog(verified));
    ASSERT_TRUE(waitForLog("Calibration successful with reprojection error = "));
    const fs::path calibration = home.path() / "calibration_camera.xml";
    ASSERT_TRUE(waitForLog("Calibration file saved in: " + calibration.string()));
    play(COLLECTED);
    ASSERT_TRUE(waitUntil([&] { return get("/mainloop/calib/info/", "calibrated") == "true"; }, TIMEOUT)) << log();
    stop();
    EXPECT_TRUE(logLines(": ERROR: ").empty()) << log();

    // The whole recording through the undistortion with the new file.
    ASSERT_TRUE(start({player(file, false),
                       {"undistort",
                        "ek_undistort",
                        {{"running", "bool", "true"},
                         {"fitMorePixels", "float", "1.0"},
                         {"calibrationFile", "string", calibration.string()}},
                        {{"frames", "board[frames]"}}},
                       {"record",
                        "ek_output_file",
                        {{"running", "bool", "true"},
                         {"directory", "string", home.path().string()},
                         {"prefix", "string", "undistorted"},
                         {"compression", "string", "NONE"}},
                        {{"output0", "undistort[undistortedFrames]"}}}}));
    ASSERT_TRUE(waitForLog("board: End of File reached, shutting down."));
    fs::path recorded;
    ASSERT_TRUE(waitUntil(
        [&] {
            recorded = recordingOf("record");
            return !recorded.empty() && ek::test::hasDataTable(recorded);
        },
        TIMEOUT))
        << log();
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
