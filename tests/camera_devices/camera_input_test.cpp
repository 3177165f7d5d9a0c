// The parser base's time base and commit grid, and the sorted packet buffers between a camera's USB thread and its
// module: ring bounds, arrival order, what the getters hand out, and no batch of an old time base after an offset
// change, even when the USB thread commits one during the change.

#include "process_runner.hpp"
#include "stand_in_camera_input.hpp"

#include "ek-processing/io/camera/parsers/parser.hpp"
#include "ek-processing/io/camera/sync_camera_input_base.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace {

using ek::Event;
using ek::Frame;
using ek::io::camera::SortedPacketBuffers;
using ek::io::camera::SyncCameraInputBase;
using ek::io::camera::parser::ParsedData;
using ek::io::camera::parser::ParserBase;
using std::chrono::microseconds;

// Two things are driven here with hand-made times: the parser base, through lists of steps, and
// the packet buffers, through hand-built batches. Timestamps are H plus device time while no
// offset is set, so expected values can be written out exactly. The parser hands finished batches
// to `dataCommitCallback`; the last test connects that callback to the buffers and lets a second
// thread parse while the main thread changes the offset. Elsewhere the buffers are filled
// directly, alone or inside a camera input, and emptied through their getters. Order matters
// throughout: nothing is committed before `timestampInit`, and an offset is set before the buffers
// are cleared.
constexpr int64_t H = 1'000'000'000;

int64_t fixedClock() noexcept {
    return H;
}

// The base as a concrete parser uses it: elements stamped with the current time.
class TestParser : public ParserBase {
public:
    // The clock has to be replaced before `timestampInit` fixes the time base, or H would not be
    // the base and the expected timestamps could not be written down.
    TestParser() { setWallClock(&fixedClock); }

    // The tests call the base's operations directly, so no bytes are decoded.
    void parseData(std::span<const uint8_t>, bool) override {}

    // The element takes the time of the last accepted update. After a refused update it would
    // therefore still carry the earlier time.
    void addEvent() { ParserBase::addEvent(Event{currentTimestamp, 0, 0, true}); }
    void addPower() { addPowerMeasurement({currentTimestamp, "VDD", 1, 2, 3}); }
    // Only stores the request. Later `updateTimestamp` calls work it into the time base, one
    // microsecond per step in the cases below.
    void adjustOffset(const int64_t microseconds) { pendingOffsetAdjustment.store(microseconds); }

    // Opens protected state to the tests: the last timestamp that still belongs to the unfinished
    // interval, or -1 while there is no time base.
    [[nodiscard]] int64_t nextCommit() const { return nextCommitTimestamp; }
    [[nodiscard]] int64_t current() const { return currentTimestamp; }
};

// One call on the parser, or one check of its current time, so that a whole scenario can be
// written as a table row. STRICT and LAX are the two instantiations of `updateTimestamp`: STRICT
// refuses a repeated device time, LAX accepts it.
struct Step {
    enum Kind { INIT, STRICT, LAX, EVENT, POWER, INTERVAL, OFFSET, ADJUST, CURRENT };

    // Not explicit, because the rows of the table build their steps from plain braces such as
    // `{STRICT, 5}`.
    Step(const Kind kind, const int64_t value = 0, std::string error = {})
        : kind(kind), value(value), error(std::move(error)) {}

    Kind kind;
    // Its meaning follows the kind: a device time for INIT, STRICT and LAX, microseconds for
    // INTERVAL, OFFSET and ADJUST, and the expected absolute timestamp for CURRENT. EVENT and
    // POWER ignore it.
    int64_t value;
    // Text of the error the step raises; empty when none.
    std::string error;
};

// A scenario and the state it must end in. The steps run in order on one fresh parser, so a
// refused step also shows whether it disturbed the steps after it.
struct BaseCase {
    std::string name;
    std::vector<Step> steps;
    // Timestamps of the elements of each committed batch.
    std::vector<std::vector<int64_t>> batches;
    // The parser's commit limit after the last step, which shows grid movement even where no batch
    // came out.
    int64_t nextCommit;
};

