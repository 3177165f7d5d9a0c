// One fault, one line, whatever restarts the module: a looping player stops and starts every module behind it on
// every pass, and a module that has a text outside the choices of a list option, or an output target it cannot write,
// says so in at most two lines for twenty passes (the line, and its count summed up when the module goes), not once
// per pass. Both kinds of fault are found from every module's own attributes (the choices of its list options, the
// file choosers of the files and folders it writes), so that a module or an option added later is played too. A module
// that such a fault disables, asked to run again with nothing changed, is a change of state and not a repeat: it says
// so every time.

#include "list_option_mistakes.hpp"
#include "module_harness.hpp"
#include "module_libraries.hpp"
#include "module_targets.hpp"
#include "stand_in_info.hpp"
#include "synthetic_recording.hpp"
#include "temporary_directory.hpp"

#include "ek-processing/data/event.hpp"
#include "ek-processing/data/frame.hpp"

#include "ek-sdk/config.hpp"
#include "ek-sdk/log.hpp"

#include <gtest/gtest.h>
#include <opencv2/core.hpp>

#include <algorithm>
#include <cstddef>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace {

using ek::test::HarnessLogEntry;
using ek::test::ModuleHarness;
using ek::test::moduleLibraryPath;
using ek::test::placeIn;
using ek::test::Target;
using ek::test::targetsOf;

constexpr int PASSES = 20;
// Steps of the player per pass before the test gives up: a pass takes a handful.
constexpr int STEPS_PER_PASS_LIMIT = 200;
constexpr const char *OUTSIDE_CHOICES = "no such choice";
// Steps after a start within which a fault of the configuration disables a module: its start, or its first
// packets, find it.
constexpr int STEPS_TO_DISABLE = 20;

// Held still: no summary comes from the time a slow machine takes.
int64_t stillClock() noexcept {
    return 0;
}

// The recording played in a loop: one window of events and a BGR frame, the least that gives every module's input
// data of its type, so that a pass costs little more than the restarts it makes.
const std::string &loopedRecording() {
    static const ek::test::TemporaryDirectory folder("ek-said-once-recording");
    static const std::string path = [] {
        constexpr int16_t WIDTH = 64;
        constexpr int16_t HEIGHT = 48;
        ek::test::SyntheticRecording recording(
            folder.path(), "looped", ek::CompressionType::NONE,
            {{0, "events", "EVTS", WIDTH, HEIGHT}, {1, "frames", "FRME", WIDTH, HEIGHT}});
        ek::EventPacket events;
        for (int16_t i = 0; i < 32; i++) {
            events.elements.push_back({i * 100, static_cast<int16_t>(i * 2), static_cast<int16_t>(i), i % 2 == 0, {}});
        }
        recording.add(0, ek::test::systemType("EVTS"), &events);
        ek::Frame frame;
        frame.source = ek::FrameSource::SENSOR;
        frame.image = cv::Mat(HEIGHT, WIDTH, CV_8UC3, cv::Scalar(40, 120, 200));
        recording.add(1, ek::test::systemType("FRME"), &frame);
        return recording.close().string();
    }();
    return path;
}

// The WARNING and ERROR lines that name `text`, with their count.
std::vector<std::string> problemsNaming(const std::vector<HarnessLogEntry> &lines, std::string_view text) {
    std::vector<std::string> found;
    for (const HarnessLogEntry &line : lines) {
        if (line.level <= ek::logLevel::WARNING && line.message.find(text) != std::string::npos) {
            found.push_back(line.message);
        }
    }
    return found;
}

