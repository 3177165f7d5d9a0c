// The event noise filter's core on a small pixel array (one table of cases over the three filters, and every
// combination of options against a plainly written model), its hot-pixel bitmap against a plain scan of the list,
// and the hot-pixel list text.

#include "filter_test_events.hpp"

#include <ek-processing/data/event.hpp>
#include <ek-processing/filters/event_noise_filter.hpp>
#include <ek-processing/filters/hot_pixel_list.hpp>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <limits>
#include <optional>
#include <random>
#include <span>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace {

using ek::Event;
using ek::EventNoiseCounters;
using ek::EventNoiseSettings;
using ek::PixelWithCount;
using ek::test::off;
using ek::test::on;

// The sides differ, so swapping x and y anywhere would send events to other pixels or out of the
// array.
constexpr int32_t WIDTH = 8;
constexpr int32_t HEIGHT = 6;

// Only two switches need clearing: the hot pixel filter is off by default, as the case below that
// gives a list with default settings shows. Events passed with these settings are still recorded,
// which is how the tests prepare earlier times.
EventNoiseSettings allOff() {
    EventNoiseSettings settings;
    settings.backgroundActivityEnable = false;
    settings.refractoryPeriodEnable = false;
    return settings;
}

// An event at every pixel, all at `timestamp`.
std::vector<Event> everyPixel(int64_t timestamp, bool polarity = true) {
    std::vector<Event> events;
    for (int16_t y = 0; y < HEIGHT; y++) {
        for (int16_t x = 0; x < WIDTH; x++) {
            events.push_back(Event{timestamp, x, y, polarity, {}});
        }
    }
    return events;
}

// One row of the table: the settings start from the defaults and are changed in place, and the
// expected counters name only the fields that are not zero.
struct NoiseCase {
    std::string name;
    std::function<void(EventNoiseSettings &)> settings;
    std::vector<PixelWithCount> hotPixels;
    // Recorded first with every filter off.
    std::vector<Event> earlier;
    std::vector<Event> events;
    std::vector<Event> kept;
    // Totals after both calls of the filter; the earlier events add nothing, since no filter is on
    // for them.
    EventNoiseCounters counters;
};

