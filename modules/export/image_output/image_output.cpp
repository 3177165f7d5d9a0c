// ek_image_output: writes every frame of one stream, unchanged, as a numbered PNG image into `directory`: the name is
// `imageFilePrefix`, "_" and `imageFileCounter` zero-padded to ten digits. At stop the next number goes back into
// `imageFileCounter`, so a restart continues the numbering. An image that cannot be written (directory removed, disk
// full, a named pipe in its place, which is left alone and never waited for) is logged with the reason, left out of
// `generatedImagesCount` and removed, so that no cut-off image stays behind; its number is skipped and the module goes
// on, as each image stands alone and the next may fit again. A run of failures for one reason is logged once and then
// counted, also across restarts (a looping player restarts the module every time round): the count is summed up when
// the reason changes, when images are written again, or when the module is removed. Numbers past the option's range
// are never used: the module stops instead. Two running modules never write the same numbered files: the folder, known
// by what it is (through a link or a bind mount too), is claimed together with the prefix.
// PNG holds 8- and 16-bit unsigned images of 1, 3 or 4 channels: frames of any other type are skipped, said once and
// then counted, rather than written converted and counted as saved.

#include "ek-processing/data/frame.hpp"
#include "ek-processing/file_claim.hpp"
#include "ek-processing/file_name_prefix.hpp"
#include "ek-processing/frame_check.hpp"
#include "ek-processing/home_directory.hpp"
#include "ek-processing/module.hpp"
#include "ek-processing/output_file_path.hpp"

#include "ek-sdk/output_target.hpp"
#include "ek-sdk/quoted_path.hpp"
#include "ek-sdk/repeated_report.hpp"

#include <fmt/format.h>
#include <opencv2/imgcodecs.hpp>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <limits>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace {

namespace fs = std::filesystem;

using ek::Config::INT;
using ek::Config::LONG;
using ek::Config::STRING;

constexpr int64_t COUNTER_MAX = std::numeric_limits<int32_t>::max();

fs::path checkedDirectory(const std::string &text) {
    if (text.empty()) {
        throw std::runtime_error("Output directory not specified.");
    }
    const fs::path directory(ek::homeExpandedPath(text));
    ek::checkOutputDirectory(directory);
    return directory;
}

std::string checkedPrefix(const std::string &prefix) {
    ek::checkFileNamePrefix(prefix);
    return prefix + "_";
}

// Why an image was not written: the system's error number (or UNWRITABLE) and the reason to show.
struct WriteFailure {
    int kind;
    std::string reason;
};

// A named pipe, socket or block device in the place of an image.
constexpr int UNWRITABLE = -2;

// Writes `bytes` as the whole file at `path`: nothing, or why not (see writeOutputFile).
std::optional<WriteFailure> writeWholeFile(const fs::path &path, const std::vector<uchar> &bytes) {
    std::optional<ek::OpenRefusal> failure = ek::writeOutputFile(path, std::as_bytes(std::span(bytes)));
    if (!failure) {
        return std::nullopt;
    }
    return WriteFailure{(failure->error == 0) ? UNWRITABLE : failure->error, std::move(failure->reason)};
}

} // namespace

class ImageOutput : public ek::ModuleBase {
public:
    // Every frame it was sent is an image to keep: every stop writes the whole queue.
    static constexpr bool KEEPS_QUEUED_INPUT = true;

    static const char *initDescription() { return "Write out frames as PNG images."; }

    static void initInputs(ek::InputDefinitionList &in) { in.addFrameInput("frames"); }

    static void initConfigOptions(ek::RuntimeConfig &config) {
        config.add("directory", ek::ConfigOption::directoryOption("Directory to write images in."));
        config.add("imageFilePrefix", ek::ConfigOption::stringOption("Prefix to generate a file name.", "ek_frame"));
        config.add("imageFileCounter", ek::ConfigOption::intOption("Start number for file name suffix counter.", 1, 0,
                                                                   static_cast<int32_t>(COUNTER_MAX)));
        config.add("generatedImagesCount", ek::ConfigOption::statisticOption("Number of images written so far."));
        config.setPriorityOptions({"directory", "imageFilePrefix", "imageFileCounter"});
    }

    ImageOutput()
        : directory_(checkedDirectory(config.get<STRING>("directory"))),
          prefix_(checkedPrefix(config.get<STRING>("imageFilePrefix"))), claim_(moduleData, directory_, prefix_),
          counter_(config.get<INT>("imageFileCounter")), frames_(inputs.getFrameInput("frames")),
          failures_(moduleData, ek::logLevel::ERROR, "image write"),
          pngFrames_(moduleData, "frames", ek::FrameKinds{{CV_8U, CV_16U}, {1, 3, 4}}) {
        // The count of this run, not the last run's, from the start on.
        config.set<LONG>("generatedImagesCount", written_, true);
    }

    ~ImageOutput() override {
        try {
            config.set<INT>("imageFileCounter", static_cast<int32_t>(std::min(counter_, COUNTER_MAX)));
            config.set<LONG>("generatedImagesCount", written_, true);
            log.info.format("{:d} frames saved in: {:s}", written_, ek::quotedPath(directory_));
        } catch (const std::exception &exception) {
            log.error.format("Saving the image counters failed: {:s}", ek::exceptionSummary(exception));
        }
    }

    void run() override {
        const auto frame = frames_.data();
        // Nothing to write: the runtime publishes no frame without an image, and a cycle may bring none.
        if (!frame || frame->image.empty() || !pngFrames_.accepts(*frame)) {
            return;
        }
        if (counter_ > COUNTER_MAX) {
            throw std::runtime_error("Image file counter exhausted.");
        }

        const fs::path path = directory_ / fmt::format("{:s}{:010d}.png", prefix_, counter_);
        // Encoded here and written by the module itself: the image writer of the library says only that it failed,
        // not why, and may leave a cut-off file behind.
        const bool encoded = cv::imencode(".png", frame->image, bytes_, std::vector<int>());
        counter_++;
        const std::optional<WriteFailure> failure =
            encoded ? writeWholeFile(path, bytes_) : WriteFailure{-1, "the image could not be encoded as PNG"};
        if (failure) {
            reportFailure(
                fmt::format("Frame not saved: could not write {:s}: {:s}.", ek::quotedPath(path), failure->reason),
                failure->kind);
            return;
        }
        if (failing_) {
            failures_.end();
            failing_ = false;
        }
        written_++;
        config.set<LONG>("generatedImagesCount", written_);
    }

private:
    // A failure of another kind (errno, -1: encoding) than the last one is a message of its own: the count of the
    // last one ends first.
    void reportFailure(const std::string &message, const int kind) {
        failures_.write(std::to_string(kind), message);
        failing_ = true;
    }

    fs::path directory_;
    // With its underscore.
    std::string prefix_;
    // Every file this module may write: the folder, by its identity, and the prefix.
    ek::FileClaim claim_;
    // The number of the next image; wider than the option, so that the last number does not wrap.
    int64_t counter_;
    // Images written since the start.
    int64_t written_{0};
    ek::RuntimeInput<ek::Frame> frames_;
    // The encoded image; its capacity stays from frame to frame.
    std::vector<uchar> bytes_;
    // Failed writes; their run may have begun before this start.
    ek::RepeatedReport failures_;
    bool failing_{true};
    // What PNG holds unchanged.
    ek::FrameCheck pngFrames_;
};

EK_REGISTER_MODULE_CLASS(ImageOutput)
