// Calls in a worker process of its own under limits: each way a call can end comes back as the phrase that says so, a
// call that works or waits without end is ended at its limit, a worker that ends within its answer or answers what it
// may not is told and replaced, requests and answers of any length arrive whole, a request the worker cannot hold is
// skipped to its end so that the next one is answered, callers at once are each answered on their own, a stop asked
// for meanwhile ends a wait at once, and no process is left behind.

#include "child_processes.hpp"

#include "ek-processing/limited_process.hpp"

#include <gtest/gtest.h>

#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <expected>
#include <fstream>
#include <functional>
#include <map>
#include <new>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace {

using ek::CallLimits;
using ek::LimitedWorker;
using ek::limited_process_detail::AnswerHeader;
using Result = std::expected<std::string, std::string>;

// A call's result as a test reads it.
std::string said(const Result &result) {
    return result ? "answered " + *result : "refused: " + result.error();
}

// The processes this one has started and not collected.
std::vector<pid_t> children() {
    return ek::test::childProcesses();
}

const std::vector<pid_t> NONE;

// Waits until the process `child`, ended from outside, is a zombie that its parent has yet to collect.
void awaitEnd(pid_t child) {
    for (std::string state; state != "Z";) {
        std::ifstream stat("/proc/" + std::to_string(child) + "/stat");
        std::string pid;
        std::string name;
        stat >> pid >> name >> state;
        std::this_thread::yield();
    }
}

// The worker's end of its connection, to which a call that misbehaves writes its own answer.
constexpr int CONNECTION = 3;

// Writes the start of an answer as the worker would, then ends the worker as a crash would.
[[noreturn]] void answerAndEnd(const AnswerHeader &header, size_t headerBytes, const std::string &answer) {
    (void)!::write(CONNECTION, &header, headerBytes);
    (void)!::write(CONNECTION, answer.data(), answer.size());
    std::raise(SIGKILL);
    ::_exit(1);
}

// What the worker does with each text: "echo:<text>" answers the text, "answer of <n>" n bytes, and the rest as named.
std::string behave(const std::string &text) {
    if (text.starts_with("echo:")) {
        return text.substr(5);
    }
    if (text.starts_with("answer of ")) {
        return std::string(std::stoul(text.substr(10)), 'a');
    }
    if (text.starts_with("wait for ")) {
        // Until the file named exists, then answers its name.
        while (::access(text.substr(9).c_str(), F_OK) != 0) {
            ::usleep(1000);
        }
        return text.substr(9);
    }
    static const std::map<std::string, std::function<std::string()>> behaviours{
        {"fail", []() -> std::string { throw std::runtime_error("no"); }},
        {"out of memory", []() -> std::string { throw std::bad_alloc(); }},
        {"allocate without end",
         []() -> std::string {
             std::vector<std::vector<char>> blocks;
             for (;;) {
                 blocks.emplace_back(size_t{16} << 20, 1);
             }
         }},
        {"work without end",
         []() -> std::string {
             std::atomic<uint64_t> spin{0};
             for (;;) {
                 spin.fetch_add(1, std::memory_order_relaxed);
             }
         }},
        {"wait without end",
         []() -> std::string {
             ::pause();
             return "";
         }},
        {"signal",
         []() -> std::string {
             std::raise(SIGUSR1);
             return "";
         }},
        {"exit", []() -> std::string { ::_exit(3); }},
        {"end within the answer's header",
         []() -> std::string {
             answerAndEnd({0, 1000}, sizeof(AnswerHeader) / 2, "");
         }},
        {"end within the answer",
         []() -> std::string {
             answerAndEnd({0, 1000}, sizeof(AnswerHeader), "0123456789");
         }},
        // Its own answer, then the one the worker gives.
        {"unknown kind of answer",
         []() -> std::string {
             const AnswerHeader header{7, 0};
             (void)!::write(CONNECTION, &header, sizeof(header));
             return "";
         }},
    };
    return behaviours.at(text)();
}

// Each limit far beyond what the calls that are to finish take, on a busy machine too (and the sanitizer's report of
// the allocation it refuses); the clock's far beyond the processor time's, and for the call that waits the other way
// round, so that each limit is reached however busy the machine.
const CallLimits LIMITS{std::chrono::seconds(30), std::chrono::hours(1)};

