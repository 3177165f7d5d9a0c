// Every kind of frame a recording can carry through the video file and live stream modules: each frame is encoded, or
// skipped, said once, and the module goes on with the next one. Stopped with large frames queued, each encodes the one
// in hand and drops the rest.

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

// The video file writer, into `scratch`, and the live stream, to `receiver`.
std::vector<ek::test::FrameTaker> videoWriters(const ek::test::TemporaryDirectory &scratch,
                                               const ek::test::RtpReceiver &receiver) {
    return {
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
}

TEST(FrameKindsTest, VideoWritersEncodeOrSkipEveryKind) {
    const ek::test::TemporaryDirectory scratch("ek-frame-kinds");
    ek::test::RtpReceiver receiver("127.0.0.1");
    ASSERT_TRUE(receiver.bound());
    for (const ek::test::FrameTaker &writer : videoWriters(scratch, receiver)) {
        ek::test::expectEveryFrameKindTaken(writer);
    }
}

TEST(FrameKindsTest, VideoWritersStopAfterTheFrameInHand) {
    const ek::test::TemporaryDirectory scratch("ek-frame-kinds");
    ek::test::RtpReceiver receiver("127.0.0.1");
    ASSERT_TRUE(receiver.bound());
    for (const ek::test::FrameTaker &writer : videoWriters(scratch, receiver)) {
        ek::test::expectStopDropsQueuedFrames(writer);
    }
}

} // namespace
