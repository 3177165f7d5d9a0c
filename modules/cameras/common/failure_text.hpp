#pragma once

// What a user reads of a failure inside a camera module: a client's error reply to a change the camera refused, or a
// log line, with the camera layer's short text of the exception (ek-processing/io/camera/failure_text.hpp). Every
// camera module hands the text of a caught exception on through here, and nowhere else.

#include "ek-processing/io/camera/failure_text.hpp"

#include "ek-sdk/logger.hpp"

#include <fmt/format.h>

#include <exception>
#include <stdexcept>
#include <string>
#include <string_view>

namespace ek_runtime {

using ek::io::camera::failureText;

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
