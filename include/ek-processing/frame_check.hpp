#pragma once

// A frame checked where it enters a module, once, against what that module's library calls take: the depths and
// channel counts, the smallest size, and, for modules whose work is laid out on their input's area, that the image
// lies within it. A recording or a camera decides what frames come: one the module cannot take is skipped with one
// WARNING that names its type or shape and what the module takes, and further ones of that kind are counted
// (RepeatedReport), instead of the library's exception stopping the module; the module goes on with the next frame.

#include "ek-processing/data/frame.hpp"

#include "ek-sdk/log.hpp"
#include "ek-sdk/module.h"
#include "ek-sdk/repeated_report.hpp"

#include <opencv2/core.hpp>

#include <fmt/format.h>

#include <algorithm>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace ek {

// "8-bit unsigned", "32-bit float".
inline std::string depthName(int depth) {
    switch (depth) {
    case CV_8U:
        return "8-bit unsigned";
    case CV_8S:
        return "8-bit signed";
    case CV_16U:
        return "16-bit unsigned";
    case CV_16S:
        return "16-bit signed";
    case CV_32S:
        return "32-bit signed";
    case CV_16F:
        return "16-bit float";
    case CV_32F:
        return "32-bit float";
    case CV_64F:
        return "64-bit float";
    default:
        return fmt::format("depth {:d}", depth);
    }
}

// What frames a module takes; no depths or no channel counts: any.
struct FrameKinds {
    std::vector<int> depths;
    std::vector<int> channels;
    // The smallest image its calls take.
    int minWidth{1};
    int minHeight{1};
    // How many times longer than its shorter side an image's longer side may be; 0: any. A call that scales the
    // shorter side to a fixed size works in proportion to this ratio.
    int maxAspect{0};
    // The calls' own text for an image of another type, said first ("Unsupported OpenCV type").
    std::string typeText{};

    // "8-bit unsigned or 16-bit unsigned images of 1, 3 or 4 channels", "8-bit unsigned images of 3 channels, at least
    // 16 x 16 pixels, the longer side at most 4 times the shorter", "images".
    std::string description() const {
        const auto list = [](const auto &items, const auto &name) {
            std::string text;
            for (size_t i = 0; i < items.size(); i++) {
                text += (i == 0) ? "" : (i + 1 == items.size() ? " or " : ", ");
                text += name(items[i]);
            }
            return text;
        };
        const std::string depthText =
            depths.empty() ? "" : list(depths, [](int depth) { return depthName(depth); }) + " ";
        const std::string channelText =
            channels.empty()
                ? ""
                : fmt::format(" of {:s} channel{:s}", list(channels, [](int count) { return std::to_string(count); }),
                              (channels.size() == 1 && channels[0] == 1) ? "" : "s");
        const std::string size =
            (minWidth > 1 || minHeight > 1) ? fmt::format(", at least {:d} x {:d} pixels", minWidth, minHeight) : "";
        const std::string aspect =
            (maxAspect > 0) ? fmt::format(", the longer side at most {:d} times the shorter", maxAspect) : "";
        return depthText + "images" + channelText + size + aspect;
    }

    bool takes(const cv::Mat &image) const {
        return (depths.empty() || std::ranges::find(depths, image.depth()) != depths.end()) &&
               (channels.empty() || std::ranges::find(channels, image.channels()) != channels.end());
    }

    bool fits(const cv::Mat &image) const {
        const int64_t shorter = std::min(image.cols, image.rows);
        const int64_t longer = std::max(image.cols, image.rows);
        return image.cols >= minWidth && image.rows >= minHeight && (maxAspect <= 0 || longer <= shorter * maxAspect);
    }
};

// What the image library resamples bilinearly (remap, warpAffine, resize): no 8-bit signed, 32-bit signed or 16-bit
// float images.
inline const FrameKinds RESAMPLED_FRAMES{{CV_8U, CV_16U, CV_16S, CV_32F, CV_64F}, {}};

