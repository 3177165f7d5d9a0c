// ek_flip_rotate: mirrors events and frames horizontally and vertically (separate settings for each) and rotates
// both about the centre of their pixel area by one angle. Events rotated out of the area are dropped; rotated
// frames fill the area, black where no source pixel lands (all black for a frame without image). A partial frame that
// is flipped or rotated is first put on a black image of the area at its position, and leaves at (0, 0). A start
// without inputs fails, and a frame that cannot be placed in its area stops the module.

#include "flip_rotate_events.hpp"
#include "geometry_streams.hpp"

#include "ek-processing/core/image_on_area.hpp"
#include "ek-processing/data/event.hpp"
#include "ek-processing/data/frame.hpp"
#include "ek-processing/module.hpp"

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include <utility>

namespace {

using ek::Config::BOOL;
using ek::Config::FLOAT;

// cv::flip's code for the flips asked for.
int flipCode(bool vertically, bool horizontally) {
    if (vertically && horizontally) {
        return -1;
    }
    return vertically ? 0 : 1;
}

} // namespace

class FlipRotate : public ek::ModuleBase {
public:
    static const char *initDescription() {
        return "Flip and rotate events and frames horizontally, vertically or by setting a degree of rotation.";
    }

    static void initInputs(ek::InputDefinitionList &in) { ek::geometry::CameraStreams::declareInputs(in); }

    static void initOutputs(ek::OutputDefinitionList &out) {
        ek::geometry::CameraStreams::declareOutputs(out, ek::geometry::CameraStreams::SAME_NAMES);
    }

    static void initConfigOptions(ek::RuntimeConfig &config) {
        using ek::ConfigOption;
        config.add("eventFlipVertically", ConfigOption::boolOption("Flip events vertically", false, false));
        config.add("eventFlipHorizontally", ConfigOption::boolOption("Flip events horizontally", false, false));
        config.add("frameFlipVertically", ConfigOption::boolOption("Flip frames vertically", false, false));
        config.add("frameFlipHorizontally", ConfigOption::boolOption("Flip frames horizontally", false, false));
        config.add("degreeOfRotation",
                   ConfigOption::floatOption("Degree of rotation from -180° to 180°", 0.0f, -180.0f, 180.0f));

        config.setPriorityOptions({"degreeOfRotation", "eventFlipVertically", "eventFlipHorizontally",
                                   "frameFlipVertically", "frameFlipHorizontally"});
    }

    FlipRotate() : streams_(moduleData, inputs, outputs, ek::geometry::CameraStreams::SAME_NAMES) {
        if (streams_.events()) {
            eventArea_ = streams_.events()->size();
        }
        if (streams_.frames()) {
            frameArea_ = streams_.frames()->size();
        }
    }

    void configUpdate() override {
        const float angle = config.get<FLOAT>("degreeOfRotation");
        events_ =
            ek::geometry::FlipRotation(eventArea_.width, eventArea_.height, config.get<BOOL>("eventFlipHorizontally"),
                                       config.get<BOOL>("eventFlipVertically"), angle);
        frames_ =
            ek::geometry::FlipRotation(frameArea_.width, frameArea_.height, config.get<BOOL>("frameFlipHorizontally"),
                                       config.get<BOOL>("frameFlipVertically"), angle);
        if (auto &frames = streams_.frames()) {
            // A turn resamples the image; a flip takes any.
            frames->takeFrames(frames_.rotates() ? ek::RESAMPLED_FRAMES : ek::FrameKinds{});
        }
    }

    void run() override {
        streams_.process(
            [this](const ek::EventPacket &input, auto &output) {
                ek::geometry::flipRotateEvents(input.elements, events_, output.getPacket()->elements);
            },
            [this](const ek::Frame &input, ek::OutputDataWrapper<ek::Frame> &output) {
                transformFrame(input, output);
            });
    }

private:
    void transformFrame(const ek::Frame &input, ek::OutputDataWrapper<ek::Frame> &frame) const {
        const bool flips = frames_.flipVertically || frames_.flipHorizontally;
        const bool rotates = frames_.rotates();
        // Flipped, an empty image stays empty and is not sent; turned, it is the black area, as a rotated frame
        // always covers the area.
        if (input.image.empty() && !rotates) {
            return;
        }
        ek::copyFrameDescription(input, *frame);
        if (!flips && !rotates) {
            // The input's own pixels: the output takes a copy.
            frame.setMat(input.image.clone());
            return;
        }

        cv::Mat image = input.image;
        if (image.cols != frames_.width || image.rows != frames_.height) {
            // Mirrored or turned, a part of the area is only right in the area's coordinates.
            image = ek::imageOnArea(input, frames_.width, frames_.height);
            frame->positionX = 0;
            frame->positionY = 0;
        }
        if (flips) {
            cv::Mat flipped;
            cv::flip(image, flipped, flipCode(frames_.flipVertically, frames_.flipHorizontally));
            image = std::move(flipped);
        }
        if (rotates) {
            image = rotated(image);
            frame->positionX = 0;
            frame->positionY = 0;
        }
        // Every step above made a new image.
        frame.setMat(std::move(image));
    }

    // The image turned about the area's centre, on the area, black where nothing lands.
    cv::Mat rotated(const cv::Mat &image) const {
        const cv::Mat transform = cv::getRotationMatrix2D(cv::Point2f(frames_.centreX, frames_.centreY),
                                                          -static_cast<double>(frames_.angle), 1.0);
        cv::Mat turned;
        cv::warpAffine(image, turned, transform, cv::Size(frames_.width, frames_.height), cv::INTER_LINEAR,
                       cv::BORDER_CONSTANT, cv::Scalar::all(0));
        return turned;
    }

    // First: gives the outputs back also when a later step of the constructor throws.
    ek::geometry::CameraStreams streams_;
    // Taken from the inputs at the start.
    cv::Size eventArea_;
    cv::Size frameArea_;
    // Derived from the options before the first cycle.
    ek::geometry::FlipRotation events_;
    ek::geometry::FlipRotation frames_;
};

EK_REGISTER_MODULE_CLASS(FlipRotate)
