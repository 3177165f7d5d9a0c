#pragma once

// What a user reads of a failure in the camera layer, in a log line or a client's reply: the camera layer's
// exceptions carry their throw site (an absolute source path) and a stack trace in what(); lines and replies take
// their summary ("Kind: message") instead. Every text of a caught exception that the camera layer and the camera
// modules hand on goes through here.

#include "ek-sdk/exception_name.hpp"

#include <exception>
#include <string>

namespace ek::io::camera {

// The summary of an exception that has one (the camera layer's), else its text.
inline std::string failureText(const std::exception &error) {
    if (const auto *summarized = dynamic_cast<const SummarizedException *>(&error)) {
        return std::string(summarized->summary());
    }
    return error.what();
}

} // namespace ek::io::camera
