#pragma once

// Mutexes that Clang's thread-safety analysis knows (docs/locking.md): data a mutex guards is marked
// `EK_GUARDED_BY(mutex)`, functions that need it held `EK_REQUIRES(mutex)` (`EK_REQUIRES_SHARED` for the read
// side of a reader/writer lock), the order of two locks `EK_ACQUIRED_AFTER` or `EK_ACQUIRED_BEFORE` on a lock's
// declaration, and scripts/check-thread-safety.sh checks every use. Mutex is a std::mutex;
// MutexLock holds it for a scope and waits on condition variables with it. SharedMutex is a std::shared_mutex;
// WriteLock and ReadLock hold one of its sides for a scope (and those of the runtime's global lock).

#include "ek-sdk/thread_annotations.hpp"

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <shared_mutex>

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

// Holds a Mutex from construction to destruction, at the cost of a plain lock and unlock. A condition-variable wait
// gives it up while it sleeps; the predicate runs with it held, so a predicate that reads guarded data says so:
// `[&]() EK_REQUIRES(mutex) {...}`.
class EK_SCOPED_CAPABILITY MutexLock {
public:
    explicit MutexLock(Mutex &mutex) EK_ACQUIRE(mutex) : mutex_(mutex) { mutex_.lock(); }
    ~MutexLock() EK_RELEASE() { mutex_.unlock(); }

    MutexLock(const MutexLock &) = delete;
    MutexLock &operator=(const MutexLock &) = delete;

    template <typename Predicate>
    void wait(std::condition_variable &condition, Predicate ready) EK_NO_THREAD_SAFETY_ANALYSIS {
        Held held(mutex_);
        condition.wait(held.lock, ready);
    }

    // False when the time ran out with `ready` still false.
    template <typename Rep, typename Period, typename Predicate>
    bool waitFor(std::condition_variable &condition, std::chrono::duration<Rep, Period> timeout,
                 Predicate ready) EK_NO_THREAD_SAFETY_ANALYSIS {
        Held held(mutex_);
        return condition.wait_for(held.lock, timeout, ready);
    }

    template <typename Clock, typename Duration, typename Predicate>
    bool waitUntil(std::condition_variable &condition, std::chrono::time_point<Clock, Duration> deadline,
                   Predicate ready) EK_NO_THREAD_SAFETY_ANALYSIS {
        Held held(mutex_);
        return condition.wait_until(held.lock, deadline, ready);
    }

    // One wait without a predicate, for loops that look at more than one condition between wake-ups.
    template <typename Rep, typename Period>
    std::cv_status waitFor(std::condition_variable &condition,
                           std::chrono::duration<Rep, Period> timeout) EK_NO_THREAD_SAFETY_ANALYSIS {
        Held held(mutex_);
        return condition.wait_for(held.lock, timeout);
    }

private:
    // The held mutex as the standard condition variable takes it; a wait hands it back held, and so does this.
    struct Held {
        explicit Held(Mutex &mutex) : lock(mutex.mutex_, std::adopt_lock) {}
        ~Held() { lock.release(); }

        Held(const Held &) = delete;
        Held &operator=(const Held &) = delete;

        std::unique_lock<std::mutex> lock;
    };

    Mutex &mutex_;
};

class EK_CAPABILITY("mutex") SharedMutex {
public:
    SharedMutex() = default;
    SharedMutex(const SharedMutex &) = delete;
    SharedMutex &operator=(const SharedMutex &) = delete;

    void lock() EK_ACQUIRE() { mutex_.lock(); }
    void unlock() EK_RELEASE() { mutex_.unlock(); }
    bool try_lock() EK_TRY_ACQUIRE(true) { return mutex_.try_lock(); }

    void lock_shared() EK_ACQUIRE_SHARED() { mutex_.lock_shared(); }
    void unlock_shared() EK_RELEASE_SHARED() { mutex_.unlock_shared(); }
    bool try_lock_shared() EK_TRY_ACQUIRE_SHARED(true) { return mutex_.try_lock_shared(); }

private:
    std::shared_mutex mutex_;
};

// The write side of a reader/writer lock (SharedMutex, or any type with lock, try_lock and unlock) for a scope;
// released early by unlock(). Built with std::defer_lock it holds nothing until lock() or a try_lock() that
// succeeds (the analysis follows try_lock() when its result is tested).
template <typename M>
class EK_SCOPED_CAPABILITY WriteLock {
public:
    explicit WriteLock(M &mutex) EK_ACQUIRE(mutex) : mutex_(mutex), owns_(true) { mutex_.lock(); }
    WriteLock(M &mutex, std::defer_lock_t) EK_EXCLUDES(mutex) : mutex_(mutex), owns_(false) {}
    ~WriteLock() EK_RELEASE() {
        if (owns_) {
            mutex_.unlock();
        }
    }

    WriteLock(const WriteLock &) = delete;
    WriteLock &operator=(const WriteLock &) = delete;

    bool owns_lock() const noexcept { return owns_; }

    void lock() EK_ACQUIRE() {
        mutex_.lock();
        owns_ = true;
    }
    bool try_lock() EK_TRY_ACQUIRE(true) {
        owns_ = mutex_.try_lock();
        return owns_;
    }
    void unlock() EK_RELEASE() {
        owns_ = false;
        mutex_.unlock();
    }

private:
    M &mutex_;
    bool owns_;
};

// The read side of a reader/writer lock (with lock_shared and unlock_shared) for a scope; released early by
// unlock().
template <typename M>
class EK_SCOPED_CAPABILITY ReadLock {
public:
    explicit ReadLock(M &mutex) EK_ACQUIRE_SHARED(mutex) : mutex_(mutex), owns_(true) { mutex_.lock_shared(); }
    ~ReadLock() EK_RELEASE() {
        if (owns_) {
            mutex_.unlock_shared();
        }
    }

    ReadLock(const ReadLock &) = delete;
    ReadLock &operator=(const ReadLock &) = delete;

    void lock() EK_ACQUIRE_SHARED() {
        mutex_.lock_shared();
        owns_ = true;
    }
    void unlock() EK_RELEASE() {
        owns_ = false;
        mutex_.unlock_shared();
    }

private:
    M &mutex_;
    bool owns_;
};

} // namespace ek
