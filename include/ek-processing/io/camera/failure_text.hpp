#pragma once

// What a user reads of a failure in the camera layer, in a log line or a client's reply: the camera layer's
// exceptions carry their kind, their throw site (an absolute source path) and a stack trace in what(); lines and
// replies take their reason alone ("Failed USB control transfer OUT …"), as the module glue does. Every text of a
// caught exception that the camera layer and the camera modules hand on goes through here.

#include "ek-sdk/exception_name.hpp"

#include <exception>
#include <string>

namespace ek::io::camera {

inline std::string failureText(const std::exception &error) {
    return ek::exceptionSummary(error);
}

} // namespace ek::io::camera
