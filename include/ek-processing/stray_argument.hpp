#pragma once

// A word on a command line that is neither an option nor an option's value. The option library drops such a word
// when no positional options are declared, and a program would run as if it had never been typed (a file named
// without its option, a value whose option was misspelt): the programs refuse it instead, naming it.

#include <boost/program_options/parsers.hpp>

#include <optional>
#include <string>

namespace ek {

// The first such word of the parsed command line.
inline std::optional<std::string> strayArgument(const boost::program_options::parsed_options &parsed) {
    for (const boost::program_options::option &option : parsed.options) {
        if (option.position_key >= 0 && !option.value.empty()) {
            return option.value.front();
        }
    }
    return std::nullopt;
}

// "the argument 'word' belongs to no option", worded as the option library words its own reasons.
inline std::string strayArgumentReason(const std::string &word) {
    return "the argument '" + word + "' belongs to no option";
}

} // namespace ek
