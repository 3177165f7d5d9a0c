#pragma once

// Bounds ek-runtime's shutdown: whatever a module does (an init, run, config or exit call that never returns, a thread
// that cannot be joined), a shutdown that has begun ends the process. The watch exists from start-up on and idles
// until the shutdown begins, which the signal handler and the listener of `running` announce the moment they clear the
// running flag, before anything that could wait for a lock. From then on, a signal that arrives again, or a shutdown
// that finishes no step and makes no progress for its limit, logs an ERROR naming each module not removed yet and
// ends the process with status 1 at once. The runtime never destroys its watch, so the exit handlers and static
// destructors that run after the last step are bounded too. A module asked to stop finishes only the run in hand and
// drops what is queued; one that still drains (forced off by its source before the shutdown asked it to stop) makes
// progress with each run call. Recordings written so far stay readable (a reader rebuilds a table that is missing).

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

    // Starts the watch's thread, idle until the shutdown begins (at once when it has begun already).
    explicit ShutdownWatch(std::chrono::milliseconds stallLimit = STALL_LIMIT);
    // Ends the watch's thread; only a watch whose shutdown is complete may go.
    ~ShutdownWatch();

    ShutdownWatch(const ShutdownWatch &) = delete;
    ShutdownWatch &operator=(const ShutdownWatch &) = delete;

    // The shutdown begins: the limit counts from now, and module code waiting on the shutdown notice
    // (ek-sdk/shutdown_notice.h) ends its wait. Any thread, and from a signal handler (async-signal-safe); once per
    // process, later calls change nothing.
    static void begin() noexcept;

    // A step of the shutdown finished.
    void stepDone();

    // From a signal handler (async-signal-safe): a signal arrived while the shutdown was already under way.
    static void signalAgain() noexcept;

    // Work done within a step still under way, such as a run call of a draining module; any thread, any time,
    // lock-free. The watch looks at it at least once a second.
    static void noteProgress() noexcept;

    // The modules the watch names: from the start of a module's creation to the end of its removal. Kept apart from
    // the module map, since the stuck module may hold the map's lock. The lock taken here is a leaf.
    static void moduleAdded(const std::string &name);
    static void moduleRemoved(const std::string &name);
    // In ascending order.
    static std::vector<std::string> modulesNotRemoved();

private:
    void watch();
    [[noreturn]] void endProcess(const char *reason);

    std::chrono::milliseconds stallLimit_;
    Mutex mutex_;
    uint64_t steps_ EK_GUARDED_BY(mutex_) = 0;
    bool done_ EK_GUARDED_BY(mutex_) = false;
    std::thread thread_;
};

} // namespace ek
