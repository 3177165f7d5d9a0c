// Tab completion against a fake server holding a small tree: which candidate lines come back for
// each typed text, which requests that costs, and that failures only mean fewer candidates.

#include "command_completion.hpp"
#include "config_channel.hpp"
#include "fake_config_server.hpp"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <utility>
#include <vector>

namespace {

using ek::ConfigAction;
using ek::ConfigType;
using ek::net::ConfigMessageFields;
using ek::test::ConfigReply;
using ek::test::FakeConfigServer;
using Lines = std::vector<std::string>;

// One stored value as a GET reply carries it. The type matters as much as the text: `running` is
// BOOL, so completion offers both true and false, while the STRING `logLevel` yields only its
// current value INFO.
struct Attribute {
    ConfigType type;
    std::string value;
};

// "/", "/system/" with two children, attributes of several types; anything else does not exist.
FakeConfigServer::Bytes answer(const ConfigReply &request) {
    // Child names travel as one string separated by bars. "/empty/" exists but gives an empty
    // list, which is a successful reply and not an error. "/gaps/" has an empty name in the middle
    // and one at the end, and both must be skipped, leaving a and b.
    static const std::map<std::string, std::string> children{
        {"/", "mainloop|system"}, {"/system/", "logger|server|sys2"}, {"/empty/", ""}, {"/gaps/", "|a||b|"}};
    // Only these four keys are listed for "/system/". `paused` and `tabbed` can be read with GET
    // but never appear as key candidates, so value cases can be added below without changing the
    // expected key lists.
    static const std::map<std::string, std::string> keys{{"/system/", "running|user|version|virtualMemory"}};
    // Looked up by node and key together, so a key under the wrong node counts as missing.
    static const std::map<std::pair<std::string, std::string>, Attribute> attributes{
        {{"/system/", "running"}, {ConfigType::BOOL, "true"}},
        {{"/system/", "paused"}, {ConfigType::BOOL, "false"}},
        {{"/system/logger/", "logLevel"}, {ConfigType::STRING, "INFO"}},
        {{"/system/", "user"}, {ConfigType::STRING, "two words"}},
        {{"/system/", "tabbed"}, {ConfigType::STRING, "a\tb"}},
        {{"/system/", "version"}, {ConfigType::STRING, ""}},
        {{"/system/", "virtualMemory"}, {ConfigType::LONG, "1024"}},
    };

    ConfigMessageFields reply;
    reply.action = request.action;
    // A request without a node or key becomes an empty string, which matches no table entry and so
    // ends in the error reply.
    const std::string node = request.node.value_or("");
    const std::string key = request.key.value_or("");
    switch (request.action) {
    case ConfigAction::GET_CHILDREN:
        // The count check has to come first, because at() throws for a missing entry.
        if (children.count(node) != 0) {
            reply.value = children.at(node);
            return FakeConfigServer::reply(reply);
        }
        // An unknown node leaves the switch here and reaches the shared error reply at the end, as
        // do unknown keys and actions this server doesn't handle.
        break;
    case ConfigAction::GET_ATTRIBUTES:
        if (keys.count(node) != 0) {
            reply.value = keys.at(node);
            return FakeConfigServer::reply(reply);
        }
        break;
    case ConfigAction::GET:
        if (attributes.count({node, key}) != 0) {
            const Attribute &attribute = attributes.at({node, key});
            reply.type = attribute.type;
            reply.value = attribute.value;
            return FakeConfigServer::reply(reply);
        }
        break;
    default:
        break;
    }
    // Built from a fresh message, so the request's action is not copied into it as it is into the
    // successful replies.
    ConfigMessageFields error;
    error.value = "Node doesn't exist. Operations are only allowed on existing data.";
    return FakeConfigServer::reply(error);
}

class CommandCompletionTest : public ::testing::Test {
protected:
    // Returns whole replacement lines, not just the missing part of the last word: "get /sys"
    // gives "get /system/".
    Lines complete(const std::string &typed) { return completion.handleCommandCompletion(typed); }

