/*
 * Maps a typed command word to its request action, and that action to the parameter shape by which
 * readCommandLine checks the word count.
 */
#include "command_table.hpp"

namespace ek::control {

// Two words may share an action, as put and set do. The size is repeated in the header; a missing
// row would leave an empty word that a typed "" matches.
const std::array<CommandEntry, 13> actions{{
    {"node_exists", ConfigAction::NODE_EXISTS},
    {"attr_exists", ConfigAction::ATTR_EXISTS},
    {"get", ConfigAction::GET},
    {"put", ConfigAction::PUT},
    {"set", ConfigAction::PUT},
    {"help", ConfigAction::GET_DESCRIPTION},
    {"get_description", ConfigAction::GET_DESCRIPTION},
    {"get_type", ConfigAction::GET_TYPE},
    {"add_module", ConfigAction::ADD_MODULE},
    {"remove_module", ConfigAction::REMOVE_MODULE},
    {"get_client_id", ConfigAction::GET_CLIENT_ID},
    {"dump_tree", ConfigAction::DUMP_TREE},
    {"get_children", ConfigAction::GET_CHILDREN},
}};

// The pointer refers into the static table, so CommandLine can keep a reference to the row.
const CommandEntry *findCommand(std::string_view word) noexcept {
    for (const CommandEntry &entry : actions) {
        if (entry.word == word) {
            return &entry;
        }
    }
    return nullptr;
}

CommandClass commandClass(ConfigAction action) noexcept {
    switch (action) {
    case ConfigAction::NODE_EXISTS:
    case ConfigAction::GET_CHILDREN:
        return CommandClass::NODE_ONLY;
    case ConfigAction::PUT:
        return CommandClass::PUT;
    case ConfigAction::ADD_MODULE:
        return CommandClass::ADD_MODULE;
    case ConfigAction::REMOVE_MODULE:
        return CommandClass::REMOVE_MODULE;
    case ConfigAction::DUMP_TREE:
    case ConfigAction::GET_CLIENT_ID:
        return CommandClass::NO_PARAMETER;
    // A new action without its own case lands here and needs exactly three words.
    default:
        // ATTR_EXISTS, GET, GET_DESCRIPTION, GET_TYPE.
        return CommandClass::NODE_AND_KEY;
    }
}

} // namespace ek::control
