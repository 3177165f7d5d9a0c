// Undistortion and stereo rectification inside the real ek-runtime. One recording of a camera with a strongly
// distorting lens (events, and frames of a chessboard) is played through ek_undistort; another of two cameras of a
// stereo rig (events at, and frames with dots at, where each camera sees points of a scene) through both stereo
// modules; every output is recorded on its own. What is read back equals the image library's undistortion and
// rectification of the played data, the chessboard comes out straight, and each scene point lies on one row in
// both rectified views. The calibration files are written with the image library's file storage.
//
// The players start paused and play once every module of the chains runs.
//
// And a signal while both modules work behind cameras that send large frames faster than they take them: the runtime
// ends, each module having finished the frame in hand and dropped, and counted, the rest.

#include "geometry_reference.hpp"
#include "recorded_objects.hpp"
#include "recording_chain_fixture.hpp"
#include "rectification_fixture.hpp"
#include "synthetic_recording.hpp"

#include "ek-processing/data/event.hpp"
#include "ek-processing/data/frame.hpp"

#include <gtest/gtest.h>
#include <opencv2/core.hpp>

#include <array>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <random>
#include <regex>
#include <string>
#include <utility>
#include <vector>

namespace {

namespace fs = std::filesystem;
using ek::Event;
using ek::Frame;
using ek::test::GraphModule;

const cv::Size LENS_SIZE(320, 240);
const cv::Size RIG_SIZE(160, 120);
constexpr int PACKETS = 4;
constexpr int64_t PACKET_TIME = 10'000;
constexpr int64_t WARM_UP = 1'000'000;
constexpr int64_t DATA_START = 2'000'000;

template <typename T>
std::vector<T> played(const std::vector<T> &all, int64_t T::*time) {
    std::vector<T> kept;
    for (const T &item : all) {
        if (item.*time >= DATA_START) {
            kept.push_back(item);
        }
    }
    return kept;
}

Frame frameAt(int64_t time, const cv::Mat &image) {
    Frame frame;
    frame.timestamp = time;
    frame.exposure = 500;
    frame.source = ek::FrameSource::SENSOR;
    frame.image = image;
    return frame;
}

class RectificationChainTest : public ek::test::RecordingChainTest {};

TEST_F(RectificationChainTest, PlayedCamerasAreUndistortedAndRectified) {
    // The lens camera: random events, chessboard frames.
    const ek::test::CameraModel lens = ek::test::pinholeCamera(LENS_SIZE);
    ek::test::SyntheticRecording lensRecording(
        home.path(), "lens", ek::CompressionType::LZ4,
        {{0, "events", "EVTS", LENS_SIZE.width, LENS_SIZE.height, "Lens camera 1"},
         {1, "frames", "FRME", LENS_SIZE.width, LENS_SIZE.height, "Lens camera 1"}});
    const cv::Mat chessboard = ek::test::distortedChessboard(lens);
    std::mt19937 random(36);
    std::uniform_int_distribution<int> column(0, LENS_SIZE.width - 1);
    std::uniform_int_distribution<int> row(0, LENS_SIZE.height - 1);
    std::vector<Event> lensEvents;
    std::vector<Frame> lensFrames;
    for (int packet = -1; packet < PACKETS; packet++) {
        const int64_t start = (packet < 0) ? WARM_UP : DATA_START + packet * PACKET_TIME;
        std::vector<Event> events;
        for (int i = 0; i < 500; i++) {
            events.push_back(Event{
                start + i, static_cast<int16_t>(column(random)), static_cast<int16_t>(row(random)), i % 2 == 0, {}});
        }
        const ek::EventPacket packed{events};
        lensRecording.add(0, ek::test::systemType("EVTS"), &packed);
        lensEvents.insert(lensEvents.end(), events.begin(), events.end());
        const Frame frame = frameAt(start, chessboard);
        lensRecording.add(1, ek::test::systemType("FRME"), &frame);
        lensFrames.push_back(frame);
    }
    const fs::path lensFile = lensRecording.close();
    const fs::path lensCalibration = home.path() / "lens.xml";
    ek::test::writeCameraFile(lensCalibration, "Lens_camera_1", lens);

    // The stereo rig: each scene point as one event and one dot per camera, the same timestamp in both.
    const ek::test::StereoRig rig = ek::test::stereoRig(RIG_SIZE);
    const ek::test::ReferenceRectification reference = ek::test::referenceRectification(rig, 0.0);
    const std::vector<ek::test::RigPoint> points = ek::test::rigPoints(rig, reference);
    const std::array<std::string, 2> sources{"Left camera", "Right camera"};
    ek::test::SyntheticRecording rigRecording(
        home.path(), "rig", ek::CompressionType::LZ4,
        {{0, "leftEvents", "EVTS", RIG_SIZE.width, RIG_SIZE.height, sources[0]},
         {1, "rightEvents", "EVTS", RIG_SIZE.width, RIG_SIZE.height, sources[1]},
         {2, "leftFrames", "FRME", RIG_SIZE.width, RIG_SIZE.height, sources[0]},
         {3, "rightFrames", "FRME", RIG_SIZE.width, RIG_SIZE.height, sources[1]}});
    std::array<std::vector<Event>, 2> rigEvents;
    std::array<cv::Mat, 2> dots;
    for (int camera = 0; camera < 2; camera++) {
        dots[camera] = ek::test::dotImage(points, camera, RIG_SIZE);
    }
    for (int packet = -1; packet < PACKETS; packet++) {
        const int64_t start = (packet < 0) ? WARM_UP : DATA_START + packet * PACKET_TIME;
        for (int camera = 0; camera < 2; camera++) {
            std::vector<Event> events;
            for (size_t i = 0; i < points.size(); i++) {
                const cv::Point2f pixel = points[i].pixels[camera];
                events.push_back(Event{start + static_cast<int64_t>(i),
                                       static_cast<int16_t>(std::floor(pixel.x)),
                                       static_cast<int16_t>(std::floor(pixel.y)),
                                       true,
                                       {}});
            }
            const ek::EventPacket packed{events};
            rigRecording.add(camera, ek::test::systemType("EVTS"), &packed);
            rigEvents[camera].insert(rigEvents[camera].end(), events.begin(), events.end());
        }
        for (int camera = 0; camera < 2; camera++) {
            const Frame frame = frameAt(start, dots[camera]);
            rigRecording.add(2 + camera, ek::test::systemType("FRME"), &frame);
        }
    }
    const fs::path rigFile = rigRecording.close();
    const fs::path rigCalibration = home.path() / "rig.xml";
    ek::test::writeStereoFile(rigCalibration, {"Left_camera", "Right_camera"}, rig);

    const auto rectifier = [](const std::string &name, const std::string &library, const fs::path &calibration,
                              const std::string &kind) {
        return GraphModule{name,
                           library,
                           {{"running", "bool", "true"}, {"calibrationFile", "string", calibration.string()}},
                           {{"camera0", "rig[left" + kind + "]"}, {"camera1", "rig[right" + kind + "]"}}};
    };
    ASSERT_TRUE(start({
        player("lens", lensFile),
        {"undistort",
         "ek_undistort",
         {{"running", "bool", "true"}, {"calibrationFile", "string", lensCalibration.string()}},
         {{"events", "lens[events]"}, {"frames", "lens[frames]"}}},
        recorder("recUndistortedEvents", {"undistort[undistortedEvents]"}),
        recorder("recUndistortedFrames", {"undistort[undistortedFrames]"}),
        player("rig", rigFile),
        rectifier("rectifyEvents", "ek_stereo_rectification_events", rigCalibration, "Events"),
        rectifier("rectifyFrames", "ek_stereo_rectification_frames", rigCalibration, "Frames"),
        recorder("recEvents0", {"rectifyEvents[rectifiedCamera0]"}),
        recorder("recEvents1", {"rectifyEvents[rectifiedCamera1]"}),
        recorder("recFrames0", {"rectifyFrames[rectifiedCamera0]"}),
        recorder("recFrames1", {"rectifyFrames[rectifiedCamera1]"}),
    }));
    const std::vector<std::string> recorders{"recUndistortedEvents", "recUndistortedFrames", "recEvents0",
                                             "recEvents1",           "recFrames0",           "recFrames1"};
    ASSERT_TRUE(waitForRunning(recorders));
    put("/mainloop/lens/", "pause", ek::ConfigType::BOOL, "false");
    put("/mainloop/rig/", "pause", ek::ConfigType::BOOL, "false");
    ASSERT_TRUE(waitForLog("lens: End of File reached, shutting down."));
    ASSERT_TRUE(waitForLog("rig: End of File reached, shutting down."));
    std::map<std::string, fs::path> recordings = completeRecordings(recorders);
    ASSERT_FALSE(recordings.empty());

    // Undistortion: the image library's, and the chessboard straight.
    EXPECT_EQ(played(ek::test::recordedEvents(recordings["recUndistortedEvents"]), &Event::timestamp),
              ek::test::moveEvents(played(lensEvents, &Event::timestamp),
                                   ek::test::referenceUndistortTable(lens, 0.0, LENS_SIZE), LENS_SIZE.width));
    const std::vector<Frame> undistorted =
        played(ek::test::recordedPackets<Frame>(recordings["recUndistortedFrames"], "FRME"), &Frame::timestamp);
    ASSERT_EQ(undistorted.size(), static_cast<size_t>(PACKETS));
    const cv::Mat straight = ek::test::referenceUndistortFrame(lens, 0.0, chessboard);
    for (const Frame &frame : undistorted) {
        EXPECT_TRUE(ek::test::sameImage(frame.image, straight));
        EXPECT_EQ(frame.exposure, 500);
    }
    const std::optional<double> residual = ek::test::chessboardLineResidual(undistorted.front().image);
    ASSERT_TRUE(residual.has_value());
    EXPECT_LE(*residual, 0.5);

    // Stereo rectification: each camera by the image library's rectification, and scene points on one row.
    std::array<std::vector<Event>, 2> rectified;
    for (int camera = 0; camera < 2; camera++) {
        SCOPED_TRACE(camera);
        rectified[camera] =
            played(ek::test::recordedEvents(recordings["recEvents" + std::to_string(camera)]), &Event::timestamp);
        EXPECT_EQ(rectified[camera],
                  ek::test::moveEvents(played(rigEvents[camera], &Event::timestamp),
                                       ek::test::referenceRectifiedTable(rig, reference, camera), RIG_SIZE.width));
        const std::vector<Frame> frames =
            played(ek::test::recordedPackets<Frame>(recordings["recFrames" + std::to_string(camera)], "FRME"),
                   &Frame::timestamp);
        ASSERT_EQ(frames.size(), static_cast<size_t>(PACKETS));
        EXPECT_TRUE(ek::test::sameImage(frames.front().image,
                                        ek::test::referenceRectifiedFrame(rig, reference, camera, dots[camera])));
    }
    size_t paired = 0;
    std::map<int64_t, int16_t> rowOf;
    for (const Event &event : rectified[0]) {
        rowOf[event.timestamp] = event.y;
    }
    for (const Event &event : rectified[1]) {
        const auto found = rowOf.find(event.timestamp);
        if (found != rowOf.end()) {
            EXPECT_LE(std::abs(found->second - event.y), 1) << "timestamp " << event.timestamp;
            paired++;
        }
    }
    EXPECT_GT(paired, points.size() * PACKETS * 3 / 4);

    stop();
    EXPECT_TRUE(logLines(": ERROR: ").empty()) << log();
}

// Cameras that send large frames as fast as they are taken, one into the undistortion and two into the stereo
// rectification, which take far longer for each: every input's queue is full. A signal ends the runtime all the same:
// each module finishes the frame in hand and drops what is queued, saying how much.
TEST_F(RectificationChainTest, SignalEndsTheRuntimeWithLargeFramesQueued) {
    home.addModule(EK_RECORDING_SOURCE_MODULE);
    const cv::Size size(1024, 768);
    const fs::path lensCalibration = home.path() / "lens.xml";
    ek::test::writeCameraFile(lensCalibration, "lens", ek::test::pinholeCamera(size));
    const fs::path rigCalibration = home.path() / "rig.xml";
    ek::test::writeStereoFile(rigCalibration, {"left", "right"}, ek::test::stereoRig(size));
    const auto camera = [&size](const std::string &name) {
        return GraphModule{name,
                           "ek_recording_test_source",
                           {{"running", "bool", "true"},
                            {"frameWidth", "int", std::to_string(size.width)},
                            {"frameHeight", "int", std::to_string(size.height)},
                            {"camera", "string", name}},
                           {}};
    };
    ASSERT_TRUE(start({
        camera("lens"),
        camera("left"),
        camera("right"),
        {"undistort",
         "ek_undistort",
         {{"running", "bool", "true"}, {"calibrationFile", "string", lensCalibration.string()}},
         {{"frames", "lens[frames]"}}},
        {"rectify",
         "ek_stereo_rectification_frames",
         {{"running", "bool", "true"}, {"calibrationFile", "string", rigCalibration.string()}},
         {{"camera0", "left[frames]"}, {"camera1", "right[frames]"}}},
    }));
    ASSERT_TRUE(waitForRunning({"undistort", "rectify"}));
    // Each input has taken a frame (the first one taken is published at once).
    for (const auto &[module, input] : std::vector<std::pair<std::string, std::string>>{
             {"undistort", "frames"}, {"rectify", "camera0"}, {"rectify", "camera1"}}) {
        const std::string node = "/mainloop/" + module + "/inputs/" + input + "/";
        EXPECT_TRUE(ek::test::waitUntil([&] { return get(node, "readPacketsNumber") != "0"; }, TIMEOUT)) << node;
    }

    stop();
    const std::vector<std::string> undistortLines = logLines("undistort: Stopped with ");
    ASSERT_EQ(undistortLines.size(), 1U) << shutdownLog();
    EXPECT_TRUE(std::regex_search(
        undistortLines.front(),
        std::regex(R"(: INFO: undistort: Stopped with [1-9]\d* packet\(s\) \([1-9]\d* element\(s\)\) )"
                   R"(of input 'frames' not processed\.$)")))
        << undistortLines.front();
    const std::vector<std::string> rectifyLines = logLines("rectify: Stopped with ");
    ASSERT_EQ(rectifyLines.size(), 1U) << shutdownLog();
    EXPECT_TRUE(
        std::regex_search(rectifyLines.front(),
                          std::regex(R"(: INFO: rectify: Stopped with [1-9]\d* packet\(s\) \([1-9]\d* element\(s\)\) )"
                                     R"(of input 'camera0' and [1-9]\d* \([1-9]\d* element\(s\)\) of )"
                                     R"(input 'camera1' not processed\.$)")))
        << rectifyLines.front();
    EXPECT_TRUE(logLines(": ERROR: ").empty()) << log();
}

} // namespace
