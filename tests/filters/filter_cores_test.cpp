// The filter cores driven directly over event spans, on small pixel arrays: the decimation generator, the support
// count of the Khodamoradi filter and the density of the Yang filter, each from a table of cases, and the Yang
// filter's packet loop against its general density scan; hostile coordinates into every core that keeps per-pixel
// state; and every such core starting its time anew.

#include "filter_test_events.hpp"

#include <ek-processing/data/event.hpp>
#include <ek-processing/filters/decimation_filter.hpp>
#include <ek-processing/filters/event_noise_filter.hpp>
#include <ek-processing/filters/khodamoradi_filter.hpp>
#include <ek-processing/filters/yang_filter.hpp>

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <random>
#include <span>
#include <string>
#include <vector>

namespace {

using ek::Event;
using ek::test::off;
using ek::test::on;

constexpr int32_t WIDTH = 8;
constexpr int32_t HEIGHT = 6;

TEST(DecimationFilterTest, DrawsFollowTheMinimalStandardGenerator) {
    ek::DecimationFilter filter;
    EXPECT_EQ(filter.draw(), 48271U);
    EXPECT_EQ(filter.draw(), static_cast<uint32_t>(48271ULL * 48271ULL % 2147483647ULL));

    // At 50 % the 1st, 2nd, 6th, 8th and 9th of the first ten events pass.
    const std::vector<Event> events = ek::test::eventsAtTimes(1, 10);
    std::vector<Event> kept;
    ek::DecimationFilter{}.filter(events, 50, kept);
    EXPECT_EQ(kept, (std::vector<Event>{events[0], events[1], events[5], events[7], events[8]}));

    kept.clear();
    ek::DecimationFilter{}.filter(events, 0, kept);
    EXPECT_TRUE(kept.empty());
}

TEST(DecimationFilterTest, APercentageChangeContinuesTheDraws) {
    const std::vector<Event> events = ek::test::eventsAtTimes(1, 40);
    std::vector<Event> all;
    ek::DecimationFilter{}.filter(events, 50, all);

    ek::DecimationFilter split;
    std::vector<Event> kept;
    split.filter(std::span(events).first(20), 0, kept);
    EXPECT_TRUE(kept.empty());
    split.filter(std::span(events).subspan(20), 50, kept);
    std::vector<Event> expected;
    for (const Event &event : all) {
        if (event.timestamp > events[19].timestamp) {
            expected.push_back(event);
        }
    }
    EXPECT_EQ(kept, expected);
}

struct SupportCase {
    std::string name;
    int32_t sizeX;
    int32_t deltaT;
    std::vector<Event> earlier;
    Event event;
    uint64_t expected;
};

TEST(KhodamoradiFilterTest, SupportCountsFollowTheColumnAndRowCells) {
    const std::vector<SupportCase> cases{
        {"own pixel only", WIDTH, 100, {on(1000, 3, 3)}, on(1050, 3, 3), 0},
        {"diagonal neighbour counts twice", WIDTH, 100, {on(1000, 2, 2)}, on(1050, 3, 3), 2},
        {"left neighbour counts twice", WIDTH, 100, {on(1000, 2, 3)}, on(1050, 3, 3), 2},
        {"same column, next row", WIDTH, 100, {on(1000, 3, 4)}, on(1050, 3, 3), 2},
        {"two columns away", WIDTH, 100, {on(1000, 1, 3)}, on(1050, 3, 3), 0},
        {"two rows away", WIDTH, 100, {on(1000, 3, 5)}, on(1050, 3, 3), 0},
        {"exactly deltaT", WIDTH, 100, {on(1000, 2, 2)}, on(1100, 3, 3), 2},
        {"deltaT + 1", WIDTH, 100, {on(1000, 2, 2)}, on(1101, 3, 3), 0},
        {"stored time later", WIDTH, 100, {on(5000, 2, 2)}, on(1000, 3, 3), 2},
        {"opposite polarity", WIDTH, 100, {off(1000, 2, 2)}, on(1050, 3, 3), 0},
        {"overwritten by a later event of the column", WIDTH, 100, {on(1000, 2, 2), on(1010, 2, 0)}, on(1050, 3, 3), 1},
        // Never-written cells read as OFF events at time 0 in row or column 0.
        {"first OFF event against time 0", WIDTH, 100, {}, off(50, 3, 1), 3},
        {"first ON event against time 0", WIDTH, 100, {}, on(50, 3, 1), 0},
        {"left border", WIDTH, 100, {on(1000, 1, 2)}, on(1050, 0, 3), 2},
        {"right border", WIDTH, 100, {on(1000, 6, 4)}, on(1050, 7, 3), 2},
        {"bottom border", WIDTH, 100, {on(1000, 4, 4)}, on(1050, 3, 5), 2},
        {"one column, row above", 1, 100, {on(1000, 0, 2)}, on(1050, 0, 3), 2},
        {"one column, own pixel", 1, 100, {on(1000, 0, 3)}, on(1050, 0, 3), 0},
    };
    for (const SupportCase &test : cases) {
        SCOPED_TRACE(test.name);
        ek::KhodamoradiFilter filter(test.sizeX, HEIGHT);
        filter.setParameters(test.deltaT, 7);
        std::vector<Event> kept;
        filter.filter(test.earlier, kept);
        EXPECT_TRUE(kept.empty());
        EXPECT_EQ(filter.supporterCount(test.event), test.expected);
    }
}

TEST(KhodamoradiFilterTest, DroppedEventsSupportLaterOnes) {
    ek::KhodamoradiFilter filter(WIDTH, HEIGHT);
    filter.setParameters(100, 2);
    std::vector<Event> kept;
    // The first is dropped (nothing near), yet its double count lets the second pass.
    filter.filter(std::vector<Event>{on(1000, 2, 2), on(1050, 3, 3), on(1060, 6, 0)}, kept);
    EXPECT_EQ(kept, (std::vector<Event>{on(1050, 3, 3)}));

    filter.setParameters(100, 0);
    kept.clear();
    filter.filter(std::vector<Event>{on(5000, 0, 0)}, kept);
    EXPECT_EQ(kept.size(), 1U);
}

struct DensityCase {
    std::string name;
    int32_t lParam;
    std::vector<Event> earlier;
    Event event;
    uint8_t expected;
};

// Events of the given (column, row) offsets from (x, y), all ON at `timestamp`.
std::vector<Event> window(int16_t x, int16_t y, const std::vector<std::pair<int, int>> &cells, int64_t timestamp) {
    std::vector<Event> events;
    for (const auto &[column, row] : cells) {
        events.push_back(on(timestamp, static_cast<int16_t>(x + column), static_cast<int16_t>(y + row)));
    }
    return events;
}

TEST(YangFilterTest, DensityCountsRunsClosedInTheFirstRow) {
    const std::vector<std::pair<int, int>> all{{0, 0}, {0, 1}, {0, 2}, {1, 0}, {1, 1}, {1, 2}, {2, 0}, {2, 1}, {2, 2}};
    std::vector<Event> stale = window(2, 2, {{0, 1}}, 900);
    stale.push_back(on(950, 3, 2));
    std::vector<Event> fresh = window(2, 2, {{0, 1}}, 901);
    fresh.push_back(on(950, 3, 2));
    const std::vector<DensityCase> cases{
        {"own pixel only", 3, window(2, 2, {{0, 0}}, 950), on(1000, 2, 2), 0},
        {"all nine cells", 3, window(2, 2, all, 950), on(1000, 2, 2), 3},
        {"own, below and right", 3, window(2, 2, {{0, 0}, {0, 1}, {1, 0}}, 950), on(1000, 2, 2), 2},
        {"first row only", 3, window(2, 2, {{0, 0}, {1, 0}, {2, 0}}, 950), on(1000, 2, 2), 1},
        {"nothing in the first row", 3, window(2, 2, {{0, 1}, {0, 2}, {1, 1}, {2, 2}}, 950), on(1000, 2, 2), 0},
        {"left column and row above", 3, window(2, 2, {{-1, -1}, {-1, 0}, {0, -1}, {1, -1}, {1, 0}}, 950),
         on(1000, 2, 2), 0},
        {"opposite polarity", 3, window(2, 2, all, 950), off(1000, 2, 2), 0},
        {"a cell exactly deltaT old", 3, stale, on(1000, 2, 2), 0},
        {"a cell deltaT - 1 old", 3, fresh, on(1000, 2, 2), 1},
        {"window beyond the right and bottom border", 3, window(6, 4, {{0, 1}, {1, 0}, {1, 1}}, 950), on(1000, 6, 4),
         1},
        {"L = 5 at x = 0", 5, window(0, 2, all, 950), on(1000, 0, 2), 0},
        {"L = 5 reaches one pixel back", 5, window(1, 1, {{0, 0}, {0, 1}, {1, 0}}, 950), on(1000, 2, 2), 2},
    };
    for (const DensityCase &test : cases) {
        SCOPED_TRACE(test.name);
        ek::YangFilter filter(WIDTH, HEIGHT, 3);
        EXPECT_FALSE(filter.configure(100, test.lParam, 255));
        std::vector<Event> kept;
        filter.filter(test.earlier, kept);
        EXPECT_EQ(filter.density(test.event), test.expected);
    }
}

TEST(YangFilterTest, TimesCompareOnTheirLow32Bits) {
    constexpr int64_t WRAP = int64_t{1} << 32;
    ek::YangFilter filter(WIDTH, HEIGHT, 3);
    filter.configure(100, 3, 255);
    std::vector<Event> kept;
    // Written before the wrap, within the window: qualifies; a cell written after the wrap at a low value does not.
    filter.filter(std::vector<Event>{on(WRAP - 50, 2, 3), on(WRAP + 5, 3, 2)}, kept);
    EXPECT_EQ(filter.density(on(WRAP + 10, 2, 2)), 0);
    filter.filter(std::vector<Event>{on(WRAP - 40, 3, 2)}, kept);
    EXPECT_EQ(filter.density(on(WRAP + 10, 2, 2)), 1);
}

// The packet loop scans the default window with code of its own; it must keep exactly what the general scan of
// density() passes, at the borders too.
TEST(YangFilterTest, ThePacketLoopKeepsWhatTheDensityScanPasses) {
    std::mt19937_64 random(11);
    std::uniform_int_distribution<int32_t> column(-1, WIDTH);
    std::uniform_int_distribution<int32_t> row(-1, HEIGHT);
    std::vector<Event> events;
    for (int64_t i = 0; i < 4000; i++) {
        events.push_back({(int64_t{1} << 32) - 2000 + i,
                          static_cast<int16_t>(column(random)),
                          static_cast<int16_t>(row(random)),
                          (random() & 1U) != 0,
                          {}});
    }
    for (const int32_t lParam : {3, 5}) {
        for (const int32_t threshold : {1, 2, 3}) {
            SCOPED_TRACE(testing::Message() << "L " << lParam << ", threshold " << threshold);
            ek::YangFilter scanned(WIDTH, HEIGHT, 3);
            scanned.configure(60, lParam, threshold);
            std::vector<Event> expected;
            std::vector<Event> unused;
            for (const Event &event : events) {
                if (event.x >= 0 && event.x < WIDTH && event.y >= 0 && event.y < HEIGHT &&
                    scanned.density(event) >= threshold) {
                    expected.push_back(event);
                }
                scanned.filter(std::span(&event, 1), unused);
            }
            ek::YangFilter filter(WIDTH, HEIGHT, 3);
            filter.configure(60, lParam, threshold);
            std::vector<Event> kept;
            filter.filter(events, kept);
            EXPECT_EQ(kept, expected);
        }
    }
}

TEST(YangFilterTest, ThresholdsAndEvenWindows) {
    const std::vector<Event> events = window(2, 2, {{0, 0}, {0, 1}, {1, 0}, {0, 0}}, 950);
    struct Case {
        int32_t threshold;
        uint8_t held;
        size_t kept;
    };
    // Threshold 0 passes even the first event; above 255 it is clamped so that nothing passes.
    for (const Case &test : {Case{0, 0, 4}, Case{2, 2, 1}, Case{255, 255, 0}, Case{256, 255, 0}, Case{1000, 255, 0}}) {
        SCOPED_TRACE(test.threshold);
        ek::YangFilter filter(WIDTH, HEIGHT, 3);
        filter.configure(100, 3, test.threshold);
        EXPECT_EQ(filter.threshold(), test.held);
        std::vector<Event> kept;
        filter.filter(events, kept);
        EXPECT_EQ(kept.size(), test.kept);
    }

    ek::YangFilter filter(WIDTH, HEIGHT, 3);
    for (int32_t lParam = 3; lParam <= 15; lParam++) {
        EXPECT_EQ(filter.configure(100, lParam, 2), lParam % 2 == 0);
        EXPECT_EQ(filter.lParam(), lParam % 2 == 0 ? lParam - 1 : lParam);
    }
}

// Coordinates from -20 to the size + 20 (and the 16-bit extremes): under the sanitizers any table access outside
// the array fails the run. Only events inside the array may come out.
TEST(FilterCoresTest, EventsOutsideThePixelArrayAreDroppedUntouched) {
    const std::vector<Event> events = ek::test::eventsAround(WIDTH, HEIGHT, 20'000, 7);
    const auto inside = [](const Event &event) {
        return event.x >= 0 && event.x < WIDTH && event.y >= 0 && event.y < HEIGHT;
    };
    std::vector<Event> insideOnly;
    for (const Event &event : events) {
        if (inside(event)) {
            insideOnly.push_back(event);
        }
    }

    ek::KhodamoradiFilter knoise(WIDTH, HEIGHT);
    knoise.setParameters(1000, 0);
    std::vector<Event> kept;
    knoise.filter(events, kept);
    EXPECT_EQ(kept, insideOnly);
    EXPECT_TRUE(knoise.pixelArray().warningOnce().has_value());
    EXPECT_FALSE(knoise.pixelArray().warningOnce().has_value());

    ek::YangFilter ynoise(WIDTH, HEIGHT, 3);
    ynoise.configure(1000, 15, 0);
    kept.clear();
    ynoise.filter(events, kept);
    EXPECT_EQ(kept, insideOnly);
}

// Time that starts anew (a player moved back): a core then judges the events of the new time as a new core does,
// whatever the later time before left in its memory. Each case's events are such that the memory would decide
// otherwise: neighbours of a later time support them, or a later event at their pixel makes them look too soon.
TEST(FilterCoresTest, StartingAnewJudgesEarlierTimeAsANewCoreDoes) {
    std::vector<Event> later;
    for (int16_t x = 1; x <= 5; x++) {
        for (int16_t y = 1; y <= 4; y++) {
            later.push_back(on(1'005'000 + x * 10 + y, x, y));
        }
    }
    const std::vector<Event> earlier{on(1'000'000, 3, 3), on(1'000'500, 2, 2), off(1'000'600, 4, 1)};

    // A core behind two calls, made afresh for each run.
    struct Core {
        std::function<void(const std::vector<Event> &, std::vector<Event> &)> filter;
        std::function<void()> startAnew;
    };
    const auto eventNoise = [](const ek::EventNoiseSettings &settings) {
        auto core = std::make_shared<ek::EventNoiseFilter>(WIDTH, HEIGHT);
        return Core{[core, settings](const std::vector<Event> &events, std::vector<Event> &kept) {
                        core->filter(events, settings, kept);
                    },
                    [core] { core->startAnew(); }};
    };
    ek::EventNoiseSettings refractoryOnly;
    refractoryOnly.backgroundActivityEnable = false;
    ek::EventNoiseSettings backgroundOnly;
    backgroundOnly.refractoryPeriodEnable = false;
    const std::vector<std::pair<std::string, std::function<Core()>>> cores{
        {"Khodamoradi",
         [] {
             auto core = std::make_shared<ek::KhodamoradiFilter>(WIDTH, HEIGHT);
             core->setParameters(100, 1);
             return Core{
                 [core](const std::vector<Event> &events, std::vector<Event> &kept) { core->filter(events, kept); },
                 [core] { core->startAnew(); }};
         }},
        {"Yang",
         [] {
             auto core = std::make_shared<ek::YangFilter>(WIDTH, HEIGHT, 3);
             core->configure(100, 3, 1);
             return Core{
                 [core](const std::vector<Event> &events, std::vector<Event> &kept) { core->filter(events, kept); },
                 [core] { core->startAnew(); }};
         }},
        {"event noise, refractory period", [&] { return eventNoise(refractoryOnly); }},
        {"event noise, background activity", [&] { return eventNoise(backgroundOnly); }},
    };
    // The events a core keeps of `earlier`, after `later` when `history`, and started anew between when `anew`.
    const auto keptOfEarlier = [&](const std::function<Core()> &make, bool history, bool anew) {
        const Core core = make();
        std::vector<Event> kept;
        if (history) {
            core.filter(later, kept);
        }
        if (anew) {
            core.startAnew();
        }
        kept.clear();
        core.filter(earlier, kept);
        return kept;
    };
    for (const auto &[name, make] : cores) {
        SCOPED_TRACE(name);
        const std::vector<Event> asNew = keptOfEarlier(make, false, false);
        ASSERT_NE(keptOfEarlier(make, true, false), asNew) << "the later time decides nothing here";
        EXPECT_EQ(keptOfEarlier(make, true, true), asNew);
    }
}

} // namespace
