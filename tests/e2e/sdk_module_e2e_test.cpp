// A module written on the class layer (ek_sdk_test_module) inside the real ek-runtime: loaded from a configuration
// file, fed by a source, its option table visible to clients as typed attributes with their ranges, flags and
// modifiers, its options changed by a client while it runs, and a failing phase reported by the glue in the
// runtime's log with the exception's type name.

#include "runtime_graph_fixture.hpp"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <utility>
#include <vector>

namespace {

using ek::ConfigAction;
using ek::ConfigType;
using ek::test::ConfigReply;
using ek::test::waitUntil;

constexpr int READ_ONLY = 1;
constexpr int NO_EXPORT = 2;

class SdkModuleInRuntimeTest : public ek::test::RuntimeGraphTest {
protected:
    void SetUp() override {
        RuntimeGraphTest::SetUp();
        home.addModule(EK_RECORDING_SOURCE_MODULE);
        home.addModule(EK_SDK_TEST_MODULE);
    }

    // The class-layer module reads the events of a stand-in camera; a few of its options come from the file.
    bool startGraph() {
        return start({
            {"camera",
             "ek_recording_test_source",
             {{"running", "bool", "true"}, {"eventsPerPacket", "int", "100"}},
             {}},
            {"sdk",
             "ek_sdk_test_module",
             {{"running", "bool", "true"},
              {"brightness", "int", "200"},
              {"polarity", "string", "on"},
              {"timeOffset", "long", "-5"}},
             {{"events", "camera[events]"}}},
        });
    }

    // Every attribute of a node and of the nodes below it, by (node, key), as a client's tree dump shows them.
    std::map<std::pair<std::string, std::string>, ConfigReply> dumpBelow(const std::string &prefix) {
        std::map<std::pair<std::string, std::string>, ConfigReply> attributes;
        ek::net::ConfigMessageFields fields;
        fields.action = ConfigAction::DUMP_TREE;
        client->send(fields);
        for (;;) {
            const std::optional<ConfigReply> reply = client->receive();
            if (!reply) {
                ADD_FAILURE() << "the tree dump did not finish";
                return attributes;
            }
            if (reply->action == ConfigAction::DUMP_TREE_ATTR) {
                const std::string node = reply->node.value_or("");
                if (node.rfind(prefix, 0) == 0) {
                    attributes.emplace(std::make_pair(node, reply->key.value_or("")), *reply);
                }
            } else if (reply->action != ConfigAction::DUMP_TREE_NODE) {
                EXPECT_EQ(reply->action, ConfigAction::DUMP_TREE);
                return attributes;
            }
        }
    }

