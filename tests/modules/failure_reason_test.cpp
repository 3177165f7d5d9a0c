// A module that fails on a configuration it cannot use says why in the last line it leaves: the reason, not a
// library's text ("stol", "stoi", an OpenCV assertion) and not a fixed line after a reason logged before it. Each case
// is a product module of ek_modules/ with a configuration that fails it.

#include "module_harness.hpp"
#include "stand_in_info.hpp"
#include "temporary_directory.hpp"

#include "ek-sdk/config.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace {

using ek::test::ModuleHarness;
using namespace ek::Config;

struct FailingConfiguration {
    const char *library;
    std::vector<const char *> inputs;
    // The option that fails the module, and its value.
    const char *option;
    std::string value;
    // The last line shown at WARNING or ERROR: exactly this, or (when `prefix`) starting with it.
    std::string line;
    bool prefix = false;
};

TEST(FailureReason, TheLastLineOfAFailedModuleCarriesTheReason) {
    const ek::test::TemporaryDirectory scratch("ek-failure-reason");
    const std::string missing = (scratch.path() / "missing.xml").string();
    const std::vector<FailingConfiguration> cases{
        {"ek_eksnoisefilter",
         {"events"},
         "hotPixelList",
         "abc,def",
         "moduleConfig(): 'Option hotPixelList: cannot read 'abc' in the entry 'abc,def' as a "
         "coordinate (not a number).', disabling module."},
        {"ek_eksnoisefilter",
         {"events"},
         "hotPixelList",
         "cam0:1,2|3,99999999999",
         "moduleConfig(): 'Option hotPixelList: cannot read '99999999999' in the entry "
         "'3,99999999999' as a coordinate (a number from -2147483648 to 2147483647 is needed).', disabling module."},
        {"ek_event_visualizer",
         {"events"},
         "positiveColor",
         "GGGGGG",
         "moduleConfig(): 'Option positiveColor: cannot read 'GGGGGG' as a colour (six "
         "hexadecimal digits RRGGBB are needed).', disabling module."},
        {"ek_event_visualizer",
         {"events"},
         "backgroundColor",
         " +-xyz",
         "moduleConfig(): 'Option backgroundColor: cannot read ' +-xyz' as a colour (six "
         "hexadecimal digits RRGGBB are needed).', disabling module."},
        {"ek_undistort",
         {"events"},
         "calibrationFile",
         missing,
         "Impossible to load the camera calibration file: " + missing + ": no such file."},
        {"ek_stereo_rectification_events",
         {"camera0", "camera1"},
         "calibrationFile",
         missing,
         "Impossible to load the stereo calibration file: " + missing + ": no such file."},
    };

    for (const FailingConfiguration &failing : cases) {
        SCOPED_TRACE(std::string(failing.library) + " " + failing.option + "=" + failing.value);
        ModuleHarness module("failing", std::string(EK_MODULES_DIR) + "/" + failing.library + ".so");
        int camera = 0;
        for (const char *input : failing.inputs) {
            ek::test::describeStandIn(module.connectInput(input), 40, 30, "cam" + std::to_string(camera++));
        }
        ASSERT_TRUE(module.node().put<STRING>(failing.option, failing.value));
        module.start();
        module.runCycles(2);

        EXPECT_FALSE(module.node().get<BOOL>("running"));
        EXPECT_FALSE(module.isRunning());
        const std::string last = module.lastProblem();
        if (failing.prefix) {
            EXPECT_EQ(last.rfind(failing.line, 0), 0U) << last;
        } else {
            EXPECT_EQ(last, failing.line);
        }
        for (const char *libraryText : {"stol", "stoi", "stod", "OpenCV(", "Could not load calibration data."}) {
            EXPECT_EQ(last.find(libraryText), std::string::npos) << last;
        }
    }
}

} // namespace
