/*
 * Reads videos back for the tests in two ways: as text from an ffprobe process and as pictures
 * decoded through FFmpeg's libraries. Decoded pictures and those converted from a frame's image
 * both go through packedPicture(), which drops the row padding, so the two can be compared byte by
 * byte. Failures are reported to the running test or show as an empty result; nothing is thrown
 * here on purpose.
 */
#include "video_files.hpp"

#include "process_runner.hpp"
#include "program_in_path.hpp"

#include "ek-processing/video/frame_converter.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <optional>
#include <sstream>
#include <vector>

namespace ek::test {

namespace {

// avformat_close_input() wants the address of the pointer and sets it to null; here that is the
// parameter's own copy.
struct InputContextClose {
    void operator()(AVFormatContext *context) const noexcept { avformat_close_input(&context); }
};

// Rows of `width` bytes from each plane, one after the other.
cv::Mat packedPlanes(const uint8_t *const planes[], const int linesizes[], const int width, const int height) {
    // Halves are rounded up, so an odd last column or row keeps its chroma sample.
    const int chromaWidth = (width + 1) / 2;
    const int chromaHeight = (height + 1) / 2;
    // Rounded up to whole rows: 5x5 has two chroma planes of 3x3, 18 bytes, which take (18 + 4) /
    // 5 = 4 rows. The matrix then has 9 rows, 45 bytes, of which the last two stay zero.
    const int chromaRows = (2 * chromaWidth * chromaHeight + width - 1) / width;
    cv::Mat packed = cv::Mat::zeros(height + chromaRows, width, CV_8UC1);
    uint8_t *out = packed.data;
    // A source row may be longer than the picture is wide, so the source advances by its line size
    // and the output by the width. The output pointer can run through because a newly allocated
    // matrix has no gaps between rows.
    for (int y = 0; y < height; y++, out += width) {
        std::copy_n(planes[0] + y * linesizes[0], width, out);
    }
    // Both chroma planes fill the rest row by row, the last row filled up with zeros.
    for (int plane = 1; plane <= 2; plane++) {
        for (int y = 0; y < chromaHeight; y++, out += chromaWidth) {
            std::copy_n(planes[plane] + y * linesizes[plane], chromaWidth, out);
        }
    }
    return packed;
}

} // namespace

// On failure the result comes back empty, after a test failure has been recorded.
ProbedVideo probeVideo(const std::filesystem::path &file) {
    ProbedVideo probed;
    const std::optional<std::filesystem::path> ffprobe = programInPath("ffprobe");
    if (!ffprobe) {
        ADD_FAILURE() << "no ffprobe";
        return probed;
    }
    ProcessOptions options;
    // Counting frames makes ffprobe decode the whole stream, which fills nb_read_frames. Without
    // wrappers the output is plain "key=value" lines, which the loop below splits.
    options.arguments = {"-v",
                         "error",
                         "-select_streams",
                         "v:0",
                         "-count_frames",
                         "-show_entries",
                         "stream=codec_name,width,height,pix_fmt,nb_read_frames:frame=pts_time",
                         "-of",
                         "default=noprint_wrappers=1",
                         file.string()};
    ChildProcess probe(ffprobe->string(), options);
    const std::optional<ProcessExit> ended = probe.waitForExit(std::chrono::seconds(60));
    if (!ended || !ended->exited() || ended->status != 0) {
        ADD_FAILURE() << "ffprobe failed on " << file << ": " << probe.standardError();
        return probed;
    }
    std::istringstream lines(probe.standardOutput());
    for (std::string line; std::getline(lines, line);) {
        const size_t equals = line.find('=');
        if (equals == std::string::npos) {
            continue;
        }
        const std::string key = line.substr(0, equals);
        // This key comes once per frame and goes into a list, in output order: "pts_time=0.040000"
        // adds "0.040000". In the map each frame would overwrite the one before.
        if (key == "pts_time") {
            probed.frameTimes.push_back(line.substr(equals + 1));
        } else {
            probed.stream[key] = line.substr(equals + 1);
        }
    }
    return probed;
}

std::vector<cv::Mat> decodeYuv420(const std::filesystem::path &file) {
    std::vector<cv::Mat> pictures;
    AVFormatContext *opened = nullptr;
    if (avformat_open_input(&opened, file.c_str(), nullptr, nullptr) < 0) {
        return pictures;
    }
    // Takes ownership only after a successful open; a failed one frees the context itself.
    const std::unique_ptr<AVFormatContext, InputContextClose> input(opened);
    const AVCodec *codec = nullptr;
    // Picks the stream and also finds its decoder, which is why both are checked below.
    const int stream = av_find_best_stream(input.get(), AVMEDIA_TYPE_VIDEO, -1, -1, &codec, 0);
    if (avformat_find_stream_info(input.get(), nullptr) < 0 || stream < 0 || codec == nullptr) {
        return pictures;
    }
    const video::CodecContextPointer decoder(avcodec_alloc_context3(codec));
    if (!decoder || avcodec_parameters_to_context(decoder.get(), input->streams[stream]->codecpar) < 0 ||
        avcodec_open2(decoder.get(), codec, nullptr) < 0) {
        return pictures;
    }
    const video::PacketPointer packet(av_packet_alloc());
    const video::PicturePointer picture(av_frame_alloc());
    // One packet may yield no picture or several, so the decoder is emptied after each. The pixels
    // are copied out before the unref, as the same AVFrame is used again for the next picture.
    const auto receiveAll = [&] {
        while (avcodec_receive_frame(decoder.get(), picture.get()) == 0) {
            if (picture->format == AV_PIX_FMT_YUV420P) {
                pictures.push_back(packedPicture(*picture));
            } else {
                ADD_FAILURE() << "decoded picture in format " << picture->format;
            }
            av_frame_unref(picture.get());
        }
    };
    while (av_read_frame(input.get(), packet.get()) >= 0) {
        if (packet->stream_index == stream) {
            avcodec_send_packet(decoder.get(), packet.get());
            receiveAll();
        }
        av_packet_unref(packet.get());
    }
    // A null packet tells the decoder that the input has ended, so that it hands out the pictures
    // it still holds for reordering. Without it the last ones could be missing.
    avcodec_send_packet(decoder.get(), nullptr);
    receiveAll();
    return pictures;
}

cv::Mat packedPicture(const AVFrame &picture) {
    return packedPlanes(picture.data, picture.linesize, picture.width, picture.height);
}

cv::Mat yuv420Of(const cv::Mat &image) {
    const AVPixelFormat format = video::sourcePixelFormat(image.type());
    // Source and target have the same size, so only the pixel format changes.
    const video::ScalerPointer scaler(sws_getContext(image.cols, image.rows, format, image.cols, image.rows,
                                                     AV_PIX_FMT_YUV420P, SWS_BILINEAR, nullptr, nullptr, nullptr));
    if (!scaler) {
        ADD_FAILURE() << "no scaler";
        return {};
    }
    // The scaler reads past the last row: from a copy with zeros behind it, as the modules read a frame.
    std::vector<uint8_t> source(image.total() * image.elemSize() + video::SOURCE_PADDING, 0);
    // The matrix is a header over the buffer; as size and type match, copyTo() writes into it and
    // allocates nothing. This also closes up the rows of a view into a wider image.
    image.copyTo(cv::Mat(image.rows, image.cols, image.type(), source.data()));
    const uint8_t *const planes[4] = {source.data(), nullptr, nullptr, nullptr};
    // Rows in the copy touch each other: 346 BGR pixels give 346 * 3 = 1038 bytes.
    const int linesizes[4] = {static_cast<int>(image.cols * image.elemSize()), 0, 0, 0};
    const video::PicturePointer picture = video::allocatePicture(AV_PIX_FMT_YUV420P, image.cols, image.rows);
    sws_scale(scaler.get(), planes, linesizes, 0, image.rows, picture->data, picture->linesize);
    return packedPicture(*picture);
}

} // namespace ek::test
