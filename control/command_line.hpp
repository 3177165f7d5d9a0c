#pragma once

// One command line read as the interpreter reads it: cut into words, the command looked up and the number of words
// checked against what the command takes. Shared by the interpreter and the module pages' test, which reads the
// pages' examples the way ek-control would.

#include "command_table.hpp"

#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace ek::control {

struct CommandLine {
    const CommandEntry &command;
    // The command word first.
    std::vector<std::string> words;
};

// The command, or the error text ek-control prints for the line (nothing is sent for it).
std::expected<CommandLine, std::string_view> readCommandLine(std::string_view line);

} // namespace ek::control
