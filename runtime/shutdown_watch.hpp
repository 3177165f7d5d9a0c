#pragma once

// Bounds ek-runtime's shutdown: a module whose run call never returns must not keep the process alive for ever.
// While a watch exists, a signal that arrives again, or a shutdown that finishes no step and makes no progress for
// STALL_LIMIT, logs an ERROR naming each module still running and ends the process with status 1 at once. A module
// that drains its queues at its stop makes progress with each run call: a recorder writing a long backlog is not a
// stalled one. Recordings written so far stay readable (a reader rebuilds a table that is missing).

#include "ek-sdk/mutex.hpp"
#include "ek-sdk/thread_annotations.hpp"

#include <chrono>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

namespace ek {

class ShutdownWatch {
public:
    static constexpr std::chrono::seconds STALL_LIMIT{30};

    // Starts the watch's thread; a signal that arrived again before takes effect at once. The modules running at the
    // start are named if the watch ends the process before the first step.
    explicit ShutdownWatch(std::chrono::milliseconds stallLimit = STALL_LIMIT,
                           std::vector<std::string> modulesRunning = {});
    // The shutdown is complete: ends the watch's thread.
    ~ShutdownWatch();

    ShutdownWatch(const ShutdownWatch &) = delete;
    ShutdownWatch &operator=(const ShutdownWatch &) = delete;

    // A step finished; the modules still to stop are named if the watch ends the process.
    void stepDone(std::vector<std::string> modulesRunning);

    // From a signal handler (async-signal-safe): a signal arrived while the shutdown was already under way.
    static void signalAgain() noexcept;

    // Work done within a step still under way, such as a run call of a draining module; any thread, any time,
    // lock-free. The watch looks at it at least once a second.
    static void noteProgress() noexcept;

private:
    void watch();
    [[noreturn]] void endProcess(const char *reason);

    std::chrono::milliseconds stallLimit_;
    Mutex mutex_;
    uint64_t steps_ EK_GUARDED_BY(mutex_) = 0;
    std::vector<std::string> modulesRunning_ EK_GUARDED_BY(mutex_);
    bool done_ EK_GUARDED_BY(mutex_) = false;
    std::thread thread_;
};

} // namespace ek
