#pragma once

// Test support for another spelling of a folder that no path resolution undoes: the folder bind-mounted on a
// directory of its own, unmounted again at the end. Mounting needs the privilege to mount; without it, mounted() is
// false and the test leaves that spelling out. Declare it after the temporary directory it lives in, so that it is
// unmounted before that directory is removed.

#include <sys/mount.h>

#include <filesystem>
#include <system_error>

namespace ek::test {

class BindMount {
public:
    // Mounts `folder` on `mountPoint`, made when missing.
    BindMount(const std::filesystem::path &folder, const std::filesystem::path &mountPoint) : path_(mountPoint) {
        std::error_code ignored;
        std::filesystem::create_directories(path_, ignored);
        mounted_ = ::mount(folder.c_str(), path_.c_str(), nullptr, MS_BIND, nullptr) == 0;
    }

    ~BindMount() {
        if (mounted_) {
            ::umount2(path_.c_str(), MNT_DETACH);
        }
    }

    BindMount(const BindMount &) = delete;
    BindMount &operator=(const BindMount &) = delete;

    bool mounted() const noexcept { return mounted_; }
    const std::filesystem::path &path() const noexcept { return path_; }

private:
    std::filesystem::path path_;
    bool mounted_ = false;
};

} // namespace ek::test
