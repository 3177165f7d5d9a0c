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

    const auto warning = entryOf("WARNING from listener, poked.");
    ASSERT_TRUE(warning.has_value()) << "logged through ek::Log, naming no module";
    EXPECT_EQ(warning->source, "attributed");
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

// A listener's line is its module's, said once like the lines of the module's own code: a start tells the listener,
// and the same line at every start is counted, until the module's configuration changes.
TEST(LogAttributionTest, AListenersLinesAreSaidOnceAsTheModules) {
    // Held still: no count comes from the time a slow machine takes.
    ModuleHarness::setSummaryClock([]() noexcept -> int64_t { return 0; });
    std::vector<HarnessLogEntry> lines;
    {
        ModuleHarness module("attributed", EK_LOG_ATTRIBUTION_MODULE_PATH);
        module.keepLogsAfterRemoval(&lines);
        for (int round = 0; round < 4; round++) {
            ASSERT_TRUE(module.start());
            module.stop();
        }
        module.node().put<INT>("poke", 5);
        ASSERT_TRUE(module.start());
        module.stop();
    }
    ModuleHarness::setSummaryClock(nullptr);
    std::vector<std::string> said;
    for (const HarnessLogEntry &entry : lines) {
        if (entry.message.starts_with("WARNING from listener, started.")) {
            EXPECT_EQ(entry.source, "attributed");
            said.push_back(entry.message);
        }
    }
    // The first, the count at the change of `poke`, the first after it.
    EXPECT_EQ(said, (std::vector<std::string>{
                        "WARNING from listener, started.",
                        "WARNING from listener, started. (repeated 3 times since the last report, 4 in all)",
                        "WARNING from listener, started."}));
}

} // namespace
