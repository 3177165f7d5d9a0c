#pragma once

// Turns one command line into one configuration request, sends it, waits for the answer and
// prints it (a whole stream of messages for dump_tree). Answers go to `out`, every error text to
// `err`, one line each.

#include "config_channel.hpp"

#include <cstddef>
#include <iosfwd>
#include <optional>
#include <string>
#include <string_view>

namespace ek::control {

class CommandInterpreter {
public:
    CommandInterpreter(ConfigChannel &channel, std::ostream &out, std::ostream &err);

    // False when the line was refused before sending, sending or receiving failed, or the answer
    // was an error; the caller decides what that means (script mode's exit status). `lineNumber`, for a line of a
    // file or a pipe, is named in the refusal of the line.
    bool handleInputLine(std::string_view line, std::optional<size_t> lineNumber = std::nullopt);

    // The prompt loop goes on while this holds; a put of false to /system/ running ends it.
    bool runLoop() const noexcept { return runLoop_; }
    void stopLoop() noexcept { runLoop_ = false; }

    // The connection failed or the server answered out of protocol: the session cannot go on, and
    // ends with a failure.
    bool sessionFailed() const noexcept { return sessionFailed_; }

private:
    bool printReply(const net::ConfigMessageFields &request, const ConfigActionDataFlatbuffer &reply);
    // Prints the server's refusal of `request`.
    void printRefusal(const net::ConfigMessageFields &request, const std::string &serverText);
    // Asks the server whether it has a node at `path`; false also when it cannot tell. A failure of the connection ends
    // the session, and its text is left in `lost`.
    bool nodeExists(const std::string &path, std::string &lost);
    bool printDump();
    void printError(std::string_view text);
    void endSession() noexcept;
    void printOutput(std::string_view text);

    ConfigChannel &channel;
    std::ostream &out;
    std::ostream &err;
    bool runLoop_ = true;
    bool sessionFailed_ = false;
};

} // namespace ek::control
