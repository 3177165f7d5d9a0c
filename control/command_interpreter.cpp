#include "command_interpreter.hpp"

#include "command_line.hpp"
#include "command_table.hpp"
#include "reply_text.hpp"

#include <ek-sdk/printable_text.hpp>

#include <boost/asio/error.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/system/system_error.hpp>

#include <fmt/format.h>

#include <cstddef>
#include <expected>
#include <filesystem>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace ek::control {

namespace {

// What happened to the connection, in the user's terms.
std::string failureText(const boost::system::error_code &code) {
    if (code == boost::asio::error::eof || code == boost::asio::ssl::error::stream_truncated ||
        code == boost::asio::error::connection_reset) {
        return "connection closed by the server";
    }
    if (code == boost::asio::error::timed_out) {
        return "no answer from the server in time, connection closed";
    }
    return code.message();
}

// A node path typed with the usual slips (no leading or closing '/', an empty, '.' or '..' part) in the spelling the
// server takes, with what was wrong in it; nothing for a path without them.
std::optional<std::pair<std::string, std::string>> spelledNodePath(const std::string_view typed) {
    std::vector<std::string_view> slips;
    if (!typed.starts_with('/')) {
        slips.push_back("starts with '/'");
    }
    if (!typed.ends_with('/')) {
        slips.push_back("ends in '/'");
    }
    const std::string wrapped =
        std::string(typed.starts_with('/') ? "" : "/") + std::string(typed) + (typed.ends_with('/') ? "" : "/");
    std::string spelled = std::filesystem::path(wrapped).lexically_normal().string();
    if (!spelled.ends_with('/')) {
        spelled += '/';
    }
    if (spelled != wrapped) {
        slips.push_back("has no empty, '.' or '..' parts");
    }
    if (slips.empty()) {
        return std::nullopt;
    }
    std::string rules = "a node path";
    for (size_t slip = 0; slip < slips.size(); slip++) {
        rules += (slip == 0) ? " " : (slip + 1 == slips.size()) ? " and " : ", ";
        rules += slips[slip];
    }
    return std::make_pair(std::move(spelled), std::move(rules));
}

std::string sendErrorText(const boost::system::system_error &error) {
    return fmt::format("Unable to send data to config server, error message is:\n\t{:s}.", failureText(error.code()));
}

std::string receiveErrorText(const boost::system::system_error &error) {
    return fmt::format("Unable to receive data from config server, error message is:\n\t{:s}.",
                       failureText(error.code()));
}

// The server's answer to a node path it does not find.
constexpr std::string_view NO_NODE = "Node doesn't exist.";

// What a request names, for the error line about it: each of its names the server's text does not already quote, as
// "node '/a/', key 'k'". Empty when there is nothing to add.
std::string namesMissingFrom(std::string_view serverText, const net::ConfigMessageFields &request) {
    const bool modules = request.action == ConfigAction::ADD_MODULE || request.action == ConfigAction::REMOVE_MODULE;
    const std::pair<const char *, std::optional<std::string_view>> names[] = {
        {modules ? "module" : "node", request.node},
        {modules ? "library" : "key", request.key},
    };
    std::string added;
    for (const auto &[what, name] : names) {
        if (!name || serverText.find(fmt::format("'{:s}'", *name)) != std::string_view::npos) {
            continue;
        }
        if (!added.empty()) {
            added += ", ";
        }
        added += fmt::format("{:s} '{:s}'", what, printable(*name));
    }
    return added;
}

// The error line of a refused request: the server's text, then the request's names it does not quote already and
// `hint`.
std::string errorLine(const net::ConfigMessageFields &request, std::string_view text, std::string_view hint = {}) {
    const std::string names = namesMissingFrom(text, request);
    std::string line = fmt::format("ERROR on {:s}: {:s}", EnumNameConfigAction(request.action), printable(text));
    if (!names.empty() || !hint.empty()) {
        line += fmt::format(" ({:s}{:s}{:s})", names, (names.empty() || hint.empty()) ? "" : "; ", hint);
    }
    return line;
}

} // namespace

CommandInterpreter::CommandInterpreter(ConfigChannel &channel_, std::ostream &out_, std::ostream &err_)
    : channel(channel_), out(out_), err(err_) {}

void CommandInterpreter::printError(std::string_view text) {
    // Keeps the two streams in order where they share a terminal.
    out.flush();
    err << text << std::endl;
}

void CommandInterpreter::printOutput(std::string_view text) {
    out << text << std::endl;
}

