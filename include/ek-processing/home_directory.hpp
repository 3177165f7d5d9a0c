#pragma once

// The user's home directory, where modules put their files unless told otherwise.

#include "ek-sdk/portable.h"

#include <cstdlib>
#include <memory>
#include <stdexcept>
#include <string>

namespace ek {

// Falls back to the temporary directory; throws std::runtime_error when neither exists.
inline std::string homeDirectory() {
    const std::unique_ptr<char, decltype(&std::free)> home(portable_get_user_home_directory(), &std::free);
    if (home == nullptr) {
        throw std::runtime_error("No home or temporary directory found on this system.");
    }
    return home.get();
}

} // namespace ek
