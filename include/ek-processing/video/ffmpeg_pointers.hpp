#pragma once

// Owning pointers to FFmpeg's records, each released with the call FFmpeg pairs with its allocation. Include only
// where FFmpeg is linked (ek_ffmpeg): its headers come with this one.

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/frame.h>
#include <libswscale/swscale.h>
}

#include <memory>

namespace ek::video {

struct CodecContextFree {
    void operator()(AVCodecContext *context) const noexcept { avcodec_free_context(&context); }
};

// Closes the I/O context that the owner did not close (a start that failed after opening it).
struct OutputContextFree {
    void operator()(AVFormatContext *context) const noexcept {
        if (context->pb != nullptr && (context->oformat->flags & AVFMT_NOFILE) == 0) {
            avio_closep(&context->pb);
        }
        avformat_free_context(context);
    }
};

// Also releases the picture's reference to its image buffer.
struct PictureFree {
    void operator()(AVFrame *picture) const noexcept { av_frame_free(&picture); }
};

struct PacketFree {
    void operator()(AVPacket *packet) const noexcept { av_packet_free(&packet); }
};

struct ScalerFree {
    void operator()(SwsContext *scaler) const noexcept { sws_freeContext(scaler); }
};

using CodecContextPointer = std::unique_ptr<AVCodecContext, CodecContextFree>;
using OutputContextPointer = std::unique_ptr<AVFormatContext, OutputContextFree>;
using PicturePointer = std::unique_ptr<AVFrame, PictureFree>;
using PacketPointer = std::unique_ptr<AVPacket, PacketFree>;
using ScalerPointer = std::unique_ptr<SwsContext, ScalerFree>;

} // namespace ek::video
