// ek_input_file -> ek_crop_scale -> ek_flip_rotate -> ek_output_file inside the real ek-runtime: a recording of
// events and frames is played, cropped and resized, flipped and rotated, and recorded again (one recorder per
// stream); what is read back equals the formulas applied to the played data in the test: events by the plain
// single-precision reference, frames by OpenCV's own calls.
//
// A producer starts without consumers that take longer than a moment to start, which a busy machine can make them
// do: the player starts paused, showing only a warm-up window that is not compared, and plays the data once every
// module of the chain runs.

#include "geometry_reference.hpp"
#include "recorded_objects.hpp"
#include "recording_chain_fixture.hpp"
#include "synthetic_recording.hpp"

#include "ek-processing/data/event.hpp"
#include "ek-processing/data/frame.hpp"

#include <gtest/gtest.h>
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using ek::Event;
using ek::Frame;

constexpr int32_t WIDTH = 64;
constexpr int32_t HEIGHT = 48;
constexpr int PACKETS = 12;
constexpr int64_t PACKET_TIME = 10'000;
constexpr int64_t WARM_UP = 1'000'000;
constexpr int64_t DATA_START = 2'000'000;

const ek::test::CropScaleSettings CROP{5, 4, 40, 30, true, 50, 40};
const ek::test::FlipRotateSettings EVENT_TURN{WIDTH, HEIGHT, true, false, 30.0f};
constexpr bool FRAME_FLIP_VERTICALLY = true;

class GeometryChainTest : public ek::test::RecordingChainTest {};

TEST_F(GeometryChainTest, PlayedEventsAndFramesAreCroppedFlippedAndRotated) {
    ek::test::SyntheticRecording original(
        home.path(), "camera", ek::CompressionType::LZ4,
        {{0, "events", "EVTS", WIDTH, HEIGHT, "Synthetic camera"}, {1, "frames", "FRME", WIDTH, HEIGHT}});
    std::mt19937 random(35);
    std::uniform_int_distribution<int> column(0, WIDTH - 1);
    std::uniform_int_distribution<int> row(0, HEIGHT - 1);
    std::vector<Event> played;
    std::vector<Frame> playedFrames;
    for (int packet = -1; packet < PACKETS; packet++) {
        const int64_t start = (packet < 0) ? WARM_UP : DATA_START + packet * PACKET_TIME;
        ek::EventPacket events;
        for (int i = 0; i < 200; i++) {
            events.elements.push_back(Event{
                start + i, static_cast<int16_t>(column(random)), static_cast<int16_t>(row(random)), (i % 3) == 0, {}});
        }
        original.add(0, ek::test::systemType("EVTS"), &events);
        if (packet >= 0) {
            played.insert(played.end(), events.elements.begin(), events.elements.end());
        }

        Frame frame;
        frame.timestamp = start;
        frame.exposure = 500;
        frame.source = ek::FrameSource::SENSOR;
        frame.image = cv::Mat(HEIGHT, WIDTH, CV_8UC1);
        cv::randu(frame.image, cv::Scalar::all(0), cv::Scalar::all(256));
        original.add(1, ek::test::systemType("FRME"), &frame);
        if (packet >= 0) {
            playedFrames.push_back(frame);
        }
    }
    const fs::path source = original.close();

    ASSERT_TRUE(start({
        player("player", source),
        {"crop",
         "ek_crop_scale",
         {{"running", "bool", "true"},
          {"cropOffsetX", "int", std::to_string(CROP.offsetX)},
          {"cropOffsetY", "int", std::to_string(CROP.offsetY)},
          {"cropWidth", "int", std::to_string(CROP.width)},
          {"cropHeight", "int", std::to_string(CROP.height)},
          {"resize", "bool", "true"},
          {"resizeWidth", "int", std::to_string(CROP.resizeWidth)},
          {"resizeHeight", "int", std::to_string(CROP.resizeHeight)}},
         {{"events", "player[events]"}, {"frames", "player[frames]"}}},
        {"turn",
         "ek_flip_rotate",
         {{"running", "bool", "true"},
          {"eventFlipHorizontally", "bool", "true"},
          {"frameFlipVertically", "bool", "true"},
          {"degreeOfRotation", "float", "30"}},
         {{"events", "crop[events]"}, {"frames", "crop[frames]"}}},
        recorder("recEvents", {"turn[events]"}),
        recorder("recFrames", {"turn[frames]"}),
    }));

    ASSERT_TRUE(waitForRunning({"crop", "turn", "recEvents", "recFrames"}));
    put("/mainloop/player/", "pause", ek::ConfigType::BOOL, "false");
    ASSERT_TRUE(waitForLog("player: End of File reached, shutting down."));
    std::map<std::string, fs::path> recordings = completeRecordings({"recEvents", "recFrames"});
    ASSERT_FALSE(recordings.empty());
    const fs::path eventRecording = recordings["recEvents"];
    const fs::path frameRecording = recordings["recFrames"];

    std::vector<Event> expected;
    for (const Event &event : played) {
        if (const std::optional<Event> cropped = ek::test::referenceCropScale(event, CROP)) {
            if (const std::optional<Event> turned = ek::test::referenceFlipRotate(*cropped, EVENT_TURN)) {
                expected.push_back(*turned);
            }
        }
    }
    ASSERT_FALSE(expected.empty());
    std::vector<Event> recorded = ek::test::recordedEvents(eventRecording);
    std::erase_if(recorded, [](const Event &event) { return event.timestamp < DATA_START; });
    EXPECT_EQ(recorded, expected);

    // The crop's frames keep the camera's area as their bounds, so the turn puts them on it at (0, 0) first.
    std::vector<Frame> frames = ek::test::recordedPackets<Frame>(frameRecording, "FRME");
    std::erase_if(frames, [](const Frame &frame) { return frame.timestamp < DATA_START; });
    ASSERT_EQ(frames.size(), playedFrames.size());
    for (size_t i = 0; i < frames.size(); i++) {
        SCOPED_TRACE(i);
        cv::Mat resized;
        cv::resize(playedFrames[i].image(cv::Rect(CROP.offsetX, CROP.offsetY, CROP.width, CROP.height)), resized,
                   cv::Size(CROP.resizeWidth, CROP.resizeHeight), 0, 0, cv::INTER_LINEAR);
        cv::Mat canvas = cv::Mat::zeros(HEIGHT, WIDTH, CV_8UC1);
        resized.copyTo(canvas(cv::Rect(0, 0, resized.cols, resized.rows)));
        const cv::Mat reference =
            ek::test::referenceFlipRotateImage(canvas, FRAME_FLIP_VERTICALLY, false, EVENT_TURN.angle);
        EXPECT_TRUE(ek::test::sameImage(frames[i].image, reference));
        EXPECT_EQ(frames[i].timestamp, playedFrames[i].timestamp);
        EXPECT_EQ(frames[i].exposure, 500);
        EXPECT_EQ(frames[i].positionX, 0);
        EXPECT_EQ(frames[i].positionY, 0);
    }

    stop();
    EXPECT_TRUE(logLines(": ERROR: ").empty()) << log();
}

} // namespace
