#pragma once

// The check of a user-chosen text that starts the names of the files a module writes into its directory.

#include <stdexcept>
#include <string>

namespace ek {

// The prefix becomes part of a file name: it must not reach into other directories. Throws std::invalid_argument.
inline void checkFileNamePrefix(const std::string &prefix) {
    if (prefix.find('/') != std::string::npos || prefix.find('\0') != std::string::npos || prefix == "." ||
        prefix == "..") {
        throw std::invalid_argument("Invalid prefix '" + prefix +
                                    "': it starts the file name and must not contain '/' or be '.' or '..'.");
    }
}

} // namespace ek
