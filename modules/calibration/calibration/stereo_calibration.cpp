/*
 * Calibrates two cameras and the geometry between them, on top of the shared Calibration base.
 * getInput picks frames of both queues that belong together by timestamp, and calibrate fits the
 * intrinsics where they are unknown, then the stereo geometry, and checks the result against two
 * limits. Rotation, translation, essential and fundamental matrix come either from that fit or
 * from a stereo file, and the epipolar lines and the written file use them. `stereoCalibrated_`
 * says whether a complete result has been accepted or loaded.
 */
#include "stereo_calibration.hpp"
#include "stereo_steps.hpp"

#include "ek-processing/calibration/calibration_file.hpp"

#include <optional>
#include <utility>

namespace ek::lens_calibration {

namespace {

constexpr const char *ESSENTIAL = "E";
constexpr const char *FUNDAMENTAL = "F";

// A matrix of the file as 64-bit floats, in a column when it is a vector.
cv::Mat stereoMatrix(const cv::Mat &read, bool vector) {
    cv::Mat converted;
    read.convertTo(converted, CV_64F);
    // One channel and three rows turn a 1x3 as well as a 3x1 vector into a 3x1 column, so both
    // layouts of a file end up the same.
    return vector ? converted.reshape(1, 3) : converted;
}

} // namespace

StereoCalibration::StereoCalibration(RuntimeConfig &config, RuntimeOutputs &outputs, Logger &log,
                                     const RuntimeInput<Frame> &input1, const RuntimeInput<Frame> &input2)
    : Calibration(config, outputs, log) {
    setCameraID(input1.getOriginDescription(), 0);
    setCameraID(input2.getOriginDescription(), 1);
    cameras[0].imageSize = cv::Size(input1.sizeX(), input1.sizeY());
    cameras[1].imageSize = cv::Size(input2.sizeX(), input2.sizeY());
    // The option itself is switched off, not just ignored here, so later readers of the
    // configuration see the pinhole model too.
    if (config.get<BOOL>("useFisheyeModel")) {
        config.set<BOOL>("useFisheyeModel", false);
        log.warning.write("Fish-eye lenses are not supported for stereo calibration, disabling option.");
    }
    // The stereo file comes first and the single-camera files after it, so the completeness check
    // below sees the state after all three loads.
    loadCalibrationStereo(config.get<STRING>("inputStereoCalibrationFile"));
    loadCalibrationCamera(config.get<STRING>("input1CalibrationFile"), 0);
    loadCalibrationCamera(config.get<STRING>("input2CalibrationFile"), 1);
    // Complete only with both cameras and the geometry between them, wherever the cameras came from.
    stereoCalibrated_ = stereoCalibrated_ && cameras[0].calibrated && cameras[1].calibrated;
}

bool StereoCalibration::isCalibrated() {
    return stereoCalibrated_;
}

bool StereoCalibration::getInput() {
    std::vector<InputDataWrapper<Frame>> &queue0 = cameras[0].inputFrames;
    std::vector<InputDataWrapper<Frame>> &queue1 = cameras[1].inputFrames;
    // Built in queue order, so the indices of the chosen pair are also positions in the two
    // queues.
    std::vector<int64_t> times0;
    std::vector<int64_t> times1;
    for (const InputDataWrapper<Frame> &frame : queue0) {
        times0.push_back(frame->timestamp);
    }
    for (const InputDataWrapper<Frame> &frame : queue1) {
        times1.push_back(frame->timestamp);
    }
    const std::optional<FramePair> pair = lastFramePair(times0, times1);
    // Without a pair nothing is erased: the frames wait for a partner that may arrive in a later
    // cycle.
    if (!pair) {
        return false;
    }
    const InputDataWrapper<Frame> frame0 = queue0[pair->first];
    const InputDataWrapper<Frame> frame1 = queue1[pair->second];
    // Drops the used frame and everything older, which is why both frames were copied out first.
    // With a pair at (2, 1), queue 0 loses its first three frames and queue 1 its first two; newer
    // ones stay for the next pair.
    queue0.erase(queue0.begin(), queue0.begin() + static_cast<std::ptrdiff_t>(pair->first + 1));
    queue1.erase(queue1.begin(), queue1.begin() + static_cast<std::ptrdiff_t>(pair->second + 1));
    convertInputToGray(*frame0, cameras[0].currentImage);
    convertInputToGray(*frame1, cameras[1].currentImage);
    // The pair counts as being as new as its later frame.
    currentTimestamp = std::max(frame0->timestamp, frame1->timestamp);
    // Before the first frames of formats that convert, there is nothing to search.
    return !cameras[0].currentImage.empty() && !cameras[1].currentImage.empty();
}

void StereoCalibration::alignViewPoints(ViewPoints &points) {
    checkPointsOrder(points[0], points[1]);
}

void StereoCalibration::drawOnPreviews(const ViewPoints &points, const std::array<bool, 2> &found) {
    // The lines need the intrinsics and the fundamental matrix, so there is nothing to draw before
    // a stereo calibration was accepted or loaded.
    if (!config->get<BOOL>("drawEpipolarLines") || !isCalibrated()) {
        return;
    }
    showEpipolarLines(points[0], found[0], 0);
    showEpipolarLines(points[1], found[1], 1);
}

// A point seen by one camera corresponds to a line in the image of the other. The points and
// intrinsics therefore come from camera `c`, while the drawing goes to camera 1 - c: points of
// camera 0 show up as lines on the preview of camera 1.
void StereoCalibration::showEpipolarLines(const std::vector<cv::Point2f> &points, bool found, size_t c) {
    if (!found) {
        return;
    }
    const Camera &camera = cameras.at(c);
    Camera &other = cameras.at(1 - c);
    if (other.currentOutput.empty()) {
        return;
    }
    const std::vector<cv::Vec3f> lines =
        epipolarLines(points, static_cast<int>(c), camera.cameraMatrix, camera.distCoeffs, fundamental_);
    lens_calibration::drawEpipolarLines(other.currentOutput, lines, getBoardSize().width);
}

// Works in two stages: intrinsics per camera where they are missing, then the geometry between
// both cameras. Returns the reprojection error of the second stage; whether that is good enough is
// decided in calibrate.
double StereoCalibration::calibrateStereo() {
    // Each attempt starts again from the initial matrices, so the intrinsics of a rejected attempt
    // do not leak into the next one.
    for (Camera &camera : cameras) {
        camera.cameraMatrix = camera.initialCameraMatrix.clone();
        camera.distCoeffs = camera.initialDistCoeffs.clone();
    }
    // Every camera without known intrinsics is calibrated alone first, whatever the image sizes: the stereo
    // calibration cannot find them from the identity on its own. Accepted intrinsics are kept for later attempts;
    // those loaded from a file are never replaced.
    for (size_t c = 0; c < 2; c++) {
        Camera &camera = cameras[c];
        if (camera.calibrated) {
            continue;
        }
        const double error = calibrateCamera(c, false);
        if (static_cast<double>(config->get<FLOAT>("maxReprojectionError")) > error) {
            camera.calibrated = true;
            // Stored as the new starting point, because the reset at the top of the next attempt
            // would otherwise throw the accepted intrinsics away while `calibrated` skips
            // computing them again.
            camera.initialCameraMatrix = camera.cameraMatrix.clone();
            camera.initialDistCoeffs = camera.distCoeffs.clone();
            log->info.format("Independent camera {:d} calibration successful with reprojection error = {:.4f}", c,
                             error);
        } else {
            log->warning.format("Independent camera {:d} calibration unsuccessful with reprojection error = {:.4f}", c,
                                error);
        }
    }
    StereoViews views;
    // The board is the same in each view, so its model points are repeated once per view to match
    // the image points.
    views.objectPoints.assign(cameras[0].imagePoints.size(), patternPoints);
    views.imagePoints0 = cameras[0].imagePoints;
    views.imagePoints1 = cameras[1].imagePoints;
    views.imageSize = cameras[0].imageSize;
    // Evaluated after the loop, so the flags also take account of cameras accepted in this very
    // attempt. One camera without accepted intrinsics is enough to select the other set of flags.
    StereoResult result = calibrateStereoViews(views, cameras[0].cameraMatrix, cameras[0].distCoeffs,
                                               cameras[1].cameraMatrix, cameras[1].distCoeffs,
                                               stereoCalibrationFlags(cameras[0].calibrated && cameras[1].calibrated));
    rotation_ = std::move(result.rotation);
    translation_ = std::move(result.translation);
    essential_ = std::move(result.essential);
    fundamental_ = std::move(result.fundamental);
    log->info.format("Stereo calibration completed with error: {:.4f}", result.rmsError);
    return result.rmsError;
}

// Averages over all views and points: 10 views of 40 points divide the sum by 400. Needs at least
// one view, since the points per view are read from the first, and the same number of views for
// both cameras.
double StereoCalibration::epipolarLinesError() const {
    const std::vector<std::vector<cv::Point2f>> &points0 = cameras[0].imagePoints;
    const std::vector<std::vector<cv::Point2f>> &points1 = cameras[1].imagePoints;
    double sum = 0.0;
    for (size_t k = 0; k < points0.size(); k++) {
        // Lines are computed from both sides, so that the error of a view covers camera 0 against
        // camera 1 and the reverse.
        const std::vector<cv::Vec3f> lines0 =
            epipolarLines(points0[k], 0, cameras[0].cameraMatrix, cameras[0].distCoeffs, fundamental_);
        const std::vector<cv::Vec3f> lines1 =
            epipolarLines(points1[k], 1, cameras[1].cameraMatrix, cameras[1].distCoeffs, fundamental_);
        sum += epipolarPairError(points0[k], points1[k], lines0, lines1);
    }
    return sum / static_cast<double>(points0.size() * points0.front().size());
}

bool StereoCalibration::calibrate() {
    if (!config->get<BOOL>("running")) {
        return false;
    }
    log->info.write("Calibrating ...");
    if (!canCalibrateCamera(0) || !canCalibrateCamera(1)) {
        return false;
    }
    calibrationError = calibrateStereo();
    // Must follow calibrateStereo, which sets the fundamental matrix and the intrinsics that this
    // error is measured with.
    epipolarError_ = epipolarLinesError();
    // Both limits must hold, and strictly: a small reprojection error does not make up for
    // epipolar lines that miss their points.
    if (static_cast<double>(config->get<FLOAT>("maxEpipolarLineError")) > epipolarError_ &&
        static_cast<double>(config->get<FLOAT>("maxReprojectionError")) > calibrationError) {
        stereoCalibrated_ = true;
        cameras[0].calibrated = true;
        cameras[1].calibrated = true;
        log->info.format("Calibration successful with reprojection error = {:.4f} and epipolar line error = {:.4f}",
                         calibrationError, epipolarError_);
        return true;
    }
    log->info.format("Calibration unsuccessful with reprojection error = {:.4f} and epipolar line error = {:.4f}",
                     calibrationError, epipolarError_);
    return false;
}

void StereoCalibration::loadCalibrationStereo(const std::string &path) {
    if (path.empty()) {
        return;
    }
    const std::optional<calibration::CalibrationFile> file = openCalibrationFile(path, CalibrationFileKind::STEREO);
    if (!file) {
        return;
    }
    // The cameras are loaded before the geometry is checked, so a file with faulty stereo
    // parameters can still provide intrinsics.
    loadCameraNode(*file, 0);
    loadCameraNode(*file, 1);
    const calibration::Entry<calibration::StereoGeometry> geometry =
        file->stereoGeometry(calibration::StereoRotation::MATRIX);
    const calibration::Entry<cv::Mat> essential = file->matrix3x3(ESSENTIAL);
    const calibration::Entry<cv::Mat> fundamental = file->matrix3x3(FUNDAMENTAL);
    // A missing entry is said before one that is wrong.
    std::optional<calibration::EntryError> error;
    // Good entries appear as null pointers and are skipped. The first error is kept unless a later
    // one is the first missing entry: with a wrong geometry and a missing fundamental matrix the
    // latter is reported, with both matrices missing it is the essential one.
    for (const calibration::EntryError *entry :
         {geometry ? nullptr : &geometry.error(), essential ? nullptr : &essential.error(),
          fundamental ? nullptr : &fundamental.error()}) {
        if (entry != nullptr && (!error || (entry->missing && !error->missing))) {
            error = *entry;
        }
    }
    // Returns before any of the four members is assigned, so the stereo parameters are taken over
    // together or not at all.
    if (error) {
        file->report("Stereo parameters", *error, logLevel::WARNING);
        return;
    }
    rotation_ = stereoMatrix(geometry->rotation, false);
    translation_ = stereoMatrix(geometry->translation, true);
    essential_ = stereoMatrix(*essential, false);
    fundamental_ = stereoMatrix(*fundamental, false);
    log->info.format("Loaded stereo parameters from file: {:s}", file->path());
    // Provisional: the constructor clears it again unless both cameras are calibrated as well.
    stereoCalibrated_ = true;
}

void StereoCalibration::writeToFile(cv::FileStorage &fs) {
    writeToFileCamera(fs, 0);
    writeToFileCamera(fs, 1);
    fs << calibration::STEREO_ROTATION << rotation_;
    fs << calibration::STEREO_TRANSLATION << translation_;
    // The same keys that loadCalibrationStereo reads, so a saved file can be loaded again. The
    // epipolar error below is written for information and is not read back there.
    fs << ESSENTIAL << essential_;
    fs << FUNDAMENTAL << fundamental_;
    fs << "epipolar_error" << epipolarError_;
    fs << calibration::FILE_TYPE << calibration::STEREO_FILE;
}

std::string StereoCalibration::getDefaultFileName() {
    std::string name = "calibration_stereo";
    if (!config->get<BOOL>("useDefaultFilename")) {
        // Both IDs in camera order, so swapping the two inputs gives a different name.
        name += "_" + cameras[0].cameraID + "_" + cameras[1].cameraID;
    }
    return name;
}

} // namespace ek::lens_calibration