// The limits are reached as the machine allows; the test waits for whatever the worker does, never for an amount of
// time. After every end, a call the worker has not answered before is answered: the connection is in step, or the
// worker is replaced.
TEST(LimitedProcessTest, EachEndIsSaid) {
    LimitedWorker worker(behave, 64, size_t{1} << 20, size_t{1} << 20);
    const CallLimits timeLimits{std::chrono::milliseconds(500), std::chrono::hours(1)};
    const CallLimits clockLimits{std::chrono::hours(1), std::chrono::seconds(1)};
    const struct {
        std::string call;
        std::string answer;
        CallLimits limits;
    } cases[]{
        {"echo:finished", "", LIMITS},
        {"fail", "failed (no)", LIMITS},
        {"out of memory", "needed more than 64 MiB", LIMITS},
        {"allocate without end", "needed more than 64 MiB", LIMITS},
        // A text longer than the memory the worker may add, which it skips unread.
        {"echo:" + std::string(size_t{80} << 20, 'x'), "needed more than 64 MiB", LIMITS},
        {"work without end", "did not finish within 0.5 s of processor time", timeLimits},
        // Waited for twice: a worker that waits is replaced once.
        {"wait without end", "did not finish within 1 s", clockLimits},
        {"signal", "ended by SIGUSR1", LIMITS},
        {"exit", "ended with status 3", LIMITS},
        {"end within the answer's header", "ended by SIGKILL", LIMITS},
        {"end within the answer", "ended by SIGKILL", LIMITS},
        {"unknown kind of answer", "gave an answer of an unknown kind (7)", LIMITS},
        {"answer of 1048576", "", LIMITS},
        {"answer of 1048577", "gave an answer of 1048577 bytes, more than the 1048576 it may", LIMITS},
    };
    int served = 0;
    for (const auto &item : cases) {
        SCOPED_TRACE(item.call.substr(0, 40));
        const Result result = worker.run(item.call, item.limits);
        const std::string answer = result ? std::string() : result.error();
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
        // The sanitizer's allocator ends the process where the allocation would fail, as its options say.
        if (item.answer.starts_with("needed") && answer.starts_with("ended ")) {
            continue;
        }
#endif
        EXPECT_EQ(answer, item.answer);
        const std::string next = "served " + std::to_string(served++);
        EXPECT_EQ(said(worker.run("echo:" + next, LIMITS)), "answered " + next);
    }
    EXPECT_EQ(said(worker.run("echo:finished", LIMITS)), "answered finished");
}

// A request the worker cannot hold is read to its end: the same worker answers the next one.
TEST(LimitedProcessTest, ARequestTooLongToHoldIsSkippedToItsEnd) {
    LimitedWorker worker(behave, 16, size_t{1} << 20, size_t{1} << 20);
    // A clock that only a worker out of step with its caller reaches.
    const CallLimits limits{std::chrono::seconds(30), std::chrono::seconds(120)};
    ASSERT_EQ(said(worker.run("echo:first", limits)), "answered first");
    const std::vector<pid_t> first = children();
    EXPECT_EQ(said(worker.run("echo:" + std::string(size_t{40} << 20, 'x'), limits)),
              "refused: needed more than 16 MiB");
    EXPECT_EQ(said(worker.run("echo:second", limits)), "answered second");
    EXPECT_EQ(children(), first);
}

// Requests and answers of every length, far beyond what the connection holds at once, arrive whole and in order.
TEST(LimitedProcessTest, RequestsAndAnswersOfAnyLengthArriveWhole) {
    LimitedWorker worker(behave, 256, size_t{1} << 20, size_t{32} << 20);
    std::mt19937 random(7);
    for (const size_t length : {size_t{0}, size_t{1}, size_t{15}, size_t{16}, size_t{17}, size_t{4095},
                                (size_t{1} << 20) + 3, size_t{24} << 20}) {
        SCOPED_TRACE(length);
        std::string text(length, '\0');
        for (char &c : text) {
            c = static_cast<char>(random());
        }
        // Of a length no message should show.
        EXPECT_TRUE(worker.run("echo:" + text, LIMITS) == Result(text));
    }
}

// Sound calls are served by one worker, which a failed call leaves as it is; the worker ends with its owner.
TEST(LimitedProcessTest, OneWorkerServesTheCallsAndEndsWithItsOwner) {
    {
        LimitedWorker worker(behave, 64, size_t{1} << 20, size_t{1} << 20);
        ASSERT_EQ(said(worker.run("echo:1", LIMITS)), "answered 1");
        const std::vector<pid_t> first = children();
        ASSERT_NE(first, NONE);
        EXPECT_EQ(said(worker.run("fail", LIMITS)), "refused: failed (no)");
        EXPECT_EQ(said(worker.run("echo:2", LIMITS)), "answered 2");
        EXPECT_EQ(children(), first);
        // The text last finished is answered again without asking the worker; one that has ended while idle, here
        // from outside, is replaced.
        ASSERT_EQ(::kill(first[0], SIGKILL), 0);
        awaitEnd(first[0]);
        EXPECT_EQ(said(worker.run("echo:2", LIMITS)), "answered 2");
        EXPECT_EQ(children(), first);
        EXPECT_EQ(said(worker.run("echo:3", LIMITS)), "answered 3");
        EXPECT_NE(children(), first);
        EXPECT_NE(children(), NONE);
    }
    EXPECT_EQ(children(), NONE);
}

