#pragma once

// Tab completion of ek-control's prompt: command words from the command table, node paths, keys
// and values from live requests over the client's connection. Every candidate is a whole new line.
// Completion is silent: any failure simply yields fewer candidates.

#include "config_channel.hpp"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ek::control {

class CommandCompletion {
public:
    explicit CommandCompletion(ConfigChannel &channel);

    // The candidate lines for the text typed so far, in the order to offer them.
    std::vector<std::string> handleCommandCompletion(std::string_view typed);

private:
    using Completions = std::vector<std::string>;

    static void addCompletionSuffix(Completions &completions, std::string_view line, size_t length,
                                    std::string_view suffix, bool slashAtEnd, bool blankAtEnd);

    // `line` is the typed text before the word being completed; candidates are it plus the completed word.
    void nodeCompletion(std::string_view line, Completions &completions, std::string_view partialNode);
    void keyCompletion(std::string_view line, Completions &completions, std::string_view node,
                       std::string_view partialKey);
    void valueCompletion(std::string_view line, Completions &completions, std::string_view node, std::string_view key,
                         std::string_view partialValue);

    // The reply to a request, or nothing on any failure or an error reply.
    const ConfigActionDataFlatbuffer *request(const net::ConfigMessageFields &fields);

    ConfigChannel &channel;
};

} // namespace ek::control
