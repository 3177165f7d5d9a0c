#include "command_line.hpp"

#include "command_words.hpp"

#include <ek-sdk/printable_text.hpp>
#include <ek-sdk/spelled_alike.hpp>

#include <fmt/format.h>

#include <array>
#include <cstddef>

namespace ek::control {

namespace {

constexpr size_t MAX_WORDS = 4;

constexpr std::string_view MISSING_NODE = "missing node parameter";
constexpr std::string_view MISSING_KEY = "missing key parameter";
constexpr std::string_view MISSING_VALUE = "missing value parameter";
constexpr std::string_view MISSING_MODULE = "missing module name";
constexpr std::string_view MISSING_LIBRARY = "missing library name";
constexpr std::string_view TOO_MANY = "too many parameters for command";
constexpr std::string_view REQUEST{};

// For each command class (in the order of CommandClass), the error for a line of 1 to 4 words; empty where the words
// make a request (REQUEST). A put without its value is refused like any other missing word: an empty value is
// written as "".
constexpr std::array<std::array<std::string_view, MAX_WORDS>, 6> ARITY_ERRORS{{
    {MISSING_NODE, REQUEST, TOO_MANY, TOO_MANY},          // NODE_ONLY
    {MISSING_NODE, MISSING_KEY, REQUEST, TOO_MANY},       // NODE_AND_KEY
    {MISSING_NODE, MISSING_KEY, MISSING_VALUE, REQUEST},  // PUT
    {MISSING_MODULE, MISSING_LIBRARY, REQUEST, TOO_MANY}, // ADD_MODULE
    {MISSING_MODULE, REQUEST, TOO_MANY, TOO_MANY},        // REMOVE_MODULE
    {REQUEST, TOO_MANY, TOO_MANY, TOO_MANY},              // NO_PARAMETER
}};

// Why `word` is no command, with the command meant where one is spelled alike.
std::string unknownCommand(const std::string &word) {
    std::string reason = fmt::format("unknown command '{:s}'", printable(word));
    if (word == "quit" || word == "exit") {
        // The line held more than the word (a blank before or after it, another word).
        return reason + fmt::format(" ('{:s}' ends the session only as a line of its own)", word);
    }
    if (const auto meant = meantName(word, actions, [](const CommandEntry &entry) { return entry.word; })) {
        reason += fmt::format(" (did you mean '{:s}'?)", *meant);
    }
    return reason;
}

} // namespace

std::expected<CommandLine, std::string> readCommandLine(std::string_view line, std::optional<size_t> lineNumber) {
    const auto error = [lineNumber](std::string_view reason) {
        return std::unexpected(lineNumber ? fmt::format("Error on line {:d}: {:s}.", *lineNumber, reason)
                                          : fmt::format("Error: {:s}.", reason));
    };
    std::vector<std::string> words = splitCommandWords(line, true);
    if (words.empty()) {
        return error("empty command");
    }
    if (words.size() > MAX_WORDS) {
        return error("command is made up of too many parts");
    }
    const CommandEntry *command = findCommand(words[0]);
    if (command == nullptr) {
        return error(unknownCommand(words[0]));
    }
    const std::string_view arity = ARITY_ERRORS[static_cast<size_t>(commandClass(command->action))][words.size() - 1];
    if (!arity.empty()) {
        return error(arity);
    }
    return CommandLine{*command, std::move(words)};
}

} // namespace ek::control
