// The bound on the shutdown: a watch idles until the shutdown begins; then a shutdown that makes no progress for its
// limit ends the process with status 1, naming every module not removed yet, and a signal that arrives again does so
// naming the modules whose creation or stop has not ended, or leaves the shutdown to go on when there is none; the
// twin of the first signal changes nothing. One whose shutdown completes ends quietly. The ending cases run in a
// child process.

#include "shutdown_watch.hpp"

#include "ek-sdk/shutdown_notice.h"

#include <gtest/gtest.h>

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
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

// How the shutdown is held up, and the line the watch ends it with. Each module added and not removed is named.
TEST(ShutdownWatchDeathTest, StuckShutdownEndsTheProcessNamingEachModuleNotRemoved) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    struct Case {
        const char *name;
        void (*hold)();
        const char *line;
    };
    const std::vector<Case> cases{
        {"no step in time",
         [] {
             // The limit counts from the beginning, whatever the thread that began it does next.
             ShutdownWatch watch(100ms);
             ShutdownWatch::begin();
             stuck();
         },
         "Shutdown did not finish \\(no progress in time\\): module 'stuck' is still running, ending the process"},
        {"steps, then none",
         [] {
             ShutdownWatch watch(100ms);
             ShutdownWatch::begin();
             watch.stepDone();
             watch.stepDone();
             stuck();
         },
         "module 'stuck' is still running"},
        {"begun before the watch exists",
         [] {
             ShutdownWatch::begin();
             ShutdownWatch watch(100ms);
             stuck();
         },
         "module 'stuck' is still running"},
        {"signal again",
         [] {
             // The limit is far away: only the signal can end it.
             ShutdownWatch watch(std::chrono::hours(1));
             ShutdownWatch::begin();
             ShutdownWatch::signalAgain();
             stuck();
         },
         "Shutdown did not finish \\(a signal arrived again\\): module 'stuck' is still running"},
        {"exit handler that never returns",
         [] {
             // As the runtime keeps it: never destroyed, so that it bounds the exit after the last step.
             static ShutdownWatch *const watch = new ShutdownWatch(100ms);
             ShutdownWatch::begin();
             watch->stepDone();
             std::atexit([] { stuck(); });
             std::exit(0);
         },
         "Shutdown did not finish \\(no progress in time\\): module 'stuck' is still running"},
        {"signal before the watch exists",
         [] {
             ShutdownWatch::begin();
             ShutdownWatch::signalAgain();
             ShutdownWatch watch(std::chrono::hours(1));
             stuck();
         },
         "module 'stuck' is still running"},
    };
    for (const Case &testCase : cases) {
        EXPECT_EXIT(
            {
                ShutdownWatch::moduleAdded("gone");
                ShutdownWatch::moduleAdded("stuck");
                ShutdownWatch::moduleRemoved("gone");
                testCase.hold();
            },
            ::testing::ExitedWithCode(1), testCase.line)
            << testCase.name;
    }
}

