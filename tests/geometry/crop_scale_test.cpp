// The crop-and-scale module in-process: option ranges bound to the input at every start, the crop clamped and
// written back, events cropped and rescaled at the bounds, frames equal to OpenCV's crop and resize, partial frames,
// and the starts it refuses.

#include "geometry_reference.hpp"

#include "ek-processing/data/event.hpp"
#include "ek-processing/data/frame.hpp"

#include "ek-sdk/config.hpp"
#include "ek-sdk/log.hpp"

#include <gtest/gtest.h>
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include <cstdint>
#include <map>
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

// The tests drive the module that SetUp loads in one order: connect inputs, set options, start,
// feed data, then compare what was committed. Sizes nobody set are filled in from the input at the
// start.
class CropScaleTest : public ek::test::GeometryModuleTest {
protected:
    void SetUp() override { load("crop", EK_CROP_SCALE_MODULE); }

    // The map hands options over in key order, not as a test writes them. A refused value fails
    // the test but returns from this helper only, so the caller goes on without the remaining
    // options. Leaving out `resize` turns resizing off.
    void setOptions(const std::map<std::string, int32_t> &options, bool resize = false) {
        for (const auto &[key, value] : options) {
            ASSERT_TRUE(module->node().put<INT>(key, value)) << key << " = " << value;
        }
        module->node().put<BOOL>("resize", resize);
    }
};

TEST_F(CropScaleTest, OptionRangesFollowTheInputAtEveryStart) {
    connect("events", 346, 260);
    ASSERT_TRUE(module->start());
    const Node node = module->node();
    EXPECT_EQ(node.get<INT>("cropWidth"), 346);
    EXPECT_EQ(node.get<INT>("cropHeight"), 260);
    EXPECT_EQ(node.get<INT>("resizeWidth"), 346);
    EXPECT_EQ(node.get<INT>("resizeHeight"), 260);
    // The largest offset still leaves one column or row to crop: 346 - 1 = 345 and 260 - 1 = 259.
    EXPECT_EQ(node.getRanges<INT>("cropOffsetX").max, 345);
    EXPECT_EQ(node.getRanges<INT>("cropOffsetY").max, 259);
    EXPECT_EQ(node.getRanges<INT>("cropOffsetX").min, 0);
    EXPECT_EQ(node.getRanges<INT>("cropWidth").min, 1);
    EXPECT_EQ(node.getRanges<INT>("resizeHeight").max, 260);
    EXPECT_EQ(node.getDescription<INT>("cropWidth"), "Region-of-Interst width (X axis).");

    // A value that fits the next input stays.
    node.put<INT>("cropWidth", 100);
    module->stop();
    module->disconnectInput("events");
    connect("events", 640, 480);
    ASSERT_TRUE(module->start());
    EXPECT_EQ(node.get<INT>("cropWidth"), 100);
    // The first start wrote 260 here. It fits into 480 rows, so it stays and does not grow with
    // the input; only the limits follow.
    EXPECT_EQ(node.get<INT>("cropHeight"), 260);
    EXPECT_EQ(node.getRanges<INT>("cropOffsetX").max, 639);
}

// One packet through one run. Options a case leaves out keep the defaults of a newly loaded
// module, so that the crop reaches from its offset to the input's edge.
struct EventCase {
    const char *name;
    int32_t width;
    int32_t height;
    std::map<std::string, int32_t> options;
    bool resize;
    std::vector<Event> input;
    std::vector<Event> expected;
};

