// ek_video_output: encodes the frames of one stream into a Matroska video file with one of the FFV1, H.264, HEVC, VP9
// or AV1 encoders of the linked FFmpeg. Pictures are YUV420P at the input's declared size, one per frame, spaced
// evenly at `fps` whatever the frames' own times. The file is made anew at each start (an existing one is replaced)
// and finished at stop, also after a failed frame stopped the module. What the encoder holds back, all of which the
// stop encodes, is bounded by the pictures' size. A start that fails names the reason and keeps nothing of what it
// had set up; the file may exist by then, with the container's header. A file that another running module reads or
// writes is refused before it is touched, and so is a named pipe, a socket or a block device. A failed write is
// reported once, its fixed text followed by the file and the system's reason; one that the stop meets says that the
// video is incomplete and stops the module for good (a looping player does not restart it), and "Video saved in" is
// said only of a complete file that is still there. Once the process shuts down, the file is brought up to date and
// one line says what it holds, which is what a forced end of the process before the stop is done leaves.

#include "ek-processing/data/frame.hpp"
#include "ek-processing/file_claim.hpp"
#include "ek-processing/module.hpp"
#include "ek-processing/output_file_path.hpp"
#include "ek-processing/shutdown_begun.hpp"
#include "ek-processing/video/held_pictures.hpp"
#include "ek-processing/video/video_encoder.hpp"
#include "ek-sdk/logged_failure.hpp"
#include "ek-sdk/output_target.hpp"
#include "ek-sdk/quoted_path.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <map>
#include <set>
#include <stdexcept>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

namespace {

namespace fs = std::filesystem;

using ek::Config::INT;
using ek::Config::LONG;
using ek::Config::STRING;

using OptionList = std::vector<std::pair<const char *, const char *>>;

// Encoder options that belong to the codec context rather than to the encoder, by their field names, with the names
// FFmpeg's option table gives them.
const std::map<std::string_view, const char *> CONTEXT_OPTIONS{
    {"bit_rate", "b"}, {"rc_max_rate", "maxrate"}, {"rc_min_rate", "minrate"}, {"rc_buffer_size", "bufsize"},
    {"gop_size", "g"}, {"max_b_frames", "bf"},
};

// Settings for a good recording from well-known encoders; others keep FFmpeg's defaults.
const std::map<std::string_view, OptionList> PRESETS{
    {"libx264", {{"profile", "main"}, {"preset", "fast"}, {"crf", "18"}}},
    {"libopenh264", {{"profile", "main"}, {"rc_mode", "quality"}}},
    {"h264_nvenc", {{"profile", "main"}, {"preset", "fast"}, {"rc", "vbr_hq"}, {"cq", "18"}}},
    {"nvenc_h264", {{"profile", "main"}, {"preset", "fast"}, {"rc", "vbr_hq"}, {"cq", "18"}}},
    {"h264_mf", {{"scenario", "camera_record"}, {"rate_control", "quality"}, {"quality", "35"}}},
    {"h264_videotoolbox", {{"profile", "main"}, {"realtime", "true"}}},
    {"libx265", {{"profile", "main"}, {"preset", "fast"}, {"crf", "18"}}},
    {"hevc_nvenc", {{"profile", "main"}, {"preset", "fast"}, {"rc", "vbr_hq"}, {"cq", "18"}}},
    {"nvenc_hevc", {{"profile", "main"}, {"preset", "fast"}, {"rc", "vbr_hq"}, {"cq", "18"}}},
    {"hevc_mf", {{"scenario", "camera_record"}, {"rate_control", "quality"}, {"quality", "35"}}},
    {"hevc_videotoolbox", {{"profile", "main"}, {"realtime", "true"}}},
    {"libaom-av1", {{"usage", "realtime"}, {"cpu-used", "8"}, {"crf", "20"}}},
    {"librav1e", {{"speed", "10"}}},
    {"libvpx-vp9", {{"deadline", "realtime"}, {"cpu-used", "8"}, {"crf", "20"}}},
};

// Constant quality: a bit rate besides would cap it.
bool presetClearsBitRate(const std::string_view encoder) {
    return encoder == "libaom-av1" || encoder == "libvpx-vp9";
}

// The encoder of the `codec` choice "LABEL_[name]"; a text that stands for no choice (an encoder another machine's
// FFmpeg has, a name mistyped, the empty text) fails the start, naming the text and the choices.
const AVCodec *chosenEncoder(const ek::RuntimeConfig &config) {
    static constexpr std::string_view NOT_FOUND = "Could not find codec.";
    const std::string entry = config.requiredChoice("codec", NOT_FOUND);
    const size_t open = entry.find("_[");
    if (open == std::string::npos || open == 0 || entry.size() < open + 4 || entry.back() != ']') {
        throw std::runtime_error(std::string(NOT_FOUND));
    }
    const std::string name = entry.substr(open + 2, entry.size() - open - 3);
    return avcodec_find_encoder_by_name(name.c_str());
}

} // namespace