// The sample played in a loop, and the module under test behind it, its inputs read from the player's outputs of
// their types (an input of any type reads the events).
class LoopedChain {
public:
    LoopedChain(const std::string &library, const std::filesystem::path &workingFolder) {
        player_ = std::make_unique<ModuleHarness>("looper", moduleLibraryPath(EK_MODULES_DIR, "ek_input_file"));
        const ek::Config::Node node = player_->node();
        node.put<ek::Config::STRING>("file", loopedRecording());
        node.put<ek::Config::BOOL>("loop", true);
        node.put<ek::Config::LONG>("timeDelay", 0);
        if (library == "ek_input_file") {
            return;
        }
        module_ = std::make_unique<ModuleHarness>("looped", moduleLibraryPath(EK_MODULES_DIR, library));
        std::map<std::string, std::string> outputByType;
        for (const std::string &output : player_->outputNames()) {
            outputByType.emplace(
                player_->node().getRelativeNode("outputs/" + output + "/").get<ek::Config::STRING>("typeIdentifier"),
                output);
        }
        for (const std::string &input : module_->inputNames()) {
            const std::string type =
                module_->node().getRelativeNode("inputs/" + input + "/").get<ek::Config::STRING>("typeIdentifier");
            const auto found = outputByType.find(type);
            module_->connectInput(input, *player_, (found == outputByType.end()) ? "events" : found->second);
        }
        for (const Target &target : targetsOf(module_->node())) {
            module_->node().put<ek::Config::STRING>(target.key, placeIn(workingFolder, target));
        }
    }

    // The module under test: the player itself for its own options.
    ModuleHarness &module() { return module_ ? *module_ : *player_; }

    // Plays `count` passes (fewer when the module under test is the player and its fault keeps it from playing) and
    // removes both modules; every line of the module under test, its removal's included, and of the player when
    // `withPlayer`. `saved`, when given, receives what the runtime's save would write of the modules before they go.
    std::vector<HarnessLogEntry> play(const int count = PASSES, std::string *saved = nullptr,
                                      const bool withPlayer = false) {
        std::vector<HarnessLogEntry> lines;
        std::vector<HarnessLogEntry> playerLines;
        module().keepLogsAfterRemoval(&lines);
        if (withPlayer && module_) {
            player_->keepLogsAfterRemoval(&playerLines);
        }
        player_->start();
        if (module_) {
            module_->start();
        }
        for (int step = 0; step < count * STEPS_PER_PASS_LIMIT && passes() < count; step++) {
            player_->step();
            if (module_) {
                module_->runCycles(2);
            }
            if (!player_->isRunning() && !player_->node().get<ek::Config::BOOL>("running")) {
                break;
            }
        }
        EXPECT_EQ(passes(), count) << "the player loops: " << player_->lastProblem();
        if (saved != nullptr) {
            *saved = ek::Config::GLOBAL.getNode("/mainloop/").exportSubTreeToXMLString(false);
        }
        // The consumer goes first, as the runtime removes modules.
        module_.reset();
        player_.reset();
        lines.insert(lines.end(), playerLines.begin(), playerLines.end());
        return lines;
    }

    // Asks the module under test to run `times` times, as a client does, with nothing else changed; each time the
    // problem lines naming `text` that came with its disabling. Null when the fault does not disable the module (it
    // reports it and goes on, or stops for another reason, at the end of its file).
    // The lines of the first time are counted from line `firstFrom` of the module's log, when given (the lines that
    // making the fault gave).
    std::optional<std::vector<std::vector<std::string>>> disablings(const int times, std::string_view text,
                                                                    const std::optional<size_t> firstFrom = {}) {
        std::vector<std::vector<std::string>> said;
        // The player under test is started below, once a time.
        if (module_) {
            player_->start();
        }
        for (int time = 0; time < times; time++) {
            const size_t before = (time == 0 && firstFrom) ? *firstFrom : module().logs().size();
            module().start();
            for (int step = 0; step < STEPS_TO_DISABLE && module().node().get<ek::Config::BOOL>("running"); step++) {
                player_->step();
                if (module_) {
                    module_->runCycles(1);
                }
            }
            if (module().node().get<ek::Config::BOOL>("running") || !module().failed()) {
                return std::nullopt;
            }
            const std::vector<HarnessLogEntry> lines = module().logs();
            said.push_back(problemsNaming({lines.begin() + static_cast<std::ptrdiff_t>(before), lines.end()}, text));
        }
        return said;
    }

private:
    int passes() const {
        const std::vector<std::string> info = player_->messages(ek::logLevel::INFO);
        return static_cast<int>(std::count(info.begin(), info.end(), "Loop mode set, starting playback again."));
    }

