#pragma once

// Whether a name that names nothing was meant for one that exists: the same letters and digits in the same order, but
// for letter case and the separators '-', '_' and '.' ("accumulationtime" for "accumulationTime", "add-module" for
// "add_module"). The slips a hand makes in a name it knows; a name that differs in a letter is another name. One
// measure for every "did you mean" of the system: a configuration file's keys, a client's keys, ek-control's
// command words.

#include <functional>
#include <optional>
#include <string_view>

namespace ek {

namespace spelling {

constexpr bool isSeparator(const char character) noexcept {
    return character == '-' || character == '_' || character == '.';
}

constexpr char lowerCase(const char character) noexcept {
    return (character >= 'A' && character <= 'Z') ? static_cast<char>(character - 'A' + 'a') : character;
}

} // namespace spelling

constexpr bool spelledAlike(std::string_view a, std::string_view b) noexcept {
    size_t i = 0;
    size_t j = 0;
    while (true) {
        while (i < a.size() && spelling::isSeparator(a[i])) {
            i++;
        }
        while (j < b.size() && spelling::isSeparator(b[j])) {
            j++;
        }
        if (i == a.size() || j == b.size()) {
            return i == a.size() && j == b.size();
        }
        if (spelling::lowerCase(a[i]) != spelling::lowerCase(b[j])) {
            return false;
        }
        i++;
        j++;
    }
}

// The first of `names` that `typed` is spelled alike but not equal to, if any.
template <typename Names, typename Name = std::identity>
std::optional<std::string_view> meantName(std::string_view typed, const Names &names, Name name = {}) {
    for (const auto &candidate : names) {
        const std::string_view text = name(candidate);
        if (text != typed && spelledAlike(text, typed)) {
            return text;
        }
    }
    return std::nullopt;
}

} // namespace ek
