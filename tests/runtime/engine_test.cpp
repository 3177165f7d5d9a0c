// The module engine with real module libraries on real threads: instances and their nodes, the run-state
// machine, links, packet flow with back-pressure, failures, adding and removing.

#include "engine_fixture.hpp"

#include "engine_probe.hpp"
#include "file_text.hpp"
#include "runtime_log.hpp"

#include "ek-sdk/module.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace ek::test {
namespace {

using namespace std::chrono_literals;

class EngineTest : public EngineFixture {
protected:
    // A sink of `kind` ("sink" + suffix) reading a steady source ("steady" + suffix) on "in", and on "aux" a branch
    // whose own source has stopped: the branch, forced off, waits for its source, and the sink waits for the branch,
    // holding what the steady source sends. The steady source has sent nothing yet; its probe is returned.
    engine::Probe &addHoldingSink(const std::string &suffix, const std::string &kind) {
        const std::string steady = "steady" + suffix;
        const std::string upstream = "upstream" + suffix;
        const std::string branch = "branch" + suffix;
        const std::string sink = "sink" + suffix;
        engine::Probe &sent = add(steady, "engine_source");
        add(upstream, "engine_source");
        add(branch, "engine_passthrough", upstream + "[out]");
        add(sink, kind, steady + "[out]");
        link(sink, branch + "[out]", "aux");
        sent.packetLimit = 0;
        for (const std::string &name : {sink, branch, upstream, steady}) {
            setRunning(name, true);
        }
        EXPECT_TRUE(eventually([&] { return isRunning(sink); }));
        setRunning(upstream, false);
        EXPECT_TRUE(eventually([&] { return !isRunning(upstream) && !isRunning(branch) && !isRunning(sink); }));
        return sent;
    }
};

// ---- Instances and their nodes ----

TEST_F(EngineTest, ModuleNodeCarriesTheInstanceAttributes) {
    add("source", "engine_source");
    add("sink", "engine_sink", "source[out]");

    const Config::Node node = moduleNode("sink");
    EXPECT_EQ(node.get<Config::STRING>("moduleLibrary"), "engine_sink");
    EXPECT_EQ(node.get<Config::STRING>("logLevel"), "INFO");
    EXPECT_FALSE(node.get<Config::BOOL>("running"));
    EXPECT_FALSE(node.get<Config::BOOL>("isRunning"));
    EXPECT_TRUE(node.exists<Config::FLOAT>("cpuUsage"));
    EXPECT_TRUE(node.exists<Config::LONG>("cpuTime"));
    EXPECT_TRUE(node.existsRelativeNode("cycleTime/"));

    const Config::Node input = inputNode("sink");
    EXPECT_EQ(input.get<Config::STRING>("typeIdentifier"), "EVTS");
    EXPECT_EQ(input.get<Config::INT>("queueCapacity"), 256);
    EXPECT_EQ(input.get<Config::STRING>("from"), "source[out]");
    EXPECT_TRUE(input.existsRelativeNode("throughput/"));

    const Config::Node output = moduleNode("source").getRelativeNode("outputs/out/");
    EXPECT_EQ(output.get<Config::STRING>("typeIdentifier"), "EVTS");
    EXPECT_TRUE(output.existsRelativeNode("info/"));

    EXPECT_TRUE(logged(logLevel::DEBUG, "Connected input in to module source, output out, connected 1."));
}

TEST_F(EngineTest, OlderLevelNamesAreMappedAtConstruction) {
    moduleNode("critical").create<Config::STRING>("logLevel", "CRITICAL", {0, 100}, Config::NORMAL, "imported");
    moduleNode("notice").create<Config::STRING>("logLevel", "NOTICE", {0, 100}, Config::NORMAL, "imported");
    add("critical", "engine_source");
    add("notice", "engine_source");

    EXPECT_EQ(moduleNode("critical").get<Config::STRING>("logLevel"), "ERROR");
    EXPECT_EQ(moduleNode("notice").get<Config::STRING>("logLevel"), "INFO");
}

TEST_F(EngineTest, ModulesThatCannotBeCreatedLeaveNothingBehind) {
    struct Case {
        std::string name;
        std::string library;
        std::string message;
        engine::FailHow staticFailure = engine::FailHow::STOP;
    };
    const std::vector<Case> cases{
        {"unknown", "engine_nothing",
         "addModule(): 'unknown: module library load failed, exception 'std::runtime_error :: No module library "
         "for 'engine_nothing' found.'.', removing module."},
        {"norun", "engine_no_run",
         "addModule(): 'norun: moduleRun() function is not set, this is not allowed.', removing module."},
        {"static", "engine_fail_static",
         "addModule(): 'moduleStaticInit(): failed, exception 'std::runtime_error :: Failed static module "
         "initialization'.', removing module."},
        {"staticThrows", "engine_failing",
         "addModule(): 'moduleStaticInit(): failed, exception 'std::runtime_error :: failed on purpose'.', removing "
         "module.",
         engine::FailHow::THROW},
        // The reason the module reported with its failure reaches the last line.
        {"staticReported", "engine_failing",
         "addModule(): 'moduleStaticInit(): failed, exception 'The disk is full.'.', removing module.",
         engine::FailHow::REPORT_ERROR},
    };

    for (const Case &item : cases) {
        SCOPED_TRACE(item.name);
        probe(item.name).failIn = engine::FailIn::STATIC_INIT;
        probe(item.name).failHow = item.staticFailure;
        addModule(item.name, item.library, true);
        EXPECT_FALSE(exists(item.name));
        EXPECT_FALSE(Config::GLOBAL.existsNode("/mainloop/" + item.name + "/"));
        EXPECT_TRUE(logged(logLevel::ERROR, item.message)) << item.message;
    }

    // A name that the node path accepts but the module-name pattern does not.
    addModule("outer/inner", "engine_source", false);
    EXPECT_TRUE(logged(logLevel::ERROR, "addModule(): 'outer/inner: invalid name.', removing module."));
    EXPECT_FALSE(Config::GLOBAL.existsNode("/mainloop/outer/inner/"));
}

TEST_F(EngineTest, DuplicateNameIsRefusedAndTheFirstModuleKept) {
    engine::Probe &source = add("source", "engine_source");
    setRunning("source", true);
    ASSERT_TRUE(eventually([&] { return isRunning("source"); }));

    addModule("source", "engine_sink", true);

    EXPECT_TRUE(logged(logLevel::ERROR, "addModule(): 'Module 'source' already exists.', refusing module."));
    EXPECT_EQ(moduleNode("source").get<Config::STRING>("moduleLibrary"), "engine_source");
    EXPECT_FALSE(moduleNode("source").existsRelativeNode("inputs/"));
    const int64_t runs = source.runCalls.load();
    EXPECT_TRUE(eventually([&] { return source.runCalls.load() > runs; }));
}

// ---- Run-state machine ----

TEST_F(EngineTest, ConfigRunsBeforeTheFirstRunAndAfterAnOptionChange) {
    engine::Probe &source = add("source", "engine_source");
    source.packetLimit = 0;
    setRunning("source", true);
    ASSERT_TRUE(eventually([&] { return source.runCalls.load() > 0; }));
    EXPECT_EQ(source.firstCallAfterInit.load(), 'c');

    const int64_t configs = source.configCalls.load();
    moduleNode("source").put<Config::INT>("sizeX", 100);
    EXPECT_TRUE(eventually([&] { return source.configCalls.load() == configs + 1; }));

    // The runtime's own figures are not configuration: after two more publications of the CPU figures, each
    // followed by a whole cycle, config was not called again.
    for (int publication = 0; publication < 2; publication++) {
        const int64_t cpuTime = moduleNode("source").get<Config::LONG>("cpuTime");
        ASSERT_TRUE(eventually([&] { return moduleNode("source").get<Config::LONG>("cpuTime") != cpuTime; }));
        const int64_t runs = source.runCalls.load();
        ASSERT_TRUE(eventually([&] { return source.runCalls.load() > runs + 1; }));
    }
    EXPECT_EQ(source.configCalls.load(), configs + 1);
}

// Whether the runtime's own line about a failed init is only DEBUG (the module said why) or a WARNING under the
// module's name is decided by the failure the module reports, never by what it logged. A module disabled again, with
// nothing changed, says so again: the line a user reads as the reason comes back, pointing at its first.
TEST_F(EngineTest, InitFailureIsToldOnceWithItsReasonAsTheLastLine) {
    const std::string returned =
        "moduleInit(): 'std::runtime_error :: Failed runtime module initialization', disabling module.";
    struct Case {
        engine::FailHow how;
        std::string line;
        logLevel level;
        // The line a user reads as the reason, and its level.
        std::string reason;
        logLevel reasonLevel;
    };
    const std::string thrown = "moduleInit(): 'std::runtime_error :: failed on purpose', disabling module.";
    const std::vector<Case> cases{
        {engine::FailHow::THROW, thrown, logLevel::WARNING, thrown, logLevel::WARNING},
        {engine::FailHow::REPORT_ERROR, returned, logLevel::DEBUG, "The disk is full.", logLevel::ERROR},
        {engine::FailHow::REPORT_WARNING, returned, logLevel::DEBUG, "The disk is full.", logLevel::WARNING},
        {engine::FailHow::REPORT_SILENT, returned, logLevel::WARNING, returned, logLevel::WARNING},
        {engine::FailHow::LOG_AND_STOP, returned, logLevel::WARNING, returned, logLevel::WARNING},
        {engine::FailHow::STOP, returned, logLevel::WARNING, returned, logLevel::WARNING},
    };
    for (const Case &failure : cases) {
        const std::string name = "init" + std::to_string(static_cast<int>(failure.how));
        SCOPED_TRACE(name);
        EngineLog::instance().clear();
        engine::Probe &failing = probe(name);
        failing.failIn = engine::FailIn::INIT;
        failing.failHow = failure.how;
        add(name, "engine_failing");
        setRunning(name, true);

        ASSERT_TRUE(eventually([&] { return !requested(name); }));
        EXPECT_FALSE(isRunning(name));
        EXPECT_EQ(failing.initCalls.load(), 1);
        EXPECT_EQ(moduleNode(name).get<Config::FLOAT>("cpuUsage"), 0.0F);
        const EngineLog &log = EngineLog::instance();
        EXPECT_EQ(log.count(failure.level, failure.line), 1U);
        EXPECT_EQ(log.count(logLevel::WARNING, failure.line) + log.count(logLevel::DEBUG, failure.line), 1U);

        // Asked again, it tries once more, and says so once more.
        setRunning(name, true);
        ASSERT_TRUE(eventually([&] { return failing.initCalls.load() == 2 && !requested(name); }));
        EXPECT_EQ(log.count(failure.reasonLevel, failure.reason + " (said first at "), 1U);
    }
}

// However a stop comes (a failure of any kind, the module's own code stopping it, a client, the removal the runtime's
// shutdown makes), the run in hand is finished and no other is started: what is still queued is dropped, counted in
// one line under the module's name (packets and their elements), at DEBUG after a failure (whose reason stays the last
// line shown). A module that keeps what it takes instead passes its whole queue to run at every stop but one that
// comes from a failure. A module that fails in config before its first run runs not at all.
TEST_F(EngineTest, StopFinishesTheRunInHandAndDropsWhatIsQueued) {
    using engine::FailHow;
    using engine::FailIn;
    enum class StopBy { MODULE, CLIENT, REMOVAL };
    struct Case {
        FailIn where;
        FailHow how;
        StopBy by;
        bool failure;
    };
    const std::vector<Case> cases{
        {FailIn::RUN, FailHow::THROW, StopBy::MODULE, true},
        {FailIn::RUN, FailHow::REPORT_ERROR, StopBy::MODULE, true},
        {FailIn::RUN, FailHow::REPORT_WARNING, StopBy::MODULE, true},
        {FailIn::RUN, FailHow::REPORT_SILENT, StopBy::MODULE, true},
        {FailIn::RUN, FailHow::LOG_AND_STOP, StopBy::MODULE, false},
        {FailIn::RUN, FailHow::STOP, StopBy::MODULE, false},
        {FailIn::NOWHERE, FailHow::THROW, StopBy::CLIENT, false},
        {FailIn::NOWHERE, FailHow::THROW, StopBy::REMOVAL, false},
        {FailIn::CONFIG, FailHow::THROW, StopBy::MODULE, true},
        {FailIn::CONFIG, FailHow::REPORT_WARNING, StopBy::MODULE, true},
    };
    // One in the first run's hands, the rest queued behind it; each packet of the test source holds two events.
    constexpr int64_t PACKETS = 12;
    const std::string dropped = fmt::format(
        "Stopped with {:d} packet(s) ({:d} element(s)) of input 'in' not processed.", PACKETS - 1, 2 * (PACKETS - 1));
    for (const char *library : {"engine_failing", "engine_keeping"}) {
        const bool keeps = std::string_view(library) == "engine_keeping";
        for (const Case &stop : cases) {
            const std::string name = fmt::format("stop{:d}_{:d}_{:d}_{:d}", static_cast<int>(stop.where),
                                                 static_cast<int>(stop.how), static_cast<int>(stop.by), keeps);
            SCOPED_TRACE(name);
            const std::string source = name + "_source";
            engine::Probe &sent = add(source, "engine_source");
            sent.packetLimit = PACKETS;
            engine::Probe &stopping = probe(name);
            stopping.failIn = stop.where;
            stopping.failHow = stop.how;
            stopping.hold = (stop.where != FailIn::CONFIG);
            add(name, library, source + "[out]");
            setRunning(name, true);
            setRunning(source, true);
            const logLevel droppedLevel = stop.failure ? logLevel::DEBUG : logLevel::INFO;
            const size_t droppedBefore = EngineLog::instance().count(droppedLevel, dropped);
            const size_t anyDroppedBefore = EngineLog::instance().count(droppedLevel, "not processed.");

            if (stop.where == FailIn::CONFIG) {
                ASSERT_TRUE(eventually([&] { return !requested(name) && !isRunning(name); }));
                EXPECT_EQ(stopping.runCalls.load(), 0);
            } else {
                // The first run holds until every packet has queued up behind it.
                ASSERT_TRUE(eventually([&] { return stopping.holding.load() && sent.sent.load() == PACKETS; }));
                std::future<void> removal;
                if (stop.by == StopBy::CLIENT) {
                    setRunning(name, false);
                } else if (stop.by == StopBy::REMOVAL) {
                    removal = std::async(std::launch::async, [name] { removeModule(name); });
                    ASSERT_TRUE(eventually([&] { return !requested(name); }));
                }
                stopping.hold = false;
                if (removal.valid()) {
                    removal.get();
                    EXPECT_FALSE(exists(name));
                } else {
                    ASSERT_TRUE(eventually([&] { return !requested(name) && !isRunning(name); }));
                }
                if (keeps && !stop.failure) {
                    EXPECT_EQ(stopping.received.load(), PACKETS);
                    EXPECT_EQ(EngineLog::instance().count(droppedLevel, "not processed."), anyDroppedBefore);
                } else {
                    EXPECT_EQ(stopping.runCalls.load(), 1);
                    EXPECT_EQ(stopping.received.load(), 1);
                    EXPECT_EQ(EngineLog::instance().count(droppedLevel, dropped), droppedBefore + 1);
                }
            }
            EXPECT_EQ(stopping.exitCalls.load(), 1);
            if (exists(name)) {
                EXPECT_EQ(module(name).availableDataCount(), 0);
            }
            setRunning(source, false);
            ASSERT_TRUE(eventually([&] { return !isRunning(source); }));
        }
    }
    EXPECT_TRUE(logged(logLevel::ERROR, "moduleRun(): 'std::runtime_error :: failed on purpose', disabling module."));
    EXPECT_TRUE(
        logged(logLevel::ERROR, "moduleConfig(): 'std::runtime_error :: failed on purpose', disabling module."));
}

// A mark of a new time still queued at a stop is no packet lost: the line counts only the packets of data.
TEST_F(EngineTest, StopCountsNoMarkOfANewTimeAsAPacketNotProcessed) {
    const std::string source = "marks_source";
    engine::Probe &sent = add(source, "engine_source");
    // The first packet is in the run's hands when the mark goes out; the second queues up behind the mark.
    sent.packetLimit = 2;
    sent.newTimeEvery = 1;
    engine::Probe &stopping = probe("marks");
    stopping.failIn = engine::FailIn::NOWHERE;
    stopping.hold = true;
    add("marks", "engine_failing", source + "[out]");
    setRunning("marks", true);
    setRunning(source, true);
    ASSERT_TRUE(eventually([&] { return stopping.holding.load() && sent.sent.load() == 2; }));
    ASSERT_TRUE(eventually([&] { return module("marks").availableDataCount() == 2; }));

    const EngineLog &log = EngineLog::instance();
    const std::string dropped = "Stopped with 1 packet(s) (2 element(s)) of input 'in' not processed.";
    const size_t droppedBefore = log.count(logLevel::INFO, dropped);
    setRunning("marks", false);
    stopping.hold = false;
    ASSERT_TRUE(eventually([&] { return !requested("marks") && !isRunning("marks"); }));
    EXPECT_EQ(log.count(logLevel::INFO, dropped), droppedBefore + 1);
    EXPECT_EQ(module("marks").availableDataCount(), 0);
    setRunning(source, false);
    ASSERT_TRUE(eventually([&] { return !isRunning(source); }));
}

// A module forced off by its source that stops takes what is queued; when it fails in that drain (the disk fills up
// while it writes the backlog), the drain ends there, whether the failure is an exception or one the module reports,
// and the rest is dropped.
TEST_F(EngineTest, FailureWhileDrainingEndsTheDrain) {
    constexpr int64_t PACKETS = 12;
    // The first run's packet and the failing second run's are taken; the rest is counted after the failure, at DEBUG.
    const std::string dropped = fmt::format(
        "Stopped with {:d} packet(s) ({:d} element(s)) of input 'in' not processed.", PACKETS - 2, 2 * (PACKETS - 2));
    for (const engine::FailHow how : {engine::FailHow::THROW, engine::FailHow::REPORT_ERROR}) {
        const std::string name = "drain" + std::to_string(static_cast<int>(how));
        SCOPED_TRACE(name);
        const std::string source = name + "_source";
        engine::Probe &sent = add(source, "engine_source");
        sent.packetLimit = PACKETS;
        engine::Probe &draining = probe(name);
        draining.failIn = engine::FailIn::RUN;
        draining.failHow = how;
        draining.failAtRun = 2;
        draining.hold = true;
        add(name, "engine_failing", source + "[out]");
        setRunning(name, true);
        setRunning(source, true);
        const size_t droppedBefore = EngineLog::instance().count(logLevel::DEBUG, dropped);

        ASSERT_TRUE(eventually([&] { return draining.holding.load() && sent.sent.load() == PACKETS; }));
        setRunning(source, false);
        draining.hold = false;

        ASSERT_TRUE(eventually([&] { return !isRunning(name) && !isRunning(source); }));
        EXPECT_EQ(draining.runCalls.load(), 2);
        EXPECT_EQ(draining.exitCalls.load(), 1);
        EXPECT_EQ(module(name).availableDataCount(), 0);
        EXPECT_EQ(EngineLog::instance().count(logLevel::DEBUG, dropped), droppedBefore + 1);
    }
}

// A module forced off by its source takes what that source sent, until it is asked to stop itself (by a client, by the
// runtime's shutdown): then it finishes the run in hand and drops the rest.
TEST_F(EngineTest, DrainOfAForcedOffModuleEndsWhenItIsAskedToStop) {
    constexpr int64_t PACKETS = 50;
    engine::Probe &source = add("source", "engine_source");
    engine::Probe &sink = add("sink", "engine_sink", "source[out]");
    source.packetLimit = PACKETS;
    sink.hold = true;
    sink.holdAtRun = 3;
    setRunning("sink", true);
    setRunning("source", true);
    ASSERT_TRUE(eventually([&] { return sink.holding.load() && source.sent.load() == PACKETS; }));

    setRunning("source", false);
    // Past this point of its stop (looked at under the global lock) the source has forced the sink off.
    ASSERT_TRUE(eventually([] {
        std::unique_lock lock(MainData::getGlobal().modulesLock);
        return !MainData::getGlobal().modules.at("source")->running();
    }));
    sink.hold = false;
    ASSERT_TRUE(eventually([&] { return sink.holding.load() && sink.runCalls.load() == 3; }));
    EXPECT_TRUE(requested("sink"));
    setRunning("sink", false);
    sink.holdAtRun = 0;

    ASSERT_TRUE(eventually([] { return !isRunning("sink") && !isRunning("source"); }));
    EXPECT_EQ(sink.received.load(), 3);
    EXPECT_EQ(sink.gaps.load(), 0);
    EXPECT_EQ(sink.exitCalls.load(), 1);
    EXPECT_TRUE(
        logged(logLevel::INFO, fmt::format("Stopped with {:d} packet(s) ({:d} element(s)) of input 'in' not processed.",
                                           PACKETS - 3, 2 * (PACKETS - 3))));
}

TEST_F(EngineTest, OutputWithoutInformationDisablesTheModule) {
    engine::Probe &failing = add("failing", "engine_no_info");
    setRunning("failing", true);

    ASSERT_TRUE(eventually([&] { return !requested("failing"); }));
    EXPECT_FALSE(isRunning("failing"));
    EXPECT_TRUE(logged(logLevel::ERROR,
                       "moduleInit(): 'Output 'out' has no informative attributes in info node.', disabling module."));
    EXPECT_EQ(failing.exitCalls.load(), 1);
}

TEST_F(EngineTest, ConsumerWaitsForItsSourceAndStartsOnceItRuns) {
    engine::Probe &sink = add("sink", "engine_sink", "source[out]");
    add("source", "engine_source");
    setRunning("sink", true);

    ASSERT_TRUE(eventually([] { return logged(logLevel::DEBUG, "trying again automatically"); }));
    EXPECT_TRUE(requested("sink"));
    EXPECT_FALSE(isRunning("sink"));
    EXPECT_TRUE(logged(
        logLevel::DEBUG,
        "moduleInit(): 'Input 'in': required module 'source' is not running. Please start it first!', trying again "
        "automatically."));

    setRunning("source", true);
    ASSERT_TRUE(eventually([] { return isRunning("sink"); }));
    EXPECT_TRUE(eventually([&] { return sink.received.load() > 10; }));
    EXPECT_EQ(sink.inputSizeX.load(), 640);
}

TEST_F(EngineTest, StoppingTheSourceForcesTheConsumerOffUntilItRunsAgain) {
    engine::Probe &source = add("source", "engine_source");
    engine::Probe &sink = add("sink", "engine_sink", "source[out]");
    source.periodUs = 100;
    setRunning("sink", true);
    setRunning("source", true);
    ASSERT_TRUE(eventually([&] { return sink.received.load() > 100; }));

    setRunning("source", false);
    ASSERT_TRUE(eventually([] { return !isRunning("source") && !isRunning("sink"); }));
    EXPECT_TRUE(requested("sink"));
    // What the source had queued was processed by the sink's stop.
    EXPECT_EQ(sink.received.load(), source.sent.load());
    EXPECT_EQ(sink.gaps.load(), 0);
    EXPECT_EQ(queueLength("sink"), 0);

    setRunning("source", true);
    ASSERT_TRUE(eventually([] { return isRunning("sink"); }));
    const int64_t before = sink.received.load();
    EXPECT_TRUE(eventually([&] { return sink.received.load() > before + 100; }));
    EXPECT_EQ(sink.orderErrors.load(), 0);
    EXPECT_EQ(sink.initCalls.load(), 2);
}

TEST_F(EngineTest, ConsumerOfTwoBranchesTakesWhatTheSlowerOneDrainsAfterTheSourceStops) {
    // source -> fast -> sink[aux], source -> slow -> sink[in]: the fast branch drains at once and forces the sink
    // off while the slow one still has most of the packets queued.
    constexpr int64_t PACKETS = 100;
    engine::Probe &source = add("source", "engine_source");
    add("fast", "engine_passthrough", "source[out]");
    engine::Probe &slow = add("slow", "engine_passthrough", "source[out]");
    engine::Probe &sink = add("sink", "engine_dual_sink", "slow[out]");
    link("sink", "fast[out]", "aux");
    source.packetLimit = 0;
    slow.delayUs = 5000;
    for (const char *name : {"sink", "fast", "slow", "source"}) {
        setRunning(name, true);
    }
    ASSERT_TRUE(eventually([] { return isRunning("sink"); }));
    source.packetLimit = PACKETS;
    ASSERT_TRUE(eventually([&] { return source.sent.load() == PACKETS; }));

    setRunning("source", false);
    ASSERT_TRUE(eventually([] { return !isRunning("source") && !isRunning("sink"); }, 60s));
    EXPECT_EQ(slow.received.load(), PACKETS);
    EXPECT_EQ(sink.received.load(), PACKETS);
    EXPECT_EQ(sink.gaps.load(), 0);
    EXPECT_TRUE(requested("sink"));
}

TEST_F(EngineTest, ConsumerOfTwoBranchesMissesNoPacketOfEitherAtTheStart) {
    // The branch that starts first waits for the consumer, which waits for the other branch to start.
    constexpr int64_t PACKETS = 2000;
    engine::Probe &source = add("source", "engine_source");
    add("fast", "engine_passthrough", "source[out]");
    add("slow", "engine_passthrough", "source[out]");
    engine::Probe &sink = add("sink", "engine_dual_sink", "slow[out]");
    link("sink", "fast[out]", "aux");
    source.packetLimit = PACKETS;
    for (const char *name : {"sink", "fast", "slow", "source"}) {
        setRunning(name, true);
    }

    ASSERT_TRUE(eventually([&] { return sink.received.load() == PACKETS; }, 60s)) << sink.received.load();
    EXPECT_EQ(sink.gaps.load(), 0);
    EXPECT_EQ(sink.orderErrors.load(), 0);
}

// A consumer of two sources that one of them restarts (a player's loop pass, a new file) starts again with it; what
// the other source sends meanwhile waits in the consumer's queue for that start, in order: not a packet of it is lost,
// however often the first one restarts. So for one that computes and for one that keeps what it takes, which waits
// parked in its stop until the restarting source's stop is over.
TEST_F(EngineTest, WhatOneSourceSendsWaitsWhileAnotherRestartsTheConsumer) {
    constexpr int RESTARTS = 4;
    for (const std::string kind : {"engine_dual_sink", "engine_dual_keeping_sink"}) {
        SCOPED_TRACE(kind);
        const std::string steadyName = "steady_" + kind;
        const std::string loopingName = "looping_" + kind;
        const std::string sinkName = "sink_" + kind;
        engine::Probe &steady = add(steadyName, "engine_source");
        engine::Probe &looping = add(loopingName, "engine_source");
        engine::Probe &sink = add(sinkName, kind, steadyName + "[out]");
        link(sinkName, loopingName + "[out]", "aux");
        looping.runAgainAtExit = true;
        for (const std::string &name : {sinkName, loopingName, steadyName}) {
            setRunning(name, true);
        }
        ASSERT_TRUE(eventually([&] { return isRunning(sinkName); }));

        for (int restart = 1; restart <= RESTARTS; restart++) {
            SCOPED_TRACE(restart);
            const int64_t before = steady.sent.load();
            setRunning(loopingName, false);
            ASSERT_TRUE(eventually([&] { return sink.initCalls.load() == restart + 1 && isRunning(sinkName); }));
            // Sent on meanwhile, also while the sink was stopped.
            ASSERT_TRUE(eventually([&] { return steady.sent.load() > before + 10; }));
        }
        steady.packetLimit = steady.sent.load() + 10;
        ASSERT_TRUE(eventually([&] { return sink.received.load() == steady.packetLimit.load(); }, 60s))
            << sink.received.load() << " of " << steady.packetLimit.load();
        EXPECT_EQ(sink.gaps.load(), 0);
        EXPECT_EQ(sink.orderErrors.load(), 0);
        EXPECT_EQ(steady.initCalls.load(), 1);
        EXPECT_EQ(sink.exitCalls.load(), RESTARTS);
        EXPECT_FALSE(logged(logLevel::INFO, "not processed."));
        for (const std::string &name : {sinkName, loopingName, steadyName}) {
            setRunning(name, false);
        }
        ASSERT_TRUE(eventually([&] { return !isRunning(sinkName) && !isRunning(steadyName); }));
        EngineLog::instance().clear();
    }
}

// A consumer that keeps what it takes (a recorder), one of whose sources ends while the other goes on, runs on with
// that one, without a gap and without a restart. The ended source's next start starts the consumer again with it
// before its first packet; once both have ended, the consumer has stopped with everything taken.
TEST_F(EngineTest, AConsumerThatKeepsWhatItTakesRunsOnWhenOneSourceEnds) {
    constexpr int64_t PACKETS = 20;
    engine::Probe &steady = add("steady", "engine_source");
    engine::Probe &ending = add("ending", "engine_source");
    engine::Probe &sink = add("sink", "engine_dual_keeping_sink", "steady[out]");
    link("sink", "ending[out]", "aux");
    steady.packetLimit = 0;
    ending.packetLimit = PACKETS;
    for (const char *name : {"sink", "ending", "steady"}) {
        setRunning(name, true);
    }
    ASSERT_TRUE(eventually([&] { return isRunning("sink") && sink.auxLastSeq.load() == PACKETS - 1; }));

    // The steady source sends while the other ends, and after.
    steady.packetLimit = PACKETS;
    setRunning("ending", false);
    ASSERT_TRUE(eventually([] { return !isRunning("ending"); }));
    steady.packetLimit = 2 * PACKETS;
    ASSERT_TRUE(eventually([&] { return sink.received.load() == 2 * PACKETS; }));
    EXPECT_TRUE(isRunning("sink"));
    EXPECT_EQ(sink.initCalls.load(), 1);
    EXPECT_EQ(sink.exitCalls.load(), 0);

    // The ended source runs again: the consumer starts again with it, and takes its first packet.
    ending.packetLimit = PACKETS + 1;
    setRunning("ending", true);
    ASSERT_TRUE(eventually([&] { return sink.auxLastSeq.load() == PACKETS; }));
    EXPECT_EQ(sink.initCalls.load(), 2);
    steady.packetLimit = 3 * PACKETS;
    ASSERT_TRUE(eventually([&] { return sink.received.load() == 3 * PACKETS; }));

    // Both end, one after the other.
    setRunning("ending", false);
    ASSERT_TRUE(eventually([] { return !isRunning("ending"); }));
    setRunning("steady", false);
    ASSERT_TRUE(eventually([] { return !isRunning("steady") && !isRunning("sink"); }));
    EXPECT_TRUE(requested("sink"));
    EXPECT_EQ(sink.received.load(), 3 * PACKETS);
    EXPECT_EQ(sink.gaps.load(), 0);
    EXPECT_EQ(sink.orderErrors.load(), 0);
    EXPECT_FALSE(logged(logLevel::INFO, "not processed."));
}

// The runtime's shutdown ends while a consumer, forced off by one source and waiting for it, holds a full queue of
// another source that waits for room: asked to stop, the consumer gives up what it held and counts it, and the waiting
// source goes on to its own stop.
TEST_F(EngineTest, ShutdownEndsWhileAConsumerHoldsAFullQueue) {
    for (const std::string kind : {"engine_dual_sink", "engine_dual_keeping_sink"}) {
        SCOPED_TRACE(kind);
        const std::string suffix = "_" + kind;
        const std::string sink = "sink" + suffix;
        engine::Probe &sent = addHoldingSink(suffix, kind);
        ASSERT_FALSE(HasFailure());
        sent.packetLimit = -1;
        ASSERT_TRUE(eventually(
            [&] { return module(sink).availableDataCount() == static_cast<int32_t>(INPUT_QUEUE_CAPACITY); }));

        // In the runtime's order; the deadline only catches a deadlock.
        auto shutdown = std::async(std::launch::async, [&] {
            for (const char *name : {"sink", "branch", "upstream", "steady"}) {
                setRunning(name + suffix, false);
            }
            removeAllModules();
        });
        ASSERT_EQ(shutdown.wait_for(60s), std::future_status::ready) << "the shutdown hangs";
        shutdown.get();
        EXPECT_TRUE(logged(logLevel::INFO, fmt::format("Stopped with {:d} packet(s)", INPUT_QUEUE_CAPACITY)));
        EngineLog::instance().clear();
    }
}

// What a consumer holds for its next start, while the source that forced it off waits itself for its own source, is
// taken at that start; it is given up when the consumer is not to start again (it is asked to stop, or that source no
// longer asks to run): dropped, and counted in the line of what was not processed.
TEST_F(EngineTest, WhatAConsumerHoldsForItsNextStartIsTakenThenOrCounted) {
    constexpr int64_t PACKETS = 20;
    enum class Then { SOURCE_RUNS_AGAIN, CONSUMER_STOPPED, SOURCE_ENDS };
    for (const Then then : {Then::SOURCE_RUNS_AGAIN, Then::CONSUMER_STOPPED, Then::SOURCE_ENDS}) {
        const std::string suffix = std::to_string(static_cast<int>(then));
        SCOPED_TRACE(suffix);
        const std::string steady = "steady" + suffix;
        const std::string upstream = "upstream" + suffix;
        const std::string branch = "branch" + suffix;
        const std::string sink = "sink" + suffix;
        engine::Probe &sent = addHoldingSink(suffix, "engine_dual_sink");
        ASSERT_FALSE(HasFailure());
        engine::Probe &taken = engine::probe(sink);
        sent.packetLimit = PACKETS;
        ASSERT_TRUE(eventually([&] { return module(sink).availableDataCount() == PACKETS; }));
        EXPECT_EQ(taken.received.load(), 0);

        const std::string counted = fmt::format(
            "Stopped with {:d} packet(s) ({:d} element(s)) of input 'in' not processed.", PACKETS, 2 * PACKETS);
        switch (then) {
        case Then::SOURCE_RUNS_AGAIN:
            setRunning(upstream, true);
            ASSERT_TRUE(eventually([&] { return taken.received.load() == PACKETS; }));
            EXPECT_EQ(taken.gaps.load(), 0);
            EXPECT_EQ(taken.initCalls.load(), 2);
            EXPECT_FALSE(logged(logLevel::INFO, "not processed."));
            break;
        case Then::CONSUMER_STOPPED:
            setRunning(sink, false);
            ASSERT_TRUE(eventually([&] { return logged(logLevel::INFO, counted); }));
            break;
        case Then::SOURCE_ENDS:
            setRunning(branch, false);
            ASSERT_TRUE(eventually([&] { return logged(logLevel::INFO, counted); }));
            EXPECT_TRUE(requested(sink));
            break;
        }
        if (then != Then::SOURCE_RUNS_AGAIN) {
            EXPECT_EQ(module(sink).availableDataCount(), 0);
            EXPECT_EQ(taken.received.load(), 0);
            EXPECT_FALSE(isRunning(sink));
        }
        for (const std::string &name : {sink, branch, upstream, steady}) {
            setRunning(name, false);
        }
        ASSERT_TRUE(eventually([&] { return !isRunning(steady) && !isRunning(sink); }));
        EngineLog::instance().clear();
    }
}

TEST_F(EngineTest, InfoNodeIsEmptiedAtEveryStopAndFilledAtEveryStart) {
    engine::Probe &sink = add("sink", "engine_sink", "source[out]");
    add("source", "engine_source");
    const Config::Node info = moduleNode("source").getRelativeNode("outputs/out/info/");
    setRunning("sink", true);

    for (int cycle = 0; cycle < 5; cycle++) {
        SCOPED_TRACE(cycle);
        setRunning("source", true);
        ASSERT_TRUE(eventually([] { return isRunning("source") && isRunning("sink"); }));
        EXPECT_EQ(info.get<Config::INT>("sizeX"), 640);
        EXPECT_EQ(info.get<Config::STRING>("source"), "source");
        EXPECT_EQ(sink.inputSizeX.load(), 640);

        setRunning("source", false);
        ASSERT_TRUE(eventually([] { return !isRunning("source"); }));
        EXPECT_TRUE(info.getAttributeKeys().empty());
        EXPECT_TRUE(moduleNode("source").existsRelativeNode("outputs/out/info/"));
    }
}

// ---- Links ----

TEST_F(EngineTest, ChangingFromStopsARunningModuleAndOnlyRelinksAStoppedOne) {
    engine::Probe &sink = add("sink", "engine_sink", "first[out]");
    add("first", "engine_source");
    engine::Probe &second = add("second", "engine_source");
    setRunning("first", true);
    setRunning("second", true);
    setRunning("sink", true);
    ASSERT_TRUE(eventually([] { return isRunning("sink"); }));

    link("sink", "second[out]");
    ASSERT_TRUE(eventually([] { return !requested("sink") && !isRunning("sink"); }));

    // The new link carries data once the module is started again.
    setRunning("first", false);
    sink.lastSeq = -1;
    setRunning("sink", true);
    ASSERT_TRUE(eventually([] { return isRunning("sink"); }));
    const int64_t before = sink.received.load();
    EXPECT_TRUE(eventually([&] { return sink.received.load() > before + 50; }));
    EXPECT_GT(second.sent.load(), 0);

    // Stopped: only relinked, not started.
    setRunning("sink", false);
    ASSERT_TRUE(eventually([] { return !isRunning("sink"); }));
    link("sink", "first[out]");
    EXPECT_FALSE(requested("sink"));
    EXPECT_TRUE(logged(logLevel::DEBUG, "Disconnected input in to module second, output out, connected 1."));
}

TEST_F(EngineTest, SourceAddedLaterIsLinkedWithoutAChangeOfFrom) {
    add("sink", "engine_sink", "late[out]");

    add("late", "engine_source");
    EXPECT_TRUE(logged(logLevel::DEBUG, "Connected input in to module late, output out, connected 1."));
}

TEST_F(EngineTest, ListenerThatCannotTakeTheGlobalLockDefersTheRelink) {
    add("source", "engine_source");
    engine::Probe &sink = add("sink", "engine_sink");
    setRunning("source", true);

    // Another thread holds the global lock and then reads the very input node whose `from` is being changed:
    // the listener must neither wait for the lock nor make that thread wait for the node.
    std::promise<void> locked;
    std::promise<void> changed;
    std::thread holder([&] {
        std::unique_lock lock(MainData::getGlobal().modulesLock);
        locked.set_value();
        changed.get_future().wait();
        EXPECT_EQ(inputNode("sink").get<Config::STRING>("from"), "source[out]");
    });
    locked.get_future().wait();

    inputNode("sink").put<Config::STRING>("from", "source[out]");
    changed.set_value();
    holder.join();

    DeferredRequests::flush();
    setRunning("sink", true);
    EXPECT_TRUE(eventually([&] { return sink.received.load() > 10; }));
}

// What a module does from a listener on its own node when an option changes (a player given a new file): it
// registers and removes outputs through the gateway while the tree holds the node's lock.
class OutputsFromListener {
public:
    using Requests = std::vector<std::pair<std::string, std::string>>;

