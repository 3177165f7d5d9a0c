#pragma once

// Test support for full disks: a small file system in memory (tmpfs) mounted on a directory of its own and unmounted
// again at the end, on which writes fail with "No space left on device" once it is full. Mounting needs the
// privilege to mount; without it, mounted() is false and the test skips what needs the disk.

#include <sys/mount.h>

#include <cstddef>
#include <filesystem>
#include <string>
#include <system_error>

namespace ek::test {

class SmallDisk {
public:
    // Mounts `bytes` (rounded up to whole pages by the system) on `directory`, made when missing.
    SmallDisk(const std::filesystem::path &directory, const size_t bytes) : path_(directory) {
        std::error_code ignored;
        std::filesystem::create_directories(path_, ignored);
        const std::string options = "size=" + std::to_string(bytes) + ",mode=0700";
        mounted_ = ::mount("tmpfs", path_.c_str(), "tmpfs", MS_NOSUID | MS_NODEV | MS_NOEXEC, options.c_str()) == 0;
    }

    ~SmallDisk() {
        if (mounted_) {
            ::umount2(path_.c_str(), MNT_DETACH);
        }
    }

    SmallDisk(const SmallDisk &) = delete;
    SmallDisk &operator=(const SmallDisk &) = delete;

    bool mounted() const noexcept { return mounted_; }
    const std::filesystem::path &path() const noexcept { return path_; }

private:
    std::filesystem::path path_;
    bool mounted_ = false;
};

} // namespace ek::test
