// The event visualizer module (ek_event_visualizer) through the module harness: one frame per 33 ms of event
// time stamped with its first event, the last polarity of a pixel in its slice deciding its colour, colours from
// the options, and what stops the module.

#include "module_harness.hpp"

#include "ek-processing/data/event.hpp"
#include "ek-processing/data/frame.hpp"

#include <gtest/gtest.h>

#include <opencv2/core.hpp>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace {

using ek::Config::INT;
using ek::Config::STRING;
using FramePointer = std::shared_ptr<const ek::Frame>;

// Blue, green, red of the default options.
const cv::Vec3b WHITE(255, 255, 255);
// 0xB7 is blue and 0x00 red: written as an RRGGBB option this colour reads 005DB7.
const cv::Vec3b DEFAULT_POSITIVE(0xB7, 0x5D, 0x00);
const cv::Vec3b DEFAULT_NEGATIVE(0x2B, 0x2B, 0x2B);

ek::Event event(int64_t timestamp, int16_t x, int16_t y, bool polarity) {
    return ek::Event{timestamp, x, y, polarity, {}};
}

cv::Vec3b pixel(const FramePointer &frame, int x, int y) {
    // `at` takes the row first, hence y before x, and checks the range in debug builds alone.
    return frame->image.at<cv::Vec3b>(y, x);
}

// Pixels that differ from `color`.
int otherPixels(const FramePointer &frame, const cv::Vec3b &color) {
    int count = 0;
    for (int row = 0; row < frame->image.rows; row++) {
        for (int col = 0; col < frame->image.cols; col++) {
            if (frame->image.at<cv::Vec3b>(row, col) != color) {
                count++;
            }
        }
    }
    return count;
}

// Drives the module one packet per cycle on a 640 x 480 input. Each test starts the module itself,
// so that options can be set before the start; `send` feeds events and collects frames, `stopped`
// looks at the end state.
class EventVisualizerTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(module.staticInitSucceeded());
        // The tests count on these values: the output must repeat size and source, and 639 and 479
        // are the last column and row inside the canvas.
        const ek::Config::Node info = module.connectInput("events");
        info.create<INT>("sizeX", 640, {640, 640}, ek::Config::READ_ONLY, "Width.");
        info.create<INT>("sizeY", 480, {480, 480}, ek::Config::READ_ONLY, "Height.");
        info.create<STRING>("source", "Test camera", {0, 8192}, ek::Config::READ_ONLY, "Origin.");
    }

    // One packet, one cycle; the frames it released.
    std::vector<FramePointer> send(std::vector<ek::Event> events) {
        // Frames of earlier calls are cleared first, so the result holds those of this cycle
        // alone. To see a slice, a test must also send an event at or after its end.
        module.clearCommitted();
        module.feed("events", ek::EventPacket{std::move(events)});
        module.step();
        return module.committed<ek::Frame>("frames");
    }

    bool stopped() {
        // One more cycle runs before looking, and both the harness and the `running` option must
        // say that the module has stopped.
        module.step();
        return !module.isRunning() && !module.node().get<ek::Config::BOOL>("running");
    }

    ek::test::ModuleHarness module{"eventVisualizer", EK_EVENT_VISUALIZER_MODULE};
};

TEST_F(EventVisualizerTest, FrameShowsTheCompleteSliceStampedWithItsFirstEvent) {
    ASSERT_TRUE(module.start());
    const std::vector<FramePointer> frames =
        send({event(1000, 10, 20, true), event(20000, 11, 20, false), event(40000, 12, 20, true)});

    // [1000, 34000) is complete; the event at 40000 waits for [34000, 67000).
    ASSERT_EQ(frames.size(), 1U);
    const FramePointer &frame = frames[0];
    EXPECT_EQ(frame->timestamp, 1000);
    EXPECT_EQ(frame->exposure, 33000);
    EXPECT_EQ(frame->source, ek::FrameSource::VISUALIZATION);
    EXPECT_EQ(frame->positionX, 0);
    EXPECT_EQ(frame->positionY, 0);
    // Type and size are asserted, not just expected, since `pixel` reads the image as 8-bit
    // triples at fixed places.
    ASSERT_EQ(frame->image.type(), CV_8UC3);
    ASSERT_EQ(frame->image.cols, 640);
    ASSERT_EQ(frame->image.rows, 480);
    EXPECT_EQ(pixel(frame, 10, 20), DEFAULT_POSITIVE);
    EXPECT_EQ(pixel(frame, 11, 20), DEFAULT_NEGATIVE);
    EXPECT_EQ(pixel(frame, 12, 20), WHITE);
    // Two coloured pixels and no third: the event at 40000 was held back although it came in the
    // same packet.
    EXPECT_EQ(otherPixels(frame, WHITE), 2);

    const ek::Config::Node info = module.outputInfoNode("frames");
    EXPECT_EQ(info.get<INT>("sizeX"), 640);
    EXPECT_EQ(info.get<INT>("sizeY"), 480);
    EXPECT_EQ(info.get<STRING>("source"), "Test camera");
}