    std::unique_ptr<ModuleHarness> player_;
    std::unique_ptr<ModuleHarness> module_;
};

std::string joined(const std::vector<std::string> &lines) {
    std::string text;
    for (const std::string &line : lines) {
        text += "\n  " + line;
    }
    return text;
}

// Cameras are sources: nothing plays into them.
bool isSource(const std::string &library) {
    static const std::vector<std::string> cameras{"ek_tarin", "ek_pelgrin", "ek_pelgrin_m", "ek_quarl", "ek_orlith"};
    return std::find(cameras.begin(), cameras.end(), library) != cameras.end();
}

class SaidOnceBehindALoopTest : public ::testing::TestWithParam<std::string> {
protected:
    void SetUp() override { ModuleHarness::setSummaryClock(&stillClock); }
    void TearDown() override { ModuleHarness::setSummaryClock(nullptr); }
};

TEST_P(SaidOnceBehindALoopTest, EachListOptionOutsideItsChoices) {
    const std::string library = GetParam();
    if (isSource(library)) {
        GTEST_SKIP() << "a source: nothing plays into it";
    }
    const ek::test::TemporaryDirectory scratch("ek-said-once");
    std::vector<ek::test::ListOption> options;
    {
        const ModuleHarness probe("probe", moduleLibraryPath(EK_MODULES_DIR, library));
        options = ek::test::listOptionsOf(probe.node());
    }
    for (const ek::test::ListOption &option : options) {
        SCOPED_TRACE(library + " " + option.key);
        LoopedChain chain(library, scratch.path());
        const auto [node, key] = ek::test::attributeOf(chain.module(), option);
        node.put<ek::Config::STRING>(key, OUTSIDE_CHOICES);
        const std::vector<std::string> said =
            problemsNaming(chain.play(), "Option '" + option.key + "': '" + OUTSIDE_CHOICES + "'");
        EXPECT_GE(said.size(), 1U) << "the option is read";
        EXPECT_LE(said.size(), 2U) << "one line and its count, not one a pass:" << joined(said);
    }
}

TEST_P(SaidOnceBehindALoopTest, EachOutputTargetThatCannotBeWritten) {
    const std::string library = GetParam();
    if (isSource(library)) {
        GTEST_SKIP() << "a source: nothing plays into it";
    }
    const ek::test::TemporaryDirectory scratch("ek-said-once");
    std::vector<Target> targets;
    {
        const ModuleHarness probe("probe", moduleLibraryPath(EK_MODULES_DIR, library));
        targets = targetsOf(probe.node());
    }
    // A plain file where a folder of the target would have to be.
    const std::filesystem::path plainFile = scratch.path() / "plain";
    std::ofstream(plainFile) << "not a folder";
    for (const Target &target : targets) {
        SCOPED_TRACE(library + " " + target.key);
        LoopedChain chain(library, scratch.path());
        chain.module().node().put<ek::Config::STRING>(target.key, placeIn(plainFile, target));
        const std::vector<HarnessLogEntry> lines = chain.play();
        const std::vector<std::string> said = problemsNaming(lines, plainFile.string());
        EXPECT_GE(said.size(), 1U) << "the target is refused, naming it";
        // A refusal may take a line for what failed and one for what the module does about it; each is said once.
        std::map<std::string, size_t> byText;
        for (const std::string &line : said) {
            byText[line.substr(0, line.find(" (repeated "))]++;
        }
        EXPECT_LE(byText.size(), 2U) << joined(said);
        for (const auto &[text, count] : byText) {
            EXPECT_LE(count, 2U) << "one line and its count, not one a pass:" << joined(said);
        }
    }
}

// A fault of a module's configuration: what it is, how it is made, and what its lines name.
struct ConfigurationFault {
    std::string what;
    std::function<void(ModuleHarness &module)> make;
    std::string named;
};