// Checks which elements end up in which batch, where the commit limit stands afterwards, and that
// a refused call leaves the state as it was.
TEST(ParserBaseTest, TimeBaseAndCommitGrid) {
    using enum Step::Kind;
    // Without an INTERVAL step the grid is 10000 µs wide, and the limit starts at H + 9999. Device
    // time 9999 still belongs to the first interval; 10000 exceeds the limit, so the batch goes
    // out and the limit becomes H + 19999. After a jump to 35100 the limit moves straight to H +
    // 39999, the first grid point not yet passed, with no empty batches for the intervals between.
    // An adjustment of -2 is spread over two moving updates: time 5 gives H + 4, and time 6 gives
    // H + 4 again.
    const std::vector<BaseCase> cases{
        {"commit once past H + 9999",
         {{INIT}, {STRICT, 1}, {EVENT}, {STRICT, 9999}, {EVENT}, {STRICT, 10000}, {EVENT}},
         {{H + 1, H + 9999}},
         H + 19999},
        {"a gap gives one batch and the next grid point",
         {{INIT}, {STRICT, 100}, {EVENT}, {STRICT, 35100}, {EVENT}},
         {{H + 100}},
         H + 39999},
        {"strict refuses a repeated timestamp",
         {{INIT},
          {STRICT, 5},
          {STRICT, 5,
           "non strictly-monotonic device timestamp detected: lastTimestamp=5, currentTimestamp=5, "
           "difference=0"},
          {CURRENT, H + 5}},
         {},
         H + 9999},
        {"lax accepts a repeated timestamp, refuses an earlier one",
         {{INIT},
          {LAX, 5},
          {EVENT},
          {LAX, 5},
          {EVENT},
          {LAX, 4, "non monotonic device timestamp detected: lastTimestamp=5, currentTimestamp=4, difference=1"},
          {LAX, 10000}},
         {{H + 5, H + 5}},
         H + 19999},
        {"lax folds a negative adjustment only when time moves",
         {{INIT}, {ADJUST, -2}, {LAX, 5}, {CURRENT, H + 4}, {LAX, 5}, {CURRENT, H + 4}, {LAX, 6}, {CURRENT, H + 4}},
         {},
         H + 9999},
        {"strict folds the adjustment on every update",
         {{INIT}, {ADJUST, 2}, {STRICT, 5}, {CURRENT, H + 6}, {STRICT, 6}, {CURRENT, H + 8}, {STRICT, 7}},
         {},
         H + 9999},
        {"before a time base everything is discarded",
         {{STRICT, 1}, {EVENT}, {STRICT, 20000}, {EVENT}, {STRICT, 40000}, {POWER}, {LAX, 90000}},
         {},
         -1},
        {"a new offset drops the unfinished interval and restarts the grid on it",
         {{INIT}, {STRICT, 1}, {EVENT}, {OFFSET, 5'000'000}, {STRICT, 2}, {EVENT}, {STRICT, 10000}},
         {{5'000'002}},
         5'019'999},
        {"refused intervals, offsets and first timestamps change nothing",
         {{INTERVAL, -1, "Time interval cannot be negative."},
          {INTERVAL, 0, "Time interval must be positive."},
          {INIT, -1, "First timestamp cannot be negative."},
          {OFFSET, -1, "System offset cannot be negative."},
          {INIT},
          {STRICT, 1},
          {EVENT},
          {STRICT, 10000}},
         {{H + 1}},
         H + 19999},
        {"an hour's gap at interval 1 lands on its grid point at once",
         {{INTERVAL, 1}, {INIT}, {STRICT, 1}, {EVENT}, {STRICT, 3'600'000'001}, {EVENT}},
         {{H + 1}},
         H + 3'600'000'001},
        {"an interval of power measurements only is committed",
         {{INIT}, {STRICT, 1}, {POWER}, {STRICT, 10000}},
         {{H + 1}},
         H + 19999},
    };

    // Each case gets its own parser, because offset, interval and pending elements would otherwise
    // carry over to the next one.
    for (const BaseCase &test : cases) {
        SCOPED_TRACE(test.name);
        TestParser parser;
        std::vector<std::vector<int64_t>> batches;
        int initCalls = 0;
        // Batches are reduced to their timestamps. The callback must be in place before the first
        // step, since a commit can happen inside an `updateTimestamp` call.
        parser.dataCommitCallback = [&batches](ParsedData data) {
            std::vector<int64_t> times;
            for (const Event &event : data.events) {
                times.push_back(event.timestamp);
            }
            // Power measurements are listed after the events, whatever their times, so a batch
            // holding both would have to be written in that order in the table.
            for (const ek::PowerMeasurement &power : data.powerMeasurements) {
                times.push_back(power.timestamp);
            }
            // A commit without elements would show up as an empty vector and fail the comparison.
            // That is how the cases prove that an interval with nothing in it is passed over
            // silently.
            batches.push_back(times);
        };
        parser.timestampInitCallback = [&initCalls] { ++initCalls; };
        int expectedInits = 0;

        for (const Step &step : test.steps) {
            // Starts empty for every step, so an error cannot be mistaken for that of a later
            // step.
            std::string error;
            try {
                switch (step.kind) {
                case INIT:
                    parser.timestampInit(microseconds(step.value));
                    // Reached only when `timestampInit` did not throw. For a refused first
                    // timestamp the expected count stays put, so the parser must not have called
                    // its callback either.
                    ++expectedInits;
                    break;
                case STRICT:
                    parser.updateTimestamp<true>(step.value);
                    break;
                case LAX:
                    parser.updateTimestamp<false>(step.value);
                    break;
                case EVENT:
                    parser.addEvent();
                    break;
                case POWER:
                    parser.addPower();
                    break;
                case INTERVAL:
                    parser.setTimeInterval(microseconds(step.value));
                    break;
                case OFFSET:
                    // Takes effect at once for the pending data: the event at H + 1 is dropped,
                    // and the grid restarts at 5'000'000 with the limit 5'009'999. Device time
                    // 10000 then passes it and moves it to 5'019'999.
                    parser.setSystemOffset(microseconds(step.value));
                    break;
                case ADJUST:
                    parser.adjustOffset(step.value);
                    break;
                case CURRENT:
                    EXPECT_EQ(parser.current(), step.value);
                    break;
                }
            } catch (const ek::exceptions::RuntimeError &exception) {
                // An exception of another type is not caught here and fails the test by itself.
                error = exception.shortInfo;
            }
            if (step.error.empty()) {
                // Compared as text rather than as a flag, so that an unexpected error is printed
                // with its message.
                EXPECT_EQ(error, "");
            } else {
                EXPECT_EQ(error, "RuntimeError: " + step.error);
            }
        }
        EXPECT_EQ(batches, test.batches);
        EXPECT_EQ(parser.nextCommit(), test.nextCommit);
        EXPECT_EQ(initCalls, expectedInits);
    }
}

// Builds what a parser would commit. The times are expected in ascending order, as the buffers
// take a batch's last event for its latest time.
ParsedData eventBatch(const std::vector<int64_t> &times) {
    ParsedData data;
    for (const int64_t time : times) {
        data.events.push_back(Event{time, 1, 2, true});
    }
    return data;
}

// The tests look only at the timestamp; the image is a small filler.
Frame frameAt(const int64_t time) {
    Frame frame;
    frame.timestamp = time;
    frame.image = cv::Mat(2, 2, CV_8UC1, cv::Scalar(7));
    return frame;
}

// The event ring holds 256 batches. Of 300 batches, numbers 0 to 43 are overwritten, which makes
// 44 losses and leaves 44 as the oldest entry. The timestamps equal the numbers here, so the
// popped packet confirms that number and content belong together.
TEST(SortedPacketBuffersTest, FullRingsKeepTheNewestAndCountWhatTheyDrop) {
    SortedPacketBuffers buffers;
    for (int64_t i = 0; i < 300; ++i) {
        buffers.acceptData(eventBatch({i}));
    }
    const SortedPacketBuffers::Sequences sequences = buffers.sequences();
    ASSERT_EQ(sequences.events.size(), 256U);
    EXPECT_EQ(sequences.events.front(), 44U);
    EXPECT_EQ(sequences.events.back(), 299U);
    EXPECT_EQ(buffers.losses().overwritten.events, 44U);
    EXPECT_EQ(buffers.popEventPacket()->elements.front().timestamp, 44);
}

// One counter runs across all rings. Within a batch the events take number 0, the two frames 1 and
// 2, and the IMU samples together 3; the triggers of a later batch take 4. A consumer can thus
// restore the arrival order from separate rings.
TEST(SortedPacketBuffersTest, EntriesAreNumberedInArrivalOrderAcrossRings) {
    SortedPacketBuffers buffers;
    ParsedData data = eventBatch({10, 20});
    data.frames.push_back(frameAt(5));
    data.frames.push_back(frameAt(15));
    data.imu.push_back(ek::IMU{.timestamp = 12});
    // Takes no number: the triggers below get 4, directly after the IMU entry.
    data.powerMeasurements.push_back({12, "VDD", 0, 0, 0});
    buffers.acceptData(std::move(data));
    // An empty batch must use up no number either, or the triggers would not get 4.
    buffers.acceptData(ParsedData{});
    ParsedData triggers;
    triggers.triggers.push_back({30, ek::TriggerType::FRAME_END});
    buffers.acceptData(std::move(triggers));

    const SortedPacketBuffers::Sequences sequences = buffers.sequences();
    EXPECT_EQ(sequences.events, std::vector<uint64_t>{0});
    EXPECT_EQ(sequences.frames, (std::vector<uint64_t>{1, 2}));
    EXPECT_EQ(sequences.imu, std::vector<uint64_t>{3});
    EXPECT_EQ(sequences.triggers, std::vector<uint64_t>{4});

    // Each ring in its own order; the last timestamps follow what was taken, and an empty ring changes nothing.
    EXPECT_EQ(buffers.popFrame()->timestamp, 5);
    EXPECT_EQ(buffers.popFrame()->timestamp, 15);
    // Taking from an empty ring gives no value and leaves the last timestamp at 15 instead of
    // resetting it.
    EXPECT_FALSE(buffers.popFrame().has_value());
    EXPECT_EQ(buffers.lastTimestamps().frames, 15);
    EXPECT_EQ(buffers.popImu()->front().timestamp, 12);
    EXPECT_EQ(buffers.popTriggers()->back().timestamp, 30);
    EXPECT_EQ(buffers.lastTimestamps().imu, 12);
    EXPECT_EQ(buffers.lastTimestamps().triggers, 30);

    // Drops the waiting event packet and sets the last timestamps back to -1, but the numbering
    // goes on: the next batch gets 5, not 0.
    buffers.clear();
    EXPECT_EQ(buffers.lastTimestamps().frames, -1);
    EXPECT_EQ(buffers.lastTimestamps().events, -1);
    EXPECT_FALSE(buffers.popEventPacket().has_value());
    buffers.acceptData(eventBatch({40}));
    EXPECT_EQ(buffers.sequences().events, std::vector<uint64_t>{5});
}

// A pop hands out one whole accepted batch, however its times are spaced, and the last timestamp
// becomes that of the batch's final event: 1000, then 2000. The failed pop in between changes
// nothing.
TEST(SortedPacketBuffersTest, PopEventPacketTakesBatchesInOrder) {
    SortedPacketBuffers buffers;
    EXPECT_FALSE(buffers.popEventPacket().has_value());
    EXPECT_EQ(buffers.lastTimestamps().events, -1);
    buffers.acceptData(eventBatch({100, 1000}));
    buffers.acceptData(eventBatch({1500, 2000}));

    const std::optional<ek::EventPacket> first = buffers.popEventPacket();
    ASSERT_TRUE(first.has_value());
    EXPECT_EQ(first->elements.size(), 2U);
    EXPECT_EQ(buffers.lastTimestamps().events, 1000);
    EXPECT_EQ(buffers.popEventPacket()->elements.front().timestamp, 1500);
    EXPECT_FALSE(buffers.popEventPacket().has_value());
    EXPECT_EQ(buffers.lastTimestamps().events, 2000);
}

// A camera input with every stream but triggers, to reach the base's operations.
class TestCamera : public ek::test::StandInCameraInput {
public:
    using CameraInputBase::packetBuffers;

    // Large enough for the pixel (1, 2) that `eventBatch` gives its events.
    std::optional<cv::Size> getEventResolution() const override { return cv::Size(8, 8); }
    std::optional<cv::Size> getFrameResolution() const override { return cv::Size(8, 8); }
    bool isEventStreamAvailable() const override { return true; }
    bool isFrameStreamAvailable() const override { return true; }
    bool isImuStreamAvailable() const override { return true; }
    std::string getCameraName() const override { return "test"; }
};

// The batch reaches the caller as a store with a single partial that covers the whole packet:
// start 0, with length and capacity both 3.
TEST(CameraInputBaseTest, EventBatchesAreOneViewOfTheSharedPacket) {
    TestCamera camera;
    // With nothing queued the getter gives no value, not an empty store, so callers can tell the
    // two apart.
    EXPECT_FALSE(camera.getNextEventBatch().has_value());
    camera.packetBuffers.acceptData(eventBatch({7, 8, 9}));

    const std::optional<ek::EventStore> store = camera.getNextEventBatch();
    ASSERT_TRUE(store.has_value());
    ASSERT_EQ(store->partials().size(), 1U);
    const auto &partial = store->partials().front();
    EXPECT_EQ(partial.start(), 0U);
    EXPECT_EQ(partial.length(), 3U);
    EXPECT_EQ(partial.capacity(), 3U);
    EXPECT_EQ(partial.packet()->elements.size(), 3U);
    EXPECT_EQ(store->lowestTime(), 7);
    EXPECT_EQ(store->highestTime(), 9);
    // The store keeps the default shard capacity even though its packet holds just three elements.
    EXPECT_EQ(store->shardCapacity(), ek::EventStore::DEFAULT_SHARD_CAPACITY);
    // The camera getter takes from the same buffers, so it moves their last timestamp too.
    EXPECT_EQ(camera.packetBuffers.lastTimestamps().events, 9);
}

// Names are matched with their case, and a name that is not a stream, such as "power", gives false
// rather than an error.
TEST(CameraInputBaseTest, StreamNamesAreExact) {
    const TestCamera camera;
    EXPECT_TRUE(camera.isStreamAvailable("events"));
    EXPECT_TRUE(camera.isStreamAvailable("imu"));
    EXPECT_FALSE(camera.isStreamAvailable("triggers"));
    EXPECT_FALSE(camera.isStreamAvailable("Events"));
    EXPECT_FALSE(camera.isStreamAvailable("power"));
}

TEST(CameraInputBaseTest, TimestampResetWaitReturnsOnTheResetAndGivesUpAfterFiveSeconds) {
    TestCamera camera;
    // The reset may have arrived before the wait begins; the wait must then see it instead of
    // expecting another one.
    camera.timestampResetState = SyncCameraInputBase::RESET_RECEIVED;
    EXPECT_NO_THROW(camera.waitForTimestampReset());

    // No other thread changes the state, so the wait can end only by its time-out.
    camera.timestampResetState = SyncCameraInputBase::WAITING_FOR_RESET;
    const auto start = std::chrono::steady_clock::now();
    try {
        camera.waitForTimestampReset();
        ADD_FAILURE() << "no time-out";
    } catch (const ek::exceptions::RuntimeError &exception) {
        EXPECT_EQ(exception.shortInfo, "RuntimeError: Camera time synchronization timeout reached.");
    }
    // Only a lower limit is checked, because a busy machine may wake the waiting thread late.
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
}

// The owner's offset change as a device makes it: new offset to the parser, then the queues emptied, while the USB
// thread goes on parsing and committing. Whatever reaches the queues after that is stamped on the new offset.
TEST(CameraInputBaseTest, NoBatchOfTheOldTimeBaseSurvivesAnOffsetChange) {
    // Far larger than any device time the loop below can count to, so the offsets' ranges cannot
    // overlap. In round 3, an event of round 2 lies at 2 * BASE_STEP plus a small time and is
    // therefore below 3 * BASE_STEP.
    constexpr int64_t BASE_STEP = 1'000'000'000'000;
    TestParser parser;
    SortedPacketBuffers buffers;
    // A short interval makes the parser commit about every 20 events, so that commits often fall
    // into an offset change.
    parser.setTimeInterval(microseconds(20));
    // Runs inside `updateTimestamp`, so batches enter the buffers from the USB thread while the
    // main thread clears and pops them.
    parser.dataCommitCallback = [&buffers](ParsedData data) { buffers.acceptData(std::move(data)); };
    parser.timestampInit(microseconds(0));
    // This is round 1, set before the thread starts; the loop therefore begins at 2.
    parser.setSystemOffset(microseconds(BASE_STEP));

    std::atomic<bool> stop{false};
    std::thread usb([&] {
        // Device time goes up by one without a pause and is never restarted, as the strict update
        // would throw on a repeated time and end the process from inside the thread.
        for (int64_t time = 1; !stop.load(); ++time) {
            parser.updateTimestamp<true>(time);
            parser.addEvent();
        }
    });

    for (int64_t round = 2; round < 40; ++round) {
        // The order is essential. If the buffers were cleared first, the USB thread could commit a
        // batch on the old offset before the new one was set, and that batch would stay in the
        // queue.
        parser.setSystemOffset(microseconds(round * BASE_STEP));
        buffers.clear();
        std::vector<Event> events;
        ASSERT_TRUE(ek::test::waitUntil(
            [&] {
                while (std::optional<ek::EventPacket> packet = buffers.popEventPacket()) {
                    events.insert(events.end(), packet->elements.begin(), packet->elements.end());
                }
                // More than 100 events at about 20 per batch means several commits after the
                // change, not just the first one.
                return events.size() > 100;
            },
            std::chrono::seconds(60)));
        for (const Event &event : events) {
            ASSERT_GE(event.timestamp, round * BASE_STEP) << "round " << round;
        }
    }
    stop = true;
    // The thread uses the parser and the buffers by reference, so it must have ended before they
    // are destroyed.
    usb.join();
}

} // namespace
