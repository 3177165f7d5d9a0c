#pragma once

// Looking for something that another thread is about to do, for a few microseconds, before going to sleep on it:
// when it comes that soon, neither side makes a system call (no sleep here, no wake-up there).

#include <chrono>
#include <thread>

namespace ek {

// True as soon as `done()` holds, false once `duration` has passed without it.
template <typename Done>
bool spinBriefly(std::chrono::steady_clock::duration duration, const Done &done) {
    const auto deadline = std::chrono::steady_clock::now() + duration;
    for (unsigned round = 1;; round++) {
        if (done()) {
            return true;
        }
#if defined(__x86_64__) || defined(__i386__)
        __builtin_ia32_pause();
#else
        std::this_thread::yield();
#endif
        if ((round % 64) == 0 && std::chrono::steady_clock::now() >= deadline) {
            return false;
        }
    }
}

} // namespace ek
