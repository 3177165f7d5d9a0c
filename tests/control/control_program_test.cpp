// The ek-control program end to end: its command line, script mode against a real ek-runtime (texts,
// streams and exit status of every kind of command), the prompt loop fed through a pipe, the history
// file, ending the runtime with a put, TLS (CA file, client certificate, wrong host, untrusted
// server) and one interactive session on a pseudo-terminal typing with Tab completion (words completed,
// choices listed, a completed line left alone by further Tabs).

#include <file_text.hpp>
#include <process_runner.hpp>
#include <runtime_home.hpp>
#include <runtime_process.hpp>
#include <test_certificates.hpp>

#include <gtest/gtest.h>

#include <netinet/in.h>
#include <poll.h>
#include <pty.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <regex>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using ek::test::ChildProcess;
using ek::test::ProcessExit;
using ek::test::ProcessOptions;
using ek::test::readFileText;
using ek::test::RuntimeProcess;
using ek::test::waitUntil;
using namespace std::chrono_literals;

// Generous: every program here runs under the sanitizers.
constexpr auto RUN_TIMEOUT = 120s;

const char *const HELP_HEADER = "\nCommand-line options:\n";

struct ControlRun {
    ProcessExit exit;
    std::string out;
    std::string err;
};

// A free port of 127.0.0.1, held for as long as this lives. Bound only, it refuses connections; listening, the system
// accepts them from its backlog and nobody ever answers.
class HeldPort {
public:
    explicit HeldPort(bool listening = false) : fd(::socket(AF_INET, SOCK_STREAM, 0)) {
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof(address);
        if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr *>(&address), sizeof(address)) != 0 ||
            (listening && ::listen(fd, 8) != 0) ||
            ::getsockname(fd, reinterpret_cast<sockaddr *>(&address), &length) != 0) {
            throw std::runtime_error("cannot reserve a port");
        }
        port = ntohs(address.sin_port);
    }
    ~HeldPort() { ::close(fd); }
    HeldPort(const HeldPort &) = delete;
    HeldPort &operator=(const HeldPort &) = delete;

    int fd;
    uint16_t port = 0;
};

// libedit's history file: a header line, then one entry per line with blanks, tabs, newlines and
// backslashes written as octal escapes.
std::vector<std::string> decodeHistory(const std::string &text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    std::string line;
    bool header = true;
    while (std::getline(in, line)) {
        if (header) {
            header = false;
            if (line == "_HiStOrY_V2_") {
                continue;
            }
        }
        std::string decoded;
        for (size_t index = 0; index < line.size(); index++) {
            const bool escape = line[index] == '\\' && index + 3 < line.size() &&
                                std::isdigit(static_cast<unsigned char>(line[index + 1])) != 0;
            if (escape) {
                decoded.push_back(static_cast<char>(std::stoi(line.substr(index + 1, 3), nullptr, 8)));
                index += 3;
            } else {
                decoded.push_back(line[index]);
            }
        }
        lines.push_back(decoded);
    }
    return lines;
}

class ControlProgramTest : public ::testing::Test {
protected:
    void TearDown() override { runtime.reset(); }

#ifdef EK_RUNTIME_PATH
    // Starts ek-runtime on a free port of `address`; the port, or 0 when it did not get ready.
    uint16_t startRuntime(const std::vector<std::string> &arguments = {}, const std::string &address = "127.0.0.1") {
        ProcessOptions options;
        options.arguments = arguments;
        options.environment = home.environment();
        options.workingDirectory = home.path().string();
        runtime = std::make_unique<RuntimeProcess>(EK_RUNTIME_PATH, options, address);
        const uint16_t port = runtime->waitForPort();
        EXPECT_NE(port, 0) << "ek-runtime not ready:\n" << runtime->standardOutput() << runtime->standardError();
        return port;
    }
#endif

    // Runs ek-control to its end; `input` becomes its standard input (else /dev/null).
    ControlRun runControl(const std::vector<std::string> &arguments, const std::optional<std::string> &input = {}) {
        ProcessOptions options;
        options.arguments = arguments;
        options.environment = home.environment();
        options.workingDirectory = home.path().string();
        options.standardInput = input;

        ChildProcess control(EK_CONTROL_PATH, options);
        ControlRun run;
        if (const std::optional<ProcessExit> ended = control.waitForExit(RUN_TIMEOUT)) {
            run.exit = *ended;
        } else {
            ADD_FAILURE() << "ek-control did not end";
            control.kill();
        }
        run.out = control.standardOutput();
        run.err = control.standardError();
        return run;
    }

    ControlRun script(uint16_t port, const std::vector<std::string> &words,
                      const std::vector<std::string> &before = {}) {
        std::vector<std::string> arguments = before;
        arguments.insert(arguments.end(), {"-p", std::to_string(port), "-s"});
        arguments.insert(arguments.end(), words.begin(), words.end());
        return runControl(arguments);
    }

    std::vector<std::string> history() const {
        return decodeHistory(readFileText(home.path() / ".ek-control.history"));
    }

    // Whether the runtime ends by itself (status 0) in time.
    bool runtimeEnds() {
        const std::optional<ProcessExit> ended = runtime->waitForExit(RUN_TIMEOUT);
        return ended && ended->exited() && ended->status == 0;
    }

    const ek::test::RuntimeHome home{"ek-control"};
    std::unique_ptr<RuntimeProcess> runtime;
};

