// The video output module in-process: its list of encoders, the checks at start with their texts, the encoder options
// it applies, the files as ffprobe sees them, lossless FFV1 pictures equal to the frames' own conversion (placed,
// viewed and coloured frames included, and frames of odd sizes read from guarded memory), a frame it cannot take, a
// full disk, reported once wherever it is met and not again at a looping player's next passes, the few large pictures
// an encoder holds back, and what the file holds when the process shuts down and may be ended before the stop.

#include "guarded_memory.hpp"
#include "video_files.hpp"

#include "frame_sink_fixture.hpp"
#include "module_harness.hpp"
#include "program_in_path.hpp"
#include "small_disk.hpp"
#include "stand_in_info.hpp"
#include "temporary_directory.hpp"

#include "ek-processing/data/frame.hpp"
#include "ek-sdk/quoted_path.hpp"
#include "ek-sdk/shutdown_notice.h"

#include "ek-sdk/config.hpp"
#include "ek-sdk/log.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <opencv2/core.hpp>

extern "C" {
#include <libavcodec/avcodec.h>
}

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <memory>
#include <regex>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using ek::Frame;
using ek::logLevel;
using namespace ek::Config;

constexpr int WIDTH = 346;
constexpr int HEIGHT = 260;

Frame randomFrame(const int type, const int64_t timestamp = 0) {
    Frame frame;
    frame.timestamp = timestamp;
    frame.image = cv::Mat(HEIGHT, WIDTH, type);
    cv::randu(frame.image, cv::Scalar::all(0), cv::Scalar::all(256));
    return frame;
}

// What the stop adds to the failure it meets.
const std::string INCOMPLETE = "The video is incomplete; the module does not start again by itself.";

// Fills the file system of `directory` up with a file "filler" in it.
void fillUp(const fs::path &directory) {
    std::ofstream filler(directory / "filler", std::ios::binary);
    const std::string block(4096, 'f');
    while (filler.write(block.data(), static_cast<std::streamsize>(block.size())) && filler.flush()) {
    }
}

std::vector<std::string> setOptionLines(const std::vector<std::string> &debug) {
    std::vector<std::string> lines;
    std::copy_if(debug.begin(), debug.end(), std::back_inserter(lines),
                 [](const std::string &line) { return line.starts_with("Set option "); });
    return lines;
}

class VideoOutputTest : public ek::test::FrameSinkTest {
protected:
    VideoOutputTest() : FrameSinkTest("video", EK_VIDEO_OUTPUT_MODULE, WIDTH, HEIGHT) {}

    void SetUp() override {
        FrameSinkTest::SetUp();
        module->node().put<STRING>("fileName", video.string());
        module->node().put<STRING>("logLevel", "DEBUG");
    }

    // Starts with the encoder, feeds the frames and stops.
    void record(const std::string &codec, const std::vector<Frame> &frames) {
        module->node().put<STRING>("codec", codec);
        ASSERT_TRUE(module->start()) << testing::PrintToString(module->messages(logLevel::ERROR));
        for (const Frame &frame : frames) {
            feed(frame);
        }
        module->stop();
        EXPECT_TRUE(module->messages(logLevel::ERROR).empty())
            << testing::PrintToString(module->messages(logLevel::ERROR));
    }

    int64_t written() const { return module->node().get<LONG>("writtenFramesCount"); }

    static bool haveFfprobe() { return ek::test::programInPath("ffprobe").has_value(); }

    ek::test::TemporaryDirectory scratch{"ek-video-output"};
    const fs::path video{scratch.path() / "clip.mkv"};
};

