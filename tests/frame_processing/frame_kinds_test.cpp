// Every kind of frame a recording can carry through the contrast, histogram and colour calibration modules, the
// latter passing frames, searching them for a chart, and correcting them with its built-in calibration: each
// processes it, passes it on or skips it saying so once, and goes on; stopped with large frames queued, each finishes
// the one in hand and drops the rest.

#include "frame_kinds.hpp"

#include "ek-sdk/config.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace {

using ek::test::FrameTaker;
using ek::test::ModuleHarness;
using namespace ek::Config;

std::vector<FrameTaker> frameProcessingTakers() {
    return {
        {"contrast", EK_FRAME_CONTRAST_MODULE, "frames"},
        {"histogram", EK_FRAME_HISTOGRAM_MODULE, "frames"},
        {"colour calibration", EK_FRAME_COLOR_CALIBRATION_MODULE, "frames"},
        {"chart search",
         EK_FRAME_COLOR_CALIBRATION_MODULE,
         "frames",
         nullptr,
         {"addColorChecker"},
         // The press searched this kind's frame: a colour frame of the whole area, never one of another type.
         [](ModuleHarness &module, const ek::test::FrameKind &kind) {
             const bool searched = module.contains(ek::logLevel::WARNING, "No color checker found in the frame.");
             EXPECT_TRUE(!searched || kind.frame.image.empty() || kind.frame.image.type() == CV_8UC3);
             EXPECT_TRUE(searched || kind.name != "CV_8UC3");
         }},
        {"colour correction",
         EK_FRAME_COLOR_CALIBRATION_MODULE,
         "frames",
         [](ModuleHarness &module, cv::Size area) {
             ek::test::describeStandIn(module.connectInput("frames"), area.width, area.height, "camera");
             module.node().put<BOOL>("openTarin", true);
         },
         {},
         // No frame switches the correction off.
         [](ModuleHarness &module, const ek::test::FrameKind &) {
             EXPECT_TRUE(module.node().get<BOOL>("runColorCorrection"));
         }},
    };
}

TEST(FrameKindsTest, EveryFrameModuleProcessesOrSkipsEveryKindAndGoesOn) {
    for (const FrameTaker &taker : frameProcessingTakers()) {
        ek::test::expectEveryFrameKindTaken(taker);
    }
}

TEST(FrameKindsTest, EveryFrameModuleStopsAfterTheFrameInHand) {
    for (const FrameTaker &taker : frameProcessingTakers()) {
        ek::test::expectStopDropsQueuedFrames(taker);
    }
}

} // namespace
