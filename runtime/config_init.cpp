#include "config_init.hpp"

#include "logger.hpp"

#include "ek-processing/command_line_failure.hpp"
#include "ek-processing/file_replacement.hpp"
#include "ek-processing/home_directory.hpp"
#include "ek-processing/stray_argument.hpp"
#include "ek-sdk/c_memory.hpp"
#include "ek-sdk/config.hpp"
#include "ek-sdk/config_option.hpp"
#include "ek-sdk/config_tree.h"
#include "ek-sdk/config_xml.h"
#include "ek-sdk/log.hpp"
#include "ek-sdk/mutex.hpp"
#include "ek-sdk/output_target.hpp"
#include "ek-sdk/portable.h"
#include "ek-sdk/printable_text.hpp"
#include "ek-sdk/quoted_path.hpp"
#include "ek-sdk/repeated_message.hpp"

#include <boost/program_options.hpp>

#include <fmt/format.h>

#include <cstdlib>
#include <cstring>
#include <expected>
#include <filesystem>
#include <iostream>
#include <memory>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace fs = std::filesystem;
namespace po = boost::program_options;

namespace ek {

namespace {

constexpr const char *DEFAULT_IP_ADDRESS = "127.0.0.1";
constexpr int32_t DEFAULT_PORT = 4040;
constexpr const char *LOG_FILE_NAME = ".ek-runtime.log";

// The bounds the attributes below enforce; a value outside them would be a fatal error of the tree at creation,
// so the command line refuses it first.
constexpr int32_t IP_ADDRESS_LENGTH_MIN = 2;
constexpr int32_t IP_ADDRESS_LENGTH_MAX = 39;
constexpr int32_t PATH_LENGTH_MIN = 2;
constexpr int32_t PATH_LENGTH_MAX = ek::ConfigOption::PATH_LENGTH_MAX;

po::options_description declareOptions() {
    po::options_description options("Command-line options");
    po::options_description_easy_init add = options.add_options();
    add("help,h", "print help text");
    add("version,v", "print runtime version");
    add("ipaddress,i", po::value<std::string>(),
        fmt::format("IP address for config-server to listen on (default {})", DEFAULT_IP_ADDRESS).c_str());
    // Wider than a port: the option library would read "-1" into an unsigned 16-bit value as 65535.
    add("port,p", po::value<int64_t>(),
        fmt::format("Port number for config-server to listen on (default {})", DEFAULT_PORT).c_str());
    add("log,l", po::value<std::string>(), fmt::format("Path to log file (default '$HOME/{}')", LOG_FILE_NAME).c_str());
    add("systemservice", po::value<bool>(), "Enable system service mode (default OFF)");
    add("console", po::value<bool>(), "Log messages to the console (default ON)");
    add("config,c", po::value<std::string>(), "Use this XML configuration file to initialize the configuration");
    return options;
}

// Refusals worded as the option library words its own, naming the option; a text too long is not repeated.
std::string textLengthChecked(const std::string &text, const char *option, const int32_t minLength,
                              const int32_t maxLength) {
    if (text.empty()) {
        throw po::error(fmt::format("the argument for option '--{:s}' is empty", option));
    }
    if (text.size() < static_cast<size_t>(minLength)) {
        throw po::error(fmt::format("the argument ('{:s}') for option '--{:s}' is shorter than {:d} bytes", text,
                                    option, minLength));
    }
    if (text.size() > static_cast<size_t>(maxLength)) {
        throw po::error(fmt::format("the argument for option '--{:s}' is longer than {:d} bytes", option, maxLength));
    }
    return text;
}

// A word without its option: the runtime would start without it and say nothing. A file that is there was most
// likely meant as the configuration to start on.
std::string strayArgumentProblem(const std::string &word) {
    std::error_code error;
    if (fs::is_regular_file(fs::path(word), error)) {
        return strayArgumentReason(word) + "; to start on this configuration file, give it as '--config " + word + "'";
    }
    return strayArgumentReason(word);
}

void printLine(const std::string &text) {
    std::cout << text << std::endl;
}

[[noreturn]] void printHelpAndExit(const std::string &helpText) {
    std::cout << helpText << std::endl;
    std::cout.flush();
    std::exit(EXIT_FAILURE);
}

// A configuration file passed over or read in part: a WARNING, which the log holds until it is open and then writes
// to the console and the log file, where a user looks for why the runtime runs without the configuration.
void configFileLine(const std::string &text) {
    Log(logLevel::WARNING, "{:s}", text);
}

// The reason on a line of its own, then the line that says the file is ignored.
void refuseConfigFile(const std::string &shownPath, const std::string &reason) {
    configFileLine(reason);
    configFileLine("Supplied initialization configuration file " + shownPath + " could not be imported, ignoring ...");
}

// A file that does not exist yet (or is empty) becomes the save file, so that the first save creates it; so does
// one that was imported, whatever save file it names itself: a copy of a saved configuration names the file it was
// saved to, which a save must not write over, as the user started from the copy. One that could not be imported does
// not become the save file: saving over it would destroy what the user wrote. A name the tree does not take as a text
// (a control character, a byte that is not UTF-8, more bytes than a path has here) cannot be the save file: nothing,
// or why not, to be said in the line about the file.
std::optional<std::string> makeSaveFile(const Config::Node &config, const fs::path &path) {
    char *problem = nullptr;
    const bool taken = ekConfigNodeTextToAttribute(config, "saveFile", "string", path.lexically_normal().c_str(), false,
                                                   EK_CONFIG_TEXT_EXACT, &problem);
    const MallocPointer<char> reason(problem);
    if (taken) {
        return std::nullopt;
    }
    (void)config.put<Config::STRING>("saveFile", "");
    return "it cannot be the save file, as " + std::string((reason != nullptr) ? reason.get() : "the tree refuses it") +
           "; set 'saveFile' of /system/config/ to save the configuration";
}

// Reports of the tree while the file is read: without this they would reach standard error alone, before the log is
// open, without time or level, and the line that ignores the file would give no reason. Kept to be logged as records.
// A fatal report still goes where it went.
class ImportReports {
public:
    ImportReports() : previous_(ekConfigTreeErrorLogCallbackGet()) {
        active_ = this;
        ekConfigTreeErrorLogCallbackSet(&keep);
    }
    ~ImportReports() {
        ekConfigTreeErrorLogCallbackSet(previous_);
        active_ = nullptr;
    }