TEST_F(EventVisualizerTest, LateEventReleasesEveryCompleteWindowIncludingEmptyOnes) {
    ASSERT_TRUE(module.start());
    // A lone event opens a window but cannot complete it, so nothing comes out.
    EXPECT_TRUE(send({event(1000, 1, 1, true)}).empty());

    // The event lies exactly on the end of the third window, which is exclusive, so it completes
    // three windows and belongs to the fourth.
    const std::vector<FramePointer> frames = send({event(100000, 2, 2, true)});
    // [1000, 34000), [34000, 67000), [67000, 100000); the empty ones repeat the last stamp.
    ASSERT_EQ(frames.size(), 3U);
    for (const FramePointer &frame : frames) {
        EXPECT_EQ(frame->timestamp, 1000);
        EXPECT_EQ(pixel(frame, 2, 2), WHITE);
    }
    EXPECT_EQ(otherPixels(frames[0], WHITE), 1);
    EXPECT_EQ(pixel(frames[0], 1, 1), DEFAULT_POSITIVE);
    EXPECT_EQ(otherPixels(frames[1], WHITE), 0);
    EXPECT_EQ(otherPixels(frames[2], WHITE), 0);
    // Every frame owns its image: the canvas is painted again for the next slice.
    EXPECT_NE(frames[0]->image.data, frames[1]->image.data);

    // 100000 + 33000 = 133000, so this event again completes the window before it without being
    // drawn there.
    const std::vector<FramePointer> next = send({event(133000, 3, 3, false)});
    ASSERT_EQ(next.size(), 1U);
    EXPECT_EQ(next[0]->timestamp, 100000);
    EXPECT_EQ(pixel(next[0], 2, 2), DEFAULT_POSITIVE);
}

// One pixel goes from positive to negative and the other the opposite way, so painting one
// polarity always over the other would fail on one of them. The event at 40000 is there to
// complete the slice.
TEST_F(EventVisualizerTest, LastEventOfThePixelInTheSliceDecidesItsColour) {
    ASSERT_TRUE(module.start());
    const std::vector<FramePointer> frames =
        send({event(1000, 5, 5, true), event(2000, 5, 5, false), event(3000, 6, 6, false), event(4000, 6, 6, true),
              event(40000, 0, 0, true)});
    ASSERT_EQ(frames.size(), 1U);
    EXPECT_EQ(pixel(frames[0], 5, 5), DEFAULT_NEGATIVE);
    EXPECT_EQ(pixel(frames[0], 6, 6), DEFAULT_POSITIVE);
}

TEST_F(EventVisualizerTest, ColoursComeFromTheOptionsAndChangeWithTheNextSlice) {
    const ek::Config::Node node = module.node();
    ASSERT_TRUE(node.put<STRING>("backgroundColor", "FF0000"));
    ASSERT_TRUE(node.put<STRING>("positiveColor", "00ff00"));
    // Read in pairs, -1, FF and FF give red 0, green 255 and blue 255: the pair with the minus
    // sign is accepted and counts as 0.
    ASSERT_TRUE(node.put<STRING>("negativeColor", "-1FFFF"));
    ASSERT_TRUE(module.start());

    std::vector<FramePointer> frames =
        send({event(1000, 1, 0, true), event(2000, 2, 0, false), event(40000, 3, 0, true)});
    ASSERT_EQ(frames.size(), 1U);
    EXPECT_EQ(pixel(frames[0], 0, 0), cv::Vec3b(0, 0, 255));
    EXPECT_EQ(pixel(frames[0], 1, 0), cv::Vec3b(0, 255, 0));
    EXPECT_EQ(pixel(frames[0], 2, 0), cv::Vec3b(255, 255, 0));

    // Changed while the event at 40000 is held: the slice [34000, 67000), completed by the event
    // at 80000, gets the new background and keeps the green of positive events.
    ASSERT_TRUE(node.put<STRING>("backgroundColor", "000000"));
    frames = send({event(80000, 4, 0, true)});
    ASSERT_EQ(frames.size(), 1U);
    EXPECT_EQ(pixel(frames[0], 0, 0), cv::Vec3b(0, 0, 0));
    EXPECT_EQ(pixel(frames[0], 3, 0), cv::Vec3b(0, 255, 0));
}

