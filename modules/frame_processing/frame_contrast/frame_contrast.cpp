// ek_frame_contrast: enhances the contrast of every frame with the algorithm `contrastAlgorithm` names and passes it
// on with the input's size, type, timestamp, position, exposure and source. Grey frames are enhanced as they are,
// BGR frames on their luma (the Y plane of YCrCb) only, so their hues stay. A frame of another type (BGRA, deeper than
// 8 bits), or larger than the size its producer declares, is skipped, said once and then counted.

#include "contrast_steps.hpp"

#include "ek-processing/data/frame.hpp"
#include "ek-processing/frame_check.hpp"
#include "ek-processing/module.hpp"

#include <fmt/format.h>
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include <cstdint>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace {

using ek::Config::STRING;

enum class ContrastAlgorithm : int32_t {
    NORMALIZATION = 0,
    HISTOGRAM_EQUALIZATION = 1,
    CLAHE = 2,
};

} // namespace

class FrameContrast : public ek::ModuleBase {
public:
    static const char *initDescription() { return "Enhance images by applying contrast enhancement algorithms."; }

    static void initInputs(ek::InputDefinitionList &in) { in.addFrameInput("frames"); }

    static void initOutputs(ek::OutputDefinitionList &out) { out.addFrameOutput("frames"); }

    static void initConfigOptions(ek::RuntimeConfig &config) {
        config.add("contrastAlgorithm",
                   ek::ConfigOption::listOption("Contrast enhancement algorithm to apply.", "normalization",
                                                {"normalization", "histogram_equalization", "clahe"}, false));
        config.setPriorityOptions({"contrastAlgorithm"});
    }

    FrameContrast()
        : input_(inputs.getFrameInput("frames")), output_(outputs.getFrameOutput("frames")),
          enhanced_(moduleData, "frames", ek::FrameKinds{{CV_8U}, {1, 3}}) {
        output_.setup(input_);
        enhanced_.limitTo(input_.sizeX(), input_.sizeY(), false, ek::FRAME_LARGER_THAN_OUTPUT);
        configUpdate();
    }

    void configUpdate() override {
        const std::string name = config.choice("contrastAlgorithm");
        if (name == "histogram_equalization") {
            algorithm_ = ContrastAlgorithm::HISTOGRAM_EQUALIZATION;
        } else if (name == "clahe") {
            algorithm_ = ContrastAlgorithm::CLAHE;
        } else {
            algorithm_ = ContrastAlgorithm::NORMALIZATION;
        }
    }

    void run() override {
        const auto input = input_.getUnwrapped();
        // Nothing would be published for an empty image.
        if (!input || input->image.empty() || !enhanced_.accepts(*input)) {
            return;
        }

        auto frame = output_.data();
        ek::copyFrameDescription(*input, *frame);

        const cv::Mat &image = input->image;
        cv::Mat result;
        if (image.channels() == 1) {
            result = enhance(image);
        } else {
            // Only the luma changes; Cr and Cb go back as they came.
            cv::cvtColor(image, ycrcb_, cv::COLOR_BGR2YCrCb);
            if (algorithm_ == ContrastAlgorithm::HISTOGRAM_EQUALIZATION) {
                // A look-up table per grey level: it maps the luma where it lies.
                ek::frame_contrast::mapFirstChannel(
                    ycrcb_, ek::frame_contrast::equalizationTable(ek::frame_contrast::cumulativeHistogram(ycrcb_, 0)));
            } else {
                // Splitting and merging all three planes costs less than taking out and putting back the luma
                // alone, whose copies are not vectorised.
                cv::split(ycrcb_, planes_);
                planes_[0] = enhance(planes_[0]);
                cv::merge(planes_, ycrcb_);
            }
            cv::cvtColor(ycrcb_, result, cv::COLOR_YCrCb2BGR);
        }

        frame.setMat(std::move(result));
        frame.commit();
    }

private:
    cv::Mat enhance(const cv::Mat &working) const {
        switch (algorithm_) {
        case ContrastAlgorithm::HISTOGRAM_EQUALIZATION:
            return ek::frame_contrast::contrastEqualize(working);
        case ContrastAlgorithm::CLAHE:
            return ek::frame_contrast::contrastCLAHE(working);
        case ContrastAlgorithm::NORMALIZATION:
            break;
        }
        return ek::frame_contrast::contrastNormalize(working);
    }

    ek::RuntimeInput<ek::Frame> input_;
    ek::RuntimeOutput<ek::Frame> output_;
    // 8-bit grey and BGR frames, no larger than the output.
    ek::FrameCheck enhanced_;
    ContrastAlgorithm algorithm_{ContrastAlgorithm::NORMALIZATION};
    // Working images of BGR frames, kept from frame to frame.
    cv::Mat ycrcb_;
    std::vector<cv::Mat> planes_;
};

EK_REGISTER_MODULE_CLASS(FrameContrast)
