// The configuration server over loopback with a raw protocol client: the answer to every request
// action and its errors, the framing limits, reply order, notifications, restart, hostile names, the
// resource bounds, the TLS matrix with certificates made for the test, and a mutation loop over
// frames. Every server listens on a free port (portNumber 0, read back after the configuration).

#include "config_server.hpp"
#include "config_server_connection.hpp"

#include "config_test_client.hpp"
#include "logger.hpp"
#include "process_runner.hpp"
#include "runtime_log.hpp"
#include "scoped_home.hpp"
#include "test_certificates.hpp"

#include "ek-sdk/config.hpp"
#include "ek-sdk/sdk_init.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/system/system_error.hpp>

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cfloat>
#include <chrono>
#include <climits>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace {

using ek::ConfigAction;
using ek::ConfigType;
using ek::net::ConfigMessageFields;
using ek::test::ConfigReply;
using ek::test::ConfigTestClient;
using ek::test::ConfigTestClientOptions;
using namespace std::chrono_literals;

constexpr std::string_view NO_NODE = "Node doesn't exist. Operations are only allowed on existing data.";
constexpr std::string_view NO_ATTRIBUTE =
    "Attribute of given type doesn't exist. Operations are only allowed on existing data.";

ek::Config::Node serverNode() {
    return ek::Config::GLOBAL.getNode("/system/server/");
}

ConfigMessageFields request(ConfigAction action, std::optional<std::string_view> node = std::nullopt,
                            std::optional<std::string_view> key = std::nullopt,
                            std::optional<std::string_view> value = std::nullopt) {
    ConfigMessageFields fields;
    fields.action = action;
    fields.node = node;
    fields.key = key;
    fields.value = value;
    return fields;
}

class ConfigServerTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        logPath_ = ek::test::openRuntimeLog();
        logTable_.log = [](ek::logLevel level, std::string_view message) {
            ek::LoggerInternal::logMessage(level, message);
        };
        // What start-up creates before the server exists.
        const ek::Config::Node server = serverNode();
        server.create<ek::Config::STRING>("ipAddress", "127.0.0.1", {2, 39},
                                          ek::Config::READ_ONLY | ek::Config::NO_EXPORT,
                                          "IP address where configuration server is listening for client connections.");
        server.create<ek::Config::INT>("portNumber", 0, {0, 65535}, ek::Config::READ_ONLY | ek::Config::NO_EXPORT,
                                       "Port where configuration server is listening for client connections.");
        ek::Config::GLOBAL.getNode("/system/")
            .create<ek::Config::BOOL>("running", true, {}, ek::Config::NO_EXPORT, "Global system status/start/stop.");
    }

    void SetUp() override {
        ek::SDKLibInit(&logTable_);
        logStart_ = ek::test::readFileText(logPath_).size();
        serverNode().updateReadOnly<ek::Config::INT>("portNumber", 0);
        buildTestTree();
    }

    void TearDown() override {
        stopServer();
        if (ekConfigTreeExistsNode(ek::Config::GLOBAL, "/cstest/")) {
            ek::Config::GLOBAL.getNode("/cstest/").removeNode();
        }
        ek::SDKLibInit(nullptr);
    }

    // The server as it starts in ek-runtime, with the TLS settings left by earlier tests reset unless the
    // test set them before. Every shown log line changes `lastLogMessage` and so becomes a notification:
    // tests of notifications log less.
    void startServer(bool keepSettings = false, const char *logLevel = "DEBUG") {
        if (!server_) {
            server_ = std::make_unique<ConfigServer>();
        }
        if (!keepSettings) {
            resetSettings();
        }
        serverNode().put<ek::Config::STRING>("logLevel", logLevel);
        // A button pressed by an earlier test is only reset by an updater run.
        serverNode().put<ek::Config::BOOL>("restart", false);
        server_->serviceConfigure();
        server_->threadStart();
        port_ = static_cast<uint16_t>(serverNode().get<ek::Config::INT>("portNumber"));
        ASSERT_NE(port_, 0);
    }

    void stopServer() {
        if (server_) {
            server_->threadStop();
            server_.reset();
        }
    }

    static void resetSettings() {
        const ek::Config::Node node = serverNode();
        node.put<ek::Config::BOOL>("tls", false);
        node.put<ek::Config::STRING>("tlsCertFile", "");
        node.put<ek::Config::STRING>("tlsKeyFile", "");
        node.put<ek::Config::BOOL>("tlsClientVerification", false);
        node.put<ek::Config::STRING>("tlsClientVerificationFile", "");
    }

    static void buildTestTree() {
        const ek::Config::Node root = ek::Config::GLOBAL.getNode("/cstest/");
        root.create<ek::Config::INT>("count", 5, {0, 10}, ek::Config::NORMAL, "A count.");
        root.create<ek::Config::STRING>("name", "abc", {1, 20}, ek::Config::NORMAL, "A name.");
        root.create<ek::Config::LONG>("fixed", 7, {0, 100}, ek::Config::READ_ONLY, "Read-only.");
        root.create<ek::Config::BOOL>("flag", false, {}, ek::Config::NO_EXPORT, "A flag.");
        root.create<ek::Config::DOUBLE>("ratio", 0.1, {0.0, 1.0}, ek::Config::NORMAL, "A ratio.");
        ek::Config::GLOBAL.getNode("/cstest/b/");
        ek::Config::GLOBAL.getNode("/cstest/a/");
    }

    std::unique_ptr<ConfigTestClient> connect(const ConfigTestClientOptions &options = {}) {
        return std::make_unique<ConfigTestClient>(port_, options);
    }

    // The log written since the test began.
    std::string newLog() const { return ek::test::readFileText(logPath_).substr(logStart_); }

    // Waits until the text shows in the log written since the test began.
    bool waitForLog(std::string_view text, std::chrono::milliseconds timeout = 60s) const {
        const auto end = std::chrono::steady_clock::now() + timeout;
        while (std::chrono::steady_clock::now() < end) {
            if (newLog().find(text) != std::string::npos) {
                return true;
            }
            std::this_thread::sleep_for(10ms);
        }
        return false;
    }

    // The next message that is not the notification of a log line (lastLogMessage changes with each).
    static std::optional<ConfigReply> nextMessage(ConfigTestClient &client) {
        while (true) {
            std::optional<ConfigReply> message = client.receive();
            if (!message || message->node != "/system/logger/") {
                return message;
            }
        }
    }

    static uint64_t clientIDOf(ConfigTestClient &client) {
        return client.request(request(ConfigAction::GET_CLIENT_ID)).id;
    }

    static void expectError(const ConfigReply &reply, std::string_view text, uint64_t id = 0) {
        EXPECT_FALSE(reply.hasAction) << "an error reply leaves the action out";
        EXPECT_EQ(reply.action, ConfigAction::CFG_ERROR);
        EXPECT_EQ(reply.valueText(), text);
        EXPECT_EQ(reply.id, id);
    }

    std::unique_ptr<ConfigServer> server_;
    uint16_t port_ = 0;
    size_t logStart_ = 0;

    static inline std::string logPath_;
    static inline ek::SDKLibFunctionPointers logTable_;
};

