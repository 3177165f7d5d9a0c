// ek_crop_scale: cuts a region of interest out of the events, the frames, or both streams of one camera, and can
// rescale it. Events outside the region are dropped and the rest shifted to the region's corner (and rescaled);
// frames are cut to the region (and resized bilinearly) and leave as deep copies at position (0, 0). The option
// ranges follow the input's size at every start; a start without inputs, or with inputs of different sizes, fails,
// and a frame that cannot be placed in the input's area stops the module.

#include "crop_scale_events.hpp"

#include "ek-processing/core/image_on_area.hpp"
#include "ek-processing/data/event.hpp"
#include "ek-processing/data/frame.hpp"
#include "ek-processing/module.hpp"
#include "ek-processing/output_removal_guard.hpp"

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <cstdint>
#include <optional>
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

    static void initInputs(ek::InputDefinitionList &in) {
        in.addEventInput("events", true);
        in.addFrameInput("frames", true);
    }

    static void initOutputs(ek::OutputDefinitionList &out) {
        out.addEventOutput("events");
        out.addFrameOutput("frames");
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

    CropScale()
        : removedOutputs_(moduleData, ek::OutputRemovalGuard::ofUnconnectedInputs(
                                          inputs, {{"events", "EVTS"}, {"frames", "FRME"}})) {
        if (inputs.isConnected("events")) {
            eventsInput_.emplace(inputs.getEventInput("events"));
            eventsOutput_.emplace(outputs.getEventOutput("events"));
        }
        if (inputs.isConnected("frames")) {
            framesInput_.emplace(inputs.getFrameInput("frames"));
            framesOutput_.emplace(outputs.getFrameOutput("frames"));
        }
        if (eventsInput_ && framesInput_ &&
            (eventsInput_->sizeX() != framesInput_->sizeX() || eventsInput_->sizeY() != framesInput_->sizeY())) {
            throw std::runtime_error("Events and Frames don't have the same size.");
        }

        if (eventsInput_) {
            eventsOutput_->setup(*eventsInput_);
            width_ = eventsInput_->sizeX();
            height_ = eventsInput_->sizeY();
        }
        if (framesInput_) {
            framesOutput_->setup(*framesInput_);
            width_ = framesInput_->sizeX();
            height_ = framesInput_->sizeY();
        }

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
    }

    void run() override {
        if (eventsInput_) {
            cropEvents();
        }
        if (framesInput_) {
            cropFrame();
        }
    }

private:
    void narrowOption(const std::string &key, int32_t defaultValue, int32_t minimum, int32_t maximum) {
        config.add(key,
                   ek::ConfigOption::intOption(moduleNode.getDescription<INT>(key), defaultValue, minimum, maximum));
    }

    void cropEvents() {
        const auto input = eventsInput_->data();
        if (!input) {
            return;
        }
        auto output = eventsOutput_->data();
        ek::geometry::cropScaleEvents(input->elements, area_, output.getPacket()->elements);
        output.commit();
    }

    void cropFrame() {
        const auto input = framesInput_->data();
        if (!input || input->image.empty()) {
            return;
        }

        const cv::Mat full = ek::imageOnArea(*input, width_, height_);
        const cv::Mat region = full(cv::Rect(area_.offsetX, area_.offsetY, area_.width, area_.height));

        auto frame = framesOutput_->data();
        frame->timestamp = input->timestamp;
        frame->exposure = input->exposure;
        frame->source = input->source;
        frame->positionX = 0;
        frame->positionY = 0;
        if (area_.resize) {
            // A new image already: it becomes the frame's without another copy.
            cv::Mat resized;
            cv::resize(region, resized, cv::Size(area_.resizeWidth, area_.resizeHeight), 0, 0, cv::INTER_LINEAR);
            frame.setMat(std::move(resized));
        } else {
            // The region shares the input's pixels.
            *framesOutput_ << region;
        }
        frame.commit();
    }

    // First: gives the outputs back also when a later step of the constructor throws.
    ek::OutputRemovalGuard removedOutputs_;
    // Present for the connected inputs; the outputs of the others are removed.
    std::optional<ek::RuntimeVectorInput<ek::EventPacket, ek::Event>> eventsInput_;
    std::optional<ek::RuntimeVectorOutput<ek::EventPacket, ek::Event>> eventsOutput_;
    std::optional<ek::RuntimeInput<ek::Frame>> framesInput_;
    std::optional<ek::RuntimeOutput<ek::Frame>> framesOutput_;
    // The input's area, taken at the start.
    int32_t width_{0};
    int32_t height_{0};
    ek::geometry::CropScaleArea area_;
};

EK_REGISTER_MODULE_CLASS(CropScale)