// What a frame output says of an image larger than its size, for a module that passes its input's frames on.
inline const std::string FRAME_LARGER_THAN_OUTPUT = "Output setMat: cv::Mat is bigger than maximum output frame size.";

// A frame's kind as a user reads it: "32-bit float, 1 channel".
inline std::string frameType(const cv::Mat &image) {
    return fmt::format("{:s}, {:d} channel{:s}", depthName(image.depth()), image.channels(),
                       image.channels() == 1 ? "" : "s");
}

class FrameCheck {
public:
    // `input`: the input's name, for the message.
    FrameCheck(ekModuleData moduleData, std::string input, FrameKinds kinds)
        : moduleData_(moduleData), input_(std::move(input)), kinds_(std::move(kinds)) {}

    // What the module takes from now on (an option changed what its calls are).
    void setKinds(FrameKinds kinds) { kinds_ = std::move(kinds); }

    // Frames must be at most width x height, the input's declared area, and, when `placed`, one smaller than the area
    // (which is put on it at its position) must lie within it; a frame of the whole area is taken wherever it says it
    // lies. `text`: the module's own text for a frame larger than the area, said first.
    void limitTo(int width, int height, bool placed, std::string text = {}) {
        area_ = cv::Size(width, height);
        placed_ = placed;
        largerText_ = std::move(text);
    }

    // Whether the module can take `frame`; if not, said once per kind, then counted. A frame without an image is the
    // module's to handle (it covers nothing).
    bool accepts(const Frame &frame) const {
        const cv::Mat &image = frame.image;
        if (image.empty()) {
            return true;
        }
        // The kind (a topic of its own, so that frames of two kinds in turn are each said once, not again at every
        // change), the frame as the message names it, and the module's own text for it.
        struct Refusal {
            std::string kind;
            std::string frame;
            std::string_view text;
        };
        std::optional<Refusal> refusal;
        const auto shape = [&image] { return fmt::format("{:d} x {:d} pixels", image.cols, image.rows); };
        if (!kinds_.takes(image)) {
            refusal = {frameType(image), "frames of " + frameType(image), kinds_.typeText};
        } else if (!kinds_.fits(image)) {
            refusal = {"shape", "frames of " + shape(), {}};
        } else if (area_ && (image.cols > area_->width || image.rows > area_->height)) {
            refusal = {"larger than the area", "frames of " + shape(), largerText_};
        } else if (area_ && placed_ && image.size() != *area_ &&
                   (frame.positionX < 0 || frame.positionY < 0 || frame.positionX + image.cols > area_->width ||
                    frame.positionY + image.rows > area_->height)) {
            refusal = {"outside the area",
                       fmt::format("frames of {:s} at ({:d}, {:d})", shape(), frame.positionX, frame.positionY),
                       {}};
        }
        if (!refusal) {
            return true;
        }
        const std::string takes = area_
                                      ? fmt::format("{:s}, {:s} its {:d} x {:d} area", kinds_.description(),
                                                    placed_ ? "within" : "no larger than", area_->width, area_->height)
                                      : kinds_.description();
        // After the module's own text, if it has one: "Unsupported OpenCV type: input 'frames': ...".
        const std::string_view text = refusal->text;
        const bool sentence = text.empty() || text.ends_with('.');
        RepeatedReport(moduleData_, logLevel::WARNING,
                       fmt::format("frames of {:s} skipped on {:s} for {:s}", refusal->kind, input_, takes))
            .format("{:s}{:s}{:s} '{:s}': {:s} skipped: this module takes {:s}.", text,
                    text.empty() ? "" : (sentence ? " " : ": "), sentence ? "Input" : "input", input_, refusal->frame,
                    takes);
        return false;
    }

private:
    ekModuleData moduleData_;
    std::string input_;
    FrameKinds kinds_;
    std::optional<cv::Size> area_;
    bool placed_{false};
    std::string largerText_;
};

} // namespace ek
