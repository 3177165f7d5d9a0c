/*
 * Turns the command-line arguments into a ControlOptions, or prints a reason with the help and
 * ends the process with a failure status. The arguments are first split at the script option, so
 * the option parser sees only what precedes it. The parsed values stay text and pass this code's
 * own checks before they reach the result, while options not given keep the defaults of
 * ControlOptions. The script words are passed on unjudged, and checkScriptWords is the separate
 * step that refuses them.
 */
#include "control_options.hpp"

#include "ek-processing/command_line_failure.hpp"
#include "ek-processing/stray_argument.hpp"

#include <boost/program_options.hpp>

#include <fmt/format.h>

#include <netdb.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cstdlib>
#include <iostream>
#include <limits>
#include <optional>
#include <string>
#include <string_view>

namespace ek::control {

namespace po = boost::program_options;

namespace {

// Action, node, attribute and value. The refusal in checkScriptWords spells the number out as
// "four", so the two change together.
constexpr size_t MAX_SCRIPT_WORDS = 4;
constexpr unsigned HELP_LINE_LENGTH = 80;
constexpr unsigned HELP_DESCRIPTION_WIDTH = 40;

// Port and time-out are declared as text, not numbers, so that portProblem and timeoutProblem
// decide what is valid and word the refusal.
po::options_description declareOptions() {
    po::options_description options("Command-line options", HELP_LINE_LENGTH, HELP_DESCRIPTION_WIDTH);
    po::options_description_easy_init add = options.add_options();
    add("help,h", "print help text");
    add("ipaddress,i", po::value<std::string>(), "IP-address or hostname to connect to");
    add("port,p", po::value<std::string>(), "port to connect to");
    // A bare "--tls" stores the empty text. The option still counts as given, so TLS is on with
    // the default CA locations.
    add("tls", po::value<std::string>()->implicit_value(""),
        "enable TLS for connection (no argument uses default CA for verification, or pass a path to a specific CA "
        "file in the PEM format)");
    add("tlscert", po::value<std::string>(), "TLS certificate file for client authentication (PEM format)");
    add("tlskey", po::value<std::string>(), "TLS key file for client authentication (PEM format)");
    add("timeout,t", po::value<std::string>(),
        "seconds to wait for the connection and for each reply before giving up (default 10)");
    add("script,s", po::value<std::vector<std::string>>()->multitoken(),
        "script mode, sends the given command directly to the server as if typed in and exits.\nFormat: <action> "
        "<node> [<attribute> [<value>]]\nExample: set /system/logger/ logLevel DEBUG");
    return options;
}

// Asking for help ends with the same failure status as an error, because both paths finish here.
[[noreturn]] void printHelpAndExit(const po::options_description &options) {
    std::cout << std::endl << options << std::endl;
    std::exit(EXIT_FAILURE);
}

[[noreturn]] void printErrorAndHelpAndExit(const std::string &text, const po::options_description &options) {
    std::cout << text << std::endl;
    printHelpAndExit(options);
}

// Whether the system knows `name` as the name of a TCP service ("http"), as the resolver will look it up.
bool knownService(const std::string &name) {
    servent entry{};
    servent *found = nullptr;
    std::array<char, 4096> buffer{};
    // A name that is not found can also return 0, with `found` left null, so both are tested. A
    // failed lookup counts as an unknown name.
    return ::getservbyname_r(name.c_str(), "tcp", &entry, buffer.data(), buffer.size(), &found) == 0 &&
           found != nullptr;
}

// The number `text` writes in decimal digits alone (no sign, no blank), UINT64_MAX for one beyond it; nothing for any
// other text.
std::optional<uint64_t> decimalNumber(const std::string &text) {
    // all_of is true for an empty range, so the empty text needs its own test.
    if (text.empty() || !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; })) {
        return std::nullopt;
    }
    uint64_t value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    // With digits alone, overflow is the only failure left, and from_chars then leaves `value` at
    // 0. Returning the maximum keeps 18446744073709551616 from reading as 0 and puts it above both
    // callers' limits.
    return (error == std::errc() && end == text.data() + text.size()) ? value : std::numeric_limits<uint64_t>::max();
}