    ImportReports(const ImportReports &) = delete;
    ImportReports &operator=(const ImportReports &) = delete;

    // What the reports said, one after the other; empty when there were none.
    std::string text() const {
        std::string joined;
        for (const std::string &report : reports_) {
            joined += (joined.empty() ? "" : " ") + report;
        }
        return joined;
    }

private:
    static void keep(const char *message, const bool fatal) {
        if (fatal) {
            active_->previous_(message, fatal);
            return;
        }
        active_->reports_.emplace_back((message != nullptr) ? message : "");
    }

    static inline ImportReports *active_ = nullptr;
    ekConfigErrorLogCallback previous_;
    std::vector<std::string> reports_;
};

void importConfigFile(const Config::Node &config, const std::string &fileText) {
    const std::expected<std::string, std::string> expanded = expandHomeDirectory(fileText);
    if (!expanded) {
        refuseConfigFile(quotedPath(fileText), expanded.error());
        return;
    }
    const fs::path path(*expanded);
    const std::string shown = quotedPath(path);

    if (path.extension().string() != ".xml") {
        configFileLine("Supplied initialization configuration file " + shown + " has no XML extension, ignoring ...");
        return;
    }

    // Read with nothing in it: the runtime starts without a configuration, and says so, with what a save does.
    const auto startsEmpty = [&](const std::string &what) {
        const std::optional<std::string> notSaveFile = makeSaveFile(config, path);
        configFileLine("Configuration file " + shown + " " + what + ": starting without a configuration; " +
                       notSaveFile.value_or("the first save writes it") + ".");
    };

    std::error_code error;
    const fs::file_status status = fs::status(path, error);
    if (error && status.type() != fs::file_type::not_found) {
        // Neither known to be missing nor readable (a directory without search permission on the way, ...).
        refuseConfigFile(shown, "Configuration file " + shown + ": " + error.message() + ".");
        return;
    }
    if (!fs::exists(status)) {
        startsEmpty("does not exist");
        return;
    }
    // Looked at before it is opened: a pipe would hold the start until some other program writes it.
    if (!fs::is_regular_file(status)) {
        refuseConfigFile(shown, "Configuration file " + shown + ": " + nonRegularFileReason(path) + ".");
        return;
    }
    const uintmax_t size = fs::file_size(path, error);
    if (error) {
        refuseConfigFile(shown, "Configuration file " + shown + ": " + error.message() + ".");
        return;
    }
    if (size == 0) {
        startsEmpty("is empty");
        return;
    }

    bool imported = false;
    std::string reason;
    {
        const ImportReports reports;
        imported = ekConfigNodeImportSubTreeFromXML(Config::GLOBAL.getNode("/"), path.c_str(), true);
        reason = reports.text();
    }
    if (!imported) {
        refuseConfigFile(shown, "Configuration file " + shown + ": " +
                                    (reason.empty() ? std::string("it cannot be read.") : reason));
        return;
    }
    if (const std::optional<std::string> notSaveFile = makeSaveFile(config, path)) {
        configFileLine("Configuration file " + shown + " was imported; " + *notSaveFile + ".");
        return;
    }

    const std::string initFile = fs::canonical(path, error).lexically_normal().string();
    // The canonical name may differ from the one the save file took (through a link); one with a character the tree
    // would refuse as a fault of the program is left out.
    if (!error && initFile.size() >= static_cast<size_t>(PATH_LENGTH_MIN) &&
        initFile.size() <= static_cast<size_t>(PATH_LENGTH_MAX) && printable(initFile) == initFile) {
        config.create<Config::STRING>("initFile", initFile, {PATH_LENGTH_MIN, PATH_LENGTH_MAX},
                                      Config::READ_ONLY | Config::NO_EXPORT,
                                      "Path of the file from which the configuration was initialized.");
    }
}

// What saves that fail say in the log. Every press is answered with its reason, but a client that presses again and
// again while the fault stays (a folder that does not exist) must not fill the log: each kind of failure is logged the
// first time, then counted and logged with its count about once a minute, and what is left is summed up when a save
// goes through or fails for another reason. A kind is what failed (the step and the system's reason), not the line,
// whose file name a client can change at every press.
class SaveFailureLog {
public:
    void failed(const std::string &kind, const std::string &line) {
        MutexLock lock(mutex_);
        if (kind != kind_) {
            flush();
            kind_ = kind;
            count_ = RepeatedMessage(REPORT_INTERVAL_MS);
        }
        lastLine_ = line;
        if (const std::optional<std::string> said = count_.occur(line)) {
            Log(logLevel::ERROR, "{:s}", *said);
        }
    }

