#pragma once

// Formatted log messages of the runtime and the modules: formatted at once with {fmt}
// and handed to the runtime's log through ekLog.

#include "ek-sdk/module.h"
#include "ek-sdk/printable_text.hpp"

#include <fmt/format.h>

#include <string>
#include <string_view>
#include <utility>

namespace ek {

// Syslog-style levels; a message is shown when its level is at most the threshold in force.
enum class logLevel : int {
    ERROR = 3,
    WARNING = 4,
    INFO = 6,
    DEBUG = 7,
};

// A whole message into ekLog. The gateway takes C strings: a NUL the text holds (one a file, a client or a
// configuration gave) would end the message there, so every control character goes as its escape.
inline void logLine(const logLevel level, const std::string_view message) {
    ekLog(static_cast<int>(level), printable(message).c_str());
}

template <typename... Args>
void Log(const logLevel level, fmt::format_string<Args...> format, Args &&...args) {
    logLine(level, fmt::format(format, std::forward<Args>(args)...));
}

} // namespace ek
