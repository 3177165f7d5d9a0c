#pragma once

// Colour calibration against a 24-patch colour checker chart: finds charts in images, averages the colours measured
// on every chart found since the object was made, fits a colour correction model that maps them onto the chart's
// reference colours, corrects images with it, and keeps a calibration (the two colour tables) in a YAML file.

#include <opencv2/core/mat.hpp>
#include <opencv2/mcc/ccm.hpp>

#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace cv::mcc {
class CCheckerDetector;
}

namespace ek::color_calibration {

// Which reference table a chart's patches are compared with.
enum ColorCheckerName {
    SPYDER_CHECKER = 0,
    MACBETH_CHECKER = 1,
};

// Reference colours of the two chart layouts: one row of 24 entries (R, G, B, 0..1, 64-bit floats).
struct ColorCheckerTrueColors {
    static const cv::Mat MACBETH;
    static const cv::Mat SPYDER;
};

class ColorCalibration {
public:
    ColorCalibration();
    explicit ColorCalibration(ColorCheckerName checkerType);
    // Throws FileReadError with openCalibration's reason when the file cannot be used.
    ColorCalibration(const std::filesystem::path &file, ColorCheckerName checkerType);
    ~ColorCalibration();

    ColorCalibration(ColorCalibration &&) noexcept;
    ColorCalibration &operator=(ColorCalibration &&) noexcept;
    ColorCalibration(const ColorCalibration &) = delete;
    ColorCalibration &operator=(const ColorCalibration &) = delete;

    // Searches the image for one chart and keeps it for the next calibration; false for an empty image or when no
    // chart is found.
    bool findColorChecker(const cv::Mat &image);

    // Averages the charts kept so far, picks the reference table of the checker type and runs the calibration;
    // the loss of the fit. Throws LengthError when no chart was found.
    double prepareColorCorrection();

    // Fits the model to the current measured and reference colours; the loss of the fit.
    double runCalibration();

    // The model's settings, applied to the current model.
    void setModelParameters();

    // A corrected copy of an 8-bit BGR image. Throws RuntimeError before a calibration and for an empty image.
    [[nodiscard]] cv::Mat correctColor(const cv::Mat &image);

    // Writes the two colour tables ("normChartRgb", "trueColors") into a ".yml" or ".yaml" file, replacing it whole.
    // Throws FileWriteError for another extension and RuntimeError before a calibration; returns why the file could
    // not be written (its folder created or the file replaced), naming the file and the system's reason.
    std::expected<void, std::string> saveCalibration(const std::filesystem::path &file) const;

    // Reads a calibration file and fits the model to it; or, leaving the calibration in force as it was, why it
    // cannot, in one line that names the file: "Color calibration file '<path>' cannot be opened: no such file." or
    // "Invalid color calibration file '<path>': <what is wrong with it>." ("Empty Path." for an empty path).
    // `stopAsked` tells that the module reading it is asked to stop, which ends the file's parse at once.
    std::expected<void, std::string> openCalibration(const std::filesystem::path &file,
                                                     const std::function<bool()> &stopAsked = {});

    // The built-in measurement of a TARIN colour camera against the SPYDER reference.
    void openTarinDefaultCalibration();

    [[nodiscard]] cv::Mat getColorCorrectionMatrix() const;
    [[nodiscard]] bool inferenceReady() const noexcept { return ready_; }

    // Releases the detector; the next search makes a new one.
    void resetDetector() noexcept;

private:
    // Fits a new model and makes it, with its colours, the calibration in force only when the fit succeeds.
    double fit(cv::Mat measured, cv::Mat reference);
    static void applyModelParameters(cv::ccm::ColorCorrectionModel &model);

    cv::Ptr<cv::mcc::CCheckerDetector> detector_;
    ColorCheckerName checkerType_;
    std::optional<cv::ccm::ColorCorrectionModel> model_;
    // R, G, B in 0..1 as the camera saw the patches ("normChartRgb").
    cv::Mat measuredColors_;
    // The chart's true colours ("trueColors").
    cv::Mat referenceColors_;
    bool ready_{false};
    // The patch statistics of every chart found: the detector keeps only its latest search's.
    std::vector<cv::Mat> charts_;
};

} // namespace ek::color_calibration
