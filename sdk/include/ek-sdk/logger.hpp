#pragma once

// A module's logger: one text stream per level. Text is gathered with the stream operators and
// leaves as one message on commit(); format() and write() send a whole message at once. Every
// message is one ekLog call; the runtime adds the module's name and applies its log level. A control
// character of a message (a NUL too) reaches the log as its escape, not as the end of the message.

#include "ek-sdk/log.hpp"
#include "ek-sdk/module.h"
#include "ek-sdk/printable_text.hpp"

#include <fmt/format.h>

#include <sstream>
#include <string>
#include <string_view>
#include <utility>

namespace ek {

template <logLevel L>
class LogStream : public std::ostringstream {
public:
    // Sends the gathered text (also when it is empty) and starts a new message.
    void commit() {
        logLine(L, str());
        str(std::string());
        clear();
    }

    // Appends the formatted text to what was gathered and sends it all as one message.
    template <typename... Args>
    void format(fmt::format_string<Args...> formatString, Args &&...args) {
        *this << fmt::format(formatString, std::forward<Args>(args)...);
        commit();
    }

    // Sends one value as a whole message, leaving gathered text alone. Braces in a text are
    // logged as they are.
    template <typename T>
    void write(const T &value) {
        logLine(L, fmt::format("{}", value));
    }
};

struct Logger {
    LogStream<logLevel::DEBUG> debug;
    LogStream<logLevel::INFO> info;
    LogStream<logLevel::WARNING> warning;
    LogStream<logLevel::ERROR> error;
};

// A module's log for code that runs beside its calls (threads of its own, device threads, attribute listeners on the
// configuration server's thread): every call is one whole message under the module's name and `logLevel`, and
// nothing is gathered, so any number of threads may use one at the same time. The streams of `Logger` are for the
// module's thread only.
class SharedLog {
public:
    explicit SharedLog(ekModuleData moduleData) noexcept : moduleData_(moduleData) {}

    void write(logLevel level, const std::string_view message) const {
        ekModuleLog(moduleData_, static_cast<int>(level), printable(message).c_str());
    }

    template <typename... Args>
    void format(logLevel level, fmt::format_string<Args...> formatString, Args &&...args) const {
        write(level, fmt::format(formatString, std::forward<Args>(args)...));
    }

    // A line that says the module's state changes (it stops, gives up, is disabled): said every time, never only
    // counted as a problem said again is (ekModuleLogChange).
    void change(logLevel level, const std::string_view message) const {
        ekModuleLogChange(moduleData_, static_cast<int>(level), printable(message).c_str());
    }

private:
    ekModuleData moduleData_;
};

} // namespace ek
