#include "shared_recursive_mutex.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;
using ek::shared_recursive_mutex;

enum class Side { WRITE, READ };

// Whether another thread can take the given side right now (given back at once).
bool freeForOthers(shared_recursive_mutex &mutex, Side side = Side::WRITE) {
    return std::async(std::launch::async,
                      [&mutex, side] {
                          if (side == Side::READ) {
                              const bool taken = mutex.try_lock_shared();
                              if (taken) {
                                  mutex.unlock_shared();
                              }
                              return taken;
                          }
                          const bool taken = mutex.try_lock();
                          if (taken) {
                              mutex.unlock();
                          }
                          return taken;
                      })
        .get();
}

template <typename F>
std::string runtimeErrorOf(F &&call) {
    try {
        call();
    } catch (const std::runtime_error &error) {
        return error.what();
    }
    return "(no exception)";
}

TEST(SharedRecursiveMutexTest, OwnerReentersAndFreesOnlyAtTheLastUnlock) {
    shared_recursive_mutex mutex;
    mutex.lock();
    mutex.lock();
    EXPECT_TRUE(mutex.try_lock());
    mutex.unlock();
    mutex.unlock();
    EXPECT_FALSE(freeForOthers(mutex));
    mutex.unlock();
    EXPECT_TRUE(freeForOthers(mutex));

    // The standard guards nest the same way.
    {
        std::unique_lock outer(mutex);
        std::unique_lock inner(mutex);
        EXPECT_FALSE(freeForOthers(mutex));
    }
    EXPECT_TRUE(freeForOthers(mutex));
}

TEST(SharedRecursiveMutexTest, OwnerMayTakeTheReadSideButGivesTheLastLevelBackAsWrite) {
    shared_recursive_mutex mutex;
    {
        std::unique_lock write(mutex);
        std::shared_lock read(mutex);
        EXPECT_TRUE(mutex.try_lock_shared());
        mutex.unlock_shared();
        EXPECT_FALSE(freeForOthers(mutex));
    }
    EXPECT_TRUE(freeForOthers(mutex));

    mutex.lock();
    EXPECT_EQ(runtimeErrorOf([&] { mutex.unlock_shared(); }),
              "Too many calls to shared_recursive_mutex::unlock_shared() from lock owner.");
    EXPECT_FALSE(freeForOthers(mutex));
    mutex.unlock();
    EXPECT_TRUE(freeForOthers(mutex));
}

TEST(SharedRecursiveMutexTest, UnlockFromAnotherThreadIsRefusedAndTheOwnerKeepsTheLock) {
    shared_recursive_mutex mutex;
    const std::string refused = "Call to shared_recursive_mutex::unlock() not from lock owner.";
    EXPECT_EQ(runtimeErrorOf([&] { mutex.unlock(); }), refused);

    mutex.lock();
    const std::string fromOther =
        std::async(std::launch::async, [&] { return runtimeErrorOf([&] { mutex.unlock(); }); }).get();
    EXPECT_EQ(fromOther, refused);
    EXPECT_FALSE(freeForOthers(mutex));
    mutex.unlock();
    EXPECT_TRUE(freeForOthers(mutex));
}

TEST(SharedRecursiveMutexTest, TryLockFailsAtOnceForOthersAndCountsUpForTheOwner) {
    shared_recursive_mutex mutex;
    mutex.lock();
    // An attempt that waited would wait for good: the owner keeps the lock until the attempt has answered.
    EXPECT_FALSE(freeForOthers(mutex));
    // The failed attempt left the count alone: one unlock frees the lock.
    mutex.unlock();
    EXPECT_TRUE(freeForOthers(mutex));

    mutex.lock();
    EXPECT_TRUE(mutex.try_lock());
    mutex.unlock();
    EXPECT_FALSE(freeForOthers(mutex));
    mutex.unlock();
    EXPECT_TRUE(freeForOthers(mutex));
}

TEST(SharedRecursiveMutexTest, ReadersShareAndAWriterWaitsForAllOfThem) {
    constexpr int READERS = 4;
    shared_recursive_mutex mutex;
    std::atomic<int> holding{0};
    std::atomic<bool> release{false};
    std::vector<std::thread> readers;
    for (int i = 0; i < READERS; i++) {
        readers.emplace_back([&] {
            std::shared_lock read(mutex);
            holding++;
            while (!release) {
                std::this_thread::sleep_for(1ms);
            }
        });
    }
    // All of them inside at once.
    while (holding < READERS) {
        std::this_thread::sleep_for(1ms);
    }

    std::atomic<bool> written{false};
    std::thread writer([&] {
        std::unique_lock write(mutex);
        written = true;
    });
    // The lock prefers writers: once the writer waits, a new reader no longer gets in. The readers still hold it.
    while (freeForOthers(mutex, Side::READ)) {
        std::this_thread::sleep_for(1ms);
    }
    EXPECT_FALSE(written);

    release = true;
    for (std::thread &reader : readers) {
        reader.join();
    }
    writer.join();
    EXPECT_TRUE(written);
}

// Module start, stop and relinking take the write side while packets are committed under the
// read side without pause: the writer must get through.
TEST(SharedRecursiveMutexTest, WriterIsNotStarvedByAStreamOfReaders) {
    constexpr int READERS = 4;
    shared_recursive_mutex mutex;
    std::atomic<bool> stop{false};
    std::atomic<int> reads{0};
    std::vector<std::thread> readers;
    for (int i = 0; i < READERS; i++) {
        readers.emplace_back([&, i] {
            // Staggered, so that at every moment some reader holds the read side.
            std::this_thread::sleep_for(std::chrono::microseconds(500 * i));
            while (!stop) {
                std::shared_lock read(mutex);
                reads++;
                std::this_thread::sleep_for(2ms);
            }
        });
    }
    while (reads < 4 * READERS) {
        std::this_thread::sleep_for(1ms);
    }

    std::atomic<bool> writing{false};
    auto writer = std::async(std::launch::async, [&] {
        writing = true;
        std::unique_lock write(mutex);
        return true;
    });
    while (!writing) {
        std::this_thread::sleep_for(1ms);
    }
    // A starved writer watches the readers take turn after turn; one that the lock lets through waits only for the
    // turns already begun. Counted in turns, not time, so that a slow machine cannot fail it.
    const int before = reads;
    bool through = false;
    while (!(through = writer.wait_for(1ms) == std::future_status::ready) && reads - before < 1000 * READERS) {
    }
    stop = true;
    for (std::thread &reader : readers) {
        reader.join();
    }
    EXPECT_TRUE(through);
    EXPECT_TRUE(writer.get());
}

} // namespace
