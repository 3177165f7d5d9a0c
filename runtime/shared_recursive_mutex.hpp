#pragma once

// A reader/writer lock whose write side its owning thread may take again and again, and on
// which the owner may also take the read side; usable with std::unique_lock and
// std::shared_lock.
//
// The platform lock prefers writers: once a writer waits, new readers queue behind it, so a
// steady stream of readers cannot starve module start, stop and relinking. The price is that
// the read side is not re-entrant for threads other than the owner: a reader that asks for
// the read side again while a writer waits waits for ever. A thread holding only the read
// side must not ask for the write side either.
//
// WriteLock and ReadLock (ek-sdk/mutex.hpp) hold one side for a scope; unlike std::unique_lock and
// std::shared_lock, Clang's thread-safety analysis knows what they hold.

#include "ek-sdk/mutex.hpp"
#include "ek-sdk/thread_annotations.hpp"

#include <pthread.h>

#include <atomic>
#include <cerrno>
#include <cstddef>
#include <mutex>
#include <stdexcept>
#include <system_error>
#include <thread>

namespace ek {

class EK_CAPABILITY("mutex") shared_recursive_mutex {
public:
    shared_recursive_mutex() noexcept = default;

    shared_recursive_mutex(const shared_recursive_mutex &) = delete;
    shared_recursive_mutex &operator=(const shared_recursive_mutex &) = delete;

    // Throws std::system_error (EDEADLK) when the platform reports a deadlock.
    void lock() EK_ACQUIRE() {
        if (isOwner()) {
            recursionCount++;
            return;
        }
        if (const int error = pthread_rwlock_wrlock(&rwLock); error != 0) {
            throw std::system_error(error, std::generic_category());
        }
        becomeOwner();
    }

    bool try_lock() noexcept EK_TRY_ACQUIRE(true) {
        if (isOwner()) {
            recursionCount++;
            return true;
        }
        if (pthread_rwlock_trywrlock(&rwLock) != 0) {
            return false;
        }
        becomeOwner();
        return true;
    }

    void unlock() EK_RELEASE() {
        if (!isOwner()) {
            throw std::runtime_error("Call to shared_recursive_mutex::unlock() not from lock owner.");
        }
        if (recursionCount > 1) {
            recursionCount--;
            return;
        }
        owner.exchange(std::thread::id{});
        recursionCount = 0;
        pthread_rwlock_unlock(&rwLock);
    }

    // The owner's read access is one more level of its write access and touches no platform lock.
    void lock_shared() EK_ACQUIRE_SHARED() {
        if (isOwner()) {
            recursionCount++;
            return;
        }
        int error = 0;
        do {
            error = pthread_rwlock_rdlock(&rwLock);
        } while (error == EAGAIN); // too many readers at this instant
        if (error != 0) {
            throw std::system_error(error, std::generic_category());
        }
    }

    bool try_lock_shared() noexcept EK_TRY_ACQUIRE_SHARED(true) {
        if (isOwner()) {
            recursionCount++;
            return true;
        }
        return pthread_rwlock_tryrdlock(&rwLock) == 0;
    }

    void unlock_shared() EK_RELEASE_SHARED() {
        if (!isOwner()) {
            pthread_rwlock_unlock(&rwLock);
            return;
        }
        // The owner's last level is a write level: it goes back through unlock().
        if (recursionCount == 1) {
            throw std::runtime_error("Too many calls to shared_recursive_mutex::unlock_shared() from lock owner.");
        }
        recursionCount--;
    }

    // For code that runs under the write side taken elsewhere (deferred requests): checks that the
    // calling thread owns it, and tells the analysis so.
    void assertHeld() const EK_ASSERT_CAPABILITY(this) {
        if (!isOwner()) {
            throw std::logic_error("The global lock is not held by this thread.");
        }
    }

private:
    // Only the calling thread itself can make `owner` equal to its own id, so this answer is
    // reliable for the caller without holding anything.
    bool isOwner() const noexcept { return owner.load() == std::this_thread::get_id(); }

    void becomeOwner() noexcept {
        owner.exchange(std::this_thread::get_id());
        recursionCount = 1;
    }

    pthread_rwlock_t rwLock = PTHREAD_RWLOCK_WRITER_NONRECURSIVE_INITIALIZER_NP;
    std::atomic<std::thread::id> owner{};
    // Write and read levels of the owner together; changed by the owner only.
    std::size_t recursionCount = 0;
};

} // namespace ek
