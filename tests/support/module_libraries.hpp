#pragma once

// Test support for tests that play every module: the module libraries of a folder (ek_modules/ of the build), by
// name, so that a module added later is played too.

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

namespace ek::test {

// The names of the libraries in `folder` without ".so" ("ek_accumulator"), sorted.
inline std::vector<std::string> moduleLibraryNames(const std::filesystem::path &folder) {
    std::vector<std::string> names;
    for (const auto &entry : std::filesystem::directory_iterator(folder)) {
        if (entry.path().extension() == ".so") {
            names.push_back(entry.path().stem().string());
        }
    }
    std::sort(names.begin(), names.end());
    return names;
}

// The file of library `name` ("ek_accumulator") in `folder`.
inline std::string moduleLibraryPath(const std::filesystem::path &folder, const std::string &name) {
    return (folder / (name + ".so")).string();
}

} // namespace ek::test
