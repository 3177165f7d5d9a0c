// Stereo calibration inside the real ek-runtime. One recording of a stereo rig (two cameras of known lens, the second
// turned a little and moved along x) holds both cameras' frames of a chessboard and, at each view, one event per
// board corner in each camera (of the corners near a pixel row in both). Each camera's intrinsics are calibrated on its
// own views and written as its camera file; the recording is then played pair by pair into ek_calibration with both
// inputs while the test keeps every pair the review shows, and the stereo file is saved and accepted. Played through
// both stereo rectification modules with that file, corresponding corners come out on the same row in frames and events
// alike.

#include "calibration_chain.hpp"
#include "calibration_fixture.hpp"
#include "calibration_steps.hpp"
#include "recorded_objects.hpp"
#include "stereo_steps.hpp"
#include "synthetic_recording.hpp"

#include "ek-processing/data/event.hpp"
#include "ek-processing/data/frame.hpp"

#include <gtest/gtest.h>
#include <opencv2/core.hpp>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using ek::test::GraphModule;
using namespace ek::lens_calibration;

const cv::Size RIG_VIEW_SIZE(320, 240);
const cv::Size RIG_CORNERS(8, 5);
// The views the calibration starts at.
constexpr int RIG_VIEWS = CalibrationChainTest::VIEWS;
constexpr int64_t RIG_STEP = 100'000;
constexpr int64_t RIG_FIRST = 1'000'000;
// Windows without the board before and after the views.
constexpr int RIG_LEAD = 10;

// The detected, refined corners of a view, or none.
std::vector<cv::Point2f> corners(const cv::Mat &image) {
    std::vector<cv::Point2f> points;
    if (!findPattern(image, CalibrationPattern::CHESSBOARD, RIG_CORNERS, false, points)) {
        points.clear();
    }
    return points;
}

// The camera file the single-camera calibration writes for these views.
void writeIntrinsics(const fs::path &path, const std::string &id, const std::vector<std::vector<cv::Point2f>> &points) {
    CalibrationViews views;
    views.imageSize = RIG_VIEW_SIZE;
    views.imagePoints = points;
    views.objectPoints.assign(points.size(), objectPoints(CalibrationPattern::CHESSBOARD, RIG_CORNERS, 30.0f));
    const CalibrationResult result =
        calibrateViews(views, false, cv::Mat::eye(3, 3, CV_64F), cv::Mat::zeros(8, 1, CV_64F));
    ASSERT_LT(result.rmsError, 0.5);
    cv::FileStorage file(path.string(), cv::FileStorage::WRITE);
    file << id << "{";
    file << "camera_matrix" << result.cameraMatrix;
    file << "distortion_coefficients" << result.distCoeffs;
    file << "image_width" << RIG_VIEW_SIZE.width;
    file << "image_height" << RIG_VIEW_SIZE.height;
    file << "}";
    file << "use_fisheye_model" << 0;
    file << "type"
         << "camera";
}

class StereoChainTest : public CalibrationChainTest {};

