#pragma once

// What the video tests read back from the files and streams the modules wrote: ffprobe's view of a file's video
// stream, the pictures FFmpeg decodes from it, and the YUV420P picture libswscale makes of a frame's image, against
// which lossless video is compared.

extern "C" {
#include <libavutil/frame.h>
}

#include <opencv2/core/mat.hpp>

#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

namespace ek::test {

struct ProbedVideo {
    // ffprobe's entries of the first video stream by key (codec_name, width, height, pix_fmt, nb_read_frames).
    std::map<std::string, std::string> stream;
    // The presentation times of its frames in seconds, as ffprobe prints them ("0.040000").
    std::vector<std::string> frameTimes;
};

// Runs ffprobe (found in PATH) on the file; a failure when ffprobe fails.
ProbedVideo probeVideo(const std::filesystem::path &file);

// The pictures of the file's first video stream, decoded, each as YUV420P: the bytes of the Y rows, then of the U
// rows, then of the V rows, in rows as wide as the picture of a CV_8UC1 matrix (3/2 times the picture's height for an
// even width and height; else the last row is filled up with zeros). Empty when the file cannot be decoded.
std::vector<cv::Mat> decodeYuv420(const std::filesystem::path &file);

// A YUV420P picture in the layout of decodeYuv420.
cv::Mat packedPicture(const AVFrame &picture);

// The YUV420P picture of an 8-bit grey, BGR or BGRA image at its own size, scaled as the modules scale (bilinear),
// in the layout of decodeYuv420.
cv::Mat yuv420Of(const cv::Mat &image);

} // namespace ek::test
