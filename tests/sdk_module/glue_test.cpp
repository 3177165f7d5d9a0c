// The module glue as the runtime sees it: the exact ERROR line for an exception in each phase
// (the reason alone, of the processing library's and the image library's exceptions too), the false
// results and the `running` writes that follow, which static steps a class without optional
// members skips, and how a new time its inputs pass reaches the module and the modules behind it.

#include "config_fixture.hpp"
#include "escaped_texts.hpp"
#include "module_harness.hpp"
#include "probe_module.hpp"

#include "ek-processing/data/event.hpp"
#include "ek-processing/exception.hpp"
#include "ek-processing/module.hpp"

#include "ek-sdk/config_node.h"
#include "ek-sdk/logged_failure.hpp"

#include <gtest/gtest.h>
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include <cstdint>
#include <functional>
#include <new>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

using ek::logLevel;
using ek::test::ModuleHarness;
using ek::test::ProbeModule;
using namespace ek::Config;

// ERROR lines of the module itself (its init, config, run and exit).
std::vector<std::string> moduleErrors(const ModuleHarness &harness) {
    std::vector<std::string> errors;
    for (const auto &entry : harness.logs()) {
        if (entry.level == logLevel::ERROR && entry.source == harness.name()) {
            errors.push_back(entry.message);
        }
    }
    return errors;
}

std::vector<std::string> runtimeErrors(const ModuleHarness &harness) {
    std::vector<std::string> errors;
    for (const auto &entry : harness.logs()) {
        if (entry.level == logLevel::ERROR && entry.source == "Runtime") {
            errors.push_back(entry.message);
        }
    }
    return errors;
}

// Arms the probe's hooks so that `action` runs in one phase: "constructor", "config", "run" or "exit".
void actIn(const std::string &phase, const std::function<void(ProbeModule &)> &action) {
    ek::test::probeHooks() = {};
    auto &hooks = ek::test::probeHooks();
    const auto when = [&phase, &action](const std::string &where) {
        return [phase, where, action](ProbeModule &module) {
            if (phase == where) {
                action(module);
            }
        };
    };
    hooks.construct = when("constructor");
    hooks.configUpdate = when("config");
    hooks.run = when("run");
    hooks.destroy = when("exit");
}

using Thrower = std::function<void()>;

struct PhaseCase {
    const char *name;
    // Where the exception is thrown: "constructor", "config", "run" or "exit".
    std::string phase;
    Thrower thrower;
    std::string line;
};

class GlueTest : public ek::test::ProbeTest {};