// The faults of the module's configuration that a test causes cheaply, found from its attributes: each list option
// given a text outside its choices, each file or folder it writes placed under a plain file, and with `filesRead` each
// file it reads missing or a folder (which a module of two inputs, both played from one recording here, may not reach:
// it refuses one camera on both first). Made inside `scratch`.
std::vector<ConfigurationFault> configurationFaults(const std::string &library, const std::filesystem::path &scratch,
                                                    const bool filesRead) {
    const std::filesystem::path plainFile = scratch / "plain";
    std::ofstream(plainFile) << "not a folder";
    const std::filesystem::path folder = scratch / "a-folder";
    std::filesystem::create_directories(folder);
    const std::filesystem::path missing = scratch / "missing.file";

    std::vector<ConfigurationFault> faults;
    const ModuleHarness probe("probe", moduleLibraryPath(EK_MODULES_DIR, library));
    for (const ek::test::ListOption &option : ek::test::listOptionsOf(probe.node())) {
        faults.push_back({option.key + " outside its choices",
                          [option](ModuleHarness &module) {
                              const auto [node, key] = ek::test::attributeOf(module, option);
                              node.put<ek::Config::STRING>(key, OUTSIDE_CHOICES);
                          },
                          "Option '" + option.key + "': '" + OUTSIDE_CHOICES + "'"});
    }
    const auto putting = [](const std::string &key, const std::string &value) {
        return [key, value](ModuleHarness &module) { module.node().put<ek::Config::STRING>(key, value); };
    };
    for (const Target &target : targetsOf(probe.node())) {
        faults.push_back(
            {target.key + " under a plain file", putting(target.key, placeIn(plainFile, target)), plainFile.string()});
    }
    for (const Target &source : filesRead ? ek::test::sourcesOf(probe.node()) : std::vector<Target>{}) {
        const std::string &key = source.key;
        faults.push_back({key + " missing", putting(key, missing.string()), missing.string()});
        faults.push_back({key + " a folder", putting(key, folder.string()), folder.string()});
    }
    return faults;
}

// A module disabled for a fault of its configuration (a text outside a list option's choices, a target it cannot
// write), and asked to run again with nothing changed, is disabled again: a change of its state,
// which it says every time, pointing at the first, not a repeat it only counts.
TEST_P(SaidOnceBehindALoopTest, EachDisablingIsSaid) {
    const std::string library = GetParam();
    if (isSource(library)) {
        GTEST_SKIP() << "a source: nothing plays into it";
    }
    constexpr int TIMES = 3;
    const ek::test::TemporaryDirectory scratch("ek-said-once");
    for (const ConfigurationFault &fault : configurationFaults(library, scratch.path(), false)) {
        SCOPED_TRACE(library + " " + fault.what);
        LoopedChain chain(library, scratch.path());
        fault.make(chain.module());
        const auto said = chain.disablings(TIMES, fault.named);
        if (!said) {
            continue;
        }
        for (size_t time = 0; time < said->size(); time++) {
            SCOPED_TRACE(time);
            ASSERT_FALSE((*said)[time].empty()) << "a disabling without a line";
            const bool pointing = std::any_of((*said)[time].begin(), (*said)[time].end(), [](const std::string &line) {
                return line.find(" (said first at ") != std::string::npos;
            });
            EXPECT_EQ(pointing, time > 0) << joined((*said)[time]);
        }
    }
}

// The lines of one start that are not summaries of repeats.
size_t linesBesideSummaries(const std::vector<std::string> &lines) {
    return static_cast<size_t>(std::count_if(lines.begin(), lines.end(), [](const std::string &line) {
        return line.find(" (repeated ") == std::string::npos;
    }));
}

