#pragma once

// How much stack a recursive reader uses per level of the document it reads, as this build compiled it and the
// libraries it links use it: the tests hold it to what the product gives the reader (ek-sdk/recursive_reader.hpp).

#include <gtest/gtest.h>

#include <pthread.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace ek::test {

namespace stack_use_detail {

inline void *runCall(void *call) {
    (*static_cast<const std::function<void()> *>(call))();
    return nullptr;
}

} // namespace stack_use_detail

// The most stack `call` used, to the page: run on a thread of its own whose stack of `size` bytes is fresh memory, of
// which only the pages the thread touched are in memory. Nothing when no such thread could be made.
inline std::optional<size_t> stackUsed(size_t size, const std::function<void()> &call) {
    const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    size = (size + page - 1) / page * page;
    void *stack = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (stack == MAP_FAILED) {
        return std::nullopt;
    }
    pthread_attr_t attributes;
    pthread_attr_init(&attributes);
    pthread_attr_setstack(&attributes, stack, size);
    pthread_t thread;
    const bool ran = pthread_create(&thread, &attributes, stack_use_detail::runCall,
                                    const_cast<std::function<void()> *>(&call)) == 0;
    pthread_attr_destroy(&attributes);
    std::optional<size_t> used;
    std::vector<unsigned char> resident(size / page);
    if (ran && pthread_join(thread, nullptr) == 0 && mincore(stack, size, resident.data()) == 0) {
        const auto lowest =
            std::ranges::find_if(resident, [](unsigned char pageState) { return (pageState & 1) != 0; });
        used = static_cast<size_t>(resident.end() - lowest) * page;
    }
    munmap(stack, size);
    return used;
}

// The stack `read` uses per level of the documents `document` makes, measured between two depths deep enough for
// the levels to outweigh all else, each on a stack far larger than a reader needs for them.
inline double stackPerLevel(const std::function<std::string(size_t levels)> &document,
                            const std::function<void(const std::string &)> &read) {
    constexpr size_t STACK = size_t{1} << 30;
    constexpr size_t SHALLOW = 1000;
    constexpr size_t DEEP = 3000;
    const std::string shallow = document(SHALLOW);
    const std::string deep = document(DEEP);
    const std::optional<size_t> shallowUse = stackUsed(STACK, [&] { read(shallow); });
    const std::optional<size_t> deepUse = stackUsed(STACK, [&] { read(deep); });
    EXPECT_TRUE(shallowUse && deepUse) << "no thread with a stack of " << STACK << " bytes";
    if (!shallowUse || !deepUse || *deepUse < *shallowUse) {
        return 0;
    }
    return static_cast<double>(*deepUse - *shallowUse) / static_cast<double>(DEEP - SHALLOW);
}

} // namespace ek::test
