#pragma once

// Error lines of several kinds about a stream from outside, each kind kept out of a flood by its own
// ek::RepeatedMessage: the first line of a kind is logged as it is, later ones are counted and reported with the
// latest text at most once per interval. A kind is what the lines have in common (a format, a text without its
// numbers); the text is the line of this occurrence. One instance per thread that reports.

#include "ek-sdk/rate_limiter.hpp"
#include "ek-sdk/repeated_message.hpp"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ek::io::camera {

class RepeatedLines {
public:
    static constexpr int64_t REPORT_INTERVAL_MILLISECONDS = 1000;
    // Kinds beyond this many are counted with the last one: a stream can mix lines into more kinds than a log wants.
    static constexpr size_t MAX_KINDS = 32;

    // Before the first line; tests pass their own clock.
    void setClock(const RateLimiter::Clock clock) noexcept { clock_ = clock; }

    // Counts one line of `kind` and returns what to log now, if anything.
    std::optional<std::string> occur(const std::string_view kind, const std::string_view text) {
        Kind &entry = find(kind);
        // Kept for the summary; assigned into the capacity the kind has, so a flood allocates nothing per line.
        entry.lastText.assign(text);
        return entry.counter.occur(entry.lastText);
    }

    // Hands the summary of every kind that came again since its last report to `emit` (when the stream ends).
    template <typename Emit>
    void flush(Emit &&emit) {
        for (Kind &entry : kinds_) {
            if (std::optional<std::string> line = entry.counter.flush(entry.lastText)) {
                emit(*line);
            }
        }
    }

    // A text's kind when its values are written into it: the text without its digits.
    static std::string withoutDigits(const std::string_view text) {
        std::string kind;
        kind.reserve(text.size());
        for (const char c : text) {
            if (c < '0' || c > '9') {
                kind.push_back(c);
            }
        }
        return kind;
    }

private:
    struct Kind {
        std::string key;
        RepeatedMessage counter;
        std::string lastText;
    };

    Kind &find(const std::string_view kind) {
        for (Kind &entry : kinds_) {
            if (entry.key == kind) {
                return entry;
            }
        }
        if (kinds_.size() == MAX_KINDS) {
            return kinds_.back();
        }
        return kinds_.emplace_back(Kind{std::string(kind), RepeatedMessage(REPORT_INTERVAL_MILLISECONDS, clock_), {}});
    }

    RateLimiter::Clock clock_ = &RateLimiter::steadyNanoseconds;
    std::vector<Kind> kinds_;
};

} // namespace ek::io::camera
