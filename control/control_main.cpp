#include "control_main.hpp"

#include "command_completion.hpp"
#include "command_interpreter.hpp"
#include "command_words.hpp"
#include "config_channel.hpp"
#include "control_options.hpp"
#include "line_editor.hpp"
#include "server_connection.hpp"

#include "ek-sdk/output_target.hpp"
#include "ek-sdk/quoted_path.hpp"

#include <ek-sdk/c_memory.hpp>
#include <ek-sdk/portable.h>

#include <fmt/format.h>

#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace ek::control {

namespace {

constexpr const char *HISTORY_FILE_NAME = ".ek-control.history";

std::string historyFilePath() {
    const MallocPointer<char> home(portable_get_user_home_directory());

    std::filesystem::path directory;
    if (home != nullptr) {
        directory = home.get();
    } else {
        std::cerr << "Failed to get home directory for history file, using current working directory." << std::endl;
        std::error_code error;
        directory = std::filesystem::current_path(error);
    }
    return (directory / HISTORY_FILE_NAME).string();
}

// The script words as one command line that reads back as the same words: each one quoted where the interpreter would
// otherwise not read it as one word (an empty word, one with a blank). One empty word alone is no command.
std::string joinScriptWords(const std::vector<std::string> &words) {
    if (words.size() == 1 && words[0].empty()) {
        return {};
    }
    std::string line;
    for (size_t index = 0; index < words.size(); index++) {
        if (index > 0) {
            line.push_back(' ');
        }
        line.append(quotedIfNeeded(words[index]));
    }
    return line;
}

// Runs the lines until the end of input, quit or exit; false when a line failed.
bool runPromptLoop(const ControlOptions &options, LineEditor &editor, CommandInterpreter &interpreter,
                   CommandCompletion &completion) {
    const std::string prompt = fmt::format("EK @ {:s}:{:s} >> ", options.address, options.port);
    editor.setCompleter([&completion](std::string_view typed) { return completion.handleCommandCompletion(typed); });

    bool allSucceeded = true;
    // Lines read from a file or a pipe are named by their number in it; at a terminal the line is the one just typed.
    size_t lineNumber = 0;
    while (interpreter.runLoop()) {
        const std::optional<std::string> line = editor.readLine(prompt);
        if (!line) {
            interpreter.stopLoop();
            break;
        }
        lineNumber++;
        if (line->empty()) {
            continue;
        }
        editor.addHistory(*line);
        if (*line == "quit" || *line == "exit") {
            interpreter.stopLoop();
            break;
        }
        if (!interpreter.handleInputLine(*line, editor.editing() ? std::nullopt : std::optional(lineNumber))) {
            allSucceeded = false;
        }
    }
    editor.setCompleter(nullptr);
    return allSucceeded;
}

} // namespace

int controlMain(int argc, char *argv[]) {
    const std::vector<std::string> arguments(argv + 1, argv + argc);
    const ControlOptions options = parseControlOptions(arguments);

    ServerConnection connection;
    try {
        if (options.tls) {
            connection.configureTls(TlsOptions{*options.tls, options.tlsClient});
        }
    } catch (const StartupError &error) {
        std::cerr << error.what() << std::endl;
        return EXIT_FAILURE;
    }

    if (options.script) {
        checkScriptWords(*options.script);
    }

    // What takes no history (a named pipe would hold the start until another program wrote it, and the end until one
    // read it) is said once and left alone.
    std::optional<std::string> historyPath = historyFilePath();
    if (const std::string refusal = unwritableOutputReason(*historyPath); !refusal.empty()) {
        std::cerr << fmt::format("Could not open output file {:s}: {:s}.", quotedPath(*historyPath), refusal)
                  << std::endl;
        historyPath.reset();
    }

    connection.setTimeout(options.timeout);
    try {
        connection.connect(options.address, options.port);
        if (connection.secure()) {
            connection.handshake(options.address);
        }
    } catch (const StartupError &error) {
        std::cerr << error.what() << std::endl;
        return EXIT_FAILURE;
    }

    LineEditor editor(std::cin);
    if (historyPath) {
        editor.loadHistory(*historyPath);
    }

    ConfigChannel channel(connection);
    CommandInterpreter interpreter(channel, std::cout, std::cerr);

    int status = EXIT_SUCCESS;
    if (options.script) {
        const std::string line = joinScriptWords(*options.script);
        if (!line.empty()) {
            editor.addHistory(line);
            // A script is judged by its one command: callers (shell scripts) see a failure.
            if (!interpreter.handleInputLine(line)) {
                status = EXIT_FAILURE;
            }
        }
    } else {
        CommandCompletion completion(channel);
        const bool allSucceeded = runPromptLoop(options, editor, interpreter, completion);
        // A command file piped in is judged like a script: the caller learns that a line failed. At a terminal the
        // user has seen each error already.
        if (!allSucceeded && !editor.editing()) {
            status = EXIT_FAILURE;
        }
    }
    // A lost connection ends any session as a failure.
    if (interpreter.sessionFailed()) {
        status = EXIT_FAILURE;
    }

    if (historyPath) {
        editor.saveHistory(*historyPath);
    }

    if (connection.secure()) {
        if (const std::optional<std::string> error = connection.shutdown()) {
            std::cerr << fmt::format("Failed TLS shutdown, error message is:\n\t{:s}.", *error) << std::endl;
        }
    }
    std::cout.flush();
    return status;
}

} // namespace ek::control
