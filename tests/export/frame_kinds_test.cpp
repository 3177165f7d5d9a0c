// Every kind of frame a recording can carry through the image writer: what it writes is on disk as the frame held it,
// and what PNG cannot hold is skipped, said once. Stopped with large frames queued, it writes the one in hand alone.

#include "frame_kinds.hpp"
#include "frame_sink_fixture.hpp"
#include "temporary_directory.hpp"

#include "ek-sdk/config.hpp"

#include <gtest/gtest.h>
#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>

#include <algorithm>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

namespace {

namespace fs = std::filesystem;
using ek::test::FrameKind;
using ek::test::ModuleHarness;
using namespace ek::Config;

std::vector<fs::path> images(const fs::path &directory) {
    std::vector<fs::path> paths(fs::directory_iterator(directory), fs::directory_iterator{});
    std::ranges::sort(paths);
    return paths;
}

// The image writer saving into `output`.
ek::test::FrameTaker imageWriter(const ek::test::TemporaryDirectory &output) {
    return {"image output", EK_IMAGE_OUTPUT_MODULE, "frames", [&output](ModuleHarness &module, cv::Size area) {
                ek::test::describeStandIn(module.connectInput("frames"), area.width, area.height, "camera");
                module.node().put<STRING>("directory", output.path().string());
            }};
}

TEST(FrameKindsTest, ImageWriterSavesUnchangedOrSkipsEveryKind) {
    const ek::test::TemporaryDirectory output("ek-frame-kinds");
    size_t before = 0;
    ek::test::FrameTaker writer = imageWriter(output);
    // Both frames of the kind written as they are, or neither and a line saying why.
    writer.check = [&](ModuleHarness &module, const FrameKind &kind) {
        const std::vector<fs::path> written = images(output.path());
        const size_t added = written.size() - std::exchange(before, written.size());
        if (added == 0) {
            EXPECT_TRUE(kind.frame.image.empty() || module.contains(ek::logLevel::WARNING, " skipped: "));
            return;
        }
        ASSERT_EQ(added, 2U);
        const cv::Mat read = cv::imread(written.back().string(), cv::IMREAD_UNCHANGED);
        EXPECT_TRUE(ek::test::sameImage(read, kind.frame.image)) << written.back();
    };
    ek::test::expectEveryFrameKindTaken(writer);
}

// The image writer keeps what it takes: its stop writes every queued frame.
TEST(FrameKindsTest, ImageWriterWritesEveryQueuedFrameAtItsStop) {
    const ek::test::TemporaryDirectory output("ek-frame-kinds");
    ek::test::expectStopDropsQueuedFrames(imageWriter(output));
    EXPECT_EQ(images(output.path()).size(), 8U);
}

} // namespace
