/*
 * Feeds event stores with chosen timestamps to a StreamSlicer and compares the slices its jobs
 * hand over, and the events it still holds, with values worked out by hand or from a plain vector.
 * Jobs are registered first; accept() then appends a store and runs them before it returns, so a
 * test can look at the recorded slices straight after the call. A time window is half open and
 * starts at the first event's timestamp or where the window before it ended. The window of a
 * number slice runs from its first event's timestamp to its last one's, both included.
 */
#include "event_store_helpers.hpp"

#include <ek-processing/core/stream_slicer.hpp>
#include <ek-processing/exception.hpp>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

using namespace std::chrono_literals;
using ek::Event;
using ek::EventPacket;
using ek::EventStore;
using ek::TimeWindow;
using ek::test::eventsOf;
using ek::test::makeStore;
using ek::test::timestampsOf;

namespace {

using Slicer = ek::StreamSlicer<EventStore>;

// What a callback was given, copied into plain values so that it outlasts the call and can be
// compared in one step.
struct Slice {
    TimeWindow window;
    std::vector<int64_t> timestamps;

    // Window and timestamps must both match, the timestamps in order; this is also what comparing
    // whole vectors of slices rests on.
    bool operator==(const Slice &) const = default;
};

// Lets GoogleTest print slices when a comparison fails. It is found by argument-dependent lookup,
// so it has to stay in the namespace of Slice. The events 5 and 12 in the window from 5 to 15
// print as {5, 15} [5 12 ].
std::ostream &operator<<(std::ostream &out, const Slice &slice) {
    out << "{" << slice.window.startTime << ", " << slice.window.endTime << "} [";
    for (const int64_t t : slice.timestamps) {
        out << t << " ";
    }
    return out << "]";
}

// Records every slice a job hands over.
struct Recorder {
    // In the order of the calls. A test that records two jobs uses two Recorders, so that their
    // slices do not mix.
    std::vector<Slice> slices;

