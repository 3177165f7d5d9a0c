// The module base class: the runtime's `logLevel` and `running` as options, a module stopping
// itself, a fresh object on zero-filled memory at every start, and the per-level log streams.

#include "log_capture.hpp"
#include "module_harness.hpp"
#include "probe_module.hpp"

#include "ek-processing/data/event.hpp"
#include "ek-processing/module.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <functional>
#include <ios>
#include <stdexcept>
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

// Whether a module failed is what the class layer or the module reports, never what it logged: a module that fails
// (an exception, or stopOnFailure whatever it logged) is not run again, and neither is one that stops itself through
// `running` (its work is done), even when it logged an unrelated ERROR. Each stop drops what is queued and counts it,
// at INFO, or at DEBUG after a failure, whose reason stays the last line shown.
TEST_F(ModuleBaseTest, AModuleThatFailsOrStopsItselfIsNotRunAgain) {
    using Action = std::function<void(ProbeModule &)>;
    struct Case {
        const char *name;
        // Where it happens: "run" (second run) or "config".
        std::string where;
        Action action;
        bool failure;
    };
    const std::vector<Case> cases{
        {"runThrows", "run", [](ProbeModule &) { throw std::runtime_error("Disk full."); }, true},
        {"configThrows", "config", [](ProbeModule &) { throw std::invalid_argument("Bad option."); }, true},
        {"failsAtWarning", "run",
         [](ProbeModule &module) {
             module.log.warning.write("Camera gone.");
             module.stopOnFailure("Camera gone.");
         },
         true},
        {"failsSilently", "run", [](ProbeModule &module) { module.stopOnFailure(""); }, true},
        {"stopsAfterAnUnrelatedError", "run",
         [](ProbeModule &module) {
             module.log.error.write("A statistic could not be written.");
             module.config.set<BOOL>("running", false);
         },
         false},
        {"stopsWhenDone", "run", [](ProbeModule &module) { module.config.set<BOOL>("running", false); }, false},
    };

    for (const Case &stop : cases) {
        SCOPED_TRACE(stop.name);
        ek::test::probeHooks() = {};
        auto &hooks = ek::test::probeHooks();
        hooks.inputs = [](ek::InputDefinitionList &inputs) { inputs.addEventInput("events"); };
        hooks.options = [](ek::RuntimeConfig &config) {
            config.add("level", ek::ConfigOption::intOption("Level.", 1, 0, 9));
        };
        hooks.run = [&stop](ProbeModule &module) {
            if (stop.where == "run" && module.runs == 2) {
                stop.action(module);
            }
        };
        bool configured = false;
        hooks.configUpdate = [&](ProbeModule &module) {
            if (stop.where == "config" && configured) {
                stop.action(module);
            }
            configured = true;
        };

        ModuleHarness harness("stopping", probeInfo());
        harness.connectInput("events");
        ASSERT_TRUE(harness.start());
        const auto feed = [&harness] { harness.feed("events", ek::EventPacket{{ek::Event{10, 1, 1, true}}}); };
        feed();
        ASSERT_EQ(harness.runCycles(1), 1);
        for (int i = 0; i < 5; i++) {
            feed();
        }
        if (stop.where == "config") {
            harness.node().put<INT>("level", 2);
        }
        harness.runCycles(3);

        EXPECT_FALSE(harness.isRunning());
        EXPECT_FALSE(harness.node().get<BOOL>("running"));
        EXPECT_EQ(harness.queued("events"), 0U);
        const uint64_t read = harness.counters("events").packetsRead;
        EXPECT_EQ(read, (stop.where == "run") ? 2U : 1U);
        EXPECT_TRUE(harness.recorded(
            stop.failure ? logLevel::DEBUG : logLevel::INFO,
            fmt::format("Stopped with {:d} packet(s) ({:d} element(s)) of input 'events' not processed.", 6 - read,
                        6 - read)));
    }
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
