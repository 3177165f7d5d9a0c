// Sizes an encoder refuses: the start of the video file and live stream modules fails with its fixed text and a line
// that says why, naming the encoder and the size the input declares, for every encoder of the linked FFmpeg that has
// limits of its own.

#include "module_harness.hpp"
#include "stand_in_info.hpp"
#include "temporary_directory.hpp"

#include "ek-sdk/config.hpp"
#include "ek-sdk/log.hpp"

extern "C" {
#include <libavcodec/avcodec.h>
}

#include <gtest/gtest.h>

#include <string>

namespace {

using ek::logLevel;
using ek::test::ModuleHarness;
using namespace ek::Config;

std::string evenSizes(const std::string &encoder, const std::string &size) {
    return "Encoder '" + encoder + "' needs an even width and height, but the input declares " + size + ".";
}

std::string sizeRefused(const std::string &encoder, const std::string &size) {
    return "Encoder '" + encoder + "' cannot take the size the input declares, " + size + " (it takes 640x480).";
}

TEST(EncoderSizeTest, RefusedSizesAreNamedWithTheReason) {
    const ek::test::TemporaryDirectory scratch("ek-encoder-size");
    const struct {
        // Empty: the live stream module (the default H.264 encoder, libx264 on Debian).
        std::string codec;
        int width;
        int height;
        // Empty: the module starts.
        std::string reason;
    } cases[] = {
        {"", 347, 260, evenSizes("libx264", "347x260")},
        {"", 346, 261, evenSizes("libx264", "346x261")},
        {"", 20000, 100, sizeRefused("libx264", "20000x100")},
        {"", 346, 260, ""},
        {"H264_[libx264]", 1, 1, evenSizes("libx264", "1x1")},
        {"H264_[libx264]", 641, 481, evenSizes("libx264", "641x481")},
        {"HEVC_[libx265]", 8, 8, sizeRefused("libx265", "8x8")},
        // The even size below is refused as well: the size, not its oddness, is the reason.
        {"HEVC_[libx265]", 9, 9, sizeRefused("libx265", "9x9")},
        {"AV1_[librav1e]", 8, 8, sizeRefused("librav1e", "8x8")},
        {"VP9_[libvpx-vp9]", 70000, 2, sizeRefused("libvpx-vp9", "70000x2")},
        // Refused at any size: the encoder takes no YUV420P pictures.
        {"H264_[libx264rgb]", 346, 260, "Encoder 'libx264rgb' could not be opened at 346x260: "},
        {"FFV1_[ffv1]", 347, 261, ""},
    };
    for (const auto &[codec, width, height, reason] : cases) {
        const bool live = codec.empty();
        const std::string encoder =
            live ? "libx264" : codec.substr(codec.find("_[") + 2, codec.size() - codec.find("_[") - 3);
        if (avcodec_find_encoder_by_name(encoder.c_str()) == nullptr) {
            continue;
        }
        SCOPED_TRACE(encoder + " " + std::to_string(width) + "x" + std::to_string(height));
        ModuleHarness module("video", live ? EK_LIVESTREAM_MODULE : EK_VIDEO_OUTPUT_MODULE);
        ASSERT_TRUE(module.staticInitSucceeded());
        ek::test::describeStandIn(module.connectInput("frames"), width, height, "camera");
        if (!live) {
            module.node().put<STRING>("codec", codec);
            module.node().put<STRING>("fileName", (scratch.path() / "video.mkv").string());
        }
        if (reason.empty()) {
            EXPECT_TRUE(module.start()) << testing::PrintToString(module.messages(logLevel::ERROR));
            module.stop();
            continue;
        }
        EXPECT_FALSE(module.start());
        const std::vector<std::string> errors = module.messages(logLevel::ERROR);
        ASSERT_EQ(errors.size(), 2U) << testing::PrintToString(errors);
        EXPECT_TRUE(errors[0].starts_with(reason)) << errors[0];
        EXPECT_NE(errors[1].find("'Could not initialize codec context.'"), std::string::npos) << errors[1];
    }
}

} // namespace