// What an option that names something takes, for the refusal of an empty text, which names nothing (an empty host
// would be taken for the local one, an empty file for none).
struct NamingOption {
    const char *name;
    const char *takes;
};
// Each name must match an option declared as std::string, since its value is read with
// as<std::string>(). "tls" is left out because its empty text has a meaning.
constexpr std::array<NamingOption, 3> NAMING_OPTIONS{{
    {"ipaddress", "an IP address or a host name"},
    {"tlscert", "the path of a certificate file"},
    {"tlskey", "the path of a key file"},
}};

} // namespace

std::string timeoutProblem(const std::string &text) {
    constexpr uint64_t LONGEST = std::numeric_limits<uint32_t>::max();
    const std::optional<uint64_t> seconds = decimalNumber(text);
    if (!seconds) {
        return fmt::format(
            "the argument ('{:s}') for option '--timeout' is invalid: it is no whole number of seconds (1 to {:d})",
            text, LONGEST);
    }
    if (*seconds == 0) {
        return fmt::format("the argument ('{:s}') for option '--timeout' is below 1 second", text);
    }
    if (*seconds > LONGEST) {
        return fmt::format("the argument ('{:s}') for option '--timeout' is above {:d} seconds", text, LONGEST);
    }
    return {};
}

std::string portProblem(const std::string &text) {
    constexpr uint64_t LARGEST_PORT = 65535;
    // Text of digits alone is judged by range only and never looked up as a service: "70000" is
    // out of range, while "-1" is not decimal here and fails as an unknown service name.
    if (const std::optional<uint64_t> port = decimalNumber(text)) {
        if (*port >= 1 && *port <= LARGEST_PORT) {
            return {};
        }
        return fmt::format("the argument ('{:s}') for option '--port' is outside 1 to {:d}", text, LARGEST_PORT);
    }
    if (!text.empty() && knownService(text)) {
        return {};
    }
    return fmt::format("the argument ('{:s}') for option '--port' is invalid: it is neither a port number (1 to {:d}) "
                       "nor a service name this machine knows",
                       text, LARGEST_PORT);
}

SplitArguments splitScriptArguments(const std::vector<std::string> &arguments) {
    // Options whose value may follow as the next argument: that value is never the script option,
    // whatever it looks like (a key file named "-secret.pem").
    static const std::array<std::string_view, 8> TAKING_VALUE{"-i", "--ipaddress", "-p",        "--port",
                                                              "-t", "--timeout",   "--tlscert", "--tlskey"};

    SplitArguments split;
    for (size_t index = 0; index < arguments.size(); index++) {
        const std::string &argument = arguments[index];
        // Only the separate form matches. "--port=4040" carries its value and is passed on below
        // as one argument.
        if (std::find(TAKING_VALUE.begin(), TAKING_VALUE.end(), argument) != TAKING_VALUE.end()) {
            split.options.push_back(argument);
            // As the last argument the option goes on without a value, and the option parser
            // reports that.
            if (index + 1 < arguments.size()) {
                split.options.push_back(arguments[++index]);
            }
            continue;
        }

        // Stays unset for "-s" and "--script", which carry no word, whereas "--script=" gives one
        // empty word.
        std::optional<std::string> firstWord;
        if (argument == "-s" || argument == "--script") {
            // Words follow as they are.
        } else if (argument.starts_with("--script=")) {
            firstWord = argument.substr(std::string_view("--script=").size());
        } else if (argument.size() > 2 && argument.starts_with("-s")) {
            firstWord = argument.substr(2);
        } else {
            split.options.push_back(argument);
            continue;
        }

        std::vector<std::string> words;
        if (firstWord) {
            words.push_back(*firstWord);
        }
        // Everything after the script option belongs to the command, even what looks like an
        // option: "-sset /a/ b -5" gives set, /a/, b, -5. With nothing after a plain "-s" the list
        // is present but empty, which checkScriptWords refuses.
        words.insert(words.end(), arguments.begin() + static_cast<std::ptrdiff_t>(index) + 1, arguments.end());
        split.script = std::move(words);
        break;
    }
    return split;
}