TEST_F(VideoOutputTest, EncodersAreListedByCodecLabelAndName) {
    const std::string listed = module->node().get<STRING>("_codecListOptions");
    std::vector<std::string> entries;
    for (size_t start = 0; start <= listed.size();) {
        const size_t comma = std::min(listed.find(',', start), listed.size());
        entries.push_back(listed.substr(start, comma - start));
        start = comma + 1;
    }
    ASSERT_FALSE(entries.empty());
    EXPECT_EQ(module->node().get<STRING>("codec"), entries.front());
    EXPECT_EQ(entries.front(), "FFV1_[ffv1]");
    EXPECT_NE(std::find(entries.begin(), entries.end(), "H264_[libx264]"), entries.end()) << listed;

    const std::vector<std::pair<std::string, AVCodecID>> labels{{"FFV1", AV_CODEC_ID_FFV1},
                                                                {"H264", AV_CODEC_ID_H264},
                                                                {"HEVC", AV_CODEC_ID_HEVC},
                                                                {"VP9", AV_CODEC_ID_VP9},
                                                                {"AV1", AV_CODEC_ID_AV1}};
    size_t group = 0;
    for (size_t i = 0; i < entries.size(); i++) {
        const std::string &entry = entries[i];
        const size_t open = entry.find("_[");
        ASSERT_TRUE(open != std::string::npos && entry.back() == ']') << entry;
        const std::string label = entry.substr(0, open);
        const std::string name = entry.substr(open + 2, entry.size() - open - 3);
        while (group < labels.size() && labels[group].first != label) {
            group++;
        }
        ASSERT_LT(group, labels.size()) << entry << " out of label order in " << listed;
        const AVCodec *encoder = avcodec_find_encoder_by_name(name.c_str());
        ASSERT_NE(encoder, nullptr) << entry;
        EXPECT_EQ(encoder->id, labels[group].second) << entry;
        if (i > 0 && entries[i - 1].starts_with(label + "_[")) {
            EXPECT_LT(entries[i - 1], entry) << "not sorted or repeated";
        }
    }
}

TEST_F(VideoOutputTest, StartFailuresNameTheirReason) {
    const fs::path directoryNamedLikeVideo = scratch.path() / "folder.mkv";
    fs::create_directory(directoryNamedLikeVideo);
    const struct {
        std::string fileName;
        std::string codec;
        std::string codecOptions;
        std::string error;
    } cases[] = {
        {"/videos/clip.MKV", "FFV1_[ffv1]", "", "File extension is not MKV (Matroska), given wrong extension is: .MKV"},
        {"clip.mkv", "FFV1_[ffv1]", "",
         "Output file path 'clip.mkv' has no directory: give the file's absolute path, such as '/home/me/clip.mkv'."},
        {"/videos/clip", "FFV1_[ffv1]", "", "File extension not specified."},
        {"/missing/clip.mkv", "FFV1_[ffv1]", "", "Output directory doesn't exist or is not a directory: /missing"},
        {"", "FFV1_[ffv1]", "", "Output file path not specified."},
        {directoryNamedLikeVideo.string(), "FFV1_[ffv1]", "",
         "Could not open file resource. Opening file:" + directoryNamedLikeVideo.string() +
             " failed: Is a directory (code -21)."},
        // Codec values set from outside the list: the fixed text, then the text and the entries.
        {video.string(), "", "", "Could not find codec. Option 'codec': '' is not one of its choices (FFV1_[ffv1], "},
        {video.string(), "]", "", "Could not find codec. Option 'codec': ']' is not one of its choices (FFV1_[ffv1], "},
        {video.string(), "ffv1", "",
         "Could not find codec. Option 'codec': 'ffv1' is not one of its choices (FFV1_[ffv1], "},
        {video.string(), "FFV1_[]", "",
         "Could not find codec. Option 'codec': 'FFV1_[]' is not one of its choices (FFV1_[ffv1], "},
        {video.string(), "FFV1_[ffv1", "",
         "Could not find codec. Option 'codec': 'FFV1_[ffv1' is not one of its choices (FFV1_[ffv1], "},
        {video.string(), "FFV1_[none]", "",
         "Could not find codec. Option 'codec': 'FFV1_[none]' is not one of its choices (FFV1_[ffv1], "},
        // Takes no YUV420P pictures.
        {video.string(), "H264_[libx264rgb]", "", "Could not initialize codec context."},
        {video.string(), "H264_[libx264]", " crf:20",
         "Failed to set option ' crf' to value '20', error 'Option not found' (code -1414549496)."},
        {video.string(), "H264_[libx264]", "crf:high",
         "Failed to set option 'crf' to value 'high', error 'Invalid argument' (code -22)."},
        {video.string(), "FFV1_[ffv1]", "gop_size:many",
         "Failed to set option 'gop_size' to value 'many', error 'Invalid argument' (code -22)."},
    };
    for (const auto &[fileName, codec, codecOptions, error] : cases) {
        module->clearLogs();
        module->node().put<STRING>("fileName", fileName);
        module->node().put<STRING>("codec", codec);
        module->node().put<STRING>("codecOptions", codecOptions);
        EXPECT_FALSE(module->start()) << fileName << " " << codec;
        // A text that ends in the middle names the beginning of the line; the others all of it.
        EXPECT_TRUE(module->contains(logLevel::ERROR, "'" + error + (error.ends_with(' ') ? "" : "'")))
            << error << " not in " << testing::PrintToString(module->messages(logLevel::ERROR));
        if (fileName == "clip.mkv") {
            EXPECT_EQ(module->messages(logLevel::ERROR).size(), 1U) << "one line, which says what to give instead";
        }
    }
    EXPECT_FALSE(fs::exists(video));

    // The extension starts at the last dot, also of a name that starts with it.
    const fs::path hidden = scratch.path() / ".mkv";
    module->node().put<STRING>("fileName", hidden.string());
    module->node().put<STRING>("codec", "FFV1_[ffv1]");
    module->node().put<STRING>("codecOptions", "");
    EXPECT_TRUE(module->start()) << testing::PrintToString(module->messages(logLevel::ERROR));
    module->stop();
    EXPECT_TRUE(fs::exists(hidden));
}