    int64_t statistic(const std::string &key) {
        const std::string text = get("/mainloop/sdk/statistics/", key);
        return text.empty() ? -1 : std::stoll(text);
    }
};

TEST_F(SdkModuleInRuntimeTest, LoadsFromTheConfigurationFileRunsAndShowsItsOptions) {
    ASSERT_TRUE(startGraph());

    // Running: it counts the source's packets (the statistics reach the tree at most once a second).
    ASSERT_TRUE(waitUntil([&] { return statistic("packets") > 1 && statistic("events") > 2; }, TIMEOUT)) << log();
    EXPECT_EQ(get("/mainloop/sdk/", "isRunning"), "true");
    EXPECT_EQ(get("/mainloop/sdk/", "drawing"), "true");
    // Its frame output describes the camera's events.
    EXPECT_EQ(get("/mainloop/sdk/outputs/frames/", "typeIdentifier"), "FRME");
    EXPECT_EQ(get("/mainloop/sdk/outputs/frames/info/", "sizeX"), "640");
    EXPECT_EQ(get("/mainloop/sdk/outputs/frames/info/", "sizeY"), "480");
    EXPECT_EQ(get("/mainloop/sdk/outputs/frames/info/", "source"), "Test camera");

    // Every kind of option as a client sees it; values from the configuration file survive the declaration.
    struct Expected {
        std::string node;
        std::string key;
        ConfigType type;
        std::string value;
        std::string ranges;
        int flags;
    };
    const std::string module = "/mainloop/sdk/";
    const std::string anyLength = "0|2147483647";
    const std::vector<Expected> expected{
        {module, "logLevel", ConfigType::STRING, "INFO", anyLength, 0},
        {module, "_logLevelListOptions", ConfigType::STRING, "ERROR,WARNING,INFO,DEBUG", "1|2147483647",
         READ_ONLY | NO_EXPORT},
        {module, "running", ConfigType::BOOL, "true", "0|1", 0},
        {module, "drawEvents", ConfigType::BOOL, "true", "0|1", 0},
        {module, "drawing", ConfigType::BOOL, "true", "0|1", READ_ONLY | NO_EXPORT},
        {module, "clear", ConfigType::BOOL, "false", "0|1", 0},
        {module, "_clearButton", ConfigType::STRING, "Clear", anyLength, READ_ONLY | NO_EXPORT},
        {module, "brightness", ConfigType::INT, "200", "1|255", 0},
        {module, "timeOffset", ConfigType::LONG, "-5", "-1000000|1000000", 0},
        {module, "gain", ConfigType::FLOAT, "1", "0|10", 0},
        {module, "threshold", ConfigType::DOUBLE, "0.5", "0|1", 0},
        {module, "label", ConfigType::STRING, "events", anyLength, 0},
        {module, "code", ConfigType::STRING, "ab", "1|8", 0},
        {module, "polarity", ConfigType::STRING, "on", anyLength, 0},
        {module, "_polarityListOptions", ConfigType::STRING, "both,on,off", "1|2147483647", READ_ONLY | NO_EXPORT},
        {module, "palette", ConfigType::STRING, "grey", anyLength, 0},
        {module, "_paletteListOptionsMulti", ConfigType::STRING, "grey,heat", "1|2147483647", READ_ONLY | NO_EXPORT},
        // File choosers: at most a path's length.
        {module, "replayFile", ConfigType::STRING, "", "0|4096", 0},
        {module, "_replayFileFileChooser", ConfigType::STRING, "OPEN:aedat4", "1|2147483647", READ_ONLY | NO_EXPORT},
        {module, "_snapshotFileFileChooser", ConfigType::STRING, "SAVE:png", "1|2147483647", READ_ONLY | NO_EXPORT},
        {module, "_outputDirectoryFileChooser", ConfigType::STRING, "DIRECTORY", "1|2147483647", READ_ONLY | NO_EXPORT},
        {module, "exposure", ConfigType::INT, "1000", "1|1000000", 0},
        {module, "_exposureUnit", ConfigType::STRING, "us", "1|2147483647", READ_ONLY},
        {module, "_priorityAttributes", ConfigType::STRING, "drawEvents,polarity", anyLength, 0},
        {module + "statistics/", "packets", ConfigType::LONG, "", "0|9223372036854775807", READ_ONLY | NO_EXPORT},
        {module + "statistics/", "_priorityAttributes", ConfigType::STRING, "packets", anyLength, 0},
    };
    const auto attributes = dumpBelow(module);
    for (const Expected &entry : expected) {
        const auto found = attributes.find({entry.node, entry.key});
        ASSERT_NE(found, attributes.end()) << entry.node << entry.key << " is not in the tree";
        const ConfigReply &attribute = found->second;
        EXPECT_EQ(attribute.type, entry.type) << entry.key;
        if (!entry.value.empty() || entry.type == ConfigType::STRING) {
            EXPECT_EQ(attribute.valueText(), entry.value) << entry.key;
        }
        EXPECT_EQ(attribute.ranges.value_or(""), entry.ranges) << entry.key;
        EXPECT_EQ(attribute.flags, entry.flags) << entry.key;
    }
    EXPECT_EQ(attributes.at({module, "brightness"}).description.value_or(""), "Value of a pixel that saw an event.");

    // A client's change reaches the running module.
    put(module, "drawEvents", ConfigType::BOOL, "false");
    EXPECT_TRUE(waitUntil([&] { return get(module, "drawing") == "false"; }, TIMEOUT));

    stop();
    EXPECT_TRUE(logLines(": ERROR: ").empty()) << log();
}

TEST_F(SdkModuleInRuntimeTest, AFailingPhaseIsLoggedWithItsReasonAndStopsOnlyThatModule) {
    ASSERT_TRUE(startGraph());
    const std::string module = "/mainloop/sdk/";
    ASSERT_TRUE(waitUntil([&] { return get(module, "isRunning") == "true"; }, TIMEOUT)) << log();
    // Each case starts the module once: a running module that failed before the client's start arrived would be
    // started, and fail, a second time.
    put(module, "running", ConfigType::BOOL, "false");
    ASSERT_TRUE(waitUntil([&] { return get(module, "isRunning") == "false"; }, TIMEOUT)) << log();

    struct Case {
        const char *phase;
        const char *kind;
        const char *line;
    };
    const std::vector<Case> cases{
        {"run", "std", "sdk: moduleRun(): 'Failing on request.', disabling module."},
        {"run", "ek", "sdk: moduleRun(): 'Failing on request.', disabling module."},
        {"constructor", "std", "sdk: moduleInit(): 'Failing on request.', disabling module."},
    };
    for (const Case &failure : cases) {
        // Both kinds give the same line: the reason, not the exception's type.
        const size_t before = logLines(failure.line).size();
        put(module, "failWith", ConfigType::STRING, failure.kind);
        put(module, "failIn", ConfigType::STRING, failure.phase);
        put(module, "running", ConfigType::BOOL, "true");
        ASSERT_TRUE(waitUntil([&] { return logLines(failure.line).size() > before; }, TIMEOUT))
            << failure.phase << " " << failure.kind << log();
        EXPECT_TRUE(waitUntil([&] { return get(module, "running") == "false" && get(module, "isRunning") == "false"; },
                              TIMEOUT))
            << failure.line;
        // A failed module is not run again: the packets queued for it go with its stop, and the failure is one
        // line, the last one a user reads.
        const std::vector<std::string> lines = logLines(failure.line);
        ASSERT_EQ(lines.size(), before + 1) << log();
        EXPECT_NE(lines.back().find(": ERROR: "), std::string::npos) << lines.back();
        EXPECT_EQ(get("/system/logger/", "lastLogMessage"), lines.back()) << log();
    }
    EXPECT_EQ(get("/mainloop/camera/", "isRunning"), "true");

    // Mended, it starts again.
    put(module, "failIn", ConfigType::STRING, "none");
    put(module, "running", ConfigType::BOOL, "true");
    EXPECT_TRUE(waitUntil([&] { return get(module, "isRunning") == "true"; }, TIMEOUT)) << log();
    stop();
}

// Lines of a module's own thread, a thread it started and a listener that a client's change runs on the configuration
// server's thread: all under the module's name, all filtered by its `logLevel`.
TEST_F(SdkModuleInRuntimeTest, ModuleLinesFromEveryThreadCarryItsNameAndLevel) {
    home.addModule(EK_LOG_ATTRIBUTION_MODULE);
    ASSERT_TRUE(start({{"attributed",
                        "ek_log_attribution_module",
                        {{"running", "bool", "true"}, {"logLevel", "string", "INFO"}},
                        {}}}));
    const std::string module = "/mainloop/attributed/";
    ASSERT_TRUE(waitForLog("attributed: INFO from own thread."));
    ASSERT_TRUE(waitForLog("attributed: INFO from module thread."));
    put(module, "poke", ConfigType::INT, "1");
    ASSERT_TRUE(waitForLog(": INFO: attributed: INFO from listener."));
    EXPECT_FALSE(logContains("DEBUG from")) << log();

    put(module, "logLevel", ConfigType::STRING, "DEBUG");
    put(module, "poke", ConfigType::INT, "2");
    ASSERT_TRUE(waitForLog(": DEBUG: attributed: DEBUG from listener."));
    stop();
    EXPECT_FALSE(logContains("ConfigServer: INFO from")) << log();
}

} // namespace
