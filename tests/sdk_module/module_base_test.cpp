// The module base class: the runtime's `logLevel` and `running` as options, a module stopping
// itself, a fresh object on zero-filled memory at every start, and the per-level log streams.

#include "log_capture.hpp"
#include "module_harness.hpp"
#include "probe_module.hpp"

#include "ek-processing/module.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <ios>
#include <string>
#include <vector>

namespace {

using ek::logLevel;
using ek::test::ModuleHarness;
using ek::test::ProbeModule;
using namespace ek::Config;

class ModuleBaseTest : public ek::test::ProbeTest {};

TEST_F(ModuleBaseTest, TheRuntimesLogLevelAndRunningReplaceTheModulesOwnOptions) {
    auto &hooks = ek::test::probeHooks();
    hooks.options = [](ek::RuntimeConfig &config) {
        config.add("logLevel", ek::ConfigOption::stringOption("Mine.", "DEBUG", 0, 10));
        config.add("running", ek::ConfigOption::boolOption("Mine.", false));
    };
    std::string levelSeen;
    bool runningSeen = false;
    hooks.construct = [&](ProbeModule &module) {
        levelSeen = module.config.get<STRING>("logLevel");
        runningSeen = module.config.get<BOOL>("running");
    };

    ModuleHarness harness("base", probeInfo());
    // The module's own declaration, as static initialisation made it.
    EXPECT_EQ(harness.node().getRanges<STRING>("logLevel").max, 10);
    harness.node().put<STRING>("logLevel", "WARNING");

    ASSERT_TRUE(harness.start());
    EXPECT_EQ(levelSeen, "WARNING");
    EXPECT_TRUE(runningSeen);
    // The base declared it again as the runtime does.
    EXPECT_EQ(harness.node().getRanges<STRING>("logLevel").max, 2147483647);
}

TEST_F(ModuleBaseTest, AModuleStopsItselfThroughItsRunningOption) {
    int destroyed = 0;
    auto &hooks = ek::test::probeHooks();
    hooks.run = [](ProbeModule &module) {
        if (module.runs == 2) {
            module.config.set<BOOL>("running", false);
        }
    };
    hooks.destroy = [&destroyed](ProbeModule &) { destroyed++; };

    ModuleHarness harness("selfStop", probeInfo());
    ASSERT_TRUE(harness.start());
    EXPECT_EQ(harness.runCycles(5), 2);
    EXPECT_FALSE(harness.isRunning());
    EXPECT_FALSE(harness.node().get<BOOL>("running"));
    EXPECT_FALSE(harness.node().get<BOOL>("isRunning"));
    EXPECT_EQ(destroyed, 1);
}

TEST_F(ModuleBaseTest, EveryStartBuildsAFreshObjectOnZeroFilledMemory) {
    struct Seen {
        bool zeroFilled;
        int runs;
        int32_t level;
    };
    std::vector<Seen> constructions;
    auto &hooks = ek::test::probeHooks();
    hooks.options = [](ek::RuntimeConfig &config) {
        config.add("level", ek::ConfigOption::intOption("Level.", 1, 0, 9));
    };
    hooks.construct = [&constructions](ProbeModule &module) {
        const bool zero = std::all_of(std::begin(module.untouched), std::end(module.untouched),
                                      [](unsigned char byte) { return byte == 0; });
        constructions.push_back({zero, module.runs, module.config.get<INT>("level")});
    };
    // Leaves traces in the state block that a reused block would carry into the next object.
    hooks.run = [](ProbeModule &module) { std::memset(module.untouched, 0xAB, sizeof(module.untouched)); };

    ModuleHarness harness("restart", probeInfo());
    ASSERT_TRUE(harness.start());
    EXPECT_EQ(harness.runCycles(3), 3);
    harness.stop();

    // A client's change while the module is stopped is what the next start loads.
    harness.node().put<INT>("level", 7);
    ASSERT_TRUE(harness.start());
    EXPECT_EQ(probe(harness).runs, 0);

    ASSERT_EQ(constructions.size(), 2U);
    EXPECT_TRUE(constructions[0].zeroFilled);
    EXPECT_TRUE(constructions[1].zeroFilled);
    EXPECT_EQ(constructions[1].runs, 0);
    EXPECT_EQ(constructions[0].level, 1);
    EXPECT_EQ(constructions[1].level, 7);
}

TEST_F(ModuleBaseTest, OnlyTheGlueConstructsModuleObjects) {
    ek::MutexLock construction(ek::ModuleBase::constructionMutex);
    ek::ModuleBase::constructingModuleData = nullptr;
    EXPECT_THROW(ProbeModule(), std::logic_error);
}

TEST(LoggerTest, EachMessageIsOneLogCallAtTheStreamsLevel) {
    ek::test::LogCapture capture;
    ek::Logger log;

    log.info << "word" << 1;
    log.info.commit();
    log.info.commit();

    log.warning << "before ";
    log.warning.format("{:d} and {:d}", 1, 2);

    log.error << "buffered";
    log.error.write("whole {}");
    log.error.commit();

    // A stream left failed is usable again after a commit.
    log.debug.setstate(std::ios::failbit);
    log.debug.commit();
    log.debug << "again";
    log.debug.commit();

    ek::Log(logLevel::INFO, "{:s}={:d}", "free", 3);

    const auto entries = capture.entries();
    const std::vector<std::pair<logLevel, std::string>> expected{
        {logLevel::INFO, "word1"},     {logLevel::INFO, ""},          {logLevel::WARNING, "before 1 and 2"},
        {logLevel::ERROR, "whole {}"}, {logLevel::ERROR, "buffered"}, {logLevel::DEBUG, ""},
        {logLevel::DEBUG, "again"},    {logLevel::INFO, "free=3"},
    };
    ASSERT_EQ(entries.size(), expected.size());
    for (size_t i = 0; i < expected.size(); i++) {
        SCOPED_TRACE(i);
        EXPECT_EQ(entries[i].level, expected[i].first);
        EXPECT_EQ(entries[i].message, expected[i].second);
    }
}

// The harness applies the module's level as the runtime does.
TEST_F(ModuleBaseTest, MessagesFollowTheModulesLogLevel) {
    ek::test::probeHooks().run = [](ProbeModule &module) {
        module.log.debug.write("detail");
        module.log.info.write("news");
    };
    ModuleHarness harness("levels", probeInfo());
    ASSERT_TRUE(harness.start());
    harness.step();
    EXPECT_FALSE(harness.contains(logLevel::DEBUG, "detail"));
    EXPECT_TRUE(harness.contains(logLevel::INFO, "news"));

    harness.node().put<STRING>("logLevel", "DEBUG");
    harness.step();
    EXPECT_TRUE(harness.contains(logLevel::DEBUG, "detail"));
    const auto logs = harness.logs();
    EXPECT_EQ(std::count_if(logs.begin(), logs.end(), [](const auto &entry) { return entry.source == "levels"; }), 4);
}

} // namespace
