// ek-runtime as a real process: command line and exit codes, start-up on a configuration file with a test-only
// source -> sink graph, the configuration server on a free port, shutdown by signals, the save file of the
// system-service mode and a restart from it, and the configuration files that must never be overwritten.

#include "config_test_client.hpp"
#include "file_text.hpp"
#include "graph_module.hpp"
#include "process_runner.hpp"
#include "runtime_home.hpp"
#include "runtime_process.hpp"

#include "ek-sdk/printable_text.hpp"
#include "ek-sdk/quoted_path.hpp"

#include <gtest/gtest.h>

#include <boost/property_tree/ptree.hpp>
#include <boost/property_tree/xml_parser.hpp>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace fs = std::filesystem;
namespace pt = boost::property_tree;
using namespace std::chrono_literals;

namespace {

using ek::ConfigAction;
using ek::test::ChildProcess;
using ek::test::ConfigReply;
using ek::test::ConfigTestClient;
using ek::test::ProcessExit;
using ek::test::ProcessOptions;
using ek::test::readFileText;
using ek::test::RuntimeProcess;
using ek::test::waitUntil;

// Generous: the runtime and the modules run under the sanitizers.
constexpr auto START_TIMEOUT = 60s;
constexpr auto STOP_TIMEOUT = 60s;

constexpr int READ_ONLY_FLAG = 1;
constexpr int NO_EXPORT_FLAG = 2;

// A source feeding a sink. The sink comes first in the tree's order, so it is created before the output it
// reads from exists.
const std::string GRAPH_XML = ek::test::graphXml({
    {"sink", "engine_sink", {{"running", "bool", "true"}}, {{"in", "source[out]"}}},
    {"source", "engine_source", {{"running", "bool", "true"}, {"sizeX", "int", "320"}}, {}},
});

// A module whose library does not exist (its creation fails with an ERROR line naming addModule) and a child
// that is no module at all.
const std::string GHOST_XML = ek::test::graphXml({
    {"ghost", "no_such_module", {}, {}},
    {"notes", "", {{"remark", "int", "7"}}, {}},
});

void writeFile(const fs::path &path, const std::string &text) {
    std::ofstream(path, std::ios::binary) << text;
}

std::vector<std::string> linesWith(const std::string &text, const std::string &part) {
    std::vector<std::string> lines;
    std::istringstream stream(text);
    for (std::string line; std::getline(stream, line);) {
        if (line.find(part) != std::string::npos) {
            lines.push_back(line);
        }
    }
    return lines;
}

std::vector<std::string> errorLines(const std::string &log) {
    return linesWith(log, ": ERROR: ");
}

ek::net::ConfigMessageFields message(ConfigAction action, std::string_view node = {}, std::string_view key = {}) {
    ek::net::ConfigMessageFields fields;
    fields.action = action;
    if (!node.empty()) {
        fields.node = node;
    }
    if (!key.empty()) {
        fields.key = key;
    }
    return fields;
}

ConfigReply put(ConfigTestClient &client, const std::string &node, const std::string &key, const ek::ConfigType type,
                const std::string &value) {
    ek::net::ConfigMessageFields fields = message(ConfigAction::PUT, node, key);
    fields.type = type;
    fields.value = value;
    return client.request(fields);
}

// The put of /system/ running false, which begins the shutdown.
ek::net::ConfigMessageFields runningFalse() {
    ek::net::ConfigMessageFields fields = message(ConfigAction::PUT, "/system/", "running");
    fields.type = ek::ConfigType::BOOL;
    fields.value = "false";
    return fields;
}

ConfigReply putRunningFalse(ConfigTestClient &client) {
    return client.request(runningFalse());
}

// (node path, key) -> flags of every attribute a DUMP_TREE reports.
using AttributeFlags = std::map<std::pair<std::string, std::string>, int>;

AttributeFlags dumpTree(ConfigTestClient &client) {
    AttributeFlags flags;
    client.send(message(ConfigAction::DUMP_TREE));
    for (;;) {
        const std::optional<ConfigReply> reply = client.receive();
        if (!reply) {
            ADD_FAILURE() << "the tree dump did not finish";
            return flags;
        }
        if (reply->action == ConfigAction::DUMP_TREE_ATTR) {
            flags[{reply->node.value_or(""), reply->key.value_or("")}] = reply->flags;
        } else if (reply->action != ConfigAction::DUMP_TREE_NODE) {
            EXPECT_EQ(reply->action, ConfigAction::DUMP_TREE);
            return flags;
        }
    }
}

// (node path, key) -> value of every attribute in a saved configuration file.
using SavedAttributes = std::map<std::pair<std::string, std::string>, std::string>;

void collectSaved(const pt::ptree &node, SavedAttributes &attributes) {
    const std::string path = node.get<std::string>("<xmlattr>.path", "");
    for (const auto &[name, child] : node) {
        if (name == "attr") {
            attributes[{path, child.get<std::string>("<xmlattr>.key")}] = child.get_value<std::string>();
        } else if (name == "node") {
            collectSaved(child, attributes);
        }
    }
}

SavedAttributes readSaved(const fs::path &file) {
    pt::ptree document;
    pt::read_xml(file.string(), document);
    SavedAttributes attributes;
    collectSaved(document.get_child("ek.node"), attributes);
    return attributes;
}

SavedAttributes underPath(const SavedAttributes &attributes, const std::string &prefix) {
    SavedAttributes selected;
    for (const auto &[where, value] : attributes) {
        if (where.first.rfind(prefix, 0) == 0) {
            selected.emplace(where, value);
        }
    }
    return selected;
}

// A listening socket on a free loopback port, held for the test's duration.
class OccupiedPort {
public:
    OccupiedPort() {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof(address);
        if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr *>(&address), sizeof(address)) != 0 ||
            ::listen(fd_, 1) != 0 || ::getsockname(fd_, reinterpret_cast<sockaddr *>(&address), &length) != 0) {
            ADD_FAILURE() << "cannot occupy a port";
            return;
        }
        port_ = ntohs(address.sin_port);
    }

    ~OccupiedPort() {
        if (fd_ >= 0) {
            ::close(fd_);
        }
    }

    OccupiedPort(const OccupiedPort &) = delete;
    OccupiedPort &operator=(const OccupiedPort &) = delete;

    uint16_t port() const { return port_; }

