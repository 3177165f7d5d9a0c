#pragma once

// Frames into a video container through FFmpeg: the core of the video file and live stream modules. One encoder in
// YUV420P at the input's declared size, one muxer with its one video stream, and per frame the conversion of the
// frame's image (8-bit grey, BGR or BGRA) into the encoder's picture, stamped with the frame count at 1/fps.
// Everything it holds is released by its destructor, also when the start fails part-way; finish() ends the
// container. The output holds the container's header from the start on, and writeOut() puts there every picture
// written so far, so that an output ended without its trailer holds what it says. A failure is reported once, in what
// is thrown or logged at ERROR, that of the output with the output and the system's reason after the fixed text: the
// steps that fail after it, because of it, are logged at DEBUG only.
// Include only where FFmpeg is linked (ek_ffmpeg): its headers come with this one.

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/dict.h>
#include <libavutil/error.h>
#include <libavutil/opt.h>
}

#include "ek-processing/data/frame.hpp"
#include "ek-processing/frame_check.hpp"
#include "ek-processing/video/ffmpeg_pointers.hpp"
#include "ek-processing/video/frame_converter.hpp"
#include "ek-sdk/printable_text.hpp"

#include "ek-sdk/inputs_outputs.hpp"
#include "ek-sdk/log.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace ek::video {

// FFmpeg's text for one of its error codes.
inline std::string errorText(const int code) {
    char text[AV_ERROR_MAX_STRING_SIZE] = {};
    av_strerror(code, text, sizeof(text));
    return text;
}

// Sets one option of an FFmpeg object (a codec context, an encoder's private options) as text, without searching
// its children. `optionName` is FFmpeg's name where it differs from `name`, the name the user and the log know.
inline void avSetOption(void *object, const std::string &name, const std::string &value,
                        const char *optionName = nullptr) {
    const int result = av_opt_set(object, (optionName != nullptr) ? optionName : name.c_str(), value.c_str(), 0);
    if (result != 0) {
        throw std::runtime_error(fmt::format("Failed to set option '{}' to value '{}', error '{}' (code {}).", name,
                                             value, errorText(result), result));
    }
    Log(logLevel::DEBUG, "Set option '{}' to value '{}'.", name, value);
}

class VideoEncoder {
    // A size every encoder takes, to tell a refused size from a refused encoder.
    static constexpr int COMMON_WIDTH = 640;
    static constexpr int COMMON_HEIGHT = 480;

public:
    using IoOptions = std::vector<std::pair<const char *, const char *>>;

    // The encoder's context at the size the frames' producer declares, in YUV420P at time base 1/fps, with half the
    // hardware threads. Throws "Could not find codec." for a null encoder, before the input is asked for its size.
    VideoEncoder(const AVCodec *codec, const RuntimeInput<Frame> &frames, const int32_t fps) : codec_(codec) {
        if (codec_ == nullptr) {
            throw std::runtime_error("Could not find codec.");
        }
        context_.reset(avcodec_alloc_context3(codec_));
        if (!context_) {
            throw std::runtime_error("Could not allocate codec context.");
        }
        context_->width = frames.sizeX();
        context_->height = frames.sizeY();
        context_->pix_fmt = AV_PIX_FMT_YUV420P;
        context_->codec_type = AVMEDIA_TYPE_VIDEO;
        context_->time_base = AVRational{1, fps};
        context_->thread_count = static_cast<int>(std::thread::hardware_concurrency() / 2);
    }

    // For the options, before open().
    AVCodecContext *context() const noexcept { return context_.get(); }
    void *privateOptions() const noexcept { return context_->priv_data; }
    const char *encoderName() const noexcept { return codec_->name; }

