/*
 * Checks attribute keys and node paths one character at a time, without allocating. The character
 * tests build on one another, key characters being node name characters plus the dot, and compare
 * plain ASCII ranges, so the locale has no say and the bytes of multi-byte UTF-8 are refused. Both
 * path validators take off their own prefix and leave the rest to one scanner of name groups.
 */
#include "names.hpp"

namespace {

constexpr bool isLetter(char c) noexcept {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

constexpr bool isDigit(char c) noexcept {
    return c >= '0' && c <= '9';
}

constexpr bool isNodeNameChar(char c) noexcept {
    return isLetter(c) || isDigit(c) || c == '-' || c == '_';
}

constexpr bool isKeyChar(char c) noexcept {
    return isNodeNameChar(c) || c == '.';
}

// Zero or more "name/" groups, nothing else.
bool isNameGroups(std::string_view text) noexcept {
    bool inName = false;
    for (const char c : text) {
        if (c == '/') {
            if (!inName) {
                return false;
            }
            inName = false;
        } else if (isNodeNameChar(c)) {
            inName = true;
        } else {
            return false;
        }
    }
    // A name still open here lacks its closing slash: "a/b/" passes, "a/b" fails, and an empty
    // text passes.
    return !inName;
}

} // namespace

bool ekIsValidKey(std::string_view key) noexcept {
    if (key.empty() || !isLetter(key.front())) {
        return false;
    }
    for (const char c : key.substr(1)) {
        if (!isKeyChar(c)) {
            return false;
        }
    }
    return true;
}

bool ekIsValidModifierKey(std::string_view key) noexcept {
    return key.size() >= 2 && key.front() == '_' && ekIsValidKey(key.substr(1));
}

bool ekIsValidAbsoluteNodePath(std::string_view path) noexcept {
    return !path.empty() && path.front() == '/' && isNameGroups(path.substr(1));
}

bool ekIsValidRelativeNodePath(std::string_view path) noexcept {
    if (path == "./") {
        return true;
    }
    while (path.starts_with("../")) {
        path.remove_prefix(3);
    }
    return isNameGroups(path);
}
