// ek-control's interpreter against a fake server: which lines are refused before anything is sent,
// which request each command sends, how every kind of reply is printed and on which stream, and how
// the message layer keeps the connection in step after a broken reply.

#include "command_interpreter.hpp"
#include "config_channel.hpp"
#include "fake_config_server.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <sstream>
#include <string>
#include <vector>

namespace {

using ek::ConfigAction;
using ek::ConfigType;
using ek::net::ConfigMessageFields;
using ek::test::ConfigReply;
using ek::test::FakeConfigServer;
using Bytes = FakeConfigServer::Bytes;

// Everything but the action keeps its default, so a test sets just the fields it is about. Cases
// on absent data lean on this: a GET reply built this way prints an empty line, and a
// GET_CLIENT_ID reply prints 0.
ConfigMessageFields fields(ConfigAction action) {
    ConfigMessageFields message;
    message.action = action;
    return message;
}

// A frame whose prefix announces `length` body bytes, followed by that many bytes.
Bytes oversizedFrame(uint32_t length) {
    // The announced bytes are really delivered, so a reader that refuses the length still has to
    // discard them before the next prefix. The filler is not meant to be decoded: the tests expect
    // the length error, not the verification error.
    return ek::test::ConfigTestClient::frame(Bytes(length, 0xAB));
}

// GoogleTest builds a fresh fixture for each test, so server, channel and interpreter start clean
// there. Inside one test they are shared by all rows of a table: a failed session, an ended loop
// or unread reply bytes carry over from one row to the next.
class CommandInterpreterTest : public ::testing::Test {
protected:
    // Runs one line; the texts printed are collected in out and err.
    bool handle(const std::string &line, std::optional<size_t> lineNumber = std::nullopt) {
        // Emptying both streams first lets a test compare the whole text of the latest line. The
        // state behind runLoop() and sessionFailed() is not reset here.
        out.str("");
        err.str("");
        return interpreter.handleInputLine(line, lineNumber);
    }

