// ek_image_output: writes every frame of one stream, unchanged, as a numbered PNG image into `directory`: the name is
// `imageFilePrefix`, "_" and `imageFileCounter` zero-padded to ten digits. At stop the next number goes back into
// `imageFileCounter`, so a restart continues the numbering. An image that cannot be written (directory removed, disk
// full) is logged and left out of `generatedImagesCount`; its number is skipped. Numbers past the option's range are
// never used: the module stops instead.

#include "ek-processing/data/frame.hpp"
#include "ek-processing/file_name_prefix.hpp"
#include "ek-processing/module.hpp"
#include "ek-processing/quoted_path.hpp"

#include <fmt/format.h>
#include <opencv2/imgcodecs.hpp>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <limits>
#include <stdexcept>
#include <string>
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
    const fs::path directory(text);
    std::error_code error;
    if (!fs::is_directory(directory, error)) {
        throw std::runtime_error("Output directory doesn't exist or is not a directory.");
    }
    return directory;
}

std::string checkedPrefix(const std::string &prefix) {
    ek::checkFileNamePrefix(prefix);
    return prefix + "_";
}

} // namespace

class ImageOutput : public ek::ModuleBase {
public:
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
          prefix_(checkedPrefix(config.get<STRING>("imageFilePrefix"))), counter_(config.get<INT>("imageFileCounter")),
          frames_(inputs.getFrameInput("frames")) {
        // The count of this run, not the last run's, from the start on.
        config.set<LONG>("generatedImagesCount", written_, true);
    }

    ~ImageOutput() override {
        try {
            config.set<INT>("imageFileCounter", static_cast<int32_t>(std::min(counter_, COUNTER_MAX)));
            config.set<LONG>("generatedImagesCount", written_, true);
            log.info.format("{:d} frames saved in: {:s}", written_, ek::quotedPath(directory_));
        } catch (const std::exception &exception) {
            log.error.format("Saving the image counters failed: {:s}", exception.what());
        }
    }

    void run() override {
        const auto frame = frames_.data();
        // Nothing to write: the runtime publishes no frame without an image, and a cycle may bring none.
        if (!frame || frame->image.empty()) {
            return;
        }
        if (counter_ > COUNTER_MAX) {
            throw std::runtime_error("Image file counter exhausted.");
        }

        const fs::path path = directory_ / fmt::format("{:s}{:010d}.png", prefix_, counter_);
        const bool saved = cv::imwrite(path.string(), frame->image, std::vector<int>());
        counter_++;
        if (!saved) {
            log.error.format("Frame not saved: could not write {:s}.", ek::quotedPath(path));
            return;
        }
        written_++;
        config.set<LONG>("generatedImagesCount", written_);
    }

private:
    fs::path directory_;
    // With its underscore.
    std::string prefix_;
    // The number of the next image; wider than the option, so that the last number does not wrap.
    int64_t counter_;
    // Images written since the start.
    int64_t written_{0};
    ek::RuntimeInput<ek::Frame> frames_;
};

EK_REGISTER_MODULE_CLASS(ImageOutput)
