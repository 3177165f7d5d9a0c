#pragma once

// ek-runtime's command line and the first attributes of the configuration tree: the server's address and port,
// the log file, the system-service flag and the save file with its button; then the optional import of the XML
// configuration file named on the command line. Also the writing of the whole tree to the save file.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace ek {

inline constexpr const char *RUNTIME_VERSION = "1.8.0";

// What the command line asks for, before anything is created from it.
struct CommandLine {
    enum class Outcome {
        // Start the runtime with the values below.
        RUN,
        // Print the help text and end with status 1.
        HELP,
        // Print the version and end with status 0.
        VERSION,
        // Print "Failed to parse command-line options!" with `problem` beside it, the help text and end with status 1.
        PARSE_ERROR,
    };

    Outcome outcome = Outcome::RUN;
    // For PARSE_ERROR: what is wrong, naming the option ("the argument ('abc') for option '--port' is invalid").
    std::string problem;
    // The option description as the help shows it, followed by nothing (the caller adds the newline).
    std::string helpText;

    std::string ipAddress = "127.0.0.1";
    // 0 lets the configuration server pick a free port, which it then writes back.
    int32_t portNumber = 4040;
    // Empty: the home directory's ".ek-runtime.log".
    std::optional<std::string> logFile;
    bool systemService = false;
    bool consoleOutput = true;
    std::optional<std::string> configFile;
};

// Parses the arguments (argument 0 is the program). Never throws and never ends the process.
CommandLine ParseCommandLine(const std::vector<std::string> &arguments);

// Parses the command line, creates the start-up attributes and imports the configuration file. Ends the process
// itself for help (status 1), version (status 0) and command-line errors (status 1). Throws std::runtime_error
// when there is no home or temporary directory.
void ConfigInit(int argc, const char *const argv[]);

// Writes the whole tree, without the attributes declared NO_EXPORT, to `saveFile` of /system/config/: every setting,
// also those a file or a client gave to a module that has not declared them (stopped, or a camera module without its
// camera). The file is replaced atomically: a failed save leaves the previous file as it was. Logs the reason at
// ERROR and returns false when there is no save file, it cannot be written, or the document is larger than the
// configuration import takes (what is saved must load at the next start). A press of the button `writeSaveFile`
// does the same and is released at once; its put fails with that reason.
bool ConfigWriteSaveFile();

} // namespace ek
