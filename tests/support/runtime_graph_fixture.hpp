#pragma once

// End-to-end tests of module graphs: ek-runtime as a real process, started on a configuration file in a temporary
// home with a module folder of its own, on a free port, with a client of its configuration tree. The product
// modules come from ek_modules/ beside ek-runtime; test-only modules are copied into the home's module folder.

#include "config_test_client.hpp"
#include "graph_module.hpp"
#include "process_runner.hpp"
#include "runtime_home.hpp"
#include "runtime_process.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

namespace ek::test {

class RuntimeGraphTest : public ::testing::Test {
protected:
    // Generous: the runtime and the modules run under the sanitizers.
    static constexpr std::chrono::seconds TIMEOUT{60};

    void TearDown() override {
        client.reset();
        runtime.reset();
    }

    // Starts ek-runtime on the graph and connects the client; false (with a failure) when it did not get ready.
    bool start(const std::vector<GraphModule> &graph) {
        const std::filesystem::path config = home.path() / "graph.xml";
        std::ofstream(config) << graphXml(graph);
        ProcessOptions options;
        options.arguments = {"--config", config.string()};
        options.environment = home.environment();
        options.environment.insert(environment.begin(), environment.end());
        options.workingDirectory = home.path().string();
        runtime = std::make_unique<RuntimeProcess>(EK_RUNTIME_PATH, options);
        const uint16_t port = runtime->waitForPort();
        if (port == 0) {
            ADD_FAILURE() << "ek-runtime not ready; log:\n" << log() << "\nerror output:\n" << runtime->standardError();
            return false;
        }
        client = std::make_unique<ConfigTestClient>(port);
        return true;
    }

    // Ends the runtime with a signal; it must exit normally. The runtime bounds its own shutdown (it ends itself when
    // the shutdown makes no progress for half a minute), but a recorder writing out its backlog on a busy machine
    // may take longer than TIMEOUT.
    void stop(int signal = SIGTERM) {
        client.reset();
        runtime->signal(signal);
        const std::optional<ProcessExit> ended = runtime->waitForExit(3 * TIMEOUT);
        ASSERT_TRUE(ended.has_value()) << "ek-runtime did not stop; log of the shutdown:\n" << shutdownLog();
        EXPECT_TRUE(ended->exited() && ended->status == 0)
            << "status " << ended->status << ", signal " << ended->signal << "\n"
            << runtime->standardError() << "log of the shutdown:\n"
            << shutdownLog();
    }

    // The log from the runtime's last "Shutting down." line on; all of it when there is none.
    std::string shutdownLog() const {
        const std::string text = log();
        const size_t mark = text.rfind("Shutting down.");
        if (mark == std::string::npos) {
            return text;
        }
        const size_t lineStart = text.rfind('\n', mark);
        return text.substr((lineStart == std::string::npos) ? 0 : lineStart + 1);
    }

    std::string log() const { return home.log(); }

    bool logContains(const std::string &text) const { return home.logContains(text); }

    // Until the log holds `text`; false (with a failure) when it does not come or the runtime ends first.
    bool waitForLog(const std::string &text) {
        const bool found =
            waitUntil([&] { return logContains(text) || !runtime->running(); }, TIMEOUT) && logContains(text);
        EXPECT_TRUE(found) << "no '" << text << "' in the log:\n" << log();
        return found;
    }

    // The lines of the log holding `text`.
    std::vector<std::string> logLines(const std::string &text) const {
        std::vector<std::string> lines;
        std::istringstream stream(log());
        for (std::string line; std::getline(stream, line);) {
            if (line.find(text) != std::string::npos) {
                lines.push_back(line);
            }
        }
        return lines;
    }

    // The file a recorder module names in its log; empty until it has opened one.
    std::filesystem::path recordingOf(const std::string &recorder) const {
        return home.logMatch(recorder + R"(: Writing data to file '([^']+)'\.)");
    }

    // The file a recorder module names in its log, waited for: a recorder behind another module starts after that
    // one, possibly after the source has already ended. Empty (with a failure) when it names none.
    std::filesystem::path waitForRecordingOf(const std::string &recorder) {
        std::filesystem::path file;
        const bool named =
            waitUntil([&] { return !(file = recordingOf(recorder)).empty() || !runtime->running(); }, TIMEOUT) &&
            !file.empty();
        EXPECT_TRUE(named) << recorder << " named no file; log:\n" << log();
        return file;
    }

    ConfigReply request(ConfigAction action, const std::string &node, const std::string &key = {}) {
        net::ConfigMessageFields fields;
        fields.action = action;
        fields.node = node;
        if (!key.empty()) {
            fields.key = key;
        }
        return client->request(fields);
    }

    // An attribute's value as text; empty (with a failure) when the tree has no such attribute.
    std::string get(const std::string &node, const std::string &key) {
        const ConfigReply reply = request(ConfigAction::GET, node, key);
        EXPECT_FALSE(reply.isError()) << node << key << ": " << reply.valueText();
        return reply.isError() ? std::string() : reply.valueText();
    }

    // The reply to a put, error or not.
    ConfigReply tryPut(const std::string &node, const std::string &key, ConfigType type, const std::string &value) {
        net::ConfigMessageFields fields;
        fields.action = ConfigAction::PUT;
        fields.node = node;
        fields.key = key;
        fields.type = type;
        fields.value = value;
        return client->request(fields);
    }

    void put(const std::string &node, const std::string &key, ConfigType type, const std::string &value) {
        const ConfigReply reply = tryPut(node, key, type, value);
        EXPECT_FALSE(reply.isError()) << "put " << node << key << " = " << value << ": " << reply.valueText();
    }

    bool nodeExists(const std::string &node) { return request(ConfigAction::NODE_EXISTS, node).valueText() == "true"; }

    RuntimeHome home{"ek-graph"};
    // Variables the runtime gets besides the home's.
    std::map<std::string, std::optional<std::string>> environment;
    std::unique_ptr<RuntimeProcess> runtime;
    std::unique_ptr<ConfigTestClient> client;
};

} // namespace ek::test
