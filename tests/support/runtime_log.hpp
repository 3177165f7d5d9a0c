#ifndef EK_TESTS_SUPPORT_RUNTIME_LOG_HPP_
#define EK_TESTS_SUPPORT_RUNTIME_LOG_HPP_

// Test support for code that logs through ek-runtime's logger: a log file in a temporary directory of its
// own (removed at process exit), named in `logFile` of /system/logger/ as the command-line set-up does, the
// logger opened on it, and readers for the file.

#include "logger.hpp"

#include "ek-sdk/config.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace ek::test {

inline std::string &runtimeLogDirectory() {
    static std::string directory;
    return directory;
}

inline void removeRuntimeLogDirectory() {
    if (!runtimeLogDirectory().empty()) {
        std::error_code error;
        std::filesystem::remove_all(runtimeLogDirectory(), error);
    }
}

// The process's log file: the first call creates it and opens the logger on it, later calls only install
// the logger's error-log callback again. The logger keeps its file for the whole process.
inline std::string openRuntimeLog() {
    static const std::string path = [] {
        std::string directory = (std::filesystem::temp_directory_path() / "ek-log-XXXXXX").string();
        if (::mkdtemp(directory.data()) == nullptr) {
            ADD_FAILURE() << "cannot create a temporary directory";
            return std::string();
        }
        runtimeLogDirectory() = directory;
        // Registered before the logger's own exit handler, so it runs after the file is closed.
        std::atexit(&removeRuntimeLogDirectory);
        const std::string file = directory + "/runtime.log";
        const ek::Config::Node logger = ek::Config::GLOBAL.getNode("/system/logger/");
        logger.create<ek::Config::STRING>("logFile", file, {2, 4096},
            ek::Config::READ_ONLY | ek::Config::NO_EXPORT, "Path of the file where all log messages are written to.");
        return file;
    }();
    ek::LoggerInternal::Init();
    return path;
}

inline std::string readWholeFile(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// The lines of a file, without their '\n'; a last line without one is kept.
inline std::vector<std::string> readLines(const std::string &path) {
    std::vector<std::string> lines;
    std::istringstream in(readWholeFile(path));
    for (std::string line; std::getline(in, line);) {
        lines.push_back(line);
    }
    return lines;
}

inline void truncateFile(const std::string &path) {
    std::filesystem::resize_file(path, 0);
}

} // namespace ek::test

#endif // EK_TESTS_SUPPORT_RUNTIME_LOG_HPP_
