// Every kind of frame a recording can carry through the undistortion and the stereo rectification of frames: each
// resamples it or skips it saying so once, and goes on; stopped with large frames queued, each finishes the one in hand
// and drops the rest.

#include "rectification_fixture.hpp"

#include "frame_kinds.hpp"
#include "temporary_directory.hpp"

#include "ek-sdk/config.hpp"

#include <gtest/gtest.h>

#include <array>
#include <string>
#include <vector>

namespace {

using ek::test::ModuleHarness;
using namespace ek::Config;

// Each module with a calibration of the area its input declares, written into `directory`.
std::vector<ek::test::FrameTaker> rectificationTakers(const ek::test::TemporaryDirectory &directory) {
    return {
        {"undistortion", EK_UNDISTORT_MODULE, "frames",
         [&](ModuleHarness &module, cv::Size area) {
             ek::test::describeCamera(module.connectInput("frames"), area, "camera");
             const std::string path = (directory.path() / "camera.xml").string();
             ek::test::writeCameraFile(path, "camera", ek::test::pinholeCamera(area));
             module.node().put<STRING>("calibrationFile", path);
         }},
        {"stereo rectification", EK_STEREO_RECTIFICATION_FRAMES_MODULE, "camera0",
         [&](ModuleHarness &module, cv::Size area) {
             const std::array<std::string, 2> cameras{"left", "right"};
             ek::test::describeCamera(module.connectInput("camera0"), area, cameras[0]);
             ek::test::describeCamera(module.connectInput("camera1"), area, cameras[1]);
             const std::string path = (directory.path() / "stereo.xml").string();
             ek::test::writeStereoFile(path, cameras, ek::test::stereoRig(area));
             module.node().put<STRING>("calibrationFile", path);
         }},
    };
}

TEST(RectificationFrameKindsTest, EveryKindIsResampledOrSkippedAndTheModuleGoesOn) {
    const ek::test::TemporaryDirectory directory("ek-frame-kinds");
    for (const ek::test::FrameTaker &taker : rectificationTakers(directory)) {
        ek::test::expectEveryFrameKindTaken(taker);
    }
}

TEST(RectificationFrameKindsTest, StopEndsWithTheFrameInHand) {
    const ek::test::TemporaryDirectory directory("ek-frame-kinds");
    for (const ek::test::FrameTaker &taker : rectificationTakers(directory)) {
        ek::test::expectStopDropsQueuedFrames(taker);
    }
}

} // namespace