// The line names the reason a user can act on, never the exception's type (nor the processing library's kind).
TEST_F(GlueTest, EachPhaseReportsItsExceptionOnceAndDisablesTheModule) {
    const std::vector<PhaseCase> cases{
        {"constructorStd", "constructor", [] { throw std::runtime_error("boom"); },
         "moduleInit(): 'boom', disabling module."},
        {"constructorEk", "constructor", [] { throw ek::exceptions::RuntimeError("Camera gone."); },
         "moduleInit(): 'Camera gone.', disabling module."},
        {"constructorEkValue", "constructor", [] { throw ek::exceptions::InvalidArgument<bool>("Bad flag.", true); },
         "moduleInit(): 'Bad flag. - Error info: Value: true', disabling module."},
        {"configStd", "config", [] { throw std::invalid_argument("bad option"); },
         "moduleConfig(): 'bad option', disabling module."},
        {"configEk", "config", [] { throw ek::exceptions::LengthError("Too long."); },
         "moduleConfig(): 'Too long.', disabling module."},
        {"runStd", "run", [] { throw std::out_of_range("index"); }, "moduleRun(): 'index', disabling module."},
        {"runEk", "run", [] { throw ek::exceptions::RuntimeError("Lost sync."); },
         "moduleRun(): 'Lost sync.', disabling module."},
        {"exitStd", "exit", [] { throw std::logic_error("closing"); }, "moduleExit(): 'closing', disabling module."},
        {"exitEk", "exit", [] { throw ek::exceptions::FileWriteError("Disk full."); },
         "moduleExit(): 'Disk full.', disabling module."},
        // Only an exception without a text is named by its type.
        {"runWithoutText", "run", [] { throw std::bad_alloc(); }, "moduleRun(): 'std::bad_alloc', disabling module."},
        {"runEkWithoutText", "run", [] { throw ek::exceptions::RuntimeError(""); },
         "moduleRun(): 'RuntimeError: ', disabling module."},
        // The image library's reason, without its version, source line and function, its lines made one.
        {"runImageLibrary", "run", [] { CV_Error(cv::Error::StsBadSize, "Frames differ in size."); },
         "moduleRun(): 'Frames differ in size.', disabling module."},
        {"configImageLibraryCheck", "config",
         [] {
             cv::Mat grey;
             cv::cvtColor(cv::Mat(2, 2, CV_8UC3), grey, cv::COLOR_GRAY2BGR);
         },
         "moduleConfig(): 'Invalid number of channels in input image: 'VScn::contains(scn)' where 'scn' is 3', "
         "disabling module."},
    };

    for (const PhaseCase &phase : cases) {
        SCOPED_TRACE(phase.name);
        actIn(phase.phase, [&phase](ProbeModule &) { phase.thrower(); });

        ModuleHarness harness("glue", probeInfo());
        ek::test::EventLog runningWrites;
        harness.node().addAttributeListener(&runningWrites, &ek::test::EventLog::attributeListener);

        const bool started = harness.start();
        EXPECT_EQ(started, phase.phase != "constructor");
        harness.step();
        harness.stop();
        if (phase.phase == "exit") {
            EXPECT_FALSE(harness.isRunning());
        }

        EXPECT_EQ(moduleErrors(harness), std::vector<std::string>{phase.line});
        EXPECT_FALSE(harness.node().get<BOOL>("running"));
        EXPECT_FALSE(harness.isRunning());
        int falseWrites = 0;
        for (const std::string &event : runningWrites.events()) {
            falseWrites += (event == "MODIFIED /mainloop/glue/running=false") ? 1 : 0;
        }
        EXPECT_EQ(falseWrites, 1);
        harness.node().removeAttributeListener(&runningWrites, &ek::test::EventLog::attributeListener);
    }
}

// A module that logged why it gives up and throws a LoggedFailure keeps its reason as the last line shown, in every
// phase: the glue's own line is DEBUG, and the module is disabled all the same.
TEST_F(GlueTest, AFailureWhoseReasonWasLoggedKeepsItAsTheLastLine) {
    const std::string reason = "Calibration file 'x.xml': not found; nothing was loaded from it.";
    for (const std::string phase : {"constructor", "config", "run", "exit"}) {
        SCOPED_TRACE(phase);
        actIn(phase, [&reason](ProbeModule &module) {
            module.log.error.write(reason);
            throw ek::LoggedFailure("Could not load calibration data.");
        });

        ModuleHarness harness("explained", probeInfo());
        harness.start();
        harness.runCycles(2);
        harness.stop();

        EXPECT_EQ(moduleErrors(harness), std::vector<std::string>{reason});
        std::vector<std::string> shown;
        for (const auto &entry : harness.logs()) {
            if (entry.shown && entry.level <= logLevel::WARNING) {
                shown.push_back(entry.message);
            }
        }
        EXPECT_EQ(shown, std::vector<std::string>{reason});
        EXPECT_FALSE(harness.node().get<BOOL>("running"));
        EXPECT_FALSE(harness.isRunning());
    }
}

