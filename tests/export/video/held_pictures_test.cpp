// What an encoder holds back before it gives pictures out, all of which a stop must encode: the number of pictures
// allowed for a size, and, for every encoder that has a look-ahead of its own and is in the linked FFmpeg, the pictures
// it really holds back under the options that bound it, counted on small pictures (the count depends on the options,
// not on the size).

#include "ek-processing/video/held_pictures.hpp"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/frame.h>
}

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace {

using ek::video::CodecContextPointer;
using ek::video::PacketPointer;
using ek::video::PicturePointer;

TEST(HeldPicturesTest, PicturesAllowedShrinkWithTheirPixels) {
    const struct {
        int width;
        int height;
        int pictures;
    } cases[] = {
        {4000, 3000, 4}, {7680, 4320, 1}, {3840, 2160, 5}, {1920, 1080, 23}, {640, 480, 156}, {1, 1, 1'000'000},
    };
    for (const auto &[width, height, pictures] : cases) {
        EXPECT_EQ(ek::video::heldPictures(width, height), pictures) << width << "x" << height;
    }
}

// Pictures the encoder, opened with `setUp` applied, has not given out after it took `sent` of them.
int heldBack(const AVCodec *codec, const std::function<void(AVCodecContext *)> &setUp, const int sent) {
    constexpr int WIDTH = 128;
    constexpr int HEIGHT = 96;
    CodecContextPointer context(avcodec_alloc_context3(codec));
    context->width = WIDTH;
    context->height = HEIGHT;
    context->pix_fmt = AV_PIX_FMT_YUV420P;
    context->time_base = AVRational{1, 30};
    // As the video file module sets it.
    context->thread_count = static_cast<int>(std::thread::hardware_concurrency() / 2);
    setUp(context.get());
    if (avcodec_open2(context.get(), codec, nullptr) < 0) {
        ADD_FAILURE() << codec->name << " did not open";
        return -1;
    }
    PicturePointer picture(av_frame_alloc());
    picture->format = AV_PIX_FMT_YUV420P;
    picture->width = WIDTH;
    picture->height = HEIGHT;
    EXPECT_GE(av_frame_get_buffer(picture.get(), 0), 0);
    PacketPointer packet(av_packet_alloc());
    int given = 0;
    for (int i = 0; i < sent; i++) {
        EXPECT_GE(av_frame_make_writable(picture.get()), 0);
        // Pictures that change, so that no encoder takes them for one still scene.
        for (int plane = 0; plane < 3; plane++) {
            const int rows = (plane == 0) ? HEIGHT : HEIGHT / 2;
            for (int row = 0; row < rows; row++) {
                uint8_t *line = picture->data[plane] + static_cast<ptrdiff_t>(row) * picture->linesize[plane];
                for (int column = 0; column < picture->linesize[plane]; column++) {
                    line[column] = static_cast<uint8_t>((column * 7 + row * 3 + i * 29) ^ (plane * 85));
                }
            }
        }
        picture->pts = i;
        EXPECT_GE(avcodec_send_frame(context.get(), picture.get()), 0);
        while (avcodec_receive_packet(context.get(), packet.get()) == 0) {
            given++;
            av_packet_unref(packet.get());
        }
    }
    return sent - given;
}

TEST(HeldPicturesTest, EveryEncoderHoldsBackNoMoreThanAllowed) {
    int tried = 0;
    for (const ek::video::HeldPicturesRule &rule : ek::video::heldPicturesRules()) {
        const AVCodec *codec = avcodec_find_encoder_by_name(std::string(rule.encoder).c_str());
        // libsvtav1 encodes on threads of its own and gives out what is done when asked: what it holds back at one
        // moment depends on the machine's speed. Its rule takes the structure that holds back least.
        if (codec == nullptr || rule.encoder == "libsvtav1") {
            continue;
        }
        tried++;
        for (const int pictures : {1, 2, 5, 12}) {
            SCOPED_TRACE(std::string(rule.encoder) + ", " + std::to_string(pictures) + " allowed");
            const int allowed = std::max(pictures, rule.least);
            const int held = heldBack(
                codec,
                [&](AVCodecContext *context) {
                    // The slowest of FFmpeg's defaults made fast, for the test's time; the look-ahead is the rule's.
                    if (rule.encoder == "librav1e") {
                        ek::video::avSetOption(context->priv_data, "speed", "10");
                    } else if (rule.encoder == "libaom-av1") {
                        ek::video::avSetOption(context->priv_data, "cpu-used", "8");
                    }
                    EXPECT_TRUE(ek::video::boundHeldPictures(context, pictures, {}));
                },
                allowed + 6);
            EXPECT_LE(held, allowed);
        }
    }
    EXPECT_GT(tried, 0) << "no encoder with a look-ahead of its own";
}

// Options the user set are the user's: the rule leaves them, and a parameter list that names one of its keys; it adds
// its keys to a list of other parameters.
TEST(HeldPicturesTest, OptionsTheUserSetAreKept) {
    const AVCodec *x264 = avcodec_find_encoder_by_name("libx264");
    const AVCodec *x265 = avcodec_find_encoder_by_name("libx265");
    if (x264 == nullptr || x265 == nullptr) {
        GTEST_SKIP() << "no libx264 or libx265";
    }
    CodecContextPointer context(avcodec_alloc_context3(x264));
    ek::video::avSetOption(context->priv_data, "rc-lookahead", "20");
    EXPECT_TRUE(ek::video::boundHeldPictures(context.get(), 2, {"rc-lookahead"}));
    int64_t lookAhead = 0;
    ASSERT_GE(av_opt_get_int(context->priv_data, "rc-lookahead", 0, &lookAhead), 0);
    EXPECT_EQ(lookAhead, 20);
    EXPECT_EQ(context->max_b_frames, 1);
    EXPECT_EQ(context->thread_type, FF_THREAD_SLICE);

    for (const auto &[given, bound] :
         {std::pair{"log-level=error", "log-level=error:frame-threads=1:rc-lookahead=4:bframes=2"},
          std::pair{"bframes=6:log-level=error", "bframes=6:log-level=error"}}) {
        context.reset(avcodec_alloc_context3(x265));
        ek::video::avSetOption(context->priv_data, "x265-params", given);
        EXPECT_TRUE(ek::video::boundHeldPictures(context.get(), 9, {"x265-params"}));
        uint8_t *text = nullptr;
        ASSERT_GE(av_opt_get(context->priv_data, "x265-params", 0, &text), 0);
        const std::unique_ptr<uint8_t, void (*)(void *)> owned(text, av_free);
        EXPECT_STREQ(reinterpret_cast<const char *>(text), bound);
    }

    // Small pictures keep the preset.
    context.reset(avcodec_alloc_context3(x264));
    const int threadType = context->thread_type;
    EXPECT_FALSE(ek::video::boundHeldPictures(context.get(), ek::video::heldPictures(640, 480), {}));
    EXPECT_EQ(context->thread_type, threadType);
    ASSERT_GE(av_opt_get_int(context->priv_data, "rc-lookahead", 0, &lookAhead), 0);
    EXPECT_EQ(lookAhead, -1);
}

} // namespace
