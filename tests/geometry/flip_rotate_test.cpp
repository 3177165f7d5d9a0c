// The flip-and-rotate module in-process: events flipped and rotated at the area's edges, frames equal to OpenCV's
// flip and rotation, partial frames, a NaN angle; and, for both geometry modules, frames without image, and the
// outputs that a start without their input takes away and that come back after the stop and after a failed start.

#include "geometry_reference.hpp"

#include "ek-processing/data/event.hpp"
#include "ek-processing/data/frame.hpp"

#include "ek-sdk/config.hpp"
#include "ek-sdk/log.hpp"

#include <gtest/gtest.h>
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <vector>

namespace {

using ek::Event;
using ek::Frame;
using ek::logLevel;
using ek::test::frameOf;
using ek::test::randomImage;
using ek::test::storedEvent;
using namespace ek::Config;

// SetUp loads the flip module for the tests that need just one. Tests that go through a table of
// cases load a module again for each case, so that no input, option or committed data carries
// over.
class FlipRotateTest : public ek::test::GeometryModuleTest {
protected:
    void SetUp() override { load("flip", EK_FLIP_ROTATE_MODULE); }

    // Flips are set separately for events and frames, by the prefix in `kind`, while the angle is
    // one option for both. The three options are written on each call, so a later call also undoes
    // the flips of an earlier one for the same kind. A frame test has to pass "frame", or it flips
    // events instead.
    void setOptions(bool horizontally, bool vertically, float angle, const std::string &kind = "event") {
        module->node().put<BOOL>(kind + "FlipHorizontally", horizontally);
        module->node().put<BOOL>(kind + "FlipVertically", vertically);
        module->node().put<FLOAT>("degreeOfRotation", angle);
    }
};

// One packet through a module with the given area, flips and angle in degrees; `expected` leaves
// out the events that are to be dropped.
struct EventCase {
    const char *name;
    int32_t width;
    int32_t height;
    bool horizontally;
    bool vertically;
    float angle;
    std::vector<Event> input;
    std::vector<Event> expected;
};

// A flip maps x to width - 1 - x and y to height - 1 - y, so column 0 of 346 goes to 345. Without
// rotation nothing is checked against the area: (400, 300) becomes (345 - 400, 259 - 300) = (-55,
// -41) and is still committed.
TEST_F(FlipRotateTest, EventsAreFlippedAndRotatedAboutTheAreaCentre) {
    // Rotation turns about (width / 2, height / 2). At 90 degrees an offset (dx, dy) from there
    // becomes (-dy, dx): (0, 0) in 640 x 480 has the offset (-320, -240), which turns into (240,
    // -320) and lands on (560, -80), outside. At 45 degrees in 10 x 10, (0, 8) lands on about
    // (-0.66, 3.59); truncation towards zero makes that (0, 3), so it is kept.
    const std::vector<EventCase> cases{
        {"horizontal flip of column 0", 346, 260, true, false, 0.0f, {storedEvent(1, 0, 7)}, {storedEvent(1, 345, 7)}},
        {"vertical flip, polarity normalised",
         346,
         260,
         false,
         true,
         0.0f,
         {storedEvent(1, 4, 0, 9)},
         {storedEvent(1, 4, 259, 1)}},
        {"at angle 0 flipped events pass unchecked",
         346,
         260,
         true,
         true,
         0.0f,
         {storedEvent(1, 400, 300)},
         {storedEvent(1, -55, -41)}},
        {"90 degrees: the centre stays, (0, 0) leaves for (560, -80)",
         640,
         480,
         false,
         false,
         90.0f,
         {storedEvent(1, 320, 240), storedEvent(2, 0, 0)},
         {storedEvent(1, 320, 240)}},
        {"a coordinate in (-1, 0) truncates to 0",
         10,
         10,
         false,
         false,
         45.0f,
         {storedEvent(1, 0, 8)},
         {storedEvent(1, 0, 3)}},
        {"flip before rotation", 640, 480, true, false, 90.0f, {storedEvent(1, 319, 240)}, {storedEvent(1, 320, 240)}},
    };

    for (const EventCase &test : cases) {
        SCOPED_TRACE(test.name);
        load("flip", EK_FLIP_ROTATE_MODULE);
        connect("events", test.width, test.height);
        // The last case depends on the order of the two steps. Flipped first, column 319 becomes
        // 639 - 319 = 320, the centre, which rotation leaves alone; rotated first, the event would
        // end at (319, 239).
        setOptions(test.horizontally, test.vertically, test.angle);
        ASSERT_TRUE(module->start());
        process(test.input);
        EXPECT_EQ(committedEvents(), test.expected);
        module->stop();
    }
}

// The centre is (320, 240), half a pixel beyond the middle of the pixel grid, so a half turn maps
// x to 640 - x and y to 480 - y. Column 0 goes to 640, just outside, and column 1 to 639.
TEST_F(FlipRotateTest, HalfTurnDropsColumnZeroAndMovesColumnOneToTheLast) {
    connect("events", 640, 480);
    setOptions(false, false, 180.0f);
    ASSERT_TRUE(module->start());
    std::vector<Event> columnZero;
    std::vector<Event> columnOne;
    for (int16_t y = 0; y < 480; y++) {
        columnZero.push_back(storedEvent(y, 0, y));
        // Row 0 leaves below the last row, as column 0 leaves right of the last column.
        if (y > 0) {
            columnOne.push_back(storedEvent(y, 1, y));
        }
    }
    process(columnZero);
    EXPECT_TRUE(module->committedPackets("events").empty());

    process(columnOne);
    const std::vector<Event> events = committedEvents();
    // Rows 1 to 479 were sent, and none of them may be lost.
    ASSERT_EQ(events.size(), 479U);
    for (const Event &event : events) {
        // In floating point the sine of 180 degrees is not exactly zero, and a result a hair under
        // 639 would truncate to 638, so the column is checked for events of all these rows.
        EXPECT_EQ(event.x, 639) << event;
    }
}

TEST_F(FlipRotateTest, FramesEqualOpenCVsFlipAndRotation) {
    // The vertical flip comes first here, as in referenceFlipRotateImage, but setOptions takes the
    // horizontal one first. All are plain bools, so the compiler does not notice a swap.
    struct Case {
        bool vertically;
        bool horizontally;
        float angle;
    };
    const cv::Mat image = randomImage(64, 48, CV_8UC3);
    for (const Case test :
         {Case{false, false, 0.0f}, Case{true, false, 0.0f}, Case{false, true, 0.0f}, Case{true, true, 0.0f},
          Case{false, false, 33.5f}, Case{true, false, -90.0f}, Case{true, true, 180.0f}}) {
        SCOPED_TRACE(testing::Message() << test.vertically << test.horizontally << " " << test.angle);
        load("flip", EK_FLIP_ROTATE_MODULE);
        connect("frames", 64, 48);
        setOptions(test.horizontally, test.vertically, test.angle, "frame");
        ASSERT_TRUE(module->start());
        // A frame covering the whole area ignores its position once rotated.
        process(frameOf(image, 3, 2));

        const auto frames = module->committed<Frame>("frames");
        ASSERT_EQ(frames.size(), 1U);
        EXPECT_TRUE(ek::test::sameImage(frames[0]->image, ek::test::referenceFlipRotateImage(
                                                              image, test.vertically, test.horizontally, test.angle)));
        // This holds for the case without flip or rotation too: even an unchanged picture leaves
        // in memory of its own.
        EXPECT_FALSE(ek::test::sharesPixels(frames[0]->image, image));
        const bool rotated = test.angle != 0.0f;
        // A frame as large as the area that is merely flipped keeps its position (3, 2); a rotated
        // one becomes the area itself, at (0, 0).
        EXPECT_EQ(frames[0]->positionX, rotated ? 0 : 3);
        EXPECT_EQ(frames[0]->positionY, rotated ? 0 : 2);
        EXPECT_EQ(frames[0]->timestamp, 1'000);
        EXPECT_EQ(frames[0]->exposure, 250);
        module->stop();
    }
}

// One module runs through all the stages, with options changed between frames and no restart. The
// committed frames are cleared before each new stage, so that its frame is again the first and
// only one.
TEST_F(FlipRotateTest, PartialFrames) {
    connect("frames", 346, 260);
    ASSERT_TRUE(module->start());
    const cv::Mat image = randomImage(100, 50, CV_8UC1);

    // Neither flipped nor rotated: where it was.
    process(frameOf(image, 20, 10));
    auto frames = module->committed<Frame>("frames");
    ASSERT_EQ(frames.size(), 1U);
    EXPECT_EQ(frames[0]->positionX, 20);
    EXPECT_EQ(frames[0]->positionY, 10);
    EXPECT_TRUE(ek::test::sameImage(frames[0]->image, image));
    EXPECT_FALSE(ek::test::sharesPixels(frames[0]->image, image));

    // Mirrored: on the other side of the area.
    module->clearCommitted();
    setOptions(true, false, 0.0f, "frame");
    process(frameOf(image, 20, 10));
    frames = module->committed<Frame>("frames");
    ASSERT_EQ(frames.size(), 1U);
    EXPECT_EQ(frames[0]->positionX, 0);
    EXPECT_EQ(frames[0]->positionY, 0);
    ASSERT_EQ(frames[0]->image.size(), cv::Size(346, 260));
    cv::Mat mirrored;
    cv::flip(image, mirrored, 1);
    // Mirroring happens across the area, not within the frame: columns 20 to 119 move to 226 to
    // 325, as 346 - 20 - 100 = 226. The rows stay at 10.
    EXPECT_TRUE(ek::test::sameImage(frames[0]->image(cv::Rect(226, 10, 100, 50)), mirrored));
    EXPECT_EQ(cv::countNonZero(frames[0]->image), 100 * 50);

    // Turned: on the area at its position first.
    module->clearCommitted();
    setOptions(true, false, 30.0f, "frame");
    process(frameOf(image, 20, 10));
    frames = module->committed<Frame>("frames");
    ASSERT_EQ(frames.size(), 1U);
    // The reference turns an image about its own centre, so the frame is first laid on a canvas of
    // the whole area; turning the 100 x 50 image alone would use the wrong centre. cv::Mat::zeros
    // takes rows before columns.
    cv::Mat canvas = cv::Mat::zeros(260, 346, CV_8UC1);
    image.copyTo(canvas(cv::Rect(20, 10, 100, 50)));
    EXPECT_TRUE(ek::test::sameImage(frames[0]->image, ek::test::referenceFlipRotateImage(canvas, false, true, 30.0f)));
    EXPECT_EQ(frames[0]->positionX, 0);

    // Out of the area: skipped, said once.
    module->clearCommitted();
    // Columns 300 to 399 do not fit into 346. Both frames are dropped and the module keeps
    // running, with one warning for the two.
    process(frameOf(image, 300, 10));
    process(frameOf(image, 300, 10));
    EXPECT_EQ(module->messages(logLevel::WARNING),
              std::vector<std::string>{"Input 'frames': frames of 100 x 50 pixels at (300, 10) skipped: this module "
                                       "takes 8-bit unsigned, 16-bit unsigned, 16-bit signed, 32-bit float or 64-bit "
                                       "float images, within its 346 x 260 area."});
    EXPECT_TRUE(module->isRunning());
    EXPECT_TRUE(module->committedPackets("frames").empty());
}

// The event arithmetic drops every event for a NaN angle (see the event tests); the option never holds one.
TEST_F(FlipRotateTest, NotANumberAngleIsRefused) {
    connect("events", 64, 48);
    ASSERT_TRUE(module->start());
    // The refused value leaves the option at its earlier angle, so the event below passes through
    // unturned.
    EXPECT_FALSE(module->node().put<FLOAT>("degreeOfRotation", std::numeric_limits<float>::quiet_NaN()));
    process({storedEvent(1, 0, 0)});
    EXPECT_EQ(committedEvents(), std::vector<Event>{storedEvent(1, 0, 0)});
}

TEST_F(FlipRotateTest, StartWithoutInputsFails) {
    EXPECT_FALSE(module->start());
    EXPECT_TRUE(module->contains(logLevel::ERROR, "No input is connected."));
    EXPECT_EQ(module->outputNames(), (std::vector<std::string>{"events", "frames"}));
}

// A frame without image stands for nothing seen where the module makes a whole new frame (cropping, turning): it
// leaves black, in the size the module's other frames have; merely flipped, it stays empty and is not sent.
TEST_F(FlipRotateTest, FramesWithoutImageGiveBlackFramesOfTheOutputSize) {
    // `configure` sets the options on the module's node before the start, which lets one loop
    // drive both libraries. `black` is the size expected for a frame without image.
    struct Case {
        const char *name;
        const char *library;
        std::function<void(const Node &)> configure;
        // Nothing when such a frame is not sent.
        std::optional<cv::Size> black;
    };
    const std::vector<Case> cases{
        {"cropped", EK_CROP_SCALE_MODULE,
         [](const Node &node) {
             node.put<INT>("cropOffsetX", 10);
             node.put<INT>("cropWidth", 100);
             node.put<INT>("cropHeight", 50);
         },
         cv::Size(100, 50)},
        {"cropped and resized", EK_CROP_SCALE_MODULE,
         [](const Node &node) {
             node.put<BOOL>("resize", true);
             node.put<INT>("resizeWidth", 64);
             node.put<INT>("resizeHeight", 200);
         },
         cv::Size(64, 200)},
        {"turned", EK_FLIP_ROTATE_MODULE, [](const Node &node) { node.put<FLOAT>("degreeOfRotation", 30.0f); },
         cv::Size(346, 260)},
        {"flipped", EK_FLIP_ROTATE_MODULE, [](const Node &node) { node.put<BOOL>("frameFlipVertically", true); },
         std::nullopt},
    };
    const cv::Mat image = randomImage(346, 260, CV_8UC1);
    for (const Case &test : cases) {
        SCOPED_TRACE(test.name);
        load("module", test.library);
        connect("frames", 346, 260);
        test.configure(module->node());
        ASSERT_TRUE(module->start());
        // Every tenth of 100 frames has no image.
        std::vector<int64_t> empty;
        // Frames 3, 13, 23 and so on up to 93 are empty, ten in all, each between frames with a
        // picture.
        for (int64_t i = 0; i < 100; i++) {
            Frame frame = frameOf(i % 10 == 3 ? cv::Mat() : image);
            // The time serves as the frame's number. Where empty frames are not sent, positions in
            // the output no longer match those in the input, but the times still do.
            frame.timestamp = i;
            if (frame.image.empty()) {
                empty.push_back(i);
            }
            process(frame);
        }

        const auto frames = module->committed<Frame>("frames");
        ASSERT_EQ(frames.size(), test.black ? 100U : 90U);
        size_t blacks = 0;
        for (const auto &frame : frames) {
            if (std::find(empty.begin(), empty.end(), frame->timestamp) == empty.end()) {
                // Frames with a picture must not come out black because an empty one went before
                // them.
                EXPECT_NE(cv::countNonZero(frame->image), 0);
                continue;
            }
            blacks++;
            // ASSERT, not EXPECT, because the next line reads the optional's value.
            ASSERT_TRUE(test.black.has_value());
            EXPECT_EQ(frame->image.size(), *test.black);
            EXPECT_EQ(cv::countNonZero(frame->image), 0);
            EXPECT_EQ(frame->positionX, 0);
            EXPECT_EQ(frame->exposure, 250);
            EXPECT_EQ(frame->source, ek::FrameSource::SENSOR);
        }
        // The ten empty frames must all have been found among the output, or none of them when
        // they are not sent.
        EXPECT_EQ(blacks, test.black ? empty.size() : 0U);
        module->stop();
    }
}

// Both modules take their outputs away in the same way.
struct GeometryModule {
    // Used as the module's name and as the end of the test's name, so it must be unique and hold
    // only letters, digits and underscores, as GoogleTest demands.
    const char *name;
    const char *library;
};

// It has no SetUp of its own: the test loads the library that its parameter names.
class GeometryOutputsTest : public ek::test::GeometryModuleTest, public testing::WithParamInterface<GeometryModule> {};

// Follows the outputs through a start, a stop, a failed start and another start. An output whose
// input is not connected goes away at the start and has to come back however the run ends, or
// nothing could be connected to it later.
TEST_P(GeometryOutputsTest, OutputWithoutInputIsGoneOnlyWhileRunning) {
    load(GetParam().name, GetParam().library);
    const std::vector<std::string> both{"events", "frames"};
    connect("events", 64, 48);
    ASSERT_TRUE(module->start());
    EXPECT_EQ(module->outputNames(), std::vector<std::string>{"events"});
    EXPECT_FALSE(module->contains(logLevel::ERROR, ""));
    module->stop();
    EXPECT_EQ(module->outputNames(), both);

    // A start failing after the outputs were taken: its input's producer did not describe the size of its data.
    module->disconnectInput("events");
    // The last argument leaves out the size description, so that the start gets as far as taking
    // the "events" output away and then fails in moduleInit.
    connect("frames", 64, 48, false);
    EXPECT_FALSE(module->start());
    EXPECT_TRUE(module->contains(logLevel::ERROR, "moduleInit(): '"));
    EXPECT_EQ(module->outputNames(), both);

    // And it can be connected to again.
    module->disconnectInput("frames");
    connect("frames", 64, 48);
    // The failed start needs no stop before this one. Now "events" is the output that goes, the
    // reverse of the first start.
    ASSERT_TRUE(module->start());
    EXPECT_EQ(module->outputNames(), std::vector<std::string>{"frames"});
}

// The last argument names the tests by module, as in
// Modules/GeometryOutputsTest.OutputWithoutInputIsGoneOnlyWhileRunning/CropScale, where GoogleTest
// would otherwise number them.
INSTANTIATE_TEST_SUITE_P(Modules, GeometryOutputsTest,
                         testing::Values(GeometryModule{"CropScale", EK_CROP_SCALE_MODULE},
                                         GeometryModule{"FlipRotate", EK_FLIP_ROTATE_MODULE}),
                         [](const testing::TestParamInfo<GeometryModule> &info) { return info.param.name; });

} // namespace