// A server that never answers: after the time-out the client says so and fails, in both modes.
TEST_F(ControlProgramTest, ServerThatDoesNotAnswerEndsWithTheTimeOut) {
    const HeldPort silent(true);
    const std::string port = std::to_string(silent.port);
    const std::string said =
        "Unable to receive data from config server, error message is:\n\tno answer from the server in time, "
        "connection closed.\n";

    const ControlRun scripted = runControl({"-p", port, "-t", "1", "-s", "get", "/system/", "running"});
    EXPECT_EQ(scripted.exit.status, 1);
    EXPECT_EQ(scripted.err, said);

    // The session ends at the first lost answer; the lines after it are never sent.
    const ControlRun interactive = runControl({"-p", port, "--timeout", "1"}, "get /system/ running\nget / k\n");
    EXPECT_EQ(interactive.exit.status, 1);
    EXPECT_EQ(interactive.err, said);
}

TEST_F(ControlProgramTest, CommandLineRefusedBeforeConnecting) {
    const HeldPort closed;
    const std::string port = std::to_string(closed.port);
    const std::string folder = home.path().string();
    const std::string isFolder = "it is a directory, not a regular file.\n";
    const std::string pipe = (home.path() / "key.pipe").string();
    ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
    // A loadable certificate, for the refusals of its key.
    const ek::test::TestCertificates certificates;
    const std::string cert = certificates.clientCertFile;
    const std::string failed = "Failed to parse command-line options! ";
    struct Case {
        std::vector<std::string> arguments;
        std::string out;
        std::string err;
    };
    const std::vector<Case> cases{
        {{"--help"}, HELP_HEADER, ""},
        {{"-h", "-s", "get", "/", "k"}, HELP_HEADER, ""},
        // The option parser's reason beside the failure, naming the option.
        {{"--no-such-option"},
         std::string("Failed to parse command-line options! Unrecognised option '--no-such-option'.\n") + HELP_HEADER,
         ""},
        {{"-p"},
         std::string("Failed to parse command-line options! The required argument for option '--port' is missing.\n") +
             HELP_HEADER,
         ""},
        {{"-p", port, "-p", port},
         std::string("Failed to parse command-line options! Option '--port' cannot be specified more than once.\n") +
             HELP_HEADER,
         ""},
        // A word without its option is named, not dropped.
        {{"-p", port, "stray"},
         std::string("Failed to parse command-line options! The argument 'stray' belongs to no option.\n") +
             HELP_HEADER,
         ""},
        {{"get", "-s", "get", "/system/", "running"},
         std::string("Failed to parse command-line options! The argument 'get' belongs to no option.\n") + HELP_HEADER,
         ""},
        // A port that cannot be connected to is named with the range, before any connection is tried.
        {{"-p", "99999", "-s", "get", "/system/", "running"},
         std::string("Failed to parse command-line options! The argument ('99999') for option '--port' is outside 1 to "
                     "65535.\n") +
             HELP_HEADER,
         ""},
        {{"--port", "abc"},
         std::string("Failed to parse command-line options! The argument ('abc') for option '--port' is invalid: it is "
                     "neither a port number (1 to 65535) nor a service name this machine knows.\n") +
             HELP_HEADER,
         ""},
        // Client certificates without TLS would go unused over a plain connection.
        {{"--tlscert", "c.pem", "--tlskey", "k.key", "-p", port, "-s", "get", "/system/", "running"},
         std::string("Failed to parse command-line options! Options '--tlscert' and '--tlskey' need '--tls': without "
                     "it the connection is plain text and the files are never read.\n") +
             HELP_HEADER,
         ""},
        {{"--tlscert", "c.pem", "-p", port},
         std::string("Failed to parse command-line options! Option '--tlscert' needs '--tls': without it the "
                     "connection is plain text and the file is never read.\n") +
             HELP_HEADER,
         ""},
        {{"--tlskey=k.key", "-p", port},
         std::string("Failed to parse command-line options! Option '--tlskey' needs '--tls': without it the "
                     "connection is plain text and the file is never read.\n") +
             HELP_HEADER,
         ""},
        {{"-p", port, "-t", "0"},
         std::string("Failed to parse command-line options! The argument ('0') for option '--timeout' is below 1 "
                     "second.\n") +
             HELP_HEADER,
         ""},
        // Every number is read as written or refused, naming its range: "-1" is no 4294967295 seconds.
        {{"-p", port, "-t", "-1"},
         failed +
             "The argument ('-1') for option '--timeout' is invalid: it is no whole number of seconds (1 to "
             "4294967295).\n" +
             HELP_HEADER,
         ""},
        {{"-p", port, "--timeout=4294967296", "-s", "get", "/system/", "running"},
         failed + "The argument ('4294967296') for option '--timeout' is above 4294967295 seconds.\n" + HELP_HEADER,
         ""},
        {{"-p", "", "-t", "5"},
         failed +
             "The argument ('') for option '--port' is invalid: it is neither a port number (1 to 65535) nor a "
             "service name this machine knows.\n" +
             HELP_HEADER,
         ""},
        // An empty text names no host and no file: it is not taken for the local host, or for no file.
        {{"-i", "", "-p", port},
         failed + "The argument ('') for option '--ipaddress' is empty: it takes an IP address or a host name.\n" +
             HELP_HEADER,
         ""},
        {{"--ipaddress=", "-p", port, "-s", "get", "/system/", "running"},
         failed + "The argument for option '--ipaddress' should follow immediately after the equal sign.\n" +
             HELP_HEADER,
         ""},
        {{"--tls", "--tlscert", "", "--tlskey", "k.key", "-p", port},
         failed + "The argument ('') for option '--tlscert' is empty: it takes the path of a certificate file.\n" +
             HELP_HEADER,
         ""},
        {{"--tls", "--tlscert", cert, "--tlskey", "", "-p", port},
         failed + "The argument ('') for option '--tlskey' is empty: it takes the path of a key file.\n" + HELP_HEADER,
         ""},
        // A client certificate goes only with its key: either alone would connect without one.
        {{"--tls", "--tlscert", cert, "-p", port, "-s", "get", "/system/", "running"},
         failed + "Option '--tlscert' needs '--tlskey': without its key the certificate is never sent.\n" + HELP_HEADER,
         ""},
        {{"--tls=" + certificates.caCertFile, "--tlskey", certificates.clientKeyFile, "-p", port},
         failed + "Option '--tlskey' needs '--tlscert': without its certificate the key is never used.\n" + HELP_HEADER,
         ""},
        {{"-p", port, "-s"}, std::string("Script mode must have at least one command component!\n") + HELP_HEADER, ""},
        {{"-p", port, "-s", "put", "/a/", "k", "v", "w"},
         std::string("Script mode cannot have more than four components!\n") + HELP_HEADER,
         ""},
        {{"-p", port, "-s", "exit"},
         std::string("Script mode cannot use 'quit' or 'exit' actions!\n") + HELP_HEADER,
         ""},
        {{"-p", port, "--script", "quit", "now"},
         std::string("Script mode cannot use 'quit' or 'exit' actions!\n") + HELP_HEADER,
         ""},
        // TLS files are checked first, then the script words, then the connection.
        {{"--tls=/nonexistent/ca.pem", "-p", port, "-s", "exit"},
         "",
         "Failed to load TLS CA verification file '/nonexistent/ca.pem', error message is:\n\t"},
        {{"--tls", "--tlscert", "/nonexistent/client.pem", "--tlskey", "/nonexistent/key.pem", "-p", port},
         "",
         "Failed to load TLS client certificate file '/nonexistent/client.pem', error message is:\n\t"},
        {{"--tls", "--tlscert", cert, "--tlskey", "/nonexistent/key.pem", "-p", port},
         "",
         "Failed to load TLS client key file '/nonexistent/key.pem', error message is:\n\t"},
        // What is no regular file is named as what it is, and never read.
        {{"--tls=" + folder, "-p", port},
         "",
         "Failed to load TLS CA verification file '" + folder + "', error message is:\n\t" + isFolder},
        {{"--tls", "--tlscert", folder, "--tlskey", "/nonexistent/key.pem", "-p", port},
         "",
         "Failed to load TLS client certificate file '" + folder + "', error message is:\n\t" + isFolder},
        {{"--tls", "--tlscert", cert, "--tlskey", folder, "-p", port},
         "",
         "Failed to load TLS client key file '" + folder + "', error message is:\n\t" + isFolder},
        {{"--tls", "--tlscert", cert, "--tlskey", pipe, "-p", port},
         "",
         "Failed to load TLS client key file '" + pipe +
             "', error message is:\n\tit is a named pipe (FIFO), not a regular file.\n"},
        {{"--tls", "--tlscert=~nobody/client.pem", "--tlskey", "/nonexistent/key.pem", "-p", port},
         "",
         "Path '~nobody/client.pem' starts with '~nobody': only '~' and '~/' (the home directory) are understood; "
         "write "
         "the path out in full.\n"},
        {{"-p", port, "-s", "get", "/system/", "running"},
         "",
         "Failed to connect to 127.0.0.1:" + port + ", error message is:\n\tConnection refused.\n"},
        {{"-i", "localhost", "-p", port}, "", "Failed to connect to localhost:" + port + ", error message is:\n\t"},
    };
    for (const Case &testCase : cases) {
        std::string shown;
        for (const std::string &argument : testCase.arguments) {
            shown += argument + ' ';
        }
        const ControlRun run = runControl(testCase.arguments);
        EXPECT_TRUE(run.exit.exited()) << shown;
        EXPECT_EQ(run.exit.status, 1) << shown;
        EXPECT_TRUE(run.out.starts_with(testCase.out)) << shown << "\n" << run.out;
        if (testCase.out.empty()) {
            EXPECT_EQ(run.out, "") << shown;
        }
        EXPECT_TRUE(run.err.starts_with(testCase.err)) << shown << "\n" << run.err;
        if (testCase.err.empty()) {
            EXPECT_EQ(run.err, "") << shown;
        }
    }
    // Nothing was handled, so nothing went into the history.
    EXPECT_FALSE(fs::exists(home.path() / ".ek-control.history"));
}

