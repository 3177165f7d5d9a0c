// Every kind of frame a recording can carry through the video file and live stream modules: each frame is encoded, or
// skipped, said once, and the module goes on with the next one.

#include "rtp_receiver.hpp"

#include "frame_kinds.hpp"
#include "temporary_directory.hpp"

#include "ek-sdk/config.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using ek::test::ModuleHarness;
using namespace ek::Config;

TEST(FrameKindsTest, VideoWritersEncodeOrSkipEveryKind) {
    const ek::test::TemporaryDirectory scratch("ek-frame-kinds");
    ek::test::RtpReceiver receiver("127.0.0.1");
    ASSERT_TRUE(receiver.bound());
    const std::vector<ek::test::FrameTaker> writers{
        {"video file", EK_VIDEO_OUTPUT_MODULE, "frames",
         [&](ModuleHarness &module, cv::Size area) {
             ek::test::describeStandIn(module.connectInput("frames"), area.width, area.height, "camera");
             module.node().put<STRING>("fileName", (scratch.path() / "frames.mkv").string());
             module.node().put<STRING>("codec", "FFV1_[ffv1]");
         }},
        {"live stream", EK_LIVESTREAM_MODULE, "frames",
         [&](ModuleHarness &module, cv::Size area) {
             ek::test::describeStandIn(module.connectInput("frames"), area.width, area.height, "camera");
             module.node().put<STRING>("ip", "127.0.0.1");
             module.node().put<INT>("port", receiver.port());
         }},
    };
    for (const ek::test::FrameTaker &writer : writers) {
        ek::test::expectEveryFrameKindTaken(writer);
    }
}

} // namespace
