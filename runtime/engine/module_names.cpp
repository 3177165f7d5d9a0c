/*
 * Matches names against one regular expression and formats node paths, two independent steps.
 */
#include "module_names.hpp"

#include <fmt/format.h>

#include <regex>

namespace ek {

bool isValidName(const std::string_view text) {
    static const std::regex pattern("^[a-zA-Z-_\\d\\.]+$", std::regex::ECMAScript);
    return std::regex_match(text.begin(), text.end(), pattern);
}

// Does not check the name: "a/b" gives "/mainloop/a/b/", one level deeper.
std::string modulePath(const std::string_view moduleName) {
    return fmt::format("/mainloop/{:s}/", moduleName);
}

} // namespace ek