#ifdef EK_RUNTIME_PATH

TEST_F(ControlProgramTest, ScriptModeTextsStreamsAndExitStatus) {
    const uint16_t port = startRuntime();
    ASSERT_NE(port, 0);
    struct Case {
        std::vector<std::string> words;
        std::string out;
        std::string err;
        int status;
    };
    const std::vector<Case> cases{
        {{"get", "/system/", "running"}, "true\n", "", 0},
        {{"node_exists", "/system/server/"}, "true\n", "", 0},
        {{"node_exists", "/nothing/"}, "false\n", "", 0},
        {{"attr_exists", "/system/", "running"}, "true\n", "", 0},
        {{"get_children", "/"}, "mainloop|system\n", "", 0},
        {{"get_type", "/system/server/", "portNumber"}, "int\n", "", 0},
        {{"help", "/system/server/", "portNumber"},
         "Port where configuration server is listening for client connections.\n",
         "",
         0},
        {{"get_description", "/system/", "running"}, "Global system status/start/stop.\n", "", 0},
        {{"get", "/system/server/", "portNumber"}, std::to_string(port) + "\n", "", 0},
        {{"set", "/system/logger/", "logLevel", "DEBUG"}, "", "", 0},
        {{"get", "/system/logger/", "logLevel"}, "DEBUG\n", "", 0},
        // Errors of the server: on standard error, status 1, naming the node and key.
        {{"get", "/system/", "nothing"},
         "",
         "ERROR on GET: Attribute of given type doesn't exist. Operations are only allowed on existing data. (node "
         "'/system/', key 'nothing')\n",
         1},
        {{"put", "/system/server/", "portNumber", "5"},
         "",
         "ERROR on PUT: Cannot write to a read-only attribute. (node '/system/server/', key 'portNumber')\n",
         1},
        // A node path without its closing '/' is pointed out where the path with it exists.
        {{"get", "/mainloop/dec", "running"},
         "",
         "ERROR on GET: Node doesn't exist. Operations are only allowed on existing data. (node '/mainloop/dec', key "
         "'running')\n",
         1},
        {{"get", "/system", "running"},
         "",
         "ERROR on GET: Node doesn't exist. Operations are only allowed on existing data. (node '/system', key "
         "'running'; a node path ends in '/': did you mean '/system/'?)\n",
         1},
        {{"get_children", "/system/server"},
         "",
         "ERROR on GET_CHILDREN: Node doesn't exist. Operations are only allowed on existing data. (node "
         "'/system/server'; a node path ends in '/': did you mean '/system/server/'?)\n",
         1},
        {{"set", "/system/logger", "logLevel", "DEBUG"},
         "",
         "ERROR on PUT: Node doesn't exist. Operations are only allowed on existing data. (node '/system/logger', key "
         "'logLevel'; a node path ends in '/': did you mean '/system/logger/'?)\n",
         1},
        // A text that is no value of the type changes nothing: the runtime keeps running.
        {{"put", "/system/", "running", "1"},
         "",
         "ERROR on PUT: Impossible to convert value according to type: attribute 'running' of '/system/' (bool) takes "
         "only 'true' or 'false', not '1'.\n",
         1},
        {{"get", "/system/", "running"}, "true\n", "", 0},
        {{"add_module", "m", "noSuchLibrary"},
         "",
         "ERROR on ADD_MODULE: Library does not exist. (module 'm', library 'noSuchLibrary')\n",
         1},
        {{"remove_module", "noSuchModule"},
         "",
         "ERROR on REMOVE_MODULE: Name is not in use. (module 'noSuchModule')\n",
         1},
        // Refused locally.
        {{"get"}, "", "Error: missing node parameter.\n", 1},
        {{"dump_tree", "/"}, "", "Error: too many parameters for command.\n", 1},
        {{"frobnicate", "/"}, "", "Error: unknown command 'frobnicate'.\n", 1},
        {{"add-module", "x", "ek_accumulator"},
         "",
         "Error: unknown command 'add-module' (did you mean 'add_module'?).\n",
         1},
        // A value left out is no empty value.
        {{"put", "/system/config/", "saveFile"}, "", "Error: missing value parameter.\n", 1},
        // Each word reaches the server as it was given, an empty one too: it never shifts the words after it.
        {{"put", "/system/config/", "", "saveFile"},
         "",
         "ERROR on PUT: String member empty. (node '/system/config/', key '')\n",
         1},
        {{"get", "", "running"}, "", "ERROR on GET: String member empty. (node '', key 'running')\n", 1},
        // A word with blanks stays one word.
        {{"get", "a b c d", "e"},
         "",
         "ERROR on GET: Node doesn't exist. Operations are only allowed on existing data. (node 'a b c d', key 'e')\n",
         1},
        // One empty word: nothing to send.
        {{""}, "", "", 0},
    };
    for (const Case &testCase : cases) {
        const ControlRun run = script(port, testCase.words);
        const std::string shown = testCase.words.front() + (testCase.words.size() > 1 ? " " + testCase.words[1] : "");
        EXPECT_TRUE(run.exit.exited()) << shown;
        EXPECT_EQ(run.exit.status, testCase.status) << shown;
        EXPECT_EQ(run.out, testCase.out) << shown;
        EXPECT_EQ(run.err, testCase.err) << shown;
    }

    const ControlRun clientId = script(port, {"get_client_id"});
    EXPECT_EQ(clientId.exit.status, 0);
    EXPECT_TRUE(std::regex_match(clientId.out, std::regex("[1-9][0-9]*\n"))) << clientId.out;

    const ControlRun dump = script(port, {"dump_tree"});
    EXPECT_EQ(dump.exit.status, 0);
    EXPECT_EQ(dump.err, "");
    EXPECT_TRUE(dump.out.starts_with("NODE: /\n")) << dump.out.substr(0, 200);
    EXPECT_NE(dump.out.find("NODE: /system/server/\n"), std::string::npos);
    EXPECT_NE(dump.out.find("ATTR: /system/server/ | portNumber, int | " + std::to_string(port) + "\n"),
              std::string::npos);
    EXPECT_NE(dump.out.find("ATTR: /system/ | running, bool | true\n"), std::string::npos);
}

