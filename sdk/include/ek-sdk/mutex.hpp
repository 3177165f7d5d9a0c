#pragma once

// A std::mutex that Clang's thread-safety analysis knows (docs/locking.md): data a Mutex guards is marked
// `EK_GUARDED_BY(mutex)`, functions that need it held `EK_REQUIRES(mutex)`, and scripts/check-thread-safety.sh
// checks every use. MutexLock holds it for a scope and waits on condition variables with it.

#include "ek-sdk/thread_annotations.hpp"

#include <chrono>
#include <condition_variable>
#include <mutex>

namespace ek {

class EK_CAPABILITY("mutex") Mutex {
public:
    Mutex() = default;
    Mutex(const Mutex &) = delete;
    Mutex &operator=(const Mutex &) = delete;

    void lock() EK_ACQUIRE() { mutex_.lock(); }
    void unlock() EK_RELEASE() { mutex_.unlock(); }
    bool try_lock() EK_TRY_ACQUIRE(true) { return mutex_.try_lock(); }

    // Tells the analysis that the caller holds the mutex where it cannot see it (a callback run under it).
    void assertHeld() const EK_ASSERT_CAPABILITY(this) {}

private:
    friend class MutexLock;
    std::mutex mutex_;
};

// Holds a Mutex from construction to destruction. A condition-variable wait gives it up while it sleeps; the
// predicate runs with it held, so a predicate that reads guarded data says so: `[&]() EK_REQUIRES(mutex) {...}`.
class EK_SCOPED_CAPABILITY MutexLock {
public:
    explicit MutexLock(Mutex &mutex) EK_ACQUIRE(mutex) : lock_(mutex.mutex_) {}
    ~MutexLock() EK_RELEASE() = default;

    MutexLock(const MutexLock &) = delete;
    MutexLock &operator=(const MutexLock &) = delete;

    template <typename Predicate>
    void wait(std::condition_variable &condition, Predicate ready) EK_NO_THREAD_SAFETY_ANALYSIS {
        condition.wait(lock_, ready);
    }

    // False when the time ran out with `ready` still false.
    template <typename Rep, typename Period, typename Predicate>
    bool waitFor(std::condition_variable &condition, std::chrono::duration<Rep, Period> timeout,
                 Predicate ready) EK_NO_THREAD_SAFETY_ANALYSIS {
        return condition.wait_for(lock_, timeout, ready);
    }

    template <typename Clock, typename Duration, typename Predicate>
    bool waitUntil(std::condition_variable &condition, std::chrono::time_point<Clock, Duration> deadline,
                   Predicate ready) EK_NO_THREAD_SAFETY_ANALYSIS {
        return condition.wait_until(lock_, deadline, ready);
    }

    // One wait without a predicate, for loops that look at more than one condition between wake-ups.
    template <typename Rep, typename Period>
    std::cv_status waitFor(std::condition_variable &condition,
                           std::chrono::duration<Rep, Period> timeout) EK_NO_THREAD_SAFETY_ANALYSIS {
        return condition.wait_for(lock_, timeout);
    }

private:
    std::unique_lock<std::mutex> lock_;
};

} // namespace ek