// One request per row, each answered with its value or its error text.
TEST_F(ConfigServerTest, RequestsGetTheirRepliesOrErrors) {
    startServer();
    auto client = connect();

    struct Case {
        const char *name;
        ConfigMessageFields fields;
        std::optional<std::string> value; // success reply with this value
        std::optional<std::string_view> error;
    };
    auto typed = [](ConfigMessageFields fields, ConfigType type) {
        fields.type = type;
        return fields;
    };
    auto imported = [](ConfigMessageFields fields) {
        fields.flags = ek::Config::IMPORTED;
        return fields;
    };
    const std::vector<Case> cases{
        {"node exists", request(ConfigAction::NODE_EXISTS, "/cstest/"), "true", {}},
        {"node missing", request(ConfigAction::NODE_EXISTS, "/cstest/none/"), "false", {}},
        {"node path malformed", request(ConfigAction::NODE_EXISTS, "cstest"), "false", {}},
        {"node empty", request(ConfigAction::NODE_EXISTS, ""), {}, "String member empty."},
        {"node absent", request(ConfigAction::NODE_EXISTS), {}, "Required string member missing."},
        {"attribute exists", request(ConfigAction::ATTR_EXISTS, "/cstest/", "count"), "true", {}},
        {"attribute of other type",
         typed(request(ConfigAction::ATTR_EXISTS, "/cstest/", "count"), ConfigType::LONG),
         "false",
         {}},
        {"attribute on missing node", request(ConfigAction::ATTR_EXISTS, "/cstest/none/", "count"), {}, NO_NODE},
        // A type number that names no attribute type names no attribute.
        {"attribute of no type",
         typed(request(ConfigAction::ATTR_EXISTS, "/cstest/", "count"), static_cast<ConfigType>(35)),
         "false",
         {}},
        {"get of no type",
         typed(request(ConfigAction::GET, "/cstest/", "count"), static_cast<ConfigType>(-9)),
         {},
         NO_ATTRIBUTE},
        {"children", request(ConfigAction::GET_CHILDREN, "/cstest/"), "a|b", {}},
        {"no children", request(ConfigAction::GET_CHILDREN, "/cstest/a/"), "", {}},
        {"attributes", request(ConfigAction::GET_ATTRIBUTES, "/cstest/"), "count|fixed|flag|name|ratio", {}},
        {"no attributes", request(ConfigAction::GET_ATTRIBUTES, "/cstest/a/"), {}, "Node has no attributes."},
        {"get of other type",
         typed(request(ConfigAction::GET, "/cstest/", "count"), ConfigType::STRING),
         {},
         NO_ATTRIBUTE},
        {"get missing key", request(ConfigAction::GET, "/cstest/", "none"), {}, NO_ATTRIBUTE},
        {"put", request(ConfigAction::PUT, "/cstest/", "count", "9"), "", {}},
        {"put out of range",
         request(ConfigAction::PUT, "/cstest/", "count", "11"),
         {},
         "Value out of attribute range: attribute 'count' of '/cstest/' (int) takes a whole number from 0 to 10, not "
         "'11'."},
        {"put out of a floating-point range",
         request(ConfigAction::PUT, "/cstest/", "ratio", "-0.5"),
         {},
         "Value out of attribute range: attribute 'ratio' of '/cstest/' (double) takes a number from 0 to 1, not "
         "'-0.5'."},
        {"put empty below minimum length",
         request(ConfigAction::PUT, "/cstest/", "name", ""),
         {},
         "Value out of attribute range: attribute 'name' of '/cstest/' (string) takes a text of 1 to 20 bytes, not "
         "''."},
        {"put unreadable",
         request(ConfigAction::PUT, "/cstest/", "count", "nine"),
         {},
         "Impossible to convert value according to type: attribute 'count' of '/cstest/' (int) takes a whole number "
         "from 0 to 10, not 'nine'."},
        {"put beyond the type",
         request(ConfigAction::PUT, "/cstest/", "count", "2147483648"),
         {},
         "Impossible to convert value according to type: attribute 'count' of '/cstest/' (int) takes a whole number "
         "from 0 to 10, not '2147483648'."},
        {"put read-only",
         request(ConfigAction::PUT, "/cstest/", "fixed", "8"),
         {},
         "Cannot write to a read-only attribute."},
        {"put without value", request(ConfigAction::PUT, "/cstest/", "count"), {}, "Required string member missing."},
        {"put on missing node", request(ConfigAction::PUT, "/cstest/none/", "count", "1"), {}, NO_NODE},
        {"import creates",
         typed(imported(request(ConfigAction::PUT, "/cstest/new/deep/", "made", "42")), ConfigType::INT),
         "",
         {}},
        {"import on read-only succeeds", imported(request(ConfigAction::PUT, "/cstest/", "fixed", "8")), "", {}},
        {"import of another type onto a declared attribute",
         typed(imported(request(ConfigAction::PUT, "/cstest/", "count", "1")), ConfigType::LONG),
         {},
         "Impossible to convert value according to type: attribute 'count' of '/cstest/' has type int, not long "
         "('1')."},
        {"import on malformed path",
         typed(imported(request(ConfigAction::PUT, "/cstest//x/", "k", "1")), ConfigType::INT),
         {},
         "Invalid absolute node path."},
        {"import of new key without type",
         imported(request(ConfigAction::PUT, "/cstest/", "untyped", "1")),
         {},
         "Impossible to convert value according to type."},
        {"put with a NUL inside",
         request(ConfigAction::PUT, "/cstest/", "name", std::string_view("ab\0cd", 5)),
         {},
         "Value contains a NUL character."},
        {"put of a number with a NUL after it",
         request(ConfigAction::PUT, "/cstest/", "count", std::string_view("7\0", 2)),
         {},
         "Value contains a NUL character."},
        {"import with a NUL below new nodes",
         typed(imported(request(ConfigAction::PUT, "/cstest/gone/nul/", "k", std::string_view("\0", 1))),
               ConfigType::STRING),
         {},
         "Value contains a NUL character."},
        {"import of key with a path",
         typed(imported(request(ConfigAction::PUT, "/cstest/gone/", "../x", "1")), ConfigType::INT),
         {},
         "Key uses invalid characters."},
        {"import of key with a space",
         typed(imported(request(ConfigAction::PUT, "/cstest/gone/", "a b", "1")), ConfigType::INT),
         {},
         "Key uses invalid characters."},
        {"import of key with a leading digit",
         typed(imported(request(ConfigAction::PUT, "/cstest/", "9x", "1")), ConfigType::INT),
         {},
         "Key uses invalid characters."},
        {"import unreadable below new nodes",
         typed(imported(request(ConfigAction::PUT, "/cstest/gone/deeper/", "k", "nine")), ConfigType::INT),
         {},
         "Impossible to convert value according to type: attribute 'k' of '/cstest/gone/deeper/' (int) takes a whole "
         "number from -2147483648 to 2147483647, not 'nine'."},
        {"import of a bool that is no bool",
         typed(imported(request(ConfigAction::PUT, "/cstest/gone/", "k", "1")), ConfigType::BOOL),
         {},
         "Impossible to convert value according to type: attribute 'k' of '/cstest/gone/' (bool) takes only 'true' or "
         "'false', not '1'."},
        // A key an import placed and nothing declared is no read-only option: the refusal says what it is, and the
        // option meant.
        {"import of a misspelt key",
         typed(imported(request(ConfigAction::PUT, "/cstest/", "Count", "3")), ConfigType::INT),
         "",
         {}},
        {"put of a misspelt key",
         request(ConfigAction::PUT, "/cstest/", "Count", "4"),
         {},
         "Attribute is not declared: attribute 'Count' of '/cstest/' holds a value of a configuration import that "
         "nothing has declared yet (did you mean 'count'?)."},
        {"no action", request(static_cast<ConfigAction>(0), "/"), {}, "Unknown action."},
        {"push message as request", request(ConfigAction::PUSH_MESSAGE_NODE, "/"), {}, "Unknown action."},
        {"action past the table", request(static_cast<ConfigAction>(42), "/"), {}, "Unknown action."},
    };

    uint64_t id = 100;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        ConfigMessageFields fields = c.fields;
        fields.id = ++id;
        const ConfigReply reply = client->request(fields);
        if (c.error) {
            expectError(reply, *c.error, id);
        } else {
            EXPECT_TRUE(reply.hasAction);
            EXPECT_EQ(reply.action, fields.action);
            EXPECT_EQ(reply.id, id);
            if (!c.value->empty() || fields.action != ConfigAction::PUT) {
                EXPECT_EQ(reply.valueText(), *c.value);
            }
        }
    }

    const ek::Config::Node root = ek::Config::GLOBAL.getNode("/cstest/");
    EXPECT_EQ(root.get<ek::Config::INT>("count"), 9);
    EXPECT_EQ(root.get<ek::Config::STRING>("name"), "abc");
    EXPECT_EQ(root.get<ek::Config::LONG>("fixed"), 7) << "import leaves a read-only value alone";
    const ek::Config::Node made = ek::Config::GLOBAL.getNode("/cstest/new/deep/");
    EXPECT_EQ(made.get<ek::Config::INT>("made"), 42);
    EXPECT_EQ(ekConfigNodeGetAttributeFlags(made, "made", EK_CONFIG_INT), ek::Config::READ_ONLY | ek::Config::IMPORTED);
    EXPECT_EQ(made.getDescription<ek::Config::INT>("made"), "XML loaded value.");
    EXPECT_FALSE(ek::Config::GLOBAL.existsNode("/cstest/gone/")) << "a refused import leaves no node behind";
    EXPECT_FALSE(root.exists<ek::Config::INT>("9x"));
}

// A node path or key holding a NUL or another control character names nothing, whatever stands before it (a path or
// key the tree holds, in front of a NUL that would have ended a C string), and the log names it whole, the character
// as its escape, in the request's DEBUG line: a client's mistake is the client's, and no line above DEBUG is written.
TEST_F(ConfigServerTest, NamesHoldingControlCharactersNameNothingAndAreLoggedWhole) {
    startServer();
    auto client = connect();

    struct Case {
        const char *name;
        ConfigMessageFields fields;
        std::optional<std::string> value; // success reply with this value
        std::optional<std::string_view> error;
        // What the request's line shows of the path.
        std::string logged;
    };
    auto imported = [](ConfigMessageFields fields) {
        fields.flags = ek::Config::IMPORTED;
        fields.type = ConfigType::INT;
        return fields;
    };
    using namespace std::string_view_literals;
    const std::vector<Case> cases{
        {"a path cut short by a NUL",
         request(ConfigAction::NODE_EXISTS, "/cstest/a\0b/"sv),
         "false",
         {},
         "Node: /cstest/a\\x00b/ - Key:  - "},
        {"a path whole up to a NUL",
         request(ConfigAction::GET, "/cstest/\0a/"sv, "count"),
         {},
         NO_NODE,
         "Node: /cstest/\\x00a/ - Key: count - "},
        {"a path with an escape character",
         request(ConfigAction::NODE_EXISTS, "/cstest/\x1b[2J/"sv),
         "false",
         {},
         "Node: /cstest/\\x1B[2J/ - Key:  - "},
        {"a key whole up to a NUL", request(ConfigAction::PUT, "/cstest/", "count\0x"sv, "3"), {}, NO_ATTRIBUTE, ""},
        {"a key with a line feed", request(ConfigAction::PUT, "/cstest/", "count\n"sv, "3"), {}, NO_ATTRIBUTE, ""},
        {"an import below a NUL",
         imported(request(ConfigAction::PUT, "/cstest/n\0/"sv, "k", "1")),
         {},
         "Invalid absolute node path.",
         ""},
        {"an import of a key with a NUL",
         imported(request(ConfigAction::PUT, "/cstest/", "k\0"sv, "1")),
         {},
         "Key uses invalid characters.",
         ""},
    };
    uint64_t id = 100;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        ConfigMessageFields fields = c.fields;
        fields.id = ++id;
        const ConfigReply reply = client->request(fields);
        if (c.error) {
            expectError(reply, *c.error, id);
        } else {
            EXPECT_EQ(reply.valueText(), *c.value);
        }
        if (!c.logged.empty()) {
            EXPECT_TRUE(waitForLog(c.logged)) << newLog();
        }
    }
    EXPECT_EQ(newLog().find(": ERROR: "), std::string::npos) << newLog();
    EXPECT_EQ(newLog().find(": WARNING: "), std::string::npos) << newLog();
    const ek::Config::Node root = ek::Config::GLOBAL.getNode("/cstest/");
    EXPECT_EQ(root.get<ek::Config::INT>("count"), 5) << "no key before a NUL was written";
    EXPECT_FALSE(ek::Config::GLOBAL.existsNode("/cstest/n/"));
    EXPECT_FALSE(root.exists<ek::Config::INT>("k"));
}