TEST_F(CropScaleTest, EventsAreCroppedAndRescaled) {
    // Kept events count from the crop's corner: with offset 10 and width 30 the last column is 39,
    // which becomes 29. Scaling truncates: 639 * 320 / 640 = 319.5 gives 319. The 12-column case
    // fixes the order of the arithmetic: 7 / 12, rounded down, times 108 ends just under 63 and
    // gives 62, where 7 * 108 / 12 would give 63.
    const std::vector<EventCase> cases{
        {"offset 300 with the full width keeps columns 300 to 345",
         346,
         260,
         {{"cropOffsetX", 300}},
         false,
         {storedEvent(1, 299, 5), storedEvent(2, 300, 5), storedEvent(3, 345, 259)},
         {storedEvent(2, 0, 5), storedEvent(3, 45, 259)}},
        {"inclusive bounds at the last column and row",
         346,
         260,
         {{"cropOffsetX", 10}, {"cropOffsetY", 20}, {"cropWidth", 30}, {"cropHeight", 40}},
         false,
         {storedEvent(1, 10, 20), storedEvent(2, 39, 59), storedEvent(3, 40, 59), storedEvent(4, 39, 60),
          storedEvent(5, 9, 20), storedEvent(6, 10, 19)},
         {storedEvent(1, 0, 0), storedEvent(2, 29, 39)}},
        {"640 columns resized to 320",
         640,
         480,
         {{"resizeWidth", 320}, {"resizeHeight", 480}},
         true,
         {storedEvent(1, 639, 0), storedEvent(2, 1, 0)},
         {storedEvent(1, 319, 0), storedEvent(2, 0, 0)}},
        {"12 columns resized to 108: 7 / 12 rounds down first",
         346,
         260,
         {{"cropWidth", 12}, {"resizeWidth", 108}},
         true,
         {storedEvent(1, 7, 0)},
         {storedEvent(1, 62, 0)}},
        {"any polarity byte but 0 is ON",
         346,
         260,
         {},
         false,
         {storedEvent(1, 3, 4, 5), storedEvent(2, 3, 4, 0)},
         {storedEvent(1, 3, 4, 1), storedEvent(2, 3, 4, 0)}},
    };

    for (const EventCase &test : cases) {
        SCOPED_TRACE(test.name);
        // Loading again drops the options of the case before: the 30 columns of the second case
        // would otherwise lose column 639, which the third expects to keep.
        load("crop", EK_CROP_SCALE_MODULE);
        connect("events", test.width, test.height);
        setOptions(test.options, test.resize);
        ASSERT_TRUE(module->start());
        process(test.input);
        EXPECT_EQ(committedEvents(), test.expected);
        module->stop();
    }
}

// The offset wins over the size: 346 - 300 leaves 46 columns and 260 - 250 leaves 10 rows.
TEST_F(CropScaleTest, CropWidthIsClampedAndWrittenBack) {
    connect("events", 346, 260);
    setOptions({{"cropOffsetX", 300}, {"cropOffsetY", 250}});
    ASSERT_TRUE(module->start());
    module->step();
    EXPECT_EQ(module->node().get<INT>("cropWidth"), 46);
    EXPECT_EQ(module->node().get<INT>("cropHeight"), 10);
    EXPECT_FALSE(module->contains(logLevel::ERROR, ""));
}

// The crop keeps columns 100 to 109, so both events miss it by one. The count of packets read
// shows that the packet was taken, not left waiting.
TEST_F(CropScaleTest, PacketWithAllEventsOutsideCommitsNothing) {
    connect("events", 346, 260);
    setOptions({{"cropOffsetX", 100}, {"cropWidth", 10}});
    ASSERT_TRUE(module->start());
    process({storedEvent(1, 99, 0), storedEvent(2, 110, 0)});
    EXPECT_TRUE(module->committedPackets("events").empty());
    EXPECT_EQ(module->counters("events").packetsRead, 1U);
}

TEST_F(CropScaleTest, StartsItRefuses) {
    EXPECT_FALSE(module->start());
    EXPECT_TRUE(module->contains(logLevel::ERROR, "No input is connected."));
    module->clearLogs();

    connect("events", 346, 260);
    connect("frames", 640, 480);
    // One set of crop options serves both inputs, so inputs of different sizes are refused.
    EXPECT_FALSE(module->start());
    EXPECT_TRUE(module->contains(logLevel::ERROR, "Events and Frames don't have the same size."));
    EXPECT_EQ(module->outputNames(), (std::vector<std::string>{"events", "frames"}));
}

