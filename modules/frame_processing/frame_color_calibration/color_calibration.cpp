/*
 * Fits a colour correction from photographed 24-patch charts to known reference colours, applies
 * it to images and keeps it in YAML files. Charts found in images pile up until their averaged
 * patch colours are fitted to the reference table of the chosen chart type; a calibration file or
 * the built-in camera table supplies the measured colours instead. All these ways end in one
 * fitting step, which stores the model and both tables and marks the object ready. Correcting and
 * saving throw until that has happened. Files hold the two tables, not the matrix, so opening one
 * fits again.
 */
#include "color_calibration.hpp"

#include "ek-processing/calibration/storage_file.hpp"
#include "ek-processing/exception.hpp"
#include "ek-processing/file_replacement.hpp"
#include "ek-processing/output_directory.hpp"
#include "ek-sdk/quoted_path.hpp"

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>
#include <opencv2/mcc/checker_detector.hpp>

#include <fmt/format.h>

#include <array>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>

namespace ek::color_calibration {

namespace {

constexpr int PATCHES = 24;
// Column of a chart's statistics table that holds the mean of each patch channel.
constexpr int MEAN_COLUMN = 1;
// Largest table a calibration file may hold: a chart has 24 patches, so anything much larger is damage.
constexpr int64_t MAX_FILE_ENTRIES = 1024;
constexpr double GAMMA = 2.6;

using Rgb = std::array<double, 3>;

// Gives one row of 24 three-channel doubles. The position is the patch's identity, since the fit
// pairs entry i of the measured table with entry i of the reference.
cv::Mat rowOf(const std::array<Rgb, PATCHES> &colours, double scale) {
    cv::Mat table(1, PATCHES, CV_64FC3);
    for (int i = 0; i < PATCHES; i++) {
        const Rgb &colour = colours[static_cast<size_t>(i)];
        table.at<cv::Vec3d>(0, i) = cv::Vec3d(colour[0], colour[1], colour[2]) * scale;
    }
    return table;
}

// The patches of a SPYDER-layout chart as a TARIN colour camera sees them (1.0 where it saturates).
const cv::Mat TARIN_CHART_RGB =
    rowOf({{
              {0.492126, 0.653875, 0.430034}, {0.579776, 0.45837, 0.383795},  {0.327143, 0.298461, 0.158743},
              {0.405589, 0.410993, 0.326139}, {1.0, 0.599176, 0.369622},      {0.436346, 0.275646, 0.159847},
              {1.0, 0.423124, 0.178702},      {0.289911, 0.262246, 0.255865}, {0.992497, 0.367639, 0.232206},
              {0.49455, 0.271792, 0.203366},  {0.645144, 0.636591, 0.277073}, {1.0, 0.592686, 0.251136},
              {0.207558, 0.319501, 0.277718}, {0.986917, 0.364706, 0.29432},  {1.0, 0.791036, 0.314037},
              {0.805023, 0.279371, 0.164673}, {0.233781, 0.344048, 0.156492}, {0.151198, 0.146032, 0.168939},
              {1.0, 1.0, 0.829007},           {1.0, 0.849652, 0.555275},      {0.623983, 0.541306, 0.357479},
              {0.377605, 0.321504, 0.204699}, {0.219673, 0.180068, 0.108021}, {0.134442, 0.104575, 0.05763},
          }},
          1.0);

// The comparison is case-sensitive: "chart.yml" passes, "chart.YML" does not.
bool isYamlFile(const std::filesystem::path &file) {
    const std::filesystem::path extension = file.extension();
    return extension == ".yml" || extension == ".yaml";
}

// A table of the file; or what is wrong with the entry.
std::expected<cv::Mat, std::string> readTable(const ek::calibration::StorageNode &root, const char *key) {
    // A document whose top level is no map (a list, a text) holds no entry.
    const ek::calibration::StorageNode &node = root[key];
    const auto wrong = [&](std::string_view found) {
        return std::unexpected(
            fmt::format("'{:s}': expected a table of at most {:d} colours, found {:s}", key, MAX_FILE_ENTRIES, found));
    };
    if (!ek::calibration::exists(node)) {
        return wrong("no such entry");
    }
    // The size is checked only after reading; total() counts colours, not channels, so 24
    // three-channel patches count as 24. A table of 1024 entries still passes and 1025 is refused.
    // Whether the table suits the model is left to the fit.
    const std::expected<cv::Mat, std::string> table = ek::calibration::readMatrix(node);
    if (!table) {
        return wrong(table.error());
    }
    if (static_cast<int64_t>(table->total()) > MAX_FILE_ENTRIES) {
        return wrong(ek::calibration::describeMatrix(*table));
    }
    return *table;
}

} // namespace

// 8-bit reference colours scaled to 0..1, the range of the measured means: 243 becomes about
// 0.953.
const cv::Mat ColorCheckerTrueColors::MACBETH =
    rowOf({{
              {115, 82, 68},   {194, 150, 130}, {98, 122, 157},  {87, 108, 67},   {133, 128, 177}, {103, 189, 170},
              {214, 126, 44},  {80, 91, 166},   {193, 90, 99},   {94, 60, 108},   {157, 188, 64},  {224, 163, 46},
              {56, 61, 150},   {70, 148, 73},   {175, 54, 60},   {231, 199, 31},  {187, 86, 149},  {8, 133, 161},
              {243, 243, 243}, {200, 200, 200}, {160, 160, 160}, {122, 122, 122}, {85, 85, 85},    {52, 52, 52},
          }},
          1.0 / 255.0);

// The same 24 colours as MACBETH, with the first and third group of six in reverse order: the
// first entry here, 103/189/170, is the sixth there. Mixing up the two orders would fit patches to
// the wrong colours without any error.
const cv::Mat ColorCheckerTrueColors::SPYDER =
    rowOf({{
              {103, 189, 170}, {133, 128, 177}, {87, 108, 67},   {98, 122, 157},  {194, 150, 130}, {115, 82, 68},
              {214, 126, 44},  {80, 91, 166},   {193, 90, 99},   {94, 60, 108},   {157, 188, 64},  {224, 163, 46},
              {8, 133, 161},   {187, 86, 149},  {231, 199, 31},  {175, 54, 60},   {70, 148, 73},   {56, 61, 150},
              {243, 243, 243}, {200, 200, 200}, {160, 160, 160}, {122, 122, 122}, {85, 85, 85},    {52, 52, 52},
          }},
          1.0 / 255.0);

ColorCalibration::ColorCalibration() : ColorCalibration(SPYDER_CHECKER) {}

ColorCalibration::ColorCalibration(ColorCheckerName checkerType)
    : detector_(cv::mcc::CCheckerDetector::create()), checkerType_(checkerType) {}

// The delegated constructor has already set up a usable object, so openCalibration can run here;
// its returned reason becomes an exception, as a constructor has no result to give.
ColorCalibration::ColorCalibration(const std::filesystem::path &file, ColorCheckerName checkerType)
    : ColorCalibration(checkerType) {
    if (const std::expected<void, std::string> opened = openCalibration(file); !opened) {
        throw exceptions::FileReadError(opened.error());
    }
}

ColorCalibration::~ColorCalibration() = default;
ColorCalibration::ColorCalibration(ColorCalibration &&) noexcept = default;
ColorCalibration &ColorCalibration::operator=(ColorCalibration &&) noexcept = default;

// Adds to the charts of earlier calls, so several images can be averaged into one calibration.
// False means that nothing was added. The detector looks for the 24-patch layout whatever
// checkerType_ says; that type matters only when the reference is chosen.
bool ColorCalibration::findColorChecker(const cv::Mat &image) {
    if (image.empty()) {
        return false;
    }
    if (detector_ == nullptr) {
        // The detector is null after resetDetector and is made again on demand.
        detector_ = cv::mcc::CCheckerDetector::create();
    }
    if (!detector_->process(image, cv::mcc::MCC24, 1)) {
        return false;
    }
    for (const cv::Ptr<cv::mcc::CChecker> &chart : detector_->getListColorChecker()) {
        // A cv::Mat copy shares its data, so the clone keeps this chart's numbers independent of
        // the detector's own.
        charts_.push_back(chart->getChartsRGB().clone());
    }
    return true;
}

// Averages the collected charts and fits the result, returning the loss. The charts stay
// collected, so a later call averages them again together with newer ones.
double ColorCalibration::prepareColorCorrection() {
    if (charts_.empty()) {
        throw exceptions::LengthError("Preparation failed: Couldn't find any added color checkers.");
    }
    cv::Mat sum = cv::Mat::zeros(PATCHES, 1, CV_64FC3);
    for (const cv::Mat &chart : charts_) {
        cv::Mat means;
        // The column holds one mean per row, three rows (R, G, B) to a patch. A single column of a
        // wider matrix is not continuous in memory; copying makes it so, which reshape needs to
        // fold 72 rows of one channel into 24 rows of three.
        chart.col(MEAN_COLUMN).copyTo(means);
        means = means.reshape(3, PATCHES);
        means.convertTo(means, CV_64F, 1.0 / 255.0);
        sum += means;
    }
    // Each chart weighs the same: patch values of 0.50 and 0.54 from two charts give 0.52.
    cv::Mat measured = sum / static_cast<double>(charts_.size());

    // Stays in use only for a checker type without a table below; it is then the reference of the
    // last fit.
    cv::Mat reference = referenceColors_;
    if (checkerType_ == SPYDER_CHECKER) {
        reference = ColorCheckerTrueColors::SPYDER.clone();
    } else if (checkerType_ == MACBETH_CHECKER) {
        reference = ColorCheckerTrueColors::MACBETH.clone();
    }
    return fit(std::move(measured), std::move(reference));
}

// Fits the stored tables again and ignores charts collected since; those enter through
// prepareColorCorrection.
double ColorCalibration::runCalibration() {
    return fit(measuredColors_, referenceColors_);
}

// Sets the parameters on the existing model without running the fit again; does nothing before the
// first fit.
void ColorCalibration::setModelParameters() {
    if (model_) {
        applyModelParameters(*model_);
    }
}

void ColorCalibration::applyModelParameters(cv::ccm::ColorCorrectionModel &model) {
    model.setDistance(cv::ccm::DISTANCE_RGB);
    // Patches with a channel outside 0.25 to 1.0 take no part in the fit. The last TARIN patch
    // (0.134, 0.105, 0.058) is thus left out, while a channel at exactly 1.0 does not exclude its
    // patch.
    model.setSaturatedThreshold(0.25, 1.0);
    model.setCCM_TYPE(cv::ccm::CCM_3x3);
    model.setLinear(cv::ccm::LINEARIZATION_GAMMA);
    model.setLinearGamma(GAMMA);
}

// Members change only after run() has succeeded, so tables that cannot be fitted throw and leave
// the previous calibration in force. The parameters must be set before run(), which computes the
// matrix from them. Taking the tables by value lets runCalibration pass the members themselves.
double ColorCalibration::fit(cv::Mat measured, cv::Mat reference) {
    cv::ccm::ColorCorrectionModel model(measured, reference, cv::ccm::COLOR_SPACE_sRGB);
    applyModelParameters(model);
    model.run();
    const double loss = model.getLoss();
    model_.emplace(std::move(model));
    measuredColors_ = std::move(measured);
    referenceColors_ = std::move(reference);
    ready_ = true;
    return loss;
}

// Expects 8-bit BGR, OpenCV's usual order, and returns the same; the input image is not modified.
cv::Mat ColorCalibration::correctColor(const cv::Mat &image) {
    if (!ready_) {
        throw exceptions::RuntimeError(
            "Correction failed: No color calibration matrix to apply. Press calibrate (or open a calibration) first.");
    }
    if (image.empty()) {
        throw exceptions::RuntimeError("Correction failed: Empty input image.");
    }
    cv::Mat working;
    // The model was fitted on RGB values in 0..1, so the image must be brought to that order and
    // scale first.
    cv::cvtColor(image, working, cv::COLOR_BGR2RGB);
    working.convertTo(working, CV_64F, 1.0 / 255.0);
    cv::Mat corrected = model_->infer(working, false);
    // Conversion to 8 bits saturates: a corrected 1.2 would be 306 and becomes 255, and negative
    // values become 0.
    corrected.convertTo(corrected, CV_8U, 255.0);
    cv::cvtColor(corrected, corrected, cv::COLOR_RGB2BGR);
    return corrected;
}

// A wrong extension or a missing calibration throws, while a folder or write failure comes back as
// text, so callers must handle both.
std::expected<void, std::string> ColorCalibration::saveCalibration(const std::filesystem::path &file) const {
    if (!isYamlFile(file)) {
        throw exceptions::FileWriteError("Wrong file extension. Must be yml/yaml file format.");
    }
    if (!ready_) {
        throw exceptions::RuntimeError("No color calibration matrix to save. First press calibrate (or open a "
                                       "calibration) and then save the calibration.");
    }
    // Written into memory first and then to the file here, which knows why a write failed and replaces an older file
    // only with a complete one. The folder is made when it is missing.
    cv::FileStorage storage(file.extension().string(), cv::FileStorage::WRITE | cv::FileStorage::MEMORY);
    // openCalibration looks the tables up by these two names; a change here must be made there
    // too.
    storage << "normChartRgb" << measuredColors_;
    storage << "trueColors" << referenceColors_;
    const std::string text = storage.releaseAndGetString();
    try {
        if (file.has_parent_path()) {
            prepareOutputDirectory("fileOut", file.parent_path());
        }
    } catch (const std::runtime_error &exception) {
        return std::unexpected(fmt::format("{:s}: {:s}", quotedPath(file), exception.what()));
    }
    const std::expected<void, std::string> written = replaceFile(file, text);
    if (!written) {
        return std::unexpected(fmt::format("{:s}: {:s}.", quotedPath(file), written.error()));
    }
    return {};
}

// Failures to read or fit are returned as text and keep the calibration that was in force. Success
// replaces it but leaves checkerType_ and the collected charts alone.
std::expected<void, std::string> ColorCalibration::openCalibration(const std::filesystem::path &file,
                                                                   const std::function<bool()> &stopAsked) {
    if (file.empty()) {
        return std::unexpected("Empty Path.");
    }
    const auto unopened = [&](std::string_view reason) {
        return std::unexpected(
            fmt::format("Color calibration file '{:s}' cannot be opened: {:s}.", file.string(), reason));
    };
    const auto invalid = [&](std::string_view reason) {
        return std::unexpected(fmt::format("Invalid color calibration file '{:s}': {:s}.", file.string(), reason));
    };
    if (!isYamlFile(file)) {
        return unopened("wrong file extension, must be yml/yaml file format");
    }
    std::expected<ek::calibration::StorageNode, ek::calibration::StorageError> storage =
        ek::calibration::readStorage(file, stopAsked);
    if (!storage) {
        return storage.error().unopened ? unopened(storage.error().reason) : invalid(storage.error().reason);
    }
    const std::expected<cv::Mat, std::string> measured = readTable(*storage, "normChartRgb");
    const std::expected<cv::Mat, std::string> reference = readTable(*storage, "trueColors");
    if (!measured || !reference) {
        // When both tables are bad, only the measured one is reported.
        return invalid(measured ? reference.error() : measured.error());
    }
    try {
        fit(*measured, *reference);
    } catch (const cv::Exception &) {
        // Tables of the wrong kind or size, or tables the model cannot be fitted to.
        return invalid("its colour tables 'normChartRgb' and 'trueColors' cannot be fitted to each other");
    }
    return {};
}

void ColorCalibration::openTarinDefaultCalibration() {
    // Both tables list the patches in SPYDER order, whatever checkerType_ is. The clones keep the
    // members from sharing data with the constants.
    fit(TARIN_CHART_RGB.clone(), ColorCheckerTrueColors::SPYDER.clone());
}

// Empty until a first fit has succeeded.
cv::Mat ColorCalibration::getColorCorrectionMatrix() const {
    return model_ ? model_->getCCM() : cv::Mat();
}

// Collected charts and the fitted model stay; the next findColorChecker with a non-empty image
// creates a new detector.
void ColorCalibration::resetDetector() noexcept {
    detector_.reset();
}

} // namespace ek::color_calibration
