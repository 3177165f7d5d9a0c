// Lines a module logs off its own thread (a thread of its own, an attribute listener run by whoever changes the
// attribute) carry the module's name and obey its `logLevel`, like those of its run.

#include "module_harness.hpp"
#include "process_runner.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace {

using ek::logLevel;
using ek::test::HarnessLogEntry;
using ek::test::ModuleHarness;
using namespace ek::Config;

TEST(LogAttributionTest, EveryOriginLogsUnderTheModulesNameAndLevel) {
    ModuleHarness module("attributed", EK_LOG_ATTRIBUTION_MODULE_PATH);
    module.node().put<STRING>("logLevel", "INFO");
    ASSERT_TRUE(module.start());
    module.runCycles(1);
    module.node().put<INT>("poke", 1);

    const auto entryOf = [&module](const std::string &message) -> std::optional<HarnessLogEntry> {
        for (const HarnessLogEntry &entry : module.logs()) {
            if (entry.message == message) {
                return entry;
            }
        }
        return std::nullopt;
    };
    ASSERT_TRUE(
        ek::test::waitUntil([&] { return entryOf("INFO from own thread.").has_value(); }, std::chrono::seconds(30)));

    for (const std::string origin : {"module thread", "own thread", "listener"}) {
        SCOPED_TRACE(origin);
        const auto info = entryOf("INFO from " + origin + ".");
        const auto debug = entryOf("DEBUG from " + origin + ".");
        ASSERT_TRUE(info.has_value() && debug.has_value());
        EXPECT_EQ(info->source, "attributed");
        EXPECT_EQ(debug->source, "attributed");
        EXPECT_TRUE(info->shown);
        EXPECT_FALSE(debug->shown);
    }

    // A lower level reaches the listener's lines at once.
    module.clearLogs();
    module.node().put<STRING>("logLevel", "DEBUG");
    module.node().put<INT>("poke", 2);
    const auto debug = entryOf("DEBUG from listener.");
    ASSERT_TRUE(debug.has_value());
    EXPECT_TRUE(debug->shown);
    module.stop();
}

} // namespace
