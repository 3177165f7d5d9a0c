#pragma once

// The user's home directory, where modules put their default files.

#include "ek-sdk/c_memory.hpp"
#include "ek-sdk/portable.h"

#include <stdexcept>
#include <string>

namespace ek {

// Throws std::runtime_error when the system has neither a home nor a temporary directory.
inline std::string homeDirectory() {
    const MallocPointer<char> home = adoptBlock(portable_get_user_home_directory());
    if (home == nullptr) {
        throw std::runtime_error("No home or temporary directory found on this system.");
    }
    return home.get();
}

} // namespace ek
