// The harness's share of the runtime's behaviour that module tests rely on: output registration
// by "INPUT_" and "REMOVE", user types seen across modules, commits outside a running module,
// packets passed from one harness's output to another's input, and a producer's stop that stops
// its consumers.

#include "module_harness.hpp"
#include "probe_module.hpp"

#include "ek-processing/data/event.hpp"
#include "ek-processing/data/frame.hpp"
#include "ek-processing/module.hpp"

#include "ek-sdk/module.h"
#include "type_system.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <new>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

using ek::logLevel;
using ek::test::ModuleHarness;
using ek::test::ProbeModule;
using namespace ek::Config;

class HarnessTest : public ek::test::ProbeTest {};

struct Sample {
    int64_t value = 0;
};

void *constructSample(uint64_t) {
    return new (std::nothrow) Sample();
}

void destructSample(void *object) {
    delete static_cast<Sample *>(object);
}

TEST_F(HarnessTest, OutputsRegisterByAnyModulesTypeAndAreRemovedByName) {
    ModuleHarness owner("owner", probeInfo());
    ModuleHarness player("player", probeInfo());
    ekModuleData data = player.moduleData();

    ekModuleRegisterType(owner.moduleData(),
                         ekType{ModuleHarness::typeSystem().idOf("SMPL"), "SMPL", "Samples of the test.",
                                sizeof(Sample), nullptr, nullptr, &constructSample, &destructSample, nullptr, nullptr});

    ekModuleRegisterOutput(data, "copy", "INPUT_EVTS");
    ekModuleRegisterOutput(data, "longer", "INPUT_EVTSX");
    ekModuleRegisterOutput(data, "borrowed", "INPUT_SMPL");
    ekModuleRegisterOutput(data, "own", "SMPL");
    ekModuleRegisterOutput(data, "short", "INPUT_EV");
    EXPECT_EQ(player.outputNames(), (std::vector<std::string>{"borrowed", "copy", "longer"}));
    EXPECT_EQ(player.node().getRelativeNode("outputs/longer/").get<STRING>("typeIdentifier"), "EVTS");
    EXPECT_EQ(player.node().getRelativeNode("outputs/borrowed/").get<STRING>("typeIdentifier"), "SMPL");
    EXPECT_TRUE(player.contains(
        logLevel::ERROR, "ekModuleRegisterOutput(): 'std::out_of_range :: Type 'SMPL' not found in type system.'."));
    EXPECT_TRUE(
        player.contains(logLevel::ERROR,
                        "ekModuleRegisterOutput(): 'std::invalid_argument :: Identifier must be 4 characters long.'."));

    // Packets of a type another module registered are made with that type's functions.
    ekTypedObject *sample = ekModuleOutputAllocate(data, "borrowed");
    ASSERT_NE(sample, nullptr);
    static_cast<Sample *>(sample->object)->value = 5;

    ekModuleRegisterOutput(data, "copy", "REMOVE");
    ekModuleRegisterOutput(data, "gone", "REMOVE");
    EXPECT_EQ(player.outputNames(), (std::vector<std::string>{"borrowed", "longer"}));
    EXPECT_FALSE(player.node().existsRelativeNode("outputs/copy/"));
    EXPECT_TRUE(player.contains(logLevel::ERROR,
                                "ekModuleRegisterOutput(): 'std::out_of_range :: Output with name 'gone' "
                                "doesn't exist.'."));
    ekModuleRegisterOutput(data, "ALL", "REMOVE");
    EXPECT_TRUE(player.outputNames().empty());
}

TEST_F(HarnessTest, CommitsDuringInitStayPendingUntilTheModuleRuns) {
    auto &hooks = ek::test::probeHooks();
    hooks.outputs = [](ek::OutputDefinitionList &outputs) { outputs.addEventOutput("events"); };
    hooks.construct = [](ProbeModule &module) {
        const auto events = module.outputs.getEventOutput("events");
        events.createSizeAttributes(2, 2);
        events.createSourceAttribute("probe");
        auto packet = events.data();
        packet.emplace_back(ek::Event{1, 0, 0, true});
        packet.commit();
    };
    hooks.run = [](ProbeModule &module) {
        if (module.runs == 1) {
            module.outputs.getEventOutput("events").commit();
        }
    };

    ModuleHarness harness("early", probeInfo());
    ASSERT_TRUE(harness.start());
    EXPECT_TRUE(harness.hasPending("events"));
    EXPECT_TRUE(harness.committedPackets("events").empty());
    harness.step();
    const auto committed = harness.committed<ek::EventPacket>("events");
    ASSERT_EQ(committed.size(), 1U);
    EXPECT_EQ(committed.front()->elements.size(), 1U);
}