TEST_F(ControlProgramTest, ScriptWordsReachTheServerAsOneValue) {
    const uint16_t port = startRuntime();
    ASSERT_NE(port, 0);
    struct Case {
        std::vector<std::string> before;
        std::vector<std::string> put;
        std::string shown; // as get prints it
    };
    const std::vector<Case> cases{
        {{}, {"put", "/system/config/", "saveFile", "two  words"}, "two  words"},
        // Stored as sent, printed with the control character escaped.
        {{}, {"put", "/system/config/", "saveFile", "a\tb"}, "a\\x09b"},
        {{}, {"put", "/system/config/", "saveFile", ""}, ""},
        // Words that look like options belong to the script.
        {{}, {"put", "/system/config/", "saveFile", "-5"}, "-5"},
        {{}, {"set", "/system/config/", "saveFile", "--port"}, "--port"},
        {{"-i", "127.0.0.1"}, {"put", "/system/config/", "saveFile", "-h"}, "-h"},
        {{"-i", "127.0.0.1"}, {"put", "/system/config/", "saveFile", "x"}, "x"},
    };
    for (const Case &testCase : cases) {
        const ControlRun put = script(port, testCase.put, testCase.before);
        EXPECT_EQ(put.exit.status, 0) << testCase.shown << put.err;
        const ControlRun get = script(port, {"get", "/system/config/", "saveFile"});
        EXPECT_EQ(get.out, testCase.shown + "\n");
    }

    // The attached forms of the option.
    EXPECT_EQ(runControl({"-p", std::to_string(port), "-sget", "/system/", "running"}).out, "true\n");
    EXPECT_EQ(runControl({"-p", std::to_string(port), "--script=get", "/system/", "running"}).out, "true\n");
}

