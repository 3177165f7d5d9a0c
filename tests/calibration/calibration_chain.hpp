#pragma once

// What the calibration module's end-to-end tests share: ek_calibration, named "calib", fed by a paused player one view
// at a time, each played only once it is asked for, so that no view is dropped however slow the machine; every view
// the review shows kept through the configuration client; and the calibration accepted, saved and in force.

#include "recording_chain_fixture.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <utility>
#include <vector>

class CalibrationChainTest : public ek::test::RecordingChainTest {
public:
    // The views that start the review and the calibration.
    static constexpr int VIEWS = 20;

protected:
    // ek_calibration on its inputs' sources, collecting every view it finds and saving under the default file name
    // into the home folder, with the further attributes given.
    ek::test::GraphModule calibrationModule(std::vector<std::pair<std::string, std::string>> inputs,
                                            const std::vector<ek::test::GraphModule::Attribute> &more = {}) const {
        ek::test::GraphModule module{"calib",
                                     "ek_calibration",
                                     {{"running", "bool", "true"},
                                      {"consecDetects", "int", "1"},
                                      {"minDetections", "int", std::to_string(VIEWS)},
                                      {"useDefaultFilename", "bool", "true"},
                                      {"outputCalibrationDirectory", "string", home.path().string()}},
                                     std::move(inputs)};
        module.attributes.insert(module.attributes.end(), more.begin(), more.end());
        return module;
    }

    // Plays the views 0 to VIEWS - 1 of the player's recording, view v at `position(v)`, keeps them all in the
    // review, and waits for the calibration to be accepted and saved as `saved`; then plays view VIEWS, which the
    // module takes calibrated, and stops the runtime, which must have logged no ERROR.
    void calibrateViewByView(const std::string &player, const std::function<int64_t(int)> &position,
                             const std::filesystem::path &saved) {
        constexpr int views = VIEWS;
        ASSERT_TRUE(waitForRunning({"calib"}));
        const auto play = [&](int view) {
            put("/mainloop/" + player + "/", "seek", ek::ConfigType::LONG, std::to_string(position(view)));
        };
        // The paused player shows its first window at the start, which may be the first view.
        for (int i = 0; i < views - 1; i++) {
            const std::string added = "Added point set, total number of points: " + std::to_string(i + 1);
            if (!logContains(added)) {
                play(i);
            }
            ASSERT_TRUE(waitForLog(added)) << log();
        }
        play(views - 1);
        const std::string verified =
            fmt::format("Verified {:d} new images, total good images is now {:d}.", views, views);
        ASSERT_TRUE(ek::test::waitUntil(
            [&] {
                if (logContains(verified) || !runtime->running()) {
                    return true;
                }
                if (get("/mainloop/calib/", "keep") == "false" && get("/mainloop/calib/", "discard") == "false") {
                    put("/mainloop/calib/", "keep", ek::ConfigType::BOOL, "true");
                }
                return false;
            },
            TIMEOUT));
        ASSERT_TRUE(waitForLog(verified)) << log();
        ASSERT_TRUE(waitForLog("Calibration successful with reprojection error = ")) << log();
        ASSERT_TRUE(waitForLog("Calibration file saved in: " + saved.string()));
        play(views);
        ASSERT_TRUE(ek::test::waitUntil([&] { return get("/mainloop/calib/info/", "calibrated") == "true"; }, TIMEOUT))
            << log();
        stop();
        EXPECT_TRUE(logLines(": ERROR: ").empty()) << log();
    }
};