// A PUT stores exactly the value its text names, or is refused naming the attribute, what its type takes and the
// text, and the attribute keeps its value: no text becomes false, a truncated number or a number of another type.

// A node once made stays in memory until the process ends, removed or not: an import-mode write that is refused makes
// none, however deep its path, so that a client cannot grow the tree with refusals.
TEST_F(ConfigServerTest, RefusedImportsMakeNoNode) {
    startServer();
    auto client = connect();
    int added = 0;
    const auto count = [](ekConfigNode, void *userData, enum ekConfigNodeEvents event, const char *) {
        *static_cast<int *>(userData) += (event == EK_CONFIG_NODE_ADDED) ? 1 : 0;
    };
    const ek::Config::Node parent = ek::Config::GLOBAL.getNode("/cstest/");
    ekConfigNodeAddNodeListener(parent, &added, count);

    std::string deep = "/cstest/made/";
    for (int level = 0; level < 1000; level++) {
        deep += "a/";
    }
    // The refusal names the attribute and its node, which the deep path makes long: its start and end are checked.
    struct Case {
        const char *name;
        ConfigType type;
        const char *value;
        std::string_view errorStart;
        std::string_view errorEnd;
    };
    const std::vector<Case> cases{
        {"not a number", ConfigType::DOUBLE, "nan", "Value out of attribute range: attribute 'k' of '", "not 'nan'."},
        {"infinite", ConfigType::FLOAT, "-inf", "Value out of attribute range: attribute 'k' of '", "not '-inf'."},
        {"not UTF-8", ConfigType::STRING, "\xff\xfe",
         "Impossible to convert value according to type: attribute 'k' of '",
         "not a text of 2 bytes that is not valid UTF-8."},
        {"a control character", ConfigType::STRING, "a\x1B[2J",
         "Impossible to convert value according to type: attribute 'k' of '",
         "not a text of 5 bytes with the control character U+001B at byte 1."},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        for (const std::string &path : {std::string("/cstest/made/"), deep}) {
            ConfigMessageFields fields = request(ConfigAction::PUT, path, "k", c.value);
            fields.type = c.type;
            fields.flags = ek::Config::IMPORTED;
            const ConfigReply reply = client->request(fields);
            EXPECT_EQ(reply.action, ConfigAction::CFG_ERROR);
            EXPECT_TRUE(reply.valueText().starts_with(c.errorStart) && reply.valueText().ends_with(c.errorEnd))
                << reply.valueText();
        }
    }
    ekConfigNodeRemoveNodeListener(parent, &added, count);
    EXPECT_EQ(added, 0);
    EXPECT_FALSE(ekConfigTreeExistsNode(ek::Config::GLOBAL, "/cstest/made/"));
}
TEST_F(ConfigServerTest, PutTextsThatAreNoExactValueOfTheTypeAreRefused) {
    const ek::Config::Node node = ek::Config::GLOBAL.getNode("/cstest/types/");
    node.create<ek::Config::BOOL>("b", true, {}, ek::Config::NORMAL, "Bool.");
    node.create<ek::Config::INT>("i", 5, {INT32_MIN, INT32_MAX}, ek::Config::NORMAL, "Int.");
    node.create<ek::Config::LONG>("l", 5, {INT64_MIN, INT64_MAX}, ek::Config::NORMAL, "Long.");
    node.create<ek::Config::FLOAT>("f", 5.0F, {-FLT_MAX, FLT_MAX}, ek::Config::NORMAL, "Float.");
    node.create<ek::Config::DOUBLE>("d", 5.0, {-DBL_MAX, DBL_MAX}, ek::Config::NORMAL, "Double.");
    startServer(false, "INFO");
    auto client = connect();

    struct Case {
        const char *key;
        const char *type;
        const char *text;
        std::optional<std::string> stored; // as GET answers it; nothing: refused
    };
    const std::vector<Case> cases{
        {"b", "bool", "false", "false"},
        {"b", "bool", "true", "true"},
        {"b", "bool", "1", {}},
        {"b", "bool", "0", {}},
        {"b", "bool", "yes", {}},
        {"b", "bool", "TRUE", {}},
        {"b", "bool", "False", {}},
        {"b", "bool", " true", {}},
        {"b", "bool", "true ", {}},
        {"b", "bool", "", {}},
        {"i", "int", "-2147483648", "-2147483648"},
        {"i", "int", "+2147483647", "2147483647"},
        {"i", "int", "007", "7"},
        {"i", "int", "2147483648", {}},
        {"i", "int", "-2147483649", {}},
        {"i", "int", "99999999999999999999", {}},
        {"i", "int", "12abc", {}},
        {"i", "int", "1.5", {}},
        {"i", "int", "1e3", {}},
        {"i", "int", "0x10", {}},
        {"i", "int", " 5", {}},
        {"i", "int", "5 ", {}},
        {"i", "int", "-", {}},
        {"i", "int", "", {}},
        {"l", "long", "-9223372036854775808", "-9223372036854775808"},
        {"l", "long", "9223372036854775807", "9223372036854775807"},
        {"l", "long", "9223372036854775808", {}},
        {"l", "long", "5x", {}},
        {"l", "long", "1.0", {}},
        {"f", "float", "0.5", "0.5"},
        {"f", "float", "-3e38", "-3e+38"},
        {"f", "float", "1e39", {}},
        {"f", "float", "1e-50", {}},
        {"f", "float", "0.5x", {}},
        {"f", "float", "1,5", {}},
        {"f", "float", "abc", {}},
        {"f", "float", "\t1", {}},
        {"d", "double", "0.25", "0.25"},
        {"d", "double", "1e308", "1e+308"},
        {"d", "double", "1e309", {}},
        {"d", "double", "1e-400", {}},
        {"d", "double", "2.5.1", {}},
        {"d", "double", "0.1f", {}},
        {"d", "double", "", {}},
    };

    uint64_t id = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(fmt::format("{} = '{}'", c.key, c.text));
        const std::string before = client->request(request(ConfigAction::GET, "/cstest/types/", c.key)).valueText();
        ConfigMessageFields put = request(ConfigAction::PUT, "/cstest/types/", c.key, c.text);
        put.id = ++id;
        const ConfigReply reply = client->request(put);
        const std::string after = client->request(request(ConfigAction::GET, "/cstest/types/", c.key)).valueText();
        if (c.stored) {
            EXPECT_TRUE(reply.hasAction) << reply.valueText();
            EXPECT_EQ(after, *c.stored);
            continue;
        }
        EXPECT_FALSE(reply.hasAction);
        EXPECT_EQ(reply.id, id);
        const std::string text = reply.valueText();
        EXPECT_TRUE(text.starts_with(
            fmt::format("Impossible to convert value according to type: attribute '{}' of '/cstest/types/' ({}) takes ",
                        c.key, c.type)))
            << text;
        EXPECT_NE(text.find(fmt::format(", not '{}'", c.text)), std::string::npos) << text;
        if (std::string_view(c.type) == "bool") {
            EXPECT_NE(text.find("only 'true' or 'false'"), std::string::npos) << text;
        }
        EXPECT_EQ(after, before);
    }
}

TEST_F(ConfigServerTest, GetAnswersWithTheWholeAttributeForAllFiveActions) {
    startServer();
    auto client = connect();
    for (ConfigAction action : {ConfigAction::GET_TYPE, ConfigAction::GET_RANGES, ConfigAction::GET_FLAGS,
                                ConfigAction::GET_DESCRIPTION, ConfigAction::GET}) {
        SCOPED_TRACE(ek::EnumNameConfigAction(action));
        const ConfigReply reply = client->request(request(action, "/cstest/", "fixed"));
        EXPECT_EQ(reply.action, action);
        EXPECT_EQ(reply.valueText(), "7");
        EXPECT_EQ(reply.type, ConfigType::LONG);
        EXPECT_EQ(reply.ranges.value_or("?"), "0|100");
        EXPECT_EQ(reply.flags, ek::Config::READ_ONLY);
        EXPECT_EQ(reply.description.value_or("?"), "Read-only.");
    }

    // UNKNOWN and an absent type both take the attribute's own type.
    ConfigMessageFields unknown = request(ConfigAction::GET, "/cstest/", "flag");
    unknown.type = ConfigType::UNKNOWN;
    const ConfigReply flag = client->request(unknown);
    EXPECT_EQ(flag.type, ConfigType::BOOL);
    EXPECT_EQ(flag.valueText(), "false");
    EXPECT_EQ(flag.ranges.value_or("?"), "0|1");

    // A value that does not round-trip in six digits travels in full.
    ASSERT_TRUE(client->request(request(ConfigAction::PUT, "/cstest/", "ratio", "0.123456789")).hasAction);
    EXPECT_EQ(client->request(request(ConfigAction::GET, "/cstest/", "ratio")).valueText(), "0.123456789");
}