TEST_F(ControlProgramTest, PromptLoopFromAPipeAndTheHistoryFile) {
    const uint16_t port = startRuntime();
    ASSERT_NE(port, 0);
    ASSERT_EQ(script(port, {"get", "/system/", "running"}).exit.status, 0);
    ASSERT_EQ(script(port, {"put", "/system/config/", "saveFile", "x y"}).exit.status, 0);

    const ControlRun run = runControl({"-p", std::to_string(port)}, "get /system/ running\n"
                                                                    " \t \n"
                                                                    "\n"
                                                                    "get /system/ nothing\n"
                                                                    "add-module x ek_accumulator\n"
                                                                    "quit \n"
                                                                    "get_children /system/server/\r\n"
                                                                    "exit\n"
                                                                    "get_client_id\n");
    // Errors do not end the loop, but a piped file with a failed line ends with status 1; the line after exit is
    // never handled. A line refused before sending is named by its number in the input, empty lines counted.
    EXPECT_EQ(run.exit.status, 1);
    EXPECT_EQ(run.out, "true\n\n");
    EXPECT_EQ(
        run.err,
        "Error on line 2: empty command.\n"
        "ERROR on GET: Attribute of given type doesn't exist. Operations are only allowed on existing data. (node "
        "'/system/', key 'nothing')\n"
        "Error on line 5: unknown command 'add-module' (did you mean 'add_module'?).\n"
        "Error on line 6: unknown command 'quit' ('quit' ends the session only as a line of its own).\n");

    // Script commands, every non-empty line and the ending line itself, oldest first.
    const std::vector<std::string> expected{"get /system/ running",
                                            "put /system/config/ saveFile \"x y\"",
                                            "get /system/ running",
                                            " \t ",
                                            "get /system/ nothing",
                                            "add-module x ek_accumulator",
                                            "quit ",
                                            "get_children /system/server/",
                                            "exit"};
    EXPECT_EQ(history(), expected);

    // End of input ends the loop as quit does.
    const ControlRun ended = runControl({"-p", std::to_string(port)}, "get /system/ running");
    EXPECT_EQ(ended.exit.status, 0);
    EXPECT_EQ(ended.out, "true\n");
    EXPECT_EQ(history().back(), "get /system/ running");

    // A named pipe in the history's place, which would hold the client until another program opened it, is said
    // once and left alone; the command runs.
    const fs::path file = home.path() / ".ek-control.history";
    fs::remove(file);
    ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0);
    const ControlRun piped = script(port, {"get", "/system/", "running"});
    EXPECT_EQ(piped.exit.status, 0);
    EXPECT_EQ(piped.out, "true\n");
    EXPECT_EQ(piped.err,
              "Could not open output file \"" + file.string() + "\": it is a named pipe (FIFO), not a regular file.\n");
    EXPECT_TRUE(fs::is_fifo(file));
}

TEST_F(ControlProgramTest, PutOfRunningFalseEndsTheRuntimeAndTheLoop) {
    uint16_t port = startRuntime();
    ASSERT_NE(port, 0);
    const ControlRun interactive =
        runControl({"-p", std::to_string(port)}, "put /system/ running false\nget /system/ running\n");
    EXPECT_EQ(interactive.exit.status, 0);
    EXPECT_EQ(interactive.out, "");
    EXPECT_EQ(interactive.err, "");
    EXPECT_TRUE(runtimeEnds());
    EXPECT_EQ(history(), (std::vector<std::string>{"put /system/ running false"}));

    port = startRuntime();
    ASSERT_NE(port, 0);
    const ControlRun scripted = script(port, {"set", "/system/", "running", "false"});
    EXPECT_EQ(scripted.exit.status, 0);
    EXPECT_EQ(scripted.err, "");
    EXPECT_TRUE(runtimeEnds());
}

