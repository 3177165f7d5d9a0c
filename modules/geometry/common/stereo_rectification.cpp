/*
 * Turns a stereo calibration file into the rotations and projections that line up the rows of two
 * cameras. The constructor fixes the camera IDs and input sizes, and every later load looks up the
 * file's lenses with them. A load gathers both lenses and the geometry first and only then hands
 * them to the derived module's initStereoRectification(), so a failure before that point leaves
 * its tables untouched. That override can build its tables with perCamera(), which comes back here
 * for rectify().
 */
#include "stereo_rectification.hpp"
#include "calibration_options.hpp"

#include "ek-processing/calibration/camera_id.hpp"
#include "ek-processing/module_stop.hpp"

#include <opencv2/calib3d.hpp>

#include <optional>
#include <span>
#include <stdexcept>

namespace calibration = ek::calibration;

void StereoRectification::initConfigOptions(ek::RuntimeConfig &config) {
    ek::geometry::declareCalibrationOptions(
        config,
        "How many input pixels to fit (alpha value in cv::stereoRectify function), 0: maximize the image, 1: keep all "
        "source pixels.",
        "The name of the file from which to load the calibration settings for stereo rectification.");
}

StereoRectification::StereoRectification() {
    for (size_t camera = 0; camera < CAMERAS; camera++) {
        const ek::Config::Node info = inputs.infoNode(inputName(camera));
        // `source` may be absent, but the two sizes below are read without such a check. Two
        // inputs that both lack it have equal origins and so end in the same-camera error.
        const std::string origin =
            info.exists<ek::Config::STRING>("source") ? info.get<ek::Config::STRING>("source") : std::string();
        cameraIDs_[camera] = calibration::cameraID(origin);
        inputSizes_[camera] = cv::Size(info.get<ek::Config::INT>("sizeX"), info.get<ek::Config::INT>("sizeY"));
    }
    // Origins that differ only in bytes a camera ID cannot hold name the same entry of the file.
    if (cameraIDs_[0] == cameraIDs_[1]) {
        throw std::runtime_error("Both inputs originate from the same camera.");
    }
    // rectify() passes only the size of input 0 to OpenCV, for both cameras, so it relies on this
    // equality.
    if (inputSizes_[0] != inputSizes_[1]) {
        throw std::runtime_error("Inputs do not have the same size.");
    }
}

// Ends in the pure virtual initStereoRectification(), so it must not run from this base class's
// constructor, when the override does not exist yet.
void StereoRectification::loadCalibration() {
    // The reason is logged by then, and stays the last line a user reads.
    if (!loadStereoRectificationMatrices(config.get<ek::Config::STRING>("calibrationFile"))) {
        throw ek::LoggedFailure("Could not load calibration data.");
    }
}

bool StereoRectification::loadStereoRectificationMatrices(const std::string &fileName) {
    if (fileName.empty()) {
        log.error.write("No stereo calibration file specified.");
        return false;
    }
    const std::optional<calibration::CalibrationFile> file = calibration::CalibrationFile::open(
        fileName, calibration::CalibrationFileKind::STEREO, log, ek::moduleStopAsked(moduleNode));
    if (!file) {
        return false;
    }
    if (file->type() != calibration::STEREO_FILE) {
        log.error.write("Invalid stereo calibration file: " + file->path());
        return false;
    }
    log.info.write("New-style camera calibration file found.");

    // Only what the rectification can take is used, read as lenses of the file's model.
    const bool fisheye = file->usesFisheyeModel();
    std::array<CameraInfo, CAMERAS> cameras;
    // Each lens is looked up by its own camera's ID and with that one input's size. One unusable
    // lens ends the load, even if the other was read.
    for (size_t camera = 0; camera < CAMERAS; camera++) {
        const calibration::LensInput input{inputName(camera), inputSizes_[camera]};
        std::optional<CameraInfo> read =
            file->lensFor(cameraIDs_[camera], calibration::LensEntry::CAMERA_WITH_SIZE, fisheye, std::span(&input, 1));
        if (!read) {
            return false;
        }
        cameras[camera] = std::move(*read);
    }

    const calibration::Entry<calibration::StereoGeometry> geometry = file->stereoGeometry();
    if (!geometry) {
        file->report("Stereo calibration data", geometry.error(), ek::logLevel::ERROR);
        return false;
    }
    log.info.format("Loaded required stereo calibration matrices from file: {:s}", file->path());

    // Read at each load, so a changed `fitMorePixels` takes effect with the reload it triggers.
    const auto alpha = static_cast<double>(config.get<ek::Config::FLOAT>("fitMorePixels"));
    return initStereoRectification(*file, cameras.data(), geometry->rotation, geometry->translation, alpha);
}

// Writes only to fresh matrices, so landingEntries() can call it with trial lenses and geometries
// without disturbing anything in use.
StereoRectification::Rectification StereoRectification::rectify(const CameraInfo *cameras, const cv::Mat &R,
                                                                const cv::Mat &T, double alpha, bool fisheye) const {
    Rectification rectification;
    cv::Mat disparityToDepth;
    if (fisheye) {
        // The last arguments run size, then alpha as the balance, then a field-of-view scale of 1;
        // the pinhole call below takes alpha before the size. CALIB_ZERO_DISPARITY gives both
        // views the same principal point.
        cv::fisheye::stereoRectify(cameras[0].cameraMatrix, cameras[0].distortionCoefficients, cameras[1].cameraMatrix,
                                   cameras[1].distortionCoefficients, inputSizes_[0], R, T, rectification.rotations[0],
                                   rectification.rotations[1], rectification.projections[0],
                                   rectification.projections[1], disparityToDepth, cv::CALIB_ZERO_DISPARITY,
                                   inputSizes_[0], alpha, 1.0);
        return rectification;
    }
    // The disparity-to-depth matrix is a required output that is dropped here, and the null
    // pointers decline the valid-pixel rectangles.
    cv::stereoRectify(cameras[0].cameraMatrix, cameras[0].distortionCoefficients, cameras[1].cameraMatrix,
                      cameras[1].distortionCoefficients, inputSizes_[0], R, T, rectification.rotations[0],
                      rectification.rotations[1], rectification.projections[0], rectification.projections[1],
                      disparityToDepth, cv::CALIB_ZERO_DISPARITY, alpha, inputSizes_[0], nullptr, nullptr);
    return rectification;
}