TEST(EventNoiseFilterTest, FiltersFollowTheirOrderAndTheRecordedEvents) {
    const auto defaults = [](EventNoiseSettings &) {};
    // In the refractory chain the dropped events are recorded too: 1150 is compared with the
    // dropped 1100, not with the kept 1000, and falls. Were only kept events recorded, 1150 would
    // lie 150 after 1000 and pass, just as 1300 passes 150 after 1150. A hot pixel's events are
    // the exception and leave no time behind, so (3, 2) finds no support next to the hot (2, 2).
    const std::vector<NoiseCase> cases{
        {"first event against time 0",
         defaults,
         {},
         {},
         {on(50, 3, 3), on(500, 4, 4), off(5000, 1, 1)},
         {on(500, 4, 4)},
         {.backgroundActivityFilteredOff = 1, .refractoryPeriodFilteredOn = 1}},
        {"refractory chain",
         [](EventNoiseSettings &settings) { settings.backgroundActivityEnable = false; },
         {},
         {},
         {on(1000, 1, 1), on(1050, 1, 1), off(1100, 1, 1), on(1150, 1, 1), on(1300, 1, 1)},
         {on(1000, 1, 1), on(1300, 1, 1)},
         {.refractoryPeriodFilteredOn = 2, .refractoryPeriodFilteredOff = 1}},
        {"a hot pixel supports nobody",
         [](EventNoiseSettings &settings) { settings.hotPixelEnable = true; },
         {{2, 2, 0}, {40, 3, 0}},
         {},
         {on(10'000, 2, 2), off(10'001, 2, 2), on(10'010, 3, 2)},
         {},
         {.hotPixelFilteredOn = 1, .hotPixelFilteredOff = 1, .backgroundActivityFilteredOn = 1}},
        {"without the list the same neighbour passes",
         defaults,
         {{2, 2, 0}},
         {},
         {on(10'000, 2, 2), off(10'001, 2, 2), on(10'010, 3, 2)},
         {on(10'010, 3, 2)},
         {.backgroundActivityFilteredOn = 1, .refractoryPeriodFilteredOff = 1}},
        {"corner has 3 neighbours, edge 5",
         [](EventNoiseSettings &settings) {
             // Leaves the neighbour count alone to decide.
             settings.refractoryPeriodEnable = false;
             // A minimum of 4 lies between the two border counts: the corners (0, 0) and (7, 5)
             // have 3 neighbours and fail, while (0, 3) on the left edge has 5 and passes.
             settings.backgroundActivitySupportMin = 4;
         },
         {},
         everyPixel(5000),
         {on(5100, 0, 0), on(5100, 0, 3), on(5100, 7, 5)},
         {on(5100, 0, 3)},
         {.backgroundActivityFilteredOn = 2}},
        {"minimum above maximum",
         [](EventNoiseSettings &settings) {
             // No count can satisfy both bounds, so everything falls: the 8 neighbours of (3, 3)
             // exceed 4, and the 5 of (0, 3) reach the minimum but exceed the maximum.
             settings.backgroundActivitySupportMin = 5;
             settings.backgroundActivitySupportMax = 4;
         },
         {},
         everyPixel(5000),
         {on(5100, 3, 3), on(5100, 0, 3)},
         {},
         {.backgroundActivityFilteredOn = 2}},
        {"too much support",
         [](EventNoiseSettings &settings) { settings.backgroundActivitySupportMax = 7; },
         {},
         everyPixel(5000),
         {on(5100, 3, 3), on(5100, 0, 3)},
         {on(5100, 0, 3)},
         {.backgroundActivityFilteredOn = 1}},
        {"polarity checked",
         [](EventNoiseSettings &settings) { settings.backgroundActivityCheckPolarity = true; },
         {},
         everyPixel(5000, false),
         {on(5100, 3, 3), off(5100, 5, 3)},
         {off(5100, 5, 3)},
         {.backgroundActivityFilteredOn = 1}},
        {"polarity ignored", defaults, {}, everyPixel(5000, false), {on(5100, 3, 3)}, {on(5100, 3, 3)}, {}},
        {"two levels: a lone supporter fails",
         [](EventNoiseSettings &settings) { settings.backgroundActivityTwoLevels = true; },
         {},
         {on(50'000, 4, 3)},
         {on(50'100, 3, 3)},
         {},
         {.backgroundActivityFilteredOn = 1}},
        {"two levels: the supporter's own neighbour passes it",
         [](EventNoiseSettings &settings) { settings.backgroundActivityTwoLevels = true; },
         {},
         {on(50'000, 4, 3), on(50'000, 5, 3)},
         {on(50'100, 3, 3)},
         {on(50'100, 3, 3)},
         {}},
        {"two levels: one level alone passes",
         defaults,
         {},
         {on(50'000, 4, 3)},
         {on(50'100, 3, 3)},
         {on(50'100, 3, 3)},
         {}},
        {"out of order: a later stored time",
         defaults,
         {},
         {on(9000, 3, 3), on(9000, 4, 3)},
         {on(8000, 3, 3), on(8000, 5, 3)},
         {on(8000, 5, 3)},
         {.refractoryPeriodFilteredOn = 1}},
        {"background time 0 drops in-order events",
         [](EventNoiseSettings &settings) { settings.backgroundActivityTime = 0; },
         {},
         everyPixel(5000),
         {on(5100, 3, 3)},
         {},
         {.backgroundActivityFilteredOn = 1}},
        {"refractory time 0 drops only out-of-order events",
         [](EventNoiseSettings &settings) {
             // The comparison is strict, so a repeat at the same time gives 5000 - 5000 = 0, which
             // is not below 0, and passes. Only the earlier 4999 gives -1 and is dropped.
             settings.refractoryPeriodTime = 0;
             // The pixel has no recent neighbour, so the background filter would otherwise drop
             // both events and hide the refractory result.
             settings.backgroundActivityEnable = false;
         },
         {},
         {on(5000, 1, 1)},
         {on(5000, 1, 1), on(4999, 1, 1)},
         {on(5000, 1, 1)},
         {.refractoryPeriodFilteredOn = 1}},
    };
    for (const NoiseCase &test : cases) {
        SCOPED_TRACE(test.name);
        // Each case gets a fresh filter, because recorded times and counters carry over from one
        // call to the next.
        ek::EventNoiseFilter filter(WIDTH, HEIGHT);
        filter.setHotPixels(test.hotPixels);
        std::vector<Event> kept;
        // Fills the table of recorded times without dropping anything. The check that follows ends
        // the test if an earlier event is missing, since the case would then rest on other times
        // than it states.
        filter.filter(test.earlier, allOff(), kept);
        ASSERT_EQ(kept, test.earlier);
        // From here on the vector is to hold only what the second call keeps.
        kept.clear();
        EventNoiseSettings settings;
        test.settings(settings);
        filter.filter(test.events, settings, kept);
        EXPECT_EQ(kept, test.kept);
        const EventNoiseCounters &counters = filter.counters();
        EXPECT_EQ(counters, test.counters)
            << counters.hotPixelFilteredOn << " " << counters.hotPixelFilteredOff << " "
            << counters.backgroundActivityFilteredOn << " " << counters.backgroundActivityFilteredOff << " "
            << counters.refractoryPeriodFilteredOn << " " << counters.refractoryPeriodFilteredOff;
    }
}

TEST(EventNoiseFilterTest, NeighboursAreLookedUpInTheirFixedOrder) {
    ek::EventNoiseFilter filter(WIDTH, HEIGHT);
    std::vector<Event> kept;
    filter.filter(everyPixel(5000), allOff(), kept);
    // One slot for each of the 8 neighbours; the lookup writes through a bare pointer, so the room
    // has to be there before the call.
    std::vector<size_t> support(8);
    // Pixels are numbered row by row, so (3, 3) is 3 * 8 + 3 = 27.
    const size_t pixel = 3 * WIDTH + 3;
    ASSERT_EQ(filter.backgroundActivityLookup(3, 3, pixel, 5100, true, support.data(), 2000, false), 8U);
    // Compared as a sequence, not as a set: left, right, the row above as middle, left, right,
    // then the row below likewise, here 26, 28, 19, 18, 20, 35, 34, 36. A lookup that finds the
    // same neighbours in another order fails.
    EXPECT_EQ(support, (std::vector<size_t>{pixel - 1, pixel + 1, pixel - WIDTH, pixel - WIDTH - 1, pixel - WIDTH + 1,
                                            pixel + WIDTH, pixel + WIDTH - 1, pixel + WIDTH + 1}));
}

TEST(EventNoiseFilterTest, AllFiltersOffPassEveryEventInside) {
    const std::vector<Event> events = ek::test::eventsAround(WIDTH, HEIGHT, 5000, 11);
    // The expected result comes from a plain bounds check that keeps the order of the events,
    // since the filter has to keep it as well.
    std::vector<Event> inside;
    std::copy_if(events.begin(), events.end(), std::back_inserter(inside), [](const Event &event) {
        return event.x >= 0 && event.x < WIDTH && event.y >= 0 && event.y < HEIGHT;
    });
    ek::EventNoiseFilter filter(WIDTH, HEIGHT);
    // Each entry lies one step outside a border. Turned into an index unchecked, (8, 0) would
    // become 8, which is pixel (0, 1), and would drop events there; the comparison of the kept
    // events would show it.
    filter.setHotPixels({{-1, 0, 0}, {WIDTH, 0, 0}, {0, HEIGHT, 0}});
    std::vector<Event> kept;
    EventNoiseSettings settings = allOff();
    settings.hotPixelEnable = true;
    settings.hotPixelLearn = true;
    settings.hotPixelTime = 1000;
    // With a count of 0 every pixel of the array is reported, 48 in all, so one more from outside
    // would show in the size.
    settings.hotPixelCount = 0;
    const ek::HotPixelLearningReport report = filter.filter(events, settings, kept);
    // Learned pixels are only reported by this call: although the hot pixel filter is on, nothing
    // inside is dropped.
    EXPECT_EQ(kept, inside);
    // Learning never counts an event outside the array, so it finds only the array's pixels.
    EXPECT_EQ(report.hotPixels.size(), static_cast<size_t>(WIDTH * HEIGHT));

    // Every filter on, under the sanitizers: no table access outside the array.
    ek::EventNoiseFilter all(WIDTH, HEIGHT);
    all.setHotPixels({{2, 2, 0}});
    // The background and refractory filters are on by default, so only the remaining options are
    // set here.
    EventNoiseSettings every;
    every.hotPixelEnable = true;
    every.backgroundActivityTwoLevels = true;
    every.backgroundActivityCheckPolarity = true;
    kept.clear();
    all.filter(events, every, kept);
    EXPECT_TRUE(std::all_of(kept.begin(), kept.end(), [](const Event &event) {
        return event.x >= 0 && event.x < WIDTH && event.y >= 0 && event.y < HEIGHT;
    }));
}

TEST(EventNoiseFilterTest, HotPixelBitmapDropsWhatAScanOfTheListDrops) {
    std::mt19937_64 random(5);
    // The small array fits one word of the bitmap; 13 x 11 pixels end inside the third.
    for (const auto &[width, height] : {std::pair<int32_t, int32_t>{WIDTH, HEIGHT}, {13, 11}}) {
        const auto inside = [&](int32_t x, int32_t y) { return x >= 0 && x < width && y >= 0 && y < height; };
        for (int round = 0; round < 20; round++) {
            SCOPED_TRACE(testing::Message() << width << "x" << height << " round " << round);
            std::vector<PixelWithCount> list;
            // The list reaches up to three pixels beyond each border, so entries outside the array
            // have to be ignored, not set as bits of some other pixel.
            std::uniform_int_distribution<int> column(-3, width + 2);
            std::uniform_int_distribution<int> row(-3, height + 2);
            // Between 0 and one less than the number of pixels, so the list can be empty; entries
            // may repeat, which must change nothing.
            const size_t length = random() % static_cast<size_t>(width * height);
            for (size_t i = 0; i < length; i++) {
                list.push_back({static_cast<int16_t>(column(random)), static_cast<int16_t>(row(random)), 0});
            }
            // Drawing the seed from the test's own generator gives each round other events, while
            // its fixed start keeps the run repeatable.
            const std::vector<Event> events = ek::test::eventsAround(width, height, 2000, random());
            std::vector<Event> expected;
            size_t outside = 0;
            for (const Event &event : events) {
                const bool listed = std::any_of(list.begin(), list.end(), [&](const PixelWithCount &pixel) {
                    return pixel.x == event.x && pixel.y == event.y;
                });
                // Events outside are dropped but belong to no counter, so they are tallied apart
                // for the sum at the end.
                outside += inside(event.x, event.y) ? 0 : 1;
                if (inside(event.x, event.y) && !listed) {
                    expected.push_back(event);
                }
            }
            ek::EventNoiseFilter filter(width, height);
            filter.setHotPixels(list);
            // With the other two filters off, a missing event inside the array can only be due to
            // the bitmap.
            EventNoiseSettings settings = allOff();
            settings.hotPixelEnable = true;
            std::vector<Event> kept;
            filter.filter(events, settings, kept);
            EXPECT_EQ(kept, expected);
            // Every event is either kept, outside or counted as hot, so the two hot counters have
            // to make up exactly what is left.
            EXPECT_EQ(filter.counters().hotPixelFilteredOn + filter.counters().hotPixelFilteredOff,
                      events.size() - expected.size() - outside);
        }
    }
}

// The three filters as plainly written as they can be: a list scan for hot pixels and a bounds-checked neighbour
// loop, for the filter's tables, border handling and branch-free decisions to be held against.
class PlainNoiseFilter {
public:
    // All pixels start as 0, which reads as an off event at time 0. An event soon after time 0 is
    // therefore held back by the refractory period even at a pixel that has seen none.
    PlainNoiseFilter(int32_t width, int32_t height, std::vector<PixelWithCount> hot)
        : width_(width), height_(height), hot_(std::move(hot)), stored_(static_cast<size_t>(width * height)) {}

    // The order of the steps decides both the counters and the later results. An event outside or
    // on a hot pixel leaves before anything is recorded; the refractory check comes before the
    // background one, so an event that fails both counts only as refractory; and whatever gets
    // that far is recorded, kept or not.
    std::vector<Event> filter(const std::vector<Event> &events, const EventNoiseSettings &settings) {
        std::vector<Event> kept;
        for (const Event &event : events) {
            if (!inside(event.x, event.y)) {
                continue;
            }
            const bool hot = settings.hotPixelEnable && std::any_of(hot_.begin(), hot_.end(), [&](const auto &pixel) {
                                 return pixel.x == event.x && pixel.y == event.y;
                             });
            if (hot) {
                ++(event.polarity ? counters.hotPixelFilteredOn : counters.hotPixelFilteredOff);
                continue;
            }
            // The stored value holds the polarity in its lowest bit, so shifting right by one
            // gives the time back.
            if (settings.refractoryPeriodEnable &&
                since(event.timestamp, at(event.x, event.y) >> 1) < settings.refractoryPeriodTime) {
                ++(event.polarity ? counters.refractoryPeriodFilteredOn : counters.refractoryPeriodFilteredOff);
            } else if (settings.backgroundActivityEnable && !supported(event, settings)) {
                ++(event.polarity ? counters.backgroundActivityFilteredOn : counters.backgroundActivityFilteredOff);
            } else {
                kept.push_back(event);
            }
            // Stored only after the decision, or the event would be compared with itself. An on
            // event at 1050 becomes 2101: 2101 >> 1 is 1050 and the low bit is 1. Shifting as
            // unsigned avoids signed overflow, but a time outside -2^62 to 2^62 - 1 loses its top
            // bit and reads back as another one, which the filter has to match.
            at(event.x, event.y) =
                static_cast<int64_t>(static_cast<uint64_t>(event.timestamp) << 1U) | (event.polarity ? 1 : 0);
        }
        return kept;
    }

    // Adds up over all calls, so it can be compared once the last packet is through.
    EventNoiseCounters counters;

private:
    bool inside(int32_t x, int32_t y) const { return x >= 0 && x < width_ && y >= 0 && y < height_; }
    // Has no bounds check of its own: callers test inside() first.
    int64_t &at(int32_t x, int32_t y) { return stored_[static_cast<size_t>(y * width_ + x)]; }

    // Subtracting as unsigned lets the difference wrap where a signed one would overflow. An event
    // older than the stored time gives a negative result, such as 4999 - 5000 = -1, which is below
    // any positive limit, so later stored times count as recent.
    static int64_t since(int64_t later, int64_t earlier) {
        return static_cast<int64_t>(static_cast<uint64_t>(later) - static_cast<uint64_t>(earlier));
    }

    // The recent neighbours of (x, y).
    std::vector<std::pair<int32_t, int32_t>> recentAround(int32_t x, int32_t y, const Event &event,
                                                          const EventNoiseSettings &settings) {
        std::vector<std::pair<int32_t, int32_t>> found;
        for (int32_t dy = -1; dy <= 1; dy++) {
            for (int32_t dx = -1; dx <= 1; dx++) {
                // Leaves out the pixel itself and cuts the block at the borders, so a corner looks
                // at 3 pixels and an edge at 5.
                if ((dx != 0 || dy != 0) && inside(x + dx, y + dy)) {
                    const int64_t stored = at(x + dx, y + dy);
                    // With the polarity check on, the neighbour's stored polarity has to equal
                    // that of the event being judged, also on the second level, where the
                    // neighbour belongs to a supporter.
                    if (since(event.timestamp, stored >> 1) < settings.backgroundActivityTime &&
                        (!settings.backgroundActivityCheckPolarity || ((stored & 1) != 0) == event.polarity)) {
                        found.emplace_back(x + dx, y + dy);
                    }
                }
            }
        }
        return found;
    }

    bool supported(const Event &event, const EventNoiseSettings &settings) {
        const auto support = recentAround(event.x, event.y, event, settings);
        const auto count = static_cast<int32_t>(support.size());
        // Negative bounds act as 0: a negative minimum demands nothing, and a negative maximum
        // allows no supporter at all.
        if (count < std::max(settings.backgroundActivitySupportMin, 0) ||
            count > std::max(settings.backgroundActivitySupportMax, 0)) {
            return false;
        }
        // On two levels one supporter with a recent neighbour of its own is enough. The judged
        // event's pixel is among those neighbours, still with its previous time because the new
        // one is not stored yet. Without any supporter the result is false, even if the minimum is
        // 0.
        return !settings.backgroundActivityTwoLevels ||
               std::any_of(support.begin(), support.end(), [&](const std::pair<int32_t, int32_t> &pixel) {
                   return !recentAround(pixel.first, pixel.second, event, settings).empty();
               });
    }

    int32_t width_;
    int32_t height_;
    std::vector<PixelWithCount> hot_;
    // One value per pixel, row by row: the time shifted left by one, with the polarity in the
    // lowest bit.
    std::vector<int64_t> stored_;
};

TEST(EventNoiseFilterTest, EveryCombinationOfOptionsFiltersAsThePlainModel) {
    std::mt19937_64 random(7);
    constexpr int32_t width = 11;
    constexpr int32_t height = 9;
    // Six bits, one per choice: five switch an option, and the sixth swaps the support range 1 to
    // 8 for the tighter 2 to 5.
    for (unsigned combination = 0; combination < 64; combination++) {
        SCOPED_TRACE(combination);
        EventNoiseSettings settings;
        settings.hotPixelEnable = (combination & 1U) != 0;
        settings.refractoryPeriodEnable = (combination & 2U) != 0;
        settings.backgroundActivityEnable = (combination & 4U) != 0;
        settings.backgroundActivityTwoLevels = (combination & 8U) != 0;
        settings.backgroundActivityCheckPolarity = (combination & 16U) != 0;
        settings.backgroundActivitySupportMin = (combination & 32U) != 0 ? 2 : 1;
        settings.backgroundActivitySupportMax = (combination & 32U) != 0 ? 5 : 8;
        // Events come 2 µs apart, so 150 µs hold about 75 of them. Spread over 13 x 11 = 143
        // positions, border included, they leave a given pixel recent with a chance of about 0.4,
        // which gives support counts on both sides of the bounds.
        settings.backgroundActivityTime = 150;
        settings.refractoryPeriodTime = 20;
        std::vector<PixelWithCount> hot;
        for (int i = 0; i < 10; i++) {
            hot.push_back({static_cast<int16_t>(random() % width), static_cast<int16_t>(random() % height), 0});
        }
        // A new filter and a new model for each combination, so both start from the same empty
        // times.
        ek::EventNoiseFilter filter(width, height);
        filter.setHotPixels(hot);
        PlainNoiseFilter plain(width, height, hot);
        // About two in five pixels recent, some events outside the array, a stretch out of order in the middle.
        std::uniform_int_distribution<int32_t> column(-1, width);
        std::uniform_int_distribution<int32_t> row(-1, height);
        std::vector<Event> events;
        for (int64_t i = 0; i < 3000; i++) {
            // Events 1500 to 1999 are set back by 300 µs: the time falls from 3998 to 3700 and
            // later jumps from 4698 to 5000. The step back is longer than both filter times, so
            // many stored times lie ahead of the event.
            events.push_back({1000 + 2 * i - ((i / 500 == 3) ? 300 : 0),
                              static_cast<int16_t>(column(random)),
                              static_cast<int16_t>(row(random)),
                              (random() & 1U) != 0,
                              {}});
        }
        // Two calls, so that the times recorded in the first 1000 events have to carry over to the
        // rest; the stretch out of order lies wholly in the second.
        for (const std::span<const Event> packet : {std::span(events).first(1000), std::span(events).subspan(1000)}) {
            std::vector<Event> kept;
            filter.filter(packet, settings, kept);
            EXPECT_EQ(kept, plain.filter({packet.begin(), packet.end()}, settings));
        }
        EXPECT_EQ(filter.counters(), plain.counters);
    }
}

// A burst of `count` events over a width x height array (and one pixel beyond each border) from `start` on, a few
// µs apart, so that neighbours are recent.
std::vector<Event> burst(int64_t start, size_t count, int32_t width, int32_t height, std::mt19937_64 &random) {
    std::uniform_int_distribution<int32_t> column(-1, width);
    std::uniform_int_distribution<int32_t> row(-1, height);
    std::vector<Event> events;
    // Counted as unsigned, since a signed time stepping past the largest value would be undefined.
    // The steps are 0, 1 or 2 µs, so 300 events cover about 300 µs, and a burst from 200 µs before
    // the end usually crosses it.
    uint64_t timestamp = static_cast<uint64_t>(start);
    for (size_t i = 0; i < count; i++) {
        events.push_back({static_cast<int64_t>(timestamp),
                          static_cast<int16_t>(column(random)),
                          static_cast<int16_t>(row(random)),
                          (random() & 1U) != 0,
                          {}});
        // Wraps at the 64-bit end as the filter's differences do.
        timestamp += random() % 3;
    }
    return events;
}

struct TimesCase {
    std::string name;
    // The start of each burst.
    std::vector<int64_t> starts;
    // Both times may be negative; then only events earlier than the stored time by more than that
    // amount count as recent.
    int32_t backgroundTime;
    int32_t refractoryTime;
    // Whether the filter ends holding its times in 64 bits: the narrow map has to carry the steady streams.
    bool wide;
    // Events in the first burst; a few leave most pixels marked as recorded long before.
    size_t firstBurst{300};
};

// The filter holds its times in 32 bits relative to a base that moves with the stream, marks pixels recorded long
// before the base, and falls back to 64 bits where that cannot give the same result: around every move of the base,
// on jumps of the stream's time and at the ends of the 64-bit range, it filters as the plain model does.
TEST(EventNoiseFilterTest, NarrowTimesFilterAsThePlainModelAcrossBaseMovesAndJumps) {
    // 2^30 µs, about 18 minutes. The cases place their bursts in multiples and fractions of it.
    constexpr int64_t window = int64_t{1} << 30;
    // More than a million windows above 0, so it fits in 32 bits only relative to a base, and
    // pixels still at their initial 0 count as recorded long before.
    constexpr int64_t wallClock = 1'700'000'000'000'000;
    constexpr int64_t latest = std::numeric_limits<int64_t>::max();
    constexpr int64_t earliest = std::numeric_limits<int64_t>::min();
    // Some cases come in pairs around a limit: a filter time of 2^28 stays narrow while 2^28 + 1
    // goes wide, and a step back by half the window stays narrow while three windows go wide.
    // Where the stream later returns to its first time, wide is still expected: the fallback is
    // not undone.
    std::vector<TimesCase> cases{
        {"from time 0 over several moves of the base",
         {0, window / 2, window, 3 * window / 2 + 7, 2 * window, 3 * window, 5 * window, 5 * window + 400},
         150,
         20,
         false},
        {"a wall-clock start, every pixel recorded long before",
         {wallClock, wallClock + 1000, wallClock + window, wallClock + 4 * window},
         150,
         20,
         false},
        {"a pixel recorded at 0 read from just inside the window", {0, window - 200, window + 100}, 150, 20, false},
        {"the longest narrow time", {0, 2000, window / 4, window / 4 + 100, window}, 1 << 28, 1 << 28, false},
        {"a negative time", {1000, 1100, window, window + 50}, -5, -1, false},
        {"a negative time as long as half the window",
         {wallClock, wallClock + 100, wallClock + window},
         -(1 << 30),
         -1,
         false},
        {"back by less than the window",
         {wallClock, wallClock - window / 2, wallClock - 10, wallClock},
         150,
         20,
         false},
        {"back by more than the window", {wallClock, wallClock - 3 * window, wallClock}, 150, 20, true},
        {"back to 0 after a wall-clock time", {wallClock, 0, 100}, 150, 20, true},
        {"a time longer than narrow", {0, 1000, window, window + 10}, (1 << 28) + 1, 20, true},
        {"the longest time there is", {0, 100}, std::numeric_limits<int32_t>::max(), 20, true},
        {"near 2^61", {(int64_t{1} << 61) - 300, (int64_t{1} << 61) - 100, (int64_t{1} << 61) + 100}, 150, 20, false},
        {"beyond 2^61", {(int64_t{1} << 61) + window, (int64_t{1} << 61) + window + 100}, 150, 20, true},
        {"back to pixels marked long before", {0, window + 300, 250}, 150, 20, false},
        {"the 64-bit ends, where differences wrap",
         {latest - 400, earliest, latest - 200, earliest + 100},
         150,
         20,
         true},
    };
    // The window's edges, about a window above and below the first burst's time: bursts that cross them at several
    // points.
    for (int64_t near = -150; near <= 350; near += 50) {
        // For an offset of 0 the second burst runs from 150 µs before the edge to about 150 after
        // it; the other offsets shift that crossing through the burst.
        cases.push_back({"upper edge " + std::to_string(near),
                         {wallClock, wallClock + window - 150 + near, wallClock + window + 100 + near},
                         150,
                         20,
                         false});
        // The same below the first burst, followed by a return to near the start. With only 3
        // events in the first burst nearly all pixels still hold their initial 0 when the stream
        // steps back.
        cases.push_back({"lower edge " + std::to_string(near),
                         {wallClock, wallClock - window - 150 + near, wallClock - window + 200 + near, wallClock - 100},
                         150,
                         20,
                         false,
                         3});
    }
    std::mt19937_64 random(11);
    constexpr int32_t width = 11;
    constexpr int32_t height = 9;
    // One hot pixel inside and one in the corner, so neighbours of both have to do without their
    // support.
    const std::vector<PixelWithCount> hot{{4, 4, 0}, {0, 0, 0}};
    for (const TimesCase &test : cases) {
        for (unsigned options = 0; options < 4; options++) {
            SCOPED_TRACE(testing::Message() << test.name << ", options " << options);
            EventNoiseSettings settings;
            settings.hotPixelEnable = true;
            settings.backgroundActivityTwoLevels = (options & 1U) != 0;
            settings.backgroundActivityCheckPolarity = (options & 2U) != 0;
            settings.backgroundActivityTime = test.backgroundTime;
            settings.refractoryPeriodTime = test.refractoryTime;
            // Fresh for each set of options, as a filter that has gone wide would hide whether the
            // next run needed to.
            ek::EventNoiseFilter filter(width, height);
            filter.setHotPixels(hot);
            PlainNoiseFilter plain(width, height, hot);
            for (const int64_t start : test.starts) {
                // The first burst is recognised by its start time, not its position. A case that
                // sets a small first burst and later returns to the very same start gets a small
                // burst there too; the lower edge cases return to 100 µs earlier and so get 300
                // events.
                const std::vector<Event> events =
                    burst(start, start == test.starts.front() ? test.firstBurst : 300, width, height, random);
                // Packets end anywhere, a move of the base among them.
                const size_t split = random() % events.size();
                // The split may be 0, so an empty packet is among the inputs. A burst needs at
                // least one event, since the split is taken modulo its size.
                for (const std::span<const Event> packet :
                     {std::span(events).first(split), std::span(events).subspan(split)}) {
                    std::vector<Event> kept;
                    filter.filter(packet, settings, kept);
                    // Ends the test at the first difference, because later packets build on the
                    // times recorded so far and would only repeat it.
                    ASSERT_EQ(kept, plain.filter({packet.begin(), packet.end()}, settings)) << "burst at " << start;
                }
            }
            EXPECT_EQ(filter.counters(), plain.counters);
            // Asked after the last burst, and expected to be the same for all four option sets: it
            // depends on the times, not on polarity or levels.
            EXPECT_EQ(filter.wide(), test.wide);
        }
    }
}

struct ListCase {
    std::string text;
    std::string currentOrigin;
    // Nothing when the origin is refused.
    std::optional<std::vector<PixelWithCount>> pixels;
};

// What the module loads from a list text: the split, the origin check, then the entries.
std::optional<ek::HotPixelEntries> read(const std::string &text, const std::string &origin) {
    const ek::HotPixelListText list = ek::splitHotPixelList(text);
    // A text without an origin is accepted for any current one, but an empty origin is still an
    // origin: ":3,4|" loads only where the current origin is empty too.
    if (list.origin && *list.origin != origin) {
        return std::nullopt;
    }
    return ek::parseHotPixelEntries(list.entries);
}

// Keeps two results apart: nothing when the origin is refused, and an empty list when the text has
// no entries.
std::optional<std::vector<PixelWithCount>> load(const std::string &text, const std::string &origin) {
    const std::optional<ek::HotPixelEntries> entries = read(text, origin);
    if (!entries) {
        return std::nullopt;
    }
    EXPECT_FALSE(entries->error.has_value()) << text;
    return entries->pixels;
}

TEST(HotPixelListTest, ListsLoadAsWrittenByHandOrLearned) {
    // The text carries no counts, so every pixel read from it has a count of 0.
    const std::vector<PixelWithCount> threeFour{{3, 4, 0}, {5, 6, 0}};
    // An origin may hold a colon itself: "cam:1:3,4|" belongs to "cam:1". In "4,5,6" the third
    // number is ignored. Coordinates are read as 32-bit numbers and cut to 16 bits, so 70000
    // becomes 70000 - 65536 = 4464 and 2147483647 becomes -1. Repeated pixels stay in the list.
    const std::vector<ListCase> cases{
        {"", "cam", std::vector<PixelWithCount>{}},
        {"3,4|5,6|", "cam", threeFour},
        {"cam:3,4|5,6|", "cam", threeFour},
        {"other:3,4|5,6|", "cam", std::nullopt},
        {"cam:3,4||5,6", "cam", threeFour},
        {"cam:||3,4|5,6||", "cam", threeFour},
        {"cam: 3, 4|  5,\t6|", "cam", threeFour},
        {":3,4|5,6|", "", threeFour},
        {":3,4|5,6|", "cam", std::nullopt},
        {"cam:1:3,4|", "cam:1", std::vector<PixelWithCount>{{3, 4, 0}}},
        {"cam:1:3,4|", "cam", std::nullopt},
        {"cam:3|4,5,6|7|", "cam", std::vector<PixelWithCount>{{4, 5, 0}}},
        {"70000,-1|3,4|3,4|", "", std::vector<PixelWithCount>{{4464, -1, 0}, {3, 4, 0}, {3, 4, 0}}},
        {"2147483647,-2147483648|", "", std::vector<PixelWithCount>{{-1, 0, 0}}},
    };
    for (const ListCase &test : cases) {
        SCOPED_TRACE(test.text);
        EXPECT_EQ(load(test.text, test.currentOrigin), test.pixels);
    }

    // Pieces without a comma are skipped and counted.
    const ek::HotPixelEntries skipping = *read("cam:3|4,5,6|7|abc", "cam");
    // These are "3", "7" and "abc"; "4,5,6" has a comma and counts as a pixel.
    EXPECT_EQ(skipping.skipped, 3U);
    EXPECT_EQ(skipping.firstSkipped, "3");
    // The empty piece after the closing bar is not counted as skipped.
    EXPECT_EQ(read("3,4|", "")->skipped, 0U);
}

TEST(HotPixelListTest, ReadingStopsAtTheFirstCoordinateThatIsNoNumber) {
    // A comma makes the difference: "abc" alone is skipped, but "abc,def" is an entry and its bad
    // number is an error. The range cases lie outside 32 bits, -2147483649 by just one.
    const struct {
        std::string text;
        ek::HotPixelListError error;
        std::vector<PixelWithCount> before;
    } cases[] = {
        {"3000000000,1|", {"3000000000", "3000000000,1", true}, {}},
        {"1,2|1,-2147483649|3,4|", {"-2147483649", "1,-2147483649", true}, {{1, 2, 0}}},
        {"abc,def", {"abc", "abc,def", false}, {}},
        {"1,2|1,|", {"", "1,", false}, {{1, 2, 0}}},
        {"5,6|x1,1|", {"x1", "x1,1", false}, {{5, 6, 0}}},
    };
    for (const auto &[text, error, before] : cases) {
        SCOPED_TRACE(text);
        const ek::HotPixelEntries entries = ek::parseHotPixelEntries(text);
        ASSERT_TRUE(entries.error.has_value());
        EXPECT_EQ(entries.error->text, error.text);
        EXPECT_EQ(entries.error->entry, error.entry);
        EXPECT_EQ(entries.error->outOfRange, error.outOfRange);
        // Pixels before the bad entry are still returned, while those after it are not: the valid
        // "3,4" in the second case is missing.
        EXPECT_EQ(entries.pixels, before);
    }
}

TEST(HotPixelListTest, LearnedListsReadBackAndStopAtTheirLimit) {
    // Already sorted by falling count; the counts are not written to the text, so they read back
    // as 0.
    const std::vector<PixelWithCount> found{{12, 7, 30}, {300, 25, 20}};
    EXPECT_EQ(ek::formatHotPixelList("ORIGIN", found).text, "ORIGIN:12,7|300,25|");
    EXPECT_EQ(ek::formatHotPixelList("ORIGIN", found).pixels, 2U);
    // Without pixels the origin is left out as well, so the text is empty, not "ORIGIN:".
    EXPECT_EQ(ek::formatHotPixelList("ORIGIN", {}).text, "");
    // An origin with a colon has to survive the way out and back.
    EXPECT_EQ(load(ek::formatHotPixelList("a:b", found).text, "a:b"),
              (std::vector<PixelWithCount>{{12, 7, 0}, {300, 25, 0}}));

    // The hottest first, as many as fit; none fit: the empty list.
    const struct {
        // The limit is inclusive and counts the whole text: "ORIGIN:" takes 7 characters, "12,7|"
        // 5 and "300,25|" 7, together 19. At 18 the second pixel goes, and at 11 not even the
        // first fits, so the origin goes too.
        size_t limit;
        std::string text;
        size_t pixels;
    } limits[] = {
        {19, "ORIGIN:12,7|300,25|", 2}, {18, "ORIGIN:12,7|", 1}, {12, "ORIGIN:12,7|", 1}, {11, "", 0}, {0, "", 0}};
    for (const auto &[limit, text, pixels] : limits) {
        const ek::FormattedHotPixelList list = ek::formatHotPixelList("ORIGIN", found, limit);
        EXPECT_EQ(list.text, text) << limit;
        EXPECT_EQ(list.pixels, pixels) << limit;
    }
    EXPECT_EQ(ek::hotPixelListLimit(100), ek::CONFIG_MESSAGE_LIMIT - ek::CONFIG_MESSAGE_FRAMING - 100);
    // An origin that uses up the message leaves 0, where a plain unsigned subtraction could wrap
    // to a huge limit.
    EXPECT_EQ(ek::hotPixelListLimit(ek::CONFIG_MESSAGE_LIMIT), 0U);
}

} // namespace