private:
    int fd_ = -1;
    uint16_t port_ = 0;
};

// What a run to its end left: how it ended and what it wrote on standard output.
struct FinishedRun {
    ProcessExit exit;
    std::string output;
};

class RuntimeProcessTest : public ::testing::Test {
protected:
    // The source -> sink graph as a configuration file; its path.
    std::string writeGraph() const {
        const fs::path config = home.path() / "graph.xml";
        writeFile(config, GRAPH_XML);
        return config.string();
    }

    void SetUp() override {
        // Only the two modules of the graph, so that no other test module's scan result shows in the log.
        home.addModule(EK_E2E_SOURCE_MODULE);
        home.addModule(EK_E2E_SINK_MODULE);
    }

    void TearDown() override { runtime.reset(); }

    ProcessOptions optionsFor(const std::vector<std::string> &arguments) const {
        ProcessOptions options;
        options.arguments = arguments;
        options.environment = home.environment();
        options.workingDirectory = home.path().string();
        return options;
    }

    // On a free port of 127.0.0.1, `arguments` after it. A fresh log for every run, so that what a run logs is told
    // apart from the runs before.
    RuntimeProcess &start(const std::vector<std::string> &arguments, const std::vector<int> &ignoredSignals = {}) {
        std::error_code error;
        fs::remove(logPath(), error);
        ProcessOptions options = optionsFor(arguments);
        options.ignoredSignals = ignoredSignals;
        runtime = std::make_unique<RuntimeProcess>(EK_RUNTIME_PATH, options);
        return *runtime;
    }

    // With `arguments` alone, to the end with a time-out; the exit of a run that never ends is a failure.
    FinishedRun runToEnd(const std::vector<std::string> &arguments) {
        std::error_code error;
        fs::remove(logPath(), error);
        ChildProcess process(EK_RUNTIME_PATH, optionsFor(arguments));
        FinishedRun run;
        if (const auto ended = process.waitForExit(STOP_TIMEOUT)) {
            run.exit = *ended;
        } else {
            ADD_FAILURE() << "ek-runtime did not end";
        }
        run.output = process.standardOutput();
        return run;
    }

    fs::path logPath() const { return home.logPath(); }

    std::string log() const { return home.log(); }

    // The port of the ready line; 0 when the runtime ended or did not get there in time.
    uint16_t waitForReady() {
        const uint16_t port = runtime->waitForPort(logPath());
        EXPECT_NE(port, 0) << "not ready; log:\n" << log() << "\noutput:\n" << runtime->standardOutput();
        return port;
    }

    ProcessExit stop(int signal = SIGTERM) {
        runtime->signal(signal);
        const auto ended = runtime->waitForExit(STOP_TIMEOUT);
        if (!ended) {
            ADD_FAILURE() << "ek-runtime did not stop on signal " << signal;
            runtime->kill();
            return {};
        }
        return *ended;
    }

    // Sends `signal` again and again until the runtime ends: one within a moment of the first is the first's twin,
    // which changes nothing. How it ended; a runtime that did not end is killed, with a failure.
    ProcessExit signalUntilEnded(int signal) {
        const auto deadline = std::chrono::steady_clock::now() + STOP_TIMEOUT;
        while (std::chrono::steady_clock::now() < deadline) {
            runtime->signal(signal);
            if (const auto ended = runtime->waitForExit(100ms)) {
                return *ended;
            }
        }
        ADD_FAILURE() << "ek-runtime did not end on signal " << signal;
        runtime->kill();
        return {};
    }

    static ConfigReply get(ConfigTestClient &client, const std::string &node, const std::string &key) {
        return client.request(message(ConfigAction::GET, node, key));
    }

    static double getNumber(ConfigTestClient &client, const std::string &node, const std::string &key) {
        const ConfigReply reply = get(client, node, key);
        return reply.isError() ? 0.0 : std::stod(reply.valueText());
    }

    // Until the sink has seen data: its input's throughput shows it.
    void waitForSinkData(ConfigTestClient &client) {
        const bool flowing = waitUntil(
            [&] { return getNumber(client, "/mainloop/sink/inputs/in/throughput/", "mean") > 0.0; }, START_TIMEOUT);
        EXPECT_TRUE(flowing) << "no data reached the sink; log:\n" << log();
    }

    const ek::test::RuntimeHome home{"ek-e2e"};
    std::unique_ptr<RuntimeProcess> runtime;
};

