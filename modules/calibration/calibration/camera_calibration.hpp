#pragma once

// The calibration of one camera: the newest frame of each cycle is searched for the pattern and shown with it, a view
// is collected after enough successive detections, the user keeps or discards each new view, and the pinhole or
// fisheye calibration is accepted below the allowed reprojection error and saved as a single-camera file.

#include "calibration.hpp"

#include <string>

namespace ek::lens_calibration {

class CameraCalibration : public Calibration {
public:
    // Reads the camera's ID and image size from the input's information and loads `input1CalibrationFile`. Throws
    // std::out_of_range for an unconnected input.
    CameraCalibration(RuntimeConfig &config, RuntimeOutputs &outputs, Logger &log, const RuntimeInput<Frame> &input1);

    bool isCalibrated() override;
    bool getInput() override;
    bool calibrate() override;

protected:
    void writeToFile(cv::FileStorage &fs) override;
    std::string getDefaultFileName() override;
    size_t cameraCount() const override { return 1; }
};

} // namespace ek::lens_calibration
