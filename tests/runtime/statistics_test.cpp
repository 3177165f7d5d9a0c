/*
 * Checks the statistics that the runtime publishes in its config tree, along with the SDK's rate
 * limiter and its sort-and-deduplicate helper. A sample changes the figures behind the getters at
 * once, but reaches the node's attributes only on a publish, which addAndPublish limits in rate;
 * the tests read both sides to tell them apart. The window starts out holding 500 zeros that count
 * as samples, hence the 500 in the expected counts. Timing is steered by setting the start times
 * directly or through a fake clock.
 */
#include "statistics.hpp"

#include "config_fixture.hpp"

#include "ek-sdk/config.hpp"
#include "ek-sdk/rate_limiter.hpp"
#include "ek-sdk/sort_unique.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstdint>
#include <deque>
#include <numeric>
#include <random>
#include <string>
#include <vector>

namespace {

using namespace std::chrono_literals;
using ek::statistics::Stats;

class StatisticsTest : public ek::test::ConfigFixture {
protected:
    ek::Config::Node owner() const { return node("/mainloop/module/"); }

    // The count is read as a float like the other figures, so its expected values are float
    // literals such as 501.0F.
    static float figure(const ek::Config::Node &statsNode, const std::string &key) {
        return statsNode.get<ek::Config::FLOAT>(key);
    }
};

TEST_F(StatisticsTest, NodeShowsZerosUntilTheFirstSamplePublishesAtOnce) {
    Stats<float> stats(owner(), "cycleTime");
    const ek::Config::Node statsNode = stats.getNode();
    EXPECT_EQ(statsNode.getPath(), "/mainloop/module/cycleTime/");
    EXPECT_EQ(statsNode.getAttributeKeys(),
              (std::vector<std::string>{"count", "current", "max", "mean", "min", "var"}));
    for (const char *key : {"current", "mean", "var", "min", "max", "count"}) {
        SCOPED_TRACE(key);
        EXPECT_EQ(figure(statsNode, key), 0.0F);
        // A call that succeeds may leave errno as it was, so it is cleared first: EPERM then comes
        // from this very put.
        errno = 0;
        EXPECT_FALSE(statsNode.put<ek::Config::FLOAT>(key, 1.0F));
        EXPECT_EQ(errno, EPERM);
    }

    // The limiter starts full.
    stats.addAndPublish(250.0F);
    EXPECT_EQ(figure(statsNode, "current"), 250.0F);
    EXPECT_FLOAT_EQ(figure(statsNode, "mean"), 250.0F / 500.0F);
    EXPECT_EQ(figure(statsNode, "count"), 501.0F);
    EXPECT_EQ(figure(statsNode, "min"), 0.0F);
    EXPECT_EQ(figure(statsNode, "max"), 250.0F);
    // 499 zeros and one 250.
    EXPECT_NEAR(figure(statsNode, "var"), 250.0F * 250.0F / 500.0F, 0.01F);

    // Within 300 ms nothing more is written.
    stats.addAndPublish(100.0F);
    EXPECT_EQ(figure(statsNode, "current"), 250.0F);
    // The sample held back from the node is still taken into the statistics.
    EXPECT_EQ(stats.getCurrent(), 100.0F);
}

TEST_F(StatisticsTest, WindowHoldsTheNewest500Samples) {
    Stats<float> stats(owner(), "figures/");
    for (int i = 0; i < 500; i++) {
        stats.add(7.5F);
    }
    EXPECT_FLOAT_EQ(stats.getMean(), 7.5F);
    EXPECT_NEAR(stats.getVariance(), 0.0F, 1e-5F);
    EXPECT_EQ(stats.getCount(), 1000U);
    // The 500 samples have pushed every starting zero out of the window, so a minimum of 0 shows
    // that it is not taken over the window alone.
    EXPECT_EQ(stats.getMin(), 0.0F);
    EXPECT_EQ(stats.getMax(), 7.5F);

    // One more sample pushes out exactly one 7.5.
    stats.add(507.5F);
    // The mean rises by (507.5 - 7.5) / 500 = 1. Had a zero been pushed out instead, it would rise
    // by 1.015.
    EXPECT_FLOAT_EQ(stats.getMean(), 7.5F + 1.0F);

    stats.publish();
    EXPECT_FLOAT_EQ(figure(stats.getNode(), "mean"), 8.5F);
    EXPECT_EQ(figure(stats.getNode(), "count"), 1001.0F);
}

TEST_F(StatisticsTest, NameWithAndWithoutTrailingSlashReachTheSameNode) {
    Stats<float> withSlash(owner(), "throughput/");
    Stats<float> without(owner(), "throughput");
    EXPECT_EQ(static_cast<ekConfigNode>(withSlash.getNode()), static_cast<ekConfigNode>(without.getNode()));
    EXPECT_THROW(Stats<float>(owner(), "bad name"), std::out_of_range);
}

// Subtract-and-add running sums over millions of samples must neither drift away from the
// window's true figures nor leave the variance negative, which the attribute's range would
// refuse, freezing the published figure.
TEST_F(StatisticsTest, VarianceStaysAccurateAndNonNegativeOverTenMillionSamples) {
    Stats<float> stats(owner(), "cycleTime");
    std::mt19937_64 random(42);
    // Cycle times around a large base with little jitter: the variance is small against the
    // squared mean, where cancellation hurts most.
    std::uniform_real_distribution<float> jitter(0.0F, 4.0F);
    std::uniform_real_distribution<float> wide(0.0F, 1.0e5F);

    constexpr int SAMPLES = 10000000;
    std::deque<float> window;
    bool negative = false;
    for (int i = 0; i < SAMPLES; i++) {
        // Stretches of a million samples alternate between 1000 to 1004 and 0 to 100000. Rounding
        // errors left behind by the large squares of a wide stretch would swamp the variance of
        // about 1.3 (4 * 4 / 12) in the narrow one after it.
        const float sample = (i / 1000000 % 2 == 0) ? 1000.0F + jitter(random) : wide(random);
        stats.add(sample);
        window.push_back(sample);
        if (window.size() > 500) {
            window.pop_front();
        }
        negative = negative || stats.getVariance() < 0.0F;

        // Gives nine checks, the first at the end of a narrow stretch and the later ones just past
        // a switch, three samples further in each time. At i = 2000002 the window holds 3 narrow
        // and 497 wide samples.
        if (i % 1000003 == 999999) {
            const double mean = std::accumulate(window.begin(), window.end(), 0.0) / 500.0;
            double squares = 0.0;
            for (const float value : window) {
                squares += (value - mean) * (value - mean);
            }
            const double variance = squares / 499.0;
            EXPECT_NEAR(stats.getMean(), mean, std::abs(mean) * 1e-5 + 1e-3) << "after " << i + 1;
            EXPECT_NEAR(stats.getVariance(), variance, variance * 1e-3 + 1e-2) << "after " << i + 1;

            stats.publish();
            EXPECT_EQ(figure(stats.getNode(), "var"), stats.getVariance());
        }
    }
    EXPECT_FALSE(negative);
    EXPECT_EQ(stats.getCount(), 500U + SAMPLES);
}

TEST_F(StatisticsTest, ThroughputClosesAWindowOfAtLeast10MsAtTheNextPacket) {
    ek::statistics::Throughput throughput(owner());
    EXPECT_EQ(throughput.getNode().getPath(), "/mainloop/module/throughput/");
    const int64_t start = 1'000'000'000;
    throughput.throughputWindowStart = start;
    const int64_t ms = 1'000'000;

    // 1000 elements every 20 ms.
    throughput.addElements(1000, start + 5 * ms);
    // The packet comes 5 ms into the window, too early to close it, so no sample is added to the
    // 500 zeros.
    EXPECT_EQ(throughput.getCount(), 500U);
    for (int packet = 1; packet <= 10; packet++) {
        throughput.addElements(1000, start + 5 * ms + packet * 20 * ms);
    }
    // The packets at 25, 45 and so on up to 205 ms each close a window, which adds ten samples.
    // The last window had 1000 elements in 0.02 s, or 50000 per second.
    EXPECT_EQ(throughput.getCount(), 510U);
    EXPECT_FLOAT_EQ(throughput.getCurrent(), 50000.0F);
    // The packet that closes a window is counted in the next one, which begins at that packet's
    // time: 5 + 10 * 20 = 205 ms.
    EXPECT_EQ(throughput.throughputElements, 1000);
    EXPECT_EQ(throughput.throughputWindowStart, start + 205 * ms);
}

TEST_F(StatisticsTest, CycleTimeMeasuresWholeMicroseconds) {
    ek::statistics::CycleTime cycleTime(owner());
    cycleTime.start();
    // Moving the start back makes the cycle at least 1500.999 microseconds long without sleeping;
    // the upper bound below leaves a slow machine one more second.
    cycleTime.cycleStart -= std::chrono::microseconds(1500) + std::chrono::nanoseconds(999);
    cycleTime.finish();
    EXPECT_GE(cycleTime.getCurrent(), 1500.0F);
    EXPECT_LT(cycleTime.getCurrent(), 1500.0F + 1.0e6F);
    EXPECT_EQ(figure(cycleTime.getNode(), "current"), cycleTime.getCurrent());
    EXPECT_EQ(cycleTime.getNode().getPath(), "/mainloop/module/cycleTime/");
}

// The limiters' clock in nanoseconds, driven by the test.
int64_t fakeNow = 0;

int64_t fakeClock() noexcept {
    return fakeNow;
}

// The runtime's statistics use the SDK's limiter at one grant per 300 ms.
TEST(RateLimiterTest, GrantsOncePer300MsWithoutBurstAndCreditsFractionsOfMilliseconds) {
    const auto at = [](const std::chrono::nanoseconds time) { fakeNow = (1h + time).count(); };

    at(0ms);
    ek::RateLimiter limiter(1.0F / 300.0F, 1.0F, &fakeClock);
    EXPECT_TRUE(limiter.take());
    at(299ms);
    EXPECT_FALSE(limiter.take());
    // The refusal at 299 ms must not cost the credit gathered so far, or 2 ms more could not earn
    // this grant.
    at(301ms);
    EXPECT_TRUE(limiter.take());

    // A long pause fills the bucket to its capacity only.
    at(1h);
    EXPECT_TRUE(limiter.take());
    // The pause would have earned about 12000 grants, but one was stored and is now spent; 1 ms
    // earns only 1/300 of the next.
    at(1h + 1ms);
    EXPECT_FALSE(limiter.take());

    // Checks 0.5 ms apart, as from a module cycling at 2 kHz, still get a grant every 300 ms.
    at(0ms);
    ek::RateLimiter fast(1.0F / 300.0F, 1.0F, &fakeClock);
    int grants = 0;
    for (int i = 0; i <= 2 * 1000; i++) {
        at(std::chrono::microseconds(500 * i));
        grants += fast.take() ? 1 : 0;
    }
    // One grant from the full bucket, then one near 300, 600 and 900 ms, makes 4. If each 0.5 ms
    // step were cut to whole milliseconds, nothing would be credited and the first grant would be
    // the only one.
    EXPECT_EQ(grants, 1 + 1000 / 300);
}

TEST(VectorSortUniqueTest, SortsAndKeepsOneOfEach) {
    // The equal names are not neighbours, so removing adjacent duplicates without sorting first
    // would keep both.
    std::vector<std::string> names{"zeta", "alpha", "zeta"};
    ek::vectorSortUnique(names);
    EXPECT_EQ(names, (std::vector<std::string>{"alpha", "zeta"}));

    std::vector<std::string> empty;
    ek::vectorSortUnique(empty);
    EXPECT_TRUE(empty.empty());

    std::vector<int> numbers{3, 1, 3, 2, 1};
    ek::vectorSortUnique(numbers);
    EXPECT_EQ(numbers, (std::vector<int>{1, 2, 3}));
}

} // namespace
