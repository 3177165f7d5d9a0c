#pragma once

// Test support for full disks: a small file system in memory (tmpfs) mounted on a directory of its own and unmounted
// again at the end, on which writes fail with "No space left on device" once it is full. Mounting needs the
// privilege to mount; without it, mounted() is false and the test skips what needs the disk.

#include "scoped_mount.hpp"

#include <cstddef>
#include <filesystem>
#include <string>

namespace ek::test {

class SmallDisk : public ScopedMount {
public:
    // Mounts `bytes` (rounded up to whole pages by the system) on `directory`, made when missing.
    SmallDisk(const std::filesystem::path &directory, const size_t bytes)
        : ScopedMount("tmpfs", directory, "tmpfs", MS_NOSUID | MS_NODEV | MS_NOEXEC,
                      "size=" + std::to_string(bytes) + ",mode=0700") {}
};

} // namespace ek::test