TEST_F(RuntimeProcessTest, CommandLineExitCodes) {
    struct Case {
        std::vector<std::string> arguments;
        int status;
        std::string output;
    };
    const std::vector<Case> cases{
        {{"--help"}, 1, "Command-line options:\n"},
        {{"--version", "--help"}, 1, "Command-line options:\n"},
        {{"--version"}, 0, "1.8.0\n"},
        {{"--no-such-option"},
         1,
         "Failed to parse command-line options! Unrecognised option '--no-such-option'.\nCommand-line options:\n"},
        {{"--systemservice"},
         1,
         "Failed to parse command-line options! The required argument for option '--systemservice' is missing.\n"},
        {{"--port", "65536"},
         1,
         "Failed to parse command-line options! The argument ('65536') for option '--port' is outside 0 to 65535.\n"},
        {{"--log", ""}, 1, "Failed to parse command-line options! The argument for option '--log' is empty.\n"},
    };
    for (const Case &testCase : cases) {
        const std::string shown = testCase.arguments.front();
        const FinishedRun run = runToEnd(testCase.arguments);
        EXPECT_TRUE(run.exit.exited()) << shown;
        EXPECT_EQ(run.exit.status, testCase.status) << shown;
        const std::string &output = run.output;
        EXPECT_EQ(output.rfind(testCase.output, 0), 0u) << shown << ":\n" << output;
        if (testCase.arguments == std::vector<std::string>{"--version"}) {
            EXPECT_EQ(output, testCase.output);
        }
    }
    // None of them got as far as the log.
    EXPECT_FALSE(fs::exists(logPath()));

    // A log file that cannot be opened: its path and the system's reason ("~" alone is the home directory).
    const struct {
        std::string log;
        std::string output;
    } logs[] = {
        {"~", "Failed to open log file '" + home.path().string() + "'. Error: 21 (Is a directory)."},
        {"~/absent/run.log", "Failed to open log file '" + (home.path() / "absent" / "run.log").string() +
                                 "'. Error: 2 (No such file or directory)."},
    };
    for (const auto &[logFile, output] : logs) {
        const FinishedRun run = runToEnd({"--log", logFile});
        EXPECT_EQ(run.exit.status, 1) << logFile;
        EXPECT_NE(run.output.find(output), std::string::npos) << logFile << ":\n" << run.output;
    }
}

TEST_F(RuntimeProcessTest, GraphRunsIsSavedAndRestartsFromTheSaveFile) {
    const fs::path config = home.path() / "graph.xml";
    writeFile(config, GRAPH_XML);

    start({"--systemservice", "true", "--config", config.string()});
    const uint16_t port = waitForReady();
    ASSERT_NE(port, 0);

    AttributeFlags liveFlags;
    {
        ConfigTestClient client(port);
        waitForSinkData(client);
        EXPECT_EQ(get(client, "/system/", "version").valueText(), "1.8.0");
        EXPECT_EQ(get(client, "/system/server/", "portNumber").valueText(), std::to_string(port));
        EXPECT_EQ(get(client, "/system/config/", "initFile").valueText(), config.string());
        EXPECT_EQ(get(client, "/system/logger/", "logFile").valueText(), logPath().string());
        // The source's option from the file reached the sink through the output's information node.
        EXPECT_EQ(get(client, "/mainloop/source/outputs/out/info/", "sizeX").valueText(), "320");

        // Published about once a second by the main loop.
        EXPECT_TRUE(waitUntil(
            [&] {
                return getNumber(client, "/system/", "virtualMemory") > 0 &&
                       getNumber(client, "/system/", "physicalMemory") > 0;
            },
            10s));

        // In system-service mode no client can stop the runtime.
        const ConfigReply refused = putRunningFalse(client);
        EXPECT_TRUE(refused.isError());

        liveFlags = dumpTree(client);
    }
    EXPECT_TRUE(runtime->running());

    const ProcessExit ended = stop(SIGTERM);
    EXPECT_TRUE(ended.exited());
    EXPECT_EQ(ended.status, 0);
    const std::string firstLog = log();
    EXPECT_EQ(
        linesWith(firstLog, "Configuration server service ready on 127.0.0.1:" + std::to_string(port) + ".").size(),
        1u);
    EXPECT_EQ(errorLines(firstLog), std::vector<std::string>{}) << firstLog;

    // The configuration file was the save file: now it holds the whole tree as it was at shutdown.
    const SavedAttributes saved = readSaved(config);
    EXPECT_EQ(saved.at({"/mainloop/sink/", "moduleLibrary"}), "engine_sink");
    EXPECT_EQ(saved.at({"/mainloop/source/", "moduleLibrary"}), "engine_source");
    EXPECT_EQ(saved.at({"/mainloop/sink/inputs/in/", "from"}), "source[out]");
    EXPECT_EQ(saved.at({"/mainloop/source/", "sizeX"}), "320");
    EXPECT_EQ(saved.at({"/mainloop/sink/", "logLevel"}), "INFO");
    EXPECT_EQ(saved.at({"/system/config/", "saveFile"}), config.string());
    for (const auto &[where, value] : saved) {
        const auto live = liveFlags.find(where);
        ASSERT_NE(live, liveFlags.end()) << where.first << where.second << " was not in the running tree";
        EXPECT_EQ(live->second & NO_EXPORT_FLAG, 0) << where.first << where.second << " is NO_EXPORT";
    }
    for (const auto &[where, flags] : liveFlags) {
        // What a saved file held but the program has not declared is imported, read-only, and not saved again.
        if ((flags & (NO_EXPORT_FLAG | READ_ONLY_FLAG)) == 0) {
            EXPECT_EQ(saved.count(where), 1u) << where.first << where.second << " was not saved";
        }
    }

    // Restarted from the save file, the same graph runs again.
    start({"--systemservice", "true", "--config", config.string()});
    const uint16_t secondPort = waitForReady();
    ASSERT_NE(secondPort, 0);
    {
        ConfigTestClient client(secondPort);
        waitForSinkData(client);
        EXPECT_EQ(get(client, "/mainloop/sink/", "isRunning").valueText(), "true");
        EXPECT_EQ(get(client, "/mainloop/source/", "isRunning").valueText(), "true");
    }
    const ProcessExit secondEnd = stop(SIGINT);
    EXPECT_TRUE(secondEnd.exited());
    EXPECT_EQ(secondEnd.status, 0);
    EXPECT_EQ(errorLines(log()), std::vector<std::string>{}) << log();
    EXPECT_EQ(underPath(readSaved(config), "/mainloop/"), underPath(saved, "/mainloop/"));
}

