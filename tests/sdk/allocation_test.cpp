// Every packet statistic goes through an INT put, so the put and get of an INT attribute
// without listeners must not allocate (keys longer than short-string storage included).
// Allocations are counted through the sanitizer allocator's hooks of the test build.

#include "config_fixture.hpp"

#include "ek-sdk/config_node.h"

#include <gtest/gtest.h>

#include <atomic>

#if defined(__SANITIZE_ADDRESS__)
#define EK_COUNT_ALLOCATIONS 1
// From the sanitizer runtime (its header is not installed with the compiler here).
extern "C" int __sanitizer_install_malloc_and_free_hooks(void (*mallocHook)(const volatile void *, size_t),
                                                         void (*freeHook)(const volatile void *));
#endif

namespace {

#if defined(EK_COUNT_ALLOCATIONS)
thread_local bool counting = false;
std::atomic<size_t> allocations{0};

void countAllocation(const volatile void *, size_t) {
    if (counting) {
        allocations++;
    }
}

void ignoreFree(const volatile void *) {}
#endif

class AllocationTest : public ek::test::ConfigFixture {};

TEST_F(AllocationTest, IntPutAndGetWithoutListenersDoNotAllocate) {
#if defined(EK_COUNT_ALLOCATIONS)
    static const bool hooked = __sanitizer_install_malloc_and_free_hooks(&countAllocation, &ignoreFree) != 0;
    ASSERT_TRUE(hooked);

    ekConfigNode node = ekConfigTreeGetNode(tree(), "/mainloop/module/statistics/");
    const char *key = "dataPacketsPerSecondIn"; // longer than std::string keeps inline
    ekConfigNodeCreateInt(node, key, 0, 0, 1000000, 0, "Packets per second.");

    counting = true;
    allocations = 0;
    int32_t sum = 0;
    for (int32_t i = 1; i <= 100; i++) {
        ekConfigNodePutInt(node, key, i);
        sum += ekConfigNodeGetInt(node, key);
    }
    counting = false;

    EXPECT_EQ(allocations.load(), 0U);
    EXPECT_EQ(sum, 5050);
#else
    GTEST_SKIP() << "allocations are counted in the AddressSanitizer build";
#endif
}

} // namespace
