#pragma once

// Test support for code that logs through ek-runtime's logger: a log file in a temporary directory of its
// own (removed at process exit), named in `logFile` of /system/logger/ as the command-line set-up does, the
// logger opened on it, and readers for the file.

#include "file_text.hpp"
#include "temporary_directory.hpp"

#include "logger.hpp"

#include "ek-sdk/config.hpp"

#include <cstdlib>
#include <filesystem>
#include <string>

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
        const std::string directory = makeTemporaryDirectory("ek-log").string();
        runtimeLogDirectory() = directory;
        // Registered before the logger's own exit handler, so it runs after the file is closed.
        std::atexit(&removeRuntimeLogDirectory);
        const std::string file = directory + "/runtime.log";
        const ek::Config::Node logger = ek::Config::GLOBAL.getNode("/system/logger/");
        logger.create<ek::Config::STRING>("logFile", file, {2, 4096}, ek::Config::READ_ONLY | ek::Config::NO_EXPORT,
                                          "Path of the file where all log messages are written to.");
        return file;
    }();
    ek::LoggerInternal::init();
    return path;
}

inline void truncateFile(const std::string &path) {
    std::filesystem::resize_file(path, 0);
}

} // namespace ek::test
