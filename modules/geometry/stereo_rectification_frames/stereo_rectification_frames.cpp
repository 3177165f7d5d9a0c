// ek_stereo_rectification_frames: resamples the frames of both cameras of a calibrated stereo pair into their
// rectified images, where corresponding points of the two cameras share a row; each camera through a pair of maps
// of its own, built at every load of the calibration. A frame covering part of its camera's area is placed on the
// area first and leaves at (0, 0). The two streams are not paired: each frame is rectified as it comes.

#include "stereo_rectification.hpp"

#include "ek-processing/calibration/lens_tables.hpp"
#include "ek-processing/data/frame.hpp"

#include <array>
#include <cstddef>
#include <utility>

class StereoRectificationFrames : public StereoRectification {
public:
    static const char *initDescription() { return "Perform stereo rectification on frames."; }

    static void initInputs(ek::InputDefinitionList &in) {
        in.addFrameInput("camera0", false);
        in.addFrameInput("camera1", false);
    }

    static void initOutputs(ek::OutputDefinitionList &out) {
        out.addFrameOutput("rectifiedCamera0");
        out.addFrameOutput("rectifiedCamera1");
    }

    StereoRectificationFrames() {
        for (size_t camera = 0; camera < CAMERAS; camera++) {
            outputs_[camera].setup(inputs_[camera]);
        }
        loadCalibration();
    }

    void run() override {
        for (size_t camera = 0; camera < CAMERAS; camera++) {
            const auto input = inputs_[camera].data();
            if (!input || input->image.empty()) {
                continue;
            }
            auto output = outputs_[camera].data();
            stereoRectifyFrame(input, output, camera);
        }
    }

private:
    void initStereoRectification(const CameraInfo *cameras, cv::Mat R, cv::Mat T, double alpha) override {
        const Rectification rectification = rectify(cameras, R, T, alpha);
        // Built aside: an error of the image library leaves the maps in use as they are.
        std::array<ek::calibration::RemapMaps, CAMERAS> maps;
        for (size_t camera = 0; camera < CAMERAS; camera++) {
            const ek::calibration::Lens lens{cameras[camera].cameraMatrix, cameras[camera].distortionCoefficients,
                                             false};
            maps[camera] = ek::calibration::remapMaps(lens, rectification.rotations[camera],
                                                      rectification.projections[camera], inputSize(camera));
        }
        maps_ = std::move(maps);
    }

    void stereoRectifyFrame(const ek::InputDataWrapper<ek::Frame> &input, ek::OutputDataWrapper<ek::Frame> &output,
                            size_t camera) {
        output.setMat(ek::calibration::remapFrame(*input, maps_[camera], *output));
        output.commit();
    }

    std::array<ek::RuntimeInput<ek::Frame>, CAMERAS> inputs_{inputs.getFrameInput(inputName(0)),
                                                             inputs.getFrameInput(inputName(1))};
    std::array<ek::RuntimeOutput<ek::Frame>, CAMERAS> outputs_{outputs.getFrameOutput(outputName(0)),
                                                               outputs.getFrameOutput(outputName(1))};
    std::array<ek::calibration::RemapMaps, CAMERAS> maps_;
};

EK_REGISTER_MODULE_CLASS(StereoRectificationFrames)