TEST_F(ConfigServerTest, ClientIdsCountUpAndGetClientIdDoesNotEchoTheRequestId) {
    startServer();
    auto first = connect();
    auto second = connect();
    ConfigMessageFields fields = request(ConfigAction::GET_CLIENT_ID);
    fields.id = 12345;
    const ConfigReply reply = first->request(fields);
    EXPECT_EQ(reply.action, ConfigAction::GET_CLIENT_ID);
    EXPECT_NE(reply.id, 12345U);
    EXPECT_EQ(clientIDOf(*second), reply.id + 1);
}

TEST_F(ConfigServerTest, LengthOf8192IsReadAnd8193EndsTheConnectionUnread) {
    startServer();

    // NODE_EXISTS ignores `value`, which pads the request to exactly 8192 bytes after the prefix.
    std::string padding;
    ConfigMessageFields fields = request(ConfigAction::NODE_EXISTS, "/cstest/");
    for (size_t length = 8000; length < 8192; length++) {
        padding.assign(length, 'p');
        fields.value = padding;
        if (ek::net::configMessageBodySize(*ek::net::buildConfigMessage(fields)) == 8192) {
            break;
        }
    }
    ASSERT_EQ(ek::net::configMessageBodySize(*ek::net::buildConfigMessage(fields)), 8192U);

    auto client = connect();
    EXPECT_EQ(client->request(fields).valueText(), "true");
    const uint64_t id = clientIDOf(*client);

    // Only the prefix of the long one is sent: the server must not wait for its body.
    std::vector<uint8_t> prefix(4);
    ek::net::encodeConfigMessageLength(8193, prefix.data());
    client->sendRaw(prefix);
    EXPECT_TRUE(client->closedByServer());
    EXPECT_TRUE(waitForLog(
        fmt::format("WARNING: ConfigServer: Client {:d}: message length error (8193 bytes, more than 8192).", id)));
}

TEST_F(ConfigServerTest, FramesThatFailVerificationEndTheConnectionWithoutReply) {
    startServer();
    const std::vector<uint8_t> valid = ConfigTestClient::encode(request(ConfigAction::NODE_EXISTS, "/"));

    struct Case {
        const char *name;
        std::vector<uint8_t> bytes;
        // What the line names as the reason.
        const char *reason;
    };
    std::vector<uint8_t> otherIdentifier = valid;
    std::memcpy(otherIdentifier.data() + 8, "CFGX", 4);
    std::vector<uint8_t> rootPastEnd = valid;
    ek::net::encodeConfigMessageLength(0x7FFF, rootPastEnd.data() + 4);
    std::vector<uint8_t> rootOfZero = valid;
    ek::net::encodeConfigMessageLength(0, rootOfZero.data() + 4);
    std::vector<uint8_t> noTable = valid;
    std::fill(noTable.begin() + 12, noTable.end(), 0xFF);
    const std::vector<Case> cases{
        {"other identifier", otherIdentifier, "no 'CFGA' identifier"},
        {"root offset past the end", rootPastEnd, "a root table offset outside the body"},
        {"root offset of 0", rootOfZero, "a root table offset outside the body"},
        {"bytes that are no table", noTable, "a table that is no configuration message"},
        {"five bytes", ConfigTestClient::frame({1, 2, 3, 4, 5}), "a body shorter than 8 bytes"},
        {"empty body", ConfigTestClient::frame({}), "a body shorter than 8 bytes"},
    };

    // One line names each fault and its reason; of the faults for one reason only the first is a WARNING, the rest
    // are counted (and DEBUG lines): a client cannot fill the log with them.
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        auto client = connect();
        const uint64_t id = clientIDOf(*client);
        client->sendRaw(c.bytes);
        EXPECT_TRUE(client->closedByServer());
        EXPECT_TRUE(
            waitForLog(fmt::format("ConfigServer: Client {:d}: message verification error ({:s}).\n", id, c.reason)));
    }
    const std::string log = newLog();
    size_t warnings = 0;
    for (size_t at = log.find(": WARNING: "); at != std::string::npos; at = log.find(": WARNING: ", at + 1)) {
        warnings++;
    }
    EXPECT_EQ(warnings, 4U) << "one for each reason\n" << log;

    // The service is unaffected.
    EXPECT_EQ(connect()->request(request(ConfigAction::NODE_EXISTS, "/")).valueText(), "true");
}

// Lines of the log from the given offset on that are shown above DEBUG.
size_t linesAboveDebug(const std::string &log) {
    size_t lines = 0;
    for (const char *level : {": ERROR: ", ": WARNING: ", ": INFO: "}) {
        for (size_t at = log.find(level); at != std::string::npos; at = log.find(level, at + 1)) {
            lines++;
        }
    }
    return lines;
}

// Every request the protocol has (each action, and numbers that name none) with each malformed argument a client can
// give: a node path without its slashes or with empty, '.', blank or control-character parts, names empty or
// missing, keys no attribute can have, values no type takes, types that are none, import-mode writes of all these.
std::vector<ConfigMessageFields> malformedRequests(ConfigAction action) {
    using namespace std::string_view_literals;
    static const std::string longPath = "/cstest/" + std::string(300, 'x');
    static const std::string longNewPath = longPath + "/";
    static const std::string longKey(300, 'k');
    const auto with = [action](std::optional<std::string_view> node, std::optional<std::string_view> key,
                               std::optional<std::string_view> value, ConfigType type = ConfigType::UNKNOWN,
                               int32_t flags = 0) {
        ConfigMessageFields fields = request(action, node, key, value);
        fields.type = type;
        fields.flags = flags;
        return fields;
    };
    constexpr int32_t IMPORT = ek::Config::IMPORTED;
    return {
        with("cstest", "count", "5"),
        with("cstest/", "count", "5"),
        with("/cstest", "count", "5"),
        with("/cstest//a/", "count", "5"),
        with("/cstest/../", "count", "5"),
        with("/cstest/./a/", "count", "5"),
        with("/cstest/a b/", "count", "5"),
        with("/cstest/a\0b/"sv, "count", "5"),
        with("/\x1b[2J/", "count", "5"),
        with(longPath, "count", "5"),
        with("/cstest/none/", "count", "5"),
        with("", "count", "5"),
        with(std::nullopt, "count", "5"),
        with("/cstest/", "", "5"),
        with("/cstest/", std::nullopt, "5"),
        with("/cstest/", "no such", "5"),
        with("/cstest/", "../x", "5"),
        with("/cstest/", "count\0x"sv, "5"),
        with("/cstest/", longKey, "5"),
        with("/cstest/", "count", std::nullopt),
        with("/cstest/", "count", "nine"),
        with("/cstest/", "count", "11"),
        with("/cstest/", "count", "7\0"sv),
        with("/cstest/", "name", "\xC0\x80"),
        with("/cstest/", "fixed", "8"),
        with("/cstest/", "count", "5", static_cast<ConfigType>(35)),
        with("/cstest/", "count", "5", static_cast<ConfigType>(-9)),
        with("/cstest/", "count", "5", ConfigType::STRING),
        with("cstest/x/", "k", "1", ConfigType::INT, IMPORT),
        with("/cstest//x/", "k", "1", ConfigType::INT, IMPORT),
        with("/cstest/x\0/"sv, "k", "1", ConfigType::INT, IMPORT),
        with(longNewPath, "k", "1", ConfigType::INT, IMPORT),
        with("/cstest/gone/", "a b", "1", ConfigType::INT, IMPORT),
        with("/cstest/gone/", "k", "nine", ConfigType::INT, IMPORT),
        with("/cstest/gone/", "k", "1", static_cast<ConfigType>(35), IMPORT),
        with("/cstest/gone/", "k", "1", ConfigType::UNKNOWN, IMPORT),
        with("/cstest/", "count", "1", ConfigType::LONG, IMPORT),
    };
}