TEST_F(RuntimeProcessTest, ClearingRunningEndsTheRuntimeOutsideServiceMode) {
    start({});
    const uint16_t port = waitForReady();
    ASSERT_NE(port, 0);
    {
        ConfigTestClient client(port);
        const ConfigReply reply = putRunningFalse(client);
        EXPECT_FALSE(reply.isError()) << reply.valueText();
    }
    const auto ended = runtime->waitForExit(STOP_TIMEOUT);
    ASSERT_TRUE(ended.has_value());
    EXPECT_TRUE(ended->exited());
    EXPECT_EQ(ended->status, 0);
    // Not in system-service mode: nothing is saved.
    EXPECT_EQ(linesWith(log(), "save file").size(), 0u) << log();
}

// Each signal is sent as `timeout` and process managers send it, to the process and then to its group: one request.
TEST_F(RuntimeProcessTest, EverySignalOfTheTerminalEndsTheRuntimeInOrder) {
    for (const int signal : {SIGTERM, SIGINT, SIGHUP}) {
        std::error_code error;
        fs::remove(logPath(), error);
        ProcessOptions options = optionsFor({"--console", "false"});
        options.ownProcessGroup = true;
        runtime = std::make_unique<RuntimeProcess>(EK_RUNTIME_PATH, options);
        ASSERT_NE(waitForReady(), 0) << signal;
        runtime->signal(signal);
        runtime->signalGroup(signal);
        const auto ended = runtime->waitForExit(STOP_TIMEOUT);
        ASSERT_TRUE(ended.has_value()) << signal;
        EXPECT_TRUE(ended->exited()) << signal;
        EXPECT_EQ(ended->status, 0) << signal << ":\n" << log();
        EXPECT_EQ(errorLines(log()), std::vector<std::string>{}) << signal;
        // With the console off, nothing is written there once the log is open.
        EXPECT_EQ(runtime->standardOutput(), "") << signal;
    }
}

// A client subscribed to notifications while the runtime shuts down: the server closes it without an ERROR line.
TEST_F(RuntimeProcessTest, ShutdownWithASubscriberLogsNoError) {
    start({"--config", writeGraph()});
    const uint16_t port = waitForReady();
    ASSERT_NE(port, 0);
    ConfigTestClient subscriber(port);
    ASSERT_FALSE(subscriber.request(message(ConfigAction::ADD_PUSH_CLIENT)).isError());
    // Read through a second client: the subscriber's replies interleave with the changes pushed to it.
    ConfigTestClient reader(port);
    waitForSinkData(reader);

    const ProcessExit ended = stop(SIGTERM);
    EXPECT_TRUE(ended.exited());
    EXPECT_EQ(ended.status, 0);
    EXPECT_EQ(errorLines(log()), std::vector<std::string>{}) << log();
}

// A module whose run call never returns, beside one never started, one disabled and two stopped: the first signal
// (and its twin, sent to the group as `timeout` does) waits for the stuck module; a later one ends the process with
// status 1 and names it alone.
TEST_F(RuntimeProcessTest, SecondSignalEndsAShutdownThatAModuleHoldsUp) {
    home.addModule(EK_E2E_STUCK_MODULE);
    home.addModule(EK_SDK_TEST_MODULE);
    home.addModule(EK_RECORDING_SOURCE_MODULE);
    const fs::path config = home.path() / "stuck.xml";
    writeFile(config, ek::test::graphXml({
                          {"camera", "ek_recording_test_source", {{"running", "bool", "true"}}, {}},
                          {"disabled",
                           "ek_sdk_test_module",
                           {{"running", "bool", "true"}, {"failIn", "string", "constructor"}},
                           {{"events", "camera[events]"}}},
                          {"idle", "engine_source", {{"running", "bool", "false"}}, {}},
                          {"stopped", "engine_source", {{"running", "bool", "true"}}, {}},
                          {"stuck", "engine_stuck", {{"running", "bool", "true"}}, {}},
                      }));
    ProcessOptions options = optionsFor({"--config", config.string()});
    options.ownProcessGroup = true;
    runtime = std::make_unique<RuntimeProcess>(EK_RUNTIME_PATH, options);
    const uint16_t port = waitForReady();
    ASSERT_NE(port, 0);
    {
        ConfigTestClient client(port);
        const auto isRunning = [&](const std::string &name) {
            return get(client, "/mainloop/" + name + "/", "isRunning").valueText() == "true";
        };
        EXPECT_TRUE(waitUntil([&] { return isRunning("stuck") && isRunning("stopped"); }, START_TIMEOUT));
        EXPECT_TRUE(waitUntil([&] { return home.logContains("disabled: moduleInit(): "); }, START_TIMEOUT)) << log();
        // The camera, which the disabled module read from, is stopped too.
        for (const std::string name : {"stopped", "camera"}) {
            EXPECT_FALSE(put(client, "/mainloop/" + name + "/", "running", ek::ConfigType::BOOL, "false").isError());
            EXPECT_TRUE(waitUntil([&] { return !isRunning(name); }, START_TIMEOUT)) << name;
        }
    }

    runtime->signal(SIGTERM);
    runtime->signalGroup(SIGTERM);
    EXPECT_TRUE(waitUntil([&] { return home.logContains("Shutting down."); }, STOP_TIMEOUT)) << log();
    EXPECT_TRUE(runtime->running()) << "the first signal and its twin wait for the module:\n" << log();
    const ProcessExit ended = signalUntilEnded(SIGINT);
    EXPECT_TRUE(ended.exited());
    EXPECT_EQ(ended.status, 1);
    const std::vector<std::string> ending = linesWith(log(), "Shutdown did not finish");
    ASSERT_EQ(ending.size(), 1u) << log();
    EXPECT_NE(ending.front().find("Shutdown did not finish (a signal arrived again): module 'stuck' is still running, "
                                  "ending the process."),
              std::string::npos)
        << ending.front();
    for (const std::string &line : errorLines(log())) {
        const bool expected = line.find("Shutdown did not finish") != std::string::npos ||
                              line.find("disabled: moduleInit(): ") != std::string::npos;
        EXPECT_TRUE(expected) << line;
    }
}

