#include "calibration.hpp"
#include "stereo_steps.hpp"

#include "ek-processing/calibration/calibration_file.hpp"
#include "ek-processing/calibration/camera_id.hpp"
#include "ek-processing/calibration/lens_tables.hpp"
#include "ek-processing/data/frame_format.hpp"
#include "ek-processing/file_replacement.hpp"
#include "ek-processing/home_directory.hpp"
#include "ek-processing/module_stop.hpp"
#include "ek-processing/output_directory.hpp"
#include "ek-sdk/output_target.hpp"
#include "ek-sdk/quoted_path.hpp"

#include <opencv2/calib3d.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <ctime>
#include <exception>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace ek::lens_calibration {

namespace {

// How often the review looks at the buttons.
constexpr std::chrono::milliseconds REVIEW_POLL{100};

// The options' texts are UTF-8 on every platform.
std::filesystem::path pathOf(const std::string &text) {
    return std::filesystem::path(std::u8string(text.begin(), text.end()));
}

std::string textOf(const std::filesystem::path &path) {
    const std::u8string text = path.u8string();
    return std::string(text.begin(), text.end());
}

} // namespace

Calibration::Calibration(RuntimeConfig &config, RuntimeOutputs &outputs, Logger &log)
    : config(&config), outputs(&outputs), log(&log) {}

void Calibration::addInput(const InputDataWrapper<Frame> &frame, size_t c) {
    std::vector<InputDataWrapper<Frame>> &queued = cameras.at(c).inputFrames;
    if (queued.size() >= MAX_QUEUED_FRAMES) {
        queued.erase(queued.begin());
    }
    queued.push_back(frame);
}

void Calibration::dropQueuedFrames() {
    for (Camera &camera : cameras) {
        camera.inputFrames.clear();
    }
}

bool Calibration::enoughImagesCollected() {
    if (cameras[0].images.size() < static_cast<size_t>(std::max(config->get<INT>("minDetections"), 0))) {
        return false;
    }
    log->info.write("Enough images collected!");
    return true;
}

void Calibration::clearImages() {
    checkedImages = 0;
    publishFoundPoints(0);
    for (Camera &camera : cameras) {
        camera.imagePoints.clear();
        camera.images.clear();
    }
}

void Calibration::regeneratePatternPoints() {
    setDefaultPatternSizes();
    patternPoints = objectPoints(getCalibrationPattern(), getBoardSize(), config->get<FLOAT>("boardSquareSize"));
    patternPoints.shrink_to_fit();
}

void Calibration::setDefaultPatternSizes() {
    if (!config->get<BOOL>("useDefaultPattern")) {
        return;
    }
    const DefaultBoard board = defaultBoard(getCalibrationPattern());
    config->set<INT>("boardWidth", board.width);
    config->set<INT>("boardHeight", board.height);
    config->set<FLOAT>("boardSquareSize", board.squareSize);
    config->set<BOOL>("useDefaultPattern", false);
}

void Calibration::convertInputToGray(const Frame &frame, cv::Mat &out) {
    switch (FrameFormatFromOpenCVType(frame.image.type())) {
    case FrameFormat::GRAY:
        out = frame.image.clone();
        break;
    case FrameFormat::BGR:
        cv::cvtColor(frame.image, out, cv::COLOR_BGR2GRAY);
        break;
    case FrameFormat::BGRA:
        cv::cvtColor(frame.image, out, cv::COLOR_BGRA2GRAY);
        break;
    default:
        break;
    }
}

CalibrationPattern Calibration::getCalibrationPattern() const {
    return parseCalibrationPattern(config->choice("calibrationPattern"));
}

cv::Size Calibration::getBoardSize() const {
    return boardSize(getCalibrationPattern(), config->get<INT>("boardWidth"), config->get<INT>("boardHeight"));
}

