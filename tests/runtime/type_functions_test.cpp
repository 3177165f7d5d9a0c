// Construct, destruct and time-element extraction of the system data types.

#include "ek-types/type_functions.hpp"

#include "ek-processing/data.hpp"

#include <opencv2/core.hpp>

#include <gtest/gtest.h>

#include <memory>

namespace {

using namespace ek;
using namespace ek::Types;

// An object made and released through the type functions, as the runtime does.
template <typename T>
struct Constructed {
    // The type functions work on untyped memory, so the result is cast to T here and Destructor<T>
    // serves as the deleter, which runs when the holder leaves its scope. The operators return a
    // mutable T even from a const holder, which lets the tests fill an object declared const.
    std::unique_ptr<T, void (*)(void *)> object{static_cast<T *>(Constructor<T>(sizeof(T))), &Destructor<T>};
    T &operator*() const { return *object; }
    T *operator->() const { return object.get(); }
};

// Takes the times in the order start, end, then the number of elements; a failure is reported at
// these lines, not at the caller's.
void expectExtraction(const ekTypeTimeElementExtractor &actual, int64_t start, int64_t end, int64_t count) {
    EXPECT_EQ(actual.startTimestamp, start);
    EXPECT_EQ(actual.endTimestamp, end);
    EXPECT_EQ(actual.numElements, count);
}

TEST(TypeFunctions, ConstructedObjectsHoldTheirDefaults) {
    const Constructed<Frame> frame;
    EXPECT_EQ(frame->timestamp, 0);
    EXPECT_EQ(frame->positionX, 0);
    EXPECT_EQ(frame->positionY, 0);
    EXPECT_TRUE(frame->image.empty());
    EXPECT_EQ(frame->exposure, 0);
    EXPECT_EQ(frame->source, FrameSource::UNDEFINED);

    const Constructed<DepthFrame> depthFrame;
    EXPECT_EQ(depthFrame->minDepth, 0);
    EXPECT_EQ(depthFrame->maxDepth, 65535);
    EXPECT_EQ(depthFrame->step, 1);
    EXPECT_TRUE(depthFrame->depth.empty());

    const Constructed<Pose> pose;
    // The default orientation is all zeros, which is not the identity rotation; code that needs a
    // valid rotation has to set one.
    EXPECT_EQ(pose->orientation, (Quaternion{0, 0, 0, 0}));
    EXPECT_TRUE(pose->referenceFrame.empty() && pose->targetFrame.empty());

    const Constructed<EventPacket> events;
    EXPECT_TRUE(events->elements.empty());
    const Constructed<LandmarksPacket> landmarks;
    EXPECT_TRUE(landmarks->elements.empty() && landmarks->referenceFrame.empty());
}

// The frame's image is shared: the destructor must give its reference back, in any build. The texts and arrays
// are checked by the leak sanitizer only: without it this test cannot see them leak.
TEST(TypeFunctions, DestructorReleasesEverythingTheObjectOwnsUnderTheLeakSanitizer) {
    cv::Mat image(480, 640, CV_8UC3);
    {
        const Constructed<Frame> frame;
        frame->image = image;
        // One reference is held by the local image and one by the frame. The count is asserted
        // before the scope ends, so that the 1 expected afterwards proves a release and not an
        // image that was never shared.
        ASSERT_EQ(image.u->refcount, 2);
    }
    EXPECT_EQ(image.u->refcount, 1);
    {
        const Constructed<LandmarksPacket> packet;
        // A text of 100 characters is longer than string types commonly store inside the object,
        // so it should need memory of its own that can leak.
        packet->referenceFrame = std::string(100, 'r');
        packet->elements.resize(3);
        // Only the middle element gets nested data, so the destructor meets filled and empty
        // elements in one packet, down to the name inside an observation.
        packet->elements[1].descriptor.resize(1000);
        packet->elements[1].observations.resize(2);
        packet->elements[1].observations[0].name = std::string(100, 'n');
    }
    // Destroying a null pointer must do nothing; a crash here fails the test.
    Destructor<Pose>(nullptr);
}

TEST(TypeFunctions, PacketExtractionReportsFirstAndLastByPosition) {
    Constructed<EventPacket> events;
    // An empty packet has no first or last element, so both times are -1 and the count is 0.
    expectExtraction(TimeElementExtractor<EventPacket, Event>(events.object.get()), -1, -1, 0);

    events->elements.push_back(Event{42, 1, 2, true});
    expectExtraction(TimeElementExtractor<EventPacket, Event>(events.object.get()), 42, 42, 1);

    // Out of order: still the first and last element, not the extremes.
    events->elements = {Event{50, 0, 0, false}, Event{10, 0, 0, false}, Event{90, 0, 0, false}, Event{30, 0, 0, true}};
    // The start, 50, is later than the end, 30, so callers cannot rely on start <= end; the
    // extremes would have been 10 and 90.
    expectExtraction(TimeElementExtractor<EventPacket, Event>(events.object.get()), 50, 30, 4);
}

TEST(TypeFunctions, ElementTimeIsTheTimestampMember) {
    Constructed<LandmarksPacket> landmarks;
    landmarks->elements.resize(2);
    // The ids differ from the timestamps, so an extractor that read the wrong member would return
    // 7 and 8 instead of 100 and 200.
    landmarks->elements[0].id = 7;
    landmarks->elements[0].timestamp = 100;
    landmarks->elements[1].id = 8;
    landmarks->elements[1].timestamp = 200;
    expectExtraction(TimeElementExtractor<LandmarksPacket, Landmark>(landmarks.object.get()), 100, 200, 2);

    Constructed<TimedKeyPointPacket> keyPoints;
    keyPoints->elements.resize(2);
    keyPoints->elements[0].octave = 3;
    keyPoints->elements[0].timestamp = 11;
    keyPoints->elements[1].classId = 4;
    keyPoints->elements[1].timestamp = 12;
    expectExtraction(TimeElementExtractor<TimedKeyPointPacket, TimedKeyPoint>(keyPoints.object.get()), 11, 12, 2);
}

TEST(TypeFunctions, SingleObjectsAreOneElement) {
    Constructed<Frame> frame;
    // A single object counts as one element even with its default timestamp of 0; there is no
    // empty case as there is for packets.
    expectExtraction(TimeElementExtractor<Frame, Frame>(frame.object.get()), 0, 0, 1);
    frame->timestamp = 1234;
    expectExtraction(TimeElementExtractor<Frame, Frame>(frame.object.get()), 1234, 1234, 1);

    Constructed<Pose> pose;
    pose->timestamp = -5;
    // Negative timestamps pass through unchanged, so the count, not a negative time, tells an
    // empty packet from a filled one.
    expectExtraction(TimeElementExtractor<Pose, Pose>(pose.object.get()), -5, -5, 1);

    Constructed<DepthFrame> depth;
    depth->timestamp = 77;
    expectExtraction(TimeElementExtractor<DepthFrame, DepthFrame>(depth.object.get()), 77, 77, 1);
}

} // namespace
