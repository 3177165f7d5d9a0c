#pragma once

// `ek::RepeatedLog`: one message of a reader of recordings that bad input can repeat for every record or packet of a
// file (a flipped bit makes every later timestamp go back, a damaged stretch every packet in it): the first occurrence
// is logged as it is, later ones are counted and logged about once a second as the latest text with the count, and
// what is left is summarised when the file ends or the module stops.

#include "ek-sdk/logger.hpp"
#include "ek-sdk/repeated_message.hpp"

#include <fmt/format.h>

#include <optional>
#include <string>
#include <utility>

namespace ek {

template <logLevel L>
class RepeatedLog {
public:
    explicit RepeatedLog(LogStream<L> &stream) : stream_(stream) {}

    template <typename... Args>
    void format(fmt::format_string<Args...> formatString, Args &&...args) {
        write(fmt::format(formatString, std::forward<Args>(args)...));
    }

    void write(std::string message) {
        latest_ = std::move(message);
        if (const std::optional<std::string> line = repeats_.occur(latest_)) {
            stream_.write(*line);
        }
    }

    // Logs the occurrences not reported yet, if any.
    void flush() {
        if (const std::optional<std::string> line = repeats_.flush(latest_)) {
            stream_.write(*line);
        }
    }

private:
    LogStream<L> &stream_;
    RepeatedMessage repeats_;
    // The text of the latest occurrence: the counts some messages carry belong in the summary.
    std::string latest_;
};

using RepeatedWarning = RepeatedLog<logLevel::WARNING>;
using RepeatedError = RepeatedLog<logLevel::ERROR>;

} // namespace ek