bool Calibration::findPattern(const cv::Mat &gray, std::vector<cv::Point2f> &points, bool refine) const {
    const CalibrationPattern pattern = getCalibrationPattern();
    if (chessboardTooSmall(pattern, config->get<INT>("boardWidth"), config->get<INT>("boardHeight"))) {
        points.clear();
        return false;
    }
    return lens_calibration::findPattern(gray, pattern, getBoardSize(), config->get<BOOL>("useFisheyeModel"), points,
                                         refine);
}

void Calibration::refineCorners(const cv::Mat &gray, std::vector<cv::Point2f> &points) const {
    lens_calibration::refineCorners(gray, getCalibrationPattern(), points);
}

void Calibration::updateCurrentOutput(const cv::Mat &gray, const std::vector<cv::Point2f> &points, bool found, size_t c,
                                      bool highlight, const std::string &text) {
    Camera &camera = cameras.at(c);
    // The last preview's pixels are drawn over only when its frame has been let go by everyone else.
    if (camera.currentOutput.u != nullptr && CV_XADD(&camera.currentOutput.u->refcount, 0) > 1) {
        camera.currentOutput.release();
    }
    cv::cvtColor(gray, camera.currentOutput, cv::COLOR_GRAY2BGR);
    if (highlight && config->get<BOOL>("highlightArea")) {
        highlightCoveredArea(c);
    }
    if (!text.empty()) {
        cv::Mat copy = camera.currentOutput.clone();
        putText(text, copy, 320);
        cv::addWeighted(copy, 0.6, camera.currentOutput, 0.4, 0.0, camera.currentOutput);
    }
    const cv::Size size = getBoardSize();
    // Points of a view taken with another board can only be drawn as loose points.
    const bool complete =
        found && size.width > 0 && size.height > 0 && points.size() == static_cast<size_t>(size.area());
    cv::drawChessboardCorners(camera.currentOutput, size, points, complete);
    if (camera.calibrated) {
        undistortOutput(c);
    }
}

void Calibration::highlightCoveredArea(size_t c) {
    Camera &camera = cameras.at(c);
    if (camera.imagePoints.empty()) {
        return;
    }
    const int radius = camera.currentOutput.cols / 20;
    if (!camera.coverage.matches(camera.imagePoints, radius, camera.currentOutput.size())) {
        camera.coverage.build(camera.imagePoints, radius, camera.currentOutput.size());
    }
    camera.coverage.apply(camera.currentOutput);
}

void putText(const std::string &text, cv::Mat &image, int maxWidth) {
    int baseline = 0;
    const cv::Size textSize = cv::getTextSize(text, cv::FONT_HERSHEY_DUPLEX, 1.0, 2, &baseline);
    const double scale = static_cast<double>(std::min(maxWidth, image.cols)) / (textSize.width + 20);
    cv::putText(image, text, cv::Point(10, static_cast<int>(textSize.height * scale) + 10), cv::FONT_HERSHEY_DUPLEX,
                scale, cv::Scalar(255, 0, 255), 2, cv::LINE_8);
}

void Calibration::undistortOutput(size_t c) {
    if (!config->get<BOOL>("undistortOutput")) {
        return;
    }
    Camera &camera = cameras.at(c);
    // The view of the camera's own matrix, by the lens model of its calibration.
    const calibration::Lens lens{camera.cameraMatrix, camera.distCoeffs, camera.fisheye};
    const calibration::RemapMaps maps =
        calibration::remapMaps(lens, cv::Mat::eye(3, 3, CV_64F), camera.cameraMatrix, camera.currentOutput.size());
    cv::Mat result;
    cv::remap(camera.currentOutput, result, maps.first, maps.second, cv::INTER_LINEAR, cv::BORDER_CONSTANT);
    camera.currentOutput = result;
}

void Calibration::sendCurrentOutput(size_t c) {
    const Camera &camera = cameras.at(c);
    if (camera.currentOutput.empty()) {
        return;
    }
    const RuntimeOutput<Frame> output = outputs->getFrameOutput("calibrated" + std::to_string(c + 1));
    OutputDataWrapper<Frame> frame = output.data();
    frame->timestamp = currentTimestamp;
    // Shared, not copied: the next preview leaves these pixels alone while the frame is in use.
    frame.setMat(camera.currentOutput);
    frame.commit();
}

