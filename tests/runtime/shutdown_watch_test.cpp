// The bound on the shutdown: a watch whose shutdown makes no progress for its limit, or that sees a signal again,
// ends the process with status 1; one whose shutdown completes ends quietly. The ending cases run in a child process.

#include "shutdown_watch.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;
using ek::ShutdownWatch;

[[noreturn]] void stuck() {
    for (;;) {
        ::pause();
    }
}

TEST(ShutdownWatchDeathTest, StalledShutdownEndsTheProcessWithStatusOne) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            ShutdownWatch watch(100ms);
            watch.stepDone({"stuck"});
            stuck();
        },
        ::testing::ExitedWithCode(1), "");
}

// A signal that arrives again before the first step names the modules the watch was given at its start.
TEST(ShutdownWatchDeathTest, SignalBeforeTheFirstStepNamesTheModulesRunningAtTheStart) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            ShutdownWatch::signalAgain();
            ShutdownWatch watch(std::chrono::hours(1), {"stuck"});
            stuck();
        },
        ::testing::ExitedWithCode(1), "module 'stuck' is still running");
}

TEST(ShutdownWatchDeathTest, SignalDuringTheShutdownEndsTheProcessAtOnce) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            // The stall limit is far away: only the signal can end it.
            ShutdownWatch watch(std::chrono::hours(1));
            watch.stepDone({"stuck"});
            ShutdownWatch::signalAgain();
            stuck();
        },
        ::testing::ExitedWithCode(1), "");
}

// A module draining a long backlog makes progress without finishing a step: the watch waits while the progress goes
// on for longer than its limit, and ends the process once it stops.
TEST(ShutdownWatchDeathTest, ProgressWithinAStepHoldsTheLimitOff) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            // Only a pause of seconds between two notes, on a machine with every core busy, could end it early.
            ShutdownWatch watch(4s);
            watch.stepDone({"draining"});
            const auto end = std::chrono::steady_clock::now() + 10s;
            while (std::chrono::steady_clock::now() < end) {
                ShutdownWatch::noteProgress();
                std::this_thread::sleep_for(10ms);
            }
            std::fputs("drained\n", stderr);
            stuck();
        },
        ::testing::ExitedWithCode(1), "drained");
}

// Steps that keep coming reset the limit; a completed shutdown ends the watch and the process goes on.
TEST(ShutdownWatchTest, ShutdownThatProgressesAndCompletesEndsQuietly) {
    ShutdownWatch watch(std::chrono::minutes(10));
    watch.stepDone({"a", "b"});
    watch.stepDone({"b"});
    watch.stepDone({});
}

} // namespace
