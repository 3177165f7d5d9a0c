// Lock order: mutex_ is a leaf; the watch thread releases it before it logs.

#include "shutdown_watch.hpp"

#include "ek-sdk/log.hpp"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <utility>

namespace ek {

namespace {

// What the signal handler may touch: lock-free atomics and a write to an event descriptor that wakes the watch.
std::atomic<bool> glSignalledAgain{false};
std::atomic<int> glWakeFd{-1};
static_assert(std::atomic<bool>::is_always_lock_free && std::atomic<int>::is_always_lock_free);

// Progress within steps, counted without waking the watch: it looks at the count at least this often.
std::atomic<uint64_t> glProgress{0};
constexpr std::chrono::milliseconds PROGRESS_CHECK{1000};

void wake() noexcept {
    const int fd = glWakeFd.load();
    if (fd >= 0) {
        const uint64_t one = 1;
        const int savedErrno = errno;
        (void)!::write(fd, &one, sizeof(one));
        errno = savedErrno;
    }
}

} // namespace

ShutdownWatch::ShutdownWatch(const std::chrono::milliseconds stallLimit, std::vector<std::string> modulesRunning)
    : stallLimit_(stallLimit), modulesRunning_(std::move(modulesRunning)) {
    // Never closed: a signal handler may be about to write to it at any time until the process ends.
    if (glWakeFd.load() < 0) {
        glWakeFd.store(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC));
    }
    thread_ = std::thread(&ShutdownWatch::watch, this);
}

ShutdownWatch::~ShutdownWatch() {
    {
        MutexLock lock(mutex_);
        done_ = true;
    }
    wake();
    thread_.join();
}

void ShutdownWatch::stepDone(std::vector<std::string> modulesRunning) {
    {
        MutexLock lock(mutex_);
        steps_++;
        modulesRunning_ = std::move(modulesRunning);
    }
    wake();
}

void ShutdownWatch::signalAgain() noexcept {
    glSignalledAgain.store(true);
    wake();
}

void ShutdownWatch::noteProgress() noexcept {
    glProgress.fetch_add(1, std::memory_order_relaxed);
}

void ShutdownWatch::watch() {
    using Clock = std::chrono::steady_clock;
    uint64_t seenSteps = 0;
    uint64_t seenProgress = glProgress.load();
    Clock::time_point deadline = Clock::now() + stallLimit_;
    const int fd = glWakeFd.load();

    for (;;) {
        if (glSignalledAgain.load()) {
            endProcess("a signal arrived again");
        }
        {
            MutexLock lock(mutex_);
            if (done_) {
                return;
            }
            const uint64_t progress = glProgress.load(std::memory_order_relaxed);
            if (steps_ != seenSteps || progress != seenProgress) {
                seenSteps = steps_;
                seenProgress = progress;
                deadline = Clock::now() + stallLimit_;
            }
        }
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
        if (left.count() <= 0) {
            endProcess("no progress in time");
        }

        // Progress is looked at once a second; without an event descriptor, steps and signals are too.
        pollfd wait{fd, POLLIN, 0};
        const int timeout = static_cast<int>(std::min<int64_t>(left.count(), PROGRESS_CHECK.count()));
        if (::poll(&wait, (fd >= 0) ? 1 : 0, timeout) > 0) {
            uint64_t count = 0;
            (void)!::read(fd, &count, sizeof(count));
        }
    }
}

void ShutdownWatch::endProcess(const char *reason) {
    // Every module not removed yet still has its thread. The tree is not asked which of them run: the stuck
    // thread may hold one of its locks.
    std::vector<std::string> running;
    {
        MutexLock lock(mutex_);
        running = modulesRunning_;
    }
    try {
        if (running.empty()) {
            Log(logLevel::ERROR, "Shutdown did not finish ({:s}): ending the process.", reason);
        }
        for (const std::string &name : running) {
            Log(logLevel::ERROR, "Shutdown did not finish ({:s}): module '{:s}' is still running, ending the process.",
                reason, name);
        }
    } catch (...) {
        // The process ends all the same.
    }
    std::fflush(nullptr);
    ::_exit(1);
}

} // namespace ek