TEST_F(VideoOutputTest, CodecOptionsReplaceThePreset) {
    const struct {
        std::string codec;
        std::string codecOptions;
        std::vector<std::string> set;
    } cases[] = {
        {"H264_[libx264]",
         "crf:23;bit_rate:400000",
         {"Set option 'crf' to value '23'.", "Set option 'bit_rate' to value '400000'."}},
        {"H264_[libx264]",
         "x264-params:keyint=30:min-keyint=10",
         {"Set option 'x264-params' to value 'keyint=30:min-keyint=10'."}},
        {"H264_[libx264]", ";;crf:20;", {"Set option 'crf' to value '20'."}},
        {"H264_[libx264]",
         "",
         {"Set option 'profile' to value 'main'.", "Set option 'preset' to value 'fast'.",
          "Set option 'crf' to value '18'."}},
        {"FFV1_[ffv1]", "", {}},
        {"FFV1_[ffv1]",
         "gop_size:1;max_b_frames:0;rc_buffer_size:0",
         {"Set option 'gop_size' to value '1'.", "Set option 'max_b_frames' to value '0'.",
          "Set option 'rc_buffer_size' to value '0'."}},
    };
    for (const auto &[codec, codecOptions, set] : cases) {
        module->clearLogs();
        module->node().put<STRING>("codec", codec);
        module->node().put<STRING>("codecOptions", codecOptions);
        ASSERT_TRUE(module->start()) << codec << " " << codecOptions << ": "
                                     << testing::PrintToString(module->messages(logLevel::ERROR));
        module->stop();
        EXPECT_EQ(setOptionLines(module->messages(logLevel::DEBUG)), set) << codecOptions;
    }
}

TEST_F(VideoOutputTest, OptionWithoutSeparatorIsWarnedAboutAndRefused) {
    module->node().put<STRING>("codec", "H264_[libx264]");
    module->node().put<STRING>("codecOptions", "crf:20;fastfirstpass");
    EXPECT_FALSE(module->start());
    EXPECT_TRUE(
        module->contains(logLevel::WARNING, "Encoder option 'fastfirstpass' is malformed, no ':' separator found."));
    EXPECT_TRUE(module->contains(logLevel::ERROR, "Failed to set option 'fastfirstpass' to value 'fastfirstpass'"))
        << testing::PrintToString(module->messages(logLevel::ERROR));
}

TEST_F(VideoOutputTest, FilesHoldEveryFrameEvenlySpaced) {
    if (!haveFfprobe()) {
        GTEST_SKIP() << "ffprobe (package ffmpeg) is not installed";
    }
    module->node().put<INT>("fps", 25);
    // Timestamps far apart and out of step: the video ignores them.
    const std::vector<Frame> frames{randomFrame(CV_8UC1, 5'000'000), randomFrame(CV_8UC3, 5'000'001),
                                    randomFrame(CV_8UC4, 9'000'000)};
    for (const std::string codec : {"FFV1_[ffv1]", "H264_[libx264]"}) {
        module->clearLogs();
        record(codec, frames);
        EXPECT_EQ(written(), 3);
        EXPECT_EQ(module->messages(logLevel::INFO),
                  std::vector<std::string>{"Video saved in: " + ek::quotedPath(video)});
        const ek::test::ProbedVideo probed = ek::test::probeVideo(video);
        EXPECT_EQ(probed.stream,
                  (std::map<std::string, std::string>{{"codec_name", codec == "FFV1_[ffv1]" ? "ffv1" : "h264"},
                                                      {"width", "346"},
                                                      {"height", "260"},
                                                      {"pix_fmt", "yuv420p"},
                                                      {"nb_read_frames", "3"}}))
            << codec;
        EXPECT_EQ(probed.frameTimes, (std::vector<std::string>{"0.000000", "0.040000", "0.080000"})) << codec;
    }
}