class VideoOutput : public ek::ModuleBase {
public:
    static const char *initDescription() { return "Make a video file out of frames."; }

    static void initInputs(ek::InputDefinitionList &in) { in.addFrameInput("frames"); }

    static void initConfigOptions(ek::RuntimeConfig &config) {
        std::vector<std::string> encoders;
        for (const auto &[label, codecId] : {std::pair{"FFV1", AV_CODEC_ID_FFV1}, std::pair{"H264", AV_CODEC_ID_H264},
                                             std::pair{"HEVC", AV_CODEC_ID_HEVC}, std::pair{"VP9", AV_CODEC_ID_VP9},
                                             std::pair{"AV1", AV_CODEC_ID_AV1}}) {
            const std::vector<std::string> group = findEncodersForCodec(label, codecId);
            encoders.insert(encoders.end(), group.begin(), group.end());
        }
        config.add("codec",
                   ek::ConfigOption::listOption(
                       "How to encode the video data. Not every listed encoder works on every machine: nvenc, omx and "
                       "v4l2m2m encoders need their device, vaapi and qsv encoders and libx264rgb take no YUV420P "
                       "pictures, and libx264 needs an even width and height; the start then fails with \"Could not "
                       "initialize codec context.\" beside a line that says why.",
                       0, encoders));
        config.add("codecOptions",
                   ek::ConfigOption::stringOption(
                       "Pass custom list of options to encoder if set. Different options are separated by ';', an "
                       "option's name and value are separated by ':'.",
                       ""));
        config.add("fileName", ek::ConfigOption::fileSaveOption("Where to save the output video file.", "mkv"));
        config.add("fps", ek::ConfigOption::intOption("Frame rate of resulting video (in FPS).", 30, 1, 10000));
        config.add("writtenFramesCount",
                   ek::ConfigOption::statisticOption("Number of frames written into video file so far."));
        config.setPriorityOptions({"fileName", "fps", "codec", "writtenFramesCount"});
    }

    // The `codec` entries of one codec: "LABEL_[name]" for each encoder of the linked FFmpeg, in byte order; an
    // encoder that only repeats another's description or name is left out.
    static std::vector<std::string> findEncodersForCodec(const std::string &label, const AVCodecID codecId) {
        std::vector<std::string> entries;
        std::vector<std::string> descriptions;
        void *position = nullptr;
        while (const AVCodec *codec = av_codec_iterate(&position)) {
            if (codec->type != AVMEDIA_TYPE_VIDEO || av_codec_is_encoder(codec) == 0 || codec->id != codecId ||
                codec->name == nullptr || codec->long_name == nullptr) {
                continue;
            }
            if (std::find(descriptions.begin(), descriptions.end(), codec->long_name) != descriptions.end()) {
                continue;
            }
            descriptions.emplace_back(codec->long_name);
            std::string entry = fmt::format("{}_[{}]", label, codec->name);
            if (std::find(entries.begin(), entries.end(), entry) == entries.end()) {
                entries.push_back(std::move(entry));
            }
        }
        std::sort(entries.begin(), entries.end());
        return entries;
    }

    static void avSetOption(void *object, const std::string &name, const std::string &value) {
        ek::video::avSetOption(object, name, value);
    }

    VideoOutput()
        : path_(ek::checkedOutputFilePath(config.get<STRING>("fileName"), {".mkv"}, "MKV (Matroska)")),
          claim_(moduleData, path_, ek::FileAccess::WRITE), frames_(inputs.getFrameInput("frames")),
          encoder_(chosenEncoder(config), frames_, config.get<INT>("fps")) {
        const std::string &codecOptions = config.get<STRING>("codecOptions");
        std::set<std::string> given;
        if (codecOptions.empty()) {
            applyPreset();
        } else {
            given = applyCodecOptions(codecOptions);
        }
        AVCodecContext *context = encoder_.context();
        ek::video::boundHeldPictures(context, ek::video::heldPictures(context->width, context->height), given);
        // The encoder's library would wait in its open for a reader of a named pipe, for good.
        const std::string refusal = ek::unwritableOutputReason(path_);
        if (!refusal.empty()) {
            throw std::runtime_error(
                fmt::format("Could not open output file {:s}: {:s}.", ek::quotedPath(path_), refusal));
        }
        const std::string encoderName = encoder_.encoderName();
        encoder_.open("matroska", "file:" + path_.string(), {{"protocol_whitelist", "file"}}, encoderName == "ffv1",
                      "Could not open file resource.");
        // The count of this run from the start on, not the last run's.
        config.set<LONG>("writtenFramesCount", 0, true);
    }