// Corners are refined only for a view that is collected: the preview shows no difference, and the refinement costs
// half as much as the detection.
bool Calibration::searchPattern() {
    const size_t count = cameraCount();
    ViewPoints points;
    std::array<bool, 2> found{};
    bool foundInAll = true;
    for (size_t c = 0; c < count; c++) {
        found[c] = findPattern(cameras[c].currentImage, points[c], false);
        foundInAll = foundInAll && found[c];
    }
    if (foundInAll) {
        alignViewPoints(points);
    }
    consecutiveDetections = foundInAll ? consecutiveDetections + 1 : 0;
    const bool collected = !isCalibrated() && consecutiveDetections >= config->get<INT>("consecDetects");
    for (size_t c = 0; c < count; c++) {
        if (collected) {
            refineCorners(cameras[c].currentImage, points[c]);
        }
        updateCurrentOutput(cameras[c].currentImage, points[c], found[c], c, true, "");
    }
    drawOnPreviews(points, found);
    for (size_t c = 0; c < count; c++) {
        sendCurrentOutput(c);
    }
    if (!collected) {
        return false;
    }
    consecutiveDetections = 0;
    for (size_t c = 0; c < count; c++) {
        cameras[c].images.push_back(cameras[c].currentImage.clone());
        cameras[c].imagePoints.push_back(std::move(points[c]));
    }
    publishFoundPoints(cameras[0].images.size());
    log->info.write("Added point set, total number of points: " + std::to_string(cameras[0].images.size()));
    return true;
}

bool Calibration::canCalibrateCamera(size_t c) {
    const Camera &camera = cameras.at(c);
    if (camera.imagePoints.empty()) {
        log->error.write("Cannot calibrate: no images collected.");
        return false;
    }
    for (const std::vector<cv::Point2f> &set : camera.imagePoints) {
        if (set.size() != patternPoints.size()) {
            log->error.write("Cannot calibrate: the number of pattern points changed since the images were "
                             "collected; clear the images and collect new ones.");
            return false;
        }
    }
    if (config->get<FLOAT>("boardSquareSize") == 0.0f) {
        log->error.write("Cannot calibrate: boardSquareSize is 0.");
        return false;
    }
    return true;
}

double Calibration::calibrateCamera(size_t c, bool fisheye) {
    Camera &camera = cameras.at(c);
    CalibrationViews views;
    views.objectPoints.assign(camera.imagePoints.size(), patternPoints);
    views.imagePoints = camera.imagePoints;
    views.imageSize = camera.imageSize;
    CalibrationResult result = calibrateViews(views, fisheye, camera.initialCameraMatrix, camera.initialDistCoeffs);
    camera.cameraMatrix = result.cameraMatrix;
    camera.distCoeffs = result.distCoeffs;
    camera.fisheye = fisheye;
    camera.rvecs = std::move(result.rvecs);
    camera.tvecs = std::move(result.tvecs);
    log->info.format("Camera calibration completed with error: {:.4f}", result.rmsError);
    return result.rmsError;
}

void Calibration::setCameraID(const std::string &id, size_t c) {
    cameras.at(c).cameraID = calibration::cameraID(id);
}

void Calibration::loadCalibrationCamera(const std::string &path, size_t c) {
    if (path.empty()) {
        return;
    }
    const std::optional<calibration::CalibrationFile> file = openCalibrationFile(path, CalibrationFileKind::CAMERA);
    if (file) {
        loadCameraNode(*file, c);
    }
}

