// Where ek-control's command line is cut between its own options and the script words, and which ports it takes.

#include "control_options.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace {

using Words = std::vector<std::string>;

TEST(ControlOptionsTest, ScriptWordsSplitOffBeforeOptionParsing) {
    struct Case {
        Words arguments;
        Words options;
        std::optional<Words> script;
    };
    const Case cases[] = {
        {{}, {}, std::nullopt},
        {{"-i", "host", "-p", "1"}, {"-i", "host", "-p", "1"}, std::nullopt},
        {{"-s"}, {}, Words{}},
        {{"-p", "1", "-s", "put", "/a/", "k", "-5"}, {"-p", "1"}, Words{"put", "/a/", "k", "-5"}},
        // Everything after the option is the script's, also what looks like an option.
        {{"-s", "get", "/a/", "k", "-p", "2"}, {}, Words{"get", "/a/", "k", "-p", "2"}},
        {{"--script", "set", "/a/", "k", "--tls"}, {}, Words{"set", "/a/", "k", "--tls"}},
        {{"--tls", "-sget", "/a/", "k"}, {"--tls"}, Words{"get", "/a/", "k"}},
        {{"--script=get", "/a/"}, {}, Words{"get", "/a/"}},
        {{"--script="}, {}, Words{""}},
        // A value of an option is never taken for the script option.
        {{"--tlskey", "-secret.pem", "--tls", "-s", "get"}, {"--tlskey", "-secret.pem", "--tls"}, Words{"get"}},
        {{"-i", "-s", "get"}, {"-i", "-s", "get"}, std::nullopt},
        {{"-p"}, {"-p"}, std::nullopt},
        // Not the script option.
        {{"--tls=-s"}, {"--tls=-s"}, std::nullopt},
        {{"-h"}, {"-h"}, std::nullopt},
    };
    for (const Case &testCase : cases) {
        const ek::control::SplitArguments split = ek::control::splitScriptArguments(testCase.arguments);
        EXPECT_EQ(split.options, testCase.options);
        EXPECT_EQ(split.script, testCase.script);
    }
}

// A port is a number from 1 to 65535 or a service name the system knows; anything else is refused before connecting,
// naming the range.
TEST(ControlOptionsTest, PortsOutsideTheRangeOrUnknownAreRefused) {
    const std::string outside = "' is outside 1 to 65535";
    const std::string invalid = "' is invalid: it is neither a port number (1 to 65535) nor a service name this "
                                "machine knows";
    struct Case {
        std::string port;
        // The text after "the argument ('port') for option '--port"; empty for a port taken.
        std::string problem;
    };
    const Case cases[] = {
        {"4040", ""},
        {"1", ""},
        {"65535", ""},
        {"00080", ""},
        // Known to every Debian system through /etc/services.
        {"http", ""},
        {"0", outside},
        {"65536", outside},
        {"99999", outside},
        {"99999999999999999999999", outside},
        {"-1", invalid},
        {"80x", invalid},
        {"abc", invalid},
        {" 80", invalid},
        {"", invalid},
    };
    for (const Case &testCase : cases) {
        SCOPED_TRACE("'" + testCase.port + "'");
        const std::string problem = ek::control::portProblem(testCase.port);
        if (testCase.problem.empty()) {
            EXPECT_EQ(problem, "");
        } else {
            EXPECT_EQ(problem, "the argument ('" + testCase.port + "') for option '--port" + testCase.problem);
        }
    }
}

} // namespace