// A module that never returns from one of its calls, however the shutdown is asked for: the watch ends the process
// once no step has finished for its limit (half a second in the runtime built for this test), with status 1 and a line
// naming the module, even when the module holds the global lock from its init, before the shutdown's first step. A
// signal that arrives again ends the shipped runtime at once.
TEST_F(RuntimeProcessTest, ShutdownEndsWhicheverCallAModuleIsStuckIn) {
    enum class Stop { PUT, SIGNAL, SIGNAL_TWICE };
    struct Case {
        std::string call;
        Stop stop;
    };
    std::vector<Case> cases{{"init", Stop::SIGNAL_TWICE}};
    for (const std::string call : {"init", "run", "config", "exit"}) {
        cases.push_back({call, Stop::PUT});
        cases.push_back({call, Stop::SIGNAL});
    }

    home.addModule(EK_E2E_STUCK_MODULE);
    const fs::path config = home.path() / "stuck.xml";
    for (const Case &testCase : cases) {
        const std::string shown = testCase.call + (testCase.stop == Stop::PUT ? ", put" : ", signal") +
                                  (testCase.stop == Stop::SIGNAL_TWICE ? " twice" : "");
        writeFile(
            config,
            ek::test::graphXml(
                {{"stuck", "engine_stuck", {{"running", "bool", "true"}, {"blockIn", "string", testCase.call}}, {}}}));
        std::error_code error;
        fs::remove(logPath(), error);
        // A second signal needs no short watch: the shipped program ends at once.
        const char *const program =
            (testCase.stop == Stop::SIGNAL_TWICE) ? EK_RUNTIME_PATH : EK_SHORT_WATCH_RUNTIME_PATH;
        runtime = std::make_unique<RuntimeProcess>(program, optionsFor({"--config", config.string()}));
        const uint16_t port = waitForReady();
        ASSERT_NE(port, 0) << shown;
        // An init that returned is followed by exit at the stop.
        const std::string reached =
            (testCase.call == "exit") ? "stuck: Started." : "stuck: Blocked in " + testCase.call + ".";
        ASSERT_TRUE(waitUntil([&] { return home.logContains(reached); }, START_TIMEOUT)) << shown << ":\n" << log();

        if (testCase.stop == Stop::PUT) {
            ConfigTestClient client(port);
            client.send(runningFalse());
            // On a busy machine the watch may end the process before the server thread answers; the exit below
            // shows that the put was taken. An answer that came is a success.
            if (const std::optional<ConfigReply> reply = client.receive()) {
                EXPECT_FALSE(reply->isError()) << shown << ": " << reply->valueText();
            }
        } else {
            runtime->signal(SIGTERM);
        }
        std::optional<ProcessExit> ended;
        if (testCase.stop == Stop::SIGNAL_TWICE) {
            EXPECT_TRUE(waitUntil([&] { return home.logContains("Shutting down."); }, STOP_TIMEOUT)) << shown;
            ended = signalUntilEnded(SIGTERM);
        } else {
            // Far beyond the watch's limit: only a watch that failed to end the process takes that long.
            ended = runtime->waitForExit(STOP_TIMEOUT);
        }
        if (!ended) {
            ADD_FAILURE() << shown << ": the shutdown did not end; log:\n" << log();
            runtime->kill();
            continue;
        }
        EXPECT_TRUE(ended->exited()) << shown;
        EXPECT_EQ(ended->status, 1) << shown;
        const std::string reason =
            (testCase.stop == Stop::SIGNAL_TWICE) ? "a signal arrived again" : "no progress in time";
        EXPECT_EQ(linesWith(log(), "Shutdown did not finish (" + reason +
                                       "): module 'stuck' is still running, ending the process.")
                      .size(),
                  1u)
            << shown << ":\n"
            << log();
        for (const std::string &line : errorLines(log())) {
            EXPECT_NE(line.find("Shutdown did not finish"), std::string::npos) << shown << ": " << line;
        }
    }
}

TEST_F(RuntimeProcessTest, StartedThroughNohupTheRuntimeOutlivesTheTerminal) {
    start({}, {SIGHUP});
    ASSERT_NE(waitForReady(), 0);

    runtime->signal(SIGHUP);
    EXPECT_FALSE(runtime->waitForExit(500ms).has_value());
    const ProcessExit ended = stop(SIGTERM);
    EXPECT_TRUE(ended.exited());
    EXPECT_EQ(ended.status, 0);
}

TEST_F(RuntimeProcessTest, PortInUseEndsWithStatusOneBeforeAnyModule) {
    const fs::path config = home.path() / "ghost.xml";
    writeFile(config, GHOST_XML);

    // On a free port the modules of the file are attempted: the ghost's creation fails with an ERROR line, the
    // child that names no library is passed over, and the runtime runs on. Neither leaves anything behind: their
    // names are free for modules.
    start({"--config", config.string()});
    const uint16_t port = waitForReady();
    ASSERT_NE(port, 0);
    {
        ConfigTestClient client(port);
        EXPECT_TRUE(get(client, "/mainloop/notes/", "remark").isError());
        for (const std::string name : {"notes", "ghost"}) {
            const ConfigReply added = client.request(message(ConfigAction::ADD_MODULE, name, "engine_source"));
            EXPECT_FALSE(added.isError()) << name << ": " << added.valueText();
            const ConfigReply removed = client.request(message(ConfigAction::REMOVE_MODULE, name));
            EXPECT_FALSE(removed.isError()) << name << ": " << removed.valueText();
        }
    }
    EXPECT_EQ(stop().status, 0);
    const std::string freeRun = log();
    EXPECT_EQ(linesWith(freeRun, "addModule(): ").size(), 1u) << freeRun;
    EXPECT_EQ(linesWith(freeRun, "'notes'").size(), 1u) << freeRun;

    const OccupiedPort occupied;
    const ProcessExit ended = runToEnd({"--port", std::to_string(occupied.port()), "--config", config.string()}).exit;
    EXPECT_TRUE(ended.exited());
    EXPECT_EQ(ended.status, 1);
    const std::string busyRun = log();
    EXPECT_EQ(linesWith(busyRun, "Failed to start server. Error: ").size(), 1u) << busyRun;
    EXPECT_EQ(linesWith(busyRun, "addModule(): ").size(), 0u) << busyRun;
    EXPECT_EQ(linesWith(busyRun, "service ready").size(), 0u) << busyRun;
}