// The state of each module when a signal arrives again: only what still holds the shutdown up is named, and with
// nothing left to wait for, the shutdown goes on (here until the watch's own limit, which a real shutdown does not
// reach). The names sort so that a module named wrongly would come between two that are named.
TEST(ShutdownWatchDeathTest, ASignalAgainNamesOnlyTheModulesWhoseStopHasNotEnded) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    struct State {
        const char *name;
        bool atWork;
        void (*reach)(const std::string &name);
    };
    const std::vector<State> states{
        {"a_being_created", true, [](const std::string &) {}},
        {"b_never_started", false, [](const std::string &name) { ShutdownWatch::moduleCreated(name); }},
        {"c_running", true,
         [](const std::string &name) {
             ShutdownWatch::moduleCreated(name);
             ShutdownWatch::moduleStarts(name);
         }},
        {"d_disabled_or_stopped", false,
         [](const std::string &name) {
             ShutdownWatch::moduleCreated(name);
             ShutdownWatch::moduleStarts(name);
             ShutdownWatch::moduleStopped(name);
         }},
        {"e_started_again", true,
         [](const std::string &name) {
             ShutdownWatch::moduleCreated(name);
             ShutdownWatch::moduleStarts(name);
             ShutdownWatch::moduleStopped(name);
             ShutdownWatch::moduleStarts(name);
         }},
    };
    std::string named;
    for (const State &state : states) {
        if (state.atWork) {
            named += std::string(named.empty() ? "" : "\n[^\n]*") + "module '" + state.name +
                     "' is still running, ending the process\\.";
        }
    }
    const auto reachAll = [&states] {
        for (const State &state : states) {
            ShutdownWatch::moduleAdded(state.name);
            state.reach(state.name);
        }
    };
    EXPECT_EXIT(
        {
            reachAll();
            ShutdownWatch watch(std::chrono::hours(1));
            ShutdownWatch::begin();
            ShutdownWatch::signalAgain();
            stuck();
        },
        ::testing::ExitedWithCode(1), "Shutdown did not finish \\(a signal arrived again\\): " + named);

    // None at work: the signal leaves the shutdown to its limit.
    EXPECT_EXIT(
        {
            for (const State &state : states) {
                if (!state.atWork) {
                    ShutdownWatch::moduleAdded(state.name);
                    state.reach(state.name);
                }
            }
            ShutdownWatch watch(500ms);
            ShutdownWatch::begin();
            ShutdownWatch::signalAgain();
            stuck();
        },
        ::testing::ExitedWithCode(1),
        "Shutdown did not finish \\(no progress in time\\): module 'b_never_started' is still running");
}

// `timeout` and process managers signal the process and then its group: the second signal, right after the first,
// is the same request. Only the watch's limit ends this shutdown, which a module holds up.
TEST(ShutdownWatchDeathTest, TheTwinOfTheFirstSignalChangesNothing) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            ShutdownWatch::moduleAdded("stuck");
            ShutdownWatch::moduleCreated("stuck");
            ShutdownWatch::moduleStarts("stuck");
            ShutdownWatch watch(500ms);
            ShutdownWatch::beginOnSignal();
            ShutdownWatch::signalAgain();
            stuck();
        },
        ::testing::ExitedWithCode(1), "Shutdown did not finish \\(no progress in time\\): module 'stuck'");
}

TEST(ShutdownWatchDeathTest, NoModuleLeftIsSaidSo) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            ShutdownWatch watch(100ms);
            ShutdownWatch::begin();
            stuck();
        },
        ::testing::ExitedWithCode(1), "Shutdown did not finish \\(no progress in time\\): ending the process");
}

// A module draining a long backlog makes progress without finishing a step: the watch waits while the progress goes
// on for longer than its limit, and ends the process once it stops.
TEST(ShutdownWatchDeathTest, ProgressWithinAStepHoldsTheLimitOff) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            // Only a pause of seconds between two notes, on a machine with every core busy, could end it early.
            ShutdownWatch watch(4s);
            ShutdownWatch::begin();
            watch.stepDone();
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

// Steps that keep coming reset the limit; a completed shutdown ends the watch and the process goes on. Its beginning
// is the notice that module code waiting on a process of its own watches, to end that wait at once.
TEST(ShutdownWatchTest, ShutdownThatProgressesAndCompletesEndsQuietly) {
    ShutdownWatch watch(std::chrono::minutes(10));
    ShutdownWatch::begin();
    pollfd notice{ekShutdownNoticeDescriptor(), POLLIN, 0};
    ASSERT_EQ(::poll(&notice, 1, 0), 1);
    watch.stepDone();
    watch.stepDone();
}

// Alongside whatever modules the engine's tests have in existence.
TEST(ShutdownWatchTest, ModulesAreNamedFromTheirAdditionToTheirRemoval) {
    const std::vector<std::string> before = ShutdownWatch::modulesNotRemoved();
    ShutdownWatch::moduleAdded("watch_b");
    ShutdownWatch::moduleAdded("watch_a");
    std::vector<std::string> expected = before;
    expected.insert(expected.end(), {"watch_a", "watch_b"});
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(ShutdownWatch::modulesNotRemoved(), expected);
    ShutdownWatch::moduleRemoved("watch_b");
    ShutdownWatch::moduleRemoved("watch_a");
    EXPECT_EQ(ShutdownWatch::modulesNotRemoved(), before);
}

} // namespace
