#pragma once

// Bounds ek-runtime's shutdown: whatever a module does (an init, run, config or exit call that never returns, a thread
// that cannot be joined), a shutdown that has begun ends the process. The watch exists from start-up on and idles
// until the shutdown begins, which the signal handler and the listener of `running` announce the moment they clear the
// running flag, before anything that could wait for a lock. From then on, a shutdown that finishes no step and makes
// no progress for its limit logs an ERROR naming each module not removed yet and ends the process with status 1 at
// once. A signal that arrives again is an order to give up only on what still holds the shutdown up: it logs an ERROR
// naming each module whose creation or stop has not ended and ends the process with status 1; when there is none, the
// shutdown goes on as the first signal asked. A signal within SAME_REQUEST_WINDOW of the first one is the same request
// (`timeout` and process managers send one to the process and one to its group), whatever state the shutdown is in.
// The runtime never destroys its watch, so the exit handlers and static destructors that run after the last step are
// bounded too. A module asked to stop finishes only the run in hand and drops what is queued; one that still drains
// (forced off by its source before the shutdown asked it to stop) makes progress with each run call. Recordings
// written so far stay readable (a reader rebuilds a table that is missing).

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
    // Measured from the delivery of the first signal: the two signals `timeout` sends come microseconds apart, a
    // person's second Ctrl-C comes later.
    static constexpr std::chrono::seconds SAME_REQUEST_WINDOW{1};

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

    // From a signal handler (async-signal-safe): the first signal of the process began the shutdown (begin() as
    // well), and the window of the same request counts from now.
    static void beginOnSignal() noexcept;

    // From a signal handler (async-signal-safe): a signal arrived while the shutdown was already under way.
    static void signalAgain() noexcept;

    // Work done within a step still under way, such as a run call of a draining module; any thread, any time,
    // lock-free. The watch looks at it at least once a second.
    static void noteProgress() noexcept;

    // The modules the watch names: from the start of a module's creation to the end of its removal. Kept apart from
    // the module map, since the stuck module may hold the map's lock. The lock taken here is a leaf.
    static void moduleAdded(const std::string &name);
    static void moduleRemoved(const std::string &name);
    // What a module does meanwhile: its creation (from moduleAdded on) has ended; a start began; the stop (or the
    // failed start) that ends it has ended. A module created and not started, or whose stop has ended, holds nothing
    // up.
    static void moduleCreated(const std::string &name);
    static void moduleStarts(const std::string &name);
    static void moduleStopped(const std::string &name);
    // In ascending order.
    static std::vector<std::string> modulesNotRemoved();
    // Those whose creation or stop has not ended, in ascending order.
    static std::vector<std::string> modulesAtWork();

private:
    void watch();
    // A signal arrived again: ends the process when modules still hold the shutdown up.
    void signalledAgain();
    [[noreturn]] static void endProcess(const char *reason, const std::vector<std::string> &running);

    std::chrono::milliseconds stallLimit_;
    Mutex mutex_;
    uint64_t steps_ EK_GUARDED_BY(mutex_) = 0;
    bool done_ EK_GUARDED_BY(mutex_) = false;
    std::thread thread_;
};

} // namespace ek
