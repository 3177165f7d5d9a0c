#pragma once

// Test support for stress tests whose threads might deadlock: a watchdog that ends the process when the work stops
// making progress. Threads waiting on each other for good cannot be joined, and a report with a hard stop beats a
// hanging test run. It measures no rate: a slow machine makes the work slow, and only work that stands still for
// the whole limit counts as stuck.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <utility>

namespace ek::test {

class StressWatchdog {
public:
    // `progress` counts the work done so far, by any thread; it is read from the watchdog's thread.
    StressWatchdog(std::string name, std::function<uint64_t()> progress, std::chrono::seconds stuckAfter)
        : name_(std::move(name)), progress_(std::move(progress)), stuckAfter_(stuckAfter),
          thread_([this] { watch(); }) {}

    StressWatchdog(const StressWatchdog &) = delete;
    StressWatchdog &operator=(const StressWatchdog &) = delete;

    // The work has ended: the watch ends with it.
    ~StressWatchdog() {
        {
            std::lock_guard lock(mutex_);
            done_ = true;
        }
        doneSignal_.notify_one();
        thread_.join();
    }

private:
    void watch() {
        std::unique_lock lock(mutex_);
        uint64_t seen = progress_();
        while (!doneSignal_.wait_for(lock, stuckAfter_, [this] { return done_; })) {
            const uint64_t now = progress_();
            if (now == seen) {
                std::fprintf(stderr, "%s: no progress for %lld s, deadlock\n", name_.c_str(),
                             static_cast<long long>(stuckAfter_.count()));
                std::abort();
            }
            seen = now;
        }
    }

    const std::string name_;
    const std::function<uint64_t()> progress_;
    const std::chrono::seconds stuckAfter_;
    std::mutex mutex_;
    std::condition_variable doneSignal_;
    bool done_ = false;
    // Last: started once everything it reads is made.
    std::thread thread_;
};

} // namespace ek::test
