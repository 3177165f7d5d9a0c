// Every kind of frame a recording can carry through the crop-and-scale and flip-and-rotate modules, with the options
// that change what their calls take: each transforms it or skips it saying so once, and goes on; stopped with large
// frames queued, each finishes the one in hand and drops the rest.

#include "frame_kinds.hpp"

#include "ek-sdk/config.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace {

using ek::test::FrameTaker;
using ek::test::ModuleHarness;
using namespace ek::Config;

// The frames input of a camera of the area, then the options.
template <typename Options>
auto cameraWith(Options options) {
    return [options](ModuleHarness &module, cv::Size area) {
        ek::test::describeStandIn(module.connectInput("frames"), area.width, area.height, "camera");
        options(module.node());
    };
}

// Each module with the options that change what its calls take.
std::vector<FrameTaker> geometryFrameTakers() {
    return {
        {"crop", EK_CROP_SCALE_MODULE, "frames", cameraWith([](const Node &node) { node.put<INT>("cropOffsetX", 8); })},
        {"crop and resize", EK_CROP_SCALE_MODULE, "frames", cameraWith([](const Node &node) {
             node.put<BOOL>("resize", true);
             node.put<INT>("resizeWidth", 20);
         })},
        {"flip", EK_FLIP_ROTATE_MODULE, "frames",
         cameraWith([](const Node &node) { node.put<BOOL>("frameFlipVertically", true); })},
        {"turn", EK_FLIP_ROTATE_MODULE, "frames",
         cameraWith([](const Node &node) { node.put<FLOAT>("degreeOfRotation", 90.0f); })},
    };
}

TEST(FrameKindsTest, EveryGeometryModuleTransformsOrSkipsEveryKindAndGoesOn) {
    for (const FrameTaker &taker : geometryFrameTakers()) {
        ek::test::expectEveryFrameKindTaken(taker);
    }
}

TEST(FrameKindsTest, EveryGeometryModuleStopsAfterTheFrameInHand) {
    for (const FrameTaker &taker : geometryFrameTakers()) {
        ek::test::expectStopDropsQueuedFrames(taker);
    }
}

} // namespace
