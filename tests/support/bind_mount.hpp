#pragma once

// Test support for another spelling of a folder that no path resolution undoes: the folder bind-mounted on a
// directory of its own, unmounted again at the end. Mounting needs the privilege to mount; without it, mounted() is
// false and the test leaves that spelling out. Declare it after the temporary directory it lives in, so that it is
// unmounted before that directory is removed.

#include "scoped_mount.hpp"

#include <filesystem>

namespace ek::test {

class BindMount : public ScopedMount {
public:
    // Mounts `folder` on `mountPoint`, made when missing.
    BindMount(const std::filesystem::path &folder, const std::filesystem::path &mountPoint)
        : ScopedMount(folder.c_str(), mountPoint, nullptr, MS_BIND, {}) {}
};

} // namespace ek::test