// One axis shrinks (101 to 64) and the other grows (77 to 200), so that swapped axes cannot pass.
TEST_F(CropScaleTest, FramesAreTheCropResizedByOpenCV) {
    connect("frames", 346, 260);
    setOptions({{"cropOffsetX", 10},
                {"cropOffsetY", 20},
                {"cropWidth", 101},
                {"cropHeight", 77},
                {"resizeWidth", 64},
                {"resizeHeight", 200}},
               true);
    ASSERT_TRUE(module->start());
    const cv::Mat image = randomImage(346, 260, CV_8UC3);
    process(frameOf(image));

    cv::Mat expected;
    cv::resize(image(cv::Rect(10, 20, 101, 77)), expected, cv::Size(64, 200), 0, 0, cv::INTER_LINEAR);
    const auto frames = module->committed<Frame>("frames");
    ASSERT_EQ(frames.size(), 1U);
    EXPECT_TRUE(ek::test::sameImage(frames[0]->image, expected));
    EXPECT_EQ(frames[0]->timestamp, 1'000);
    EXPECT_EQ(frames[0]->exposure, 250);
    EXPECT_EQ(frames[0]->source, ek::FrameSource::SENSOR);

    // Without resizing the crop itself, in pixels of its own.
    module->node().put<BOOL>("resize", false);
    // The option changed while the module runs and applies to the next frame without a restart.
    // Nothing cleared the committed frames, so the new one is the second.
    process(frameOf(image));
    const auto cropped = module->committed<Frame>("frames");
    ASSERT_EQ(cropped.size(), 2U);
    EXPECT_TRUE(ek::test::sameImage(cropped[1]->image, image(cv::Rect(10, 20, 101, 77))));
    // A cv::Rect applied to a cv::Mat gives a view of the same memory, whose pixels would compare
    // equal too; this check tells a copy from such a view.
    EXPECT_FALSE(ek::test::sharesPixels(cropped[1]->image, image));
}

// With no option set the crop is the whole area, so a 100 x 50 frame comes out as a full 346 x 260
// one.
TEST_F(CropScaleTest, PartialFrameLandsOnBlackAtItsPosition) {
    connect("frames", 346, 260);
    ASSERT_TRUE(module->start());
    const cv::Mat image = randomImage(100, 50, CV_8UC1);
    process(frameOf(image, 20, 10));

    const auto frames = module->committed<Frame>("frames");
    ASSERT_EQ(frames.size(), 1U);
    const Frame &out = *frames[0];
    EXPECT_EQ(out.positionX, 0);
    EXPECT_EQ(out.positionY, 0);
    ASSERT_EQ(out.image.size(), cv::Size(346, 260));
    EXPECT_TRUE(ek::test::sameImage(out.image(cv::Rect(20, 10, 100, 50)), image));
    // This relies on an image without zero pixels: its 5,000 pixels then make up the whole count,
    // and one stray pixel around them would raise it.
    EXPECT_EQ(cv::countNonZero(out.image), 100 * 50);
}

// A frame type no recording holds stops the module; a frame out of the area is skipped, said once.
TEST_F(CropScaleTest, FrameThatCannotBePlacedStopsTheModuleOrIsSkipped) {
    connect("frames", 346, 260);
    ASSERT_TRUE(module->start());
    // Five channels.
    process(frameOf(cv::Mat::zeros(50, 100, CV_8UC(5)), 20, 10));
    EXPECT_TRUE(module->contains(logLevel::ERROR, "Unsupported OpenCV type"));
    EXPECT_FALSE(module->node().get<BOOL>("running"));

    module->stop();
    module->clearLogs();
    ASSERT_TRUE(module->start());
    // 300 + 100 = 400 reaches past the 346 columns, so the frame is skipped whole, not cut at the
    // edge. The check compares the full list of warnings, so a second one for the second frame
    // would fail it.
    process(frameOf(cv::Mat::zeros(50, 100, CV_8UC1), 300, 10));
    process(frameOf(cv::Mat::zeros(50, 100, CV_8UC1), 300, 10));
    EXPECT_EQ(module->messages(logLevel::WARNING),
              std::vector<std::string>{"Input 'frames': frames of 100 x 50 pixels at (300, 10) skipped: this module "
                                       "takes images, within its 346 x 260 area."});
    EXPECT_TRUE(module->isRunning());
    EXPECT_TRUE(module->committedPackets("frames").empty());
}

} // namespace