// Every fault a test causes cheaply, made once, disables the module at each of several starts with one line each
// time: the module's own reason, or the disabling line that gives it, never both (a reason the module said is not
// repeated by the line that disables it), and neither said twice (configurationFaults).
TEST_P(SaidOnceBehindALoopTest, EachFaultIsOneLineAtEachStart) {
    const std::string library = GetParam();
    if (isSource(library)) {
        GTEST_SKIP() << "a source: nothing plays into it (ACameraThatIsNotThereIsOneLineAtEachStart)";
    }
    constexpr int STARTS = 5;
    const ek::test::TemporaryDirectory scratch("ek-said-once");
    for (const ConfigurationFault &fault : configurationFaults(library, scratch.path(), true)) {
        SCOPED_TRACE(library + " " + fault.what);
        LoopedChain chain(library, scratch.path());
        const size_t from = chain.module().logs().size();
        fault.make(chain.module());
        // Every problem of the module counts: a second line about the fault need not name what the first named.
        const auto said = chain.disablings(STARTS, "", from);
        if (!said) {
            continue;
        }
        for (size_t start = 0; start < said->size(); start++) {
            SCOPED_TRACE("start " + std::to_string(start + 1));
            EXPECT_GE(linesBesideSummaries((*said)[start]), 1U) << "a disabling without a line";
            EXPECT_LE(linesBesideSummaries((*said)[start]), 1U) << "one line a fault:" << joined((*said)[start]);
        }
    }
}

// A file to read that is missing or a folder, given in the configuration the module is created with (as a `--config`
// file gives it): the static initialisation that looks at it already says why, and each start that fails for it is one
// line, not that reason and a disabling line repeating it.
// One test over every module: few modules read files, and a test of its own for each would mostly start and skip.
TEST(SaidOnceAtEachStartTest, AFileToReadGivenAtCreationIsOneLineAtEachStart) {
    constexpr int STARTS = 3;
    const ek::test::TemporaryDirectory scratch("ek-said-once");
    const std::filesystem::path folder = scratch.path() / "a-folder";
    std::filesystem::create_directories(folder);
    std::vector<std::pair<std::string, std::string>> filesRead;
    for (const std::string &library : ek::test::moduleLibraryNames(EK_MODULES_DIR)) {
        const ModuleHarness probe("probe", moduleLibraryPath(EK_MODULES_DIR, library));
        for (const Target &source : ek::test::sourcesOf(probe.node())) {
            filesRead.emplace_back(library, source.key);
        }
    }
    EXPECT_FALSE(filesRead.empty());
    for (const auto &[library, key] : filesRead) {
        for (const std::filesystem::path &file : {scratch.path() / "missing.file", folder}) {
            SCOPED_TRACE(library + " " + key + " " + file.string());
            ASSERT_TRUE(ek::Config::GLOBAL.getNode("/").importSubTreeFromXMLString(
                "<ek version=\"2.0\"><node name=\"\" path=\"/\"><node name=\"mainloop\" path=\"/mainloop/\">"
                "<node name=\"given\" path=\"/mainloop/given/\"><attr key=\"" +
                    key + "\" type=\"string\">" + file.string() + "</attr></node></node></node></ek>",
                false));
            ModuleHarness module("given", moduleLibraryPath(EK_MODULES_DIR, library));
            // Stand-ins of cameras of their own, so that a module of two inputs reaches its file.
            for (const std::string &input : module.inputNames()) {
                ek::test::describeStandIn(module.connectInput(input), 64, 48, "camera-" + input);
            }
            for (int start = 0; start < STARTS; start++) {
                SCOPED_TRACE("start " + std::to_string(start + 1));
                const size_t before = (start == 0) ? 0 : module.logs().size();
                if (module.start()) {
                    break;
                }
                const std::vector<HarnessLogEntry> lines = module.logs();
                const std::vector<std::string> said =
                    problemsNaming({lines.begin() + static_cast<std::ptrdiff_t>(before), lines.end()}, "");
                EXPECT_EQ(linesBesideSummaries(said), 1U) << joined(said);
            }
        }
    }
}