bool CommandInterpreter::handleInputLine(std::string_view line, std::optional<size_t> lineNumber) {
    const std::expected<CommandLine, std::string> read = readCommandLine(line, lineNumber);
    if (!read) {
        printError(read.error());
        return false;
    }
    const std::vector<std::string> &words = read->words;
    const CommandClass shape = commandClass(read->command.action);

    net::ConfigMessageFields request;
    request.action = read->command.action;
    switch (shape) {
    case CommandClass::NODE_ONLY:
    case CommandClass::REMOVE_MODULE:
        request.node = words[1];
        break;
    case CommandClass::NODE_AND_KEY:
    case CommandClass::ADD_MODULE:
        request.node = words[1];
        request.key = words[2];
        break;
    case CommandClass::PUT:
        request.node = words[1];
        request.key = words[2];
        request.value = words[3];
        break;
    case CommandClass::NO_PARAMETER:
        break;
    }

    if (request.action == ConfigAction::PUT && *request.node == "/system/" && *request.key == "running" &&
        *request.value == "false") {
        // The runtime is going away: after this reply there is nothing left to talk to.
        runLoop_ = false;
    }

    try {
        channel.sendMessage(request);
    } catch (const RequestTooLongError &error) {
        printError(error.what());
        return false;
    } catch (const boost::system::system_error &error) {
        printError(sendErrorText(error));
        endSession();
        return false;
    }

    if (request.action == ConfigAction::DUMP_TREE) {
        return printDump();
    }

    try {
        return printReply(request, channel.receiveMessage());
    } catch (const MessageError &error) {
        printError(error.what());
    } catch (const boost::system::system_error &error) {
        printError(receiveErrorText(error));
        endSession();
    }
    return false;
}

void CommandInterpreter::endSession() noexcept {
    sessionFailed_ = true;
    runLoop_ = false;
}

bool CommandInterpreter::printReply(const net::ConfigMessageFields &request, const ConfigActionDataFlatbuffer &reply) {
    const ConfigAction requestAction = request.action;
    if (reply.action() != requestAction && reply.action() != ConfigAction::CFG_ERROR) {
        // Not an answer to this request: what follows cannot be trusted to be in step either.
        printError(fmt::format("Unexpected reply action '{:s}' to {:s}, connection closed.",
                               EnumNameConfigAction(reply.action()), EnumNameConfigAction(requestAction)));
        endSession();
        return false;
    }
    switch (reply.action()) {
    case ConfigAction::CFG_ERROR:
        printRefusal(request, std::string(textOf(reply.value())));
        return false;
    case ConfigAction::NODE_EXISTS:
    case ConfigAction::ATTR_EXISTS:
    case ConfigAction::GET_CHILDREN:
    case ConfigAction::GET:
        printOutput(shownText(reply.value()));
        return true;
    case ConfigAction::GET_TYPE: {
        const std::optional<std::string_view> name = typeName(reply.type());
        if (!name) {
            printError(errorLine(request,
                                 fmt::format("unknown attribute type {:d} in reply.", static_cast<int>(reply.type()))));
            return false;
        }
        printOutput(*name);
        return true;
    }
    case ConfigAction::GET_DESCRIPTION:
        printOutput(shownText(reply.description()));
        return true;
    case ConfigAction::GET_CLIENT_ID:
        printOutput(fmt::format("{:d}", reply.id()));
        return true;
    default:
        return true;
    }
}

void CommandInterpreter::printRefusal(const net::ConfigMessageFields &request, const std::string &serverText) {
    // A node path with a usual slip (its closing '/' left out, above all): when the path spelled right exists, say
    // so.
    std::string hint;
    std::string lost;
    if (request.node && serverText.starts_with(NO_NODE) && !request.node->empty()) {
        if (const auto spelled = spelledNodePath(*request.node); spelled && nodeExists(spelled->first, lost)) {
            hint = fmt::format("{:s}: did you mean '{:s}'?", spelled->second, printable(spelled->first));
        }
    }
    printError(errorLine(request, serverText, hint));
    if (!lost.empty()) {
        printError(lost);
    }
}

bool CommandInterpreter::nodeExists(const std::string &path, std::string &lost) {
    net::ConfigMessageFields question;
    question.action = ConfigAction::NODE_EXISTS;
    question.node = path;
    try {
        channel.sendMessage(question);
    } catch (const RequestTooLongError &) {
        // Nothing was sent: the connection is as it was.
        return false;
    } catch (const boost::system::system_error &error) {
        lost = sendErrorText(error);
        endSession();
        return false;
    }
    try {
        const ConfigActionDataFlatbuffer &answer = channel.receiveMessage();
        return answer.action() == ConfigAction::NODE_EXISTS && textOf(answer.value()) == "true";
    } catch (const MessageError &) {
        // The answer was skipped whole: the connection is in step.
    } catch (const boost::system::system_error &error) {
        lost = receiveErrorText(error);
        endSession();
    }
    return false;
}

bool CommandInterpreter::printDump() {
    // A message-layer error costs one message, not the rest of the dump: reading on to the end mark
    // keeps the connection in step for the next command.
    bool complete = true;
    for (;;) {
        try {
            const ConfigActionDataFlatbuffer &message = channel.receiveMessage();
            switch (message.action()) {
            case ConfigAction::DUMP_TREE_NODE:
                printOutput(fmt::format("NODE: {:s}", shownText(message.node())));
                break;
            case ConfigAction::DUMP_TREE_ATTR:
                printOutput(fmt::format("ATTR: {:s} | {:s}, {:s} | {:s}", shownText(message.node()),
                                        shownText(message.key()), typeName(message.type()).value_or(""),
                                        shownText(message.value())));
                break;
            case ConfigAction::DUMP_TREE:
                return complete;
            default:
                printError(
                    fmt::format("Unknown action '{:s}' during DUMP_TREE.", EnumNameConfigAction(message.action())));
                endSession();
                return false;
            }
        } catch (const MessageError &error) {
            printError(error.what());
            complete = false;
        } catch (const boost::system::system_error &error) {
            printError(receiveErrorText(error));
            endSession();
            return false;
        }
    }
}

} // namespace ek::control
