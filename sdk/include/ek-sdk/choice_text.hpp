#pragma once

// The lines that every option with a fixed list of choices gives for a text that is none of them, whoever looks the
// text up (a module's option table, the runtime for a `logLevel`): one wording, so that a user meets the same answer
// on every such option.

#include <fmt/format.h>

#include <string>
#include <string_view>

namespace ek {

// "Option 'key': 'text' is not one of its choices (a, b, c)." — for an option whose text must be one of them.
template <typename Choices>
std::string choiceRefusal(const std::string_view key, const std::string_view text, const Choices &choices) {
    return fmt::format("Option '{:s}': '{:s}' is not one of its choices ({}).", key, text, fmt::join(choices, ", "));
}

// "Option 'key': 'text' is not one of its choices (a, b, c); using 'b' instead." — for an option that takes another
// choice in its place.
template <typename Choices>
std::string choiceWarning(const std::string_view key, const std::string_view text, const Choices &choices,
                          const std::string_view used) {
    return fmt::format("Option '{:s}': '{:s}' is not one of its choices ({}); using '{:s}' instead.", key, text,
                       fmt::join(choices, ", "), used);
}

// "Option 'key': 'text' is not one of its choices (a, b, c); using 'c' instead, the choice this option takes for any
// other text (its default is 'b')." — for an option whose texts outside its choices stand for another choice than its
// default, so that nobody takes the choice used for the default.
template <typename Choices>
std::string choiceWarning(const std::string_view key, const std::string_view text, const Choices &choices,
                          const std::string_view used, const std::string_view defaultChoice) {
    if (used == defaultChoice) {
        return choiceWarning(key, text, choices, used);
    }
    return fmt::format("Option '{:s}': '{:s}' is not one of its choices ({}); using '{:s}' instead, the choice this "
                       "option takes for any other text (its default is '{:s}').",
                       key, text, fmt::join(choices, ", "), used, defaultChoice);
}

} // namespace ek
