// List options of the modules that take a text outside their choices: the module uses the choice such a text stands
// for and says so in one WARNING naming the option, the text and that choice, once per change of the option, however
// many cycles and restarts run. And every list option of every module in ek_modules/, found from the module's own
// table: the texts a user gives by mistake each get one answer, also from a camera module that finds no camera to open.

#include "list_option_mistakes.hpp"
#include "module_harness.hpp"
#include "module_libraries.hpp"
#include "module_setups.hpp"
#include "stand_in_info.hpp"
#include "temporary_directory.hpp"

#include "ek-sdk/config.hpp"
#include "ek-sdk/log.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace {

using ek::test::ModuleHarness;

struct ListCase {
    const char *library;
    std::vector<const char *> inputs;
    const char *key;
    // A choice that is not the fallback, then a text outside the choices.
    const char *choice;
    const char *text;
    // What the text stands for, and the option's default, which the warning names where the two differ.
    const char *used;
    const char *defaultChoice;
    // The module reads the option only when it starts.
    bool readAtStart;
    // A directory option pointed at a scratch directory (the module writes there), or nullptr.
    const char *directoryKey = nullptr;
};

void PrintTo(const ListCase &list, std::ostream *out) {
    *out << list.library << " " << list.key;
}

const std::vector<ListCase> CASES{
    {"ek_output_file", {"output0"}, "compression", "LZ4", "gzip", "NONE", "LZ4", true, "directory"},
    {"ek_output_net_tcp_server", {"output0"}, "compression", "ZSTD", "zip", "NONE", "NONE", true},
    {"ek_accumulator", {"events"}, "decayFunction", "Linear", "Quadratic", "None", "Exponential", false},
    {"ek_frame_contrast", {"frames"}, "contrastAlgorithm", "clahe", "sharpen", "normalization", "normalization", false},
    {"ek_frame_color_calibration",
     {"frames"},
     "colorChecker",
     "MACBETH_CHECKER",
     "SPIDER",
     "SPYDER_CHECKER",
     "SPYDER_CHECKER",
     true},
    {"ek_calibration",
     {"input1"},
     "calibrationPattern",
     "circlesGrid",
     "triangles",
     "chessboard",
     "chessboard",
     false,
     "outputCalibrationDirectory"},
};

class ListChoicesTest : public ::testing::TestWithParam<ListCase> {
protected:
    size_t warnings(const ModuleHarness &module) const {
        const ListCase &list = GetParam();
        const std::string expected =
            std::string("Option '") + list.key + "': '" + list.text + "' is not one of its choices (";
        const std::string used =
            std::string("; using '") + list.used +
            ((std::string_view(list.used) == list.defaultChoice)
                 ? std::string("' instead.")
                 : std::string("' instead, the choice this option takes for any other text (its default is '") +
                       list.defaultChoice + "').");
        const std::vector<std::string> shown = module.messages(ek::logLevel::WARNING);
        return static_cast<size_t>(std::count_if(shown.begin(), shown.end(), [&](const std::string &message) {
            return message.starts_with(expected) && message.ends_with(used);
        }));
    }
};

TEST_P(ListChoicesTest, ATextOutsideTheChoicesIsItsFallbackSaidOncePerChange) {
    const ListCase &list = GetParam();
    const ek::test::TemporaryDirectory scratch("ek-list-choices");
    ModuleHarness module("listed", std::string(EK_MODULES_DIR) + "/" + list.library + ".so");
    ASSERT_TRUE(module.staticInitSucceeded());
    for (const char *input : list.inputs) {
        ek::test::describeStandIn(module.connectInput(input), 64, 48, "camera");
    }
    if (list.directoryKey != nullptr) {
        module.node().put<ek::Config::STRING>(list.directoryKey, scratch.path().string());
    }
    const ek::Config::Node node = module.node();
    const auto put = [&node, &list](const char *text) { node.put<ek::Config::STRING>(list.key, text); };

    if (list.readAtStart) {
        put(list.text);
        ASSERT_TRUE(module.start());
        module.runCycles(3);
        EXPECT_EQ(warnings(module), 1U);
        module.stop();
        // Every start reads it again, and the module has said it already: a restart changes nothing.
        ASSERT_TRUE(module.start());
        EXPECT_EQ(warnings(module), 1U);
    } else {
        ASSERT_TRUE(module.start());
        put(list.text);
        module.runCycles(3);
        EXPECT_EQ(warnings(module), 1U);
        // The same text again after a choice is another change.
        put(list.choice);
        module.runCycles(1);
        put(list.text);
        module.runCycles(3);
        EXPECT_EQ(warnings(module), 2U);
    }
    // The text stays as the client wrote it.
    EXPECT_EQ(node.get<ek::Config::STRING>(list.key), list.text);
    module.stop();
}

INSTANTIATE_TEST_SUITE_P(Modules, ListChoicesTest, ::testing::ValuesIn(CASES),
                         [](const ::testing::TestParamInfo<ListCase> &info) {
                             return std::string(info.param.library).substr(3);
                         });

class EveryListOptionTest : public ::testing::TestWithParam<std::string> {};

TEST_P(EveryListOptionTest, EachMistakenTextGetsOneAnswer) {
    const std::string library = GetParam();
    const ek::test::ModuleSetup setup = ek::test::moduleSetup(library);
    const ek::test::TemporaryDirectory scratch("ek-every-list-option");
    const auto make = [&library](const std::string &name) {
        return std::make_unique<ModuleHarness>(name, std::string(EK_MODULES_DIR) + "/" + library + ".so");
    };
    const auto prepare = [&](ModuleHarness &module) { ek::test::prepareModule(module, setup, scratch.path()); };
    const auto preferred = [&setup](const std::string &key) {
        const auto found = setup.preferred.find(key);
        return (found == setup.preferred.end()) ? std::string() : found->second;
    };
    if (setup.camera) {
        ek::test::checkEveryListOptionWithoutStarting(make, prepare, preferred);
    } else {
        ek::test::checkEveryListOption(make, prepare, preferred);
    }
}

INSTANTIATE_TEST_SUITE_P(Modules, EveryListOptionTest,
                         ::testing::ValuesIn(ek::test::moduleLibraryNames(EK_MODULES_DIR)),
                         [](const ::testing::TestParamInfo<std::string> &info) { return info.param.substr(3); });

} // namespace
