#pragma once

// The check at start of the file that an export module writes: a path with a directory part that exists, a file
// name and one of the module's extensions.

#include <algorithm>
#include <filesystem>
#include <initializer_list>
#include <stdexcept>
#include <string>
#include <string_view>

namespace ek {

// `kind` names the allowed extensions in the error ("CSV/TXT"). The extension is compared exactly, case included.
// A bare file name is refused, so that the file's place never depends on the runtime's working directory. Throws
// std::runtime_error.
inline std::filesystem::path checkedOutputFilePath(const std::string &fileName,
                                                   const std::initializer_list<std::string_view> extensions,
                                                   const std::string_view kind) {
    const std::filesystem::path path(fileName);
    if (path.empty() || !path.has_parent_path() || !path.has_filename()) {
        throw std::runtime_error("Output file path not specified.");
    }
    if (!path.has_extension()) {
        throw std::runtime_error("File extension not specified.");
    }
    const std::string extension = path.extension().string();
    if (std::find(extensions.begin(), extensions.end(), extension) == extensions.end()) {
        throw std::runtime_error("File extension is not " + std::string(kind) +
                                 ", given wrong extension is: " + extension);
    }
    std::error_code error;
    if (!std::filesystem::is_directory(path.parent_path(), error)) {
        throw std::runtime_error("Output directory doesn't exist or is not a directory: " +
                                 path.parent_path().string());
    }
    return path;
}

} // namespace ek