TEST_F(StereoChainTest, PlayedRigIsCalibratedAndThenRectifiedOntoCommonRows) {
    const ek::test::StereoLenses rig = ek::test::stereoLenses(RIG_VIEW_SIZE, RIG_VIEW_SIZE);
    const std::vector<std::array<cv::Mat, 2>> views =
        ek::test::stereoChessboardViews(rig, cv::Size(9, 6), RIG_VIEWS + 1, 21);
    const std::array<std::string, 2> sources{"Left camera", "Right camera"};
    ek::test::SyntheticRecording recording(
        home.path(), "rig", ek::CompressionType::LZ4,
        {{0, "leftFrames", "FRME", RIG_VIEW_SIZE.width, RIG_VIEW_SIZE.height, sources[0]},
         {1, "rightFrames", "FRME", RIG_VIEW_SIZE.width, RIG_VIEW_SIZE.height, sources[1]},
         {2, "leftEvents", "EVTS", RIG_VIEW_SIZE.width, RIG_VIEW_SIZE.height, sources[0]},
         {3, "rightEvents", "EVTS", RIG_VIEW_SIZE.width, RIG_VIEW_SIZE.height, sources[1]}});
    std::array<std::vector<std::vector<cv::Point2f>>, 2> found;
    size_t cornerEvents = 0;
    // Frames without the board before and after the views: the paused player shows its first window at the start,
    // before any view is asked for, and the last position asked for lies after the views.
    const auto blankPair = [&](int64_t time) {
        for (int32_t c = 0; c < 2; c++) {
            ek::Frame frame;
            frame.timestamp = time;
            frame.image = cv::Mat(RIG_VIEW_SIZE, CV_8UC1, cv::Scalar(110));
            recording.add(c, ek::test::systemType("FRME"), &frame);
        }
    };
    for (int k = 0; k < RIG_LEAD; k++) {
        blankPair(RIG_FIRST + k * RIG_STEP);
    }
    for (size_t i = 0; i < views.size(); i++) {
        const int64_t time = RIG_FIRST + static_cast<int64_t>(RIG_LEAD + static_cast<int>(i)) * RIG_STEP;
        std::array<std::vector<cv::Point2f>, 2> points{corners(views[i][0]), corners(views[i][1])};
        ASSERT_FALSE(points[0].empty() || points[1].empty()) << i;
        checkPointsOrder(points[0], points[1]);
        for (size_t c = 0; c < 2; c++) {
            ek::Frame frame;
            frame.timestamp = time;
            frame.exposure = 1'000;
            frame.source = ek::FrameSource::SENSOR;
            frame.image = views[i][c];
            recording.add(static_cast<int32_t>(c), ek::test::systemType("FRME"), &frame);
        }
        // The second camera's next frame follows within the window: it shows that no nearer partner of the first
        // camera's frame follows, so the pair is searched in this window's cycle, not once the next window plays.
        ek::Frame next;
        next.timestamp = time + RIG_STEP / 20;
        next.image = views[i][1];
        recording.add(1, ek::test::systemType("FRME"), &next);
        // Corner j of both cameras at one time of its own, where both lie close to a pixel's row: the events' whole
        // pixels then move neither corner off its row, and two rows within one of each other round to rows at most
        // one apart.
        std::array<std::vector<ek::Event>, 2> events;
        for (size_t j = 0; j < points[0].size(); j++) {
            const auto nearRow = [](const cv::Point2f &point) {
                return std::abs(point.y - std::round(point.y)) <= 0.2f;
            };
            if (!nearRow(points[0][j]) || !nearRow(points[1][j])) {
                continue;
            }
            for (size_t c = 0; c < 2; c++) {
                events[c].push_back(ek::Event{time + 1 + static_cast<int64_t>(j),
                                              static_cast<int16_t>(cvRound(points[c][j].x)),
                                              static_cast<int16_t>(cvRound(points[c][j].y)),
                                              true,
                                              {}});
            }
        }
        cornerEvents += events[0].size();
        for (size_t c = 0; c < 2; c++) {
            const ek::EventPacket packed{events[c]};
            recording.add(static_cast<int32_t>(2 + c), ek::test::systemType("EVTS"), &packed);
            found[c].push_back(points[c]);
        }
    }
    for (int k = 0; k < RIG_LEAD; k++) {
        blankPair(RIG_FIRST + static_cast<int64_t>(RIG_LEAD + static_cast<int>(views.size()) + k) * RIG_STEP);
    }
    const fs::path file = recording.close();
    const std::array<fs::path, 2> intrinsics{home.path() / "left.xml", home.path() / "right.xml"};
    writeIntrinsics(intrinsics[0], "Left_camera", found[0]);
    writeIntrinsics(intrinsics[1], "Right_camera", found[1]);

    ASSERT_TRUE(
        start({player("rig", file), calibrationModule({{"input1", "rig[leftFrames]"}, {"input2", "rig[rightFrames]"}},
                                                      {{"input1CalibrationFile", "string", intrinsics[0].string()},
                                                       {"input2CalibrationFile", "string", intrinsics[1].string()}})}));
    const fs::path calibration = home.path() / "calibration_stereo.xml";
    ASSERT_NO_FATAL_FAILURE(calibrateViewByView(
        "rig", [](int view) { return (RIG_LEAD + view) * RIG_STEP; }, calibration));

    // The recording through both rectification modules with the new file, into one recording.
    const auto rectifier = [&](const std::string &name, const std::string &library, const std::string &kind) {
        return GraphModule{name,
                           library,
                           {{"running", "bool", "true"},
                            {"fitMorePixels", "float", "1.0"},
                            {"calibrationFile", "string", calibration.string()}},
                           {{"camera0", "rig[left" + kind + "]"}, {"camera1", "rig[right" + kind + "]"}}};
    };
    ASSERT_TRUE(start({player("rig", file), rectifier("frames", "ek_stereo_rectification_frames", "Frames"),
                       rectifier("events", "ek_stereo_rectification_events", "Events"),
                       recorder("record", {"frames[rectifiedCamera0]", "frames[rectifiedCamera1]",
                                           "events[rectifiedCamera0]", "events[rectifiedCamera1]"})}));
    ASSERT_TRUE(waitForRunning({"record"}));
    put("/mainloop/rig/", "pause", ek::ConfigType::BOOL, "false");
    ASSERT_TRUE(waitForLog("rig: End of File reached, shutting down."));
    const fs::path recorded = completeRecordings({"record"})["record"];
    ASSERT_FALSE(recorded.empty());
    stop();
    EXPECT_TRUE(logLines(": ERROR: ").empty()) << log();

    // Frames: the board's corners found in both rectified views of a pair lie on the same rows.
    std::map<int64_t, std::array<cv::Mat, 2>> rectified;
    for (int32_t c = 0; c < 2; c++) {
        for (const ek::Frame &frame : ek::test::recordedPackets<ek::Frame>(recorded, "FRME", c)) {
            rectified[frame.timestamp][static_cast<size_t>(c)] = frame.image;
        }
    }
    // Every pair played reached the recording through the chain: the first, shown at the paused start, and the last
    // ones, on their way when the player ended its file, included.
    for (size_t k = 0; k < views.size() + 2 * RIG_LEAD; k++) {
        const auto pair = rectified.find(RIG_FIRST + static_cast<int64_t>(k) * RIG_STEP);
        ASSERT_NE(pair, rectified.end()) << "pair " << k;
        EXPECT_FALSE(pair->second[0].empty() || pair->second[1].empty()) << "pair " << k;
    }
    size_t comparedViews = 0;
    double worstFrameRow = 0.0;
    for (const auto &[time, images] : rectified) {
        if (images[0].empty() || images[1].empty()) {
            continue;
        }
        std::vector<cv::Point2f> left = corners(images[0]);
        std::vector<cv::Point2f> right = corners(images[1]);
        if (left.empty() || right.empty()) {
            continue;
        }
        refineCorners(images[0], CalibrationPattern::CHESSBOARD, left);
        refineCorners(images[1], CalibrationPattern::CHESSBOARD, right);
        checkPointsOrder(left, right);
        for (size_t j = 0; j < left.size(); j++) {
            worstFrameRow = std::max(worstFrameRow, static_cast<double>(std::abs(left[j].y - right[j].y)));
        }
        comparedViews++;
    }
    EXPECT_GE(comparedViews, static_cast<size_t>(RIG_VIEWS / 2));
    EXPECT_LE(worstFrameRow, 1.0);

    // Events: corner j of both cameras, by its time, on the same row.
    std::map<int64_t, int16_t> rowOf;
    for (const ek::EventPacket &packet : ek::test::recordedPackets<ek::EventPacket>(recorded, "EVTS", 2)) {
        for (const ek::Event &event : packet.elements) {
            rowOf[event.timestamp] = event.y;
        }
    }
    size_t paired = 0;
    int worstEventRow = 0;
    for (const ek::EventPacket &packet : ek::test::recordedPackets<ek::EventPacket>(recorded, "EVTS", 3)) {
        for (const ek::Event &event : packet.elements) {
            const auto partner = rowOf.find(event.timestamp);
            if (partner != rowOf.end()) {
                worstEventRow = std::max(worstEventRow, std::abs(partner->second - event.y));
                paired++;
            }
        }
    }
    EXPECT_GE(cornerEvents, 50U);
    EXPECT_GE(paired, cornerEvents / 2);
    EXPECT_LE(worstEventRow, 1);
}

} // namespace