    // Opens the encoder and the muxer named `formatName` on `url`, with the options of its I/O context (always a
    // "protocol_whitelist"), and writes the container header out: a full disk fails the start. Bit-exact output (both
    // encoder and muxer) makes equal frames give equal files. `openFailure` is the text of the error when the URL
    // cannot be opened.
    void open(const char *formatName, const std::string &url, const IoOptions &ioOptions, const bool bitExact,
              const char *openFailure) {
        const AVOutputFormat *format = av_guess_format(formatName, nullptr, nullptr);
        if (format == nullptr) {
            throw std::runtime_error("Could not find format.");
        }
        AVFormatContext *made = nullptr;
        if (avformat_alloc_output_context2(&made, format, format->name, url.c_str()) < 0 || made == nullptr) {
            throw std::runtime_error("Could not allocate output format context.");
        }
        output_.reset(made);
        if ((format->flags & AVFMT_GLOBALHEADER) != 0) {
            Log(logLevel::DEBUG, "Output format requires global header.");
            context_->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
        }
        if (bitExact) {
            Log(logLevel::DEBUG, "Enabling bitexact encoding.");
            output_->flags |= AVFMT_FLAG_BITEXACT;
            context_->flags |= AV_CODEC_FLAG_BITEXACT;
        }
        // A failed open frees the encoder's options: the copy keeps them for asking why.
        const CodecContextPointer settings = contextLike(context_.get(), context_->width, context_->height);
        const int encoderOpened = avcodec_open2(context_.get(), codec_, nullptr);
        if (encoderOpened < 0) {
            logOpenFailure(settings.get(), encoderOpened);
            throw std::runtime_error("Could not initialize codec context.");
        }
        converter_.emplace(context_->width, context_->height, context_->pix_fmt);
        picture_ = allocatePicture(context_->pix_fmt, context_->width, context_->height);
        packet_.reset(av_packet_alloc());
        if (!packet_) {
            throw std::runtime_error("Could not allocate packet.");
        }
        AVDictionary *options = nullptr;
        for (const auto &[key, value] : ioOptions) {
            av_dict_set(&options, key, value, 0);
        }
        const int opened = avio_open2(&output_->pb, output_->url, AVIO_FLAG_WRITE, nullptr, &options);
        av_dict_free(&options);
        if (opened < 0) {
            throw std::runtime_error(withCause(openFailure, "Opening", opened));
        }
        stream_ = avformat_new_stream(output_.get(), nullptr);
        if (stream_ == nullptr) {
            throw std::runtime_error("Could not allocate stream.");
        }
        if (avcodec_parameters_from_context(stream_->codecpar, context_.get()) < 0) {
            throw std::runtime_error("Could not initialize codec parameters.");
        }
        stream_->time_base = context_->time_base;
        int header = avformat_write_header(output_.get(), nullptr);
        if (header >= 0) {
            avio_flush(output_->pb);
            header = output_->pb->error;
        }
        if (header < 0) {
            throw std::runtime_error(withCause("Could not write format header.", "Writing the header to", header));
        }
        started_ = true;
    }

    // The frame queued on `frames`, if one is, at the size the producer declares now.
    // A frame that `check` refuses (frames of a type the converter cannot take) is skipped, as it says.
    void encodeNext(const RuntimeInput<Frame> &frames, const FrameCheck &check) {
        const InputDataWrapper<Frame> frame = frames.data();
        if (frame && check.accepts(*frame)) {
            encode(*frame, frames.sizeX(), frames.sizeY());
        }
    }

    // Converts the frame's image into the encoder's picture (FrameConverter) and encodes it.
    void encode(const Frame &frame, const int32_t sizeX, const int32_t sizeY) {
        if (frame.image.empty()) {
            return;
        }
        // The encoder may still hold the last picture; then it keeps that buffer and this picture gets a new one.
        if (av_frame_make_writable(picture_.get()) < 0) {
            throw std::runtime_error("Could not allocate encoding frame image data.");
        }
        converter_->convert(frame, sizeX, sizeY, *picture_);
        picture_->pts = frames_++;
        encodeFrame(picture_.get());
    }