// Sizes at which the scaler's vector code ran past pictures laid out without padding. The frames' images end at a
// guard page, so that reading past them ends the test program too.
TEST_F(VideoOutputTest, OddSizedFramesAreAllInTheFile) {
    const struct {
        int width;
        int height;
        std::string codec;
    } cases[] = {
        {3, 3, "FFV1_[ffv1]"},    {7, 3, "FFV1_[ffv1]"}, {5, 5, "FFV1_[ffv1]"},
        {1, 9999, "FFV1_[ffv1]"}, {6, 6, "FFV1_[ffv1]"}, {6, 6, "H264_[libx264]"},
    };
    for (const auto &[width, height, codec] : cases) {
        SCOPED_TRACE(testing::Message() << width << "x" << height << " " << codec);
        module->clearLogs();
        ek::test::describeStandIn(info, width, height, "camera");
        std::vector<std::unique_ptr<ek::test::GuardedBytes>> bytes(3);
        std::vector<Frame> frames(3);
        const int types[] = {CV_8UC1, CV_8UC3, CV_8UC4};
        for (size_t i = 0; i < frames.size(); i++) {
            frames[i].image = ek::test::guardedImage(height, width, types[i], bytes[i]);
        }
        record(codec, frames);
        EXPECT_EQ(written(), 3);
        const std::vector<cv::Mat> decoded = ek::test::decodeYuv420(video);
        ASSERT_EQ(decoded.size(), frames.size());
        if (codec == "FFV1_[ffv1]") {
            for (size_t i = 0; i < frames.size(); i++) {
                EXPECT_TRUE(ek::test::sameImage(decoded[i], ek::test::yuv420Of(frames[i].image))) << "picture " << i;
            }
        }
    }
}

TEST_F(VideoOutputTest, LosslessPicturesAreTheFramesConversion) {
    const Frame grey = randomFrame(CV_8UC1);
    const Frame colour = randomFrame(CV_8UC3);
    const Frame alpha = randomFrame(CV_8UC4);
    // A view into a wider image: its rows are further apart than its width.
    const cv::Mat wide = randomFrame(CV_8UC3).image;
    Frame view;
    view.image =
        cv::Mat(cv::Mat(wide.rows, wide.cols + 64, CV_8UC3, cv::Scalar(255, 0, 255)), cv::Rect(0, 0, WIDTH, HEIGHT));
    wide.copyTo(view.image);
    ASSERT_GT(view.image.step[0], view.image.cols * view.image.elemSize());
    // A small frame, drawn at its position on black.
    Frame small;
    small.image = cv::Mat(100, 100, CV_8UC1);
    cv::randu(small.image, cv::Scalar(0), cv::Scalar(256));
    small.positionX = 20;
    small.positionY = 30;
    cv::Mat placed = cv::Mat::zeros(HEIGHT, WIDTH, CV_8UC1);
    small.image.copyTo(placed(cv::Rect(20, 30, 100, 100)));

    record("FFV1_[ffv1]", {grey, colour, alpha, view, small});
    const std::vector<cv::Mat> decoded = ek::test::decodeYuv420(video);
    const std::vector<cv::Mat> expected{ek::test::yuv420Of(grey.image), ek::test::yuv420Of(colour.image),
                                        ek::test::yuv420Of(alpha.image), ek::test::yuv420Of(wide),
                                        ek::test::yuv420Of(placed)};
    ASSERT_EQ(decoded.size(), expected.size());
    for (size_t i = 0; i < expected.size(); i++) {
        EXPECT_TRUE(ek::test::sameImage(decoded[i], expected[i])) << "picture " << i;
    }
    // Black: the lowest luma and no colour, all around the small frame.
    const cv::Mat luma = decoded[4].rowRange(0, HEIGHT);
    EXPECT_EQ(cv::countNonZero(luma.rowRange(0, 28) != 16), 0);
    EXPECT_EQ(cv::countNonZero(luma(cv::Rect(122, 32, WIDTH - 122, HEIGHT - 32)) != 16), 0);
    EXPECT_EQ(luma.at<uint8_t>(HEIGHT - 1, 10), 16);
}