TEST_F(EventVisualizerTest, ColourOfAnotherLengthIsRefusedAndChangesNothing) {
    ASSERT_TRUE(module.start());
    // Seven and five characters: the length is checked when the option is written, so the module
    // never sees these values and goes on with white.
    EXPECT_FALSE(module.node().put<STRING>("backgroundColor", "#FFFFFF"));
    EXPECT_FALSE(module.node().put<STRING>("backgroundColor", "00000"));
    const std::vector<FramePointer> frames = send({event(1000, 1, 0, true), event(40000, 2, 0, true)});
    ASSERT_EQ(frames.size(), 1U);
    EXPECT_EQ(pixel(frames[0], 0, 0), WHITE);
    EXPECT_TRUE(module.isRunning());
}

TEST_F(EventVisualizerTest, ColourWithoutHexadecimalDigitStopsTheModule) {
    ASSERT_TRUE(module.start());
    // Six characters pass the check on length; the text is read as a colour only when the module
    // takes over its options, and fails there.
    ASSERT_TRUE(module.node().put<STRING>("positiveColor", "GGGGGG"));
    EXPECT_TRUE(send({event(1000, 1, 0, true)}).empty());
    EXPECT_TRUE(stopped());
    EXPECT_EQ(module.messages(ek::logLevel::ERROR),
              std::vector<std::string>{"moduleConfig(): 'Option positiveColor: cannot read "
                                       "'GGGGGG' as a colour (six hexadecimal digits RRGGBB are needed).', disabling "
                                       "module."});
}

// -1, 640 and 480 lie just outside and the int16_t limits far outside; (639, 479) is the last
// pixel inside and the only one painted.
TEST_F(EventVisualizerTest, EventsOutsideTheCanvasAreSkipped) {
    ASSERT_TRUE(module.start());
    const std::vector<FramePointer> frames =
        send({event(1000, -1, 0, true), event(1001, 0, -1, true), event(1002, 640, 0, false),
              event(1003, 0, 480, false), event(1004, 32767, 32767, true), event(1005, -32768, -32768, false),
              event(1006, 639, 479, true), event(40000, 0, 0, true)});
    ASSERT_EQ(frames.size(), 1U);
    EXPECT_EQ(otherPixels(frames[0], WHITE), 1);
    EXPECT_EQ(pixel(frames[0], 639, 479), DEFAULT_POSITIVE);
    EXPECT_TRUE(module.isRunning());
}

TEST_F(EventVisualizerTest, PacketOlderThanTheEventsHeldStopsTheModule) {
    ASSERT_TRUE(module.start());
    EXPECT_TRUE(send({event(5000, 1, 0, true)}).empty());
    // Events going back in time from one packet to the next are not sorted in: the packet yields
    // no frame and ends the module.
    EXPECT_TRUE(send({event(4000, 1, 0, true)}).empty());
    EXPECT_TRUE(stopped());
    EXPECT_TRUE(module.contains(ek::logLevel::ERROR, "Tried adding event store to store out of order."));
}

TEST_F(EventVisualizerTest, EverythingStartsAfreshAtEachStart) {
    ASSERT_TRUE(module.start());
    EXPECT_EQ(send({event(1000, 1, 0, true), event(40000, 1, 0, true)}).size(), 1U);
    module.stop();
    ASSERT_FALSE(module.isRunning());
    // Earlier than what the first run held: a new slicer takes it.
    ASSERT_TRUE(module.start());
    // The first run had taken an event at 40000, so 500 would be out of order for a store that
    // outlived the stop. The new window is [500, 33500), completed by the event at exactly 33500,
    // and the pixel painted in the first run is background again.
    const std::vector<FramePointer> frames = send({event(500, 2, 0, false), event(33500, 3, 0, true)});
    ASSERT_EQ(frames.size(), 1U);
    EXPECT_EQ(frames[0]->timestamp, 500);
    EXPECT_EQ(pixel(frames[0], 1, 0), WHITE);
    EXPECT_EQ(pixel(frames[0], 2, 0), DEFAULT_NEGATIVE);
}

} // namespace