std::optional<calibration::CalibrationFile> Calibration::openCalibrationFile(const std::string &path,
                                                                             CalibrationFileKind kind) {
    std::optional<calibration::CalibrationFile> file =
        calibration::CalibrationFile::open(path, kind, *log, moduleStopAsked(config->getNode()));
    if (!file) {
        return std::nullopt;
    }
    const bool stereo = kind == CalibrationFileKind::STEREO;
    if (file->type() != std::string(stereo ? calibration::STEREO_FILE : calibration::CAMERA_FILE)) {
        log->error.write(std::string(stereo ? "Wrong type of stereo calibration file: "
                                            : "Wrong type of camera calibration file: ") +
                         file->path());
        return std::nullopt;
    }
    return file;
}

bool Calibration::loadCameraNode(const calibration::CalibrationFile &file, size_t c) {
    Camera &camera = cameras.at(c);
    // Usable by the preview's undistortion and a later calibration: anything else in a file would stop the module at
    // its first preview. A lens calibrated at another image size than this camera's describes none of its pixels.
    const calibration::LensInput input{"input" + std::to_string(c + 1), camera.imageSize};
    const bool fisheye = file.usesFisheyeModel();
    const std::expected<calibration::CameraCalibration, calibration::LensError> loaded =
        file.lens(camera.cameraID, calibration::LensEntry::CAMERA, fisheye, std::span(&input, 1));
    if (!loaded) {
        file.reportCamera(camera.cameraID, calibration::asEntryError(loaded.error()), logLevel::WARNING);
        return false;
    }
    if (fisheye && cameraCount() > 1) {
        file.reportCamera(camera.cameraID,
                          calibration::EntryError{false, fmt::format("'{:s}' names the fisheye model, and a stereo "
                                                                     "pair is calibrated with the pinhole model only",
                                                                     calibration::USE_FISHEYE_MODEL)},
                          logLevel::WARNING);
        return false;
    }
    loaded->cameraMatrix.convertTo(camera.initialCameraMatrix, CV_64F);
    loaded->distortionCoefficients.convertTo(camera.initialDistCoeffs, CV_64F);
    file.reportLoadedCamera(camera.cameraID);
    camera.calibrated = true;
    camera.cameraMatrix = camera.initialCameraMatrix.clone();
    camera.distCoeffs = camera.initialDistCoeffs.clone();
    camera.fisheye = fisheye;
    return true;
}

void Calibration::writeToFileCamera(cv::FileStorage &fs, size_t c) {
    const Camera &camera = cameras.at(c);
    fs << camera.cameraID << "{";
    fs << calibration::CAMERA_MATRIX << camera.cameraMatrix;
    fs << calibration::DISTORTION_COEFFICIENTS << camera.distCoeffs;
    fs << calibration::IMAGE_WIDTH << camera.imageSize.width;
    fs << calibration::IMAGE_HEIGHT << camera.imageSize.height;
    fs << "}";
}

void Calibration::saveCalibration(double error) {
    // The file's keys are the camera IDs, and the file library refuses an empty key only after the file was opened.
    for (size_t c = 0; c < cameraCount(); c++) {
        if (cameras[c].cameraID.empty()) {
            log->error.write("Camera ID is empty, cannot save calibration.");
            return;
        }
    }
    std::string path;
    try {
        path = saveFilePath();
        // Made again when it went away since the start.
        prepareOutputDirectory();
    } catch (const std::runtime_error &exception) {
        log->error.format("Impossible to save the calibration file: {:s}{:s}{:s} The calibration is kept: press "
                          "saveAnyway to save it again.",
                          path, path.empty() ? "" : ": ", exception.what());
        return;
    }
    // Written into memory first and then to the file by this module, which knows why a write failed and replaces an
    // older file only with a complete one.
    cv::FileStorage fs(std::string(".") + FILE_FORMAT, cv::FileStorage::WRITE | cv::FileStorage::MEMORY);
    writeToFile(fs);
    const cv::Size size = getBoardSize();
    fs << "pattern_width" << size.width;
    fs << "pattern_height" << size.height;
    // The pattern calibrated with, also for a text outside the choices.
    fs << "pattern_type" << config->choice("calibrationPattern");
    fs << "board_width" << config->get<INT>("boardWidth");
    fs << "board_height" << config->get<INT>("boardHeight");
    fs << "square_size" << config->get<FLOAT>("boardSquareSize");
    fs << "calibration_error" << error;
    fs << "calibration_time" << calibrationTimeText(localTime(std::time(nullptr)));
    const std::expected<void, std::string> written = replaceFile(pathOf(path), fs.releaseAndGetString());
    if (!written) {
        log->error.format("Impossible to save the calibration file: {:s}: {:s}. The calibration is kept: press "
                          "saveAnyway to save it again.",
                          path, written.error());
        return;
    }
    log->info.write("Calibration file saved in: " + path);
}