// The SDK test module draws the events of a stand-in camera into frames; a probe reads them and notes their
// timestamps.
class HarnessChainTest : public HarnessTest {
protected:
    void SetUp() override {
        HarnessTest::SetUp();
        drawer.emplace("drawer", EK_SDK_TEST_MODULE_PATH);
        ek::Config::Node camera = drawer->connectInput("events");
        camera.create<INT>("sizeX", 3, {3, 3}, READ_ONLY | NO_EXPORT, "Width.");
        camera.create<INT>("sizeY", 2, {2, 2}, READ_ONLY | NO_EXPORT, "Height.");
        camera.create<STRING>("source", "camera", {0, 8192}, READ_ONLY | NO_EXPORT, "Origin.");

        auto &hooks = ek::test::probeHooks();
        hooks.inputs = [](ek::InputDefinitionList &inputs) { inputs.addFrameInput("frames"); };
        hooks.run = [this](ProbeModule &module) {
            const auto frames = module.inputs.getFrameInput("frames");
            const auto frame = frames.data();
            if (frame) {
                EXPECT_EQ(frames.getOriginDescription(), "camera");
                EXPECT_EQ(frame->image.cols, 3);
                timestamps.push_back(frame->timestamp);
            }
        };
        viewer.emplace("viewer", probeInfo());
        viewer->connectInput("frames", *drawer, "frames");
    }

    void TearDown() override {
        viewer.reset();
        drawer.reset();
        HarnessTest::TearDown();
    }

    void feedTwoPackets() {
        drawer->feed("events", ek::EventPacket{{ek::Event{10, 1, 1, true}}});
        drawer->feed("events", ek::EventPacket{{ek::Event{20, 2, 0, false}}});
    }

    std::optional<ModuleHarness> drawer;
    std::optional<ModuleHarness> viewer;
    std::vector<int64_t> timestamps;
};

TEST_F(HarnessChainTest, PacketsFlowFromOneModulesOutputToAnothers) {
    EXPECT_EQ(viewer->node().getRelativeNode("inputs/frames/").get<STRING>("from"), "drawer[frames]");

    // The consumer waits for its producer to run.
    EXPECT_FALSE(viewer->start());
    ASSERT_TRUE(drawer->start());
    ASSERT_TRUE(viewer->start());

    feedTwoPackets();
    drawer->runCycles(2);
    EXPECT_EQ(viewer->queued("frames"), 2U);
    viewer->runCycles(3);
    EXPECT_EQ(timestamps, (std::vector<int64_t>{10, 20}));

    viewer->stop();
    EXPECT_EQ(viewer->counters("frames").gets, viewer->counters("frames").dismissals);
}

// What a stop drops is counted as ek-runtime counts it: packets of data and their elements; a mark of a new time
// still queued is none.
TEST_F(HarnessChainTest, StopCountsWhatItDropsAsTheRuntimeDoes) {
    ASSERT_TRUE(drawer->start());
    drawer->feed("events", ek::EventPacket{{ek::Event{10, 1, 1, true}, ek::Event{11, 2, 1, false}}});
    drawer->feedNewTime("events", 7);
    drawer->feed("events", ek::EventPacket{{ek::Event{5, 2, 0, false}}});
    drawer->stop();
    EXPECT_FALSE(drawer->isRunning());
    EXPECT_EQ(drawer->messages(logLevel::INFO),
              (std::vector<std::string>{"Stopped with 2 packet(s) (3 element(s)) of input 'events' not processed."}));
}

