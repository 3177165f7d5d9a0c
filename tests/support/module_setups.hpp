#pragma once

// Test support for tests that play every module of ek_modules/ in a module harness: what a module needs to start
// besides its inputs, which are all fed by stand-ins, and the preparation of a harness by it.

#include "module_harness.hpp"
#include "stand_in_info.hpp"

#include "ek-sdk/config.hpp"

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace ek::test {

struct ModuleSetup {
    // Options to point at a scratch directory (an empty name), or at a file in it with the given name ("@sample": the
    // sample recording of the source tree).
    std::vector<std::pair<const char *, const char *>> paths;
    // By option key: the choice the slips are made of, where not every choice works on every machine.
    std::map<std::string, std::string> preferred;
    // A camera module: no camera is opened here (its `serialNumber` names none), and the start fails once its list
    // options are looked up; with a camera on the simulated bus they are played in camera_modules_tests.
    bool camera = false;
};

inline const std::map<std::string, ModuleSetup> &moduleSetups() {
    static const std::map<std::string, ModuleSetup> setups{
        {"ek_output_file", {{{"directory", ""}}, {}}},
        {"ek_calibration", {{{"outputCalibrationDirectory", ""}}, {}}},
        {"ek_video_output", {{{"fileName", "video.mkv"}}, {{"codec", "FFV1_[ffv1]"}}}},
        {"ek_image_output", {{{"directory", ""}}, {}}},
        {"ek_export_csv", {{{"fileName", "events.csv"}}, {}}},
        {"ek_input_file", {{{"file", "@sample"}}, {}}},
        {"ek_tarin", {{}, {}, true}},
        {"ek_pelgrin", {{}, {}, true}},
        {"ek_pelgrin_m", {{}, {}, true}},
        {"ek_quarl", {{}, {}, true}},
        {"ek_orlith", {{}, {}, true}},
    };
    return setups;
}

// The setup of the module library `library` ("ek_accumulator"); none for a module that needs nothing.
inline ModuleSetup moduleSetup(const std::string &library) {
    const auto known = moduleSetups().find(library);
    return (known == moduleSetups().end()) ? ModuleSetup{} : known->second;
}

// By option key, a value other than the default that the module `library` still runs with, for the options it reads
// in a syntax of its own (colours, encoder options).
inline std::map<std::string, std::string> otherValues(const std::string &library) {
    static const std::map<std::string, std::map<std::string, std::string>> values{
        {"ek_video_output", {{"codecOptions", "context:1"}}},
        {"ek_event_visualizer",
         {{"backgroundColor", "000000"}, {"negativeColor", "FF0000"}, {"positiveColor", "00FF00"}}},
        {"ek_visualizer", {{"backgroundColor", "000000"}}},
    };
    const auto found = values.find(library);
    return (found == values.end()) ? std::map<std::string, std::string>() : found->second;
}

// The text each of the setup's paths is given, by option key.
inline std::map<std::string, std::string> setupPaths(const ModuleSetup &setup, const std::filesystem::path &scratch) {
    std::map<std::string, std::string> texts;
    for (const auto &[key, file] : setup.paths) {
        texts[key] = (std::string(file) == "@sample") ? std::string(EK_SOURCE_DIR) + "/samples/tarin346.aedat4"
                                                      : (scratch / file).string();
    }
    return texts;
}

// The size of what the stand-in inputs of a prepared module describe.
constexpr int32_t STAND_IN_WIDTH = 64;
constexpr int32_t STAND_IN_HEIGHT = 48;

// The camera a stand-in input of a prepared module describes: "camera" for all, or with `separateCameras` (a stereo
// module's) "camera", "camera1", ... by the input's position.
inline std::string standInCamera(const size_t input, const bool separateCameras) {
    return (input == 0 || !separateCameras) ? std::string("camera") : "camera" + std::to_string(input);
}

// Feeds every input from a stand-in, points the setup's paths into `scratch` and, for a camera module, names a camera
// that is not there.
inline void prepareModule(ModuleHarness &module, const ModuleSetup &setup, const std::filesystem::path &scratch,
                          const bool separateCameras = false) {
    const std::vector<std::string> inputs = module.inputNames();
    for (size_t input = 0; input < inputs.size(); input++) {
        describeStandIn(module.connectInput(inputs[input]), STAND_IN_WIDTH, STAND_IN_HEIGHT,
                        standInCamera(input, separateCameras));
    }
    for (const auto &[key, text] : setupPaths(setup, scratch)) {
        module.node().put<Config::STRING>(key, text);
    }
    if (setup.camera) {
        module.node().put<Config::STRING>("serialNumber", "NoSuch");
    }
}

} // namespace ek::test
