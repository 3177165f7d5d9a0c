#pragma once

// What a user reads of a failure inside a camera module: a client's error reply to a change the camera refused, or a
// log line. The camera layer's exceptions carry their throw site (an absolute source path) and a stack trace in
// what(); replies and log lines take their summary ("Kind: message") instead. Every camera module hands the text of a
// caught exception on through here, and nowhere else.

#include "ek-sdk/exception_name.hpp"
#include "ek-sdk/logger.hpp"

#include <fmt/format.h>

#include <exception>
#include <stdexcept>
#include <string>
#include <string_view>

namespace ek_runtime {

// The summary of an exception that has one (the camera layer's), else its text.
inline std::string failureText(const std::exception &error) {
    if (const auto *summarized = dynamic_cast<const ek::SummarizedException *>(&error)) {
        return std::string(summarized->summary());
    }
    return error.what();
}

// Logs "<what> failed: <text>" at ERROR and gives the same line as the error the writer of a refused change gets:
// the tree hands an exception that leaves an attribute listener to whoever made the change, and the configuration
// server sends its what() to the client.
inline std::runtime_error reportedFailure(const ek::SharedLog &log, const std::string_view what,
                                          const std::exception &error) {
    const std::string line = fmt::format("{} failed: {}", what, failureText(error));
    log.write(ek::logLevel::ERROR, line);
    return std::runtime_error(line);
}

} // namespace ek_runtime
