#pragma once

// The check at start of the file that an export module writes: a path with a directory part that exists, a file
// name and one of the module's extensions. A leading "~/" stands for the home directory. The check of the directory
// alone serves the exports that write into one.

#include "ek-processing/home_directory.hpp"
#include "ek-sdk/printable_text.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <filesystem>
#include <initializer_list>
#include <stdexcept>
#include <string>
#include <string_view>
#include <system_error>

namespace ek {

// The extension of a file name: from its last dot, the dot included ("" without a dot). Unlike the path library's,
// a name that starts with its only dot (".csv") has one.
inline std::string fileNameExtension(const std::filesystem::path &fileName) {
    const std::string name = fileName.string();
    const size_t dot = name.rfind('.');
    return (dot == std::string::npos) ? std::string() : name.substr(dot);
}

// Throws std::runtime_error, naming `directory`, unless it is an existing directory.
inline void checkOutputDirectory(const std::filesystem::path &directory) {
    std::error_code error;
    if (!std::filesystem::is_directory(directory, error)) {
        throw std::runtime_error("Output directory doesn't exist or is not a directory: " + directory.string());
    }
}

// `kind` names the allowed extensions in the error ("CSV/TXT"). The extension is compared exactly, case included.
// A bare file name is refused with what to give instead, so that the file's place never silently depends on the
// runtime's working directory. Throws std::runtime_error; the path it returns has "~"
// expanded.
inline std::filesystem::path checkedOutputFilePath(const std::string &fileName,
                                                   const std::initializer_list<std::string_view> extensions,
                                                   const std::string_view kind) {
    const std::filesystem::path path(homeExpandedPath(fileName));
    if (path.empty() || !path.has_filename()) {
        throw std::runtime_error("Output file path not specified.");
    }
    if (!path.has_parent_path()) {
        throw std::runtime_error(fmt::format(
            "Output file path '{:s}' has no directory: give the file's absolute path, such as '/home/me/{:s}'.",
            printable(fileName), printable(fileName)));
    }
    const std::string extension = fileNameExtension(path.filename());
    if (extension.empty()) {
        throw std::runtime_error("File extension not specified.");
    }
    if (std::find(extensions.begin(), extensions.end(), extension) == extensions.end()) {
        throw std::runtime_error("File extension is not " + std::string(kind) +
                                 ", given wrong extension is: " + extension);
    }
    checkOutputDirectory(path.parent_path());
    return path;
}

} // namespace ek