// A client's mistake is answered to that client, and the log never grows with what clients send: every request kind
// with every malformed argument, a thousand times on one connection and again from many, adds no line above DEBUG.
// Faults that cost a client its connection (frames out of protocol) and the entries a tree dump cannot send are said
// once for each thing that fails and then counted, however many clients and requests repeat them.
TEST_F(ConfigServerTest, ClientMistakesNeverGrowTheLog) {
    const ek::Config::Node root = ek::Config::GLOBAL.getNode("/cstest/");
    root.create<ek::Config::STRING>("huge", std::string(9000, 'h'), {0, 20000}, ek::Config::NORMAL, "Too long.");
    startServer(false, "INFO");
    const size_t logStart = ek::test::readFileText(logPath_).size();
    const auto started = std::chrono::steady_clock::now();

    std::vector<ConfigAction> actions;
    for (int action = 0; action <= static_cast<int>(ConfigAction::MAX); action++) {
        actions.push_back(static_cast<ConfigAction>(action));
    }
    for (const int beyond : {-7, 42, 127}) {
        actions.push_back(static_cast<ConfigAction>(beyond));
    }
    // A subscription is answered like any request; taking it back last keeps notifications out of the replies.
    std::stable_partition(actions.begin(), actions.end(), [](ConfigAction action) {
        return action != ConfigAction::ADD_PUSH_CLIENT && action != ConfigAction::REMOVE_PUSH_CLIENT;
    });

    // Sends the requests in batches, pipelined, and reads every answer: one reply each, a whole stream for a dump. A
    // batch is bounded in bytes, so that its answers fit in what the sockets hold while it is being sent.
    const auto play = [](ConfigTestClient &client, const std::vector<ConfigMessageFields> &requests) {
        constexpr size_t BATCH_BYTES = 64 * 1024;
        for (size_t first = 0, end = 0; first < requests.size(); first = end) {
            std::vector<uint8_t> bytes;
            for (end = first; end < requests.size() && bytes.size() < BATCH_BYTES; end++) {
                const std::vector<uint8_t> encoded = ConfigTestClient::encode(requests[end]);
                bytes.insert(bytes.end(), encoded.begin(), encoded.end());
            }
            client.sendRaw(bytes);
            for (size_t index = first; index < end; index++) {
                while (true) {
                    const std::optional<ConfigReply> reply = client.receive();
                    ASSERT_TRUE(reply) << "request " << index;
                    const bool streamed = reply->action == ConfigAction::DUMP_TREE_NODE ||
                                          reply->action == ConfigAction::DUMP_TREE_ATTR ||
                                          reply->action == ConfigAction::PUSH_MESSAGE_NODE ||
                                          reply->action == ConfigAction::PUSH_MESSAGE_ATTR;
                    if (!streamed) {
                        break;
                    }
                }
            }
        }
    };

    // Each kind of request a thousand times, its malformed arguments in turn. A dump takes no argument; what it can
    // repeat is the entry it skips.
    constexpr size_t TIMES = 1000;
    constexpr size_t DUMPS = 20;
    auto client = connect();
    std::vector<std::vector<ConfigMessageFields>> variantsOf;
    for (const ConfigAction action : actions) {
        SCOPED_TRACE(static_cast<int>(action));
        variantsOf.push_back(malformedRequests(action));
        const std::vector<ConfigMessageFields> &variants = variantsOf.back();
        std::vector<ConfigMessageFields> requests;
        for (size_t index = 0; index < (action == ConfigAction::DUMP_TREE ? DUMPS : TIMES); index++) {
            requests.push_back(variants[index % variants.size()]);
        }
        play(*client, requests);
    }
    EXPECT_EQ(linesAboveDebug(ek::test::readFileText(logPath_).substr(logStart)), 1U)
        << ek::test::readFileText(logPath_).substr(logStart);

    // Many clients, each with every kind of request (each with a malformed argument of its own), each cut off at the
    // end for a frame out of protocol.
    std::vector<std::vector<uint8_t>> badFrames{ConfigTestClient::frame({1, 2, 3}),
                                                ConfigTestClient::frame(std::vector<uint8_t>(16, 0xFF))};
    badFrames.emplace_back(4, 0xFF);
    constexpr size_t CLIENTS = 30;
    for (size_t index = 0; index < CLIENTS; index++) {
        auto another = connect();
        std::vector<ConfigMessageFields> requests;
        for (const std::vector<ConfigMessageFields> &variants : variantsOf) {
            requests.push_back(variants[index % variants.size()]);
        }
        play(*another, requests);
        another->sendRaw(badFrames[index % badFrames.size()]);
        EXPECT_TRUE(another->closedByServer());
    }
    const std::string log = ek::test::readFileText(logPath_).substr(logStart);
    // Three faults (two reasons of verification, one length) and one skipped entry: each said once, and once more
    // with its count for every interval that a slow machine took.
    const auto minutes = std::chrono::duration_cast<std::chrono::minutes>(std::chrono::steady_clock::now() - started);
    EXPECT_LE(linesAboveDebug(log), 4U * (1 + static_cast<size_t>(minutes.count()))) << log;
    EXPECT_NE(log.find("WARNING: ConfigServer: Client "), std::string::npos) << log;
    EXPECT_NE(log.find(": tree dump skips '/cstest/huge': "), std::string::npos) << log;
    EXPECT_NE(log.find(": message verification error ("), std::string::npos) << log;
    EXPECT_NE(log.find(": message length error ("), std::string::npos) << log;
    EXPECT_EQ(log.find(": ERROR: "), std::string::npos) << log;

    // Still served.
    EXPECT_EQ(client->request(request(ConfigAction::GET, "/cstest/", "count")).valueText(), "5");
}

TEST_F(ConfigServerTest, PipelinedRequestsAreAnsweredInOrder) {
    startServer();
    auto client = connect();

    std::vector<uint8_t> burst;
    constexpr int COUNT = 200;
    for (int i = 0; i < COUNT; i++) {
        ConfigMessageFields fields = (i % 3 == 0)   ? request(ConfigAction::GET, "/cstest/", "count")
                                     : (i % 3 == 1) ? request(ConfigAction::NODE_EXISTS, "/nowhere/")
                                                    : request(ConfigAction::GET, "/nowhere/", "x");
        fields.id = static_cast<uint64_t>(1000 + i);
        const std::vector<uint8_t> bytes = ConfigTestClient::encode(fields);
        burst.insert(burst.end(), bytes.begin(), bytes.end());
    }
    client->sendRaw(burst);

    for (int i = 0; i < COUNT; i++) {
        const std::optional<ConfigReply> reply = client->receive();
        ASSERT_TRUE(reply) << i;
        EXPECT_EQ(reply->id, static_cast<uint64_t>(1000 + i));
        EXPECT_EQ(reply->isError(), i % 3 == 2) << i;
    }
}

TEST_F(ConfigServerTest, NotificationsFollowTheReplyAndNameTheClientThatCausedThem) {
    startServer(false, "ERROR");
    auto writer = connect();
    auto listener = connect();
    const uint64_t writerID = clientIDOf(*writer);

    const ConfigReply subscribed = writer->request(request(ConfigAction::ADD_PUSH_CLIENT));
    EXPECT_EQ(subscribed.action, ConfigAction::ADD_PUSH_CLIENT);
    EXPECT_EQ(subscribed.valueText(), std::to_string(writerID));
    ASSERT_EQ(listener->request(request(ConfigAction::ADD_PUSH_CLIENT)).action, ConfigAction::ADD_PUSH_CLIENT);

    ConfigMessageFields put = request(ConfigAction::PUT, "/cstest/", "count", "3");
    put.id = 77;
    const ConfigReply reply = writer->request(put);
    EXPECT_EQ(reply.action, ConfigAction::PUT);
    EXPECT_EQ(reply.id, 77U);

    for (ConfigTestClient *client : {writer.get(), listener.get()}) {
        const std::optional<ConfigReply> push = client->receive();
        ASSERT_TRUE(push);
        EXPECT_EQ(push->action, ConfigAction::PUSH_MESSAGE_ATTR);
        EXPECT_EQ(push->attrEvents, ek::ConfigAttributeEvents::ATTRIBUTE_MODIFIED);
        EXPECT_EQ(push->id, writerID);
        EXPECT_EQ(push->node.value_or(""), "/cstest/");
        EXPECT_EQ(push->key.value_or(""), "count");
        EXPECT_EQ(push->type, ConfigType::INT);
        EXPECT_EQ(push->valueText(), "3");
        EXPECT_FALSE(push->description) << "a modification carries no description";
    }

    // An equal value changes nothing and tells nobody.
    EXPECT_EQ(writer->request(put).action, ConfigAction::PUT);
    EXPECT_TRUE(listener->silentFor(200ms));

    // Changes made outside the server's thread carry id 0; a new attribute brings its description.
    const ek::Config::Node root = ek::Config::GLOBAL.getNode("/cstest/");
    root.create<ek::Config::INT>("added", 1, {0, 9}, ek::Config::NO_EXPORT, "Added later.");
    const std::optional<ConfigReply> added = listener->receive();
    ASSERT_TRUE(added);
    EXPECT_EQ(added->attrEvents, ek::ConfigAttributeEvents::ATTRIBUTE_ADDED);
    EXPECT_EQ(added->id, 0U);
    EXPECT_EQ(added->ranges.value_or(""), "0|9");
    EXPECT_EQ(added->flags, ek::Config::NO_EXPORT);
    EXPECT_EQ(added->description.value_or(""), "Added later.");

    ek::Config::GLOBAL.getNode("/cstest/c/");
    const std::optional<ConfigReply> nodeAdded = listener->receive();
    ASSERT_TRUE(nodeAdded);
    EXPECT_EQ(nodeAdded->action, ConfigAction::PUSH_MESSAGE_NODE);
    EXPECT_EQ(nodeAdded->nodeEvents, ek::ConfigNodeEvents::NODE_ADDED);
    EXPECT_EQ(nodeAdded->node.value_or(""), "/cstest/c/");

    // After its reply to REMOVE_PUSH_CLIENT a client hears nothing more.
    ASSERT_TRUE(writer->receive()); // its copy of the attribute
    ASSERT_TRUE(writer->receive()); // and of the node
    EXPECT_EQ(writer->request(request(ConfigAction::REMOVE_PUSH_CLIENT)).action, ConfigAction::REMOVE_PUSH_CLIENT);
    root.put<ek::Config::INT>("added", 2);
    ASSERT_TRUE(listener->receive());
    EXPECT_TRUE(writer->silentFor(200ms));
}

TEST_F(ConfigServerTest, SubscribingTwiceDeliversTwiceAndOneRemovalEndsBoth) {
    startServer(false, "ERROR");
    auto client = connect();
    client->request(request(ConfigAction::ADD_PUSH_CLIENT));
    client->request(request(ConfigAction::ADD_PUSH_CLIENT));
    EXPECT_TRUE(server_->pushClientsPresent());

    ek::Config::GLOBAL.getNode("/cstest/").put<ek::Config::INT>("count", 1);
    ASSERT_TRUE(client->receive());
    ASSERT_TRUE(client->receive());
    EXPECT_TRUE(client->silentFor(100ms));

    client->request(request(ConfigAction::REMOVE_PUSH_CLIENT));
    EXPECT_FALSE(server_->pushClientsPresent());
}