    void saved() {
        MutexLock lock(mutex_);
        flush();
        kind_.clear();
    }

private:
    static constexpr int64_t REPORT_INTERVAL_MS = 60000;

    void flush() EK_REQUIRES(mutex_) {
        if (const std::optional<std::string> said = count_.flush(lastLine_)) {
            Log(logLevel::ERROR, "{:s}", *said);
        }
    }

    Mutex mutex_;
    std::string kind_ EK_GUARDED_BY(mutex_);
    std::string lastLine_ EK_GUARDED_BY(mutex_);
    RepeatedMessage count_ EK_GUARDED_BY(mutex_){REPORT_INTERVAL_MS};
};

SaveFailureLog saveFailures;

// Writes the whole tree to `saveFile`; on failure the reason, which is also logged at ERROR (said once by its kind).
// Every attribute is written but those declared NO_EXPORT, whatever the state of the module that owns it
// (ekConfigNodeExportSubTreeToXMLString).
std::expected<void, std::string> writeSaveFile(const Config::Node &config) {
    const auto failure = [](const std::string &kind, std::string reason) {
        saveFailures.failed(kind, reason);
        return std::unexpected(std::move(reason));
    };
    const std::string saveFileText = config.get<Config::STRING>("saveFile");
    if (saveFileText.empty()) {
        return failure("no save file", "Configuration save file was not specified.");
    }
    const std::expected<std::string, std::string> expanded = expandHomeDirectory(saveFileText);
    if (!expanded) {
        return failure("home directory",
                       fmt::format("Configuration could not be written to specified save file '{:s}': {:s}",
                                   printable(saveFileText), expanded.error()));
    }
    const std::string &saveFile = *expanded;

    const MallocPointer<char> xml(ekConfigNodeExportSubTreeToXMLString(Config::GLOBAL.getNode("/"), false));
    if (xml == nullptr) {
        return failure(
            "out of memory",
            fmt::format("Configuration could not be written to specified save file '{:s}': out of memory.", saveFile));
    }
    // A file that the next start could not load would lose the configuration more surely than no save at all.
    const MallocPointer<char> tooLarge(ekConfigXMLDocumentSizeProblem(xml.get()));
    if (tooLarge != nullptr) {
        return failure(
            "too large",
            fmt::format(
                "Configuration could not be written to specified save file '{:s}': the document would be {:s}, and "
                "could not be loaded again; the file keeps what it held.",
                saveFile, tooLarge.get()));
    }
    const std::expected<void, std::string> written = replaceFile(saveFile, xml.get());
    if (!written) {
        return failure("write: " + written.error(),
                       fmt::format("Configuration could not be written to specified save file '{:s}': {:s}.", saveFile,
                                   written.error()));
    }
    saveFailures.saved();
    // The button's success reply says only that the save was done: this line says where it went.
    Log(logLevel::INFO, "Configuration saved to '{:s}'.", saveFile);
    return {};
}

// Every press is a save of its own, done on the pressing thread before its put returns. The button is released at
// once, so the next press is a change again and fires again (a button left pressed would take an equal value without
// an event). A press from another thread while a save runs waits for it: the listener runs under the node's lock. A
// save that fails fails the press: the tree hands the exception to whoever pressed, and the configuration server
// answers a client's put with its text.
void ConfigWriteBackListener(ekConfigNode node, void * /*userData*/, const enum ekConfigAttributeEvents event,
                             const char *changeKey, const enum ekConfigAttributeType changeType,
                             const union ekConfigAttributeValue changeValue) {
    if (event != EK_CONFIG_ATTRIBUTE_MODIFIED || changeType != EK_CONFIG_BOOL || !changeValue.boolValue ||
        std::string_view(changeKey) != "writeSaveFile") {
        return;
    }
    const Config::Node config(node);
    (void)config.put<Config::BOOL>("writeSaveFile", false);
    const std::expected<void, std::string> saved = writeSaveFile(config);
    if (!saved) {
        throw std::runtime_error(saved.error());
    }
}

} // namespace

CommandLine ParseCommandLine(const std::vector<std::string> &arguments) {
    CommandLine result;
    const po::options_description options = declareOptions();
    std::ostringstream help;
    help << options;
    result.helpText = help.str();

    try {
        const std::vector<std::string> optionArguments(arguments.empty() ? arguments.end() : arguments.begin() + 1,
                                                       arguments.end());
        po::variables_map values;
        const po::parsed_options parsed = po::command_line_parser(optionArguments).options(options).run();
        if (const std::optional<std::string> stray = strayArgument(parsed)) {
            throw po::error(strayArgumentProblem(*stray));
        }
        po::store(parsed, values);
        po::notify(values);

        if (values.count("help") != 0) {
            result.outcome = CommandLine::Outcome::HELP;
            return result;
        }
        if (values.count("version") != 0) {
            result.outcome = CommandLine::Outcome::VERSION;
            return result;
        }

        if (values.count("ipaddress") != 0) {
            result.ipAddress = textLengthChecked(values["ipaddress"].as<std::string>(), "ipaddress",
                                                 IP_ADDRESS_LENGTH_MIN, IP_ADDRESS_LENGTH_MAX);
        }
        if (values.count("port") != 0) {
            const int64_t port = values["port"].as<int64_t>();
            if (port < 0 || port > 65535) {
                throw po::error(fmt::format("the argument ('{:d}') for option '--port' is outside 0 to 65535", port));
            }
            result.portNumber = static_cast<int32_t>(port);
        }
        if (values.count("log") != 0) {
            // A one-letter name ("~", "x") is a path all the same: checked once "~" is expanded.
            result.logFile = textLengthChecked(values["log"].as<std::string>(), "log", 1, PATH_LENGTH_MAX);
        }
        if (values.count("systemservice") != 0) {
            result.systemService = values["systemservice"].as<bool>();
        }
        if (values.count("console") != 0) {
            result.consoleOutput = values["console"].as<bool>();
        }
        if (values.count("config") != 0) {
            result.configFile = values["config"].as<std::string>();
        }
    } catch (const std::exception &error) {
        result.outcome = CommandLine::Outcome::PARSE_ERROR;
        result.problem = error.what();
    }
    return result;
}

void ConfigInit(const int argc, const char *const argv[]) {
    const CommandLine commandLine = ParseCommandLine(std::vector<std::string>(argv, argv + argc));

    switch (commandLine.outcome) {
    case CommandLine::Outcome::PARSE_ERROR:
        printLine(commandLineFailure(commandLine.problem));
        printHelpAndExit(commandLine.helpText);
    case CommandLine::Outcome::HELP:
        printHelpAndExit(commandLine.helpText);
    case CommandLine::Outcome::VERSION:
        printLine(RUNTIME_VERSION);
        std::exit(EXIT_SUCCESS);
    case CommandLine::Outcome::RUN:
        break;
    }

    if (!commandLine.consoleOutput) {
        LoggerInternal::disableConsoleOutput();
    }

    const Config::Node system = Config::GLOBAL.getNode("/system/");

    const Config::Node server = system.getRelativeNode("server/");
    server.create<Config::STRING>("ipAddress", commandLine.ipAddress, {IP_ADDRESS_LENGTH_MIN, IP_ADDRESS_LENGTH_MAX},
                                  Config::READ_ONLY | Config::NO_EXPORT,
                                  "IP address where configuration server is listening for client connections.");
    server.create<Config::INT>("portNumber", commandLine.portNumber, {0, 65535}, Config::READ_ONLY | Config::NO_EXPORT,
                               "Port where configuration server is listening for client connections.");

    const MallocPointer<char> home(portable_get_user_home_directory());
    if (home == nullptr) {
        throw std::runtime_error("No home or temporary directory found on this system.");
    }
    std::string logFile =
        commandLine.logFile ? homeExpandedPath(*commandLine.logFile) : (fs::path(home.get()) / LOG_FILE_NAME).string();
    if (logFile.size() < static_cast<size_t>(PATH_LENGTH_MIN)) {
        // The same file, in a spelling the attribute takes.
        logFile = "./" + logFile;
    }
    if (logFile.size() > static_cast<size_t>(PATH_LENGTH_MAX)) {
        throw std::runtime_error("Log file path '" + printable(logFile) + "' is longer than the system allows.");
    }
    system.getRelativeNode("logger/").create<Config::STRING>("logFile", logFile, {PATH_LENGTH_MIN, PATH_LENGTH_MAX},
                                                             Config::READ_ONLY | Config::NO_EXPORT,
                                                             "Path of the file where all log messages are written to.");

    system.create<Config::BOOL>("systemService", commandLine.systemService, {}, Config::READ_ONLY | Config::NO_EXPORT,
                                "Runtime is running in system service mode.");

    const Config::Node config = system.getRelativeNode("config/");
    config.create<Config::STRING>("saveFile", "", {0, PATH_LENGTH_MAX}, Config::NORMAL,
                                  "File path to save the current configuration to.");
    config.create<Config::BOOL>("writeSaveFile", false, {}, Config::NO_EXPORT,
                                "Write current configuration to specified XML config file.");
    config.attributeModifierButton("writeSaveFile", "Write to file");

    if (commandLine.configFile) {
        importConfigFile(config, *commandLine.configFile);
    }
    // Listening only once the file is in: a file that sets the button would save a tree it has only half filled in,
    // and the start would end on the save's failure. The button is released for the first press to be a change.
    (void)config.put<Config::BOOL>("writeSaveFile", false);
    config.addAttributeListener(nullptr, &ConfigWriteBackListener);
}

bool ConfigWriteSaveFile() {
    return writeSaveFile(Config::GLOBAL.getNode("/system/config/")).has_value();
}

} // namespace ek