    // The order of these members matters: the channel is built on the server, and the interpreter
    // on the channel and both streams. Members are initialised in order of declaration and
    // destroyed in reverse, so the interpreter goes before everything it was given.
    FakeConfigServer server;
    ek::control::ConfigChannel channel{server};
    std::ostringstream out;
    std::ostringstream err;
    ek::control::CommandInterpreter interpreter{channel, out, err};
};

// Each line must fail with its exact message, nothing on the normal output and no request. No
// handler is installed, because a line that did reach the server would already break the check on
// the recorded requests.
TEST_F(CommandInterpreterTest, LinesRefusedBeforeSending) {
    struct Case {
        const char *line;
        const char *error;
    };
    // The rows pin down the order of the checks: number of words, then command word, then
    // parameters. "get_children /a/ b c" has four words, passes the general limit and fails on the
    // command's own count, while five words fail whatever the first one is. Adjacent quoted pieces
    // join, so "d""e" counts as one word.
    const Case cases[] = {
        {"", "Error: empty command."},
        {" \t ", "Error: empty command."},
        // Five words are too many before the command word is even looked at.
        {"nonsense a b c d", "Error: command is made up of too many parts."},
        {"get a b c \"d\"\"e\" f", "Error: command is made up of too many parts."},
        // The word is named, and the command meant where one is spelled alike (letter case, '-', '_' or '.').
        {"frobnicate /a/", "Error: unknown command 'frobnicate'."},
        {"\"\"", "Error: unknown command ''."},
        {"\"\" get /a/ k", "Error: unknown command ''."},
        {"gett /a/ k", "Error: unknown command 'gett'."},
        {"GET /a/ b", "Error: unknown command 'GET' (did you mean 'get'?)."},
        {"add-module x ek_accumulator", "Error: unknown command 'add-module' (did you mean 'add_module'?)."},
        {"addmodule x ek_accumulator", "Error: unknown command 'addmodule' (did you mean 'add_module'?)."},
        {"Remove.Module x", "Error: unknown command 'Remove.Module' (did you mean 'remove_module'?)."},
        {"get-client-id", "Error: unknown command 'get-client-id' (did you mean 'get_client_id'?)."},
        {"DUMP_TREE", "Error: unknown command 'DUMP_TREE' (did you mean 'dump_tree'?)."},
        {"get\x1b[2J /a/ k", "Error: unknown command 'get\\x1B[2J'."},
        {"quit", "Error: unknown command 'quit' ('quit' ends the session only as a line of its own)."},
        {" exit", "Error: unknown command 'exit' ('exit' ends the session only as a line of its own)."},
        {"quit now", "Error: unknown command 'quit' ('quit' ends the session only as a line of its own)."},
        // Node only.
        {"node_exists", "Error: missing node parameter."},
        {"get_children /a/ b", "Error: too many parameters for command."},
        {"get_children /a/ b c", "Error: too many parameters for command."},
        // Node and key.
        {"get", "Error: missing node parameter."},
        {"attr_exists /a/", "Error: missing key parameter."},
        {"help /a/ k v", "Error: too many parameters for command."},
        {"get_type /a/ k v", "Error: too many parameters for command."},
        // Put.
        {"put", "Error: missing node parameter."},
        {"set /a/", "Error: missing key parameter."},
        // A value left out is not taken for the empty one, which is written "".
        {"put /a/ k", "Error: missing value parameter."},
        {"set /a/ k", "Error: missing value parameter."},
        {"put /a/ \"\"", "Error: missing value parameter."},
        // Modules.
        {"add_module", "Error: missing module name."},
        {"add_module m", "Error: missing library name."},
        {"add_module m lib x", "Error: too many parameters for command."},
        {"remove_module", "Error: missing module name."},
        {"remove_module m x", "Error: too many parameters for command."},
        // No parameter.
        {"dump_tree /", "Error: too many parameters for command."},
        {"get_client_id a b c", "Error: too many parameters for command."},
    };
    for (const Case &testCase : cases) {
        EXPECT_FALSE(handle(testCase.line)) << testCase.line;
        EXPECT_EQ(err.str(), std::string(testCase.error) + "\n") << testCase.line;
        EXPECT_EQ(out.str(), "") << testCase.line;
        // A line of a file or a pipe is named by its number.
        const std::string error = testCase.error;
        // The same line is run again with a line number, which must change the opening of the
        // message and nothing else.
        EXPECT_FALSE(handle(testCase.line, 27)) << testCase.line;
        EXPECT_EQ(err.str(), "Error on line 27" + error.substr(error.find(':')) + "\n") << testCase.line;
    }
    EXPECT_TRUE(server.requests.empty());
    // The rows with quit and exit were refused as commands, so they must not have ended the loop
    // either.
    EXPECT_TRUE(interpreter.runLoop());
}

// Each row is one line and the request it must turn into. Aliases share an action: help sends
// GET_DESCRIPTION and set sends PUT.
TEST_F(CommandInterpreterTest, RequestOfEveryCommand) {
    struct Case {
        const char *line;
        ConfigAction action;
        std::optional<std::string> node;
        std::optional<std::string> key;
        std::optional<std::string> value;
    };
    // An empty pair of braces means the field is absent, which differs from "", a field that is
    // present and empty. For the module commands the node field carries the module name and the
    // key field the library, so "add_module m lib" gives node "m" and key "lib".
    const Case cases[] = {
        {"node_exists /a/", ConfigAction::NODE_EXISTS, "/a/", {}, {}},
        {"get_children /", ConfigAction::GET_CHILDREN, "/", {}, {}},
        {"attr_exists /a/ k", ConfigAction::ATTR_EXISTS, "/a/", "k", {}},
        {"get /a/ k", ConfigAction::GET, "/a/", "k", {}},
        {"help /a/ k", ConfigAction::GET_DESCRIPTION, "/a/", "k", {}},
        {"get_description /a/ k", ConfigAction::GET_DESCRIPTION, "/a/", "k", {}},
        {"get_type /a/ k", ConfigAction::GET_TYPE, "/a/", "k", {}},
        {"put /a/ k v", ConfigAction::PUT, "/a/", "k", "v"},
        {"set /a/ k v", ConfigAction::PUT, "/a/", "k", "v"},
        // A quoted empty word is a word: the empty value, or an empty name that the server answers.
        {"put /a/ k \"\"", ConfigAction::PUT, "/a/", "k", ""},
        {"put /a/ k \"\"\"\"", ConfigAction::PUT, "/a/", "k", ""},
        {"set \"\" k v", ConfigAction::PUT, "", "k", "v"},
        {"get /a/ \"\"", ConfigAction::GET, "/a/", "", {}},
        {"node_exists \"\"", ConfigAction::NODE_EXISTS, "", {}, {}},
        {"add_module \"\" lib", ConfigAction::ADD_MODULE, "", "lib", {}},
        {"put /a/ k \"two  words\"", ConfigAction::PUT, "/a/", "k", "two  words"},
        {"put /a/ k -5", ConfigAction::PUT, "/a/", "k", "-5"},
        {"add_module m lib", ConfigAction::ADD_MODULE, "m", "lib", {}},
        {"remove_module m", ConfigAction::REMOVE_MODULE, "m", {}, {}},
        {"get_client_id", ConfigAction::GET_CLIENT_ID, {}, {}, {}},
    };
    // The reply repeats the request's action because the interpreter rejects a reply to a
    // different one. The type is set to BOOL so that get_type, too, has a type with a name to
    // print and succeeds like the other rows.
    server.setHandler([](const ConfigReply &request) {
        ConfigMessageFields reply = fields(request.action);
        reply.type = ConfigType::BOOL;
        return FakeConfigServer::reply(reply);
    });
    for (const Case &testCase : cases) {
        server.requests.clear();
        EXPECT_TRUE(handle(testCase.line)) << testCase.line;
        // This has to be an ASSERT: going on with no recorded request would index an empty list in
        // the next statement. The list was cleared for this row, so a count of one also shows that
        // the line sent no second request.
        ASSERT_EQ(server.requests.size(), 1U) << testCase.line;
        const ConfigReply &request = server.requests[0];
        EXPECT_EQ(request.action, testCase.action) << testCase.line;
        EXPECT_EQ(request.node, testCase.node) << testCase.line;
        EXPECT_EQ(request.key, testCase.key) << testCase.line;
        EXPECT_EQ(request.value, testCase.value) << testCase.line;
        // The request id stays 0 and the type is left for the server to take from its tree.
        EXPECT_EQ(request.id, 0U) << testCase.line;
        EXPECT_EQ(request.type, ConfigType::UNKNOWN) << testCase.line;
        EXPECT_EQ(request.flags, 0) << testCase.line;
    }
}

// Each row fixes the reply and checks the text on both streams and the result. The replies carry
// extra fields marked "not printed", which shows that the action decides which field is displayed:
// the value for GET, the description for GET_DESCRIPTION, the type for GET_TYPE, the id for
// GET_CLIENT_ID.
TEST_F(CommandInterpreterTest, RepliesPrintedByAction) {
    struct Case {
        const char *name;
        const char *line;
        ConfigMessageFields reply;
        const char *out;
        const char *err;
        bool success;
    };
    ConfigMessageFields error = fields(ConfigAction::CFG_ERROR);
    error.value = "Node doesn't exist.";
    ConfigMessageFields value = fields(ConfigAction::GET);
    value.value = "0.1";
    value.type = ConfigType::FLOAT;
    value.description = "not printed";
    ConfigMessageFields exists = fields(ConfigAction::ATTR_EXISTS);
    exists.value = "false";
    ConfigMessageFields children = fields(ConfigAction::GET_CHILDREN);
    children.value = "a|b|c";
    ConfigMessageFields type = fields(ConfigAction::GET_TYPE);
    type.type = ConfigType::DOUBLE;
    ConfigMessageFields badType = fields(ConfigAction::GET_TYPE);
    // A number outside the known types can arrive from the server, so get_type must report it as
    // an error with the number instead of printing a name.
    badType.type = static_cast<ConfigType>(9);
    ConfigMessageFields description = fields(ConfigAction::GET_DESCRIPTION);
    description.description = "What it is.";
    description.value = "not printed";
    ConfigMessageFields clientId = fields(ConfigAction::GET_CLIENT_ID);
    // This is the largest unsigned 64-bit number, so an id that passed through a signed or
    // narrower type on its way to the output would show up as a different number.
    clientId.id = 18446744073709551615ULL;
    ConfigMessageFields put = fields(ConfigAction::PUT);
    put.value = "not printed";
    ConfigMessageFields hostile = fields(ConfigAction::GET);
    // The literal is split before the "d" because a hex escape takes every hex digit that follows,
    // and "\xFFd" would be read as one escape too large for a char. The bytes cover an escape
    // character, a line feed, a C1 control in valid UTF-8 (C2 9B) and a byte that UTF-8 does not
    // allow (FF). The last two bytes are a proper "é" and must come through unchanged.
    hostile.value = "a\x1B[2Jb\nc\xC2\x9B\xFF"
                    "d \xC3\xA9";

    // The rows run in order on one interpreter. The reply to another action stands last because it
    // closes the connection, and the check after the loop looks for the failed session it leaves.
    const Case cases[] = {
        // The error names the request's action, not the word typed.
        {"error", "help /a/ k", error, "", "ERROR on GET_DESCRIPTION: Node doesn't exist. (node '/a/', key 'k')\n",
         false},
        {"error without text", "get /a/ k", fields(ConfigAction::CFG_ERROR), "",
         "ERROR on GET:  (node '/a/', key 'k')\n", false},
        {"value as received", "get /a/ k", value, "0.1\n", "", true},
        {"absent value", "get /a/ k", fields(ConfigAction::GET), "\n", "", true},
        {"existence", "attr_exists /a/ k", exists, "false\n", "", true},
        {"children", "get_children /a/", children, "a|b|c\n", "", true},
        {"type", "get_type /a/ k", type, "double\n", "", true},
        {"type outside the table", "get_type /a/ k", badType, "",
         "ERROR on GET_TYPE: unknown attribute type 9 in reply. (node '/a/', key 'k')\n", false},
        {"description", "get_description /a/ k", description, "What it is.\n", "", true},
        {"client id", "get_client_id", clientId, "18446744073709551615\n", "", true},
        {"client id absent", "get_client_id", fields(ConfigAction::GET_CLIENT_ID), "0\n", "", true},
        {"put prints nothing", "set /a/ k v", put, "", "", true},
        {"add_module prints nothing", "add_module m l", fields(ConfigAction::ADD_MODULE), "", "", true},
        // Control characters (C0, C1) and malformed UTF-8 never reach the terminal as they are.
        {"server text escaped", "get /a/ k", hostile, "a\\x1B[2Jb\\x0Ac\\xC2\\x9B\\xFFd \xC3\xA9\n", "", true},
        {"reply to another action", "get /a/ k", put, "", "Unexpected reply action 'PUT' to GET, connection closed.\n",
         false},
    };
    for (const Case &testCase : cases) {
        // The handler holds the row by reference, so it is installed anew for each row before the
        // line is run.
        server.setHandler([&](const ConfigReply &) { return FakeConfigServer::reply(testCase.reply); });
        EXPECT_EQ(handle(testCase.line), testCase.success) << testCase.name;
        EXPECT_EQ(out.str(), testCase.out) << testCase.name;
        EXPECT_EQ(err.str(), testCase.err) << testCase.name;
    }
    EXPECT_TRUE(interpreter.sessionFailed()) << "an answer out of protocol ends the session";
}

// A refusal names what the request named and the server's text does not, and a node path that lacks only its closing
// '/' is pointed out, asked of the server with one more request.
TEST_F(CommandInterpreterTest, RefusalsNameTheirNodeAndKey) {
    // This text is what sets off the search for a better spelling. A refusal with another text,
    // such as the one about the attribute, is reported after a single request even when the path
    // lacks its closing '/'.
    const std::string noNode = "Node doesn't exist. Operations are only allowed on existing data.";
    const std::string slash = "a node path ends in '/': did you mean ";
    // The member requests tells whether the interpreter asked back: 2 when a corrected path was
    // looked up with NODE_EXISTS, 1 when there was nothing to look up.
    struct Case {
        const char *line;
        std::string refusal;
        std::string err;
        size_t requests;
    };
    // The interpreter builds the corrected path and gives the hint if the server confirms it.
    // "/a/c/../b/" drops "c" with the "..", becomes "/a/b/", exists, and is suggested. "a//c"
    // becomes "/a/c/", which is asked for but does not exist, so there are two requests and no
    // hint. "/a/c/" is already well formed, so nothing is asked.
    const std::vector<Case> cases{
        {"get /a/b k", noNode, "ERROR on GET: " + noNode + " (node '/a/b', key 'k'; " + slash + "'/a/b/'?)", 2},
        {"get_children /a/b", noNode, "ERROR on GET_CHILDREN: " + noNode + " (node '/a/b'; " + slash + "'/a/b/'?)", 2},
        {"set /a/b k v", noNode, "ERROR on PUT: " + noNode + " (node '/a/b', key 'k'; " + slash + "'/a/b/'?)", 2},
        // The other slips of a path the server would take spelled right: each named, the right spelling asked for.
        {"get a/b/ k", noNode,
         "ERROR on GET: " + noNode + " (node 'a/b/', key 'k'; a node path starts with '/': did you mean '/a/b/'?)", 2},
        {"get a/b k", noNode,
         "ERROR on GET: " + noNode +
             " (node 'a/b', key 'k'; a node path starts with '/' and ends in '/': did you mean '/a/b/'?)",
         2},
        {"get /a//b/ k", noNode,
         "ERROR on GET: " + noNode +
             " (node '/a//b/', key 'k'; a node path has no empty, '.' or '..' parts: did you mean '/a/b/'?)",
         2},
        {"get /a/./b k", noNode,
         "ERROR on GET: " + noNode +
             " (node '/a/./b', key 'k'; a node path ends in '/' and has no empty, '.' or '..' parts: did you mean "
             "'/a/b/'?)",
         2},
        {"get ./a/b/ k", noNode,
         "ERROR on GET: " + noNode +
             " (node './a/b/', key 'k'; a node path starts with '/' and has no empty, '.' or '..' parts: did you "
             "mean '/a/b/'?)",
         2},
        {"get /a/c/../b/ k", noNode,
         "ERROR on GET: " + noNode +
             " (node '/a/c/../b/', key 'k'; a node path has no empty, '.' or '..' parts: did you mean '/a/b/'?)",
         2},
        {"get a//c k", noNode, "ERROR on GET: " + noNode + " (node 'a//c', key 'k')", 2},
        // The path with '/' does not exist either, or the path has its '/' already.
        {"get /a/c k", noNode, "ERROR on GET: " + noNode + " (node '/a/c', key 'k')", 2},
        {"get /a/c/ k", noNode, "ERROR on GET: " + noNode + " (node '/a/c/', key 'k')", 1},
        // Only a node the server does not find is looked for with '/'.
        {"get /a/b k", "Attribute of given type doesn't exist.",
         "ERROR on GET: Attribute of given type doesn't exist. (node '/a/b', key 'k')", 1},
        // What the server's text quotes already is not repeated.
        {"put /a/ k x", "Impossible to convert value according to type: attribute 'k' of '/a/' (int) takes 1.",
         "ERROR on PUT: Impossible to convert value according to type: attribute 'k' of '/a/' (int) takes 1.", 1},
        {"put /a/ k x", "Value out of range for 'k'.", "ERROR on PUT: Value out of range for 'k'. (node '/a/')", 1},
        {"add_module m lib", "Library does not exist.",
         "ERROR on ADD_MODULE: Library does not exist. (module 'm', library 'lib')", 1},
        {"remove_module m", "Name is not in use.", "ERROR on REMOVE_MODULE: Name is not in use. (module 'm')", 1},
        // Names typed are shown as safely as the server's texts.
        {"get \"/a/\x1B[2J\" k", "No.", "ERROR on GET: No. (node '/a/\\x1B[2J', key 'k')", 1},
    };
    for (const Case &testCase : cases) {
        // The fake tree has one node, "/a/b/". Every action but NODE_EXISTS gets the row's
        // refusal, so a hint in the output also proves that the path asked for was exactly
        // "/a/b/".
        server.setHandler([&](const ConfigReply &request) {
            ConfigMessageFields reply = fields(ConfigAction::CFG_ERROR);
            reply.value = testCase.refusal;
            if (request.action == ConfigAction::NODE_EXISTS) {
                reply = fields(ConfigAction::NODE_EXISTS);
                reply.value = (request.node == "/a/b/") ? "true" : "false";
            }
            return FakeConfigServer::reply(reply);
        });
        server.requests.clear();
        EXPECT_FALSE(handle(testCase.line)) << testCase.line;
        EXPECT_EQ(err.str(), testCase.err + "\n") << testCase.line;
        EXPECT_EQ(out.str(), "") << testCase.line;
        ASSERT_EQ(server.requests.size(), testCase.requests) << testCase.line;
        if (testCase.requests == 2) {
            EXPECT_EQ(server.requests[1].action, ConfigAction::NODE_EXISTS) << testCase.line;
        }
    }
    // A refusal is an ordinary answer: after all these rows the connection is still in use and the
    // session goes on.
    EXPECT_FALSE(interpreter.sessionFailed());

    // The connection lost while asking: the refusal first, then why the session ends.
    server.setHandler([&](const ConfigReply &request) {
        ConfigMessageFields reply = fields(ConfigAction::CFG_ERROR);
        reply.value = noNode;
        // An empty reply leaves nothing to read, which the channel reports as a connection closed
        // by the server. The first request is still refused normally, so the failure hits the
        // follow-up question alone.
        return (request.action == ConfigAction::NODE_EXISTS) ? Bytes() : FakeConfigServer::reply(reply);
    });
    EXPECT_FALSE(handle("get /a/b k"));
    EXPECT_EQ(err.str(), "ERROR on GET: " + noNode +
                             " (node '/a/b', key 'k')\n"
                             "Unable to receive data from config server, error message is:\n\tconnection closed by the "
                             "server.\n");
    EXPECT_TRUE(interpreter.sessionFailed());
}

// What ends the loop is the request itself: a put or set of "false" to key "running" of node
// "/system/". The server's answer does not matter, which is why the handler refuses the value
// "false" and the loop must end all the same.
TEST_F(CommandInterpreterTest, PutOfSystemRunningFalseEndsTheLoopAfterItsReply) {
    ConfigMessageFields error = fields(ConfigAction::CFG_ERROR);
    error.value = "Cannot write to a read-only attribute.";
    server.setHandler([&](const ConfigReply &request) {
        return FakeConfigServer::reply(request.value == "false" ? error : fields(ConfigAction::PUT));
    });

    // Near misses keep the loop going.
    for (const char *line :
         {"put /system/ running true", "put /system/ running", "put /system running false",
          "put /system/ Running false", "put /system/logger/ running false", "put /system/ running \"false \""}) {
        // The result is left unchecked because it differs between the lines: "true" is accepted,
        // "put /system running false" is refused by the server, and the line without a value is
        // refused before sending. What counts is that none of them ends the loop, even by a stray
        // letter case or a blank inside the quotes.
        handle(line);
        EXPECT_TRUE(interpreter.runLoop()) << line;
    }

    server.requests.clear();
    EXPECT_FALSE(handle("set /system/ running false"));
    EXPECT_FALSE(interpreter.runLoop());
    // Sent and answered all the same.
    ASSERT_EQ(server.requests.size(), 1U);
    EXPECT_EQ(err.str(), "ERROR on PUT: Cannot write to a read-only attribute. (node '/system/', key 'running')\n");
}

TEST_F(CommandInterpreterTest, ConnectionFailures) {
    // Nothing queued: the server went away before answering.
    EXPECT_FALSE(interpreter.sessionFailed());
    EXPECT_FALSE(handle("get /a/ k"));
    EXPECT_TRUE(interpreter.sessionFailed());
    EXPECT_FALSE(interpreter.runLoop());
    EXPECT_EQ(err.str(),
              "Unable to receive data from config server, error message is:\n\tconnection closed by the server.\n");
    EXPECT_EQ(out.str(), "");

    // The session has already failed, yet handleInputLine() still tries to send, so stopping is
    // left to the caller through runLoop() and sessionFailed(). With writes broken the message
    // names the sending side instead of the receiving one.
    server.breakWrites();
    EXPECT_FALSE(handle("get /a/ k"));
    EXPECT_EQ(err.str(), "Unable to send data to config server, error message is:\n\tBroken pipe.\n");
}

// Replies are frames of a 4-byte length and a body, read one after another from the same stream. A
// bad frame must therefore be consumed in full: any byte left over would be taken for the start of
// the next length. Each row sends one bad reply and then a good one to prove this.
TEST_F(CommandInterpreterTest, BrokenRepliesLeaveTheConnectionInStep) {
    ConfigMessageFields value = fields(ConfigAction::GET);
    value.value = "after";
    // Well-formed frames of a body that is no message: wrong identifier, root past the end.
    Bytes wrongIdentifier = FakeConfigServer::reply(value);
    // Index 8 is the first letter of the identifier: 4 bytes of length prefix, then 4 bytes of
    // root offset, then the identifier. The length stays right, so the frame is read normally and
    // fails at verification.
    wrongIdentifier[8] = 'X';
    // The body is 8 bytes long with the right identifier, but its root offset, read little-endian,
    // is 255 and points far outside it. This shows that a matching identifier alone is not enough.
    const Bytes rootPastEnd = ek::test::ConfigTestClient::frame({0xFF, 0x00, 0x00, 0x00, 'C', 'F', 'G', 'A'});

    struct Case {
        const char *name;
        Bytes broken;
        const char *err;
    };
    // 8193 is the first length over the limit. 100000 is more than twelve times the limit, so
    // dropping just one limit's worth of bytes would leave the stream out of step. A body of
    // length 0 passes the length check and is caught by verification.
    const Case cases[] = {
        {"just over the limit", oversizedFrame(8193),
         "Message length error: reply too long (8193 bytes, at most 8192).\n"},
        {"far over the limit", oversizedFrame(100000),
         "Message length error: reply too long (100000 bytes, at most 8192).\n"},
        {"wrong identifier", wrongIdentifier, "Message verification error.\n"},
        {"root past the end", rootPastEnd, "Message verification error.\n"},
        {"empty body", ek::test::ConfigTestClient::frame({}), "Message verification error.\n"},
    };
    for (const Case &testCase : cases) {
        // The counter is declared inside the loop so that it starts at 0 for each row: the first
        // request gets the broken frame and later ones the good reply.
        int answered = 0;
        server.setHandler(
            [&](const ConfigReply &) { return (answered++ == 0) ? testCase.broken : FakeConfigServer::reply(value); });
        EXPECT_FALSE(handle("get /a/ k")) << testCase.name;
        EXPECT_EQ(err.str(), testCase.err) << testCase.name;
        EXPECT_EQ(out.str(), "") << testCase.name;
        // The next command reads its own reply, not the rest of the broken one.
        EXPECT_TRUE(handle("get /a/ k")) << testCase.name;
        EXPECT_EQ(out.str(), "after\n") << testCase.name;
        // An empty queue shows that both frames were consumed to the last byte, so nothing spills
        // into the next row.
        EXPECT_TRUE(server.pending.empty()) << testCase.name;
    }

    // A reply of exactly 8192 bytes is still accepted.
    ConfigMessageFields large = fields(ConfigAction::GET);
    // The encoded size also includes the other parts of the message, so the right text length is
    // not computed. The text starts at 8128 characters, short of the limit, and grows one by one.
    std::string text(8192 - 64, 'x');
    large.value = text;
    Bytes frame = FakeConfigServer::reply(large);
    // The limit applies to the body, so the 4 bytes of the length prefix are taken off. The body
    // may grow by more than one byte per character, and the ASSERT after the loop makes sure that
    // it landed on 8192 and did not jump past it.
    while (frame.size() - 4 < 8192) {
        text.push_back('x');
        large.value = text;
        frame = FakeConfigServer::reply(large);
    }
    ASSERT_EQ(frame.size() - 4, 8192U);
    server.setHandler([&](const ConfigReply &) { return frame; });
    EXPECT_TRUE(handle("get /a/ k"));
    EXPECT_EQ(out.str(), text + "\n");
}

TEST_F(CommandInterpreterTest, RequestTooLongIsNotSent) {
    server.setHandler([](const ConfigReply &) { return FakeConfigServer::reply(fields(ConfigAction::PUT)); });
    const std::string longValue(9000, 'v');
    EXPECT_FALSE(handle("put /a/ k " + longValue));
    // The message goes on with the encoded size, which depends on how the request is serialised,
    // so just its beginning is compared.
    EXPECT_TRUE(err.str().starts_with("Error: request too long (")) << err.str();
    EXPECT_TRUE(server.requests.empty());
    // The connection is still usable.
    EXPECT_TRUE(handle("put /a/ k short"));
    EXPECT_EQ(server.requests.size(), 1U);
}

// Adds ready-made frames for dumps. One DUMP_TREE request is answered by a series of messages, one
// per node or attribute, closed by a message whose action is DUMP_TREE itself. The helpers are
// static so that handlers without a capture can call them.
class DumpTreeTest : public CommandInterpreterTest {
protected:
    static Bytes node(const char *path) {
        ConfigMessageFields message = fields(ConfigAction::DUMP_TREE_NODE);
        message.node = path;
        return FakeConfigServer::reply(message);
    }