// What a user gave (a file name, an option's text) reaches the line that disables the module as it was given, each
// control character and byte that is not UTF-8 escaped, in every phase: a line break is neither a blank nor the start
// of a line of its own. An exception's text is a C string, which ends at its first NUL.
TEST_F(GlueTest, AFailedStartShowsEveryControlCharacterOfItsReason) {
    const std::vector<std::pair<std::string, std::string>> phases{
        {"constructor", "moduleInit"}, {"config", "moduleConfig"}, {"run", "moduleRun"}, {"exit", "moduleExit"}};
    for (const auto &[phase, entry] : phases) {
        for (const ek::test::EscapedText &text : ek::test::escapedTexts()) {
            if (text.given.find('\0') != std::string::npos) {
                continue;
            }
            SCOPED_TRACE(phase + ", " + text.what);
            actIn(phase,
                  [&text](ProbeModule &) { throw std::runtime_error("File '" + text.given + "' cannot be read. "); });

            ModuleHarness harness("escaped", probeInfo());
            harness.start();
            harness.runCycles(2);
            harness.stop();
            EXPECT_EQ(moduleErrors(harness), std::vector<std::string>{entry + "(): 'File '" + text.shown +
                                                                      "' cannot be read. ', disabling module."});
        }
    }
}

TEST_F(GlueTest, StaticInitialisationReportsTheFailingStep) {
    struct StaticCase {
        const char *name;
        std::function<void(ek::test::ProbeHooks &)> arm;
        std::string line;
    };
    const std::vector<StaticCase> cases{
        {"inputs",
         [](auto &hooks) { hooks.inputs = [](ek::InputDefinitionList &) { throw std::out_of_range("no input"); }; },
         "moduleStaticInit(): failed adding inputs, exception 'no input'."},
        {"outputs",
         [](auto &hooks) { hooks.outputs = [](ek::OutputDefinitionList &) { throw std::length_error("no output"); }; },
         "moduleStaticInit(): failed adding outputs, exception 'no output'."},
        {"relativeKey",
         [](auto &hooks) {
             hooks.options = [](ek::RuntimeConfig &config) {
                 config.add("bad node/x", ek::ConfigOption::intOption("X.", 1, 0, 2));
             };
         },
         "moduleStaticInit(): failed static config init, exception 'Invalid relative node "
         "path.'."},
    };

    for (const StaticCase &step : cases) {
        SCOPED_TRACE(step.name);
        ek::test::probeHooks() = {};
        ek::test::probeHooks().inputs = [](ek::InputDefinitionList &inputs) { inputs.addEventInput("events"); };
        step.arm(ek::test::probeHooks());

        ModuleHarness harness("static", probeInfo());
        EXPECT_FALSE(harness.staticInitSucceeded());
        // (The tree may have reported the bad path itself before.) The step's line, with the reason, stays the last
        // one shown: the runtime's own, which carries the same reason on to whoever adds the module, is DEBUG.
        const auto errors = runtimeErrors(harness);
        ASSERT_FALSE(errors.empty());
        EXPECT_EQ(errors.back(), step.line);
        const std::string reason = step.line.substr(step.line.find(", exception '") + 2);
        EXPECT_EQ(harness.logs().back().message, "moduleStaticInit(): failed, " + reason);
        EXPECT_EQ(harness.logs().back().level, logLevel::DEBUG);
        // The runtime removes what the instance had registered.
        EXPECT_TRUE(harness.inputNames().empty());
        EXPECT_FALSE(harness.start());
    }
}

// Errors inside the runtime's registration stay there: the gateway logs them and the glue goes on.
TEST_F(GlueTest, RegistrationErrorsDoNotStopStaticInitialisation) {
    ek::test::probeHooks().outputs = [](ek::OutputDefinitionList &outputs) {
        outputs.addFrameOutput("frames");
        outputs.addEventOutput("frames");
        outputs.addOutput("odd", "XYZW");
    };
    ek::test::probeHooks().options = [](ek::RuntimeConfig &config) {
        config.add("level", ek::ConfigOption::intOption("Level.", 3, 0, 9));
    };

    ModuleHarness harness("registering", probeInfo());
    EXPECT_TRUE(harness.staticInitSucceeded());
    EXPECT_EQ(harness.outputNames(), std::vector<std::string>{"frames"});
    EXPECT_EQ(runtimeErrors(harness),
              (std::vector<std::string>{
                  "ekModuleRegisterOutput(): 'std::invalid_argument :: Output with name 'frames' already exists.'.",
                  "ekModuleRegisterOutput(): 'std::out_of_range :: Type 'XYZW' not found in type system.'."}));
    EXPECT_EQ(harness.node().get<INT>("level"), 3);
}