// As in the runtime: a producer's stop stops its running consumers first, which drain what they have queued; they
// keep wanting to run and start again once the producer runs again. The producer, asked to stop, drops what is queued
// for it.
TEST_F(HarnessChainTest, StoppingAProducerStopsItsConsumersWhichStartAgainWithIt) {
    ASSERT_TRUE(drawer->start());
    ASSERT_TRUE(viewer->start());

    feedTwoPackets();
    drawer->step();
    ASSERT_EQ(viewer->queued("frames"), 1U);
    drawer->stop();
    EXPECT_FALSE(drawer->isRunning());
    EXPECT_FALSE(viewer->isRunning());
    EXPECT_TRUE(viewer->node().get<BOOL>("running"));
    // The drawer dropped its second packet; the viewer drained the first.
    EXPECT_EQ(timestamps, (std::vector<int64_t>{10}));
    EXPECT_EQ(viewer->queued("frames"), 0U);
    EXPECT_TRUE(
        drawer->contains(logLevel::INFO, "Stopped with 1 packet(s) (1 element(s)) of input 'events' not processed."));
    EXPECT_FALSE(viewer->contains(logLevel::INFO, "Stopped with "));

    viewer->clearLogs();
    EXPECT_FALSE(viewer->step());
    EXPECT_FALSE(viewer->isRunning());
    const std::vector<ek::test::HarnessLogEntry> logs = viewer->logs();
    ASSERT_EQ(logs.size(), 1U);
    EXPECT_EQ(logs[0].level, logLevel::DEBUG);
    EXPECT_EQ(logs[0].message, "moduleInit(): 'Input 'frames': required module 'drawer' is not running. Please start "
                               "it first!', trying again automatically.");
    ASSERT_TRUE(drawer->start());
    viewer->step();
    EXPECT_TRUE(viewer->isRunning());
}

// The first run after a start may come in a cycle or in the drain of a stop that the producer's end forces before any
// cycle: either way the module has its options before it. A module whose options fail then takes none of its backlog.
// A client's stop before any cycle runs nothing: the backlog is dropped, and the options are not asked for.
TEST_F(HarnessChainTest, OptionsReachTheModuleBeforeItsFirstRunHoweverItComes) {
    struct Case {
        std::string name;
        std::function<void()> firstRun;
        bool configFails;
        std::vector<std::string> calls;
    };
    const std::vector<std::string> applied{"config", "run", "run"};
    const std::vector<Case> cases{
        {"cycles", [&] { viewer->runCycles(2); }, false, applied},
        {"client's stop", [&] { viewer->stop(); }, false, {}},
        {"producer's stop", [&] { drawer->stop(); }, false, applied},
        {"client's stop, failing options", [&] { viewer->stop(); }, true, {}},
        {"producer's stop, failing options", [&] { drawer->stop(); }, true, {"config"}},
    };

    std::vector<std::string> calls;
    bool configFails = false;
    // Named in the refusal: the module says a text once across its restarts, and each case's is its own.
    std::string caseName;
    auto &hooks = ek::test::probeHooks();
    hooks.configUpdate = [&](ProbeModule &) {
        calls.emplace_back("config");
        if (configFails) {
            throw std::runtime_error("options refused in " + caseName);
        }
    };
    hooks.run = [&calls, noteTimestamp = hooks.run](ProbeModule &module) {
        calls.emplace_back("run");
        noteTimestamp(module);
    };

    for (const Case &test : cases) {
        SCOPED_TRACE(test.name);
        calls.clear();
        timestamps.clear();
        configFails = test.configFails;
        caseName = test.name;
        ASSERT_TRUE(drawer->start());
        ASSERT_TRUE(viewer->start());
        feedTwoPackets();
        drawer->runCycles(2);
        ASSERT_EQ(viewer->queued("frames"), 2U);

        test.firstRun();
        viewer->stop();
        drawer->stop();
        EXPECT_EQ(calls, test.calls);
        const bool ran = std::count(test.calls.begin(), test.calls.end(), "run") > 0;
        EXPECT_EQ(timestamps, (ran ? std::vector<int64_t>{10, 20} : std::vector<int64_t>()));
        EXPECT_EQ(viewer->queued("frames"), 0U);
        EXPECT_EQ(viewer->counters("frames").gets, viewer->counters("frames").dismissals);
        const bool configured = !test.calls.empty();
        EXPECT_EQ(viewer->contains(logLevel::ERROR,
                                   "moduleConfig(): 'options refused in " + test.name + "', disabling module."),
                  test.configFails && configured);
        viewer->clearLogs();
    }
}

} // namespace