TEST_F(ConfigServerTest, DumpTreeStreamsEveryNodeAndAttributeBeforeItsEndMark) {
    startServer();
    auto client = connect();
    ConfigMessageFields dump = request(ConfigAction::DUMP_TREE);
    dump.id = 5;
    client->send(dump);

    std::vector<std::string> seen;
    while (true) {
        const std::optional<ConfigReply> message = client->receive();
        ASSERT_TRUE(message);
        EXPECT_EQ(message->id, 5U);
        if (message->action == ConfigAction::DUMP_TREE) {
            break;
        }
        if (message->node.value_or("").rfind("/cstest/", 0) != 0) {
            continue;
        }
        if (message->action == ConfigAction::DUMP_TREE_NODE) {
            seen.push_back(*message->node);
        } else {
            ASSERT_EQ(message->action, ConfigAction::DUMP_TREE_ATTR);
            seen.push_back(*message->node + message->key.value_or("?") + "=" + message->valueText());
            if (message->key == "flag") {
                EXPECT_EQ(message->flags, ek::Config::NO_EXPORT) << "nothing is filtered";
                EXPECT_EQ(message->description.value_or(""), "A flag.");
            }
        }
    }
    const std::vector<std::string> expected{"/cstest/",           "/cstest/count=5",  "/cstest/fixed=7",
                                            "/cstest/flag=false", "/cstest/name=abc", "/cstest/ratio=0.1",
                                            "/cstest/a/",         "/cstest/b/"};
    EXPECT_EQ(seen, expected);
}

TEST_F(ConfigServerTest, MessagesOverTheLimitAreNeverSent) {
    const std::string huge(9000, 'h');
    const ek::Config::Node root = ek::Config::GLOBAL.getNode("/cstest/");
    root.create<ek::Config::STRING>("huge", "", {0, 20000}, ek::Config::NORMAL, "Too long to send.");
    startServer();
    auto client = connect();
    client->request(request(ConfigAction::ADD_PUSH_CLIENT));

    root.put<ek::Config::STRING>("huge", huge);
    EXPECT_TRUE(waitForLog("Change notification for '/cstest/huge' skipped"));
    client->send(request(ConfigAction::REMOVE_PUSH_CLIENT));
    const std::optional<ConfigReply> removed = nextMessage(*client);
    ASSERT_TRUE(removed);
    EXPECT_EQ(removed->action, ConfigAction::REMOVE_PUSH_CLIENT);

    // A reply that would not fit becomes an error reply.
    expectError(client->request(request(ConfigAction::GET, "/cstest/", "huge")),
                "Reply exceeds the maximum message size.");

    // A dump skips the entry and still ends with its end mark.
    client->send(request(ConfigAction::DUMP_TREE));
    bool sawName = false;
    while (true) {
        const std::optional<ConfigReply> message = client->receive();
        ASSERT_TRUE(message);
        if (message->action == ConfigAction::DUMP_TREE) {
            break;
        }
        EXPECT_NE(message->key.value_or(""), "huge");
        sawName = sawName || (message->node == "/cstest/" && message->key == "name");
    }
    EXPECT_TRUE(sawName);
    EXPECT_TRUE(waitForLog("tree dump skips '/cstest/huge'"));
}

TEST_F(ConfigServerTest, HostileModuleNamesAreRefusedAndTheServerLivesOn) {
    ek::Config::GLOBAL.getNode("/mainloop/plain/");
    ek::Config::GLOBAL.getNode("/system/modules/ghost/");
    startServer();
    auto client = connect();

    struct Case {
        ConfigAction action;
        const char *name;
        const char *library;
        std::string_view error;
    };
    const std::vector<Case> cases{
        {ConfigAction::ADD_MODULE, "a/b", "nowhere", "Name uses invalid characters."},
        {ConfigAction::ADD_MODULE, "../system", "ghost", "Name uses invalid characters."},
        {ConfigAction::ADD_MODULE, "dotted.name", "ghost", "Name uses invalid characters."},
        {ConfigAction::ADD_MODULE, "with space", "ghost", "Name uses invalid characters."},
        {ConfigAction::ADD_MODULE, "nul\x01", "ghost", "Name uses invalid characters."},
        {ConfigAction::ADD_MODULE, "\xc3\xbc", "ghost", "Name uses invalid characters."},
        {ConfigAction::ADD_MODULE, "plain", "ghost", "Name is already in use."},
        {ConfigAction::ADD_MODULE, "fresh", "../ghost", "Library does not exist."},
        {ConfigAction::ADD_MODULE, "fresh", "nowhere", "Library does not exist."},
        // Listed, but its file cannot be loaded: the module is not created and the client is told.
        {ConfigAction::ADD_MODULE, "fresh", "ghost", "Failed to create module."},
        {ConfigAction::REMOVE_MODULE, "plain/inputs", nullptr, "Name is not in use."},
        {ConfigAction::REMOVE_MODULE, "dotted.name", nullptr, "Name is not in use."},
        {ConfigAction::REMOVE_MODULE, "..", nullptr, "Name is not in use."},
        {ConfigAction::REMOVE_MODULE, "plain", nullptr, "Name is not in use."},
        {ConfigAction::REMOVE_MODULE, "absent", nullptr, "Name is not in use."},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        ConfigMessageFields fields = request(c.action, c.name);
        if (c.library != nullptr) {
            fields.key = c.library;
        }
        expectError(client->request(fields), c.error);
    }

    EXPECT_FALSE(ekConfigTreeExistsNode(ek::Config::GLOBAL, "/mainloop/fresh/"));
    EXPECT_TRUE(ekConfigTreeExistsNode(ek::Config::GLOBAL, "/mainloop/plain/"));
    EXPECT_EQ(client->request(request(ConfigAction::NODE_EXISTS, "/")).valueText(), "true");
    ek::Config::GLOBAL.getNode("/mainloop/plain/").removeNode();
    ek::Config::GLOBAL.getNode("/system/modules/ghost/").removeNode();
}

TEST_F(ConfigServerTest, RestartDisconnectsEveryClientAndServesAgain) {
    startServer();
    auto first = connect();
    auto second = connect();
    second->request(request(ConfigAction::ADD_PUSH_CLIENT));
    const uint64_t before = clientIDOf(*first);

    serverNode().put<ek::Config::BOOL>("restart", true);
    EXPECT_TRUE(first->closedByServer());
    // The subscriber may still get the button's own notification first.
    EXPECT_TRUE(second->closedByServerAfterMessages());
    EXPECT_TRUE(waitForLog("INFO: ConfigServer: Configuration server service ready on 127.0.0.1:"));
    EXPECT_TRUE(waitForLog("DEBUG: ConfigServer: Stopping configuration server service."));

    // Same port; ids are not reused.
    EXPECT_EQ(serverNode().get<ek::Config::INT>("portNumber"), port_);
    auto third = connect();
    EXPECT_GT(clientIDOf(*third), before + 1);
    // The button reads false again after the next updater run.
    ekConfigTreeAttributeUpdaterRun(ek::Config::GLOBAL);
    EXPECT_FALSE(serverNode().get<ek::Config::BOOL>("restart"));
}

// A client going away is ordinary, however it goes: closing its side between requests, or in the middle of a tree
// dump, with the rest of the dump unread (its system then resets the connection).
TEST_F(ConfigServerTest, ClientThatClosesLeavesOnlyDebugLines) {
    const ek::Config::Node bulk = ek::Config::GLOBAL.getNode("/cstest/bulk/");
    const std::string description(200, 'd');
    for (int i = 0; i < 20000; i++) {
        bulk.create<ek::Config::INT>("k" + std::to_string(i), i, {0, 1 << 30}, ek::Config::NORMAL, description);
    }
    startServer();
    for (const bool dumping : {false, true}) {
        SCOPED_TRACE(dumping ? "during a dump" : "between requests");
        auto client = connect();
        const uint64_t id = clientIDOf(*client);
        if (dumping) {
            client->send(request(ConfigAction::DUMP_TREE));
            ASSERT_TRUE(client->receive().has_value());
        }
        client->close();
        EXPECT_TRUE(waitForLog(fmt::format("Closing connection from client {:d} (127.0.0.1:", id)));
        const std::string log = newLog();
        EXPECT_NE(log.find(fmt::format("DEBUG: ConfigServer: Client {:d}: connection closed (", id)),
                  std::string::npos);
        EXPECT_EQ(log.find("ERROR"), std::string::npos) << log;
    }
}

TEST_F(ConfigServerTest, ConnectionsBeyondTheCapAreRefused) {
    startServer();
    std::vector<std::unique_ptr<ConfigTestClient>> clients;
    for (size_t i = 0; i < ConfigServer::MAX_CLIENTS; i++) {
        clients.push_back(connect());
        // One round trip each, so the server has accepted it before the next.
        clientIDOf(*clients.back());
    }
    auto extra = connect();
    EXPECT_TRUE(extra->closedByServer());
    EXPECT_TRUE(waitForLog("Refusing connection from 127.0.0.1:"));

    clients.pop_back();
    // The freed place is taken again once the server saw the close.
    ASSERT_TRUE(waitForLog("Closing connection from client"));
    EXPECT_EQ(connect()->request(request(ConfigAction::NODE_EXISTS, "/")).valueText(), "true");
}