// Each `--config` file name and content, with the lines it gets on the console and in the log, and whether the
// shutdown of the system-service mode writes the tree into the file. In the lines, PATH stands for the path as they
// show it (quoted, its control characters and bytes that are not UTF-8 escaped), FILE for the same unquoted, SIZE for
// its length in bytes and AT for the offset of its first control character.
TEST_F(RuntimeProcessTest, ConfigurationFilesThatAreNotSavedOver) {
    struct Case {
        const char *name;
        std::string fileName;
        // nullopt: the file does not exist at start (or is made by `make`).
        std::optional<std::string> content;
        // Every WARNING that names the file, in order.
        std::vector<std::string> said;
        bool saved;
        std::function<void(const fs::path &)> make;
    };
    const std::string broken = "<ek version=\"2.0\"><node name=\"\" path=\"/\"><node name=\"mainloop\"";
    const std::string fine = "<ek version=\"2.0\"><node name=\"\" path=\"/\"></node></ek>";
    const std::string ignored = "Supplied initialization configuration file PATH could not be imported, ignoring ...";
    const std::string notReadable = "Configuration file PATH: Failed to load XML from input stream. Exception: ";
    const std::string notSaveFile =
        "it cannot be the save file, as attribute 'saveFile' of '/system/config/' (string) takes a text of at most "
        "4096 bytes, not a text of ";
    const std::vector<Case> cases{
        {"broken", "broken.xml", broken, {notReadable + "FILE(1): expected >", ignored}, false, {}},
        {"closing tag of another name",
         "closing.xml",
         "<ek version=\"2.0\">\n<node name=\"\" path=\"/\"></nod></ek>",
         {notReadable + "FILE(2): invalid closing tag name", ignored},
         false,
         {}},
        {"undefined entity",
         "entity.xml",
         "<ek version=\"2.0\"><node name=\"\" path=\"/\"><attr key=\"k\" type=\"string\">&bogus;</attr></node></ek>",
         {notReadable + "FILE(1): reference to an entity that is not defined (XML defines amp, lt, gt, quot and apos)",
          ignored},
         false,
         {}},
        {"capital extension",
         "graph.XML",
         GRAPH_XML,
         {"Supplied initialization configuration file PATH has no XML extension, ignoring ..."},
         false,
         {}},
        {"missing",
         "new.xml",
         std::nullopt,
         {"Configuration file PATH does not exist: starting without a configuration; the first save writes it."},
         true,
         {}},
        {"empty",
         "empty.xml",
         std::string(),
         {"Configuration file PATH is empty: starting without a configuration; the first save writes it."},
         true,
         {}},
        // Imported all the same; the tree does not hold such a name.
        {"not UTF-8 (Latin-1)",
         "caf\xE9.xml",
         fine,
         {"Configuration file PATH was imported; " + notSaveFile +
          "SIZE bytes that is not valid UTF-8; set 'saveFile' "
          "of /system/config/ to save the configuration."},
         false,
         {}},
        {"ESC",
         "e\x1B[1m.xml",
         fine,
         {"Configuration file PATH was imported; " + notSaveFile +
          "SIZE bytes with the control character U+001B at byte AT; set 'saveFile' of /system/config/ to save the "
          "configuration."},
         false,
         {}},
        {"BEL, missing",
         "new\x07.xml",
         std::nullopt,
         {"Configuration file PATH does not exist: starting without a configuration; " + notSaveFile +
          "SIZE bytes with the control character U+0007 at byte AT; set 'saveFile' of /system/config/ to save the "
          "configuration."},
         false,
         {}},
        // Looked at, never opened: a pipe would hold the start until some program writes it.
        {"folder",
         "folder.xml",
         std::nullopt,
         {"Configuration file PATH: it is a directory, not a regular file.", ignored},
         false,
         [](const fs::path &path) { fs::create_directory(path); }},
        {"pipe",
         "pipe.xml",
         std::nullopt,
         {"Configuration file PATH: it is a named pipe (FIFO), not a regular file.", ignored},
         false,
         [](const fs::path &path) { ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0); }},
    };

    for (const Case &testCase : cases) {
        const fs::path config = home.path() / testCase.fileName;
        if (testCase.content) {
            writeFile(config, *testCase.content);
        }
        if (testCase.make) {
            testCase.make(config);
        }
        const std::string shown = ek::printable(ek::quotedPath(config));

        start({"--systemservice", "true", "--config", config.string()});
        ASSERT_NE(waitForReady(), 0) << testCase.name;
        const ProcessExit ended = stop();
        EXPECT_EQ(ended.status, 0) << testCase.name;

        // Said on the console and in the log file alike, once the log is open.
        for (const std::string &output : {runtime->standardOutput(), log()}) {
            std::vector<std::string> said;
            for (const std::string &line : linesWith(output, shown)) {
                if (line.find(": WARNING: Runtime: ") != std::string::npos) {
                    said.push_back(line.substr(line.find(": WARNING: Runtime: ") + 20));
                }
            }
            ASSERT_EQ(said.size(), testCase.said.size()) << testCase.name << ":\n" << output;
            for (size_t i = 0; i < said.size(); i++) {
                std::string expected = testCase.said[i];
                const std::string path = config.string();
                const auto control =
                    std::find_if(path.begin(), path.end(), [](char c) { return static_cast<unsigned char>(c) < 0x20; });
                const std::vector<std::pair<std::string, std::string>> placeholders{
                    {"PATH", shown},
                    {"FILE", ek::printable(path)},
                    {"SIZE", std::to_string(path.size())},
                    {"AT", std::to_string(control - path.begin())}};
                for (const auto &[placeholder, text] : placeholders) {
                    for (size_t at = expected.find(placeholder); at != std::string::npos;
                         at = expected.find(placeholder, at + text.size())) {
                        expected.replace(at, placeholder.size(), text);
                    }
                }
                EXPECT_EQ(said[i], expected) << testCase.name;
            }
        }

        if (testCase.saved) {
            ASSERT_TRUE(fs::exists(config)) << testCase.name;
            EXPECT_EQ(readSaved(config).at({"/system/config/", "saveFile"}), config.string()) << testCase.name;
            EXPECT_EQ(errorLines(log()), std::vector<std::string>{}) << testCase.name;
        } else {
            if (testCase.content) {
                EXPECT_EQ(readFileText(config.string()), *testCase.content) << testCase.name;
            } else {
                EXPECT_FALSE(fs::is_regular_file(config)) << testCase.name;
            }
            // No save file was chosen, so the shutdown has nowhere to save to.
            const std::vector<std::string> errors = errorLines(log());
            ASSERT_EQ(errors.size(), 1u) << testCase.name << ":\n" << log();
            EXPECT_NE(errors[0].find(": Configuration save file was not specified."), std::string::npos) << errors[0];
        }
    }
}