    ~VideoOutput() override {
        const bool failedBefore = encoder_.failed();
        const bool complete = encoder_.finish("The video is incomplete; the module does not start again by itself.",
                                              [this] { sayWhatAForcedEndLeaves(); });
        try {
            config.set<LONG>("writtenFramesCount", encoder_.frameCount(), true);
            std::error_code error;
            if (!complete) {
                // Said where it failed, as an incomplete video. A failure at the stop leaves the module stopped,
                // so that a looping player does not make another incomplete file at each pass.
                if (!failedBefore) {
                    stopOnFailure(encoder_.failure());
                }
            } else if (!fs::exists(path_, error)) {
                log.error.format("Video not saved: {:s} was removed, or its directory, while it was being written.",
                                 ek::quotedPath(path_));
            } else {
                log.info.format("Video saved in: {:s}", ek::quotedPath(path_));
            }
        } catch (const std::exception &exception) {
            log.error.format("Closing the video failed: {:s}", ek::exceptionSummary(exception));
        }
    }

    void run() override {
        encoder_.encodeNext(frames_, encodable_);
        config.set<LONG>("writtenFramesCount", encoder_.frameCount());
        if (!sayWhatAForcedEndLeaves()) {
            throw ek::LoggedFailure(encoder_.failure());
        }
    }

    void encodeFrame(const AVFrame *picture) { encoder_.encodeFrame(picture); }

private:
    // Once the shutdown has begun, the process may be ended before the stop has finished the video (a signal that
    // comes again, a shutdown that makes no progress): the file is brought up to date then, and one line says what it
    // holds. Later pictures are added to it as they are written. False when bringing it up to date failed, which was
    // reported as a failed write.
    bool sayWhatAForcedEndLeaves() noexcept {
        if (forcedEndSaid_ || !ek::shutdownBegun()) {
            return true;
        }
        forcedEndSaid_ = true;
        if (!encoder_.writeOut()) {
            return false;
        }
        try {
            log.info.format("Shutting down: video {:s} holds {:d} of the {:d} pictures taken; until \"Video saved in\" "
                            "follows, a forced end leaves it incomplete, with at least these {:d}.",
                            ek::quotedPath(path_), encoder_.writtenCount(), encoder_.frameCount(),
                            encoder_.writtenCount());
        } catch (...) {
        }
        return true;
    }

    void applyPreset() {
        const std::string_view name = encoder_.encoderName();
        const auto preset = PRESETS.find(name);
        if (preset == PRESETS.end()) {
            return;
        }
        for (const auto &[option, value] : preset->second) {
            avSetOption(encoder_.privateOptions(), option, value);
        }
        if (presetClearsBitRate(name)) {
            encoder_.context()->bit_rate = 0;
        }
    }

    // "name:value;name:value": empty pieces are skipped, the value runs from the first ':' to the ';'. The names set.
    std::set<std::string> applyCodecOptions(const std::string &text) {
        std::set<std::string> names;
        size_t start = 0;
        while (start <= text.size()) {
            const size_t end = std::min(text.find(';', start), text.size());
            const std::string piece = text.substr(start, end - start);
            start = end + 1;
            if (piece.empty()) {
                continue;
            }
            const size_t colon = piece.find(':');
            std::string name = piece;
            std::string value = piece;
            if (colon == std::string::npos) {
                // Passed on whole, for the encoder to refuse by name: a typo fails the start instead of vanishing.
                log.warning.format("Encoder option '{}' is malformed, no '{}' separator found.", piece, ":");
            } else {
                name = piece.substr(0, colon);
                value = piece.substr(colon + 1);
            }
            const auto contextOption = CONTEXT_OPTIONS.find(name);
            if (contextOption != CONTEXT_OPTIONS.end()) {
                ek::video::avSetOption(encoder_.context(), name, value, contextOption->second);
            } else {
                avSetOption(encoder_.privateOptions(), name, value);
            }
            names.insert(name);
        }
        return names;
    }

    fs::path path_;
    // Before the file is replaced, after it is finished.
    ek::FileClaim claim_;
    ek::RuntimeInput<ek::Frame> frames_;
    ek::video::VideoEncoder encoder_;
    ek::FrameCheck encodable_{moduleData, "frames", ek::video::ENCODED_FRAMES};
    // The line of what a forced end leaves was said, or its write failed.
    bool forcedEndSaid_ = false;
};

EK_REGISTER_MODULE_CLASS(VideoOutput)
