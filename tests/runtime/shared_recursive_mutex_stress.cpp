#include "shared_recursive_mutex.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <random>
#include <shared_mutex>
#include <thread>
#include <vector>

namespace {

// Writers nest write and read levels, readers and try_lock users come and go; the guarded
// pair is plain data, so any overlap of a writer with anyone shows up as a broken pair here
// and as a race under ThreadSanitizer.
TEST(SharedRecursiveMutexStress, WritersExcludeEveryoneAcrossNestedLevels) {
    constexpr int THREADS = 6;
    constexpr int ITERATIONS = 20000;
    ek::shared_recursive_mutex mutex;
    long first = 0;
    long second = 0;
    std::atomic<long> writes{0};
    std::atomic<int> broken{0};

    std::vector<std::thread> threads;
    for (int t = 0; t < THREADS; t++) {
        threads.emplace_back([&, t] {
            std::mt19937 random(static_cast<unsigned>(t));
            for (int i = 0; i < ITERATIONS; i++) {
                switch (random() % 4) {
                case 0: {
                    std::unique_lock outer(mutex);
                    first++;
                    {
                        std::unique_lock inner(mutex);
                        std::shared_lock read(mutex);
                        second++;
                    }
                    broken += (first != second) ? 1 : 0;
                    writes++;
                    break;
                }
                case 1:
                    if (mutex.try_lock()) {
                        first++;
                        second++;
                        writes++;
                        mutex.unlock();
                    }
                    break;
                default: {
                    std::shared_lock read(mutex);
                    broken += (first != second) ? 1 : 0;
                    break;
                }
                }
            }
        });
    }
    for (std::thread &thread : threads) {
        thread.join();
    }
    EXPECT_EQ(broken, 0);
    EXPECT_EQ(first, writes);
    EXPECT_EQ(second, writes);
}

} // namespace
