#pragma once

// ek-control's command words, the request action each one sends and the shape of its parameters.
// The table order is the order in which completion offers the words.

#include <ek-schemas/config_action_data_generated.h>

#include <array>
#include <string_view>

namespace ek::control {

// Which words follow the command word.
enum class CommandClass {
    NODE_ONLY,     // <node>
    NODE_AND_KEY,  // <node> <key>
    PUT,           // <node> <key> [<value>]
    ADD_MODULE,    // <module name> <library name>
    REMOVE_MODULE, // <module name>
    NO_PARAMETER,
};

struct CommandEntry {
    std::string_view word;
    ConfigAction action;
};

extern const std::array<CommandEntry, 13> actions;

// The row whose word equals `word` exactly (case-sensitive), or null.
const CommandEntry *findCommand(std::string_view word) noexcept;

CommandClass commandClass(ConfigAction action) noexcept;

} // namespace ek::control
