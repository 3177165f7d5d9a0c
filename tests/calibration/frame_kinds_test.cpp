// Every kind of frame a recording can carry through the lens calibration, of one camera and of a stereo pair: each is
// searched for the pattern or skipped saying so once, and the module goes on; stopped with large frames queued, it
// finishes the one in hand and drops the rest.

#include "frame_kinds.hpp"
#include "temporary_directory.hpp"

#include "ek-sdk/config.hpp"
#include "ek-sdk/log.hpp"

#include <gtest/gtest.h>
#include <opencv2/core.hpp>

#include <string>
#include <vector>

namespace {

using ek::test::ModuleHarness;
using namespace ek::Config;

// One camera and a stereo pair, saving into `directory`.
std::vector<ek::test::FrameTaker> calibrationTakers(const ek::test::TemporaryDirectory &directory) {
    const auto cameras = [&](int count) {
        return [&directory, count](ModuleHarness &module, cv::Size area) {
            for (int camera = 1; camera <= count; camera++) {
                ek::test::describeStandIn(module.connectInput("input" + std::to_string(camera)), area.width,
                                          area.height, "camera" + std::to_string(camera));
            }
            module.node().put<STRING>("outputCalibrationDirectory", directory.path().string());
        };
    };
    // A frame the grey conversion cannot take is said, not dropped silently.
    const auto saidWhenNotSearched = [](ModuleHarness &module, const ek::test::FrameKind &kind) {
        const cv::Mat &image = kind.frame.image;
        if (!image.empty() && (image.depth() != CV_8U || image.channels() == 2)) {
            EXPECT_TRUE(module.contains(ek::logLevel::WARNING, " skipped: this module takes 8-bit unsigned images of "
                                                               "1, 3 or 4 channels"));
        }
    };
    return {
        {"one camera", EK_CALIBRATION_MODULE, "input1", cameras(1), {}, saidWhenNotSearched},
        {"stereo pair", EK_CALIBRATION_MODULE, "input2", cameras(2), {}, saidWhenNotSearched},
    };
}

TEST(CalibrationFrameKindsTest, EveryKindIsSearchedOrSkippedAndTheModuleGoesOn) {
    const ek::test::TemporaryDirectory directory("ek-frame-kinds");
    for (const ek::test::FrameTaker &taker : calibrationTakers(directory)) {
        ek::test::expectEveryFrameKindTaken(taker);
    }
}

TEST(CalibrationFrameKindsTest, StopEndsWithTheFrameInHand) {
    const ek::test::TemporaryDirectory directory("ek-frame-kinds");
    for (const ek::test::FrameTaker &taker : calibrationTakers(directory)) {
        ek::test::expectStopDropsQueuedFrames(taker);
    }
}

} // namespace
