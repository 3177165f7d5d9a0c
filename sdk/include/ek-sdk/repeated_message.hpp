#pragma once

// Keeps a flood of one message out of the log: the first occurrence is logged as it is, later ones are counted and
// reported at most once per interval as the same text with the count. Bad input (a corrupt file, a camera sending
// garbage) can repeat a message for every word it holds; the log, and the logger's lock every thread takes, must not
// pay for each of them. One instance per message and per thread that reports it. A module reports through
// ek::RepeatedReport (ek-sdk/repeated_report.hpp) instead, whose count libeksdk keeps by this rule across the module's
// restarts; this class serves as it is where the count belongs to one stream, such as a camera's parser.

#include "ek-sdk/rate_limiter.hpp"

#include <fmt/format.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace ek {

class RepeatedMessage {
public:
    explicit RepeatedMessage(int64_t intervalMilliseconds = 1000,
                             RateLimiter::Clock clock = &RateLimiter::steadyNanoseconds)
        : intervalNanoseconds_(intervalMilliseconds * 1'000'000), clock_(clock) {}

    // Counts one occurrence of `message` and returns the line to log now, if any: the message itself the first time,
    // later the message with how often it came since the last line, once the interval has passed.
    std::optional<std::string> occur(std::string_view message) {
        ++total_;
        ++unreported_;
        const int64_t now = clock_();
        if (total_ > 1 && now - lastReport_ < intervalNanoseconds_) {
            return std::nullopt;
        }
        lastReport_ = now;
        return takeLine(message);
    }

    // The summary of occurrences not yet reported (when the input ends), if there are any.
    std::optional<std::string> flush(std::string_view message) {
        if (unreported_ == 0) {
            return std::nullopt;
        }
        lastReport_ = clock_();
        return takeLine(message);
    }

    // The count of occurrences not yet reported, for a line the caller makes of them itself: none is left to report,
    // and the interval starts anew. 0 when there are none.
    uint64_t takeUnreported() {
        if (unreported_ == 0) {
            return 0;
        }
        lastReport_ = clock_();
        return std::exchange(unreported_, 0);
    }

    [[nodiscard]] uint64_t total() const noexcept { return total_; }

private:
    std::string takeLine(std::string_view message) {
        const uint64_t count = unreported_;
        unreported_ = 0;
        if (total_ == 1) {
            return std::string(message);
        }
        return fmt::format("{} (repeated {} times since the last report, {} in all)", message, count, total_);
    }

    int64_t intervalNanoseconds_;
    RateLimiter::Clock clock_;
    int64_t lastReport_ = 0;
    uint64_t total_ = 0;
    uint64_t unreported_ = 0;
};

} // namespace ek
