// The test module library built with the module settings: what it exports, its options as the
// runtime publishes them, events in and frames out, rate-limited statistics, and the glue's
// reports from inside a loaded library.

#include "module_harness.hpp"

#include "ek-processing/data/event.hpp"
#include "ek-processing/data/frame.hpp"

#include "ek-sdk/config_node.h"

#include <dlfcn.h>
#include <gtest/gtest.h>
#include <opencv2/core.hpp>

#include <cstdio>
#include <filesystem>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

namespace {

using ek::Event;
using ek::EventPacket;
using ek::logLevel;
using ek::test::ModuleHarness;
using namespace ek::Config;

// The library's defined dynamic symbols, mangled.
std::vector<std::string> exportedSymbols(const std::string &library) {
    // Each nm line reads address, kind, name, so "0000000000001139 T ekModuleGetHooks" contributes
    // "ekModuleGetHooks". If nm itself fails, the list just stays empty, which
    // expectOnlyModuleExports rejects.
    std::vector<std::string> symbols;
    const std::string command = "nm -D --defined-only '" + library + "'";
    // The deleter closes the pipe on every return path; unique_ptr doesn't call it for a null
    // pointer, so a failed popen needs no special care.
    std::unique_ptr<FILE, int (*)(FILE *)> pipe(popen(command.c_str(), "r"), &pclose);
    if (pipe == nullptr) {
        ADD_FAILURE() << "cannot run nm";
        return symbols;
    }
    char line[4096];
    while (std::fgets(line, sizeof(line), pipe.get()) != nullptr) {
        std::istringstream fields(line);
        std::string address, kind, name;
        fields >> address >> kind >> name;
        symbols.push_back(name);
    }
    return symbols;
}

// What cmake/module.map lets out: the two entry points and the type information of ek::exceptions, so that
// other libraries catch what this one throws. Nothing else, vtables included, unless the map grows on purpose.
void expectOnlyModuleExports(const std::string &library) {
    SCOPED_TRACE(library);
    const auto symbols = exportedSymbols(library);
    ASSERT_FALSE(symbols.empty());
    // Only ekModuleGetInfo170 is required. ekModuleGetHooks is tolerated below but its absence
    // goes unnoticed.
    bool entry = false;
    for (const std::string &symbol : symbols) {
        if (symbol == "ekModuleGetInfo170") {
            entry = true;
            continue;
        }
        if (symbol == "ekModuleGetHooks") {
            continue;
        }
        // Under the Itanium C++ ABI _ZTI marks a type information object and _ZTS its name string,
        // and names carry their length: 2ek, 10exceptions. rfind with position 0 matches at the
        // start only, so a vtable, _ZTVN2ek10exceptions..., fails the check.
        const bool exceptionType =
            symbol.rfind("_ZTIN2ek10exceptions", 0) == 0 || symbol.rfind("_ZTSN2ek10exceptions", 0) == 0;
        EXPECT_TRUE(exceptionType) << symbol;
    }
    EXPECT_TRUE(entry);
}

// Every product module keeps its statics (such as a device layer's log map) to itself.
TEST(ModuleLibraryTest, EveryLibraryInTheModulesFolderExportsOnlyTheModuleInterface) {
    // Collected before checking, so that an empty folder fails the test instead of passing with
    // nothing checked. The extension must be exactly ".so"; a name such as "x.so.1" has the
    // extension ".1" and is passed over.
    std::vector<std::filesystem::path> libraries;
    for (const auto &entry : std::filesystem::directory_iterator(EK_MODULES_OUTPUT_DIR)) {
        if (entry.path().extension() == ".so") {
            libraries.push_back(entry.path());
        }
    }
    ASSERT_FALSE(libraries.empty()) << EK_MODULES_OUTPUT_DIR;
    for (const auto &library : libraries) {
        expectOnlyModuleExports(library.string());
    }
}

TEST(ModuleLibraryTest, ExportsTheEntryAndTheExceptionTypesOnly) {
    expectOnlyModuleExports(EK_SDK_TEST_MODULE_PATH);

    // RTLD_NOW resolves every function at load time, so a missing symbol shows up here with
    // dlerror's text rather than at a later call. RTLD_LOCAL keeps the library's symbols out of
    // the lookups of libraries loaded afterwards.
    void *library = dlopen(EK_SDK_TEST_MODULE_PATH, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(library, nullptr) << dlerror();
    const auto getInfo = reinterpret_cast<ekModuleGetInfo170Function>(dlsym(library, "ekModuleGetInfo170"));
    ASSERT_NE(getInfo, nullptr);
    // Compares addresses: repeated calls must hand out the same description, not a new one each
    // time.
    EXPECT_EQ(getInfo(), getInfo());
    EXPECT_EQ(getInfo()->version, 1);
    EXPECT_STREQ(getInfo()->description, "Draws events into frames; test module of the module SDK.");
    // Has to come after the last use of getInfo and its strings, because the code and the literals
    // live in the mapped library.
    dlclose(library);
}

// Gives each test its own harness on the test library, with an input whose node describes a 6 by 4
// source. The module is loaded and statically initialised but not started, so a test can still
// change options before it calls start().
class TestModuleTest : public ::testing::Test {
protected:
    void SetUp() override {
        module = std::make_unique<ModuleHarness>("sdkTest", EK_SDK_TEST_MODULE_PATH);
        // A fatal failure here keeps the test body from running, so the tests can rely on a loaded
        // module.
        ASSERT_TRUE(module->staticInitSucceeded());
        camera = module->connectInput("events");
        // Equal lower and upper bounds leave 6 as the only value in range; sizeY does the same
        // with 4.
        camera.create<INT>("sizeX", 6, {6, 6}, READ_ONLY | NO_EXPORT, "Width.");
        camera.create<INT>("sizeY", 4, {4, 4}, READ_ONLY | NO_EXPORT, "Height.");
        camera.create<STRING>("source", "camera 1", {0, 8192}, READ_ONLY | NO_EXPORT, "Origin.");
    }

    static EventPacket events(std::vector<Event> elements) { return EventPacket{std::move(elements)}; }

    std::unique_ptr<ModuleHarness> module;
    Node camera;
};

TEST_F(TestModuleTest, PublishesItsOptionsBeforeItRuns) {
    // No start() in this test: everything read below must already come from static initialisation.
    const Node node = module->node();
    const auto flags = [&node](const char *key, ekConfigAttributeType type) {
        return ekConfigNodeGetAttributeFlags(node, key, type);
    };
    EXPECT_TRUE(node.get<BOOL>("drawEvents"));
    EXPECT_EQ(flags("drawing", EK_CONFIG_BOOL), READ_ONLY | NO_EXPORT);
    EXPECT_EQ(node.get<STRING>("_clearButton"), "Clear");
    EXPECT_EQ(node.get<INT>("brightness"), 255);
    EXPECT_EQ(node.get<STRING>("_polarityListOptions"), "both,on,off");
    EXPECT_EQ(node.get<STRING>("palette"), "grey");
    EXPECT_EQ(node.get<STRING>("_paletteListOptionsMulti"), "grey,heat");
    EXPECT_EQ(node.get<STRING>("_replayFileFileChooser"), "OPEN:aedat4");
    EXPECT_EQ(node.get<STRING>("_snapshotFileFileChooser"), "SAVE:png");
    EXPECT_EQ(node.get<STRING>("_outputDirectoryFileChooser"), "DIRECTORY");
    EXPECT_EQ(node.get<STRING>("_exposureUnit"), "us");
    EXPECT_EQ(node.get<STRING>("_priorityAttributes"), "drawEvents,polarity");
    // A nested option's priority entry sits on its own group node and is named relative to it:
    // "packets", not "statistics/packets".
    const Node statistics = node.getRelativeNode("statistics/");
    EXPECT_EQ(statistics.get<STRING>("_priorityAttributes"), "packets");
    EXPECT_EQ(ekConfigNodeGetAttributeFlags(statistics, "packets", EK_CONFIG_LONG), READ_ONLY | NO_EXPORT);

    EXPECT_EQ(module->inputNames(), std::vector<std::string>{"events"});
    EXPECT_EQ(module->outputNames(), std::vector<std::string>{"frames"});
    EXPECT_EQ(node.getRelativeNode("outputs/frames/").get<STRING>("typeIdentifier"), "FRME");
}

TEST_F(TestModuleTest, DrawsEventsIntoFramesOfTheInputsSize) {
    ASSERT_TRUE(module->start());
    EXPECT_EQ(module->outputInfoNode("frames").get<STRING>("source"), "camera 1");
    EXPECT_EQ(module->outputInfoNode("frames").get<INT>("sizeX"), 6);

    // The first two events hit opposite corners of the 6 by 4 image. The third, at 9,9, lies
    // outside and must be dropped without harm, which leaves two non-zero pixels.
    module->feed("events", events({{100, 0, 0, true}, {101, 5, 3, false}, {102, 9, 9, true}}));
    // An empty packet still takes up a run, hence 2 runs out of 3 cycles, but it must not produce
    // a frame, hence one frame.
    module->feed("events", events({}));
    EXPECT_EQ(module->runCycles(3), 2);

    const auto frames = module->committed<ek::Frame>("frames");
    ASSERT_EQ(frames.size(), 1U);
    const cv::Mat &image = frames.front()->image;
    EXPECT_EQ(image.cols, 6);
    EXPECT_EQ(image.rows, 4);
    EXPECT_EQ(cv::countNonZero(image), 2);
    // cv::Mat is indexed by row, then column, so the event at x 5, y 3 is read at (3, 5).
    EXPECT_EQ(image.at<uint8_t>(3, 5), 255);
    EXPECT_EQ(frames.front()->timestamp, 100);
    EXPECT_EQ(frames.front()->source, ek::FrameSource::ACCUMULATION);
    EXPECT_FALSE(module->node().get<BOOL>("drawing"));
}

TEST_F(TestModuleTest, StatisticsAreWrittenAboutOncePerSecondAndCompletedAtTheStop) {
    ASSERT_TRUE(module->start());
    for (int i = 0; i < 5; i++) {
        module->feed("events", events({{i, 1, 1, true}}));
    }
    EXPECT_EQ(module->runCycles(5), 5);

    const Node statistics = module->node().getRelativeNode("statistics/");
    // Only the first change went through within the second.
    EXPECT_EQ(statistics.get<LONG>("packets"), 1);
    // The stop writes the totals the rate limit held back, so the final values can only be read
    // after it.
    module->stop();
    EXPECT_EQ(statistics.get<LONG>("packets"), 5);
    EXPECT_EQ(statistics.get<LONG>("events"), 5);
    // Every packet taken from the input must also have been given back by the time the module has
    // stopped.
    EXPECT_EQ(module->counters("events").gets, module->counters("events").dismissals);
}

TEST_F(TestModuleTest, ReportsFromInsideTheLibraryNameTheReason) {
    struct Case {
        const char *failIn;
        const char *failWith;
        std::string line;
    };
    // Each case runs the same start, step and stop, and fails at the stage that failIn selects.
    // The expected line is the same for both exception kinds.
    for (const Case &test :
         std::vector<Case>{{"run", "ek", "moduleRun(): 'Failing on request.', disabling module."},
                           {"run", "std", "moduleRun(): 'Failing on request.', disabling module."},
                           {"constructor", "ek", "moduleInit(): 'Failing on request.', disabling module."},
                           {"exit", "std", "moduleExit(): 'Failing on request.', disabling module."}}) {
        SCOPED_TRACE(std::string(test.failIn) + " " + test.failWith);
        // The harness is shared by all cases and both "run" cases expect the same line, so an old
        // log would satisfy the second one.
        module->clearLogs();
        module->node().put<STRING>("failIn", test.failIn);
        module->node().put<STRING>("failWith", test.failWith);
        module->feed("events", events({{1, 1, 1, true}}));
        // The result is not asserted, since the constructor case is meant to fail here.
        module->start();
        module->step();
        module->stop();
        EXPECT_TRUE(module->contains(logLevel::ERROR, test.line));
        EXPECT_FALSE(module->node().get<BOOL>("running"));
        EXPECT_FALSE(module->isRunning());
    }
}

TEST_F(TestModuleTest, ARestartLoadsWhatClientsChangedMeanwhile) {
    ASSERT_TRUE(module->start());
    module->feed("events", events({{1, 0, 0, true}, {2, 1, 0, false}}));
    module->step();
    module->stop();

    // Written while the module is stopped, so only the next start can bring these values in.
    module->node().put<STRING>("polarity", "off");
    module->node().put<INT>("brightness", 9);
    ASSERT_TRUE(module->start());
    module->feed("events", events({{3, 0, 0, true}, {4, 1, 0, false}}));
    module->step();

    // The harness keeps committed frames across the restart, so index 0 is from the first run and
    // index 1 from the second.
    const auto frames = module->committed<ek::Frame>("frames");
    ASSERT_EQ(frames.size(), 2U);
    EXPECT_EQ(frames[0]->image.at<uint8_t>(0, 0), 255);
    // With polarity "off" the positive event at x 0 is left out, while the negative one at x 1 is
    // drawn with the new brightness, 9.
    EXPECT_EQ(frames[1]->image.at<uint8_t>(0, 0), 0);
    EXPECT_EQ(frames[1]->image.at<uint8_t>(0, 1), 9);
}

} // namespace
