// The simulated camera of the shipped scenario (tests/support/usb_simulation/tarin346.scenario, which the README runs
// ek_tarin on) keeps to the wall clock: a recording of it never holds more device time than the wall time it took,
// also when the camera starts again after it stood still.

#include "recorded_objects.hpp"
#include "runtime_graph_fixture.hpp"

#include "ek-processing/data/event.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace {

using ek::ConfigType;

class ShippedScenarioTest : public ek::test::RuntimeGraphTest {
protected:
    // The one recording whose name starts with `prefix`; empty (with a failure) when there is none or more.
    std::filesystem::path recording(const std::string &prefix) const {
        std::vector<std::filesystem::path> found;
        for (const auto &entry : std::filesystem::directory_iterator(home.path())) {
            if (entry.path().filename().string().starts_with(prefix + "-")) {
                found.push_back(entry.path());
            }
        }
        EXPECT_EQ(found.size(), 1U) << "recordings " << prefix;
        return found.size() == 1 ? found.front() : std::filesystem::path();
    }
};

TEST_F(ShippedScenarioTest, CameraTimeKeepsToTheWallClock) {
    environment["EK_USB_SCENARIO"] = EK_SHIPPED_SCENARIO;
    // One recorder for each start of the camera.
    const std::vector<std::string> recorders{"first", "second"};
    std::vector<ek::test::GraphModule> graph{{"cam", "ek_tarin", {}, {}}};
    for (const std::string &recorder : recorders) {
        graph.push_back({recorder,
                         "ek_output_file",
                         {{"directory", "string", home.path().string()}, {"prefix", "string", recorder}},
                         {{"output0", "cam[events]"}}});
    }
    ASSERT_TRUE(start(graph));

    for (const std::string &recorder : recorders) {
        SCOPED_TRACE(recorder);
        const std::string node = "/mainloop/" + recorder + "/";
        put(node, "running", ConfigType::BOOL, "true");
        const auto started = std::chrono::steady_clock::now();
        put("/mainloop/cam/", "running", ConfigType::BOOL, "true");
        // Some 100 ms of the camera's 40 events per ms.
        ASSERT_TRUE(ek::test::waitUntil(
            [&] {
                const ek::test::ConfigReply reply = request(ek::ConfigAction::GET, node, "writtenPacketsElements");
                return !reply.isError() && std::stol(reply.valueText()) >= 4000;
            },
            TIMEOUT))
            << log();
        put("/mainloop/cam/", "running", ConfigType::BOOL, "false");
        ASSERT_TRUE(ek::test::waitUntil(
            [&] { return get("/mainloop/cam/", "isRunning") == "false" && get(node, "isRunning") == "false"; },
            TIMEOUT));
        const auto wall =
            std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - started).count();
        put(node, "running", ConfigType::BOOL, "false");

        const std::filesystem::path file = recording(recorder);
        ASSERT_FALSE(file.empty());
        const std::vector<ek::Event> events = ek::test::recordedEvents(file);
        ASSERT_FALSE(events.empty());
        // A step of device time (1 ms) and a USB transfer's worth of steps may run ahead.
        EXPECT_LE(events.back().timestamp - events.front().timestamp, wall + 100'000);
    }
    stop();
}

} // namespace