// Values of a configuration file that are not taken as written are read as files always were, but each is told in
// the log as one WARNING naming the node, the attribute, what it takes and the text: those the import reads (before
// the log is open) and those that a module's declaration gives up later.
TEST_F(RuntimeProcessTest, ConfigurationValuesNotTakenAsWrittenAreWarnedAbout) {
    const fs::path config = home.path() / "values.xml";
    writeFile(config, R"(<ek version="2.0"><node name="" path="/">
<node name="mainloop" path="/mainloop/"><node name="source" path="/mainloop/source/">
<attr key="moduleLibrary" type="string">engine_source</attr>
<attr key="running" type="bool">true</attr>
<attr key="sizeX" type="int">320abc</attr>
<attr key="sizeY" type="int">99999</attr>
</node></node>
<node name="system" path="/system/"><node name="config" path="/system/config/">
<attr key="writeSaveFile" type="bool">yes</attr>
</node></node>
</node></ek>
)");
    start({"--config", config.string()});
    const uint16_t port = waitForReady();
    ASSERT_NE(port, 0);
    ConfigTestClient client(port);
    ASSERT_TRUE(
        waitUntil([&] { return get(client, "/mainloop/source/", "isRunning").valueText() == "true"; }, START_TIMEOUT))
        << log();
    EXPECT_EQ(get(client, "/mainloop/source/", "sizeX").valueText(), "320");
    EXPECT_EQ(get(client, "/mainloop/source/", "sizeY").valueText(), "480");

    const std::vector<std::string> warnings = linesWith(log(), ": WARNING: ");
    for (const std::string expected : {
             "Configuration import: attribute 'sizeX' of '/mainloop/source/' (int) takes a whole number from "
             "-2147483648 to 2147483647, not '320abc'; took 320.",
             "Configuration import: attribute 'writeSaveFile' of '/system/config/' (bool) takes only 'true' or "
             "'false', not 'yes'; took false.",
             "Configuration import: attribute 'sizeY' of '/mainloop/source/' (int) takes a whole number from 1 to "
             "32767, not '99999'; took the default 480.",
         }) {
        EXPECT_EQ(std::count_if(warnings.begin(), warnings.end(),
                                [&](const std::string &line) { return line.ends_with(expected); }),
                  1)
            << expected << "\n"
            << log();
    }
    EXPECT_EQ(linesWith(log(), "Configuration import: ").size(), 3u) << log();
}

// Started from a copy of a saved configuration, which names the file it was saved to as its `saveFile`: the runtime
// saves into the copy it was started from, and the file the copy names keeps what it held.
TEST_F(RuntimeProcessTest, StartedFromACopyTheRuntimeSavesIntoTheCopy) {
    const fs::path original = home.path() / "original.xml";
    const fs::path copy = home.path() / "copy.xml";
    const std::string saved = R"(<ek version="2.0"><node name="" path="/">
<node name="mainloop" path="/mainloop/"><node name="source" path="/mainloop/source/">
<attr key="moduleLibrary" type="string">engine_source</attr>
<attr key="sizeX" type="int">320</attr>
</node></node>
<node name="system" path="/system/"><node name="config" path="/system/config/">
<attr key="saveFile" type="string">)" +
                              original.string() +
                              R"(</attr>
</node></node>
</node></ek>
)";
    writeFile(original, saved);
    writeFile(copy, saved);

    start({"--systemservice", "true", "--config", copy.string()});
    const uint16_t port = waitForReady();
    ASSERT_NE(port, 0);
    {
        ConfigTestClient client(port);
        EXPECT_EQ(get(client, "/system/config/", "saveFile").valueText(), copy.string());
    }
    EXPECT_EQ(stop().status, 0);
    EXPECT_EQ(readFileText(original.string()), saved);
    const SavedAttributes written = readSaved(copy);
    EXPECT_EQ(written.at({"/system/config/", "saveFile"}), copy.string());
    EXPECT_EQ(written.at({"/mainloop/source/", "sizeX"}), "320");
    EXPECT_EQ(errorLines(log()), std::vector<std::string>{}) << log();
}

