// ek_stereo_rectification_events: moves the events of both cameras of a calibrated stereo pair to their rectified
// pixels, where corresponding points of the two cameras share a row; each camera through a table of its own, built
// at every load of the calibration. Events whose rectified pixel lies outside the image are dropped; an event
// outside its input's size stops the module. The two streams are not paired: each packet is rectified as it comes.

#include "stereo_rectification.hpp"

#include "ek-processing/calibration/lens_tables.hpp"
#include "ek-processing/calibration/pixel_table.hpp"
#include "ek-processing/data/event.hpp"

#include <array>
#include <cstddef>
#include <utility>

class StereoRectificationEvents : public StereoRectification {
public:
    static const char *initDescription() { return "Perform stereo rectification on events."; }

    static void initInputs(ek::InputDefinitionList &in) {
        in.addEventInput("camera0", false);
        in.addEventInput("camera1", false);
    }

    static void initOutputs(ek::OutputDefinitionList &out) {
        out.addEventOutput("rectifiedCamera0");
        out.addEventOutput("rectifiedCamera1");
    }

    StereoRectificationEvents() {
        for (size_t camera = 0; camera < CAMERAS; camera++) {
            outputs_[camera].setup(inputs_[camera]);
        }
        loadCalibration();
    }

    void run() override {
        for (size_t camera = 0; camera < CAMERAS; camera++) {
            const auto input = inputs_[camera].data();
            if (!input) {
                continue;
            }
            auto output = outputs_[camera].data();
            stereoRectifyEvents(input, output, camera);
        }
    }

private:
    void initStereoRectification(const CameraInfo *cameras, cv::Mat R, cv::Mat T, double alpha) override {
        const Rectification rectification = rectify(cameras, R, T, alpha);
        // Built aside: an error of the image library leaves the tables in use as they are.
        std::array<ek::calibration::PixelTable, CAMERAS> tables;
        for (size_t camera = 0; camera < CAMERAS; camera++) {
            const ek::calibration::Lens lens{cameras[camera].cameraMatrix, cameras[camera].distortionCoefficients,
                                             false};
            tables[camera] = ek::calibration::pixelTable(lens, rectification.rotations[camera],
                                                         rectification.projections[camera], inputSize(camera));
        }
        tables_ = std::move(tables);
    }

    void stereoRectifyEvents(const ek::InputVectorDataWrapper<ek::EventPacket, ek::Event> &input,
                             ek::OutputVectorDataWrapper<ek::EventPacket, ek::Event> &output, size_t camera) {
        tables_[camera].moveEvents(input->elements, output.getPacket()->elements);
        output.commit();
    }

    std::array<ek::RuntimeVectorInput<ek::EventPacket, ek::Event>, CAMERAS> inputs_{inputs.getEventInput(inputName(0)),
                                                                                    inputs.getEventInput(inputName(1))};
    std::array<ek::RuntimeVectorOutput<ek::EventPacket, ek::Event>, CAMERAS> outputs_{
        outputs.getEventOutput(outputName(0)), outputs.getEventOutput(outputName(1))};
    std::array<ek::calibration::PixelTable, CAMERAS> tables_;
};

EK_REGISTER_MODULE_CLASS(StereoRectificationEvents)