TEST_F(ConfigServerTest, SubscriberThatStopsReadingIsDisconnected) {
    const ek::Config::Node root = ek::Config::GLOBAL.getNode("/cstest/");
    root.create<ek::Config::STRING>("bulk", "", {0, 8000}, ek::Config::NORMAL, "Bulk.");
    startServer();
    auto idle = connect();
    const uint64_t id = clientIDOf(*idle);
    idle->request(request(ConfigAction::ADD_PUSH_CLIENT));

    // Far more than the cap plus what the socket buffers hold; the client reads nothing.
    std::string text(7000, 'a');
    const std::string warning = fmt::format("Client {:d}: closing connection, it does not read its notifications", id);
    for (int i = 0; i < 20000 && (i % 200 != 0 || newLog().find(warning) == std::string::npos); i++) {
        text[i % text.size()] = static_cast<char>('a' + (i % 26));
        text[0] = static_cast<char>('A' + (i % 2));
        root.put<ek::Config::STRING>("bulk", text);
        if (i % 500 == 0) {
            std::this_thread::sleep_for(10ms);
        }
    }
    EXPECT_TRUE(waitForLog(warning));
    // Others are still served.
    EXPECT_EQ(connect()->request(request(ConfigAction::NODE_EXISTS, "/")).valueText(), "true");
}

// A dump far larger than the socket buffers of both ends, requested by a client that never reads: the server holds
// one part of it at a time and answers others meanwhile.
TEST_F(ConfigServerTest, DumperThatDoesNotReadHoldsOnePartAndOthersAreServed) {
    const ek::Config::Node bulk = ek::Config::GLOBAL.getNode("/cstest/bulk/");
    const std::string description(400, 'd');
    for (int i = 0; i < 50000; i++) {
        bulk.create<ek::Config::INT>(std::string("k") + std::to_string(i), i, {0, 1 << 30}, ek::Config::NORMAL,
                                     description);
    }
    startServer(false, "INFO");
    auto dumper = connect();
    dumper->send(request(ConfigAction::DUMP_TREE));

    // The dump has begun once bytes wait for the dumper.
    const auto end = std::chrono::steady_clock::now() + 60s;
    while (server_->queuedBytes() == 0 && std::chrono::steady_clock::now() < end) {
        std::this_thread::sleep_for(10ms);
    }
    ASSERT_GT(server_->queuedBytes(), 0U);

    // One part of the dump and a reply: far below the dump's 25 MB.
    constexpr uint64_t bound = 1024 * 1024;
    static_assert(ConfigServerConnection::DUMP_PART_BYTES < bound / 2);
    auto other = connect();
    for (int i = 0; i < 20; i++) {
        EXPECT_EQ(other->request(request(ConfigAction::NODE_EXISTS, "/cstest/")).valueText(), "true");
        EXPECT_LE(server_->queuedBytes(), bound);
    }
}

// Stopping the server under a stream of notifications: what was still queued or just completing on the connections
// it closes is no error.
TEST_F(ConfigServerTest, StopWithSubscribersLeavesNoErrorLine) {
    const ek::Config::Node root = ek::Config::GLOBAL.getNode("/cstest/");
    startServer(false, "INFO");
    std::vector<std::unique_ptr<ConfigTestClient>> subscribers;
    for (int i = 0; i < 4; i++) {
        subscribers.push_back(connect());
        subscribers.back()->request(request(ConfigAction::ADD_PUSH_CLIENT));
    }
    for (int i = 0; i < 2000; i++) {
        root.put<ek::Config::INT>("count", i % 10);
    }
    stopServer();
    EXPECT_EQ(newLog().find(": ERROR: "), std::string::npos) << newLog();
}

// Descriptors run out: the accept fails, is logged once and retried, and the waiting client is served as
// soon as descriptors are free again. The client is a bare socket, which needs exactly one descriptor.
TEST_F(ConfigServerTest, FailedAcceptIsRetried) {
    startServer();

    // The log file needs a descriptor to be read; the logger's lines in the tree do not. The listener is in place
    // before the client connects: the server may fail its accept at once. Once the first failure shows, the limit
    // stays a while longer so that retries fail too (however many: none is logged).
    static std::atomic<bool> acceptFailed;
    acceptFailed = false;
    const auto noteFailure = [](ekConfigNode, void *, enum ekConfigAttributeEvents, const char *changeKey,
                                enum ekConfigAttributeType changeType, union ekConfigAttributeValue changeValue) {
        if (changeType == EK_CONFIG_STRING && std::strcmp(changeKey, "lastLogMessage") == 0 &&
            std::strstr(changeValue.stringValue, "Failed to accept new connection.") != nullptr) {
            acceptFailed = true;
        }
    };
    const ek::Config::Node logger = ek::Config::GLOBAL.getNode("/system/logger/");
    logger.addAttributeListener(nullptr, noteFailure);

    rlimit original{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &original), 0);
    const int lowestFree = ::dup(0);
    ASSERT_GE(lowestFree, 0);
    ::close(lowestFree);

    rlimit tight = original;
    tight.rlim_cur = static_cast<rlim_t>(lowestFree) + 1;
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &tight), 0);
    const int client = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port_);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const int connected =
        (client >= 0) ? ::connect(client, reinterpret_cast<sockaddr *>(&address), sizeof address) : -1;
    const bool failed = ek::test::waitUntil([] { return acceptFailed.load(); }, 60s);
    std::this_thread::sleep_for(400ms);
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &original), 0);
    logger.removeAttributeListener(nullptr, noteFailure);

    ASSERT_TRUE(failed);
    ASSERT_GE(client, 0);
    ASSERT_EQ(connected, 0);
    EXPECT_TRUE(waitForLog("Failed to accept new connection. Error: Too many open files"));
    const std::string log = newLog();
    const size_t first = log.find("Failed to accept new connection.");
    EXPECT_EQ(log.find("Failed to accept new connection.", first + 1), std::string::npos) << "logged once";

    const timeval timeout{5, 0};
    ::setsockopt(client, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    const std::vector<uint8_t> bytes = ConfigTestClient::encode(request(ConfigAction::NODE_EXISTS, "/"));
    EXPECT_EQ(::send(client, bytes.data(), bytes.size(), MSG_NOSIGNAL), static_cast<ssize_t>(bytes.size()));
    uint8_t prefix[4] = {};
    EXPECT_EQ(::recv(client, prefix, sizeof prefix, MSG_WAITALL), 4);
    ::close(client);
}

TEST_F(ConfigServerTest, PortInUseFailsTheConfiguration) {
    boost::asio::io_context io;
    boost::asio::ip::tcp::acceptor taken(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
    serverNode().updateReadOnly<ek::Config::INT>("portNumber", taken.local_endpoint().port());

    auto server = std::make_unique<ConfigServer>();
    resetSettings();
    EXPECT_THROW(server->serviceConfigure(), boost::system::system_error);
    EXPECT_TRUE(waitForLog("Failed to start server. Error: Address already in use. Another ek-runtime might already be "
                           "running."));
    server->threadStop();
}

// Each failure to listen says its own cause; only a busy port suggests another runtime.
TEST_F(ConfigServerTest, AddressThatCannotBeServedSaysWhy) {
    struct Case {
        const char *address;
        const char *log;
    };
    const Case cases[] = {
        {"192.0.2.1", "Failed to start server. Error: Cannot assign requested address. 192.0.2.1 is no address of this "
                      "machine."},
        {"localhost", "Failed to start server: 'localhost' is not an IPv4 or IPv6 address."},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.address);
        serverNode().updateReadOnly<ek::Config::STRING>("ipAddress", c.address);
        auto server = std::make_unique<ConfigServer>();
        resetSettings();
        EXPECT_THROW(server->serviceConfigure(), boost::system::system_error);
        EXPECT_TRUE(waitForLog(c.log));
        server->threadStop();
    }
    EXPECT_EQ(newLog().find("Another ek-runtime"), std::string::npos);
    serverNode().updateReadOnly<ek::Config::STRING>("ipAddress", "127.0.0.1");
}

TEST_F(ConfigServerTest, OldLogLevelNamesAreMappedAtStart) {
    serverNode().create<ek::Config::STRING>("logLevel", "CRITICAL", {0, 2147483647}, ek::Config::NORMAL,
                                            "Configuration server log-level.");
    serverNode().put<ek::Config::STRING>("logLevel", "CRITICAL");
    {
        ConfigServer server;
        EXPECT_EQ(serverNode().get<ek::Config::STRING>("logLevel"), "ERROR");
    }
    serverNode().put<ek::Config::STRING>("logLevel", "NOTICE");
    {
        ConfigServer server;
        EXPECT_EQ(serverNode().get<ek::Config::STRING>("logLevel"), "INFO");
    }
}

// Mutated valid frames (flipped, cut and inserted bytes, random lengths): every connection ends with a
// reply or a clean close, and the server keeps serving.
TEST_F(ConfigServerTest, MutatedFramesNeverHurtTheServer) {
    startServer();
    ConfigMessageFields seed = request(ConfigAction::PUT, "/cstest/", "count", "4");
    seed.id = 3;
    seed.type = ConfigType::INT;
    const std::vector<uint8_t> valid = ConfigTestClient::encode(seed);

    std::mt19937 random(4242);
    auto client = connect();
    for (int round = 0; round < 200; round++) {
        std::vector<uint8_t> bytes = valid;
        const int edits = 1 + static_cast<int>(random() % 3);
        for (int edit = 0; edit < edits; edit++) {
            const size_t at = 4 + random() % (bytes.size() - 4);
            switch (random() % 3) {
            case 0:
                bytes[at] = static_cast<uint8_t>(random());
                break;
            case 1:
                bytes.erase(bytes.begin() + static_cast<long>(at));
                break;
            default:
                bytes.insert(bytes.begin() + static_cast<long>(at), static_cast<uint8_t>(random()));
                break;
            }
        }
        // Keep the prefix honest most of the time, so the body reaches the verifier.
        if (random() % 8 != 0) {
            ek::net::encodeConfigMessageLength(static_cast<uint32_t>(bytes.size() - 4), bytes.data());
        }

        try {
            client->sendRaw(bytes, 2s);
        } catch (const boost::system::system_error &) {
            client = connect();
            continue;
        }
        // A verified mutant gets one reply; anything else ends the connection (or leaves the server
        // waiting for more body bytes, which a fresh connection ends).
        const std::optional<ConfigReply> reply = client->receive(150ms);
        if (!reply) {
            client = connect();
        }
    }

    EXPECT_EQ(connect()->request(request(ConfigAction::NODE_EXISTS, "/")).valueText(), "true");
}

