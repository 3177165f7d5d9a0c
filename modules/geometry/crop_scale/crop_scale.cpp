// ek_crop_scale: cuts a region of interest out of the events, the frames, or both streams of one camera, and can
// rescale it. Events outside the region are dropped and the rest shifted to the region's corner (and rescaled);
// frames are cut to the region (and resized bilinearly) and leave as deep copies at position (0, 0), a frame without
// image as a black one. The option
// ranges follow the input's size at every start; a start without inputs, or with inputs of different sizes, fails.
// A frame that does not lie within the input's area, or that the resize cannot take, is skipped, said once and then
// counted.

#include "crop_scale_events.hpp"
#include "geometry_streams.hpp"

#include "ek-processing/core/image_on_area.hpp"
#include "ek-processing/data/event.hpp"
#include "ek-processing/data/frame.hpp"
#include "ek-processing/module.hpp"

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <utility>

namespace {

using ek::Config::BOOL;
using ek::Config::INT;

} // namespace

class CropScale : public ek::ModuleBase {
public:
    static const char *initDescription() { return "Crop Events and Frames and resize"; }

    static void initInputs(ek::InputDefinitionList &in) { ek::geometry::CameraStreams::declareInputs(in); }

    static void initOutputs(ek::OutputDefinitionList &out) {
        ek::geometry::CameraStreams::declareOutputs(out, ek::geometry::CameraStreams::SAME_NAMES);
    }

    static void initConfigOptions(ek::RuntimeConfig &config) {
        using ek::ConfigOption;
        config.add("cropOffsetX",
                   ConfigOption::intOption("Region-of-Interst offset value for the X axis.", 0, 0, 8191));
        config.add("cropOffsetY",
                   ConfigOption::intOption("Region-of-Interst offset value for the Y axis.", 0, 0, 6143));
        config.add("cropWidth", ConfigOption::intOption("Region-of-Interst width (X axis).", 8192, 1, 8192));
        config.add("cropHeight", ConfigOption::intOption("Region-of-Interst height (Y axis).", 6144, 1, 6144));
        config.add("resize", ConfigOption::boolOption("Enable resize. Applied after cropping.", false, false));
        config.add("resizeWidth", ConfigOption::intOption("The new width. Applied after cropping.", 640, 1, 8192));
        config.add("resizeHeight", ConfigOption::intOption("The new height. Applied after cropping.", 480, 1, 6144));

        config.setPriorityOptions(
            {"cropOffsetX", "cropOffsetY", "cropWidth", "cropHeight", "resize", "resizeWidth", "resizeHeight"});
    }

    CropScale() : streams_(moduleData, inputs, outputs, ek::geometry::CameraStreams::SAME_NAMES) {
        const auto &events = streams_.events();
        const auto &frames = streams_.frames();
        if (events && frames && events->size() != frames->size()) {
            throw std::runtime_error("Events and Frames don't have the same size.");
        }
        const cv::Size size = frames ? frames->size() : events->size();
        width_ = size.width;
        height_ = size.height;

        // The ranges follow the input; a value that still fits stays, one that does not becomes the input's size.
        narrowOption("cropOffsetX", 0, 0, width_ - 1);
        narrowOption("cropOffsetY", 0, 0, height_ - 1);
        narrowOption("cropWidth", width_, 1, width_);
        narrowOption("cropHeight", height_, 1, height_);
        narrowOption("resizeWidth", width_, 1, width_);
        narrowOption("resizeHeight", height_, 1, height_);
    }

    void configUpdate() override {
        area_.offsetX = config.get<INT>("cropOffsetX");
        area_.offsetY = config.get<INT>("cropOffsetY");
        area_.width = std::min(config.get<INT>("cropWidth"), width_ - area_.offsetX);
        area_.height = std::min(config.get<INT>("cropHeight"), height_ - area_.offsetY);
        // A changed value runs one more configuration pass, which changes nothing.
        config.set<INT>("cropWidth", area_.width);
        config.set<INT>("cropHeight", area_.height);

        area_.resize = config.get<BOOL>("resize");
        area_.resizeWidth = config.get<INT>("resizeWidth");
        area_.resizeHeight = config.get<INT>("resizeHeight");
        if (auto &frames = streams_.frames()) {
            frames->takeFrames(area_.resize ? ek::RESAMPLED_FRAMES : ek::FrameKinds{});
        }
    }

    void run() override {
        streams_.process(
            [this](const ek::EventPacket &input, auto &output) {
                ek::geometry::cropScaleEvents(input.elements, area_, output.getPacket()->elements);
            },
            [this](const ek::Frame &input, ek::OutputDataWrapper<ek::Frame> &output) { cropFrame(input, output); });
    }

private:
    void narrowOption(const std::string &key, int32_t defaultValue, int32_t minimum, int32_t maximum) {
        config.add(key,
                   ek::ConfigOption::intOption(moduleNode.getDescription<INT>(key), defaultValue, minimum, maximum));
    }

    // A frame with an empty image covers none of the area: its region is black.
    void cropFrame(const ek::Frame &input, ek::OutputDataWrapper<ek::Frame> &frame) const {
        const cv::Mat full = ek::imageOnArea(input, width_, height_);
        const cv::Mat region = full(cv::Rect(area_.offsetX, area_.offsetY, area_.width, area_.height));

        ek::copyFrameDescription(input, *frame);
        frame->positionX = 0;
        frame->positionY = 0;
        if (area_.resize) {
            // A new image already: it becomes the frame's without another copy.
            cv::Mat resized;
            cv::resize(region, resized, cv::Size(area_.resizeWidth, area_.resizeHeight), 0, 0, cv::INTER_LINEAR);
            frame.setMat(std::move(resized));
        } else {
            // The region shares the input's pixels.
            frame.setMat(region.clone());
        }
    }

    // First: gives the outputs back also when a later step of the constructor throws.
    ek::geometry::CameraStreams streams_;
    // The input's area, taken at the start.
    int32_t width_{0};
    int32_t height_{0};
    ek::geometry::CropScaleArea area_;
};

EK_REGISTER_MODULE_CLASS(CropScale)