// Presses of the save button piped one after the other: each is a save of its own, and one that fails is a failed
// line with the reason, which ends a piped session (and a script) with status 1.
TEST_F(ControlProgramTest, EachPressOfTheSaveButtonSavesOrFailsWithTheReason) {
    const uint16_t port = startRuntime();
    ASSERT_NE(port, 0);
    const fs::path first = home.path() / "first.xml";
    const fs::path second = home.path() / "second.xml";
    const fs::path missing = home.path() / "gone" / "third.xml";
    const auto press = [](const fs::path &file) {
        return "put /system/config/ saveFile " + file.string() + "\nput /system/config/ writeSaveFile true\n";
    };
    const ControlRun run = runControl({"-p", std::to_string(port)}, press(first) + press(second) + press(missing));
    EXPECT_EQ(run.exit.status, 1);
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err, "ERROR on PUT: Configuration could not be written to specified save file '" + missing.string() +
                           "': No such file or directory. (node '/system/config/', key 'writeSaveFile')\n");
    EXPECT_TRUE(fs::exists(first));
    EXPECT_TRUE(fs::exists(second));

    const ControlRun scripted = script(port, {"put", "/system/config/", "writeSaveFile", "true"});
    EXPECT_EQ(scripted.exit.status, 1);
    EXPECT_NE(scripted.err.find("third.xml': No such file or directory."), std::string::npos) << scripted.err;

    // A client pressing on while the fault stays, with another file at every press, gets the reason each time; the log
    // says the fault once, and what followed in one count when a save goes through again.
    constexpr int PRESSES = 50;
    std::string presses;
    for (int i = 0; i < PRESSES; i++) {
        presses += press(home.path() / "gone" / (std::to_string(i) + ".xml"));
    }
    const ControlRun pressing = runControl({"-p", std::to_string(port)}, presses + press(first));
    EXPECT_EQ(pressing.exit.status, 1);
    size_t answered = 0;
    for (size_t at = pressing.err.find("No such file"); at != std::string::npos;
         at = pressing.err.find("No such file", at + 1)) {
        answered++;
    }
    EXPECT_EQ(answered, static_cast<size_t>(PRESSES));
    const std::string saved = "Configuration saved to '" + first.string() + "'.";
    const auto savedAgain = [&] {
        const std::string out = runtime->standardOutput();
        return out.find(saved, out.find("(repeated ")) != std::string::npos;
    };
    ASSERT_TRUE(waitUntil(savedAgain, RUN_TIMEOUT)) << runtime->standardOutput();
    const std::string out = runtime->standardOutput();
    const std::regex failed("ERROR: [A-Za-z]+: Configuration could not be written[^\n]*");
    std::vector<std::string> lines;
    for (auto line = std::sregex_iterator(out.begin(), out.end(), failed); line != std::sregex_iterator(); ++line) {
        lines.push_back(line->str());
    }
    ASSERT_EQ(lines.size(), 2U) << out;
    EXPECT_TRUE(lines[1].ends_with(
        fmt::format("(repeated {:d} times since the last report, {:d} in all)", PRESSES + 1, PRESSES + 2)))
        << lines[1];
}

class ControlTlsTest : public ControlProgramTest {
protected:
    // Starts a TLS runtime on `address`; with `clientCa`, it requires client certificates signed by it.
    uint16_t startTlsRuntime(const std::string &address = "127.0.0.1", const std::string &clientCa = "") {
        const fs::path config = home.path() / "tls.xml";
        std::ofstream(config)
            << "<ek version=\"2.0\"><node name=\"\" path=\"/\"><node name=\"system\" path=\"/system/\">"
               "<node name=\"server\" path=\"/system/server/\">"
               "<attr key=\"tls\" type=\"bool\">true</attr>"
               "<attr key=\"tlsCertFile\" type=\"string\">"
            << certificates.serverCertFile << "</attr><attr key=\"tlsKeyFile\" type=\"string\">"
            << certificates.serverKeyFile << "</attr><attr key=\"tlsClientVerification\" type=\"bool\">"
            << (clientCa.empty() ? "false" : "true")
            << "</attr><attr key=\"tlsClientVerificationFile\" type=\"string\">" << clientCa
            << "</attr></node></node></node></ek>\n";
        return startRuntime({"-c", config.string()}, address);
    }

    ControlRun get(const std::string &address, uint16_t port, const std::vector<std::string> &tlsArguments) {
        std::vector<std::string> arguments{"-i", address, "-p", std::to_string(port)};
        arguments.insert(arguments.end(), tlsArguments.begin(), tlsArguments.end());
        arguments.insert(arguments.end(), {"-s", "get", "/system/server/", "tls"});
        return runControl(arguments);
    }

    ek::test::TestCertificates certificates;
};

const char *const HANDSHAKE_FAILED = "Failed TLS handshake, error message is:\n\t";

TEST_F(ControlTlsTest, ServerCheckedAgainstCaFileAndHostName) {
    const uint16_t port = startTlsRuntime();
    ASSERT_NE(port, 0);
    struct Case {
        const char *name;
        std::string address;
        std::vector<std::string> tls;
        bool connects;
    };
    const std::vector<Case> cases{
        {"CA file", "127.0.0.1", {"--tls=" + certificates.caCertFile}, true},
        {"CA file as a separate word", "127.0.0.1", {"--tls", certificates.caCertFile}, true},
        {"DNS name of the certificate", "localhost", {"--tls=" + certificates.caCertFile}, true},
        {"CA file with a second authority", "127.0.0.1", {"--tls=" + certificates.bothCasFile}, true},
        {"another authority", "127.0.0.1", {"--tls=" + certificates.otherCaCertFile}, false},
        // The test authority is in no system store.
        {"system store", "127.0.0.1", {"--tls"}, false},
    };
    for (const Case &testCase : cases) {
        const ControlRun run = get(testCase.address, port, testCase.tls);
        if (testCase.connects) {
            EXPECT_EQ(run.exit.status, 0) << testCase.name << run.err;
            EXPECT_EQ(run.out, "true\n") << testCase.name;
            EXPECT_EQ(run.err, "") << testCase.name;
        } else {
            EXPECT_EQ(run.exit.status, 1) << testCase.name;
            EXPECT_EQ(run.out, "") << testCase.name;
            EXPECT_TRUE(run.err.starts_with(HANDSHAKE_FAILED)) << testCase.name << run.err;
        }
    }

    // Interactive over TLS, closed with a TLS shutdown.
    const ControlRun interactive =
        runControl({"-p", std::to_string(port), "--tls=" + certificates.caCertFile}, "get /system/ running\nquit\n");
    EXPECT_EQ(interactive.exit.status, 0);
    EXPECT_EQ(interactive.out, "true\n");
    EXPECT_EQ(interactive.err, "");
}