void Calibration::saveCalibrationData() {
    if (calibrationError < 0.0) {
        log->error.write("No calibration ever executed, cannot save it.");
        return;
    }
    saveCalibration(calibrationError);
    if (!config->get<BOOL>("saveImages")) {
        return;
    }
    // The calibration itself is safe in its file by now: an image folder that cannot be made costs only the images.
    try {
        for (size_t c = 0; c < cameraCount(); c++) {
            savePNGImages(c);
        }
    } catch (const std::exception &exception) {
        log->error.format("Impossible to save the calibration images: {:s}", ek::exceptionSummary(exception));
    }
}

void Calibration::prepareOutputDirectory() const {
    ek::prepareOutputDirectory("outputCalibrationDirectory", pathOf(outputDirectory()));
}

void Calibration::prepareOutputs() {
    prepareOutputDirectory();
    if (!config->get<BOOL>("useDefaultFilename")) {
        return;
    }
    const std::filesystem::path file =
        pathOf(outputDirectory()) / pathOf(calibrationFileName(getDefaultFileName(), true, std::tm{}));
    // The file is replaced whole, by a rename, which must not put a file in the place of anything else.
    const std::string refusal = nonRegularFileReason(file);
    if (!refusal.empty()) {
        throw std::runtime_error(fmt::format("Could not open output file {:s}: {:s}.", quotedPath(file), refusal));
    }
}

std::string Calibration::outputDirectory() const {
    const std::string &directory = config->get<STRING>("outputCalibrationDirectory");
    return directory.empty() ? homeDirectory() : homeExpandedPath(directory);
}

std::string Calibration::saveFilePath() {
    const std::string name = calibrationFileName(getDefaultFileName(), config->get<BOOL>("useDefaultFilename"),
                                                 localTime(std::time(nullptr)));
    const std::string path = textOf(pathOf(outputDirectory()) / pathOf(name));
    log->info.format("Saving calibration to file: {:s}", path);
    return path;
}

void Calibration::savePNGImages(size_t c) {
    const Camera &camera = cameras.at(c);
    const std::filesystem::path directory =
        pathOf(outputDirectory()) /
        pathOf(camera.cameraID + "-images-" + fileTimeSuffix(localTime(std::time(nullptr))));
    // A folder of its own, so that no earlier save's images are overwritten or mixed in.
    if (!std::filesystem::create_directory(directory)) {
        log->error.format("Impossible to save the calibration images: the folder {:s} exists already.",
                          textOf(directory));
        return;
    }
    log->info.format("Saving calibration images to: {:s}", textOf(directory));
    size_t failed = 0;
    std::string firstFailure;
    std::vector<uchar> bytes;
    for (size_t n = 0; n < camera.images.size(); n++) {
        const std::filesystem::path file =
            directory / pathOf(camera.cameraID + "-image_" + std::to_string(n) + "." + IMAGE_FORMAT);
        // Encoded here and written through the check of every output file: the library's own image writer would wait
        // for a reader of a named pipe in the image's place, and says only that it failed, not why.
        const bool encoded = cv::imencode(std::string(".") + IMAGE_FORMAT, camera.images[n], bytes);
        const std::optional<OpenRefusal> failure = encoded ? writeOutputFile(file, std::as_bytes(std::span(bytes)))
                                                           : OpenRefusal{0, "the image could not be encoded"};
        if (failure && failed++ == 0) {
            firstFailure = textOf(file) + ": " + failure->reason;
        }
    }
    if (failed != 0) {
        log->error.format("Impossible to save {:d} of the {:d} calibration images in: {:s} (first {:s}).", failed,
                          camera.images.size(), textOf(directory), firstFailure);
    }
}

