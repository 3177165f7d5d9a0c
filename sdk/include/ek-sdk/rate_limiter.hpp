#pragma once

// A token bucket that limits how often an option is written into the tree: a statistic is set
// for every packet, while each tree write notifies listeners and may reach clients.

#include <algorithm>
#include <chrono>
#include <cstdint>

namespace ek {

class RateLimiter {
public:
    // Nanoseconds of a monotonic clock; tests pass their own.
    using Clock = int64_t (*)() noexcept;

    static int64_t steadyNanoseconds() noexcept {
        return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
            .count();
    }

    // Starts full.
    RateLimiter(float tokensPerMillisecond, float capacity, Clock clock = &steadyNanoseconds) noexcept
        : rate(tokensPerMillisecond), capacity(capacity), tokens(capacity), lastTime(clock()), clock(clock) {}

    // Credits the whole milliseconds since the previous check, capped at the capacity, and takes
    // one token when there is one. The fraction of a millisecond not yet credited counts towards
    // the next check: dropping it would never again credit a caller that checks more often than
    // once per millisecond (a module setting a statistic per packet at more than 1 kHz), and its
    // statistic would freeze.
    bool take() noexcept {
        const int64_t now = clock();
        const int64_t elapsedMs = (now - lastTime) / 1'000'000;
        if (elapsedMs > 0) {
            tokens = std::min(capacity, tokens + static_cast<float>(elapsedMs) * rate);
            lastTime += elapsedMs * 1'000'000;
        }
        if (tokens >= 1.0F) {
            tokens -= 1.0F;
            return true;
        }
        return false;
    }

    float rate;
    float capacity;
    float tokens;
    int64_t lastTime;

private:
    Clock clock;
};

} // namespace ek