TEST_F(ControlTlsTest, HostNameMismatchRefused) {
    // The certificate names 127.0.0.1 and localhost, not this other loopback address.
    const uint16_t port = startTlsRuntime("127.0.0.2");
    ASSERT_NE(port, 0);
    const ControlRun run = get("127.0.0.2", port, {"--tls=" + certificates.caCertFile});
    EXPECT_EQ(run.exit.status, 1);
    EXPECT_EQ(run.out, "");
    EXPECT_TRUE(run.err.starts_with(HANDSHAKE_FAILED)) << run.err;
}

TEST_F(ControlTlsTest, ClientCertificate) {
    const uint16_t port = startTlsRuntime("127.0.0.1", certificates.caCertFile);
    ASSERT_NE(port, 0);
    const std::string ca = "--tls=" + certificates.caCertFile;

    // Each file also from the home directory, where no shell expands it: after "=".
    for (const std::string &file : {certificates.caCertFile, certificates.clientCertFile, certificates.clientKeyFile}) {
        fs::copy_file(file, home.path() / fs::path(file).filename());
    }
    for (const std::vector<std::string> &files :
         {std::vector<std::string>{ca, "--tlscert", certificates.clientCertFile, "--tlskey",
                                   certificates.clientKeyFile},
          std::vector<std::string>{"--tls=~/ca.pem", "--tlscert=~/client.pem", "--tlskey=~/client-key.pem"}}) {
        const ControlRun accepted = get("127.0.0.1", port, files);
        EXPECT_EQ(accepted.exit.status, 0) << accepted.err;
        EXPECT_EQ(accepted.out, "true\n");
        EXPECT_EQ(accepted.err, "");
    }

    for (const std::vector<std::string> &refused :
         {std::vector<std::string>{ca}, std::vector<std::string>{ca, "--tlscert", certificates.untrustedClientCertFile,
                                                                 "--tlskey", certificates.untrustedClientKeyFile}}) {
        const ControlRun run = get("127.0.0.1", port, refused);
        EXPECT_EQ(run.exit.status, 1) << refused.size();
        EXPECT_EQ(run.out, "");
        EXPECT_FALSE(run.err.empty());
    }

    // A key that does not belong to the certificate is refused when loading.
    const ControlRun mismatched =
        get("127.0.0.1", port, {ca, "--tlscert", certificates.clientCertFile, "--tlskey", certificates.serverKeyFile});
    EXPECT_EQ(mismatched.exit.status, 1);
    EXPECT_TRUE(mismatched.err.starts_with("Failed to load TLS client key file '" + certificates.serverKeyFile + "'"))
        << mismatched.err;
}

// ek-control on a pseudo-terminal of its own, talking to the server on `port`, with a TERM of vt100 and the test's
// environment changed by `environment`; what it shows is gathered in `shown`. Killed and reaped at the end unless it
// ended by itself.
class TerminalControl {
public:
    TerminalControl(uint16_t port, const std::map<std::string, std::optional<std::string>> &environment) {
        // Everything the child needs is ready before the fork: between fork and exec only async-signal-safe calls.
        std::vector<std::string> arguments{EK_CONTROL_PATH, "-p", std::to_string(port)};
        std::map<std::string, std::optional<std::string>> changes = environment;
        changes.emplace("TERM", "vt100");
        std::vector<std::string> variables = ChildProcess::buildEnvironment(changes);
        std::vector<char *> argv;
        for (std::string &argument : arguments) {
            argv.push_back(argument.data());
        }
        argv.push_back(nullptr);
        std::vector<char *> envp;
        for (std::string &variable : variables) {
            envp.push_back(variable.data());
        }
        envp.push_back(nullptr);

        pid = ::forkpty(&terminal, nullptr, nullptr, nullptr);
        if (pid == 0) {
            ::execve(argv[0], argv.data(), envp.data());
            ::_exit(127);
        }
        if (pid < 0) {
            throw std::runtime_error("forkpty failed");
        }
    }

    ~TerminalControl() {
        int status = 0;
        // Only this test's own child, never "any child" (-1).
        if (pid > 0 && ::waitpid(pid, &status, WNOHANG) == 0) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, &status, 0);
        }
        ::close(terminal);
    }

    TerminalControl(const TerminalControl &) = delete;
    TerminalControl &operator=(const TerminalControl &) = delete;

    // Reads what the terminal shows until `text` appears in it at or after `from`, or the time-out passes.
    bool readUntil(const std::string &text, size_t from = 0) {
        const auto deadline = std::chrono::steady_clock::now() + RUN_TIMEOUT;
        while (shown.find(text, from) == std::string::npos) {
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) {
                return false;
            }
            pollfd ready{terminal, POLLIN, 0};
            if (::poll(&ready, 1, static_cast<int>(left.count())) <= 0) {
                continue;
            }
            char buffer[512];
            const ssize_t got = ::read(terminal, buffer, sizeof(buffer));
            if (got <= 0) {
                return false;
            }
            shown.append(buffer, static_cast<size_t>(got));
        }
        return true;
    }

    void type(const std::string &keys) const {
        ASSERT_EQ(::write(terminal, keys.data(), keys.size()), static_cast<ssize_t>(keys.size()));
    }

    // Whether the program ended by itself with status 0 in time.
    bool endsWithSuccess() {
        int status = -1;
        if (!waitUntil([&] { return ::waitpid(pid, &status, WNOHANG) == pid; }, RUN_TIMEOUT)) {
            return false;
        }
        pid = -1;
        return WIFEXITED(status) && WEXITSTATUS(status) == 0;
    }

    std::string shown;

