#pragma once

// Test support for files read as text: logs, captured output, saved configuration.

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace ek::test {

// The whole file; empty when it cannot be read.
inline std::string readFileText(const std::filesystem::path &path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// The lines of a file, without their '\n'; a last line without one is kept.
inline std::vector<std::string> readLines(const std::filesystem::path &path) {
    std::vector<std::string> lines;
    std::istringstream in(readFileText(path));
    for (std::string line; std::getline(in, line);) {
        lines.push_back(line);
    }
    return lines;
}

} // namespace ek::test
