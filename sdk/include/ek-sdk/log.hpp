#pragma once

// Formatted log messages of the runtime and the modules: formatted at once with {fmt}
// and handed to the runtime's log through ekLog.

#include "ek-sdk/module.h"

#include <fmt/format.h>

#include <string>
#include <utility>

namespace ek {

// Syslog-style levels; a message is shown when its level is at most the threshold in force.
enum class logLevel : int {
    ERROR = 3,
    WARNING = 4,
    INFO = 6,
    DEBUG = 7,
};

template <typename... Args>
void Log(const logLevel level, fmt::format_string<Args...> format, Args &&...args) {
    const std::string message = fmt::format(format, std::forward<Args>(args)...);
    ekLog(static_cast<int>(level), message.c_str());
}

} // namespace ek