ControlOptions parseControlOptions(const std::vector<std::string> &arguments) {
    const po::options_description options = declareOptions();
    SplitArguments split = splitScriptArguments(arguments);

    po::variables_map values;
    try {
        const po::parsed_options parsed = po::command_line_parser(split.options).options(options).run();
        // Checked before store(), which skips arguments that belong to no option. Throwing
        // po::error sends the refusal through the same handler as the parser's own errors.
        if (const std::optional<std::string> stray = strayArgument(parsed)) {
            throw po::error(strayArgumentReason(*stray));
        }
        po::store(parsed, values);
        po::notify(values);
    } catch (const po::error &error) {
        printErrorAndHelpAndExit(commandLineFailure(error.what()), options);
    }

    // Comes after parsing and before the value checks: "--help --port 99999" prints just the help,
    // but an unknown option beside "--help" is still reported.
    if (values.count("help") != 0) {
        printHelpAndExit(options);
    }

    // Does not return, since it ends the process. The code after each call relies on that and uses
    // the value as valid.
    const auto refuse = [&options](const std::string &problem) {
        printErrorAndHelpAndExit(commandLineFailure(problem), options);
    };
    for (const NamingOption &option : NAMING_OPTIONS) {
        if (values.count(option.name) != 0 && values[option.name].as<std::string>().empty()) {
            refuse(fmt::format("the argument ('') for option '--{:s}' is empty: it takes {:s}", option.name,
                               option.takes));
        }
    }

    ControlOptions result;
    if (values.count("ipaddress") != 0) {
        result.address = values["ipaddress"].as<std::string>();
    }
    if (values.count("port") != 0) {
        // Kept as text because it may be a service name, which the resolver looks up when
        // connecting.
        result.port = values["port"].as<std::string>();
        if (const std::string problem = portProblem(result.port); !problem.empty()) {
            refuse(problem);
        }
    }
    if (values.count("timeout") != 0) {
        const std::string text = values["timeout"].as<std::string>();
        if (const std::string problem = timeoutProblem(text); !problem.empty()) {
            refuse(problem);
        }
        // timeoutProblem has accepted the text, so the number is there, the fallback 0 is not
        // reached, and 1 to 4294967295 fits in int64_t.
        result.timeout = std::chrono::seconds(static_cast<int64_t>(decimalNumber(text).value_or(0)));
    }
    const bool cert = values.count("tlscert") != 0;
    const bool key = values.count("tlskey") != 0;
    if (values.count("tls") != 0) {
        result.tls = values["tls"].as<std::string>();
        // A certificate goes to the server only with its key: either alone would connect without one, the file never
        // read.
        if (cert && !key) {
            refuse("option '--tlscert' needs '--tlskey': without its key the certificate is never sent");
        }
        if (key && !cert) {
            refuse("option '--tlskey' needs '--tlscert': without its certificate the key is never used");
        }
        if (cert) {
            result.tlsClient =
                ClientCertificate{values["tlscert"].as<std::string>(), values["tlskey"].as<std::string>()};
        }
    } else if (cert || key) {
        // A user who names a client certificate expects an encrypted connection; without TLS the command would be
        // sent in plain text and the files never read.
        const char *named = (cert && key) ? "options '--tlscert' and '--tlskey' need"
                            : cert        ? "option '--tlscert' needs"
                                          : "option '--tlskey' needs";
        // Subject and verb follow the number of files named: with "--tlskey" alone it reads
        // "option '--tlskey' needs '--tls': without it the connection is plain text and the file
        // is never read".
        refuse(fmt::format("{:s} '--tls': without it the connection is plain text and {:s} never read", named,
                           (cert && key) ? "the files are" : "the file is"));
    }

    // Only an abbreviation such as "--scr" reaches the option parser.
    if (!split.script && values.count("script") != 0) {
        // These words went through the option parser, so one starting with '-' lacks the
        // protection the split gives. Words found by the split take precedence.
        split.script = values["script"].as<std::vector<std::string>>();
    }
    result.script = std::move(split.script);
    return result;
}

void checkScriptWords(const std::vector<std::string> &words) {
    const char *error = nullptr;
    // The empty list is ruled out first, which makes reading words[0] below valid.
    if (words.empty()) {
        error = "Script mode must have at least one command component!";
    } else if (words.size() > MAX_SCRIPT_WORDS) {
        error = "Script mode cannot have more than four components!";
    } else if (words[0] == "quit" || words[0] == "exit") {
        // Only the first word is compared, and exactly, so "exit" as a later word is accepted.
        error = "Script mode cannot use 'quit' or 'exit' actions!";
    }
    if (error != nullptr) {
        // The options are declared anew for the help, as those of parseControlOptions are local to
        // it.
        printErrorAndHelpAndExit(error, declareOptions());
    }
}

} // namespace ek::control
