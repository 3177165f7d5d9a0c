#include "command_line.hpp"

#include "command_words.hpp"

#include <array>
#include <cstddef>

namespace ek::control {

namespace {

constexpr size_t MAX_WORDS = 4;

constexpr std::string_view MISSING_NODE = "Error: missing node parameter.";
constexpr std::string_view MISSING_KEY = "Error: missing key parameter.";
constexpr std::string_view MISSING_MODULE = "Error: missing module name.";
constexpr std::string_view MISSING_LIBRARY = "Error: missing library name.";
constexpr std::string_view TOO_MANY = "Error: too many parameters for command.";
constexpr std::string_view REQUEST{};

// For each command class (in the order of CommandClass), the error for a line of 1 to 4 words; empty where the words
// make a request (REQUEST).
constexpr std::array<std::array<std::string_view, MAX_WORDS>, 6> ARITY_ERRORS{{
    {MISSING_NODE, REQUEST, TOO_MANY, TOO_MANY},          // NODE_ONLY
    {MISSING_NODE, MISSING_KEY, REQUEST, TOO_MANY},       // NODE_AND_KEY
    {MISSING_NODE, MISSING_KEY, REQUEST, REQUEST},        // PUT
    {MISSING_MODULE, MISSING_LIBRARY, REQUEST, TOO_MANY}, // ADD_MODULE
    {MISSING_MODULE, REQUEST, TOO_MANY, TOO_MANY},        // REMOVE_MODULE
    {REQUEST, TOO_MANY, TOO_MANY, TOO_MANY},              // NO_PARAMETER
}};

} // namespace

std::expected<CommandLine, std::string_view> readCommandLine(std::string_view line) {
    std::vector<std::string> words = splitCommandWords(line);
    if (words.empty()) {
        return std::unexpected("Error: empty command.");
    }
    if (words.size() > MAX_WORDS) {
        return std::unexpected("Error: command is made up of too many parts.");
    }
    const CommandEntry *command = findCommand(words[0]);
    if (command == nullptr) {
        return std::unexpected("Error: unknown command.");
    }
    const std::string_view error = ARITY_ERRORS[static_cast<size_t>(commandClass(command->action))][words.size() - 1];
    if (!error.empty()) {
        return std::unexpected(error);
    }
    return CommandLine{*command, std::move(words)};
}

} // namespace ek::control