    // Hands one picture (null: the end of the input) to the encoder and writes every packet it gives back. What
    // fails here has been reported once it is thrown: finish() then says nothing more at ERROR.
    void encodeFrame(const AVFrame *picture) {
        if (avcodec_send_frame(context_.get(), picture) < 0) {
            fail("Could not send frame to be encoded.");
        }
        while (true) {
            av_packet_unref(packet_.get());
            const int received = avcodec_receive_packet(context_.get(), packet_.get());
            if (received == AVERROR(EAGAIN)) {
                return;
            }
            if (received == AVERROR_EOF) {
                Log(logLevel::DEBUG, "Encoder EOF reached.");
                return;
            }
            if (received < 0) {
                fail("Could not retrieve encoded frame.");
            }
            // The muxer chose the stream's time base when it wrote the header.
            av_packet_rescale_ts(packet_.get(), context_->time_base, stream_->time_base);
            packet_->stream_index = stream_->index;
            const int written = av_interleaved_write_frame(output_.get(), packet_.get());
            av_packet_unref(packet_.get());
            if (written < 0) {
                fail(withCause("Could not write frame to output.", "Writing to", written));
            }
            written_++;
            if (afterPacket_) {
                afterPacket_();
            }
        }
    }

    // Writes what the muxer and the output's buffer hold to the output (a Matroska cluster ends here), so that it
    // holds every picture written so far; after a failure reported before, nothing. False when the write failed, which
    // is then reported (at ERROR) as a failure of the output.
    bool writeOut() noexcept {
        if (!started_ || !failure_.empty()) {
            return false;
        }
        int result = av_write_frame(output_.get(), nullptr);
        if (result >= 0) {
            avio_flush(output_->pb);
            result = output_->pb->error;
        }
        if (result < 0) {
            logStopFailure(false, [&] { return withCause("Could not write frame to output.", "Writing to", result); });
            return false;
        }
        return true;
    }

    // Flushes the encoder, writes the trailer and closes the output; only after a complete open() and only once.
    // Every step is tried, so that what can still be saved is, but only the first failure, of these steps or of an
    // encoding step before, is logged at ERROR, followed by `consequence` when it is one of these steps: a full disk or
    // a lost destination fails all that follow it. `beforeEachStep` is called before the encoder's pictures are
    // flushed and after each one written. True when nothing failed, so that the output is complete.
    bool finish(const std::string &consequence = {}, std::function<void()> beforeEachStep = {}) noexcept {
        if (!started_) {
            return false;
        }
        const bool failedBefore = failed();
        try {
            consequence_ = consequence;
        } catch (...) {
            // The failure is said without it.
        }
        afterPacket_ = std::move(beforeEachStep);
        try {
            if (afterPacket_) {
                afterPacket_();
            }
            encodeFrame(nullptr);
        } catch (const std::exception &exception) {
            // A write of the pictures flushed so far may have reported it already.
            logStopFailure(failedBefore || reported_,
                           [&] { return fmt::format("Flushing encoder - Error: '{:s}'.", exception.what()); });
        }
        afterPacket_ = nullptr;
        started_ = false;
        const int trailer = av_write_trailer(output_.get());
        if (trailer < 0) {
            logStopFailure(failed(), [&] {
                return withCause("Could not write format trailer.", "Writing the trailer to", trailer);
            });
        }
        const int closed = avio_closep(&output_->pb);
        if (closed < 0) {
            logStopFailure(failed(), [&] { return withCause("Could not close file resource.", "Closing", closed); });
        }
        return !failed();
    }

    // Pictures handed to the encoder since the start.
    int64_t frameCount() const noexcept { return frames_; }
    // Pictures the encoder gave back and the muxer took since the start.
    int64_t writtenCount() const noexcept { return written_; }
    // Whether a step of encoding or writing failed; its text, the first failure's, was reported.
    bool failed() const noexcept { return !failure_.empty(); }
    const std::string &failure() const noexcept { return failure_; }

private:
    // A context, not opened, with the settings and the encoder's own options of `settings` at the size `width` x
    // `height`; null when memory runs out.
    CodecContextPointer contextLike(const AVCodecContext *settings, const int width, const int height) const noexcept {
        CodecContextPointer copy(avcodec_alloc_context3(codec_));
        if (!copy || av_opt_copy(copy.get(), settings) < 0 ||
            (copy->priv_data != nullptr && settings->priv_data != nullptr &&
             av_opt_copy(copy->priv_data, settings->priv_data) < 0)) {
            return nullptr;
        }
        copy->width = width;
        copy->height = height;
        copy->pix_fmt = settings->pix_fmt;
        copy->codec_type = settings->codec_type;
        copy->time_base = settings->time_base;
        return copy;
    }

