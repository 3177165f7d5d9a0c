#pragma once

// Test support for a file system mounted on a directory of its own for the length of a test and unmounted again at
// the end (MNT_DETACH, so that open files do not keep it). Mounting needs the privilege to mount; without it,
// mounted() is false and the test leaves out what needs the mount.

#include <sys/mount.h>

#include <filesystem>
#include <string>
#include <system_error>

namespace ek::test {

class ScopedMount {
public:
    ~ScopedMount() {
        if (mounted_) {
            ::umount2(path_.c_str(), MNT_DETACH);
        }
    }

    ScopedMount(const ScopedMount &) = delete;
    ScopedMount &operator=(const ScopedMount &) = delete;

    bool mounted() const noexcept { return mounted_; }
    const std::filesystem::path &path() const noexcept { return path_; }

protected:
    // Mounts `source` (of file system `type`, none for a bind mount) on `mountPoint`, made when missing.
    ScopedMount(const char *source, const std::filesystem::path &mountPoint, const char *type,
                const unsigned long flags, const std::string &options)
        : path_(mountPoint) {
        std::error_code ignored;
        std::filesystem::create_directories(path_, ignored);
        mounted_ = ::mount(source, path_.c_str(), type, flags, options.empty() ? nullptr : options.c_str()) == 0;
    }

private:
    std::filesystem::path path_;
    bool mounted_ = false;
};

} // namespace ek::test