// All the lines of one configuration file, those its reading gives and those that come when a module declares its
// options (keys it has none of), share one bound: twenty are logged, and the rest are counted, however many of them
// the reading gave.
TEST_F(RuntimeProcessTest, AConfigurationFilesLinesShareOneBound) {
    constexpr size_t SHOWN = 20;
    struct Case {
        size_t read;
        size_t unknown;
    };
    for (const Case c : {Case{15, 15}, Case{25, 15}}) {
        const std::string shown = std::to_string(c.read) + " read, " + std::to_string(c.unknown) + " unknown";
        std::string unread;
        for (size_t i = 0; i < c.read; i++) {
            unread += "<attr key=\"r" + std::to_string(i) + "\" type=\"int\">" + std::to_string(i) + "x</attr>\n";
        }
        std::string unknown;
        for (size_t i = 0; i < c.unknown; i++) {
            unknown += "<attr key=\"unknown" + std::to_string(i) + "\" type=\"int\">1</attr>\n";
        }
        const fs::path config = home.path() / "mistakes.xml";
        writeFile(config, R"(<ek version="2.0"><node name="" path="/">
<node name="mainloop" path="/mainloop/"><node name="source" path="/mainloop/source/">
<attr key="moduleLibrary" type="string">engine_source</attr>
<attr key="running" type="bool">true</attr>
)" + unknown + R"(</node></node>
<node name="notes" path="/notes/">
)" + unread + R"(</node>
</node></ek>
)");
        start({"--config", config.string()});
        ASSERT_NE(waitForReady(), 0) << shown;
        // What is held back is counted once the lines have stopped.
        const auto counted = [this] {
            size_t sum = 0;
            for (const std::string &line :
                 linesWith(log(), "more elements not taken as written, not logged one by one.")) {
                const size_t end = line.rfind(" more elements");
                const size_t begin = line.rfind(' ', end - 1) + 1;
                sum += std::stoul(line.substr(begin, end - begin));
            }
            return sum;
        };
        const size_t total = c.read + c.unknown;
        EXPECT_TRUE(waitUntil([&] { return counted() == total - SHOWN; }, START_TIMEOUT)) << shown << ":\n" << log();
        EXPECT_EQ(stop().status, 0) << shown;
        EXPECT_EQ(linesWith(log(), "Configuration import: attribute ").size(), SHOWN) << shown << ":\n" << log();
        EXPECT_EQ(linesWith(log(), "names no option of the module").size(), SHOWN - std::min(c.read, SHOWN))
            << shown << ":\n"
            << log();
        EXPECT_EQ(counted(), total - SHOWN) << shown << ":\n" << log();
    }
}

// Passed without a shell, as a service manager or a script's array would: "~" is the home directory all the same. Each
// press of the save button, one right after the other, is a save: it ends in one line that says where the
// configuration went, or why it did not, and a save that fails fails the press with that reason.
TEST_F(RuntimeProcessTest, TildeInConfigurationPathsIsTheHomeDirectory) {
    const fs::path graph = writeGraph();
    start({"--config", "~/graph.xml"});
    const uint16_t port = waitForReady();
    ASSERT_NE(port, 0);
    {
        ConfigTestClient client(port);
        EXPECT_EQ(get(client, "/system/config/", "initFile").valueText(), graph.string());
        EXPECT_EQ(get(client, "/system/config/", "saveFile").valueText(), graph.string());

        const std::string saved = "Configuration saved to ";
        const std::string notWritten = "Configuration could not be written to specified save file ";
        const struct {
            std::string saveFile;
            // Nothing when it cannot be written.
            std::optional<fs::path> written;
            // The line that tells the user which.
            std::string said;
        } cases[] = {
            {"~/copy.xml", home.path() / "copy.xml", saved + "'" + (home.path() / "copy.xml").string() + "'."},
            {"~//saved/../copy2.xml", home.path() / "copy2.xml",
             saved + "'" + home.path().string() + "//saved/../copy2.xml'."},
            {"~bob/copy.xml", std::nullopt, notWritten + "'~bob/copy.xml': Path '~bob/copy.xml' starts with '~bob'"},
            {"~/absent/copy.xml", std::nullopt,
             notWritten + "'" + (home.path() / "absent" / "copy.xml").string() + "': No such file or directory."},
        };
        fs::create_directory(home.path() / "saved");
        for (const auto &[saveFile, written, said] : cases) {
            ASSERT_FALSE(put(client, "/system/config/", "saveFile", ek::ConfigType::STRING, saveFile).isError());
            const ConfigReply pressed = put(client, "/system/config/", "writeSaveFile", ek::ConfigType::BOOL, "true");
            // The save has ended when the reply comes, and the button is released for the next press.
            EXPECT_EQ(get(client, "/system/config/", "writeSaveFile").valueText(), "false");
            if (written) {
                EXPECT_FALSE(pressed.isError()) << pressed.valueText();
                EXPECT_TRUE(fs::exists(*written)) << saveFile;
            } else {
                ASSERT_TRUE(pressed.isError()) << saveFile;
                EXPECT_TRUE(pressed.valueText().starts_with(said)) << pressed.valueText();
            }
            EXPECT_TRUE(waitUntil([&] { return home.logContains(said); }, START_TIMEOUT)) << saveFile << ":\n" << log();
        }
        // A save that failed is not said to be saved.
        EXPECT_EQ(linesWith(log(), saved).size(), 2U) << log();
        EXPECT_EQ(linesWith(log(), notWritten).size(), 2U) << log();
    }
    EXPECT_EQ(stop().status, 0);
    EXPECT_FALSE(fs::exists(home.path() / "~"));
    EXPECT_FALSE(fs::exists(home.path() / "~bob"));

    // A log file of another account's home is refused before anything starts.
    const FinishedRun refused = runToEnd({"--log", "~bob/runtime.log"});
    EXPECT_NE(refused.exit.status, 0);
    EXPECT_NE(refused.output.find("Path '~bob/runtime.log' starts with '~bob'"), std::string::npos) << refused.output;
}

} // namespace
