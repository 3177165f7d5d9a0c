#include "command_interpreter.hpp"

#include "command_line.hpp"
#include "command_table.hpp"
#include "reply_text.hpp"

#include <boost/asio/error.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/system/system_error.hpp>

#include <fmt/format.h>

#include <expected>
#include <optional>
#include <ostream>
#include <string>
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

std::string receiveErrorText(const boost::system::system_error &error) {
    return fmt::format("Unable to receive data from config server, error message is:\n\t{:s}.",
                       failureText(error.code()));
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

bool CommandInterpreter::handleInputLine(std::string_view line) {
    const std::expected<CommandLine, std::string_view> read = readCommandLine(line);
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
        request.value = (words.size() == 4) ? std::string_view(words[3]) : std::string_view("");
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
        printError(
            fmt::format("Unable to send data to config server, error message is:\n\t{:s}.", failureText(error.code())));
        endSession();
        return false;
    }

    if (request.action == ConfigAction::DUMP_TREE) {
        return printDump();
    }

    try {
        return printReply(request.action, channel.receiveMessage());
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

bool CommandInterpreter::printReply(ConfigAction requestAction, const ConfigActionDataFlatbuffer &reply) {
    if (reply.action() != requestAction && reply.action() != ConfigAction::CFG_ERROR) {
        // Not an answer to this request: what follows cannot be trusted to be in step either.
        printError(fmt::format("Unexpected reply action '{:s}' to {:s}, connection closed.",
                               EnumNameConfigAction(reply.action()), EnumNameConfigAction(requestAction)));
        endSession();
        return false;
    }
    switch (reply.action()) {
    case ConfigAction::CFG_ERROR:
        printError(fmt::format("ERROR on {:s}: {:s}", EnumNameConfigAction(requestAction), shownText(reply.value())));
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
            printError(fmt::format("ERROR on {:s}: unknown attribute type {:d} in reply.",
                                   EnumNameConfigAction(requestAction), static_cast<int>(reply.type())));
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