    // Whether the encoder, with the settings of `settings`, opens at another size.
    bool opensAt(const AVCodecContext *settings, const int width, const int height) const noexcept {
        const CodecContextPointer probe = contextLike(settings, width, height);
        return probe && avcodec_open2(probe.get(), codec_, nullptr) >= 0;
    }

    // Why the encoder refused to open, on a line of its own beside the fixed text. Its own words reach only FFmpeg's
    // log, so when the size may be the cause the encoder is asked again, with the same settings, at the even size
    // below and at a common one: a size it refuses is named, so that the user knows what to change upstream.
    void logOpenFailure(const AVCodecContext *settings, const int code) const noexcept {
        try {
            const int width = context_->width;
            const int height = context_->height;
            const std::string name = printable(codec_->name);
            const bool odd = (width % 2 != 0) || (height % 2 != 0);
            if (settings != nullptr && odd &&
                opensAt(settings, std::max(2, width - width % 2), std::max(2, height - height % 2))) {
                Log(logLevel::ERROR, "Encoder '{:s}' needs an even width and height, but the input declares {:d}x{:d}.",
                    name, width, height);
            } else if (settings != nullptr && (width != COMMON_WIDTH || height != COMMON_HEIGHT) &&
                       opensAt(settings, COMMON_WIDTH, COMMON_HEIGHT)) {
                Log(logLevel::ERROR,
                    "Encoder '{:s}' cannot take the size the input declares, {:d}x{:d} (it takes {:d}x{:d}).", name,
                    width, height, COMMON_WIDTH, COMMON_HEIGHT);
            } else {
                Log(logLevel::ERROR, "Encoder '{:s}' could not be opened at {:d}x{:d}: {:s} (code {:d}).", name, width,
                    height, errorText(code), code);
            }
        } catch (...) {
        }
    }

    // The fixed text of a failure of the output, followed by its cause: the output and the system's reason.
    std::string withCause(const char *failure, const char *step, const int code) const {
        return fmt::format("{:s} {:s} {:s} failed: {:s} (code {:d}).", failure, step, printable(output_->url),
                           errorText(code), code);
    }

    // Marks the encoder failed and throws: the caller reports what it catches.
    [[noreturn]] void fail(const std::string &text) {
        if (failure_.empty()) {
            failure_ = text;
        }
        throw std::runtime_error(text);
    }

    // A step of finish() or writeOut() that failed, with the text `describe` gives: at ERROR with the consequence when
    // it is the first failure, only at DEBUG when it follows from one reported before.
    template <typename Describe>
    void logStopFailure(const bool failedBefore, Describe &&describe) noexcept {
        try {
            const std::string text = describe();
            if (failedBefore) {
                Log(logLevel::DEBUG, "{:s}", text);
                return;
            }
            failure_ = text;
            reported_ = true;
            Log(logLevel::ERROR, "{:s}{:s}{:s}", text, consequence_.empty() ? "" : " ", consequence_);
        } catch (...) {
            if (failure_.empty()) {
                failure_ = "Could not write the output.";
            }
        }
    }

    const AVCodec *codec_;
    CodecContextPointer context_;
    OutputContextPointer output_;
    // Owned by the output context.
    AVStream *stream_ = nullptr;
    std::optional<FrameConverter> converter_;
    PicturePointer picture_;
    PacketPointer packet_;
    int64_t frames_ = 0;
    int64_t written_ = 0;
    // The header is written: finish() has a container to end.
    bool started_ = false;
    // The first step of encoding or writing that failed (thrown by encodeFrame() or logged by finish() or
    // writeOut()), which has been reported: the output is incomplete, and later failures are its consequences.
    std::string failure_;
    // A step of finish() or writeOut() logged its failure.
    bool reported_ = false;
    // What finish() adds to the failure it reports first.
    std::string consequence_;
    // Called by finish() after each picture written.
    std::function<void()> afterPacket_;
};

} // namespace ek::video