class BareModule : public ek::ModuleBase {
public:
    static const char *initDescription() { return "Options only."; }
    static void initConfigOptions(ek::RuntimeConfig &config) {
        config.add("size", ek::ConfigOption::intOption("Size.", 4, 1, 8));
    }
    void run() override {}
};

class AdvancedModule : public ek::ModuleBase {
public:
    static const char *initDescription() { return "Registers its output late."; }
    static void initConfigOptions(ek::RuntimeConfig &) {}
    static void advancedStaticInit(ekModuleData moduleData) {
        if (fail) {
            throw std::domain_error("late");
        }
        ekModuleRegisterOutput(moduleData, "late", "EVTS");
    }
    void run() override {}

    static inline bool fail = false;
};

TEST_F(GlueTest, OptionalStaticMembersAreDetected) {
    {
        ModuleHarness bare("bare", ek::ModuleStatics<BareModule>::info);
        EXPECT_TRUE(bare.staticInitSucceeded());
        EXPECT_TRUE(bare.inputNames().empty());
        EXPECT_TRUE(bare.outputNames().empty());
        EXPECT_EQ(bare.node().get<INT>("size"), 4);
        EXPECT_TRUE(bare.start());
        // Without connected inputs the module runs every cycle.
        EXPECT_EQ(bare.runCycles(3), 3);
    }
    {
        AdvancedModule::fail = false;
        ModuleHarness advanced("advanced", ek::ModuleStatics<AdvancedModule>::info);
        EXPECT_EQ(advanced.outputNames(), std::vector<std::string>{"late"});
    }
    {
        AdvancedModule::fail = true;
        ModuleHarness advanced("advanced", ek::ModuleStatics<AdvancedModule>::info);
        EXPECT_FALSE(advanced.staticInitSucceeded());
        EXPECT_EQ(runtimeErrors(advanced).front(),
                  "moduleStaticInit(): failed advanced static init, exception 'late'.");
    }
}

TEST_F(GlueTest, TheInfoRecordDescribesTheClass) {
    const ekModuleInfoS &info = ek::ModuleStatics<BareModule>::info;
    EXPECT_EQ(info.version, 1);
    EXPECT_EQ(info.stateSize, sizeof(BareModule));
    ASSERT_NE(info.functions, nullptr);
    EXPECT_EQ(info.functions->moduleRun, &ek::ModuleStatics<BareModule>::run);
    EXPECT_NE(info.functions->moduleStaticInit, nullptr);
    EXPECT_NE(info.functions->moduleInit, nullptr);
    EXPECT_NE(info.functions->moduleConfig, nullptr);
    EXPECT_NE(info.functions->moduleExit, nullptr);
    EXPECT_TRUE(ek::ModuleStatics<BareModule>::libraryLoaded());
    EXPECT_STREQ(info.description, "Options only.");
}

TEST_F(GlueTest, AFailingRefreshKeepsLaterValuesAndSkipsConfigUpdate) {
    int configUpdates = 0;
    ek::test::probeHooks().options = [](ek::RuntimeConfig &config) {
        config.add("gone", ek::ConfigOption::intOption("Removed by the test.", 1, 0, 9));
    };
    ek::test::probeHooks().configUpdate = [&configUpdates](ProbeModule &) { configUpdates++; };

    ModuleHarness harness("refresh", probeInfo());
    ASSERT_TRUE(harness.start());
    harness.step();
    EXPECT_EQ(configUpdates, 1);

    ekConfigNodeRemoveAttribute(harness.node(), "gone", EK_CONFIG_INT);
    harness.node().put<STRING>("logLevel", "WARNING");
    harness.step();

    EXPECT_EQ(configUpdates, 1);
    EXPECT_FALSE(harness.node().get<BOOL>("running"));
    const auto errors = moduleErrors(harness);
    ASSERT_FALSE(errors.empty());
    EXPECT_EQ(errors.back().rfind("moduleConfig(): '", 0), 0U) << errors.back();
    EXPECT_EQ(errors.back().find(" :: "), std::string::npos) << errors.back();
}

