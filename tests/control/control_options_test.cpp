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
        {{"-t", "-s", "get"}, {"-t", "-s", "get"}, std::nullopt},
        {{"--timeout", "-5", "-s", "get"}, {"--timeout", "-5"}, Words{"get"}},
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

// A text given to a numeric option, and what is wrong with it: the text after "the argument ('<text>') for option
// '--<option>"; empty for a text taken.
struct NumberCase {
    std::string text;
    std::string problem;
};

void expectProblems(std::string (*problemOf)(const std::string &), const std::string &option,
                    const std::vector<NumberCase> &cases) {
    for (const NumberCase &testCase : cases) {
        SCOPED_TRACE("'" + testCase.text + "'");
        const std::string problem = problemOf(testCase.text);
        if (testCase.problem.empty()) {
            EXPECT_EQ(problem, "");
        } else {
            EXPECT_EQ(problem, "the argument ('" + testCase.text + "') for option '--" + option + testCase.problem);
        }
    }
}

// A port is a number from 1 to 65535 or a service name the system knows; anything else is refused before connecting,
// naming the range.
TEST(ControlOptionsTest, PortsOutsideTheRangeOrUnknownAreRefused) {
    const std::string outside = "' is outside 1 to 65535";
    const std::string invalid = "' is invalid: it is neither a port number (1 to 65535) nor a service name this "
                                "machine knows";
    expectProblems(&ek::control::portProblem, "port",
                   {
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
                   });
}

// A time-out is a whole number of seconds from 1 to 4294967295, in decimal digits alone; any other text is refused
// before connecting, naming the range, instead of being wrapped around ("-1") or cut short.
TEST(ControlOptionsTest, TimeOutsOutsideTheRangeOrNoNumberAreRefused) {
    const std::string invalid = "' is invalid: it is no whole number of seconds (1 to 4294967295)";
    const std::string above = "' is above 4294967295 seconds";
    expectProblems(&ek::control::timeoutProblem, "timeout",
                   {
                       {"1", ""},
                       {"10", ""},
                       {"0010", ""},
                       {"4294967295", ""},
                       {"0", "' is below 1 second"},
                       {"000", "' is below 1 second"},
                       {"4294967296", above},
                       {"18446744073709551616", above},
                       {"99999999999999999999999999", above},
                       {"-1", invalid},
                       {"-0", invalid},
                       {"+5", invalid},
                       {" 5", invalid},
                       {"5 ", invalid},
                       {"1.5", invalid},
                       {"1e3", invalid},
                       {"0x10", invalid},
                       {"5s", invalid},
                       {"abc", invalid},
                       {"", invalid},
                   });
}

} // namespace
