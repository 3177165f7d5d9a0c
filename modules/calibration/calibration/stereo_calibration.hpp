#pragma once

// The calibration of two cameras as a stereo pair: their frames are paired by timestamp, the pattern is searched in
// both images of the newest pair and shown on both previews, a view pair is collected after enough successive joint
// detections, the user keeps or discards each new pair, every camera without known intrinsics is calibrated on its
// own, and the stereo calibration is accepted below both the allowed reprojection and epipolar line errors and saved
// as a stereo file. Once calibrated, each camera's detected points can draw their epipolar lines into the other's
// preview.

#include "calibration.hpp"

#include <string>

namespace ek::lens_calibration {

class StereoCalibration : public Calibration {
public:
    // Reads both cameras' IDs and image sizes from the inputs' information, turns the fisheye model off, and loads
    // `inputStereoCalibrationFile`, then `input1CalibrationFile` and `input2CalibrationFile`. Throws
    // std::out_of_range for an unconnected input.
    StereoCalibration(RuntimeConfig &config, RuntimeOutputs &outputs, Logger &log, const RuntimeInput<Frame> &input1,
                      const RuntimeInput<Frame> &input2);

    bool isCalibrated() override;
    bool getInput() override;
    bool calibrate() override;

    void loadCalibrationStereo(const std::string &path);

protected:
    // Camera 1's points into camera 0's order.
    void alignViewPoints(ViewPoints &points) override;
    // Each camera's points give lines in the other camera's preview, once calibrated and when asked for.
    void drawOnPreviews(const ViewPoints &points, const std::array<bool, 2> &found) override;
    void writeToFile(cv::FileStorage &fs) override;
    std::string getDefaultFileName() override;
    size_t cameraCount() const override { return 2; }

private:
    // Camera c's points give lines in the other camera's preview.
    void showEpipolarLines(const std::vector<cv::Point2f> &points, bool found, size_t c);
    double calibrateStereo();
    double epipolarLinesError() const;

    bool stereoCalibrated_{false};
    double epipolarError_{0.0};
    cv::Mat rotation_;
    cv::Mat translation_;
    cv::Mat essential_;
    cv::Mat fundamental_;
};

} // namespace ek::lens_calibration
