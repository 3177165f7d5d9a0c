#pragma once

// A token bucket that limits how often a measured figure is written into the tree: every
// attribute write notifies listeners and may reach clients, while measurements come at
// whatever rate the module runs.

#include <algorithm>
#include <chrono>

namespace ek {

class PublishLimiter {
public:
    using Clock = std::chrono::steady_clock;

    // Starts full. With capacity 1 it allows no burst: one grant per 1 / rate milliseconds.
    explicit PublishLimiter(const float tokensPerMillisecond, const float capacity = 1.0F,
                            const Clock::time_point now = Clock::now()) noexcept
        : rate(tokensPerMillisecond), capacity(capacity), tokens(capacity), lastCheck(now) {}

    // Credits the whole milliseconds elapsed since the last check, capped at the capacity, and
    // grants when a token is there, taking it. The fraction of a millisecond not yet credited
    // is kept for the next check: dropping it would never credit anything to a caller that
    // checks more often than once per millisecond (a module cycling faster than 1 kHz), and
    // its figures would freeze.
    bool check(const Clock::time_point now = Clock::now()) noexcept {
        const auto elapsed = std::chrono::floor<std::chrono::milliseconds>(now - lastCheck);
        if (elapsed.count() > 0) {
            tokens = std::min(capacity, tokens + static_cast<float>(elapsed.count()) * rate);
            lastCheck += elapsed;
        }
        if (tokens >= 1.0F) {
            tokens -= 1.0F;
            return true;
        }
        return false;
    }

private:
    float rate;
    float capacity;
    float tokens;
    Clock::time_point lastCheck;
};

} // namespace ek