// Each view collected since the last review is shown on the previews of every camera the procedure uses and judged
// with `keep` or `discard`; a discard removes the view of every camera. Returns early, leaving the views unchecked,
// when the module stops.
void Calibration::checkImages() {
    if (!config->get<BOOL>("running")) {
        return;
    }
    // A view holds one image per camera.
    const bool pair = cameraCount() > 1;
    const char *keeping = pair ? "Keeping images ..." : "Keeping image ...";
    const char *discarding = pair ? "Discarding images ..." : "Discarding image ...";
    const size_t collected = cameras[0].images.size();
    if (collected == checkedImages) {
        log->info.write("No further images to check.");
        return;
    }
    const uint64_t checkedBefore = checkedImages;
    log->info.format("Checking {:d} new images to discard low quality ones ...", collected - checkedImages);

    size_t i = checkedImages;
    // Whether the log has said what the view shown waits for: once per view, not again when it is shown again.
    bool told = false;
    while (i < cameras[0].images.size()) {
        const std::string text =
            fmt::format("Checking image #{:03d}/{:03d}", i + 1, config->get<LONG>("info/foundPoints"));
        for (size_t c = 0; c < cameraCount(); c++) {
            updateCurrentOutput(cameras[c].images[i], cameras[c].imagePoints[i], true, c, false, text);
            sendCurrentOutput(c);
        }

        // The view is seen only on the previews: the log, where a user looks for why nothing moves, says what the
        // module waits for.
        if (!told) {
            log->info.format("{:s} waits for 'keep' or 'discard' (the image is shown on {:s}).", text,
                             pair ? "'calibrated1' and 'calibrated2'" : "'calibrated1'");
            told = true;
        }

        // The module's configuration step cannot run while this one waits: the buttons are read here.
        config->update();
        config->set<BOOL>("keep", false);
        config->set<BOOL>("discard", false);
        while (!config->get<BOOL>("keep") && !config->get<BOOL>("discard")) {
            std::this_thread::sleep_for(REVIEW_POLL);
            config->update();
            if (!config->get<BOOL>("running")) {
                return;
            }
        }

        const bool keep = config->get<BOOL>("keep");
        const bool discard = config->get<BOOL>("discard");
        if (keep && discard) {
            log->warning.write("Selecting both 'keep' and 'discard' is not allowed, doing nothing.");
            config->set<BOOL>("keep", false);
            config->set<BOOL>("discard", false);
            continue;
        }
        told = false;
        if (keep) {
            log->info.write(keeping);
            config->set<BOOL>("keep", false);
            i++;
            continue;
        }
        log->info.write(discarding);
        for (size_t c = 0; c < cameraCount(); c++) {
            cameras[c].images.erase(cameras[c].images.begin() + static_cast<std::ptrdiff_t>(i));
            cameras[c].imagePoints.erase(cameras[c].imagePoints.begin() + static_cast<std::ptrdiff_t>(i));
        }
        config->set<BOOL>("discard", false);
        publishFoundPoints(cameras[0].images.size());
    }

    checkedImages = cameras[0].images.size();
    log->info.format("Verified {:d} new images, total good images is now {:d}.", collected - checkedBefore,
                     cameras[0].images.size());
    // The buttons' resting state outside a review.
    config->set<BOOL>("keep", true);
    config->set<BOOL>("discard", true);
}

void Calibration::publishFoundPoints(size_t count) {
    config->set<LONG>("info/foundPoints", static_cast<int64_t>(count), true);
}

} // namespace ek::lens_calibration