    static Bytes attribute(const char *path, const char *key, ConfigType type, const char *value) {
        ConfigMessageFields message = fields(ConfigAction::DUMP_TREE_ATTR);
        message.node = path;
        message.key = key;
        message.type = type;
        message.value = value;
        // Ranges and description are filled in so that the exact comparison of the output shows
        // they are left out. A printed line has path, key, type name and value.
        message.ranges = "0|1";
        message.description = "not printed";
        return FakeConfigServer::reply(message);
    }

    static Bytes end() { return FakeConfigServer::reply(fields(ConfigAction::DUMP_TREE)); }

    // A later get_client_id serves as a probe: it prints 7 if the dump was read to its end,
    // whereas a leftover message would be taken for its reply.
    static Bytes clientId() {
        ConfigMessageFields message = fields(ConfigAction::GET_CLIENT_ID);
        message.id = 7;
        return FakeConfigServer::reply(message);
    }
};

TEST_F(DumpTreeTest, StreamPrintedUpToTheEndMark) {
    server.setHandler([](const ConfigReply &request) {
        if (request.action == ConfigAction::GET_CLIENT_ID) {
            return clientId();
        }
        // The frames are joined into one run of bytes, so the channel has to separate the messages
        // by their length prefixes and may not rely on one reply per read.
        return FakeConfigServer::concat({node("/"), node("/system/"),
                                         attribute("/system/", "running", ConfigType::BOOL, "true"),
                                         attribute("/system/", "name", ConfigType::STRING, ""), end()});
    });
    EXPECT_TRUE(handle("dump_tree"));
    EXPECT_EQ(out.str(), "NODE: /\n"
                         "NODE: /system/\n"
                         "ATTR: /system/ | running, bool | true\n"
                         "ATTR: /system/ | name, string | \n");
    EXPECT_EQ(err.str(), "");
    EXPECT_EQ(server.requests.size(), 1U);
    EXPECT_EQ(server.requests[0].action, ConfigAction::DUMP_TREE);

    EXPECT_TRUE(handle("get_client_id"));
    EXPECT_EQ(out.str(), "7\n");
}

// A message that has no place in a dump ends it with a failure, while the node received before it
// stays printed. This holds for CFG_ERROR as well: it is reported as an unknown action and its
// text is not shown.
TEST_F(DumpTreeTest, UnexpectedMessageStopsTheDump) {
    ConfigMessageFields error = fields(ConfigAction::CFG_ERROR);
    error.value = "no";
    // The number 42 has no action name, so the message is expected to show an empty pair of
    // quotes.
    ConfigMessageFields beyond = fields(static_cast<ConfigAction>(42));
    struct Case {
        Bytes unexpected;
        const char *err;
    };
    const Case cases[] = {
        {FakeConfigServer::reply(error), "Unknown action 'CFG_ERROR' during DUMP_TREE.\n"},
        {FakeConfigServer::reply(fields(ConfigAction::GET)), "Unknown action 'GET' during DUMP_TREE.\n"},
        {FakeConfigServer::reply(beyond), "Unknown action '' during DUMP_TREE.\n"},
    };
    for (const Case &testCase : cases) {
        // Starting from an empty queue keeps bytes that a stopped dump might leave unread from
        // being taken for the next row's reply.
        server.pending.clear();
        server.setHandler([&](const ConfigReply &) {
            return FakeConfigServer::concat({node("/"), testCase.unexpected});
        });
        EXPECT_FALSE(handle("dump_tree"));
        EXPECT_EQ(out.str(), "NODE: /\n");
        EXPECT_EQ(err.str(), testCase.err);
    }
}

// In contrast to an unexpected action, a message that is too long is reported and passed over: the
// dump goes on to its end mark, and the command still returns false.
TEST_F(DumpTreeTest, BrokenMessageInsideTheDumpIsSkipped) {
    server.setHandler([](const ConfigReply &request) {
        if (request.action == ConfigAction::GET_CLIENT_ID) {
            return clientId();
        }
        // Type 17 has no name. Within a dump this is no error, unlike in get_type: the attribute
        // is printed with an empty type name, hence the two blanks after "odd,".
        return FakeConfigServer::concat({node("/"), oversizedFrame(10000),
                                         attribute("/", "odd", static_cast<ConfigType>(17), "x"), node("/b/"), end()});
    });
    EXPECT_FALSE(handle("dump_tree"));
    EXPECT_EQ(out.str(), "NODE: /\nATTR: / | odd,  | x\nNODE: /b/\n");
    EXPECT_EQ(err.str(), "Message length error: reply too long (10000 bytes, at most 8192).\n");

    // The right answer here proves that both the oversized body and the end mark were consumed.
    EXPECT_TRUE(handle("get_client_id"));
    EXPECT_EQ(out.str(), "7\n");
}

TEST_F(DumpTreeTest, ConnectionLostDuringTheDump) {
    // The reply ends after one node without an end mark, so the next read finds nothing. The dump
    // must fail then and not pass for a complete one, although the node is already printed.
    server.setHandler([](const ConfigReply &) { return node("/"); });
    EXPECT_FALSE(handle("dump_tree"));
    EXPECT_EQ(out.str(), "NODE: /\n");
    EXPECT_EQ(err.str(),
              "Unable to receive data from config server, error message is:\n\tconnection closed by the server.\n");
}

} // namespace
