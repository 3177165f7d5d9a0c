// ek_stereo_rectification_events: moves the events of both cameras of a calibrated stereo pair to their rectified
// pixels, where corresponding points of the two cameras share a row; each camera through a table of its own, built
// at every load of the calibration. Events whose rectified pixel lies outside the image are dropped; an event
// outside its input's size stops the module. A calibration whose table sends none of a camera's pixels into its
// rectified image is refused; one that sends most of them outside is loaded with a warning. The two streams are not
// paired: each packet is rectified as it comes.

#include "stereo_rectification.hpp"

#include "ek-processing/calibration/lens_tables.hpp"
#include "ek-processing/calibration/pixel_table.hpp"
#include "ek-processing/data/event.hpp"

#include <array>
#include <cstddef>
#include <utility>

class StereoRectificationEvents : public StereoRectificationOf<ek::EventPacket> {
public:
    static const char *initDescription() { return "Perform stereo rectification on events."; }

    StereoRectificationEvents() { loadCalibrationAtStart(); }

private:
    bool initStereoRectification(const ek::calibration::CalibrationFile &file, const CameraInfo *cameras, cv::Mat R,
                                 cv::Mat T, double alpha) override {
        auto tables = perCamera(file, cameras, R, T, alpha, &ek::calibration::pixelTable);
        if (!tables) {
            return false;
        }
        tables_ = std::move(*tables);
        return true;
    }

    void stereoRectify(const ek::EventPacket &input, Output &output, size_t camera) override {
        tables_[camera].moveEvents(input.elements, output.getPacket()->elements);
    }

    std::array<ek::calibration::PixelTable, CAMERAS> tables_;
};

EK_REGISTER_MODULE_CLASS(StereoRectificationEvents)
