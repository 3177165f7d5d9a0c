#pragma once

// The user's home directory, where modules put their default files, and the "~" that stands for it at the start of
// a path option, as a shell would read it. The runtime never passes these texts through a shell, so without the
// expansion `~/recs` would become a folder named "~" in the runtime's working directory.

#include "ek-sdk/printable_text.hpp"

#include "ek-sdk/c_memory.hpp"
#include "ek-sdk/portable.h"

#include <expected>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>

namespace ek {

// Throws std::runtime_error when the system has neither a home nor a temporary directory.
inline std::string homeDirectory() {
    const MallocPointer<char> home = adoptBlock(portable_get_user_home_directory());
    if (home == nullptr) {
        throw std::runtime_error("No home or temporary directory found on this system.");
    }
    return home.get();
}

// `text` with a leading "~" alone or before a "/" replaced by the home directory; any other text as it is. The
// error, naming the text, for a path that starts with "~name" (another account's home directory, not looked up)
// and when the system has no home directory.
inline std::expected<std::string, std::string> expandHomeDirectory(const std::string_view text) {
    if (text.empty() || text.front() != '~') {
        return std::string(text);
    }
    if (text.size() > 1 && text[1] != '/') {
        const std::string_view account = text.substr(0, text.find('/'));
        return std::unexpected("Path '" + printable(text) + "' starts with '" + printable(account) +
                               "': only '~' and '~/' (the home directory) are understood; write the path out in "
                               "full.");
    }
    const MallocPointer<char> home = adoptBlock(portable_get_user_home_directory());
    if (home == nullptr) {
        return std::unexpected("Path '" + printable(text) + "': no home directory found on this system.");
    }
    return std::string(home.get()) + std::string(text.substr(1));
}

// As expandHomeDirectory; throws std::runtime_error with the error.
inline std::string homeExpandedPath(const std::string_view text) {
    std::expected<std::string, std::string> path = expandHomeDirectory(text);
    if (!path) {
        throw std::runtime_error(path.error());
    }
    return std::move(*path);
}

} // namespace ek