// A camera started where there is none: one line at each start.
TEST(SaidOnceAtEachStartTest, ACameraThatIsNotThereIsOneLineAtEachStart) {
    constexpr int STARTS = 5;
    for (const std::string &library : ek::test::moduleLibraryNames(EK_MODULES_DIR)) {
        if (!isSource(library)) {
            continue;
        }
        SCOPED_TRACE(library);
        ModuleHarness camera("camera", moduleLibraryPath(EK_MODULES_DIR, library));
        for (int start = 0; start < STARTS; start++) {
            SCOPED_TRACE("start " + std::to_string(start + 1));
            const size_t before = camera.logs().size();
            EXPECT_FALSE(camera.start());
            const std::vector<HarnessLogEntry> lines = camera.logs();
            const std::vector<std::string> said =
                problemsNaming({lines.begin() + static_cast<std::ptrdiff_t>(before), lines.end()}, "");
            EXPECT_EQ(linesBesideSummaries(said), 1U) << joined(said);
        }
    }
}

// A key of a configuration file that names no option (a slip of case) is told once the module has declared its
// options, at its first start, naming the node and the key: once, however often the player restarts the module.
TEST(MisspeltOptionTest, IsToldOnceTheModuleHasDeclaredItsOptions) {
    const ek::test::TemporaryDirectory scratch("ek-said-once");
    ASSERT_TRUE(ek::Config::GLOBAL.getNode("/").importSubTreeFromXMLString(
        "<ek version=\"2.0\"><node name=\"\" path=\"/\"><node name=\"mainloop\" path=\"/mainloop/\">"
        "<node name=\"looped\" path=\"/mainloop/looped/\"><attr key=\"accumulationtime\" type=\"int\">5000</attr>"
        "</node></node></node></ek>",
        false));
    LoopedChain chain("ek_accumulator", scratch.path());
    const std::string told =
        "Configuration import: attribute 'accumulationtime' of '/mainloop/looped/' names no option "
        "of the module, so its value '5000' is not used (did you mean 'accumulationTime'?).";
    EXPECT_TRUE(problemsNaming(chain.module().logs(), "accumulationtime").empty()) << "not before it has declared them";
    EXPECT_EQ(problemsNaming(chain.play(3), "accumulationtime"), std::vector<std::string>{told});
}

// Every node the system makes itself (the modules' options, the runtime's attributes of inputs and outputs, the
// copies a recorder or a server makes of what the player describes) is no key of a user's: no module, started without
// a configuration file and again from the configuration saved of it, has a configuration key reported as unused, and
// neither does the player in front of it.
TEST_P(SaidOnceBehindALoopTest, NothingTheSystemWroteIsReportedAsAnUnusedKey) {
    const std::string library = GetParam();
    if (isSource(library)) {
        GTEST_SKIP() << "a source: nothing plays into it";
    }
    const ek::test::TemporaryDirectory scratch("ek-said-once");
    const auto reported = [](const std::vector<HarnessLogEntry> &lines) {
        std::vector<std::string> found = problemsNaming(lines, "Configuration import:");
        const std::vector<std::string> outputs = problemsNaming(lines, "ekModuleRegisterOutput");
        found.insert(found.end(), outputs.begin(), outputs.end());
        return found;
    };
    std::string saved;
    {
        SCOPED_TRACE(library + " without a configuration file");
        LoopedChain chain(library, scratch.path());
        const std::vector<std::string> found = reported(chain.play(3, &saved, true));
        EXPECT_TRUE(found.empty()) << joined(found);
    }
    {
        SCOPED_TRACE(library + " from the configuration saved of it");
        ASSERT_TRUE(ek::Config::GLOBAL.getNode("/mainloop/").importSubTreeFromXMLString(saved, true)) << saved;
        LoopedChain chain(library, scratch.path());
        const std::vector<std::string> found = reported(chain.play(3, nullptr, true));
        EXPECT_TRUE(found.empty()) << joined(found);
    }
}

INSTANTIATE_TEST_SUITE_P(Modules, SaidOnceBehindALoopTest,
                         ::testing::ValuesIn(ek::test::moduleLibraryNames(EK_MODULES_DIR)),
                         [](const ::testing::TestParamInfo<std::string> &info) { return info.param.substr(3); });

} // namespace