    // The order of these members matters: the channel is built on the server and the completion on
    // the channel. Members are constructed in declaration order and destroyed in reverse, so
    // neither outlives what it was built on.
    FakeConfigServer server{&answer};
    ek::control::ConfigChannel channel{server};
    ek::control::CommandCompletion completion{channel};
};

// Each case compares the complete list, so order counts as well as content. The endings differ by
// kind of word: commands and keys end in a space, node paths in a slash, and values in nothing.
// For "put /system/ running f" the current value true and its opposite false are both considered,
// and the prefix f leaves only false.
TEST_F(CommandCompletionTest, CandidatesForTypedText) {
    struct Case {
        const char *typed;
        Lines candidates;
    };
    const Case cases[] = {
        // The command word: table order, then the two loop words.
        {"",
         {"node_exists ", "attr_exists ", "get ", "put ", "set ", "help ", "get_description ", "get_type ",
          "add_module ", "remove_module ", "get_client_id ", "dump_tree ", "get_children ", "exit ", "quit "}},
        {"get", {"get ", "get_description ", "get_type ", "get_client_id ", "get_children "}},
        {"q", {"quit "}},
        {"x", {}},
        // A tab ends nothing: the word before it is still being completed.
        {"get\t", {"get ", "get_description ", "get_type ", "get_client_id ", "get_children "}},
        // Node paths.
        {"get ", {"get /"}},
        {"get  ", {"get  /"}},
        {"get /", {"get /mainloop/", "get /system/"}},
        {"get /sys", {"get /system/"}},
        {"node_exists /system/",
         {"node_exists /system/logger/", "node_exists /system/server/", "node_exists /system/sys2/"}},
        {"get_children /system/s", {"get_children /system/server/", "get_children /system/sys2/"}},
        {"get /nothing/x", {}},
        {"get /empty/", {}},
        {"get /gaps/", {"get /gaps/a/", "get /gaps/b/"}},
        {"get system", {}},
        // Keys.
        {"get /system/ ",
         {"get /system/ running ", "get /system/ user ", "get /system/ version ", "get /system/ virtualMemory "}},
        {"help /system/ v", {"help /system/ version ", "help /system/ virtualMemory "}},
        {"put /system/ vi", {"put /system/ virtualMemory "}},
        {"get /nothing/ ", {}},
        // Values: the current one first; for a boolean its opposite second.
        {"put /system/ running ", {"put /system/ running true", "put /system/ running false"}},
        {"set /system/ paused ", {"set /system/ paused false", "set /system/ paused true"}},
        {"put /system/logger/ logLevel ", {"put /system/logger/ logLevel INFO"}},
        {"put /system/ virtualMemory ", {"put /system/ virtualMemory 1024"}},
        {"put /system/ user ", {"put /system/ user \"two words\""}},
        {"put /system/ tabbed ", {"put /system/ tabbed \"a\tb\""}},
        {"put /system/ version ", {"put /system/ version \"\""}},
        {"put /system/ running t", {"put /system/ running true"}},
        {"put /system/ running f", {"put /system/ running false"}},
        {"put /system/ running x", {}},
        {"put /system/logger/ logLevel I", {}},
        {"put /nothing/ k ", {}},
        // The word being completed is replaced as typed, quotes and trailing tabs included: completing again
        // changes nothing, and a quoted partial word completes like a plain one.
        {"put /system/ version \"\"", {"put /system/ version \"\""}},
        {"put /system/ user \"two words\"", {}},
        {"put /system/ running \"t", {"put /system/ running true"}},
        {"get /system/ \"ru", {"get /system/ running "}},
        {"get /sys\t", {"get /system/"}},
        {"get /system/ run\t\t", {"get /system/ running "}},
        // Nothing for commands without such a word, and nothing past the fourth word.
        {"node_exists /system/ ", {}},
        {"get /system/ running ", {}},
        {"put /system/ running true ", {}},
        {"put /system/ version \"\" ", {}},
        {"dump_tree ", {}},
        {"get_client_id ", {}},
        {"add_module ", {}},
        {"remove_module ", {}},
        {"nonsense ", {}},
    };
    for (const Case &testCase : cases) {
        // The brackets make trailing spaces and tabs in the typed text visible in a failure
        // message.
        EXPECT_EQ(complete(testCase.typed), testCase.candidates) << '[' << testCase.typed << ']';
    }
}

TEST_F(CommandCompletionTest, RequestsSent) {
    struct Case {
        const char *typed;
        // The expected action and node of each request, in the order they are sent.
        std::vector<std::pair<ConfigAction, std::string>> requests;
    };
    // Command words, a missing path and a path without a leading slash cost no request. Otherwise
    // one request goes to the node up to the last slash: "get /system/lo" asks for the children of
    // "/system/", and "get /sys" for those of "/".
    const Case cases[] = {
        {"get", {}},
        {"get ", {}},
        {"get sys", {}},
        {"dump_tree ", {}},
        {"get /sys", {{ConfigAction::GET_CHILDREN, "/"}}},
        {"get /system/lo", {{ConfigAction::GET_CHILDREN, "/system/"}}},
        {"get /system/ ", {{ConfigAction::GET_ATTRIBUTES, "/system/"}}},
        {"put /system/ running ", {{ConfigAction::GET, "/system/"}}},
    };
    for (const Case &testCase : cases) {
        // All cases share one server, so the requests recorded for the previous case have to go
        // first.
        server.requests.clear();
        complete(testCase.typed);
        // Ends the test on a mismatch, because the loop below indexes the recorded requests by the
        // expected count.
        ASSERT_EQ(server.requests.size(), testCase.requests.size()) << testCase.typed;
        for (size_t index = 0; index < testCase.requests.size(); index++) {
            const ConfigReply &request = server.requests[index];
            EXPECT_EQ(request.action, testCase.requests[index].first) << testCase.typed;
            EXPECT_EQ(request.node, testCase.requests[index].second) << testCase.typed;
            EXPECT_EQ(request.id, 0U);
            // Completion doesn't know an attribute's type when it asks; the type comes back in the
            // reply.
            EXPECT_EQ(request.type, ConfigType::UNKNOWN);
        }
    }
    // The loop doesn't compare keys. This looks at the last recorded request, so it depends on the
    // `running` case staying last in the table.
    EXPECT_EQ(server.requests.back().key, "running");
}

TEST_F(CommandCompletionTest, FailuresGiveNoCandidates) {
    // An over-long reply is skipped whole: the next completion reads its own reply.
    int answered = 0;
    // The counter is incremented after the comparison, so only the first request sees 0 and gets
    // the 9000-byte frame; later ones get the normal answer. It is captured by reference and
    // therefore has to live as long as this handler is in use.
    server.setHandler([&](const ConfigReply &request) {
        return (answered++ == 0) ? ek::test::ConfigTestClient::frame(FakeConfigServer::Bytes(9000, 1))
                                 : answer(request);
    });
    EXPECT_EQ(complete("get /sys"), Lines{});
    // The same text as before now succeeds. Had bytes of the long reply been left in the
    // connection, they would be read as the start of this one.
    EXPECT_EQ(complete("get /sys"), Lines{"get /system/"});

    // No answer at all, then a connection that cannot be written.
    server.setHandler({});
    // Completion has to give up by itself here and return an empty list, though the same text has
    // just produced a candidate.
    EXPECT_EQ(complete("get /sys"), Lines{});
    server.breakWrites();
    EXPECT_EQ(complete("put /system/ running "), Lines{});
    // Command words need no server.
    EXPECT_EQ(complete("dump"), Lines{"dump_tree "});
}

} // namespace
