#pragma once

// Camera modules inside the real ek-runtime on a simulated USB bus: a scenario file naming the simulated cameras (and
// the request log every control request of the bus goes to), the module graph with the camera module `cam` first, and
// readers of the requests and register writes the cameras received.

#include "register_writes.hpp"
#include "runtime_graph_fixture.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace ek::test {

class CameraRuntimeTest : public RuntimeGraphTest {
protected:
    // Writes the scenario (plus the request log) and names it to the runtime.
    void scenario(const std::vector<std::string> &lines) {
        const std::filesystem::path file = home.path() / "usb.scenario";
        std::ofstream out(file);
        out << "requestLog " << requestLogPath().string() << "\n";
        for (const std::string &line : lines) {
            out << line << "\n";
        }
        environment["EK_USB_SCENARIO"] = file.string();
    }

    std::filesystem::path requestLogPath() const { return home.path() / "requests.log"; }

    // Makes the scenario's file `name` (beside it), on which its `when` faults wait.
    void trigger(const std::string &name) const { std::ofstream(home.path() / name).put('\n'); }

    // Starts the runtime with the camera module `cam` of `library` asked to run (more modules after it), without
    // waiting for its camera.
    bool startModule(const std::string &library, const std::vector<GraphModule::Attribute> &attributes = {},
                     const std::vector<GraphModule> &more = {}) {
        std::vector<GraphModule> graph{{"cam", library, attributes, {}}};
        graph.front().attributes.push_back({"running", "bool", "true"});
        graph.insert(graph.end(), more.begin(), more.end());
        return start(graph);
    }

    // The same, then waits until `cam` has opened its camera; false (with a failure) otherwise.
    bool startCamera(const std::string &library, const std::vector<GraphModule::Attribute> &attributes = {},
                     const std::vector<GraphModule> &more = {}) {
        return startModule(library, attributes, more) && waitForCamera("cam");
    }

    bool waitForCamera(const std::string &module) {
        const bool open = waitUntil(
            [&] {
                // Constructed once the runtime reports it running.
                return request(ConfigAction::GET, camNode(module), "isRunning").valueText() == "true" &&
                       !request(ConfigAction::GET, camNode(module, "sourceInfo/"), "serialNumber").isError();
            },
            TIMEOUT);
        EXPECT_TRUE(open) << module << " did not open its camera; log:\n" << log();
        return open;
    }

    static std::string camNode(const std::string &module = "cam", const std::string &below = "") {
        return "/mainloop/" + module + "/" + below;
    }

    // Until the attribute reads `value`.
    bool waitFor(const std::string &node, const std::string &key, const std::string &value) {
        std::string last;
        const bool reached = waitUntil(
            [&] {
                const ConfigReply reply = request(ConfigAction::GET, node, key);
                last = reply.valueText();
                return !reply.isError() && last == value;
            },
            TIMEOUT);
        EXPECT_TRUE(reached) << node << key << " is '" << last << "', not '" << value << "'; log:\n" << log();
        return reached;
    }

    bool exists(const std::string &node, const std::string &key) {
        return request(ConfigAction::ATTR_EXISTS, node, key).valueText() == "true";
    }

    // The lines of the request log so far.
    std::vector<std::string> requestLines() const { return readLines(requestLogPath()); }

    // How many request-log lines from line `from` on hold `text`.
    size_t requestLinesWith(const size_t from, const std::string &text) const {
        const std::vector<std::string> lines = requestLines();
        return static_cast<size_t>(
            std::count_if(lines.begin() + static_cast<std::ptrdiff_t>(std::min(from, lines.size())), lines.end(),
                          [&](const std::string &line) { return line.find(text) != std::string::npos; }));
    }

    // The register writes camera `device` ("bus-address") received from request-log line `from` on.
    std::vector<RegisterWrite> writes(const std::string &device, const size_t from = 0) const {
        return registerWrites(requestLines(), device, from);
    }

    // Until camera `device` received (module, parameter) = value `count` times after line `from`.
    bool waitForWrite(const std::string &device, const size_t from, const uint16_t module, const uint16_t parameter,
                      const uint64_t value, const size_t count = 1) {
        const bool written =
            waitUntil([&] { return countWrites(writes(device, from), module, parameter, value) >= count; }, TIMEOUT);
        EXPECT_TRUE(written) << module << "," << parameter << " = " << value << " not written; log:\n" << log();
        return written;
    }

    // Puts an attribute of `cam` and returns the writes it caused (the group is applied before the reply).
    std::vector<RegisterWrite> writesOfPut(const std::string &below, const std::string &key, ConfigType type,
                                           const std::string &value, const std::string &device) {
        const size_t before = requestLines().size();
        put(camNode("cam", below), key, type, value);
        return writes(device, before);
    }
};

} // namespace ek::test
