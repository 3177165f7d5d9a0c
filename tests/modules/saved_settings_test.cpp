// What a save writes of a module is what the tree holds, in every state of the module: each module of ek_modules/,
// every one of its settings given a value other than its default, is saved stopped, running, failed and stopped again,
// and the save loaded into a tree of its own holds below the module's node what the tree held; loaded as the next
// start's configuration file, before the module exists, it gives the module every setting again, and a save then holds
// them too. A camera module has no camera to open here (its start fails); with a camera on the simulated bus,
// camera_modules_tests saves it running, unplugged and without its camera.

#include "module_harness.hpp"
#include "module_libraries.hpp"
#include "module_setups.hpp"
#include "rectification_fixture.hpp"
#include "saved_settings.hpp"
#include "temporary_directory.hpp"

#include "ek-sdk/config.hpp"
#include "ek-sdk/config_xml.h"
#include "ek-sdk/module.h"

#include <gtest/gtest.h>
#include <opencv2/core/types.hpp>

#include <filesystem>
#include <memory>
#include <set>
#include <string>
#include <vector>

namespace {

using ek::test::ModuleHarness;

// Modules that do not run here with every setting changed: they fail at the start, and are saved failed. The cameras
// find no camera, the visualizer no display, and the converter no recording under its changed `file`.
const std::set<std::string> STARTS_FAIL_HERE{"ek_tarin",  "ek_pelgrin",    "ek_pelgrin_m", "ek_quarl",
                                             "ek_orlith", "ek_visualizer", "ek_converter"};

// The whole play for one module library ("ek_accumulator").
void saveHoldsEverySetting(const std::string &library) {
    const ek::test::ModuleSetup setup = ek::test::moduleSetup(library);
    const ek::test::TemporaryDirectory scratch("ek-saved-settings");
    const std::filesystem::path file = scratch.path() / "saved.xml";
    const auto made = [&library] {
        return std::make_unique<ModuleHarness>("saved", std::string(EK_MODULES_DIR) + "/" + library + ".so");
    };
    std::unique_ptr<ModuleHarness> harness = made();
    ModuleHarness &module = *harness;
    ASSERT_TRUE(module.staticInitSucceeded());
    const bool stereo = library.find("stereo") != std::string::npos;
    ek::test::prepareModule(module, setup, scratch.path(), stereo);

    ek::test::SettingValues values;
    for (const auto &[key, text] : ek::test::setupPaths(setup, scratch.path())) {
        values.kept.insert(key);
    }
    if (setup.camera) {
        values.kept.insert("serialNumber");
    }
    for (const auto &[key, choice] : setup.preferred) {
        values.texts[key] = choice;
    }
    values.texts.merge(ek::test::otherValues(library));
    // A calibration of the stand-ins' cameras in place of the one the home directory would hold.
    if (module.node().exists<ek::Config::STRING>("calibrationFile")) {
        const std::filesystem::path calibration = scratch.path() / "calibration.xml";
        const cv::Size size(ek::test::STAND_IN_WIDTH, ek::test::STAND_IN_HEIGHT);
        if (stereo) {
            ek::test::writeStereoFile(calibration, {ek::test::standInCamera(0, true), ek::test::standInCamera(1, true)},
                                      ek::test::stereoRig(size));
        } else {
            ek::test::writeCameraFile(calibration, ek::test::standInCamera(0, false), ek::test::pinholeCamera(size));
        }
        values.texts["calibrationFile"] = calibration.string();
    }
    const std::set<std::string> declared = ek::test::settingsOf(module.node());
    const std::vector<std::string> settings = ek::test::changeEverySetting(module.node(), values);
    ek::test::expectSaveHolds(module.node(), file, settings, "stopped");

    const bool started = module.start();
    EXPECT_EQ(started, !STARTS_FAIL_HERE.contains(library)) << module.lastProblem();
    if (started) {
        module.runCycles(2);
        ek::test::expectSaveHolds(module.node(), file, settings, "running");
        ekModuleFailed(module.moduleData(), "Failed for the test.");
        module.step();
        ASSERT_FALSE(module.isRunning());
    }
    ASSERT_TRUE(module.failed());
    ek::test::expectSaveHolds(module.node(), file, settings, "failed");
    module.stop();
    ek::test::expectSaveHolds(module.node(), file, settings, "stopped after a start");
    ek::test::expectSettingsKept(module.node(), declared, "after a stop");

    // The save as the configuration file of the next start: loaded before the module exists, which then declares its
    // options over what the file gave.
    harness.reset();
    ASSERT_TRUE(ekConfigNodeImportSubTreeFromXML(ek::Config::GLOBAL.getNode("/"), file.c_str(), true));
    const std::filesystem::path again = scratch.path() / "again.xml";
    ModuleHarness loaded("saved", std::string(EK_MODULES_DIR) + "/" + library + ".so");
    ek::test::expectFileValuesHeld(loaded.node(), file, settings);
    ek::test::expectSaveHolds(loaded.node(), again, settings, "loaded from a file");
}

// All modules in one process: a process of its own for each would cost more than its saves.
TEST(SavedSettingsTest, TheSaveHoldsEverySettingOfEveryModuleInEveryState) {
    for (const std::string &library : ek::test::moduleLibraryNames(EK_MODULES_DIR)) {
        SCOPED_TRACE(library);
        saveHoldsEverySetting(library);
    }
}

} // namespace