// A worker that has ended while idle is collected at the next call, also when it is not the one that call takes: two
// callers at once leave two idle workers, of which the next call takes the last one to finish.
TEST(LimitedProcessTest, AWorkerEndedWhileIdleIsCollectedWhereverItWaits) {
    const std::string release = ::testing::TempDir() + "limited_process_release";
    std::remove(release.c_str());
    {
        LimitedWorker worker(behave, 64, size_t{1} << 20, size_t{1} << 20);
        Result waited;
        std::thread waiting([&] { waited = worker.run("wait for " + release, LIMITS); });
        while (children().empty()) {
            std::this_thread::yield();
        }
        const std::vector<pid_t> busy = children();
        ASSERT_EQ(said(worker.run("echo:beside", LIMITS)), "answered beside");
        std::ofstream(release).put('\n');
        waiting.join();
        ASSERT_EQ(said(waited), "answered " + release);
        std::vector<pid_t> both = children();
        ASSERT_EQ(both.size(), 2U);
        // The worker that answered first waits below the other one.
        const pid_t first = (both[0] == busy[0]) ? both[1] : both[0];
        ASSERT_EQ(::kill(first, SIGKILL), 0);
        awaitEnd(first);
        EXPECT_EQ(said(worker.run("echo:after", LIMITS)), "answered after");
        EXPECT_EQ(children(), busy);
    }
    EXPECT_EQ(children(), NONE);
    std::remove(release.c_str());
}

// Callers at once are each answered on their own, while another caller's call waits without end; that one's stop
// ends its wait at once.
TEST(LimitedProcessTest, CallersAtOnceAreAnsweredOnTheirOwn) {
    const int stop = ::eventfd(0, EFD_CLOEXEC);
    ASSERT_GE(stop, 0);
    LimitedWorker worker(behave, 64, size_t{1} << 20, size_t{1} << 20);
    Result waited;
    std::thread waiting([&] {
        waited = worker.run("wait without end", {std::chrono::hours(1), std::chrono::hours(1), stop});
    });

    constexpr int CALLERS = 4;
    constexpr int CALLS = 10;
    // A worker forked while another caller's thread held a lock of the sanitizers' allocator waits for ever; the
    // clock's deadline replaces it, as it does for the runtime's calls, so the clock here is finite. The texts stay
    // within the allocator's small sizes, whose locks are held the least.
    const CallLimits limits{LIMITS.time, std::chrono::seconds(20)};
    std::vector<int> wrong(CALLERS, 0);
    std::vector<std::thread> callers;
    for (int caller = 0; caller < CALLERS; caller++) {
        callers.emplace_back([&, caller] {
            for (int call = 0; call < CALLS; call++) {
                // Of several lengths, so that one caller's answer cannot pass for another's.
                const std::string text = std::to_string(caller) + "." + std::to_string(call) +
                                         std::string(static_cast<size_t>(caller * 7'000 + call), '.');
                wrong[caller] += (worker.run("echo:" + text, limits) == Result(text)) ? 0 : 1;
            }
        });
    }
    for (std::thread &caller : callers) {
        caller.join();
    }
    EXPECT_EQ(wrong, std::vector<int>(CALLERS, 0));

    const uint64_t one = 1;
    ASSERT_EQ(::write(stop, &one, sizeof(one)), static_cast<ssize_t>(sizeof(one)));
    waiting.join();
    EXPECT_EQ(said(waited), "refused: was ended: the runtime is shutting down");
    ::close(stop);
}

// A stop asked for while the worker runs the call, or before the call, ends the wait at once, and the worker: the
// runtime's shutdown, which a descriptor tells, as the stop of the module that calls, which the call asks for.
TEST(LimitedProcessTest, StopEndsTheWorkerAtOnce) {
    const int shutdown = ::eventfd(0, EFD_CLOEXEC);
    ASSERT_GE(shutdown, 0);
    std::atomic<bool> moduleStop{false};
    const struct {
        const char *stop;
        CallLimits limits;
        std::function<void()> ask;
        std::string reason;
    } cases[]{
        {"the runtime's shutdown",
         {std::chrono::hours(1), std::chrono::hours(1), shutdown},
         [shutdown] {
             const uint64_t one = 1;
             ASSERT_EQ(::write(shutdown, &one, sizeof(one)), static_cast<ssize_t>(sizeof(one)));
         },
         "was ended: the runtime is shutting down"},
        {"the module's stop",
         {std::chrono::hours(1), std::chrono::hours(1), -1, [&moduleStop] { return moduleStop.load(); }},
         [&moduleStop] { moduleStop = true; },
         "was ended: the module is stopping"},
    };
    for (const auto &item : cases) {
        SCOPED_TRACE(item.stop);
        LimitedWorker worker(behave, 64, size_t{1} << 20, size_t{1} << 20);
        Result result;
        std::thread waiting([&] { result = worker.run("wait without end", item.limits); });
        while (children().empty()) {
            std::this_thread::yield();
        }
        item.ask();
        waiting.join();
        EXPECT_EQ(said(result), "refused: " + item.reason);
        EXPECT_EQ(children(), NONE);

        EXPECT_EQ(said(worker.run("echo:after", item.limits)), "refused: " + item.reason);
        EXPECT_EQ(children(), NONE);
    }
    ::close(shutdown);
}

} // namespace