    OutputsFromListener(const Config::Node &moduleNode, Module &module) : node(moduleNode), moduleData(&module) {
        node.create<Config::INT>("regenerate", 0, {0, 1000000}, Config::NORMAL, "Test trigger.");
        node.addAttributeListener(this, &listener);
    }

    ~OutputsFromListener() { node.removeAttributeListener(this, &listener); }

    OutputsFromListener(const OutputsFromListener &) = delete;
    OutputsFromListener &operator=(const OutputsFromListener &) = delete;

    // Runs the requests from the listener, on the calling thread.
    void run(Requests next) {
        requests = std::move(next);
        node.put<Config::INT>("regenerate", ++round);
    }

    std::atomic<bool> entered{false};

private:
    static void listener(ekConfigNode, void *userData, enum ekConfigAttributeEvents event, const char *changeKey,
                         enum ekConfigAttributeType, union ekConfigAttributeValue) {
        if (event != EK_CONFIG_ATTRIBUTE_MODIFIED || std::strcmp(changeKey, "regenerate") != 0) {
            return;
        }
        auto *self = static_cast<OutputsFromListener *>(userData);
        self->entered = true;
        for (const auto &[name, type] : self->requests) {
            ekModuleRegisterOutput(self->moduleData, name.c_str(), type.c_str());
        }
    }

