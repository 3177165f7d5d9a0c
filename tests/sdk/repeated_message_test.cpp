/*
 * Checks a message limiter against a clock the test sets by hand, so intervals pass without
 * waiting. The first occurrence comes back as text, later ones within the interval are counted,
 * and the count is given out by the next occurrence after it or by a flush.
 */
#include "ek-sdk/repeated_message.hpp"

#include <gtest/gtest.h>

#include <chrono>

namespace {

int64_t repeatedNow = 0;
int64_t repeatedClock() noexcept {
    return repeatedNow;
}

TEST(RepeatedMessageTest, LogsTheFirstThenOneSummaryPerIntervalWithTheCount) {
    using namespace std::chrono_literals;
    const auto at = [](const std::chrono::nanoseconds time) { repeatedNow = (1h + time).count(); };

    at(0ms);
    ek::RepeatedMessage message(1000, &repeatedClock);
    EXPECT_EQ(message.occur("Caught special reserved event!"), "Caught special reserved event!");

    // A flood within the interval is only counted.
    for (int i = 0; i < 100'000; i++) {
        at(std::chrono::microseconds(i));
        EXPECT_EQ(message.occur("Caught special reserved event!"), std::nullopt);
    }
    // The loop counted 100,000 and this occurrence makes 100,001; with the very first it is
    // 100,002 in all.
    at(1000ms);
    EXPECT_EQ(message.occur("Caught special reserved event!"),
              "Caught special reserved event! (repeated 100001 times since the last report, 100002 in all)");

    at(1500ms);
    EXPECT_EQ(message.occur("Caught special reserved event!"), std::nullopt);
    EXPECT_EQ(message.flush("Caught special reserved event!"),
              "Caught special reserved event! (repeated 1 times since the last report, 100003 in all)");
    // The flush before reset the count, so nothing is left to report.
    EXPECT_EQ(message.flush("Caught special reserved event!"), std::nullopt);
    EXPECT_EQ(message.total(), 100'003U);

    ek::RepeatedMessage once(1000, &repeatedClock);
    EXPECT_EQ(once.occur("x"), "x");
    EXPECT_EQ(once.flush("x"), std::nullopt);
}

} // namespace
