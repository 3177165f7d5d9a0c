#pragma once

// Test support for the files a test writes: fresh directories of their own under the system's temporary directory.

#include <stdlib.h>

#include <cerrno>
#include <filesystem>
#include <string>
#include <system_error>

namespace ek::test {

// A new, empty directory named `<prefix>-XXXXXX`, by its canonical path (what the programs under test report);
// std::system_error when none can be made.
inline std::filesystem::path makeTemporaryDirectory(const std::string &prefix) {
    std::string pattern = (std::filesystem::temp_directory_path() / (prefix + "-XXXXXX")).string();
    if (::mkdtemp(pattern.data()) == nullptr) {
        throw std::system_error(errno, std::generic_category(), "mkdtemp");
    }
    return std::filesystem::canonical(pattern);
}

// A new directory that goes, with everything in it, when this goes away.
class TemporaryDirectory {
public:
    explicit TemporaryDirectory(const std::string &prefix) : path_(makeTemporaryDirectory(prefix)) {}

    ~TemporaryDirectory() {
        std::error_code ignored;
        std::filesystem::remove_all(path_, ignored);
    }

    TemporaryDirectory(const TemporaryDirectory &) = delete;
    TemporaryDirectory &operator=(const TemporaryDirectory &) = delete;

    const std::filesystem::path &path() const noexcept { return path_; }

private:
    std::filesystem::path path_;
};

} // namespace ek::test