private:
    int terminal = -1;
    pid_t pid = -1;
};

TEST_F(ControlProgramTest, InteractiveSessionWithTabCompletion) {
    const uint16_t port = startRuntime();
    ASSERT_NE(port, 0);
    TerminalControl control(port, home.environment());
    const std::string prompt = "EK @ 127.0.0.1:" + std::to_string(port) + " >> ";
    ASSERT_TRUE(control.readUntil(prompt)) << control.shown;

    // A node path, then a key, each finished by Tab from the running system. The editor redraws
    // only what changed, so the terminal shows the completed rest of each word; the whole line
    // shows in the answer and in the history.
    control.type("get /sys\t");
    ASSERT_TRUE(control.readUntil("tem/")) << control.shown;
    control.type(" runn\t");
    ASSERT_TRUE(control.readUntil("ing")) << control.shown;
    control.type("\r");
    ASSERT_TRUE(control.readUntil("true")) << control.shown;
    ASSERT_TRUE(control.readUntil(prompt, control.shown.find("true"))) << control.shown;

    // Keys without a common beginning: Tab lists them by name, not by whole lines, and shows the line again.
    control.type("put /system/config/ \t");
    const size_t listed = control.shown.size();
    ASSERT_TRUE(control.readUntil("writeSaveFile", listed)) << control.shown;
    ASSERT_TRUE(control.readUntil(prompt, listed)) << control.shown;
    // The line of the listing, under the line as typed.
    const std::string &shown = control.shown;
    const size_t named = shown.find("writeSaveFile", listed);
    const size_t lineStart = shown.rfind('\n', named);
    ASSERT_NE(lineStart, std::string::npos) << shown;
    const std::string listing = shown.substr(lineStart, shown.find('\n', named) - lineStart);
    EXPECT_NE(listing.find("saveFile"), std::string::npos) << listing;
    EXPECT_EQ(listing.find("/system/config/"), std::string::npos) << listing;

    // A key, then its current value (an empty text, quoted), then nothing more however often Tab is pressed.
    control.type("s\t");
    ASSERT_TRUE(control.readUntil("aveFile ", listed)) << shown;
    control.type("\t");
    ASSERT_TRUE(control.readUntil("\"\"", listed)) << shown;
    control.type("\t\t\r");
    ASSERT_TRUE(control.readUntil(prompt, shown.rfind("\"\"") + 2)) << shown;

    control.type("quit\r");
    EXPECT_TRUE(control.endsWithSuccess());

    // The completed line went into the history as it was sent, trailing blank of the key included.
    EXPECT_EQ(history(),
              (std::vector<std::string>{"get /system/ running ", "put /system/config/ saveFile \"\"", "quit"}));
}

// Texts that are not ASCII (the IMU ranges' "±" and "°") reach the server as typed, and Tab offers such a value and
// keeps the line, whatever locale the environment names: none, UTF-8, or plain C.
TEST_F(ControlProgramTest, PromptKeepsTextsThatAreNotAsciiInEveryLocale) {
    const uint16_t port = startRuntime();
    ASSERT_NE(port, 0);
    const std::string prompt = "EK @ 127.0.0.1:" + std::to_string(port) + " >> ";
    const std::string typed = "put /system/config/ saveFile ±250°/s";
    const std::string completed = "put /system/config/ saveFile ±4G";

    for (const std::optional<std::string> &language :
         {std::optional<std::string>(), std::optional<std::string>("C.UTF-8"), std::optional<std::string>("C")}) {
        SCOPED_TRACE(language.value_or("no LANG"));
        std::map<std::string, std::optional<std::string>> environment = home.environment();
        environment.insert(
            {{"LANG", language}, {"LC_ALL", std::nullopt}, {"LC_CTYPE", std::nullopt}, {"LANGUAGE", std::nullopt}});
        ASSERT_EQ(script(port, {"put", "/system/config/", "saveFile", ""}).exit.status, 0);

        TerminalControl control(port, environment);
        ASSERT_TRUE(control.readUntil(prompt)) << control.shown;
        size_t before = control.shown.size();
        control.type(typed + "\r");
        ASSERT_TRUE(control.readUntil(prompt, before)) << control.shown;
        EXPECT_EQ(script(port, {"get", "/system/config/", "saveFile"}).out, "±250°/s\n");

        // Tab, then Enter at once: the line sent is the one Tab left.
        ASSERT_EQ(script(port, {"put", "/system/config/", "saveFile", "±4G"}).exit.status, 0);
        before = control.shown.size();
        control.type("put /system/config/ saveFile \t\r");
        ASSERT_TRUE(control.readUntil(prompt, before)) << control.shown;
        control.type("quit\r");
        EXPECT_TRUE(control.endsWithSuccess());

        const std::vector<std::string> lines = history();
        ASSERT_GE(lines.size(), 3U);
        EXPECT_EQ(std::vector<std::string>(lines.end() - 3, lines.end()),
                  (std::vector<std::string>{typed, completed, "quit"}));
    }
}

#endif // EK_RUNTIME_PATH

} // namespace
