/*
 * Checks the event store, a time-ordered sequence of views onto shared packets, in which offsets
 * hold the index of each view's first event. Stores are built from lists of timestamps, then
 * appended to, sliced by index or time, or grown event by event, and the resulting views, offsets
 * and events are compared with expected ones. Pointer comparisons show where packets are shared
 * instead of copied, and refused calls are checked for their message and for leaving their target
 * unchanged. The last case repeats the slicing on random streams, with a plain vector as the
 * reference.
 */
#include "event_store_helpers.hpp"

#include <ek-processing/core/addressable_event_storage.hpp>
#include <ek-processing/core/packet_time.hpp>
#include <ek-processing/exception.hpp>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <limits>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

using ek::Event;
using ek::EventPacket;
using ek::EventStore;
using ek::test::eventsOf;
using ek::test::makePacket;
using ek::test::makeStore;
using ek::test::makeStoreOfViews;
using ek::test::timestampsOf;

namespace {

// Returns the message of a thrown E, or a marker text if nothing is thrown, so one string
// comparison covers both outcomes. An exception of another type passes through to the test
// framework.
template <typename E, typename F>
std::string thrownText(F &&action) {
    try {
        action();
    } catch (const E &error) {
        return error.what();
    }
    return "<nothing thrown>";
}

TEST(EventStoreTest, StoreFromPacketIsOneFullViewSharingThePacket) {
    // Neither an empty nor a null packet produces a view, so code that walks the views meets no
    // empty entry.
    EXPECT_TRUE(EventStore(makePacket({})).isEmpty());
    EXPECT_TRUE(EventStore(nullptr).isEmpty());
    EXPECT_TRUE(EventStore(makePacket({})).partials().empty());

    const auto packet = makePacket({3, 5, 5, 9});
    const EventStore store(packet);
    EXPECT_EQ(store.size(), 4U);
    ASSERT_EQ(store.partials().size(), 1U);
    EXPECT_EQ(store.offsets(), std::vector<uint64_t>{0});
    // This is the size of the shards opened for single events later on; the view of the given
    // packet has its own capacity, checked below.
    EXPECT_EQ(store.shardCapacity(), 10000U);
    const auto &view = store.partials().front();
    EXPECT_EQ(view.start(), 0U);
    EXPECT_EQ(view.length(), 4U);
    // The capacity equals the length, which marks the packet as full: later single events open a
    // new shard instead of growing it.
    EXPECT_EQ(view.capacity(), 4U);
    EXPECT_EQ(view.lowestTime(), 3);
    EXPECT_EQ(view.highestTime(), 9);
    EXPECT_EQ(view.packet(), packet);
    // The same address as in the packet shows that the events were not copied.
    EXPECT_EQ(&*store.begin(), packet->elements.data());
    EXPECT_EQ(store.lowestTime(), 3);
    EXPECT_EQ(store.highestTime(), 9);
}

TEST(EventStoreTest, AddAppendsViewsAndKeepsTimeOrder) {
    EventStore store;
    store.add(makeStore({1, 2, 3}));
    store.add(EventStore());
    // This store begins at 3, the time at which the first one ends. Equal times at the seam count
    // as ordered.
    store.add(makeStore({3, 4}));
    EXPECT_EQ(store.size(), 5U);
    EXPECT_EQ(store.partials().size(), 2U);
    EXPECT_EQ(store.offsets(), (std::vector<uint64_t>{0, 3}));
    EXPECT_EQ(timestampsOf(store), (std::vector<int64_t>{1, 2, 3, 3, 4}));

    // Refusals leave the store as it was.
    EXPECT_EQ(thrownText<std::out_of_range>([&] {
                  // A start of 3 now lies before the newest time 4, so the whole store is refused,
                  // including its event at 10, which would have fitted.
                  store.add(makeStore({3, 10}));
              }),
              "Tried adding event store to store out of order.");
    EXPECT_EQ(store.size(), 5U);
    EXPECT_EQ(store.offsets(), (std::vector<uint64_t>{0, 3}));
    EXPECT_EQ(timestampsOf(store), (std::vector<int64_t>{1, 2, 3, 3, 4}));

    // An empty store compares against time 0.
    EventStore empty;
    EXPECT_EQ(thrownText<std::out_of_range>([&] {
                  empty.add(makeStore({-1, 5}));
              }),
              "Tried adding event store to store out of order.");
    EXPECT_TRUE(empty.isEmpty());
    empty.add(makeStore({0}));
    EXPECT_EQ(empty.size(), 1U);
}

TEST(EventStoreTest, AddSharesPacketsAndAddingAStoreToItselfDoublesIt) {
    const auto packet = makePacket({4, 4});
    EventStore store(packet);
    EventStore other;
    other.add(store);
    EXPECT_EQ(other.partials().front().packet(), packet);
    EXPECT_EQ(&*other.begin(), packet->elements.data());

    // All events share one timestamp, so the store follows itself in order.
    store.add(store);
    // The store doubles with each call, from one view to two and then four, each of two events on
    // the same packet; hence the offsets 0, 2, 4, 6.
    store.add(store);
    EXPECT_EQ(store.size(), 8U);
    EXPECT_EQ(store.offsets(), (std::vector<uint64_t>{0, 2, 4, 6}));
    EXPECT_EQ(timestampsOf(store), std::vector<int64_t>(8, 4));
}

TEST(EventStoreTest, SliceByIndexCutsAcrossViewsWithoutCopying) {
    // Views of 3 and 2 events.
    const EventStore store = makeStoreOfViews({{10, 20, 30}, {40, 50}});
    const std::vector<Event> all = eventsOf(store);

    // The last field is the number of views the slice should consist of.
    struct Case {
        uint64_t start;
        uint64_t length;
        std::size_t views;
    };
    // slice(2, 3) takes 30 from the first view and 40, 50 from the second, so it has 2 views.
    // slice(3, 2) begins exactly at the second view and must not keep an empty piece of the first.
    // slice(5, 0) starts at the end, which is allowed.
    for (const Case &c : {Case{0, 5, 2}, Case{5, 0, 0}, Case{0, 0, 0}, Case{2, 3, 2}, Case{1, 1, 1}, Case{3, 2, 1},
                          Case{0, 3, 1}, Case{2, 2, 2}, Case{4, 1, 1}}) {
        SCOPED_TRACE(testing::Message() << "slice(" << c.start << ", " << c.length << ")");
        const EventStore slice = store.slice(c.start, c.length);
        EXPECT_EQ(slice.size(), c.length);
        EXPECT_EQ(slice.partials().size(), c.views);
        EXPECT_EQ(eventsOf(slice), std::vector<Event>(all.begin() + static_cast<std::ptrdiff_t>(c.start),
                                                      all.begin() + static_cast<std::ptrdiff_t>(c.start + c.length)));
        uint64_t expectedOffset = 0;
        for (std::size_t i = 0; i < slice.partials().size(); ++i) {
            // Offsets count from the start of the slice, not from that of the source store.
            EXPECT_EQ(slice.offsets()[i], expectedOffset);
            expectedOffset += slice.partials()[i].length();
        }
        if (!slice.isEmpty()) {
            // The slice's first event is the very object in the source store, at the same address.
            EXPECT_EQ(&*slice.begin(), &store.at(c.start));
            EXPECT_EQ(slice.lowestTime(), all[c.start].timestamp);
            EXPECT_EQ(slice.highestTime(), all[c.start + c.length - 1].timestamp);
        }
    }

    // Spanning both views: the first is cut at its front, the second at its back.
    const EventStore across = store.slice(2, 2);
    // A view's start counts within its packet: 30 is the third event of the first packet, so it is
    // 2 although it opens the slice.
    EXPECT_EQ(across.partials()[0].start(), 2U);
    EXPECT_EQ(across.partials()[0].length(), 1U);
    EXPECT_EQ(across.partials()[0].lowestTime(), 30);
    EXPECT_EQ(across.partials()[1].start(), 0U);
    EXPECT_EQ(across.partials()[1].length(), 1U);
    EXPECT_EQ(across.partials()[1].highestTime(), 40);
    // Cutting the slices has left the source store's own views as they were.
    EXPECT_EQ(eventsOf(store), all);
    EXPECT_EQ(store.offsets(), (std::vector<uint64_t>{0, 3}));

    // Without a length the slice runs to the end, and a start equal to the size gives an empty
    // store.
    EXPECT_EQ(eventsOf(store.slice(3)), std::vector<Event>(all.begin() + 3, all.end()));
    EXPECT_TRUE(store.slice(5).isEmpty());
}

TEST(EventStoreTest, SliceBeyondTheRangeIsRefused) {
    const EventStore store = makeStoreOfViews({{10, 20, 30}, {40, 50}});
    // In unsigned 64-bit arithmetic 1 + huge is 0 and huge + 2 is 1, both within the 5 events, so
    // a check on the plain sum would let them through.
    constexpr uint64_t huge = std::numeric_limits<uint64_t>::max();
    struct Case {
        uint64_t start;
        uint64_t length;
    };
    // The last two would wrap around to a small end index if start and length were summed.
    for (const Case &c : {Case{3, 3}, Case{6, 0}, Case{0, 6}, Case{1, huge}, Case{huge, 2}}) {
        SCOPED_TRACE(testing::Message() << "slice(" << c.start << ", " << c.length << ")");
        EXPECT_EQ(thrownText<std::range_error>([&] { (void)store.slice(c.start, c.length); }),
                  "Slice exceeds EventStore range");
    }
    // Index 6 is past the end even for an open-ended slice, while 5 is still a valid start there
    // but not a valid event for at.
    EXPECT_EQ(thrownText<std::range_error>([&] { (void)store.slice(6); }), "Slice exceeds EventStore range");
    EXPECT_THROW((void)store.at(5), std::out_of_range);
}

TEST(EventStoreTest, SliceByTimeTakesHalfOpenWindowsAndReportsTheEndIndex) {
    // The window includes start and excludes end. Where a view overlaps it, endIndex is the index
    // in the whole store of the first event at or after end, the place where a following window
    // continues.
    struct Case {
        const char *name;
        std::vector<std::vector<int64_t>> views;
        int64_t start;
        int64_t end;
        std::vector<int64_t> expected;
        uint64_t endIndex;
    };
    // In the case with equal times across views, the window from 15 to 25 takes the four events at
    // 20 from three views; the event at 30 has index 5, so that is the end index. The window from
    // 20 to 30 inside {10, 40} finds nothing but still reports 1, the position of 40.
    const std::vector<Case> cases{
        {"inner", {{10, 20, 30, 40}}, 20, 40, {20, 30}, 3},
        {"after the data", {{10, 20, 30, 40}}, 41, 50, {}, 0},
        {"before the data", {{10, 20, 30, 40}}, 0, 10, {}, 0},
        {"everything", {{10, 20, 30, 40}}, 0, 100, {10, 20, 30, 40}, 4},
        {"up to the last", {{10, 20, 30, 40}}, 10, 40, {10, 20, 30}, 3},
        {"across views", {{10, 20}, {30, 40}, {50, 60}}, 15, 55, {20, 30, 40, 50}, 5},
        {"ends at a view start", {{10, 20}, {30, 40}}, 20, 30, {20}, 2},
        {"equal times across views", {{10, 20}, {20, 20}, {20, 30}}, 15, 25, {20, 20, 20, 20}, 5},
        {"before equal times", {{10, 20}, {20, 20}, {20, 30}}, 11, 20, {}, 1},
        {"inside a view without events", {{10, 40}}, 20, 30, {}, 1},
        // No view overlaps a window in a gap between views: end index 0 by contract.
        {"gap between views", {{10, 12}, {50, 52}}, 20, 30, {}, 0},
        {"reversed bounds", {{10, 20, 30}}, 30, 10, {}, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const EventStore store = makeStoreOfViews(c.views);
        // No case expects 99, so an end index that is left unwritten shows up.
        uint64_t endIndex = 99;
        const EventStore slice = store.sliceByTime(c.start, c.end, endIndex);
        EXPECT_EQ(timestampsOf(slice), c.expected);
        EXPECT_EQ(slice.size(), c.expected.size());
        EXPECT_EQ(endIndex, c.endIndex);
        // A view cut down to nothing has to be dropped, not kept as an empty entry.
        for (const auto &view : slice.partials()) {
            EXPECT_FALSE(view.isEmpty());
        }
        if (!slice.isEmpty()) {
            EXPECT_EQ(slice.lowestTime(), c.expected.front());
            EXPECT_EQ(slice.highestTime(), c.expected.back());
        }
    }
}

TEST(EventStoreTest, TrimmingAViewUpdatesItsEndsAndRefusesOvercuts) {
    using Partial = EventStore::Partial;
    Partial view(makePacket({1, 2, 3, 4}));
    // One event off each end turns 1, 2, 3, 4 into 2, 3; start, length and both times have to
    // follow.
    view.trimFront(1);
    view.trimBack(1);
    EXPECT_EQ(view.start(), 1U);
    EXPECT_EQ(view.length(), 2U);
    EXPECT_EQ(view.lowestTime(), 2);
    EXPECT_EQ(view.highestTime(), 3);
    // The unary plus turns each captureless lambda into a plain function pointer. Without it the
    // two would have different types and the braced list could not be deduced.
    for (const auto &trim : {+[](Partial &p) { p.trimFront(3); }, +[](Partial &p) { p.trimBack(3); }}) {
        // Trimming works on a copy because the two-event view is needed again below. Cutting 3
        // from 2 has to fail before anything changes.
        Partial copy = view;
        EXPECT_EQ(thrownText<std::range_error>([&] { trim(copy); }),
                  "Can not slice more than length from PartialEventData.");
        EXPECT_EQ(copy.length(), 2U);
    }
    // Cutting exactly the whole length is allowed, and the emptied view reports 0 for both times.
    view.trimBack(2);
    EXPECT_TRUE(view.isEmpty());
    EXPECT_EQ(view.lowestTime(), 0);
    EXPECT_EQ(view.highestTime(), 0);
}

TEST(EventStoreTest, TimeSpanNeedsEvents) {
    using ek::packets::Timestamp;
    const EventStore one = makeStore({42});
    // A single event gives a window whose start and end are the same.
    EXPECT_EQ(ek::packets::getPacketTimeWindow(one), (ek::TimeWindow{42, 42}));
    const EventStore three = makeStoreOfViews({{5, 6}, {9}});
    EXPECT_EQ(ek::packets::getPacketTimestamp<Timestamp::START>(three), 5);
    EXPECT_EQ(ek::packets::getPacketTimestamp<Timestamp::END>(three), 9);

    const EventStore empty;
    using InvalidBool = ek::exceptions::InvalidArgument<bool>;
    try {
        (void)ek::packets::getPacketTimeWindow(empty);
        ADD_FAILURE() << "nothing thrown";
    } catch (const InvalidBool &error) {
        // The short text is compared word for word, whereas the full text below just has to name
        // the function that was called.
        EXPECT_EQ(error.shortInfo,
                  "InvalidArgument<bool>: Packet can't be empty to access the timestamp! - Error info: Value: true");
        EXPECT_NE(std::string(error.what()).find("getPacketTimeWindow"), std::string::npos);
    }
    try {
        (void)ek::packets::getPacketTimestamp<Timestamp::END>(empty);
        ADD_FAILURE() << "nothing thrown";
    } catch (const InvalidBool &error) {
        EXPECT_NE(std::string(error.what()).find("getPacketTimestamp"), std::string::npos);
    }
}

TEST(EventStoreTest, SingleEventsFillShardsThatNoOtherStoreSees) {
    const auto outside = makePacket({1, 2});
    // The second argument is the shard capacity, 3 here, so that a few events already fill several
    // shards.
    EventStore store(outside, 3);
    // Seven events, at 2 to 8, go into new shards of 3, 3 and 1 behind the full outside view of 2,
    // which gives the offsets 0, 2, 5, 8. The first one repeats the time 2, which is still in
    // order.
    for (int64_t t = 2; t < 9; ++t) {
        store.emplace_back(t, int16_t{1}, int16_t{1}, false);
    }
    // The outside packet is never written; its view is full.
    EXPECT_EQ(outside->elements.size(), 2U);
    ASSERT_EQ(store.partials().size(), 4U);
    EXPECT_EQ(store.partials()[1].length(), 3U);
    EXPECT_EQ(store.partials()[1].capacity(), 3U);
    EXPECT_EQ(store.offsets(), (std::vector<uint64_t>{0, 2, 5, 8}));
    EXPECT_EQ(timestampsOf(store), (std::vector<int64_t>{1, 2, 2, 3, 4, 5, 6, 7, 8}));

    // A copy shares the open shard: further events go to a new shard, the copy stays as it was.
    const EventStore copy = store;
    store.push_back(Event{9, 0, 0, true});
    EXPECT_EQ(store.partials().size(), 5U);
    EXPECT_EQ(timestampsOf(copy), (std::vector<int64_t>{1, 2, 2, 3, 4, 5, 6, 7, 8}));
    // The copy's last packet still holds a single event, so nothing was written behind its view
    // either.
    EXPECT_EQ(copy.partials().back().packet()->elements.size(), 1U);

    EXPECT_EQ(thrownText<std::out_of_range>([&] {
                  // Time 8 lies before the newest event at 9, so it is refused and the size stays
                  // at 10.
                  store.push_back(Event{8, 0, 0, true});
              }),
              "Tried adding event to store out of order.");
    EXPECT_EQ(store.size(), 10U);
    // A capacity of 0 is raised to 1, as a shard has to hold at least one event.
    EXPECT_EQ(EventStore(nullptr, 0).shardCapacity(), 1U);
}

TEST(EventStoreTest, ASliceThatOwnsItsShardAloneGrowsOnlyAtThePacketEnd) {
    // Returning the store as a temporary matters: once it is gone, the slice is the packet's sole
    // owner. A named store kept alive would share the packet and force a new shard for that reason
    // instead.
    const auto shardOf = [] {
        EventStore store(nullptr, 5);
        for (const int64_t t : {1, 2, 3}) {
            store.emplace_back(t, int16_t{0}, int16_t{0}, true);
        }
        return store;
    };
    // Cut at its back: growing in place would overwrite the event left out.
    EventStore front = shardOf().slice(0, 2);
    // Kept to look at the packet beyond the end of the view afterwards; the pointer stays valid
    // because front still holds that packet.
    const Event *const frontData = front.partials()[0].packet()->elements.data();
    front.emplace_back(int64_t{10}, int16_t{0}, int16_t{0}, true);
    EXPECT_EQ(timestampsOf(front), (std::vector<int64_t>{1, 2, 10}));
    EXPECT_EQ(front.partials().size(), 2U);
    EXPECT_EQ(frontData[2].timestamp, 3);

    // Cut at its front only: the packet is this store's alone and ends with the view, so it grows in place.
    EventStore back = shardOf().slice(1);
    // The packet has 3 events and room for 5, so the new one fits right behind the view.
    back.emplace_back(int64_t{10}, int16_t{0}, int16_t{0}, true);
    EXPECT_EQ(timestampsOf(back), (std::vector<int64_t>{2, 3, 10}));
    EXPECT_EQ(back.partials().size(), 1U);
}

// Random streams cut randomly into packets: whatever the cut, index and time slices, and the end index, agree
// with a plain vector of the same events.
TEST(EventStoreTest, SlicesAgreeWithAPlainVectorWhateverThePacketCut) {
    // The fixed seed makes a failing round repeatable.
    std::mt19937_64 random(12);
    for (int round = 0; round < 200; ++round) {
        std::vector<Event> reference;
        EventStore store;
        // Time carries on from packet to packet within a round, so each one can be added in order.
        // It starts at 0 or later because an empty store refuses earlier events.
        int64_t time = std::uniform_int_distribution<int64_t>(0, 50)(random);
        const int packets = std::uniform_int_distribution<int>(0, 12)(random);
        for (int p = 0; p < packets; ++p) {
            auto packet = std::make_shared<EventPacket>();
            const int events = std::uniform_int_distribution<int>(0, 6)(random);
            for (int e = 0; e < events; ++e) {
                // Repeated timestamps, small steps and wide gaps.
                const int kind = std::uniform_int_distribution<int>(0, 9)(random);
                // Three kinds in ten repeat the time, five step on by 1 to 5 and two jump by 40.
                // That yields equal times across seams as well as gaps wide enough to swallow a
                // whole window.
                time += kind < 3 ? 0 : kind < 8 ? std::uniform_int_distribution<int64_t>(1, 5)(random) : 40;
                // Using the running number as x tells events with equal timestamps apart, so a
                // slice that starts at the wrong one of them is noticed. With at most 12 packets
                // of 6 events it fits easily.
                packet->elements.push_back(Event{time, static_cast<int16_t>(reference.size()), 0, e % 2 == 0});
                reference.push_back(packet->elements.back());
            }
            // Some packets are empty; adding them must leave no trace in the store.
            store.add(EventStore(std::move(packet)));
        }
        ASSERT_EQ(store.size(), reference.size());
        ASSERT_EQ(eventsOf(store), reference);

        const auto size = static_cast<int64_t>(reference.size());
        for (int query = 0; query < 20; ++query) {
            const auto start = std::uniform_int_distribution<int64_t>(0, size)(random);
            // The length is limited to what is left after start, so each request is valid, also in
            // a round without events.
            const auto length = std::uniform_int_distribution<int64_t>(0, size - start)(random);
            const EventStore slice = store.slice(static_cast<uint64_t>(start), static_cast<uint64_t>(length));
            ASSERT_EQ(eventsOf(slice),
                      std::vector<Event>(reference.begin() + start, reference.begin() + start + length));

            // Bounds may lie up to 5 outside the stream, which covers windows that begin before
            // the first or after the last event.
            const int64_t from = std::uniform_int_distribution<int64_t>(-5, time + 5)(random);
            const int64_t to = from + std::uniform_int_distribution<int64_t>(0, 60)(random);
            const auto byTime = [](const Event &event, int64_t t) { return event.timestamp < t; };
            // Searching for the first event at or after each bound gives the same half-open
            // window. The second search can begin at first because to is not below from.
            const auto first = std::lower_bound(reference.begin(), reference.end(), from, byTime);
            const auto last = std::lower_bound(first, reference.end(), to, byTime);
            uint64_t endIndex = 0;
            const EventStore timeSlice = store.sliceByTime(from, to, endIndex);
            ASSERT_EQ(eventsOf(timeSlice), std::vector<Event>(first, last)) << "[" << from << ", " << to << ")";
            const auto lastIndex = static_cast<uint64_t>(last - reference.begin());
            // This lookup gives the true position even when the window holds no events, unlike the
            // end index of a time slice.
            ASSERT_EQ(store.firstIndexAtOrAfter(to), lastIndex);
            if (timeSlice.isEmpty()) {
                // An empty slice reports 0 if no view overlaps the window and the true position if
                // one does. Which of them applies depends on the random packet cut, so both are
                // accepted.
                ASSERT_TRUE(endIndex == 0 || endIndex == lastIndex);
            } else {
                ASSERT_EQ(endIndex, lastIndex);
            }
        }
    }
}

} // namespace