// FFmpeg's Matroska reader (ffprobe's too) refuses a file without any cluster of frames, so the file is checked by
// its structure: the trailer wrote the real size of the segment over the open-ended one of the header.
TEST_F(VideoOutputTest, StopWithoutFramesReplacesTheFileWithAnEmptyVideo) {
    std::ofstream(video) << std::string(100'000, 'x');
    module->node().put<LONG>("writtenFramesCount", 7);
    ASSERT_TRUE(module->start());
    // The header is in the file from the start: a process ended before the stop leaves no empty file.
    const uintmax_t started = fs::file_size(video);
    EXPECT_GT(started, 64U);
    EXPECT_LT(started, 100'000U);
    module->stop();
    EXPECT_TRUE(module->messages(logLevel::ERROR).empty());
    EXPECT_EQ(written(), 0);

    std::ifstream file(video, std::ios::binary);
    const std::vector<uint8_t> bytes{std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
    ASSERT_GT(bytes.size(), 64U);
    EXPECT_LT(bytes.size(), 100'000U);
    const std::vector<uint8_t> ebml{0x1A, 0x45, 0xDF, 0xA3};
    ASSERT_TRUE(std::equal(ebml.begin(), ebml.end(), bytes.begin()));
    // The header's size is one byte here (0x80 | size); the segment follows with an eight-byte size (0x01, ...).
    ASSERT_EQ(bytes[4] & 0x80, 0x80);
    const size_t segment = 5 + (bytes[4] & 0x7F);
    const std::vector<uint8_t> segmentId{0x18, 0x53, 0x80, 0x67, 0x01};
    ASSERT_TRUE(std::equal(segmentId.begin(), segmentId.end(), bytes.begin() + static_cast<std::ptrdiff_t>(segment)));
    uint64_t size = 0;
    for (size_t i = segment + 5; i < segment + 12; i++) {
        size = (size << 8) | bytes[i];
    }
    EXPECT_EQ(size, bytes.size() - segment - 12);
}

// A full disk, met at the start, while frames are written or while the stop flushes the encoder: one ERROR names the
// file and the system's reason (at the stop, that the video is incomplete too), the steps that fail after it because
// of it say nothing more at ERROR, and the video is not called saved. Noise does not compress: a few frames fill the
// small disk; /dev/full takes no byte at all, not even the header the start writes out. A disk filled up after the
// start takes no picture more. At one picture per second the container keeps five seconds of pictures in memory
// before it writes them, and the H.264 and VP9 encoders hold pictures back until the stop flushes them.
TEST_F(VideoOutputTest, FullDiskGivesOneErrorNamingFileAndReason) {
    ek::test::SmallDisk disk(scratch.path() / "disk", 256 * 1024);
    enum class Disk { SMALL, FILLED, DEV_FULL };
    enum class Step { START, RUN, STOP };
    const struct {
        std::string codec;
        Disk where;
        int frames;
        Step fails;
    } cases[] = {
        {"FFV1_[ffv1]", Disk::SMALL, 20, Step::RUN},         {"H264_[libx264]", Disk::SMALL, 60, Step::RUN},
        {"HEVC_[libx265]", Disk::SMALL, 60, Step::RUN},      {"VP9_[libvpx-vp9]", Disk::SMALL, 20, Step::STOP},
        {"FFV1_[ffv1]", Disk::FILLED, 20, Step::RUN},        {"H264_[libx264]", Disk::FILLED, 10, Step::STOP},
        {"VP9_[libvpx-vp9]", Disk::FILLED, 3, Step::STOP},   {"FFV1_[ffv1]", Disk::DEV_FULL, 20, Step::START},
        {"H264_[libx264]", Disk::DEV_FULL, 10, Step::START}, {"VP9_[libvpx-vp9]", Disk::DEV_FULL, 3, Step::START},
    };
    module->node().put<INT>("fps", 1);
    for (const auto &[codec, where, frames, fails] : cases) {
        SCOPED_TRACE(testing::Message() << codec << (where == Disk::DEV_FULL ? " /dev/full, " : " small disk, ")
                                        << frames << " frames");
        const std::string encoder = codec.substr(codec.find("_[") + 2, codec.size() - codec.find("_[") - 3);
        if (avcodec_find_encoder_by_name(encoder.c_str()) == nullptr) {
            continue;
        }
        fs::path file = disk.path() / "clip.mkv";
        if (where != Disk::DEV_FULL && !disk.mounted()) {
            continue;
        }
        if (where == Disk::DEV_FULL) {
            if (!fs::exists("/dev/full")) {
                continue;
            }
            file = video;
            fs::remove(file);
            fs::create_symlink("/dev/full", file);
        }
        module->clearLogs();
        module->node().put<STRING>("fileName", file.string());
        module->node().put<STRING>("codec", codec);
        const std::string cause = "file:" + file.string() + " failed: No space left on device (code -28).";
        if (fails == Step::START) {
            EXPECT_FALSE(module->start());
            EXPECT_EQ(module->messages(logLevel::ERROR),
                      std::vector<std::string>{"moduleInit(): 'Could not write format header. Writing the header to " +
                                               cause + "', disabling module."});
            fs::remove(file);
            continue;
        }
        ASSERT_TRUE(module->start()) << testing::PrintToString(module->messages(logLevel::ERROR));
        if (where == Disk::FILLED) {
            fillUp(disk.path());
        }
        int fed = 0;
        for (; fed < frames && module->node().get<BOOL>("running"); fed++) {
            feed(randomFrame(CV_8UC3));
        }
        module->stop();
        EXPECT_FALSE(module->isRunning());

        const std::vector<std::string> errors = module->messages(logLevel::ERROR);
        ASSERT_EQ(errors.size(), 1U) << testing::PrintToString(errors);
        if (fails == Step::RUN) {
            EXPECT_EQ(errors[0],
                      "moduleRun(): 'Could not write frame to output. Writing to " + cause + "', disabling module.");
        } else {
            // The flush or the trailer, whichever writes first.
            EXPECT_TRUE(errors[0].ends_with(cause + " " + INCOMPLETE) ||
                        errors[0].ends_with(cause + "'. " + INCOMPLETE))
                << errors[0];
        }
        EXPECT_EQ(fed < frames, fails == Step::RUN) << fed;
        EXPECT_TRUE(module->messages(logLevel::WARNING).empty())
            << testing::PrintToString(module->messages(logLevel::WARNING));
        EXPECT_TRUE(module->messages(logLevel::INFO).empty())
            << testing::PrintToString(module->messages(logLevel::INFO));
        fs::remove(file);
        fs::remove(disk.path() / "filler");
    }
}

// The disk fills up while the stop that the source forces as it ends writes what was still queued: the first failed
// frame stops the module, and what is queued after it is not tried again (once a frame per queued packet).
TEST_F(VideoOutputTest, FullDiskWhileDrainingStopsAtTheFirstFailedFrame) {
    ek::test::SmallDisk disk(scratch.path() / "disk", 256 * 1024);
    if (!disk.mounted()) {
        GTEST_SKIP() << "no permission to mount a small file system";
    }
    module->node().put<STRING>("fileName", (disk.path() / "clip.mkv").string());
    ASSERT_TRUE(module->start()) << testing::PrintToString(module->messages(logLevel::ERROR));
    // Noise does not compress: a few frames fill the disk, and the queue holds many more.
    for (int i = 0; i < 40; i++) {
        module->feed("frames", randomFrame(CV_8UC3));
    }
    module->forcedStop();

    const std::vector<std::string> errors = module->messages(logLevel::ERROR);
    const auto count = [&errors](const std::string &text) {
        return std::count_if(errors.begin(), errors.end(),
                             [&text](const std::string &line) { return line.find(text) != std::string::npos; });
    };
    EXPECT_EQ(errors.size(), 1U) << testing::PrintToString(errors);
    EXPECT_EQ(count("moduleRun(): 'Could not write frame to output. Writing to file:"), 1)
        << testing::PrintToString(errors);
    EXPECT_EQ(module->queued("frames"), 0U);
    EXPECT_LT(module->counters("frames").packetsRead, 40U);
    EXPECT_FALSE(module->isRunning());
}

// A full disk that shows only at the stop of a pass of a looping player: one line names the file and the reason, and
// the module stays stopped at the next passes instead of making another incomplete file at each. A failure while
// frames are written stops it the same way.
TEST_F(VideoOutputTest, FullDiskStopsALoopOnceWithOneLine) {
    ek::test::SmallDisk disk(scratch.path() / "disk", 256 * 1024);
    if (!disk.mounted()) {
        GTEST_SKIP() << "no permission to mount a small file system";
    }
    const fs::path file = disk.path() / "clip.mkv";
    module->node().put<STRING>("fileName", file.string());
    // x264 holds the pictures back until the stop; FFV1 writes each one.
    for (const std::string codec : {"H264_[libx264]", "FFV1_[ffv1]"}) {
        SCOPED_TRACE(codec);
        module->clearLogs();
        module->node().put<STRING>("codec", codec);
        module->node().put<BOOL>("running", true);
        ASSERT_TRUE(module->start()) << testing::PrintToString(module->messages(logLevel::ERROR));
        fillUp(disk.path());
        uintmax_t size = 0;
        for (int pass = 0; pass < 3; pass++) {
            for (int frame = 0; frame < 3 && module->isRunning(); frame++) {
                feed(randomFrame(CV_8UC1));
            }
            // The end of a pass; the next starts the modules behind the player again, unless they failed.
            module->forcedStop();
            EXPECT_FALSE(module->step()) << "pass " << pass;
            EXPECT_FALSE(module->isRunning()) << "pass " << pass;
            if (pass == 0) {
                size = fs::file_size(file);
            }
        }
        EXPECT_FALSE(module->node().get<BOOL>("running"));
        const std::vector<std::string> errors = module->messages(logLevel::ERROR);
        ASSERT_EQ(errors.size(), 1U) << testing::PrintToString(errors);
        EXPECT_NE(errors[0].find("file:" + file.string() + " failed: No space left on device (code -28)."),
                  std::string::npos)
            << errors[0];
        EXPECT_TRUE(module->messages(logLevel::WARNING).empty())
            << testing::PrintToString(module->messages(logLevel::WARNING));
        EXPECT_EQ(fs::file_size(file), size) << "written again";
        size_t files = 0;
        for ([[maybe_unused]] const fs::directory_entry &entry : fs::directory_iterator(disk.path())) {
            files++;
        }
        EXPECT_EQ(files, 2U) << "the video and the filler";
        fs::remove(file);
        fs::remove(disk.path() / "filler");
    }
}

// 12-megapixel pictures: the encoder holds back four of them at most (three looked ahead, each picture shared out in
// slices rather than one picture per thread), and the stop writes them all.
TEST_F(VideoOutputTest, LargePicturesAreHeldBackFewAndAllWritten) {
    ek::test::describeStandIn(info, 4000, 3000, "camera");
    module->node().put<STRING>("codec", "H264_[libx264]");
    ASSERT_TRUE(module->start()) << testing::PrintToString(module->messages(logLevel::ERROR));
    EXPECT_EQ(
        setOptionLines(module->messages(logLevel::DEBUG)),
        (std::vector<std::string>{"Set option 'profile' to value 'main'.", "Set option 'preset' to value 'fast'.",
                                  "Set option 'crf' to value '18'.", "Set option 'thread_type' to value 'slice'.",
                                  "Set option 'rc-lookahead' to value '3'.", "Set option 'max_b_frames' to value '3'.",
                                  "Set option 'b_strategy' to value '1'."}));
    Frame flat;
    for (int i = 0; i < 3; i++) {
        flat.image = cv::Mat(3000, 4000, CV_8UC1, cv::Scalar(40 * i));
        feed(flat);
    }
    module->stop();
    EXPECT_TRUE(module->messages(logLevel::ERROR).empty());
    EXPECT_EQ(written(), 3);
    EXPECT_EQ(ek::test::decodeYuv420(video).size(), 3U);
}

// Once the process shuts down it may be ended before the stop has finished the video (a signal that comes again, a
// shutdown that makes no progress): the video says once what its file holds, and the file holds that, whenever the
// process ends after the line. The shutdown's notice is the process's for good, and a forked child would share its
// descriptor with this process: each case runs in this program started anew, which takes the folder of the test's
// files from the environment.
class VideoShutdownTest : public VideoOutputTest {
protected:
    static constexpr const char *FOLDER = "EK_VIDEO_SHUTDOWN_TEST_FOLDER";

    void SetUp() override {
        VideoOutputTest::SetUp();
        GTEST_FLAG_SET(death_test_style, "threadsafe");
        const char *inherited = std::getenv(FOLDER);
        folder = (inherited != nullptr) ? fs::path(inherited) : scratch.path();
        ::setenv(FOLDER, folder.c_str(), 1);
        module->node().put<STRING>("fileName", (folder / "clip.mkv").string());
        module->node().put<STRING>("codec", "H264_[libx264]");
        ek::test::describeStandIn(info, 128, 96, "camera");
    }

    void TearDown() override {
        ::unsetenv(FOLDER);
        VideoOutputTest::TearDown();
    }

    static Frame frame(const int i) {
        Frame made;
        made.image = cv::Mat(96, 128, CV_8UC1);
        cv::randu(made.image, cv::Scalar(0), cv::Scalar(50 + i));
        return made;
    }

    // Runs `shutDown` in a child that starts the module first and writes the module's INFO lines out after it; the
    // lines.
    std::vector<std::string> linesOfChild(const std::function<void()> &shutDown) {
        const fs::path said = folder / "said.txt";
        EXPECT_EXIT(
            {
                if (module->start()) {
                    shutDown();
                    std::ofstream out(said);
                    for (const std::string &line : module->messages(logLevel::INFO)) {
                        out << line << '\n';
                    }
                }
                std::_Exit(0);
            },
            testing::ExitedWithCode(0), "");
        std::vector<std::string> lines;
        std::ifstream in(said);
        for (std::string line; std::getline(in, line);) {
            lines.push_back(line);
        }
        return lines;
    }

    // The pictures in the file and those taken, as the shutdown's line says; -1 for a line that is not that line.
    std::pair<int, int> counts(const std::string &line) const {
        const std::string head = "Shutting down: video " + ek::quotedPath(folder / "clip.mkv") + " holds ";
        const std::regex said(R"((\d+) of the (\d+) pictures taken; until "Video saved in" follows, a forced end )"
                              R"(leaves it incomplete, with at least these (\d+)\.)");
        std::smatch match;
        const std::string tail = line.starts_with(head) ? line.substr(head.size()) : std::string();
        EXPECT_TRUE(std::regex_match(tail, match, said) && match[1] == match[3]) << line;
        return (match.size() == 4) ? std::pair{std::stoi(match[1]), std::stoi(match[2])} : std::pair{-1, -1};
    }

    fs::path folder;
};

// Ended right after the line, more pictures taken than the encoder holds back (some 16 with two threads, whatever the
// machine): the file holds what the line says.
TEST_F(VideoShutdownTest, FileHoldsWhatTheLineSaysWhenTheProcessEnds) {
    module->node().put<STRING>("codecOptions", "rc-lookahead:10;x264-params:threads=2");
    const std::vector<std::string> lines = linesOfChild([&] {
        for (int i = 0; i < 30; i++) {
            feed(frame(i));
        }
        ekShutdownNoticeGive();
        feed(frame(30));
    });
    ASSERT_EQ(lines.size(), 1U) << testing::PrintToString(lines);
    const auto [inFile, taken] = counts(lines[0]);
    EXPECT_EQ(taken, 31);
    EXPECT_GT(inFile, 0);
    EXPECT_LT(inFile, taken);
    EXPECT_EQ(ek::test::decodeYuv420(folder / "clip.mkv").size(), static_cast<size_t>(inFile));
}

// Stopped after the notice: the line comes before the encoder's pictures are written, then the video is saved whole.
TEST_F(VideoShutdownTest, LineComesBeforeTheStopFinishesTheVideo) {
    const std::vector<std::string> lines = linesOfChild([&] {
        for (int i = 0; i < 5; i++) {
            feed(frame(i));
        }
        ekShutdownNoticeGive();
        module->stop();
    });
    ASSERT_EQ(lines.size(), 2U) << testing::PrintToString(lines);
    EXPECT_EQ(counts(lines[0]), (std::pair{0, 5}));
    EXPECT_EQ(lines[1], "Video saved in: " + ek::quotedPath(folder / "clip.mkv"));
    EXPECT_EQ(ek::test::decodeYuv420(folder / "clip.mkv").size(), 5U);
}

TEST_F(VideoOutputTest, VideoWhoseDirectoryWasRemovedIsNotCalledSaved) {
    const fs::path directory = scratch.path() / "removed";
    fs::create_directory(directory);
    module->node().put<STRING>("fileName", (directory / "clip.mkv").string());
    ASSERT_TRUE(module->start());
    feed(randomFrame(CV_8UC1));
    fs::remove_all(directory);
    feed(randomFrame(CV_8UC1));
    module->stop();

    EXPECT_EQ(module->messages(logLevel::ERROR),
              std::vector<std::string>{"Video not saved: " + ek::quotedPath(directory / "clip.mkv") +
                                       " was removed, or its directory, while it was being written."});
    EXPECT_TRUE(module->messages(logLevel::INFO).empty());
    EXPECT_EQ(written(), 2);
}

// A frame the converter cannot take is neither encoded nor counted; the frames after it are.
TEST_F(VideoOutputTest, UnsupportedFrameIsSkippedSayingSoAndTheVideoGoesOn) {
    ASSERT_TRUE(module->start());
    feed(randomFrame(CV_8UC1));
    Frame deep;
    deep.image = cv::Mat(HEIGHT, WIDTH, CV_16UC1, cv::Scalar(1000));
    feed(deep);
    feed(deep);
    EXPECT_EQ(module->messages(logLevel::WARNING),
              std::vector<std::string>{"Unsupported OpenCV type: input 'frames': frames of 16-bit unsigned, 1 channel "
                                       "skipped: this module takes 8-bit unsigned images of 1, 3 or 4 channels."});
    EXPECT_TRUE(module->messages(logLevel::ERROR).empty());
    feed(randomFrame(CV_8UC3));
    EXPECT_TRUE(module->isRunning());
    module->stop();
    EXPECT_EQ(written(), 2);
    EXPECT_EQ(ek::test::decodeYuv420(video).size(), 2U);
}

} // namespace