    // The callback holds a pointer to this Recorder, which must therefore stay alive and in place
    // for as long as the slicer may call it.
    auto byTime() {
        return [this](const TimeWindow &window, const EventStore &slice) {
            slices.push_back({window, timestampsOf(slice)});
        };
    }
    // Takes the slice as a mutable store, the form used for number jobs, where byTime() takes it
    // const. The lifetime rule is the same.
    auto byNumber() {
        return [this](const TimeWindow &window, EventStore &slice) { slices.push_back({window, timestampsOf(slice)}); };
    }
};

// With no job that could need an event later, a store is released within the accept() that brought
// it. The second store starts at the timestamp the first one ended with, which is in order.
TEST(StreamSlicerTest, WithoutJobsNothingIsKept) {
    Slicer slicer;
    slicer.accept(makeStore({1, 2, 3}));
    slicer.accept(makeStore({3, 4}));
    EXPECT_TRUE(slicer.store().isEmpty());
}

TEST(StreamSlicerTest, NumberJobHandsOverConsecutiveSlicesAndKeepsTheRemainder) {
    Slicer slicer;
    Recorder recorder;
    // Ids count from 1.
    EXPECT_EQ(slicer.doEveryNumberOfElements(3, recorder.byNumber()), 1);

    slicer.accept(makeStore({1, 2}));
    EXPECT_TRUE(recorder.slices.empty());
    EXPECT_EQ(slicer.store().size(), 2U);
    slicer.accept(makeStore({3, 4}));
    // The slice spans two stores: 1 and 2 were held from the first, 3 comes from the second. Its
    // window ends at 3, the last event's own timestamp, and 4 stays for the next slice.
    EXPECT_EQ(recorder.slices, (std::vector<Slice>{{{1, 3}, {1, 2, 3}}}));
    EXPECT_EQ(timestampsOf(slicer.store()), std::vector<int64_t>{4});
    slicer.accept(makeStore({5, 6}));
    EXPECT_EQ(recorder.slices, (std::vector<Slice>{{{1, 3}, {1, 2, 3}}, {{4, 6}, {4, 5, 6}}}));
    EXPECT_TRUE(slicer.store().isEmpty());

    // Several slices from one store; the window-less form gets the same slices.
    std::vector<std::vector<int64_t>> plain;
    Slicer other;
    other.doEveryNumberOfElements(2, [&](EventStore &slice) { plain.push_back(timestampsOf(slice)); });
    // Five events at two a slice give two slices within one call, and the fifth is held.
    other.accept(makeStore({1, 2, 3, 4, 5}));
    EXPECT_EQ(plain, (std::vector<std::vector<int64_t>>{{1, 2}, {3, 4}}));
    EXPECT_EQ(other.store().size(), 1U);
}

TEST(StreamSlicerTest, TimeJobHandsOverEveryCompleteWindowEmptyOrNot) {
    Slicer slicer;
    Recorder recorder;
    slicer.doEveryTimeInterval(10us, recorder.byTime());
    slicer.accept(makeStore({5, 12, 31}));
    // The first event sets the grid: windows start at 5, 15 and 25. The event at 31 lies past the
    // ends 15 and 25, so two windows are complete, the second of them empty; the one from 25 to 35
    // stays open and keeps 31.
    EXPECT_EQ(recorder.slices, (std::vector<Slice>{{{5, 15}, {5, 12}}, {{15, 25}, {}}}));
    EXPECT_EQ(timestampsOf(slicer.store()), std::vector<int64_t>{31});

    // 34 is still inside the open window, which ends at 35, so nothing is handed over. The event
    // at 35 then completes it without belonging to it, and is held for the window that follows.
    slicer.accept(makeStore({34}));
    EXPECT_EQ(recorder.slices.size(), 2U);
    slicer.accept(makeStore({35}));
    ASSERT_EQ(recorder.slices.size(), 3U);
    EXPECT_EQ(recorder.slices[2], (Slice{{25, 35}, {31, 34}}));
    EXPECT_EQ(timestampsOf(slicer.store()), std::vector<int64_t>{35});

    // A single event opens the first window; one at its end closes it.
    Slicer single;
    Recorder singles;
    single.doEveryTimeInterval(10us, singles.byTime());
    single.accept(makeStore({100}));
    EXPECT_TRUE(singles.slices.empty());
    // The end is exclusive: 110 proves the window from 100 complete and is not part of it.
    single.accept(makeStore({110}));
    EXPECT_EQ(singles.slices, (std::vector<Slice>{{{100, 110}, {100}}}));

    // The window-less form.
    std::vector<std::vector<int64_t>> plain;
    Slicer other;
    other.doEveryTimeInterval(10us, [&](const EventStore &slice) { plain.push_back(timestampsOf(slice)); });
    // The windows from 0 and 10 are complete; 25 lies in the one from 20 to 30, which is never
    // completed here and so never handed over.
    other.accept(makeStore({0, 3, 10, 25}));
    EXPECT_EQ(plain, (std::vector<std::vector<int64_t>>{{0, 3}, {10}}));
}

TEST(StreamSlicerTest, JobsRunInIdOrderAndEventsStayUntilEveryJobIsDone) {
    Slicer slicer;
    std::vector<std::string> calls;
    // Both callbacks write to one list, so that the order between the jobs shows. The number job
    // is registered first and has the lower id.
    const int first = slicer.doEveryNumberOfElements(4, [&](EventStore &) { calls.push_back("number"); });
    const int second = slicer.doEveryTimeInterval(1us, [&](const EventStore &) { calls.push_back("time"); });
    EXPECT_EQ(first, 1);
    EXPECT_EQ(second, 2);
    EXPECT_TRUE(slicer.hasJob(2));
    EXPECT_FALSE(slicer.hasJob(3));

    // Four events make one number slice. The time job then completes the windows starting at 1, 2,
    // 3 and 4; a job hands over what it can before the next one has its turn.
    slicer.accept(makeStore({1, 2, 3, 4, 5}));
    EXPECT_EQ(calls, (std::vector<std::string>{"number", "time", "time", "time", "time"}));
    // The number job is done with four events, the time job still waits on the window at 5.
    EXPECT_EQ(timestampsOf(slicer.store()), std::vector<int64_t>{5});

    calls.clear();
    // Completes the windows at 5 and 6. The time job now needs nothing before 7, but the number
    // job has only three of its four events, and the job that needs the most decides what is held.
    slicer.accept(makeStore({6, 7}));
    EXPECT_EQ(calls, (std::vector<std::string>{"time", "time"}));
    // The number job needs 5, 6, 7 for its next slice.
    EXPECT_EQ(timestampsOf(slicer.store()), (std::vector<int64_t>{5, 6, 7}));
}

TEST(StreamSlicerTest, EmptyAndOutOfOrderStores) {
    Slicer slicer;
    Recorder recorder;
    slicer.doEveryTimeInterval(10us, recorder.byTime());
    slicer.accept(makeStore({5, 12}));
    // An empty store has no timestamps that could be out of order; it is taken and completes
    // nothing.
    slicer.accept(EventStore());
    EXPECT_TRUE(recorder.slices.empty());

    try {
        // 11 lies before 12, the last timestamp held. The store is refused as a whole: although 40
        // would complete windows, no callback runs and what was held stays as it was.
        slicer.accept(makeStore({11, 40}));
        ADD_FAILURE() << "nothing thrown";
    } catch (const std::out_of_range &error) {
        EXPECT_STREQ(error.what(), "Tried adding event store to store out of order.");
    }
    EXPECT_TRUE(recorder.slices.empty());
    EXPECT_EQ(timestampsOf(slicer.store()), (std::vector<int64_t>{5, 12}));

    // Order is not strict: a second event at 12 is accepted, and both land in the slice. That this
    // works also shows the slicer is usable after the refusal.
    slicer.accept(makeStore({12, 15}));
    EXPECT_EQ(recorder.slices, (std::vector<Slice>{{{5, 15}, {5, 12, 12}}}));
}

// Time that starts anew: what was held is dropped, and both kinds of job start over at the next store, however early
// it lies; the jobs keep their intervals.
TEST(StreamSlicerTest, StartingAnewTakesEarlierTimeAsAtTheBeginning) {
    Slicer slicer;
    Recorder byTime;
    Recorder byNumber;
    slicer.doEveryTimeInterval(10us, byTime.byTime());
    slicer.doEveryNumberOfElements(3, byNumber.byNumber());
    slicer.accept(makeStore({100, 104, 112, 115}));
    // The time job still needs 112 and 115 for its window from 110, the number job 115 as its
    // remainder. These are the events that starting anew must drop.
    EXPECT_EQ(byTime.slices, (std::vector<Slice>{{{100, 110}, {100, 104}}}));
    EXPECT_EQ(byNumber.slices, (std::vector<Slice>{{{100, 112}, {100, 104, 112}}}));

    slicer.startAnew();
    EXPECT_TRUE(slicer.store().isEmpty());
    // Neither 112 nor 115 shows up in a slice. The time grid is set afresh by the event at 20, not
    // continued from 110, and the number job counts its three events from 20 on.
    slicer.accept(makeStore({20, 25, 31, 40}));
    EXPECT_EQ(byTime.slices, (std::vector<Slice>{{{100, 110}, {100, 104}}, {{20, 30}, {20, 25}}, {{30, 40}, {31}}}));
    EXPECT_EQ(byNumber.slices, (std::vector<Slice>{{{100, 112}, {100, 104, 112}}, {{20, 31}, {20, 25, 31}}}));
    EXPECT_EQ(timestampsOf(slicer.store()), (std::vector<int64_t>{40}));
}

TEST(StreamSlicerTest, ChangingIntervals) {
    Slicer slicer;
    Recorder byTime;
    Recorder byNumber;
    const int timeJob = slicer.doEveryTimeInterval(10us, byTime.byTime());
    const int numberJob = slicer.doEveryNumberOfElements(2, byNumber.byNumber());

    // The inner catch checks the text and throws on, so that EXPECT_THROW can check the type.
    EXPECT_THROW(
        {
            try {
                slicer.setTimeInterval(numberJob, 5us);
            } catch (const std::invalid_argument &error) {
                EXPECT_STREQ(error.what(), "Setting a new time interval to a number based slicing job");
                throw;
            }
        },
        std::invalid_argument);
    EXPECT_THROW(
        {
            try {
                slicer.setNumberInterval(timeJob, 5);
            } catch (const std::invalid_argument &error) {
                EXPECT_STREQ(error.what(), "Setting a new number interval to a time based slicing job");
                throw;
            }
        },
        std::invalid_argument);
    // An id no job has is ignored without an exception, unlike an id of the wrong kind of job.
    slicer.setTimeInterval(99, 5us);
    slicer.setNumberInterval(99, 5);

    slicer.accept(makeStore({0, 1, 2, 10, 11}));
    EXPECT_EQ(byTime.slices, (std::vector<Slice>{{{0, 10}, {0, 1, 2}}}));
    EXPECT_EQ(byNumber.slices, (std::vector<Slice>{{{0, 1}, {0, 1}}, {{2, 10}, {2, 10}}}));

    // The next window starts where the last ended; the number job continues from its consumed index.
    slicer.setTimeInterval(timeJob, 3us);
    slicer.setNumberInterval(numberJob, 3);
    slicer.accept(makeStore({13, 14}));
    EXPECT_EQ(byTime.slices.back(), (Slice{{10, 13}, {10, 11}}));
    EXPECT_EQ(byNumber.slices.back(), (Slice{{11, 14}, {11, 13, 14}}));
}

TEST(StreamSlicerTest, ArgumentsThatWouldNeverCompleteASlice) {
    Slicer slicer;
    for (const auto interval : {0us, -5us}) {
        try {
            (void)slicer.doEveryTimeInterval(interval, [](const EventStore &) {});
            ADD_FAILURE() << "nothing thrown";
        } catch (const ek::exceptions::InvalidArgument<std::chrono::microseconds> &error) {
            // The message begins with a type name in angle brackets, so the test compares its
            // start and its end and leaves the name between them open.
            const std::string tail =
                "Time interval must be positive. - Error info: Value: " + std::to_string(interval.count()) + "µs";
            EXPECT_TRUE(error.shortInfo.starts_with("InvalidArgument<")) << error.shortInfo;
            EXPECT_TRUE(error.shortInfo.ends_with(tail)) << error.shortInfo;
        }
    }
    // The two refused registrations have used up no id, so this job gets 1. Changing the interval
    // later is held to the same rule as registering it.
    const int job = slicer.doEveryTimeInterval(10us, [](const EventStore &) {});
    EXPECT_THROW(slicer.setTimeInterval(job, 0us), ek::exceptions::InvalidArgument<std::chrono::microseconds>);
    EXPECT_EQ(job, 1);

    // A count of 0 would give empty slices, which have no time span.
    Slicer zero;
    // Registering a count of 0 is accepted, and so is an empty store; the exception comes with the
    // first event, before the callback is reached.
    zero.doEveryNumberOfElements(0, [](EventStore &) { ADD_FAILURE() << "called"; });
    zero.accept(EventStore());
    EXPECT_THROW(zero.accept(makeStore({1})), ek::exceptions::InvalidArgument<bool>);
}

TEST(StreamSlicerTest, FailingCallbacks) {
    Slicer slicer;
    int laterCalls = 0;
    int throwingCalls = 0;
    slicer.doEveryNumberOfElements(2, [&](EventStore &) {
        ++throwingCalls;
        throw std::runtime_error("consumer failed");
    });
    slicer.doEveryNumberOfElements(2, [&](EventStore &) { ++laterCalls; });

    // The exception leaves accept() at once: the slice 3, 4 is not tried, the second job does not
    // run, and nothing is released, so all four events are still held.
    EXPECT_THROW(slicer.accept(makeStore({1, 2, 3, 4})), std::runtime_error);
    EXPECT_EQ(throwingCalls, 1);
    EXPECT_EQ(laterCalls, 0);
    EXPECT_EQ(slicer.store().size(), 4U);
    // The failed slice counts as handed over.
    EXPECT_THROW(slicer.accept(EventStore()), std::runtime_error);
    EXPECT_EQ(throwingCalls, 2);

    Slicer empty;
    // An empty function is accepted at registration and fails when the first slice is complete:
    // here the window from 1 to 2, closed by the event at 2.
    empty.doEveryTimeInterval(1us, std::function<void(const EventStore &)>());
    EXPECT_THROW(empty.accept(makeStore({1, 2})), std::bad_function_call);
    Slicer emptyWindowed;
    emptyWindowed.doEveryNumberOfElements(1, std::function<void(const TimeWindow &, EventStore &)>());
    EXPECT_THROW(emptyWindowed.accept(makeStore({1})), std::bad_function_call);
}

// Packets far apart: every window ends in a gap, yet the events before it must be released.
TEST(StreamSlicerTest, SparseStreamsDoNotAccumulate) {
    Slicer slicer;
    Recorder recorder;
    slicer.doEveryTimeInterval(33us, recorder.byTime());
    std::size_t largest = 0;
    for (int64_t i = 0; i < 200; ++i) {
        // Events are two windows apart. From the second on, each completes the window that holds
        // the event before it and the empty one after that, so 200 events give 2 * 199 windows.
        slicer.accept(makeStore({1000 + 66 * i}));
        largest = std::max<std::size_t>(largest, slicer.store().size());
    }
    // Measured after each store: just the newest event, whose window is still open, may remain.
    EXPECT_LE(largest, 1U);
    ASSERT_EQ(recorder.slices.size(), 2U * 199U);
    for (std::size_t w = 0; w < recorder.slices.size(); ++w) {
        const auto start = static_cast<int64_t>(1000 + 33 * w);
        EXPECT_EQ(recorder.slices[w].window, (TimeWindow{start, start + 33}));
        // Even windows start exactly on an event, the first at 1000 and the third at 1066; odd
        // ones are the gaps.
        EXPECT_EQ(recorder.slices[w].timestamps, w % 2 == 0 ? std::vector<int64_t>{start} : std::vector<int64_t>{});
    }
}

// A random stream, cut randomly into stores, must give the slices that a plain vector of the whole stream gives,
// and the slicer must hold exactly the events its jobs still need.
TEST(StreamSlicerTest, SlicesAgreeWithAPlainVectorWhateverThePacketCut) {
    // The fixed seed makes a failing round repeatable.
    std::mt19937_64 random(7);
    for (int round = 0; round < 100; ++round) {
        const int64_t interval = std::uniform_int_distribution<int64_t>(1, 30)(random);
        const uint64_t count = std::uniform_int_distribution<uint64_t>(1, 10)(random);
        // Every third round has steps of two to five intervals and at most one event a store,
        // which gives empty windows and empty stores. The others have steps from 0 to one
        // interval, which gives equal timestamps and events right on a boundary.
        const bool sparse = round % 3 == 0;

        Slicer slicer;
        std::vector<Slice> timeSlices;
        std::vector<std::vector<Event>> numberSlices;
        std::vector<TimeWindow> numberWindows;
        slicer.doEveryTimeInterval(std::chrono::microseconds(interval), [&](const TimeWindow &w, const EventStore &s) {
            timeSlices.push_back({w, timestampsOf(s)});
        });
        slicer.doEveryNumberOfElements(count, [&](const TimeWindow &w, EventStore &s) {
            numberSlices.push_back(eventsOf(s));
            numberWindows.push_back(w);
        });

        std::vector<Event> stream;
        int64_t time = std::uniform_int_distribution<int64_t>(0, 1000)(random);
        const int stores = std::uniform_int_distribution<int>(1, 40)(random);
        for (int p = 0; p < stores; ++p) {
            auto packet = std::make_shared<EventPacket>();
            const int events = std::uniform_int_distribution<int>(0, sparse ? 1 : 8)(random);
            for (int e = 0; e < events; ++e) {
                const int64_t step = sparse ? std::uniform_int_distribution<int64_t>(2 * interval, 5 * interval)(random)
                                            : std::uniform_int_distribution<int64_t>(0, interval)(random);
                time += step;
                // The x coordinate is the event's index in the stream, so that events with equal
                // timestamps can be told apart. At most 40 stores of 8 events keep it within
                // int16_t.
                packet->elements.push_back(Event{time, static_cast<int16_t>(stream.size()), 1, true});
                stream.push_back(packet->elements.back());
            }
            slicer.accept(EventStore(std::move(packet)));

            // What each job still needs: the time job the events from its open window on, the number job its
            // incomplete remainder.
            if (stream.empty()) {
                ASSERT_TRUE(slicer.store().isEmpty());
                continue;
            }
            // Each slice moves the open window on by one interval: a stream starting at 5 with
            // interval 10 and two slices has its open window at 25. The number of slices is taken
            // from the slicer here and is itself checked at the end of the round.
            const int64_t openWindow = stream.front().timestamp + interval * static_cast<int64_t>(timeSlices.size());
            const auto open = std::count_if(stream.begin(), stream.end(),
                                            [&](const Event &event) { return event.timestamp >= openWindow; });
            const uint64_t remainder = stream.size() % count;
            // Both needs are runs at the end of the stream, so the longer one contains the shorter
            // and the maximum is exact: with 1 event in the open window and a remainder of 3,
            // three are held.
            ASSERT_EQ(slicer.store().size(), std::max<uint64_t>(static_cast<uint64_t>(open), remainder));
        }

        if (stream.empty()) {
            ASSERT_TRUE(timeSlices.empty());
            ASSERT_TRUE(numberSlices.empty());
            continue;
        }
        const int64_t first = stream.front().timestamp;
        const int64_t last = stream.back().timestamp;
        // A window is complete once an event lies at or past its end, hence the division rounding
        // down: from 5 to 31 with interval 10, 26 / 10 gives 2 windows.
        ASSERT_EQ(timeSlices.size(), static_cast<std::size_t>((last - first) / interval));
        for (std::size_t w = 0; w < timeSlices.size(); ++w) {
            const int64_t start = first + interval * static_cast<int64_t>(w);
            Slice expected{{start, start + interval}, {}};
            for (const Event &event : stream) {
                if (event.timestamp >= start && event.timestamp < start + interval) {
                    expected.timestamps.push_back(event.timestamp);
                }
            }
            ASSERT_EQ(timeSlices[w], expected);
        }
        ASSERT_EQ(numberSlices.size(), stream.size() / count);
        for (std::size_t s = 0; s < numberSlices.size(); ++s) {
            const auto from = stream.begin() + static_cast<std::ptrdiff_t>(s * count);
            // Whole events are compared, not just timestamps, so a swap among events of equal time
            // would show.
            ASSERT_EQ(numberSlices[s], std::vector<Event>(from, from + static_cast<std::ptrdiff_t>(count)));
            ASSERT_EQ(numberWindows[s],
                      (TimeWindow{from->timestamp, (from + static_cast<std::ptrdiff_t>(count) - 1)->timestamp}));
        }
    }
}

} // namespace
