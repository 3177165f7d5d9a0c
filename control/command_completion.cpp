#include "command_completion.hpp"

#include "command_table.hpp"
#include "command_words.hpp"
#include "reply_text.hpp"

#include <boost/system/system_error.hpp>

#include <array>

namespace ek::control {

namespace {

// Offered after the command table's words; they end the prompt loop and never reach the server.
constexpr std::array<std::string_view, 2> LOOP_WORDS{"exit", "quit"};

constexpr char LIST_SEPARATOR = '|';

// Splits a GET_CHILDREN or GET_ATTRIBUTES list, dropping empty pieces and keeping the order.
std::vector<std::string_view> splitList(std::string_view list) {
    std::vector<std::string_view> items;
    while (!list.empty()) {
        const size_t end = list.find(LIST_SEPARATOR);
        const std::string_view item = list.substr(0, end);
        if (!item.empty()) {
            items.push_back(item);
        }
        if (end == std::string_view::npos) {
            break;
        }
        list.remove_prefix(end + 1);
    }
    return items;
}

// Where the word being completed starts: after the last blank or tab outside quotes. Tabs at the end belong to the
// word before them (they end nothing), a blank at the end starts a new, empty word.
size_t partialWordStart(std::string_view typed) {
    const size_t lastKept = typed.find_last_not_of('\t');
    const size_t end = (lastKept == std::string_view::npos) ? 0 : lastKept + 1;
    size_t start = 0;
    bool quoted = false;
    for (size_t index = 0; index < end; index++) {
        const char character = typed[index];
        if (character == '"') {
            quoted = !quoted;
        } else if (!quoted && (character == ' ' || character == '\t')) {
            start = index + 1;
        }
    }
    return start;
}

} // namespace

CommandCompletion::CommandCompletion(ConfigChannel &channel_) : channel(channel_) {}

std::vector<std::string> CommandCompletion::handleCommandCompletion(std::string_view typed) {
    Completions completions;

    // Word positions count from 1, the command word being word 1. The word being completed is replaced as it was
    // typed (quotes included) by what completes it, so a quoted or empty-quoted word is never completed twice.
    const size_t start = partialWordStart(typed);
    // A quoted empty word counts here: no value is offered after a value already given as "".
    const std::vector<std::string> words = splitCommandWords(typed.substr(0, start), true);
    const std::vector<std::string> partialWords = splitCommandWords(typed.substr(start));
    const std::string partial = partialWords.empty() ? std::string() : partialWords.front();
    const size_t position = words.size() + 1;
    const std::string_view line = typed.substr(0, start);

    if (position == 1) {
        for (const CommandEntry &entry : actions) {
            if (entry.word.starts_with(partial)) {
                addCompletionSuffix(completions, "", 0, entry.word, false, true);
            }
        }
        for (const std::string_view word : LOOP_WORDS) {
            if (word.starts_with(partial)) {
                addCompletionSuffix(completions, "", 0, word, false, true);
            }
        }
        return completions;
    }

    const CommandEntry *command = findCommand(words[0]);
    if (command == nullptr) {
        return completions;
    }
    const CommandClass shape = commandClass(command->action);
    const bool takesNode =
        shape == CommandClass::NODE_ONLY || shape == CommandClass::NODE_AND_KEY || shape == CommandClass::PUT;
    if (!takesNode) {
        return completions;
    }

    if (position == 2) {
        nodeCompletion(line, completions, partial);
    } else if (position == 3 && shape != CommandClass::NODE_ONLY) {
        keyCompletion(line, completions, words[1], partial);
    } else if (position == 4 && shape == CommandClass::PUT) {
        valueCompletion(line, completions, words[1], words[2], partial);
    }
    return completions;
}

void CommandCompletion::addCompletionSuffix(Completions &completions, std::string_view line, size_t length,
                                            std::string_view suffix, bool slashAtEnd, bool blankAtEnd) {
    std::string candidate(line.substr(0, length));
    candidate.append(suffix);
    if (slashAtEnd) {
        candidate.push_back('/');
    }
    if (blankAtEnd) {
        candidate.push_back(' ');
    }
    completions.push_back(std::move(candidate));
}

void CommandCompletion::nodeCompletion(std::string_view line, Completions &completions, std::string_view partialNode) {
    if (partialNode.empty()) {
        addCompletionSuffix(completions, line, line.size(), "", true, false);
        return;
    }

    const size_t lastSlash = partialNode.rfind('/');
    if (lastSlash == std::string_view::npos) {
        return;
    }
    const std::string_view parent = partialNode.substr(0, lastSlash + 1);
    const std::string_view rest = partialNode.substr(lastSlash + 1);

    net::ConfigMessageFields fields;
    fields.action = ConfigAction::GET_CHILDREN;
    fields.node = parent;
    const ConfigActionDataFlatbuffer *reply = request(fields);
    if (reply == nullptr) {
        return;
    }
    for (const std::string_view child : splitList(textOf(reply->value()))) {
        if (child.starts_with(rest)) {
            addCompletionSuffix(completions, line, line.size(), std::string(parent) + std::string(child), true, false);
        }
    }
}

void CommandCompletion::keyCompletion(std::string_view line, Completions &completions, std::string_view node,
                                      std::string_view partialKey) {
    net::ConfigMessageFields fields;
    fields.action = ConfigAction::GET_ATTRIBUTES;
    fields.node = node;
    const ConfigActionDataFlatbuffer *reply = request(fields);
    if (reply == nullptr) {
        return;
    }
    for (const std::string_view key : splitList(textOf(reply->value()))) {
        if (key.starts_with(partialKey)) {
            addCompletionSuffix(completions, line, line.size(), key, false, true);
        }
    }
}

void CommandCompletion::valueCompletion(std::string_view line, Completions &completions, std::string_view node,
                                        std::string_view key, std::string_view partialValue) {
    net::ConfigMessageFields fields;
    fields.action = ConfigAction::GET;
    fields.node = node;
    fields.key = key;
    const ConfigActionDataFlatbuffer *reply = request(fields);
    if (reply == nullptr) {
        return;
    }

    const bool isBool = reply->type() == ConfigType::BOOL;
    if (!partialValue.empty()) {
        if (!isBool) {
            return;
        }
        for (const std::string_view choice : {std::string_view("true"), std::string_view("false")}) {
            if (choice.starts_with(partialValue)) {
                addCompletionSuffix(completions, line, line.size(), choice, false, false);
            }
        }
        return;
    }

    // The current value first, quoted where the interpreter would otherwise not read it as one
    // word; for a boolean its opposite second.
    const std::string_view current = textOf(reply->value());
    const std::string offered = (reply->type() == ConfigType::STRING) ? quotedIfNeeded(current) : std::string(current);
    addCompletionSuffix(completions, line, line.size(), offered, false, false);
    if (isBool) {
        addCompletionSuffix(completions, line, line.size(), (current == "true") ? "false" : "true", false, false);
    }
}

const ConfigActionDataFlatbuffer *CommandCompletion::request(const net::ConfigMessageFields &fields) {
    try {
        channel.sendMessage(fields);
        const ConfigActionDataFlatbuffer &reply = channel.receiveMessage();
        if (reply.action() == ConfigAction::CFG_ERROR) {
            return nullptr;
        }
        return &reply;
    } catch (const RequestTooLongError &) {
    } catch (const MessageError &) {
    } catch (const boost::system::system_error &) {
    }
    return nullptr;
}

} // namespace ek::control
