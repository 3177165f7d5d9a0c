#pragma once

// The line a program prints when its command line cannot be read: the fixed failure text and, beside it, the option
// parser's reason, which names the option ("Failed to parse command-line options! Unrecognised option '--bogus'.").

#include "ek-sdk/printable_text.hpp"

#include <string>
#include <string_view>

namespace ek {

inline std::string commandLineFailure(const std::string_view reason) {
    std::string line = "Failed to parse command-line options!";
    if (reason.empty()) {
        return line;
    }
    // The parser's reasons start in lower case and end without a full stop; the value they quote is the user's.
    std::string shown = printable(reason);
    if (shown.front() >= 'a' && shown.front() <= 'z') {
        shown.front() = static_cast<char>(shown.front() - 'a' + 'A');
    }
    line += ' ' + shown;
    if (!line.ends_with('.')) {
        line += '.';
    }
    return line;
}

} // namespace ek
