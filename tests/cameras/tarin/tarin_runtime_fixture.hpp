#pragma once

// ek_tarin inside the real ek-runtime on a simulated USB bus: a scenario file naming the simulated cameras (and the
// request log every control request of the bus goes to), the module graph, and readers of the register writes the
// cameras received.

#include "runtime_graph_fixture.hpp"
#include "tarin_request_log.hpp"

#include <fmt/format.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

namespace ek::test {

class TarinRuntimeTest : public RuntimeGraphTest {
protected:
    // A TARIN346 at bus 1, address 3.
    static constexpr const char *TARIN346 =
        "device cam family=TARIN variant=5 bus=1 address=3 serial=00000042 product=0x841A bcdDevice=0x0006";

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

    // Starts the runtime with one camera module `cam` (more modules after it) and waits until it has opened its
    // camera; false (with a failure) otherwise.
    bool startCamera(const std::vector<GraphModule::Attribute> &attributes = {},
                     const std::vector<GraphModule> &more = {}) {
        std::vector<GraphModule> graph{{"cam", "ek_tarin", attributes, {}}};
        graph.front().attributes.push_back({"running", "bool", "true"});
        graph.insert(graph.end(), more.begin(), more.end());
        return start(graph) && waitForCamera("cam");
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

    // The register writes camera `device` ("bus-address") received from request-log line `from` on.
    std::vector<RegisterWrite> writes(const std::string &device = "1-3", const size_t from = 0) const {
        return registerWrites(requestLines(), device, from);
    }

    // The writes of module `module` among `all`.
    static std::vector<RegisterWrite> ofModule(const std::vector<RegisterWrite> &all, const uint16_t module) {
        std::vector<RegisterWrite> found;
        for (const RegisterWrite &write : all) {
            if (write.module == module) {
                found.push_back(write);
            }
        }
        return found;
    }

    // Puts an attribute and returns the writes it caused (the group is applied before the reply).
    std::vector<RegisterWrite> writesOfPut(const std::string &below, const std::string &key, ConfigType type,
                                           const std::string &value, const std::string &device = "1-3") {
        const size_t before = requestLines().size();
        put(camNode("cam", below), key, type, value);
        return writes(device, before);
    }
};

} // namespace ek::test