class ConfigServerTlsTest : public ConfigServerTest {
protected:
    static void SetUpTestSuite() {
        ConfigServerTest::SetUpTestSuite();
        certificates_ = std::make_unique<ek::test::TestCertificates>();
    }

    static void TearDownTestSuite() { certificates_.reset(); }

    // `named` gives the text each file is named by.
    void startTlsServer(bool verifyClients, const std::string &authorities,
                        const std::function<std::string(const std::string &)> &named = std::identity()) {
        server_ = std::make_unique<ConfigServer>();
        const ek::Config::Node node = serverNode();
        node.put<ek::Config::BOOL>("tls", true);
        node.put<ek::Config::STRING>("tlsCertFile", named(certificates_->serverCertFile));
        node.put<ek::Config::STRING>("tlsKeyFile", named(certificates_->serverKeyFile));
        node.put<ek::Config::BOOL>("tlsClientVerification", verifyClients);
        node.put<ek::Config::STRING>("tlsClientVerificationFile", named(authorities));
        startServer(true);
    }

    // Whether a client with these settings gets an answer.
    bool served(const ConfigTestClientOptions &options) {
        auto client = connect(options);
        if (options.tls && !client->handshake()) {
            return false;
        }
        try {
            client->send(request(ConfigAction::NODE_EXISTS, "/"));
        } catch (const boost::system::system_error &) {
            return false;
        }
        const std::optional<ConfigReply> reply = client->receive(2s);
        return reply && reply->valueText() == "true";
    }

    static ConfigTestClientOptions plain() { return {}; }

    static ConfigTestClientOptions anonymous() {
        ConfigTestClientOptions options;
        options.tls = true;
        options.caFile = certificates_->caCertFile;
        return options;
    }

    static ConfigTestClientOptions trusted() {
        ConfigTestClientOptions options = anonymous();
        options.certFile = certificates_->clientCertFile;
        options.keyFile = certificates_->clientKeyFile;
        return options;
    }

    static ConfigTestClientOptions stranger() {
        ConfigTestClientOptions options = anonymous();
        options.certFile = certificates_->untrustedClientCertFile;
        options.keyFile = certificates_->untrustedClientKeyFile;
        return options;
    }

    static inline std::unique_ptr<ek::test::TestCertificates> certificates_;
};

TEST_F(ConfigServerTlsTest, WithoutClientVerificationOnlyClientsWithoutCertificateAreServed) {
    startTlsServer(false, "");
    EXPECT_FALSE(served(plain()));
    EXPECT_TRUE(waitForLog("Failed startup (TLS handshake)"));
    EXPECT_TRUE(served(anonymous()));
    // The server checks any certificate it is shown, and trusts nobody here.
    EXPECT_FALSE(served(trusted()));
    EXPECT_FALSE(served(stranger()));
}

TEST_F(ConfigServerTlsTest, WithClientVerificationOnlyTrustedCertificatesAreServed) {
    startTlsServer(true, certificates_->caCertFile);
    EXPECT_FALSE(served(plain()));
    EXPECT_FALSE(served(anonymous()));
    EXPECT_TRUE(served(trusted()));
    EXPECT_FALSE(served(stranger()));
}

// Each TLS file may be named from the home directory, as any path a user names.
TEST_F(ConfigServerTlsTest, TlsFilesMayBeNamedFromTheHomeDirectory) {
    const ek::test::ScopedHome home(certificates_->directory());
    startTlsServer(true, certificates_->caCertFile,
                   [](const std::string &file) { return "~/" + std::filesystem::path(file).filename().string(); });
    EXPECT_TRUE(served(trusted()));
    EXPECT_FALSE(served(stranger()));
}

TEST_F(ConfigServerTlsTest, RestartBuildsAFreshContextSoRemovedAuthoritiesStopBeingTrusted) {
    startTlsServer(true, certificates_->bothCasFile);
    EXPECT_TRUE(served(stranger()));

    serverNode().put<ek::Config::STRING>("tlsClientVerificationFile", certificates_->caCertFile);
    serverNode().put<ek::Config::BOOL>("restart", true);
    ASSERT_TRUE(waitForLog("INFO: ConfigServer: Configuration server service ready on"));
    EXPECT_FALSE(served(stranger()));
    EXPECT_TRUE(served(trusted()));
}

// Each line names the file, as the attribute gave it and in the attribute; what is no regular file is named as what
// it is, and never opened: a named pipe would hold the configuration until some program wrote to it.
TEST_F(ConfigServerTlsTest, UnloadableTlsFilesFailTheConfigurationInsteadOfServingPlain) {
    const std::string folder = certificates_->directory();
    const std::string none = folder + "/none.pem";
    const std::string pipe = folder + "/pipe.pem";
    ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
    const std::string notRegular = " not a regular file; TLS cannot be set up, so the configuration server does not "
                                   "start.";
    struct Case {
        const char *name;
        std::string cert, key, authorities;
        std::string log;
    };
    const std::vector<Case> cases{
        {"certificate", none, certificates_->serverKeyFile, "",
         "Failed to load certificate file \"" + none + "\" (tlsCertFile): "},
        {"key", certificates_->serverCertFile, certificates_->caCertFile, "",
         "Failed to load private key file \"" + certificates_->caCertFile + "\" (tlsKeyFile): "},
        {"authorities", certificates_->serverCertFile, certificates_->serverKeyFile, none,
         "Failed to load certificate authority verification file \"" + none + "\" (tlsClientVerificationFile): "},
        {"certificate folder", folder, certificates_->serverKeyFile, "",
         "Failed to load certificate file \"" + folder + "\" (tlsCertFile): it is a directory," + notRegular},
        {"key folder", certificates_->serverCertFile, folder, "",
         "Failed to load private key file \"" + folder + "\" (tlsKeyFile): it is a directory," + notRegular},
        {"authorities folder", certificates_->serverCertFile, certificates_->serverKeyFile, folder,
         "Failed to load certificate authority verification file \"" + folder +
             "\" (tlsClientVerificationFile): it is a directory," + notRegular},
        {"key pipe", certificates_->serverCertFile, pipe, "",
         "Failed to load private key file \"" + pipe + "\" (tlsKeyFile): it is a named pipe (FIFO)," + notRegular},
        // Another account's home directory is not looked up.
        {"certificate of another home", "~nobody/server.pem", certificates_->serverKeyFile, "",
         "tlsCertFile: Path '~nobody/server.pem' starts with '~nobody': only '~' and '~/' (the home directory) are "
         "understood; write the path out in full. TLS cannot be set up, so the configuration server does not start."},
        {"key of another home", certificates_->serverCertFile, "~nobody", "", "tlsKeyFile: Path '~nobody' starts with"},
        {"authorities of another home", certificates_->serverCertFile, certificates_->serverKeyFile, "~nobody/ca.pem",
         "tlsClientVerificationFile: Path '~nobody/ca.pem' starts with"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        auto server = std::make_unique<ConfigServer>();
        const ek::Config::Node node = serverNode();
        node.put<ek::Config::BOOL>("tls", true);
        node.put<ek::Config::STRING>("tlsCertFile", c.cert);
        node.put<ek::Config::STRING>("tlsKeyFile", c.key);
        node.put<ek::Config::BOOL>("tlsClientVerification", !c.authorities.empty());
        node.put<ek::Config::STRING>("tlsClientVerificationFile", c.authorities);
        node.updateReadOnly<ek::Config::INT>("portNumber", 0);
        EXPECT_THROW(server->serviceConfigure(), boost::system::system_error);
        EXPECT_TRUE(waitForLog(c.log));
        // Nothing listens.
        EXPECT_EQ(serverNode().get<ek::Config::INT>("portNumber"), 0);
        server->threadStop();
    }
    std::filesystem::remove(pipe);
}

// The restart's lines say which file failed and what it is, then that the server stops.
TEST_F(ConfigServerTlsTest, FailedReconfigurationStopsTheRuntime) {
    startTlsServer(false, "");
    ek::Config::GLOBAL.getNode("/system/").put<ek::Config::BOOL>("running", true);
    serverNode().put<ek::Config::STRING>("tlsCertFile", certificates_->directory());
    serverNode().put<ek::Config::BOOL>("restart", true);
    ASSERT_TRUE(waitForLog("ERROR: ConfigServer: Configuration server could not be configured again, stopping."));
    EXPECT_NE(newLog().find("ERROR: ConfigServer: Failed to load certificate file \"" + certificates_->directory() +
                            "\" (tlsCertFile): it is a directory, not a regular file; TLS cannot be set up, so the "
                            "configuration server does not start.\n"),
              std::string::npos)
        << newLog();
    const auto end = std::chrono::steady_clock::now() + 60s;
    while (ek::Config::GLOBAL.getNode("/system/").get<ek::Config::BOOL>("running") &&
           std::chrono::steady_clock::now() < end) {
        std::this_thread::sleep_for(10ms);
    }
    EXPECT_FALSE(ek::Config::GLOBAL.getNode("/system/").get<ek::Config::BOOL>("running"));
    ek::Config::GLOBAL.getNode("/system/").put<ek::Config::BOOL>("running", true);
}

} // namespace
