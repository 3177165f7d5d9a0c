#pragma once

// What the calibration procedures of the calibration module share: a record per camera (frames received, views
// collected, the current result), the board model, detection and the preview sent on the camera's output, the
// single-camera calibration, the calibration file's common part and where it goes, and the collected images as PNG
// files. A procedure for one camera or for a stereo pair derives from it; the module drives it through the virtual
// operations. Options are read from and written to the module's option table when needed, never copied.

#include "calibration_steps.hpp"

#include "ek-processing/calibration/calibration_file.hpp"
#include "ek-processing/data/frame.hpp"
#include "ek-processing/module.hpp"

#include <opencv2/core.hpp>

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace ek::lens_calibration {

using calibration::CalibrationFileKind;
// The option types the calibration procedures read and write.
using Config::BOOL;
using Config::FLOAT;
using Config::INT;
using Config::LONG;
using Config::STRING;

class Calibration {
public:
    static constexpr const char *FILE_FORMAT = "xml";
    static constexpr const char *IMAGE_FORMAT = "png";

    Calibration(RuntimeConfig &config, RuntimeOutputs &outputs, Logger &log);
    virtual ~Calibration() = default;

    Calibration(const Calibration &) = delete;
    Calibration &operator=(const Calibration &) = delete;

    virtual bool isCalibrated() = 0;
    // Takes what was received since the last call; false when there is nothing new to search.
    virtual bool getInput() = 0;
    // Searches the current image of every camera the procedure uses and shows each on its camera's preview; once all
    // of them held the pattern `consecDetects` times in a row (and nothing is calibrated yet), collects the view. True
    // exactly when a view was collected by this call.
    bool searchPattern();
    // Lets the user judge every view collected since the last review; blocks the module's thread meanwhile.
    void checkImages();
    // True when a calibration was computed and accepted.
    virtual bool calibrate() = 0;
    // The last result's file, and the images of every camera the procedure uses when `saveImages` asks for them;
    // refused with an ERROR before any calibration ran.
    void saveCalibrationData();

    void addInput(const InputDataWrapper<Frame> &frame, size_t c);
    // Drops the frames received and not yet searched.
    void dropQueuedFrames();
    bool enoughImagesCollected();
    void clearImages();
    // Rebuilds the board's object points from the options, after applying the default-board button.
    void regeneratePatternPoints();
    // Creates `outputCalibrationDirectory` when it is missing; throws std::runtime_error, naming the option, the folder
    // and the system's reason, when files cannot be made in it.
    void prepareOutputDirectory() const;
    // At start: prepareOutputDirectory, and with `useDefaultFilename` the file's place, known by now, must take a
    // file; throws std::runtime_error naming the file and what stands there instead (a folder, a named pipe ...).
    void prepareOutputs();

protected:
    struct Camera {
        bool calibrated{false};
        std::string cameraID;
        cv::Size imageSize;
        std::vector<InputDataWrapper<Frame>> inputFrames;
        cv::Mat currentImage;
        cv::Mat currentOutput;
        std::vector<std::vector<cv::Point2f>> imagePoints;
        std::vector<cv::Mat> images;
        std::vector<cv::Mat> rvecs;
        std::vector<cv::Mat> tvecs;
        cv::Mat cameraMatrix;
        cv::Mat distCoeffs;
        // The lens model of cameraMatrix and distCoeffs: that of the calibration that made them, or of the file they
        // were loaded from.
        bool fisheye{false};
        cv::Mat initialCameraMatrix{cv::Mat::eye(3, 3, CV_64F)};
        cv::Mat initialDistCoeffs{cv::Mat::zeros(8, 1, CV_64F)};
        // Rebuilt when the collected views change.
        CoverageHighlight coverage;
    };

    // The points found in each camera's image of one view.
    using ViewPoints = std::array<std::vector<cv::Point2f>, 2>;

    // Called by `searchPattern` when every camera found the pattern, before the points are refined, shown or
    // collected: a stereo pair brings both cameras' points into one order.
    virtual void alignViewPoints(ViewPoints & /*points*/) {}
    // Called by `searchPattern` once every preview shows its own camera's points, before they are sent.
    virtual void drawOnPreviews(const ViewPoints & /*points*/, const std::array<bool, 2> & /*found*/) {}

    // The single-camera part of the file for one camera, or the stereo part for a pair.
    virtual void writeToFile(cv::FileStorage &fs) = 0;
    virtual std::string getDefaultFileName() = 0;
    // How many of the camera records the procedure uses: 1 or 2.
    virtual size_t cameraCount() const = 0;

    // Converts 8-bit grey, BGR and BGRA images; leaves `out` as it was for any other format.
    static void convertInputToGray(const Frame &frame, cv::Mat &out);
    CalibrationPattern getCalibrationPattern() const;
    cv::Size getBoardSize() const;
    // Unrefined chessboard corners (`refine` false) are good enough to show; refineCorners makes them good enough to
    // calibrate with.
    bool findPattern(const cv::Mat &gray, std::vector<cv::Point2f> &points, bool refine = true) const;
    void refineCorners(const cv::Mat &gray, std::vector<cv::Point2f> &points) const;

    // The preview of camera c: the grey image, the area covered by its views (when `highlight`), the text line, the
    // detected points, and undistorted once the camera is calibrated.
    void updateCurrentOutput(const cv::Mat &gray, const std::vector<cv::Point2f> &points, bool found, size_t c,
                             bool highlight, const std::string &text);
    void sendCurrentOutput(size_t c);

    // False, with the reason logged, when the views of camera c cannot be calibrated as they stand.
    bool canCalibrateCamera(size_t c);
    // The RMS reprojection error; the result replaces camera c's matrices and poses.
    double calibrateCamera(size_t c, bool fisheye);

    void setCameraID(const std::string &id, size_t c);
    void loadCalibrationCamera(const std::string &path, size_t c);
    // The file at `path` when it can be read and is of `kind` ("Wrong type of camera calibration file: " or
    // "Wrong type of stereo calibration file: " with the path otherwise); nothing, with the reason logged, otherwise.
    std::optional<calibration::CalibrationFile> openCalibrationFile(const std::string &path, CalibrationFileKind kind);
    // Camera c's matrices from its node in an opened file, with the messages of a camera file; true when loaded. A
    // node that states the image size it was calibrated at serves a camera of that size only. The lens is of the model
    // the file names; a stereo pair, calibrated with the pinhole model only, goes without a fisheye lens, saying so.
    bool loadCameraNode(const calibration::CalibrationFile &file, size_t c);
    void writeToFileCamera(cv::FileStorage &fs, size_t c);
    // A failure is an ERROR with the reason; the result stays, for a later save.
    void saveCalibration(double error);
    void savePNGImages(size_t c);

    // Writes `info/foundPoints` at once, whatever its rate limit says.
    void publishFoundPoints(size_t count);

    double calibrationError{-1.0};
    int64_t currentTimestamp{0};
    uint64_t checkedImages{0};
    int64_t consecutiveDetections{0};
    RuntimeConfig *config;
    RuntimeOutputs *outputs;
    Logger *log;
    std::array<Camera, 2> cameras;
    std::vector<cv::Point3f> patternPoints;

private:
    void setDefaultPatternSizes();
    void highlightCoveredArea(size_t c);
    void undistortOutput(size_t c);
    std::string outputDirectory() const;
    std::string saveFilePath();
};

// Draws a line of magenta text at the top left, scaled to `maxWidth` (or the image's width when narrower).
void putText(const std::string &text, cv::Mat &image, int maxWidth);

} // namespace ek::lens_calibration
