/*
 * Calibrates a single camera, kept in cameras[0], by filling in the steps that the Calibration
 * base leaves open. getInput turns the newest queued frame into the grey image to search,
 * calibrate fits the model to the collected views and judges its error, and writeToFile stores the
 * camera with the chosen model. The fisheye option is read afresh in calibrate and writeToFile.
 */
#include "camera_calibration.hpp"

#include "ek-processing/calibration/calibration_file.hpp"

#include <fmt/format.h>

namespace ek::lens_calibration {

CameraCalibration::CameraCalibration(RuntimeConfig &config, RuntimeOutputs &outputs, Logger &log,
                                     const RuntimeInput<Frame> &input1)
    : Calibration(config, outputs, log) {
    Camera &camera = cameras[0];
    setCameraID(input1.getOriginDescription(), 0);
    camera.imageSize = cv::Size(input1.sizeX(), input1.sizeY());
    // The fisheye model has exactly four distortion coefficients, so its starting vector is sized
    // for them before the calibration file is loaded.
    if (config.get<BOOL>("useFisheyeModel")) {
        camera.initialDistCoeffs = cv::Mat::zeros(4, 1, CV_64F);
    }
    loadCalibrationCamera(config.get<STRING>("input1CalibrationFile"), 0);
}

bool CameraCalibration::isCalibrated() {
    return cameras[0].calibrated;
}

bool CameraCalibration::getInput() {
    Camera &camera = cameras[0];
    if (camera.inputFrames.empty()) {
        return false;
    }
    // Only the newest frame counts; the others of the cycle are dropped unsearched.
    const InputDataWrapper<Frame> frame = camera.inputFrames.back();
    // The newest frame was copied out of the queue above, so it outlives this clear.
    camera.inputFrames.clear();
    convertInputToGray(*frame, camera.currentImage);
    currentTimestamp = frame->timestamp;
    // Before the first frame of a format that converts, there is nothing to search.
    return !camera.currentImage.empty();
}

bool CameraCalibration::calibrate() {
    if (!config->get<BOOL>("running")) {
        return false;
    }
    log->info.write("Calibrating ...");
    if (!canCalibrateCamera(0)) {
        return false;
    }
    calibrationError = calibrateCamera(0, config->get<BOOL>("useFisheyeModel"));
    // The comparison is strict: an error equal to the limit is rejected, and so is a NaN. A
    // rejected attempt does not reset an earlier `calibrated`.
    if (static_cast<double>(config->get<FLOAT>("maxReprojectionError")) > calibrationError) {
        cameras[0].calibrated = true;
        log->info.format("Calibration successful with reprojection error = {:.4f}", calibrationError);
        return true;
    }
    log->warning.format("Calibration unsuccessful with reprojection error = {:.4f}", calibrationError);
    return false;
}

void CameraCalibration::writeToFile(cv::FileStorage &fs) {
    writeToFileCamera(fs, 0);
    // The file library of this platform has no boolean writer; every reader takes an integer.
    fs << calibration::USE_FISHEYE_MODEL << (config->get<BOOL>("useFisheyeModel") ? 1 : 0);
    fs << calibration::FILE_TYPE << calibration::CAMERA_FILE;
}

std::string CameraCalibration::getDefaultFileName() {
    std::string name = "calibration_camera";
    if (!config->get<BOOL>("useDefaultFilename")) {
        name += "_" + cameras[0].cameraID;
    }
    return name;
}

} // namespace ek::lens_calibration