    Config::Node node;
    ekModuleData moduleData;
    Requests requests;
    int32_t round = 0;
};

std::string outputType(const std::string &module, const std::string &output) {
    const Config::Node node = Config::GLOBAL.getNode("/mainloop/" + module + "/");
    const std::string path = "outputs/" + output + "/";
    return node.existsRelativeNode(path) ? node.getRelativeNode(path).get<Config::STRING>("typeIdentifier") : "";
}

TEST_F(EngineTest, OutputsRegisteredFromAListenerDoNotWaitForTheGlobalLock) {
    add("player", "engine_source");
    add("sink", "engine_sink", "player[extra]");
    OutputsFromListener regenerate(moduleNode("player"), module("player"));

    // The holder of the global lock writes `running` of the module whose node the listener holds, as shutdown
    // does for every module.
    std::atomic<bool> locked{false};
    std::thread holder([&] {
        std::unique_lock lock(MainData::getGlobal().modulesLock);
        locked = true;
        EXPECT_TRUE(eventually([&] { return regenerate.entered.load(); }));
        moduleNode("player").put<Config::BOOL>("running", false);
    });
    ASSERT_TRUE(eventually([&] { return locked.load(); }));

    std::promise<void> done;
    std::thread writer([&] {
        regenerate.run({{"extra", "EVTS"}, {"out", "REMOVE"}});
        done.set_value();
    });
    if (done.get_future().wait_for(20s) != std::future_status::ready) {
        // The two threads wait for each other for ever; nothing can be cleaned up.
        ADD_FAILURE() << "registering outputs from a listener deadlocks with the holder of the global lock";
        std::_Exit(1);
    }
    writer.join();
    holder.join();

    DeferredRequests::flush();
    EXPECT_EQ(outputType("player", "extra"), "EVTS");
    EXPECT_EQ(outputType("player", "out"), "");
    EXPECT_TRUE(logged(logLevel::DEBUG, "Connected input in to module player, output extra, connected 1."));
    EXPECT_FALSE(logged(logLevel::ERROR, "registration of output"));
}

TEST_F(EngineTest, DeferredOutputChangesApplyInOrderBeforeTheNextImmediateOne) {
    add("player", "engine_source");
    Module &player = module("player");
    OutputsFromListener regenerate(moduleNode("player"), player);

    {
        // Owned by this thread: the listener, on another one, cannot take it.
        std::unique_lock lock(MainData::getGlobal().modulesLock);
        std::thread([&] {
            // A type change under one name, then changes that are already made once their turn comes (a module
            // that regenerates from outputs the earlier requests have not changed yet), then an unknown type.
            regenerate.run({{"extra", "EVTS"},
                            {"extra", "REMOVE"},
                            {"extra", "FRME"},
                            {"out", "REMOVE"},
                            {"out", "REMOVE"},
                            {"extra", "FRME"},
                            {"bad", "XYZW"}});
        }).join();

        // Only the unknown type was refused at once; nothing else has happened yet.
        EXPECT_TRUE(logged(logLevel::ERROR,
                           "ekModuleRegisterOutput(): 'std::out_of_range :: Type 'XYZW' not found in type "
                           "system.'."));
        EXPECT_EQ(outputType("player", "extra"), "");
        EXPECT_EQ(outputType("player", "out"), "EVTS");

        // The owner's own registration comes after them.
        ekModuleRegisterOutput(&player, "more", "EVTS");
        EXPECT_EQ(outputType("player", "extra"), "FRME");
        EXPECT_EQ(outputType("player", "out"), "");
        EXPECT_EQ(outputType("player", "more"), "EVTS");
        EXPECT_FALSE(logged(logLevel::ERROR, "registration of output"));
    }

    // A deferred change that conflicts is logged when it is applied.
    {
        std::unique_lock lock(MainData::getGlobal().modulesLock);
        std::thread([&] { regenerate.run({{"more", "FRME"}}); }).join();
    }
    DeferredRequests::flush();
    EXPECT_TRUE(logged(logLevel::ERROR, "Module 'player': deferred registration of output 'more' failed: "
                                        "'std::invalid_argument :: Output with name 'more' already exists.'."));
    EXPECT_EQ(outputType("player", "more"), "EVTS");

    // Where the lock can be had nothing changes: the caller learns of a conflict at once.
    {
        std::unique_lock lock(MainData::getGlobal().modulesLock);
        regenerate.run({{"more", "EVTS"}, {"gone", "REMOVE"}});
    }
    EXPECT_TRUE(logged(logLevel::ERROR, "ekModuleRegisterOutput(): 'std::invalid_argument :: Output with name 'more' "
                                        "already exists.'."));
    EXPECT_TRUE(logged(logLevel::ERROR, "ekModuleRegisterOutput(): 'std::out_of_range :: Output with name 'gone' "
                                        "doesn't exist.'."));
}

// An input whose `from` cannot give a link says why once per change of what it names or of what is missing, under its
// module's name, however often the module's start is retried meanwhile; and the module starts by itself once the
// source is there.
TEST_F(EngineTest, InputThatCannotLinkSaysSoOncePerChange) {
    const std::string logFile = openRuntimeLog();
    add("src", "engine_source");
    add("typed", "engine_typed_source");
    setRunning("src", true);
    setRunning("typed", true);
    ASSERT_TRUE(eventually([] { return isRunning("src") && isRunning("typed"); }));

    struct Case {
        std::string from;
        const char *level;
        std::string line;
        // What makes the source appear: a module added, or `from` set right.
        std::string added;
        std::string fixedFrom;
    };
    const std::vector<Case> cases{
        {"late[out]", "WARNING", "Input 'in': invalid connectivity attribute, module 'late' does not exist.", "late",
         ""},
        {"src[nosuch]", "WARNING",
         "Input 'in': invalid connectivity attribute, output 'nosuch' does not exist in module 'src'.", "", "src[out]"},
        {"typed[out]", "ERROR",
         "Input 'in': invalid connectivity attribute, output 'out' in module 'typed' has type 'UTST', but this input "
         "requires type 'EVTS'.",
         "", "src[out]"},
        {"typed-out", "ERROR", "Input 'in': Invalid format of connectivity attribute 'typed-out'.", "", "src[out]"},
        {"", "WARNING",
         "Input 'in': input is not optional, its connectivity attribute can not be left empty or invalid.", "",
         "src[out]"},
    };
    for (const Case &item : cases) {
        SCOPED_TRACE(item.from);
        const std::string sink = "sink" + std::to_string(&item - cases.data());
        truncateFile(logFile);
        EngineLog::instance().clear();
        add(sink, "engine_sink", item.from);
        setRunning(sink, true);

        // Several start attempts later the reason was still said once, under the module's name.
        const std::string retry = "trying again automatically";
        ASSERT_TRUE(eventually([&] { return EngineLog::instance().count(logLevel::DEBUG, retry) >= 5; }));
        const auto lines = [&] {
            std::vector<std::string> found;
            for (const std::string &line : readLines(logFile)) {
                if (line.find(item.line) != std::string::npos) {
                    found.push_back(line);
                }
            }
            return found;
        };
        const std::vector<std::string> said = lines();
        ASSERT_EQ(said.size(), 1U) << testing::PrintToString(said);
        EXPECT_NE(said[0].find(std::string(": ") + item.level + ": " + sink + ": " + item.line), std::string::npos)
            << said[0];
        EXPECT_FALSE(isRunning(sink));

        if (!item.added.empty()) {
            add(item.added, "engine_source");
            setRunning(item.added, true);
        } else {
            link(sink, item.fixedFrom);
        }
        ASSERT_TRUE(eventually([&] { return isRunning(sink); }));
        EXPECT_EQ(lines().size(), 1U);
        setRunning(sink, false);
        ASSERT_TRUE(eventually([&] { return !isRunning(sink); }));
    }
}

// Another `from` is a change even where its problem reads as before (the output of a missing module), whichever way
// the change is applied: by the listener, or by a deferred request when another thread holds the global lock (as a
// start attempt of the module itself may at that moment).
TEST_F(EngineTest, InputProblemIsSaidAgainAfterEveryChangeOfFrom) {
    const std::string logFile = openRuntimeLog();
    truncateFile(logFile);
    const std::string line = "Input 'in': invalid connectivity attribute, module 'late' does not exist.";
    const auto said = [&] {
        const std::vector<std::string> lines = readLines(logFile);
        return static_cast<size_t>(std::count_if(lines.begin(), lines.end(), [&](const std::string &logged) {
            return logged.find("WARNING: sink: " + line) != std::string::npos;
        }));
    };
    // A few start attempts after it was said, it was said no more.
    const auto saidOnce = [&](size_t before) {
        EXPECT_TRUE(eventually([&] { return said() > before; }));
        EngineLog::instance().clear();
        EXPECT_TRUE(eventually([] { return EngineLog::instance().count(logLevel::DEBUG, "trying again") >= 3; }));
        EXPECT_EQ(said(), before + 1);
    };
    add("sink", "engine_sink", "late[a]");
    setRunning("sink", true);
    saidOnce(0);

    struct Change {
        const char *from;
        bool whileLocked;
    };
    size_t before = 1;
    for (const Change change : {Change{"late[b]", false}, Change{"late[c]", true}, Change{"late[d]", false}}) {
        SCOPED_TRACE(change.from);
        if (!change.whileLocked) {
            link("sink", change.from);
        } else {
            std::promise<void> locked;
            std::promise<void> changed;
            std::thread holder([&] {
                std::unique_lock lock(MainData::getGlobal().modulesLock);
                locked.set_value();
                changed.get_future().wait();
            });
            locked.get_future().wait();
            inputNode("sink").put<Config::STRING>("from", change.from);
            changed.set_value();
            holder.join();
            DeferredRequests::flush();
        }
        saidOnce(before++);
    }
}

// The runtime's lines about a module pass the module's said-once rule like its own: the consumer of a source that is
// removed, added and removed again says once that its source is missing, not at every removal.
TEST_F(EngineTest, ASourceRemovedAgainIsSaidMissingOnce) {
    const std::string logFile = openRuntimeLog();
    truncateFile(logFile);
    const std::string line = "WARNING: sink: Input 'in': invalid connectivity attribute, module 'pl' does not exist.";
    const auto said = [&] {
        const std::vector<std::string> lines = readLines(logFile);
        return std::count_if(lines.begin(), lines.end(),
                             [&](const std::string &logged) { return logged.find(line) != std::string::npos; });
    };
    add("sink", "engine_sink", "pl[out]");
    setRunning("sink", true);
    for (int round = 0; round < 3; round++) {
        SCOPED_TRACE(round);
        add("pl", "engine_source");
        setRunning("pl", true);
        ASSERT_TRUE(eventually([] { return isRunning("sink"); }));
        removeModule("pl");
        EngineLog::instance().clear();
        ASSERT_TRUE(eventually([] { return EngineLog::instance().count(logLevel::DEBUG, "trying again") >= 3; }));
    }
    EXPECT_EQ(said(), 1) << testing::PrintToString(readLines(logFile));
}

// Modules in a loop (one reading its own output, two or three reading from each other in a circle) each wait for the
// one before them to run, so none ever starts. The input whose link closes the loop says so once, under its module's
// name, naming the loop in the order the data would flow: however often the starts are retried, until a change of a
// `from` or of the modules closes the loop again. A chain of the same modules says nothing and runs.
TEST_F(EngineTest, InputConnectedInALoopSaysSoOncePerChange) {
    const std::string logFile = openRuntimeLog();
    const std::string problem = "can never receive data";

    struct Link {
        std::string module;
        std::string from;
    };
    struct Case {
        std::string name;
        // Added in this order, each linked as it is added.
        std::vector<Link> links;
        // Added last, its `from` already in the tree as a configuration file leaves it.
        Link late;
        // The module whose input closes the loop and the line it logs; empty for a chain.
        std::string closer;
        std::string line;
    };
    const std::vector<Case> cases{
        {"itself",
         {{"dec", "dec[out]"}},
         {},
         "dec",
         "Input 'in' can never receive data: it is connected in a loop dec → dec."},
        {"two",
         {{"a2", "b2[out]"}, {"b2", "a2[out]"}},
         {},
         "b2",
         "Input 'in' can never receive data: it is connected in a loop b2 → a2 → b2."},
        {"three",
         {{"a3", "c3[out]"}, {"b3", "a3[out]"}, {"c3", "b3[out]"}},
         {},
         "c3",
         "Input 'in' can never receive data: it is connected in a loop c3 → a3 → b3 → c3."},
        {"closed by a module added",
         {{"a4", "b4[out]"}},
         {"b4", "a4[out]"},
         "a4",
         "Input 'in' can never receive data: it is connected in a loop a4 → b4 → a4."},
        {"chain", {{"p5", "src5[out]"}, {"q5", "p5[out]"}}, {}, "", ""},
    };
    const auto said = [&](const std::string &text) {
        const std::vector<std::string> lines = readLines(logFile);
        return static_cast<std::size_t>(std::count_if(lines.begin(), lines.end(), [&](const std::string &logged) {
            return logged.find(text) != std::string::npos;
        }));
    };
    add("src5", "engine_source");
    setRunning("src5", true);

    for (const Case &item : cases) {
        SCOPED_TRACE(item.name);
        truncateFile(logFile);
        std::vector<std::string> names;
        for (const Link &link : item.links) {
            add(link.module, "engine_passthrough", link.from);
            names.push_back(link.module);
        }
        if (!item.late.module.empty()) {
            moduleNode(item.late.module)
                .getRelativeNode("inputs/in/")
                .create<Config::STRING>("from", item.late.from, {0, 256}, Config::NORMAL, "Source.");
            add(item.late.module, "engine_passthrough");
            names.push_back(item.late.module);
        }
        EngineLog::instance().clear();
        for (const std::string &name : names) {
            setRunning(name, true);
        }

        if (item.closer.empty()) {
            ASSERT_TRUE(eventually([&] {
                return std::all_of(names.begin(), names.end(), [](const std::string &name) { return isRunning(name); });
            }));
            EXPECT_EQ(said(problem), 0U);
            continue;
        }

        // Many start attempts later it was said once, and no module of the loop runs.
        ASSERT_TRUE(eventually([] { return EngineLog::instance().count(logLevel::DEBUG, "trying again") >= 10; }));
        const std::string expected = "WARNING: " + item.closer + ": " + item.line;
        EXPECT_EQ(said(expected), 1U) << testing::PrintToString(readLines(logFile));
        EXPECT_EQ(said(problem), 1U);
        for (const std::string &name : names) {
            EXPECT_FALSE(isRunning(name)) << name;
        }

        // Opened and closed again: said again.
        const std::string closingFrom = inputNode(item.closer).get<Config::STRING>("from");
        link(item.closer, "");
        link(item.closer, closingFrom);
        EXPECT_EQ(said(expected), 2U);

        for (const std::string &name : names) {
            setRunning(name, false);
        }
    }
}

// ---- Packet flow ----

TEST_F(EngineTest, ChainDeliversEveryPacketInOrder) {
    constexpr int64_t PACKETS = 100000;
    engine::Probe &source = add("source", "engine_source");
    add("middle", "engine_passthrough", "source[out]");
    engine::Probe &sink = add("sink", "engine_sink", "middle[out]");
    source.packetLimit = PACKETS;
    for (const char *name : {"sink", "middle", "source"}) {
        setRunning(name, true);
    }

    ASSERT_TRUE(eventually([&] { return sink.received.load() == PACKETS; }, 120s)) << sink.received.load();
    EXPECT_EQ(sink.orderErrors.load(), 0);
    EXPECT_EQ(sink.gaps.load(), 0);
    EXPECT_EQ(sink.lastSeq.load(), PACKETS - 1);
    // The sink reads the source's description through the pass-through's copy.
    EXPECT_EQ(sink.inputSizeX.load(), 640);
    // Statistics were published on the way.
    EXPECT_GT(inputNode("sink").get<Config::LONG>("readPacketsNumber"), 0);
    EXPECT_GT(moduleNode("sink").getRelativeNode("cycleTime/").get<Config::FLOAT>("count"), 500.0F);
}

TEST_F(EngineTest, UserTypePacketsAreAllDestroyed) {
    constexpr int64_t PACKETS = 20000;
    engine::TypeCounters &counters = engine::testTypeCounters();
    const int64_t constructedBefore = counters.constructed.load();
    const int64_t destructedBefore = counters.destructed.load();

    engine::Probe &source = add("source", "engine_typed_source");
    engine::Probe &sink = add("sink", "engine_any_sink", "source[out]");
    source.packetLimit = PACKETS;
    setRunning("sink", true);
    setRunning("source", true);
    ASSERT_TRUE(eventually([&] { return sink.received.load() == PACKETS; }, 60s));
    EXPECT_EQ(sink.gaps.load(), 0);

    removeAllModules();
    EXPECT_EQ(counters.constructed.load() - constructedBefore, PACKETS);
    EXPECT_EQ(counters.destructed.load() - destructedBefore, PACKETS);
}

class BackPressureTest : public EngineTest, public ::testing::WithParamInterface<bool> {};

TEST_P(BackPressureTest, FullQueueBlocksTheProducerUntilTheConsumerLetsGo) {
    const bool releaseByUnlinking = GetParam();
    engine::Probe &source = add("source", "engine_source");
    engine::Probe &sink = add("sink", "engine_slow_sink", "source[out]");
    // The sink keeps the first packet it takes until the test lets it go.
    sink.delayUs = 0;
    sink.hold = true;
    setRunning("sink", true);
    setRunning("source", true);

    ASSERT_TRUE(eventually([&] { return sink.holding.load() && queueLength("sink") == 256; }));
    // 256 queued and one in the sink's hands; the next commit waits, however long we look.
    const int64_t blocked = source.sent.load();
    EXPECT_LE(blocked, 257);
    EXPECT_EQ(module("sink").availableDataCount(), 256);

    if (releaseByUnlinking) {
        // Released at once, while the sink still holds its packet.
        inputNode("sink").put<Config::STRING>("from", "");
        EXPECT_TRUE(eventually([&] { return source.sent.load() > blocked + 50; }));
        EXPECT_TRUE(sink.holding.load());
        sink.hold = false;
    } else {
        // The sink's stop, once its run returns, deactivates its input first: the producer goes on, and the sink
        // drops what is queued.
        setRunning("sink", false);
        sink.hold = false;
        EXPECT_TRUE(eventually([&] { return source.sent.load() > blocked + 50; }));
        ASSERT_TRUE(eventually([] { return !isRunning("sink"); }));
        EXPECT_EQ(sink.received.load(), 1);
        EXPECT_TRUE(logged(logLevel::INFO, "Stopped with 256 packet(s) (512 element(s)) of input 'in' not processed."));
    }
    ASSERT_TRUE(eventually([] { return !isRunning("sink"); }));
    EXPECT_FALSE(requested("sink"));
    EXPECT_EQ(sink.orderErrors.load(), 0);
    EXPECT_EQ(sink.gaps.load(), 0);
    EXPECT_EQ(queueLength("sink"), 0);
    EXPECT_EQ(module("sink").availableDataCount(), 0);
}

INSTANTIATE_TEST_SUITE_P(Release, BackPressureTest, ::testing::Values(false, true), [](const auto &info) {
    return info.param ? std::string("ByUnlinking") : std::string("ByStopping");
});

// A new time goes into the queues of a producer's consumers once they have taken everything it sent before, on every
// output: a consumer reading two outputs that send at different rates is told of each mark once, after the last
// packet of the earlier time on both. Here the consumer holds its first packet while the source sends a stretch and
// marks it, so that the queues hold twice as much of one output as of the other when the mark is due.
TEST_F(EngineTest, NewTimeReachesAConsumerAfterEverythingSentBeforeOnEveryOutput) {
    constexpr int64_t EVERY = 64;
    constexpr int64_t PACKETS = EVERY * 8;
    engine::Probe &source = add("source", "engine_pair_source");
    engine::Probe &sink = add("sink", "engine_dual_sink", "source[out]");
    link("sink", "source[aux]", "aux");
    source.packetLimit = PACKETS;
    source.newTimeEvery = EVERY;
    sink.newTimeEvery = EVERY;
    sink.delayUs = 0;
    sink.hold = true;
    setRunning("sink", true);
    setRunning("source", true);

    const bool stretchSent = eventually([&] { return sink.holding.load() && source.sent.load() >= EVERY; });
    sink.hold = false;
    ASSERT_TRUE(stretchSent);
    ASSERT_TRUE(eventually([&] { return sink.newTimesTold.load() == PACKETS / EVERY; }, 60s))
        << sink.newTimesTold.load();
    EXPECT_EQ(sink.newTimeErrors.load(), 0);
    EXPECT_EQ(sink.received.load(), PACKETS);
    EXPECT_EQ(sink.auxLastSeq.load(), PACKETS - 2);
    EXPECT_EQ(sink.orderErrors.load(), 0);
    EXPECT_EQ(sink.gaps.load(), 0);
    EXPECT_EQ(module("sink").availableDataCount(), 0);
}

// A lowered queueLimit stops the producer at that many queued packets, whether it came with the configuration
// (there before the input) or was written later; raising it while the producer waits lets it go on.
TEST_F(EngineTest, QueueLimitStopsTheProducerEarlier) {
    for (const bool imported : {true, false}) {
        SCOPED_TRACE(imported ? "imported" : "written");
        const std::string sourceName = imported ? "importedSource" : "writtenSource";
        const std::string sinkName = imported ? "importedSink" : "writtenSink";
        if (imported) {
            inputNode(sinkName).create<Config::INT>("queueLimit", 16, {1, 256}, Config::NORMAL, "imported");
        }
        engine::Probe &source = add(sourceName, "engine_source");
        engine::Probe &sink = add(sinkName, "engine_slow_sink", sourceName + "[out]");
        if (!imported) {
            inputNode(sinkName).put<Config::INT>("queueLimit", 16);
        }
        EXPECT_EQ(inputNode(sinkName).get<Config::INT>("queueLimit"), 16);
        EXPECT_EQ(inputNode(sinkName).get<Config::INT>("queueCapacity"), 256);
        sink.delayUs = 0;
        sink.hold = true;
        setRunning(sinkName, true);
        setRunning(sourceName, true);

        ASSERT_TRUE(eventually([&] { return sink.holding.load() && queueLength(sinkName) == 16; }));
        // 16 queued and one in the sink's hands: the producer waits there.
        const int64_t blocked = source.sent.load();
        EXPECT_LE(blocked, 17);
        EXPECT_EQ(module(sinkName).availableDataCount(), 16);

        inputNode(sinkName).put<Config::INT>("queueLimit", 256);
        ASSERT_TRUE(eventually([&] { return queueLength(sinkName) == 256; }));
        EXPECT_LE(source.sent.load(), 257);

        sink.hold = false;
        ASSERT_TRUE(eventually([&] { return source.sent.load() > 1000; }));
        removeAllModules();
        EXPECT_EQ(sink.orderErrors.load(), 0);
        EXPECT_EQ(sink.gaps.load(), 0);
    }
}

TEST_F(EngineTest, PacketEdgesOnAStoppedModule) {
    add("source", "engine_source");
    add("sink", "engine_sink");
    Module &source = module("source");
    Module &sink = module("sink");

    // Allocating twice before a commit gives the same packet; a commit while stopped keeps it pending.
    ekTypedObject *first = source.outputAllocate("out");
    source.outputCommit("out");
    EXPECT_EQ(source.outputAllocate("out"), first);

    EXPECT_EQ(sink.inputGet("in"), nullptr);
    sink.inputAdvance("");
    EXPECT_EQ(queueLength("sink"), 0);

    try {
        sink.inputDismiss("in", first);
        ADD_FAILURE() << "no error";
    } catch (const std::out_of_range &failure) {
        EXPECT_STREQ(failure.what(),
                     "Input 'in': could not find packet in list, inputDismiss() called too many times.");
    }
    EXPECT_THROW(source.outputAllocate("missing"), std::out_of_range);

    try {
        sink.inputGetInfoNode("in");
        ADD_FAILURE() << "no error";
    } catch (const std::runtime_error &failure) {
        EXPECT_STREQ(failure.what(), "Input 'in' is unconnected.");
    }
}

TEST_F(EngineTest, GatewayReachesTheModuleThroughItsModuleData) {
    add("sink", "engine_sink");
    ekModuleData data = &module("sink");

    EXPECT_FALSE(ekModuleInputIsConnected(data, "missing"));
    EXPECT_TRUE(logged(logLevel::ERROR,
                       "ekModuleInputIsConnected(): 'std::out_of_range :: Input with name 'missing' doesn't exist.'."));
    EXPECT_EQ(ekModuleOutputGetInfoNode(data, "out"), nullptr);

    EXPECT_EQ(ekTypeSystemGetInfoByIdentifier("EVTS").id, 0x45565453U);
}

// ---- Adding and removing ----

TEST_F(EngineTest, ProducerDoesNotWaitForAConsumerBlockedByAnotherSource) {
    engine::Probe &source = add("source", "engine_source");
    add("consumer", "engine_dual_sink", "source[out]");
    link("consumer", "missing[out]", "aux");
    setRunning("consumer", true);
    setRunning("source", true);

    // The consumer keeps retrying because of its second input; the source runs all the same.
    ASSERT_TRUE(eventually([&] { return source.sent.load() > 10; }));
    EXPECT_TRUE(requested("consumer"));
    EXPECT_FALSE(isRunning("consumer"));

    auto removal = std::async(std::launch::async, [] {
        removeModule("source");
        removeModule("consumer");
    });
    ASSERT_EQ(removal.wait_for(20s), std::future_status::ready) << "removeModule hangs";
    removal.get();
    EXPECT_FALSE(exists("source"));
    EXPECT_FALSE(exists("consumer"));
}

TEST_F(EngineTest, PacketsOfATypeOutliveTheModuleThatRegisteredIt) {
    engine::TypeCounters &counters = engine::testTypeCounters();
    const int64_t constructedBefore = counters.constructed.load();
    const int64_t destructedBefore = counters.destructed.load();

    add("owner", "engine_typed_source");
    engine::Probe &player = add("player", "engine_borrow_source");
    engine::Probe &sink = add("sink", "engine_any_sink", "player[out]");
    sink.delayUs = 2000;
    setRunning("sink", true);
    setRunning("player", true);
    ASSERT_TRUE(eventually([] { return queueLength("sink") > 50; }));

    // The type's owner goes while its packets are queued, handed out and pending elsewhere.
    removeModule("owner");
    EXPECT_EQ(ekTypeSystemGetInfoByIdentifier("UTST").id, 0x4E554C4CU);

    sink.delayUs = 0;
    removeAllModules();
    EXPECT_GT(player.sent.load(), 50);
    EXPECT_EQ(counters.constructed.load() - constructedBefore, counters.destructed.load() - destructedBefore);
}

TEST_F(EngineTest, QueuedPacketsOutliveTheirProducersRemoval) {
    engine::TypeCounters &counters = engine::testTypeCounters();
    const int64_t constructedBefore = counters.constructed.load();
    const int64_t destructedBefore = counters.destructed.load();

    add("producer", "engine_typed_source");
    engine::Probe &sink = add("sink", "engine_any_sink", "producer[out]");
    // The sink keeps its first packet until the test lets it go, so the queue stays full.
    sink.hold = true;
    setRunning("sink", true);
    setRunning("producer", true);
    ASSERT_TRUE(eventually([] { return queueLength("sink") == 256; }));

    // Unlinked, the sink no longer belongs to the producer, but it still holds the producer's packets; the
    // producer and its type go meanwhile.
    inputNode("sink").put<Config::STRING>("from", "");
    removeModule("producer");
    EXPECT_EQ(ekTypeSystemGetInfoByIdentifier("UTST").id, 0x4E554C4CU);
    EXPECT_GT(module("sink").availableDataCount(), 0);

    sink.hold = false;
    removeAllModules();
    EXPECT_GE(counters.constructed.load() - constructedBefore, 256);
    EXPECT_EQ(counters.constructed.load() - constructedBefore, counters.destructed.load() - destructedBefore);
}

TEST_F(EngineTest, InputsChangeOnlyOnTheModulesOwnThread) {
    add("sink", "engine_sink");
    // The module's thread runs and reads its inputs without the global lock: another thread may not change them.
    ekModuleRegisterInput(&module("sink"), "extra", "EVTS", true);
    EXPECT_TRUE(logged(logLevel::ERROR, "ekModuleRegisterInput(): 'std::logic_error :: Input 'extra': inputs change "
                                        "only before the module's thread starts or on that thread.'."));
    EXPECT_FALSE(moduleNode("sink").existsRelativeNode("inputs/extra/"));
    ekModuleRegisterInput(&module("sink"), "in", "REMOVE", false);
    EXPECT_TRUE(moduleNode("sink").existsRelativeNode("inputs/in/"));
}

TEST_F(EngineTest, AddAndRemoveReportWhatTheyDid) {
    add("source", "engine_source");
    // A second instance of a name, and a library that cannot be loaded, create nothing.
    EXPECT_FALSE(addModule("source", "engine_source", true));
    EXPECT_TRUE(exists("source"));
    EXPECT_FALSE(addModule("broken", "no_such_library", true));
    EXPECT_FALSE(exists("broken"));

    // A node under /mainloop/ that is not a module is not removed as one.
    moduleNode("plain").create<Config::BOOL>("running", false, {}, Config::NORMAL, "Not a module.");
    moduleNode("plain").create<Config::BOOL>("isRunning", false, {}, Config::NORMAL, "Not a module.");
    try {
        removeModule("plain");
        ADD_FAILURE() << "removeModule of a plain node returned";
    } catch (const std::out_of_range &error) {
        EXPECT_STREQ(error.what(), "Module 'plain' doesn't exist.");
    }
    moduleNode("plain").removeNode();
}

TEST_F(EngineTest, RemovingAModuleThatIsStartedAgainRepeatsTheStop) {
    engine::Probe &source = add("source", "engine_source");
    source.periodUs = 100;
    setRunning("source", true);
    ASSERT_TRUE(eventually([] { return isRunning("source"); }));

    // A client that keeps asking for the module to run while it is being removed.
    const Config::Node node = moduleNode("source");
    std::atomic<bool> done{false};
    std::thread client([&] {
        while (!done.load()) {
            node.put<Config::BOOL>("running", true);
            std::this_thread::sleep_for(200us);
        }
    });
    removeModule("source");
    done = true;
    client.join();

    EXPECT_FALSE(exists("source"));
    EXPECT_FALSE(Config::GLOBAL.existsNode("/mainloop/source/"));
}

} // namespace
} // namespace ek::test
