#pragma once

// One command line read as the interpreter reads it: cut into words, the command looked up and the number of words
// checked against what the command takes. Shared by the interpreter and the module pages' test, which reads the
// pages' examples the way ek-control would.

#include "command_table.hpp"

#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ek::control {

struct CommandLine {
    const CommandEntry &command;
    // The command word first; a word written as "" is an empty word.
    std::vector<std::string> words;
};

// The command, or the error text ek-control prints for the line (nothing is sent for it). `lineNumber`, for lines read
// from a file or a pipe, is named in the text: "Error on line 3: unknown command 'add-module' (did you mean
// 'add_module'?)."
std::expected<CommandLine, std::string> readCommandLine(std::string_view line,
                                                        std::optional<size_t> lineNumber = std::nullopt);

} // namespace ek::control
