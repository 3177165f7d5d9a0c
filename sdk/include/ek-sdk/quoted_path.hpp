#pragma once

// A path as messages show it: the path library's stream form, so that spaces, quotes and the end of the name stay
// visible in a log line.

#include <filesystem>
#include <iomanip>
#include <sstream>
#include <string>

namespace ek {

// In double quotes, with '"' and '&' inside escaped by '&': a"b&c reads "a&"b&&c".
inline std::string quotedPath(const std::filesystem::path &path) {
    std::ostringstream text;
    text << std::quoted(path.string(), '"', '&');
    return text.str();
}

} // namespace ek
