#pragma once

// Test support for paths that start with "~": HOME pointed at a directory the test owns for the scope of the test,
// and put back after. Only for tests whose process runs no other thread that reads the environment meanwhile.

#include <stdlib.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

namespace ek::test {

class ScopedHome {
public:
    explicit ScopedHome(const std::filesystem::path &home) {
        if (const char *previous = std::getenv("HOME"); previous != nullptr) {
            previous_ = previous;
        }
        ::setenv("HOME", home.c_str(), 1);
    }

    ~ScopedHome() {
        if (previous_) {
            ::setenv("HOME", previous_->c_str(), 1);
        } else {
            ::unsetenv("HOME");
        }
    }

    ScopedHome(const ScopedHome &) = delete;
    ScopedHome &operator=(const ScopedHome &) = delete;

private:
    std::optional<std::string> previous_;
};

} // namespace ek::test