// A new time that the inputs pass reaches the module once, before the run that takes the first packet after it, and
// goes on to the modules behind after everything the module made of the earlier time. A mark takes an advance of its
// own and counts as no packet.
TEST_F(GlueTest, NewTimeReachesTheModuleOnceBeforeItsDataAndGoesOnAfterWhatCameBefore) {
    std::vector<int64_t> seen;
    static constexpr int64_t ANEW = -1;
    auto &hooks = ek::test::probeHooks();
    hooks.inputs = [](ek::InputDefinitionList &inputs) {
        inputs.addEventInput("first");
        inputs.addEventInput("second");
    };
    hooks.outputs = [](ek::OutputDefinitionList &outputs) { outputs.addEventOutput("events"); };
    hooks.construct = [](ProbeModule &module) {
        module.outputs.getEventOutput("events").setup(module.inputs.getEventInput("first"));
    };
    hooks.run = [&seen](ProbeModule &module) {
        for (const char *input : {"first", "second"}) {
            const auto packet = module.inputs.getEventInput(input).getUnwrapped();
            if (packet && !packet->elements.empty()) {
                seen.push_back(packet->elements.front().timestamp);
                auto sent = module.outputs.getEventOutput("events").data();
                sent.getPacket()->elements = packet->elements;
                sent.commit();
            }
        }
    };
    hooks.timeStartsAnew = [&seen](ProbeModule &) { seen.push_back(ANEW); };

    ModuleHarness module("module", probeInfo());
    for (const char *input : {"first", "second"}) {
        ek::Config::Node camera = module.connectInput(input);
        camera.create<INT>("sizeX", 4, {4, 4}, READ_ONLY | NO_EXPORT, "Width.");
        camera.create<INT>("sizeY", 4, {4, 4}, READ_ONLY | NO_EXPORT, "Height.");
    }
    ASSERT_TRUE(module.start());

    const auto takeAll = [&module] {
        while (module.queued("first") + module.queued("second") > 0) {
            ASSERT_TRUE(module.step());
        }
    };
    module.feed("first", ek::EventPacket{{ek::Event{100, 1, 1, true}}});
    module.feed("first", ek::EventPacket{{ek::Event{110, 1, 1, true}}});
    module.feed("second", ek::EventPacket{{ek::Event{105, 2, 2, true}}});
    takeAll();
    // A producer marks its outputs once everything it sent before was taken; both inputs pass the same mark, and the
    // second one's is no news.
    constexpr uint64_t MARK = 7;
    module.feedNewTime("first", MARK);
    module.feed("first", ek::EventPacket{{ek::Event{10, 1, 1, false}}});
    module.feedNewTime("second", MARK);
    module.feed("second", ek::EventPacket{{ek::Event{15, 2, 2, false}}});
    module.feed("second", ek::EventPacket{{ek::Event{16, 2, 2, false}}});
    takeAll();

    EXPECT_EQ(seen, (std::vector<int64_t>{100, 105, 110, ANEW, 10, 15, 16}));
    const std::vector<ModuleHarness::NewTimeSent> sent = module.newTimesSent("events");
    ASSERT_EQ(sent.size(), 1U);
    EXPECT_EQ(sent[0].mark, MARK);
    EXPECT_EQ(sent[0].after, 3U);
    EXPECT_EQ(module.counters("first").packetsRead, 3U);
    EXPECT_EQ(module.counters("second").packetsRead, 3U);
    EXPECT_TRUE(module.isRunning());
}

} // namespace
