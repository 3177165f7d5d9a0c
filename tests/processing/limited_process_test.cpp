// Calls in a worker process of its own under limits: each way a call can end comes back as the phrase that says so,
// a call that works or waits without end is ended at its limit, the worker serves the calls after a failed one
// (a new one) and after a sound one (the same), a stop asked for meanwhile ends it at once, and no process is left
// behind.

#include "ek-processing/limited_process.hpp"

#include <gtest/gtest.h>

#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <new>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace {

using ek::CallLimits;
using ek::LimitedWorker;

// The processes this one has started and not collected.
std::string children() {
    std::string all;
    for (const auto &task : std::filesystem::directory_iterator("/proc/self/task")) {
        std::ifstream file(task.path() / "children");
        std::string pids;
        std::getline(file, pids);
        all += pids;
    }
    return all;
}

// What the worker does with each text.
void behave(const std::string &text) {
    static const std::map<std::string, std::function<void()>> behaviours{
        {"finish", [] {}},
        {"fail", [] { throw std::runtime_error("no"); }},
        {"out of memory", [] { throw std::bad_alloc(); }},
        {"allocate without end",
         [] {
             std::vector<std::vector<char>> blocks;
             for (;;) {
                 blocks.emplace_back(size_t{16} << 20, 1);
             }
         }},
        {"work without end",
         [] {
             std::atomic<uint64_t> spin{0};
             for (;;) {
                 spin.fetch_add(1, std::memory_order_relaxed);
             }
         }},
        {"wait without end", [] { ::pause(); }},
        {"signal", [] { std::raise(SIGUSR1); }},
        {"exit", [] { ::_exit(3); }},
    };
    behaviours.at(text)();
}

// The limits are reached as the machine allows; the test waits for whatever the worker does, never for an amount of
// time.
TEST(LimitedProcessTest, EachEndIsSaid) {
    LimitedWorker worker(behave, 64, size_t{1} << 20);
    // Each limit far beyond what the calls that are to finish take, on a busy machine too (and the sanitizer's report
    // of the allocation it refuses); the clock's far beyond the processor time's, and for the call that waits the
    // other way round, so that each limit is reached however busy the machine.
    const CallLimits limits{std::chrono::seconds(30), std::chrono::hours(1)};
    const CallLimits timeLimits{std::chrono::milliseconds(500), std::chrono::hours(1)};
    const CallLimits clockLimits{std::chrono::hours(1), std::chrono::seconds(1)};
    const struct {
        const char *call;
        std::string answer;
        CallLimits limits;
    } cases[]{
        {"finish", "", limits},
        {"fail", "", limits},
        {"out of memory", "needed more than 64 MiB", limits},
        {"allocate without end", "needed more than 64 MiB", limits},
        {"work without end", "did not finish within 0.5 s of processor time", timeLimits},
        // Waited for twice: a worker that waits is replaced once.
        {"wait without end", "did not finish within 1 s", clockLimits},
        {"signal", "ended by SIGUSR1", limits},
        {"exit", "ended with status 3", limits},
    };
    for (const auto &item : cases) {
        SCOPED_TRACE(item.call);
        const std::expected<void, std::string> result = worker.run(item.call, item.limits);
        const std::string answer = result ? std::string() : result.error();
#if defined(__SANITIZE_ADDRESS__)
        // The sanitizer's allocator ends the process where the allocation would fail, as its options say.
        if (item.answer.starts_with("needed") && answer.starts_with("ended ")) {
            continue;
        }
#endif
        EXPECT_EQ(answer, item.answer);
        // After any end, the next call is served.
        EXPECT_EQ(worker.run("finish", limits), (std::expected<void, std::string>{}));
    }
}

// Sound calls are served by one worker; the worker ends with its owner.
TEST(LimitedProcessTest, OneWorkerServesTheCallsAndEndsWithItsOwner) {
    {
        LimitedWorker worker(behave, 64, size_t{1} << 20);
        const CallLimits limits{std::chrono::seconds(30), std::chrono::hours(1)};
        ASSERT_TRUE(worker.run("finish", limits).has_value());
        const std::string first = children();
        EXPECT_NE(first, "");
        for (const char *call : {"fail", "finish", "fail"}) {
            EXPECT_TRUE(worker.run(call, limits).has_value()) << call;
        }
        EXPECT_EQ(children(), first);
        // The text last finished is answered again without asking the worker, here one ended from outside, which
        // the next call finds, and the one after it replaces.
        ASSERT_EQ(::kill(std::stoi(first), SIGKILL), 0);
        EXPECT_TRUE(worker.run("fail", limits).has_value());
        EXPECT_EQ(worker.run("finish", limits), (std::expected<void, std::string>{std::unexpect, "ended by SIGKILL"}));
        EXPECT_TRUE(worker.run("finish", limits).has_value());
    }
    EXPECT_EQ(children(), "");
}

// A stop asked for before the call, or while the worker runs it (a shutdown), ends the wait at once.
TEST(LimitedProcessTest, StopEndsTheWorkerAtOnce) {
    const int stop = ::eventfd(0, EFD_CLOEXEC);
    ASSERT_GE(stop, 0);
    LimitedWorker worker(behave, 64, size_t{1} << 20);
    const CallLimits limits{std::chrono::hours(1), std::chrono::hours(1), stop};
    std::expected<void, std::string> result;
    std::thread waiting([&] { result = worker.run("wait without end", limits); });
    while (children().empty()) {
        std::this_thread::yield();
    }
    const uint64_t one = 1;
    ASSERT_EQ(::write(stop, &one, sizeof(one)), static_cast<ssize_t>(sizeof(one)));
    waiting.join();
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), "was ended: the runtime is shutting down");
    EXPECT_EQ(children(), "");

    const std::expected<void, std::string> after = worker.run("finish", limits);
    ASSERT_FALSE(after.has_value());
    EXPECT_EQ(after.error(), "was ended: the runtime is shutting down");
    EXPECT_EQ(children(), "");
    ::close(stop);
}

} // namespace
