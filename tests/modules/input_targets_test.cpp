// Every module that reads a file a user names (an option whose file chooser opens, found from each module of
// ek_modules/ so that one added later is played too) meets each kind of target that is no readable regular file:
// nothing, a folder, a named pipe (whose open for reading would wait for a writer), a socket, a link to nothing, a
// file without read permission. Its own first line about the file names the file and what stands there, and it is
// the only one of its own (the runtime's line about a failed start is not the module's).

#include "input_targets.hpp"
#include "module_harness.hpp"
#include "module_libraries.hpp"
#include "module_targets.hpp"
#include "stand_in_info.hpp"
#include "temporary_directory.hpp"

#include "ek-sdk/config.hpp"
#include "ek-sdk/log.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

namespace {

using ek::test::HarnessLogEntry;
using ek::test::ModuleHarness;

// How a module comes to read the file of an option: the inputs it needs connected (stand-ins of cameras named apart)
// and, for a file read on a button rather than at the start, that button.
struct Reader {
    std::string library;
    std::string option;
    std::vector<std::string> inputs;
    std::string button;
};

const std::vector<Reader> &readers() {
    static const std::vector<Reader> all{
        {"ek_calibration", "input1CalibrationFile", {"input1", "input2"}, ""},
        {"ek_calibration", "input2CalibrationFile", {"input1", "input2"}, ""},
        {"ek_calibration", "inputStereoCalibrationFile", {"input1", "input2"}, ""},
        {"ek_converter", "file", {}, ""},
        {"ek_frame_color_calibration", "fileIn", {"frames"}, "open"},
        {"ek_input_file", "file", {}, ""},
        {"ek_stereo_rectification_events", "calibrationFile", {"camera0", "camera1"}, ""},
        {"ek_stereo_rectification_frames", "calibrationFile", {"camera0", "camera1"}, ""},
        {"ek_undistort", "calibrationFile", {"events"}, ""},
    };
    return all;
}

TEST(InputTargets, EveryReadingModuleNamesWhatStandsWhereItsFileShouldBe) {
    const ek::test::TemporaryDirectory scratch("ek-input-targets");
    // The readers above are those the modules declare.
    std::vector<std::pair<std::string, std::string>> declared;
    std::vector<std::pair<std::string, std::string>> known;
    for (const std::string &library : ek::test::moduleLibraryNames(EK_MODULES_DIR)) {
        const ModuleHarness probe("probe", ek::test::moduleLibraryPath(EK_MODULES_DIR, library));
        for (const ek::test::Target &source : ek::test::sourcesOf(probe.node())) {
            declared.emplace_back(library, source.key);
        }
    }
    for (const Reader &reader : readers()) {
        known.emplace_back(reader.library, reader.option);
    }
    std::sort(declared.begin(), declared.end());
    EXPECT_EQ(declared, known) << "a module reads a file the table of readers does not name";

    int made = 0;
    for (const Reader &reader : readers()) {
        std::string extension;
        {
            const ModuleHarness probe("probe", ek::test::moduleLibraryPath(EK_MODULES_DIR, reader.library));
            for (const ek::test::Target &source : ek::test::sourcesOf(probe.node())) {
                if (source.key == reader.option) {
                    extension = source.extension.empty() ? "" : "." + source.extension;
                }
            }
        }
        for (const ek::test::InputTarget &target : ek::test::wrongInputTargets()) {
            if (!target.applies) {
                continue;
            }
            SCOPED_TRACE(reader.library + " " + reader.option + ": " + target.name);
            const std::filesystem::path path = scratch.path() / ("target-" + std::to_string(made++) + extension);
            if (target.make) {
                target.make(path);
            }
            ModuleHarness module("reader", ek::test::moduleLibraryPath(EK_MODULES_DIR, reader.library));
            for (size_t input = 0; input < reader.inputs.size(); input++) {
                ek::test::describeStandIn(module.connectInput(reader.inputs[input]), 40, 30,
                                          "cam" + std::to_string(input));
            }
            module.node().put<ek::Config::STRING>(reader.option, path.string());
            module.start();
            if (!reader.button.empty()) {
                module.node().put<ek::Config::BOOL>(reader.button, true);
            }
            module.runCycles(2);

            std::vector<std::string> own;
            for (const HarnessLogEntry &line : module.logs()) {
                if (line.level <= ek::logLevel::WARNING && line.message.find(path.string()) != std::string::npos &&
                    !line.message.starts_with("moduleInit(): ")) {
                    own.push_back(line.message);
                }
            }
            ASSERT_EQ(own.size(), 1U) << testing::PrintToString(own);
            // A missing file may also be said in the system's own words.
            const bool named = own.front().find(target.reason) != std::string::npos ||
                               (target.name == "missing" && own.front().find("does not exist") != std::string::npos);
            EXPECT_TRUE(named) << own.front();
        }
    }
}

} // namespace
