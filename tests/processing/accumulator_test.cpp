/*
 * Checks how an accumulator turns ON and OFF events into a floating-point potential per pixel and
 * an 8-bit frame, and how a time surface keeps the latest timestamp per pixel. The accumulator
 * cases feed small hand-built stores through accumulate and then compare the potential surface,
 * the rendered frame or the remembered times with values worked out by hand. The order of calls
 * matters: generateFrame closes the current time span and, depending on the settings, also decays
 * or resets the pixels, so the same getter can differ before and after it. Parameters are set
 * before the events they should affect, since the neutral value refills the surface.
 */
#include <ek-processing/core/accumulator.hpp>
#include <ek-processing/core/time_surface.hpp>
#include <ek-processing/exception.hpp>

#include <gtest/gtest.h>
#include <opencv2/core.hpp>

#include <cmath>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <vector>

using ek::Accumulator;
using ek::Event;
using ek::EventPacket;
using ek::EventStore;

namespace {

using Decay = Accumulator::Decay;

// The vector is taken by value and moved into a fresh packet, so callers can pass a braced list or
// keep their own copy. Coordinates are not checked here, which lets cases place events outside the
// image.
EventStore storeOf(std::vector<Event> events) {
    auto packet = std::make_shared<EventPacket>();
    packet->elements = std::move(events);
    return EventStore(std::move(packet));
}

// Time comes first, then column and row: on(10, 3, 2) lands in row 2, column 3 of the surface.
Event on(int64_t t, int16_t x, int16_t y) {
    return Event{t, x, y, true};
}

Event off(int64_t t, int16_t x, int16_t y) {
    return Event{t, x, y, false};
}

// OpenCV addresses a matrix as (row, column), so x and y swap places here.
float potentialAt(const Accumulator &accumulator, int x, int y) {
    return accumulator.getPotentialSurface().at<float>(y, x);
}

// The plain integrator of the examples: no decay, steps of 0.2 between 0 and 1.
Accumulator plainAccumulator(cv::Size size = {8, 6}) {
    Accumulator accumulator(size);
    // The defaults would not do for these cases: they decay exponentially and cap the potential at
    // 0.3, so a second step of 0.2 would already clamp.
    accumulator.setDecayFunction(Decay::NONE);
    accumulator.setEventContribution(0.2f);
    accumulator.setMinPotential(0.0f);
    accumulator.setMaxPotential(1.0f);
    // Setting the neutral value refills the whole surface with it, so a case that wants another
    // one has to set it before feeding events.
    accumulator.setNeutralPotential(0.0f);
    return accumulator;
}

TEST(AccumulatorTest, StartsWithDocumentedParametersAndEmptyFrame) {
    Accumulator accumulator(cv::Size(5, 3));
    EXPECT_EQ(accumulator.getDecayFunction(), Decay::EXPONENTIAL);
    EXPECT_EQ(accumulator.getDecayParam(), 1.0e6);
    EXPECT_FALSE(accumulator.isSynchronousDecay());
    EXPECT_FLOAT_EQ(accumulator.getEventContribution(), 0.04f);
    EXPECT_FLOAT_EQ(accumulator.getMaxPotential(), 0.3f);
    EXPECT_FLOAT_EQ(accumulator.getNeutralPotential(), 0.0f);
    EXPECT_FLOAT_EQ(accumulator.getMinPotential(), 0.0f);
    EXPECT_FALSE(accumulator.isRectifyPolarity());
    // cv::Size takes width before height: (5, 3) means 3 rows of 5 columns.
    EXPECT_EQ(accumulator.getDecayTimes().rows(), 3);
    EXPECT_EQ(accumulator.getDecayTimes().cols(), 5);

    const ek::Frame frame = accumulator.generateFrame();
    // Before the first event the lowest time is -1 and the highest 0, so the frame starts at -1
    // and its exposure is 0 - (-1) = 1.
    EXPECT_EQ(frame.timestamp, -1);
    EXPECT_EQ(frame.exposure, 1);
    EXPECT_EQ(frame.source, ek::FrameSource::ACCUMULATION);
    EXPECT_EQ(frame.positionX, 0);
    EXPECT_EQ(frame.positionY, 0);
    ASSERT_EQ(frame.image.type(), CV_8UC1);
    EXPECT_EQ(frame.image.cols, 5);
    EXPECT_EQ(frame.image.rows, 3);
    EXPECT_EQ(cv::countNonZero(frame.image), 0);
}

TEST(AccumulatorTest, RefusesNegativeSizes) {
    EXPECT_THROW((void)Accumulator(cv::Size(-1, 4)), ek::exceptions::InvalidArgument<int32_t>);
    EXPECT_THROW((void)Accumulator(cv::Size(4, -1)), ek::exceptions::InvalidArgument<int32_t>);
    // The extra parentheses keep the comma between the template arguments from splitting the
    // macro's parameters.
    EXPECT_THROW((void)(ek::TimeSurfaceBase<EventStore, int64_t>(-1, 2)),
                 ek::exceptions::InvalidArgument<Eigen::Index>);
}

// The events of one pixel, in order, with the potential they should leave and the grey value it
// renders to.
struct PixelCase {
    const char *name;
    std::vector<bool> polarities;
    bool rectify;
    float potential;
    int shown;
};

TEST(AccumulatorTest, IntegratesAndClampsContributions) {
    // An ON event adds 0.2 and an OFF event takes 0.2 away unless polarity is rectified. Two ON
    // give 0.4, shown as 0.4 * 255 = 102; six would give 1.2 and stop at 1. ON ON OFF ends at 0.2,
    // shown as 51.
    const std::vector<PixelCase> cases{
        {"two ON", {true, true}, false, 0.4f, 102},
        {"six ON clamp at max", {true, true, true, true, true, true}, false, 1.0f, 255},
        {"OFF on fresh pixel clamps at min", {false}, false, 0.0f, 0},
        {"ON ON OFF", {true, true, false}, false, 0.2f, 51},
        {"rectified OFF counts as ON", {false, false}, true, 0.4f, 102},
    };
    for (const PixelCase &c : cases) {
        SCOPED_TRACE(c.name);
        Accumulator accumulator = plainAccumulator();
        accumulator.setRectifyPolarity(c.rectify);
        std::vector<Event> events;
        int64_t t = 100;
        for (const bool polarity : c.polarities) {
            // Rising timestamps keep the store in order; with decay switched off their spacing has
            // no effect on the potential.
            events.push_back(Event{t++, 3, 2, polarity});
        }
        accumulator.accumulate(storeOf(events));
        EXPECT_NEAR(potentialAt(accumulator, 3, 2), c.potential, 1e-6);
        const ek::Frame frame = accumulator.generateFrame();
        EXPECT_EQ(frame.image.at<uint8_t>(2, 3), c.shown);
        // Only the hit pixel changed.
        EXPECT_EQ(cv::countNonZero(frame.image), c.shown == 0 ? 0 : 1);
    }
}

TEST(AccumulatorTest, ScalesBetweenMinAndMaxPotential) {
    Accumulator accumulator = plainAccumulator();
    accumulator.setMinPotential(-1.0f);
    accumulator.setNeutralPotential(0.0f);
    // Pixel (0, 0) gets one step up to 0.2. Pixel (1, 0) gets six steps down, which sum to -1.2
    // and are held at the minimum of -1. Pixel (2, 0) stays untouched at neutral.
    accumulator.accumulate(storeOf(
        {on(10, 0, 0), off(11, 1, 0), off(12, 1, 0), off(13, 1, 0), off(14, 1, 0), off(15, 1, 0), off(16, 1, 0)}));
    // The grey value is (potential - min) / (max - min) * 255, so 0.2 becomes 1.2 / 2 * 255 = 153.
    const ek::Frame frame = accumulator.generateFrame();
    // -1 .. 1 onto 0 .. 255: neutral 0 sits at 127.5, rounded to even.
    EXPECT_EQ(frame.image.at<uint8_t>(0, 0), 153); // 0.2
    EXPECT_EQ(frame.image.at<uint8_t>(0, 1), 0);   // clamped at -1
    EXPECT_EQ(frame.image.at<uint8_t>(0, 2), 128);
}

TEST(AccumulatorTest, FrameSpansFromFirstEventSinceLastFrameToNewest) {
    Accumulator accumulator = plainAccumulator();
    accumulator.accumulate(storeOf({on(1000, 0, 0), on(1500, 1, 0)}));
    // A second store before the frame leaves the start at 1000 and moves the newest time to 2000,
    // which makes the exposure 1000.
    accumulator.accumulate(storeOf({on(2000, 2, 0)}));
    ek::Frame frame = accumulator.generateFrame();
    EXPECT_EQ(frame.timestamp, 1000);
    EXPECT_EQ(frame.exposure, 1000);

    // The frame above has closed its span, so the first event here opens a new one at 2600, and
    // 3100 - 2600 gives the exposure of 500.
    accumulator.accumulate(storeOf({on(2600, 0, 0), on(3100, 0, 1)}));
    frame = accumulator.generateFrame();
    EXPECT_EQ(frame.timestamp, 2600);
    EXPECT_EQ(frame.exposure, 500);
    // Without decay the potential carries over.
    EXPECT_NEAR(potentialAt(accumulator, 0, 0), 0.4f, 1e-6);

    // A frame without events in between keeps the last lowest time.
    frame = accumulator.generateFrame();
    EXPECT_EQ(frame.timestamp, 2600);
    EXPECT_EQ(frame.exposure, 500);
}

TEST(AccumulatorTest, EmptyStoreChangesNothing) {
    Accumulator accumulator = plainAccumulator();
    accumulator.accumulate(storeOf({on(500, 1, 1)}));
    // The clone is a deep copy. A plain cv::Mat copy shares its pixels, and comparing the surface
    // with itself would pass whatever accumulate had done.
    const cv::Mat before = accumulator.getPotentialSurface().clone();
    accumulator.accumulate(EventStore());
    EXPECT_EQ(cv::norm(before, accumulator.getPotentialSurface(), cv::NORM_INF), 0.0);
    EXPECT_EQ(accumulator.getLowestTime(), 500);
    EXPECT_EQ(accumulator.getHighestTime(), 500);

    // After a frame an empty store must not start a new lowest time either.
    (void)accumulator.generateFrame();
    accumulator.accumulate(EventStore());
    accumulator.accumulate(storeOf({on(900, 1, 1)}));
    // The span that began at 500 ended with the frame, so the first real event after it, at 900,
    // is the new start.
    EXPECT_EQ(accumulator.getLowestTime(), 900);
}

// With no pixels at all the store is ignored completely: even the newest time stays at its initial
// 0. That differs from events that miss a non-empty image, which still move the times.
TEST(AccumulatorTest, EmptyImageIgnoresEvents) {
    Accumulator accumulator(cv::Size(0, 0));
    accumulator.accumulate(storeOf({on(500, 0, 0)}));
    EXPECT_EQ(accumulator.getHighestTime(), 0);
    const ek::Frame frame = accumulator.generateFrame();
    EXPECT_TRUE(frame.image.empty());
    EXPECT_EQ(frame.timestamp, -1);
}

TEST(AccumulatorTest, SkipsEventsOutsideTheImage) {
    for (const Decay decay : {Decay::NONE, Decay::LINEAR, Decay::EXPONENTIAL}) {
        Accumulator accumulator = plainAccumulator(cv::Size(4, 3));
        accumulator.setDecayFunction(decay);
        // The tiny value suits both decay kinds because it cannot alter the result: the one pixel
        // that is hit starts at neutral 0 and has nothing to decay before its event.
        accumulator.setDecayParam(1.0e-6);
        // In a 4 by 3 image x runs from 0 to 3 and y from 0 to 2. The first four events miss by
        // exactly one on each side, the fifth is far away, and (3, 2) is the last valid corner.
        accumulator.accumulate(
            storeOf({on(10, -1, 0), on(11, 4, 0), on(12, 0, 3), on(13, 0, -1), on(14, 32767, 32767), on(15, 3, 2)}));
        EXPECT_EQ(cv::countNonZero(accumulator.getPotentialSurface()), 1);
        EXPECT_NEAR(potentialAt(accumulator, 3, 2), 0.2f, 1e-6);
        // The times still follow the store, skipped events included.
        EXPECT_EQ(accumulator.getLowestTime(), 10);
        EXPECT_EQ(accumulator.getHighestTime(), 15);
    }
}

TEST(AccumulatorTest, StepRestartsEveryFrameFromNeutral) {
    // Pixel (1, 1) is raised twice, pixel (2, 1) lowered once and pixel (3, 3) raised once, over
    // times 100 to 400.
    const EventStore slice = storeOf({on(100, 1, 1), on(200, 1, 1), off(300, 2, 1), on(400, 3, 3)});
    Accumulator accumulator = plainAccumulator();
    accumulator.setNeutralPotential(0.2f);
    accumulator.setDecayFunction(Decay::STEP);

    accumulator.setDecayParam(5.0);
    accumulator.accumulate(slice);
    const ek::Frame first = accumulator.generateFrame();
    // Generating the frame already performs the reset: the start time is back at -1 and pixel (1,
    // 1) has dropped from 0.6 to the neutral 0.2, while the returned image still shows the
    // accumulated state.
    EXPECT_EQ(accumulator.getLowestTime(), -1);
    EXPECT_NEAR(potentialAt(accumulator, 1, 1), 0.2f, 1e-6);

    // A very different decay parameter with the same slice has to give the same image, because the
    // step mode does not depend on it.
    accumulator.setDecayParam(123456.0);
    accumulator.accumulate(slice);
    const ek::Frame second = accumulator.generateFrame();
    EXPECT_EQ(cv::norm(first.image, second.image, cv::NORM_INF), 0.0);
    EXPECT_EQ(first.image.at<uint8_t>(1, 1), 153); // 0.2 + 0.4
    // One OFF step takes this pixel from the neutral 0.2 down to 0.
    EXPECT_EQ(first.image.at<uint8_t>(1, 2), 0);
    EXPECT_EQ(first.timestamp, 100);
    EXPECT_EQ(second.timestamp, 100);
    EXPECT_EQ(second.exposure, 300);
}

// One event brings the pixel to start, and a second one follows after gap. For exponential decay
// param is a time constant; for linear decay it is the loss per unit of time, so 100'000 units at
// 0.000001 take 0.5 to 0.4.
struct DecayCase {
    const char *name;
    Decay decay;
    double param;
    float neutral;
    float start;
    int64_t gap;
    float expected;
};

// A pixel brought to `start` by one event is read at a second event, `gap` later, that contributes nothing: the
// decay happens before an event's contribution.
TEST(AccumulatorTest, DecaysPixelsTowardsNeutralAtTheirNextEvent) {
    // Linear decay approaches neutral from either side and stops there. After 600'000 units the
    // loss would be 0.6, more than the 0.5 available, so the result is 0; from 0.2 upwards,
    // 1'000'000 units would add 1.0 but end at the neutral 0.5.
    const std::vector<DecayCase> cases{
        {"exponential, one time constant", Decay::EXPONENTIAL, 1.0e6, 0.0f, 1.0f, 1'000'000, std::exp(-1.0f)},
        {"linear", Decay::LINEAR, 0.000001, 0.0f, 0.5f, 100'000, 0.4f},
        {"linear stops at neutral", Decay::LINEAR, 0.000001, 0.0f, 0.5f, 600'000, 0.0f},
        {"linear from below", Decay::LINEAR, 0.000001, 0.5f, 0.2f, 100'000, 0.3f},
        {"linear from below stops at neutral", Decay::LINEAR, 0.000001, 0.5f, 0.2f, 1'000'000, 0.5f},
    };
    for (const DecayCase &c : cases) {
        SCOPED_TRACE(c.name);
        Accumulator accumulator = plainAccumulator();
        accumulator.setDecayFunction(c.decay);
        accumulator.setDecayParam(c.param);
        accumulator.setNeutralPotential(c.neutral);
        // The step is the distance from neutral to start, and the polarity below gives its
        // direction: neutral 0.5 and start 0.2 need one OFF event of 0.3.
        accumulator.setEventContribution(std::abs(c.start - c.neutral));
        accumulator.accumulate(storeOf({Event{10, 4, 4, c.start >= c.neutral}}));
        ASSERT_FLOAT_EQ(potentialAt(accumulator, 4, 4), c.start);

        accumulator.setEventContribution(0.0f);
        accumulator.accumulate(storeOf({on(10 + c.gap, 4, 4)}));
        EXPECT_NEAR(potentialAt(accumulator, 4, 4), c.expected, 1e-6);
        // The decay time moves on even though the event added nothing; otherwise the same interval
        // would be decayed again at the next event.
        EXPECT_EQ(accumulator.getDecayTimes().at(4, 4), 10 + c.gap);
    }
}

TEST(AccumulatorTest, SynchronousDecayReachesPixelsWithoutEvents) {
    for (const Decay decay : {Decay::LINEAR, Decay::EXPONENTIAL}) {
        for (const bool synchronous : {false, true}) {
            SCOPED_TRACE(testing::Message() << "decay " << static_cast<int>(decay) << " synchronous " << synchronous);
            Accumulator accumulator = plainAccumulator();
            accumulator.setDecayFunction(decay);
            accumulator.setDecayParam(decay == Decay::LINEAR ? 0.000001 : 1.0e6);
            accumulator.setSynchronousDecay(synchronous);
            accumulator.setEventContribution(0.5f);
            accumulator.accumulate(storeOf({on(1000, 0, 0)}));
            accumulator.accumulate(storeOf({on(101'000, 5, 5)}));
            (void)accumulator.generateFrame();
            // The second frame shows that the first one moved the decay time forward. Measured
            // from 1000 again, linear decay would take away 0.2 instead of another 0.1.
            accumulator.accumulate(storeOf({on(201'000, 5, 5)}));
            (void)accumulator.generateFrame();

            // Pixel (0, 0) has its one event at 1000 and then sees two frames, 100'000 apart.
            // Linear decay gives 0.5 - 0.1 - 0.1 = 0.3; exponential decay applies exp(-0.1) twice,
            // which equals exp(-0.2) once. Without synchronous decay the pixel waits for its own
            // next event and keeps 0.5.
            const float expected = !synchronous             ? 0.5f
                                   : decay == Decay::LINEAR ? 0.3f
                                                            : 0.5f * static_cast<float>(std::exp(-0.2));
            EXPECT_NEAR(potentialAt(accumulator, 0, 0), expected, 1e-6);
            EXPECT_EQ(accumulator.getDecayTimes().at(0, 0), synchronous ? 201'000 : 1000);
        }
    }
}

// An empty range leaves nothing to divide by when scaling to grey values, so the frame must come
// out black at its full size.
TEST(AccumulatorTest, EqualMinAndMaxRenderBlack) {
    Accumulator accumulator = plainAccumulator();
    accumulator.setMinPotential(0.5f);
    accumulator.setMaxPotential(0.5f);
    accumulator.accumulate(storeOf({on(10, 1, 1), off(11, 2, 2)}));
    ek::Frame frame = accumulator.generateFrame();
    ASSERT_EQ(frame.image.size(), cv::Size(8, 6));
    EXPECT_EQ(cv::countNonZero(frame.image), 0);

    // Now the maximum of 0.1 lies below the minimum of 0.5; the negative range has to render black
    // too.
    accumulator.setMaxPotential(0.1f);
    frame = accumulator.generateFrame();
    EXPECT_EQ(cv::countNonZero(frame.image), 0);
}

TEST(AccumulatorTest, ExponentialWithoutTimeConstantDecaysAtOnce) {
    // Taken literally, 0 would divide by zero and a negative constant would make the distance from
    // neutral grow. Both have to act as immediate decay.
    for (const double param : {0.0, -5.0}) {
        SCOPED_TRACE(param);
        Accumulator accumulator = plainAccumulator();
        accumulator.setDecayFunction(Decay::EXPONENTIAL);
        accumulator.setDecayParam(param);
        accumulator.setNeutralPotential(0.1f);
        // Same timestamp: no time has passed, contributions add up.
        accumulator.accumulate(storeOf({on(50, 1, 0), on(50, 1, 0)}));
        // Neutral plus two steps: 0.1 + 0.2 + 0.2.
        EXPECT_NEAR(potentialAt(accumulator, 1, 0), 0.5f, 1e-6);
        // Any time later: back to neutral before the contribution.
        accumulator.accumulate(storeOf({on(51, 1, 0)}));
        EXPECT_NEAR(potentialAt(accumulator, 1, 0), 0.3f, 1e-6);

        accumulator.setSynchronousDecay(true);
        // The frame decays the pixels up to time 60. Pixel (1, 0), last hit at 51, returns to 0.1,
        // while pixel (2, 0), hit at 60 itself, has no elapsed time and keeps 0.1 + 0.2 = 0.3.
        accumulator.accumulate(storeOf({on(60, 2, 0)}));
        (void)accumulator.generateFrame();
        const cv::Mat &potential = accumulator.getPotentialSurface();
        // checkRange rejects NaN and infinity, which 0 / 0 would leave in a pixel without elapsed
        // time.
        EXPECT_TRUE(cv::checkRange(potential));
        EXPECT_NEAR(potentialAt(accumulator, 1, 0), 0.1f, 1e-6);
        EXPECT_NEAR(potentialAt(accumulator, 2, 0), 0.3f, 1e-6);
    }
}

TEST(AccumulatorTest, NeutralPotentialRefillsButKeepsDecayTimes) {
    Accumulator accumulator = plainAccumulator();
    accumulator.setDecayFunction(Decay::LINEAR);
    accumulator.setDecayParam(0.000001);
    accumulator.accumulate(storeOf({on(1000, 3, 3)}));
    accumulator.setNeutralPotential(0.25f);
    // Comparing a matrix with a number gives a mask that is non-zero where they differ, so a count
    // of 0 means that every pixel, the one hit before included, holds 0.25.
    EXPECT_EQ(cv::countNonZero(accumulator.getPotentialSurface() != 0.25f), 0);
    EXPECT_EQ(accumulator.getDecayTimes().at(3, 3), 1000);
}

TEST(AccumulatorTest, StreamGoingBackInTimeDoesNotRewindDecay) {
    Accumulator accumulator = plainAccumulator();
    accumulator.setDecayFunction(Decay::EXPONENTIAL);
    accumulator.setDecayParam(1000.0);
    accumulator.accumulate(storeOf({on(5000, 0, 0)}));
    // This event lies 4000 before the previous one. Used as it is, the negative interval would
    // give a factor of exp(4) and drive the pixel to its maximum. Instead nothing decays, 0.2 +
    // 0.2 makes 0.4, and the decay time stays at the later 5000.
    accumulator.accumulate(storeOf({on(1000, 0, 0)}));
    EXPECT_NEAR(potentialAt(accumulator, 0, 0), 0.4f, 1e-6);
    EXPECT_EQ(accumulator.getDecayTimes().at(0, 0), 5000);
}

// Time that starts anew: every pixel is back at the neutral value with no decay behind it, and the next frame spans
// the new time alone, however early it lies.
TEST(AccumulatorTest, StartingAnewForgetsThePotentialAndTheTimes) {
    Accumulator accumulator = plainAccumulator();
    accumulator.setDecayFunction(Decay::EXPONENTIAL);
    accumulator.setDecayParam(1000.0);
    accumulator.setNeutralPotential(0.1f);
    // These times are later than those fed after the restart, so any of them left behind would
    // show in the checks below.
    accumulator.accumulate(storeOf({on(5000, 0, 0), on(6000, 1, 1)}));

    accumulator.startAnew();
    EXPECT_EQ(cv::countNonZero(accumulator.getPotentialSurface() != 0.1f), 0);
    EXPECT_EQ(accumulator.getDecayTimes().at(0, 0), 0);
    EXPECT_EQ(accumulator.getHighestTime(), 0);
    EXPECT_EQ(accumulator.getLowestTime(), -1);

    accumulator.accumulate(storeOf({on(1000, 0, 0), on(1500, 0, 0)}));
    // The first step has decayed for 500 units of a time constant of 1000 when the second arrives:
    // 0.1 + 0.2 * 0.607 + 0.2, about 0.421. The interval from decay time 0 to the first event has
    // no effect, as the pixel was at neutral.
    EXPECT_NEAR(potentialAt(accumulator, 0, 0), 0.1f + 0.2f * std::exp(-0.5f) + 0.2f, 1e-5);
    EXPECT_EQ(accumulator.getDecayTimes().at(0, 0), 1500);
    const ek::Frame frame = accumulator.generateFrame();
    EXPECT_EQ(frame.timestamp, 1000);
    EXPECT_EQ(frame.exposure, 500);
}

// A surface that counts events instead of keeping timestamps: `accept(store)` must use the override.
class CountingSurface : public ek::TimeSurfaceBase<EventStore, int64_t> {
public:
    using TimeSurfaceBase::accept;
    using TimeSurfaceBase::TimeSurfaceBase;

    // The base call goes first for its bounds check: it throws for a bad event, leaving count and
    // matrix untouched. The timestamp it wrote is then replaced by the count. Overriding this
    // overload hides the base's others, hence the using-declaration above.
    void accept(const Event &event) override {
        TimeSurfaceBase::accept(event);
        matrix_(event.y, event.x) = ++count_;
    }

private:
    // One counter for the whole surface: a cell holds the running number of the last event that
    // hit it, not how often it was hit.
    int64_t count_{0};
};

TEST(TimeSurfaceTest, WritesLatestTimestampPerPixel) {
    ek::TimeSurfaceBase<EventStore, int64_t> surface(3, 4);
    EXPECT_EQ(surface.rows(), 3);
    EXPECT_EQ(surface.cols(), 4);
    // Stores and single events can be chained. Pixel (3, 2) is written twice and keeps the later
    // 30, whatever the polarity.
    surface << storeOf({on(10, 3, 2), on(20, 0, 0), off(30, 3, 2)}) << on(40, 1, 2);
    EXPECT_EQ(surface.at(2, 3), 30);
    EXPECT_EQ(surface.at(0, 0), 20);
    EXPECT_EQ(surface.at(2, 1), 40);
    // 30 + 20 + 40 = 90, so the remaining cells are still 0.
    EXPECT_EQ(surface.matrix().sum(), 90);
}

TEST(TimeSurfaceTest, OutOfRangeEventThrowsAndKeepsEarlierWrites) {
    // Each event breaks one bound of the 3 rows by 4 columns: x too large, y negative, x negative,
    // y too large.
    for (const Event bad : {on(30, 4, 0), on(30, 0, -1), on(30, -1, 0), on(30, 0, 3)}) {
        ek::TimeSurfaceBase<EventStore, int64_t> surface(3, 4);
        try {
            surface.accept(storeOf({on(10, 1, 1), on(20, 2, 2), bad, on(40, 3, 0)}));
            ADD_FAILURE() << "no exception for (" << bad.x << ", " << bad.y << ")";
        } catch (const std::range_error &error) {
            EXPECT_STREQ(error.what(), "Attempted to access out-of-range value in TimeSurfaceBase.");
        }
        // Events are applied one by one: the two before the bad one stay written, and the one
        // behind it, at (3, 0), is not reached.
        EXPECT_EQ(surface.at(1, 1), 10);
        EXPECT_EQ(surface.at(2, 2), 20);
        EXPECT_EQ(surface.at(0, 3), 0);
    }
}

TEST(TimeSurfaceTest, StoreAcceptUsesDerivedEventRule) {
    CountingSurface surface(2, 2);
    // Going through a base reference means that virtual dispatch alone can reach the counting
    // rule. The third event hits (0, 0) again, which therefore shows 3.
    ek::TimeSurfaceBase<EventStore, int64_t> &base = surface;
    base << storeOf({on(100, 0, 0), on(200, 1, 1), on(300, 0, 0)});
    EXPECT_EQ(surface.at(0, 0), 3);
    EXPECT_EQ(surface.at(1, 1), 2);
    EXPECT_THROW(base << on(400, 2, 0), std::range_error);
}

} // namespace
