#pragma once

// ek-control's command line: where to connect, TLS, and the optional script command.

#include "server_connection.hpp"

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace ek::control {

struct ControlOptions {
    std::string address = "127.0.0.1";
    std::string port = "4040";
    // For connecting and for each reply.
    std::chrono::seconds timeout{10};
    // Present: TLS on; the CA file, or empty for the system's default CA locations.
    std::optional<std::string> tls;
    std::optional<ClientCertificate> tlsClient;
    // Present: script mode with these words.
    std::optional<std::vector<std::string>> script;
};

// The arguments before the script option and, when it is there, the script words after it. The
// split comes before option parsing so that words such as a negative value ("-5") reach the
// command as they are instead of being read as options. Recognised forms: "-s", "--script",
// "-sWORD" and "--script=WORD".
struct SplitArguments {
    std::vector<std::string> options;
    std::optional<std::vector<std::string>> script;
};
SplitArguments splitScriptArguments(const std::vector<std::string> &arguments);

// Parses the arguments (program name excluded). For help, an option error and bad script words it
// prints what the user needs on standard output and ends the process with status 1.
ControlOptions parseControlOptions(const std::vector<std::string> &arguments);

// Why `text` is no time-out, worded as the option parser's reasons ("the argument ('-1') for option '--timeout' is
// invalid: it is no whole number of seconds (1 to 4294967295)"); empty when it is a whole number of seconds from 1 to
// 4294967295, written in decimal digits alone.
std::string timeoutProblem(const std::string &text);

// Why `text` names no port to connect to, worded as the option parser's reasons ("the argument ('99999') for option
// '--port' is outside 1 to 65535"); empty when it names one: a number from 1 to 65535 or a service name the system
// knows. Told before connecting, so that a number out of range is not reported as a refused connection, nor a
// misspelt number as an unknown service.
std::string portProblem(const std::string &text);

// Refuses script words that cannot make a command (none, more than four, a first word that would
// end an interactive session) the same way: a line on standard output, the help, status 1.
void checkScriptWords(const std::vector<std::string> &words);

} // namespace ek::control
