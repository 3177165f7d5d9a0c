// ek_stereo_rectification_frames: resamples the frames of both cameras of a calibrated stereo pair into their
// rectified images, where corresponding points of the two cameras share a row; each camera through a pair of maps
// of its own, built at every load of the calibration. A frame covering part of its camera's area is placed on the
// area first and leaves at (0, 0). A calibration whose maps show none of a camera's area in its rectified image is
// refused; one that shows less than half of it is loaded with a warning. The two streams are not paired: each frame
// is rectified as it comes.

#include "stereo_rectification.hpp"

#include "ek-processing/calibration/lens_tables.hpp"
#include "ek-processing/data/frame.hpp"

#include <array>
#include <cstddef>
#include <utility>

class StereoRectificationFrames : public StereoRectificationOf<ek::Frame> {
public:
    static const char *initDescription() { return "Perform stereo rectification on frames."; }

    StereoRectificationFrames() {
        takeFrames(ek::RESAMPLED_FRAMES);
        loadCalibrationAtStart();
    }

private:
    bool initStereoRectification(const ek::calibration::CalibrationFile &file, const CameraInfo *cameras, cv::Mat R,
                                 cv::Mat T, double alpha) override {
        auto maps = perCamera(file, cameras, R, T, alpha, &ek::calibration::remapMaps);
        if (!maps) {
            return false;
        }
        maps_ = std::move(*maps);
        return true;
    }

    void stereoRectify(const ek::Frame &input, Output &output, size_t camera) override {
        if (!input.image.empty()) {
            output.setMat(ek::calibration::remapFrame(input, maps_[camera], *output));
        }
    }

    std::array<ek::calibration::RemapMaps, CAMERAS> maps_;
};

EK_REGISTER_MODULE_CLASS(StereoRectificationFrames)
