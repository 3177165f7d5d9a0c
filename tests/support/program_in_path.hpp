#pragma once

// Test support for tests that call a tool of the system (ffprobe): where PATH finds it, so that a test can skip
// itself when the tool is missing.

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <unistd.h>

namespace ek::test {

inline std::optional<std::filesystem::path> programInPath(const std::string &name) {
    const char *path = std::getenv("PATH");
    std::string_view rest = (path != nullptr) ? path : "";
    while (!rest.empty()) {
        const size_t colon = rest.find(':');
        const std::filesystem::path candidate = std::filesystem::path(rest.substr(0, colon)) / name;
        if (::access(candidate.c_str(), X_OK) == 0) {
            return candidate;
        }
        rest.remove_prefix(colon == std::string_view::npos ? rest.size() : colon + 1);
    }
    return std::nullopt;
}

} // namespace ek::test
