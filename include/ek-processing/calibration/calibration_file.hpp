#pragma once

// The camera calibration files that the calibration module writes and that it, the undistortion and the stereo
// rectification modules read (OpenCV file storage, XML as written; the reader detects the format), and the one
// loader they all read them with. A new-style file names its kind in a top-level `type` text ("camera" or "stereo")
// and holds one map per camera, keyed by the camera's ID (camera_id.hpp), with its camera matrix, distortion
// coefficients and image size; the lens model is the top-level `use_fisheye_model`, and a stereo file adds the
// rotation `R` and translation `T` between the two cameras. An older single-camera layout holds `camera_matrix` and
// `distortion_coefficients` at the top level, without `type`.
//
// A file that cannot be read is reported alike by every reader: one line that names the file and says why. An entry is
// used only when the lens functions can take what it holds and it describes a lens (finite numbers, focal lengths
// within reach, a camera matrix whose last row is (0, 0, 1), a rotation that is one, two cameras apart), so that no
// damaged file stops a module with the image library's error. Whether such a lens sends anything into the image is
// measured on the tables made of it (lens_coverage.hpp). A lens calibrated at one image size describes no other, so an
// entry that states its size serves inputs of that size only, for every reader of a lens (lens, lensFor). Whoever reads
// decides what it needs; the loader says in the same words for each what is missing, or what is wrong with an entry
// that is there.

#include "ek-processing/calibration/storage_file.hpp"
#include "ek-processing/home_directory.hpp"

#include "ek-sdk/log.hpp"
#include "ek-sdk/logger.hpp"

#include <opencv2/core.hpp>

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <expected>
#include <functional>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace ek::calibration {

inline constexpr const char *FILE_TYPE = "type";
inline constexpr const char *CAMERA_FILE = "camera";
inline constexpr const char *STEREO_FILE = "stereo";
inline constexpr const char *USE_FISHEYE_MODEL = "use_fisheye_model";
inline constexpr const char *CAMERA_MATRIX = "camera_matrix";
inline constexpr const char *DISTORTION_COEFFICIENTS = "distortion_coefficients";
inline constexpr const char *IMAGE_WIDTH = "image_width";
inline constexpr const char *IMAGE_HEIGHT = "image_height";
inline constexpr const char *STEREO_ROTATION = "R";
inline constexpr const char *STEREO_TRANSLATION = "T";

// One camera as its entry describes it.
struct CameraCalibration {
    cv::Mat cameraMatrix;
    cv::Mat distortionCoefficients;
    // 0 where the entry has no readable size (older layouts have none).
    int32_t imageWidth{0};
    int32_t imageHeight{0};
};

struct StereoGeometry {
    cv::Mat rotation;
    cv::Mat translation;
};

// The focal lengths a camera matrix may state, in pixels: outside them the lens tables send every event and pixel
// out of the image (a lens of less than a pixel sees everything within one; a million pixels is a telescope's).
inline constexpr double MIN_FOCAL_LENGTH = 1.0;
inline constexpr double MAX_FOCAL_LENGTH = 1e6;

// How far a camera matrix's last row may be from (0, 0, 1): the lens functions take it to be exactly that.
inline constexpr double LAST_ROW_TOLERANCE = 1e-6;
// How far a stored rotation matrix may be from one (R^T R from the identity, each element, and its determinant from
// +1): as written to a few decimals, and the rectification takes the nearest rotation to it.
inline constexpr double ROTATION_TOLERANCE = 1e-2;

// Why an entry that a reader needs cannot be used.
struct EntryError {
    // Not in the file at all, as opposed to there but holding what the lens functions cannot take.
    bool missing;
    // For an entry that is there, what is wrong with it: "'left/camera_matrix': expected a 3 x 3 matrix of numbers,
    // found a 3 x 2 matrix"; for one missing, what stands in its place, if anything a reader should hear of.
    std::string reason;
};

// An entry as a reader uses it, or why it cannot.
template <typename T>
using Entry = std::expected<T, EntryError>;

// Names as a line lists them: "'a'", "'a' and 'b'", "'a', 'b' and 'c'".
inline std::string listed(const std::vector<std::string> &names) {
    std::string text;
    for (size_t i = 0; i < names.size(); i++) {
        text += (i == 0) ? "" : (i + 1 == names.size() ? " and " : ", ");
        text += names[i];
    }
    return text;
}

// Whether the lens functions take distortion coefficients: a vector of 4 (the fisheye model) or of 4, 5, 8, 12 or 14
// numbers (the pinhole model).
inline bool usableDistortion(const cv::Mat &distortion, bool fisheye) {
    if ((distortion.rows != 1 && distortion.cols != 1) || distortion.channels() != 1) {
        return false;
    }
    const size_t count = distortion.total();
    return fisheye ? count == 4 : (count == 4 || count == 5 || count == 8 || count == 12 || count == 14);
}

// A vector of three numbers (a rotation vector or a translation).
inline bool isVector3(const cv::Mat &matrix) {
    return matrix.channels() == 1 && matrix.total() == 3 && (matrix.rows == 1 || matrix.cols == 1);
}

// A camera or rotation matrix's shape.
inline bool isMatrix3x3(const cv::Mat &matrix) {
    return matrix.rows == 3 && matrix.cols == 3 && matrix.channels() == 1;
}

// The lens functions compute in floating point; a matrix of integers is given to them as 64-bit floats.
inline cv::Mat asFloatingPoint(const cv::Mat &matrix) {
    if (matrix.depth() == CV_32F || matrix.depth() == CV_64F) {
        return matrix;
    }
    cv::Mat converted;
    matrix.convertTo(converted, CV_64F);
    return converted;
}

// The top-level `type` when it exists as a text; its presence makes a file new-style, whatever it says.
inline std::optional<std::string> fileType(const StorageNode &file) {
    const StorageNode &type = file[FILE_TYPE];
    if (type.isString()) {
        return type.string();
    }
    return std::nullopt;
}

// The lens model of the whole file: fisheye when `use_fisheye_model` reads as a non-zero integer.
inline bool usesFisheyeModel(const StorageNode &file) {
    return readInteger(file[USE_FISHEYE_MODEL]) != 0;
}

namespace entry_detail {

inline std::unexpected<EntryError> missing() {
    return std::unexpected(EntryError{true, {}});
}

inline std::unexpected<EntryError> unusable(std::string_view name, std::string_view expected, std::string_view found) {
    return std::unexpected(EntryError{false, fmt::format("'{:s}': expected {:s}, found {:s}", name, expected, found)});
}

// The keys of `keys` that `parent` does not hold, as "'left/image_width' and 'left/image_height' are missing" with
// `prefix` leading each; nothing when it holds them all. An entry that holds some of what a reader needs is there,
// and the line about it says what it lacks rather than that it is not present.
inline std::optional<EntryError> missingKeys(const StorageNode &parent, const std::string &prefix,
                                             std::span<const char *const> keys) {
    std::vector<std::string> absent;
    for (const char *key : keys) {
        if (!exists(parent[key])) {
            absent.push_back(fmt::format("'{:s}{:s}'", prefix, key));
        }
    }
    if (absent.empty()) {
        return std::nullopt;
    }
    return EntryError{false, listed(absent) + (absent.size() == 1 ? " is missing" : " are missing")};
}

// The first value of a one-channel matrix that is not a finite number, as "nan at row 2, column 3".
inline std::optional<std::string> nonFiniteValue(const cv::Mat &matrix) {
    cv::Mat values;
    matrix.convertTo(values, CV_64F);
    cv::Point at;
    if (cv::checkRange(values, true, &at)) {
        return std::nullopt;
    }
    return fmt::format("{} at row {:d}, column {:d}", values.at<double>(at), at.y + 1, at.x + 1);
}

// What keeps a 3 x 3 matrix of finite numbers from being a rotation: "a matrix whose R^T R is up to 1 from the
// identity, of determinant -1"; nothing for a rotation within ROTATION_TOLERANCE.
inline std::optional<std::string> notARotation(const cv::Mat &matrix) {
    cv::Mat rotation;
    matrix.convertTo(rotation, CV_64F);
    const double offIdentity = cv::norm(rotation.t() * rotation, cv::Mat::eye(3, 3, CV_64F), cv::NORM_INF);
    const double determinant = cv::determinant(rotation);
    if (offIdentity <= ROTATION_TOLERANCE && std::abs(determinant - 1.0) <= ROTATION_TOLERANCE) {
        return std::nullopt;
    }
    return fmt::format("a matrix whose R^T R is up to {:.3g} from the identity, of determinant {:.3g}", offIdentity,
                       determinant);
}

// The matrix entry `key` of `parent`, called `name` in messages, when it has a shape that `fits` (as `expected`
// says) and holds finite numbers only; as stored, integers as 64-bit floats.
template <typename Fits>
Entry<cv::Mat> matrixEntry(const StorageNode &parent, const char *key, const std::string &name,
                           std::string_view expected, Fits fits) {
    const StorageNode &node = parent[key];
    if (!exists(node)) {
        return missing();
    }
    const std::expected<cv::Mat, std::string> matrix = readMatrix(node);
    if (!matrix) {
        return unusable(name, expected, matrix.error());
    }
    if (!fits(*matrix)) {
        return unusable(name, expected, describeMatrix(*matrix));
    }
    if (const std::optional<std::string> value = nonFiniteValue(*matrix)) {
        return unusable(name, "finite numbers", *value);
    }
    return asFloatingPoint(*matrix);
}

// The number `key` of `parent` as an integer.
inline Entry<int32_t> sizeEntry(const StorageNode &parent, const char *key, const std::string &name) {
    const StorageNode &node = parent[key];
    if (!exists(node)) {
        return missing();
    }
    if (!node.isInt() && !node.isReal()) {
        return unusable(name, "a number of pixels", storage_detail::describe(node));
    }
    return readInteger(node);
}

// The camera matrix and distortion coefficients of a map, which must hold both, usable with the lens model (and the
// image size as well when `withImageSize`). `prefix` leads the entries' names in messages ("left/"). Matrices of
// floating point numbers are as stored. A map that holds none of the lens's entries is missing; one that holds some
// of them names those it lacks.
inline Entry<CameraCalibration> cameraEntry(const StorageNode &node, const std::string &prefix, bool withImageSize,
                                            bool fisheye) {
    try {
        if (!exists(node)) {
            return missing();
        }
        if (!node.isMap()) {
            return unusable(prefix.substr(0, prefix.size() - 1), "a map of the camera's calibration",
                            storage_detail::describe(node));
        }
        // Anything missing is said first.
        static constexpr const char *LENS_KEYS[] = {CAMERA_MATRIX, DISTORTION_COEFFICIENTS, IMAGE_WIDTH, IMAGE_HEIGHT};
        const std::span<const char *const> needed(LENS_KEYS, withImageSize ? 4 : 2);
        if (std::ranges::none_of(LENS_KEYS, [&node](const char *key) { return exists(node[key]); })) {
            return missing();
        }
        if (std::optional<EntryError> lacking = missingKeys(node, prefix, needed)) {
            return std::unexpected(std::move(*lacking));
        }
        const std::string matrixName = prefix + CAMERA_MATRIX;
        Entry<cv::Mat> cameraMatrix =
            matrixEntry(node, CAMERA_MATRIX, matrixName, "a 3 x 3 matrix of numbers", isMatrix3x3);
        if (!cameraMatrix) {
            return std::unexpected(cameraMatrix.error());
        }
        cv::Mat focal;
        cameraMatrix->convertTo(focal, CV_64F);
        const double fx = focal.at<double>(0, 0);
        const double fy = focal.at<double>(1, 1);
        const auto sound = [](double length) { return length >= MIN_FOCAL_LENGTH && length <= MAX_FOCAL_LENGTH; };
        if (!sound(fx) || !sound(fy)) {
            return unusable(matrixName,
                            fmt::format("focal lengths (row 1, column 1 and row 2, column 2) from {} to {} pixels",
                                        MIN_FOCAL_LENGTH, MAX_FOCAL_LENGTH),
                            fmt::format("{} and {}", fx, fy));
        }
        const double *lastRow = focal.ptr<double>(2);
        if (!(std::abs(lastRow[0]) <= LAST_ROW_TOLERANCE && std::abs(lastRow[1]) <= LAST_ROW_TOLERANCE &&
              std::abs(lastRow[2] - 1.0) <= LAST_ROW_TOLERANCE)) {
            return unusable(matrixName, "0, 0 and 1 in row 3",
                            fmt::format("{}, {} and {}", lastRow[0], lastRow[1], lastRow[2]));
        }
        const std::string_view counts = fisheye ? "4 numbers in one row or column (the fisheye model)"
                                                : "4, 5, 8, 12 or 14 numbers in one row or column";
        Entry<cv::Mat> distortion =
            matrixEntry(node, DISTORTION_COEFFICIENTS, prefix + DISTORTION_COEFFICIENTS, counts,
                        [&](const cv::Mat &matrix) { return usableDistortion(matrix, fisheye); });
        if (!distortion) {
            return std::unexpected(distortion.error());
        }
        CameraCalibration camera;
        camera.cameraMatrix = std::move(*cameraMatrix);
        camera.distortionCoefficients = std::move(*distortion);
        if (withImageSize) {
            const Entry<int32_t> width = sizeEntry(node, IMAGE_WIDTH, prefix + IMAGE_WIDTH);
            const Entry<int32_t> height = sizeEntry(node, IMAGE_HEIGHT, prefix + IMAGE_HEIGHT);
            if (!width || !height) {
                return std::unexpected(width ? height.error() : width.error());
            }
            camera.imageWidth = *width;
            camera.imageHeight = *height;
        }
        return camera;
    } catch (const cv::Exception &) {
        return std::unexpected(EntryError{false, "its entries cannot be read"});
    }
}

} // namespace entry_detail

// The camera entry of a new-style file.
inline Entry<CameraCalibration> readCamera(const StorageNode &file, const std::string &cameraID, bool withImageSize,
                                           bool fisheye = false) {
    if (cameraID.empty()) {
        return entry_detail::missing();
    }
    return entry_detail::cameraEntry(file[cameraID], cameraID + "/", withImageSize, fisheye);
}

// The one camera of an old-style file, at the top level.
inline Entry<CameraCalibration> readTopLevelCamera(const StorageNode &file, bool fisheye = false,
                                                   bool withImageSize = false) {
    return entry_detail::cameraEntry(file, "", withImageSize, fisheye);
}

// Whether a camera's map states the image size it was calibrated at, in either entry.
inline bool statesImageSize(const StorageNode &node) {
    return node.isMap() && (exists(node[IMAGE_WIDTH]) || exists(node[IMAGE_HEIGHT]));
}

// Where a reader finds a camera's lens, and whether the entry must state its image size.
enum class LensEntry {
    // The camera's map in a new-style file, with its image size (a stereo file's cameras).
    CAMERA_WITH_SIZE,
    // The camera's map in a new-style file.
    CAMERA,
    // The top level of an older file.
    TOP_LEVEL,
};

// An input that a camera's lens is loaded for: its name, as lines give it, and the size of its images.
struct LensInput {
    std::string name;
    cv::Size size;
};

// An entry that states an image size other than that of an input it was loaded for.
struct SizeMismatch {
    cv::Size stated;
    LensInput input;
};

// What each reader adds to its line about such an entry: "its entry is for 640 x 480 pixels, the input 'events' has
// 346 x 260".
inline std::string describe(const SizeMismatch &mismatch) {
    return fmt::format("its entry is for {:d} x {:d} pixels, the input '{:s}' has {:d} x {:d}", mismatch.stated.width,
                       mismatch.stated.height, mismatch.input.name, mismatch.input.size.width,
                       mismatch.input.size.height);
}

// Why a camera's lens cannot serve a reader's inputs: its entry is missing or cannot be used, or it is for another
// size.
using LensError = std::variant<EntryError, SizeMismatch>;

// For a reader to which an entry for another size is as good as none: a missing entry that says so.
inline EntryError asEntryError(const LensError &error) {
    if (const auto *mismatch = std::get_if<SizeMismatch>(&error)) {
        return EntryError{true, describe(*mismatch)};
    }
    return std::get<EntryError>(error);
}

// What a stereo reader takes for `R`.
enum class StereoRotation {
    MATRIX_OR_VECTOR,
    MATRIX,
};

// `R` (a rotation matrix, or vector where allowed) and `T` as stored, when both exist in a shape the rectification
// takes, of finite numbers, and `T` apart from zero (the two cameras in one place rectify nothing). Missing when
// neither exists; one without the other names the one missing.
inline Entry<StereoGeometry> readStereoGeometry(const StorageNode &root,
                                                StereoRotation rotationKind = StereoRotation::MATRIX_OR_VECTOR) {
    using namespace entry_detail;
    try {
        static constexpr const char *GEOMETRY_KEYS[] = {STEREO_ROTATION, STEREO_TRANSLATION};
        if (std::ranges::none_of(GEOMETRY_KEYS, [&root](const char *key) { return exists(root[key]); })) {
            return missing();
        }
        if (std::optional<EntryError> lacking = missingKeys(root, "", GEOMETRY_KEYS)) {
            return std::unexpected(std::move(*lacking));
        }
        const bool vectorAllowed = rotationKind == StereoRotation::MATRIX_OR_VECTOR;
        Entry<cv::Mat> rotation = matrixEntry(
            root, STEREO_ROTATION, STEREO_ROTATION,
            vectorAllowed ? "a 3 x 3 rotation matrix or a rotation vector of 3 numbers" : "a 3 x 3 rotation matrix",
            [&](const cv::Mat &matrix) { return isMatrix3x3(matrix) || (vectorAllowed && isVector3(matrix)); });
        if (!rotation) {
            return std::unexpected(rotation.error());
        }
        if (isMatrix3x3(*rotation)) {
            if (const std::optional<std::string> wrong = notARotation(*rotation)) {
                return unusable(
                    STEREO_ROTATION,
                    fmt::format("a rotation (orthonormal and of determinant +1, within {})", ROTATION_TOLERANCE),
                    *wrong);
            }
        }
        Entry<cv::Mat> translation =
            matrixEntry(root, STEREO_TRANSLATION, STEREO_TRANSLATION, "3 numbers in one row or column", isVector3);
        if (!translation) {
            return std::unexpected(translation.error());
        }
        // The rectification divides by the square of its length.
        cv::Mat values;
        translation->convertTo(values, CV_64F);
        if (!(values.dot(values) >= std::numeric_limits<double>::min())) {
            return unusable(
                STEREO_TRANSLATION, "a translation of non-zero length between the two cameras",
                fmt::format("({}, {}, {})", values.at<double>(0), values.at<double>(1), values.at<double>(2)));
        }
        return StereoGeometry{std::move(*rotation), std::move(*translation)};
    } catch (const cv::Exception &) {
        return std::unexpected(EntryError{false, "its entries cannot be read"});
    }
}

// What a reader calls the file it expects in its messages.
enum class CalibrationFileKind {
    CAMERA,
    STEREO,
};

// A calibration file opened by a module, which reports through the module's log what it could not read.
class CalibrationFile {
public:
    // Reads the file named by the option text `option` whole (readStorage), a leading "~" standing for the home
    // directory. When it cannot, logs at ERROR why, in one line, and returns nothing: for a file that cannot be read,
    // "Impossible to load the camera calibration file: " (or "stereo") followed by its path and the reason
    // ("/data/left.xml: no such file.", "...: it is a directory, not a regular file."). `stopAsked` tells that the
    // module is asked to stop, which ends the file's parse at once (moduleStopAsked).
    static std::optional<CalibrationFile> open(const std::string &option, CalibrationFileKind kind, Logger &log,
                                               const std::function<bool()> &stopAsked = {}) {
        std::expected<std::string, std::string> expanded = expandHomeDirectory(option);
        if (!expanded) {
            log.error.write(expanded.error());
            return std::nullopt;
        }
        std::string path = std::move(*expanded);
        std::expected<StorageNode, StorageError> storage = readStorage(path, stopAsked);
        if (!storage) {
            const char *word = (kind == CalibrationFileKind::STEREO) ? STEREO_FILE : CAMERA_FILE;
            log.error.write(fmt::format("Impossible to load the {:s} calibration file: ", word) + path + ": " +
                            storage.error().reason + ".");
            return std::nullopt;
        }
        return CalibrationFile(std::move(path), std::move(*storage), log);
    }

    const std::string &path() const noexcept { return path_; }
    // The document's top level.
    const StorageNode &root() const noexcept { return root_; }

    std::optional<std::string> type() const { return fileType(root_); }
    bool usesFisheyeModel() const { return calibration::usesFisheyeModel(root_); }
    Entry<CameraCalibration> camera(const std::string &cameraID, bool withImageSize, bool fisheye) const {
        return readCamera(root_, cameraID, withImageSize, fisheye);
    }
    Entry<CameraCalibration> topLevelCamera(bool fisheye) const { return readTopLevelCamera(root_, fisheye); }
    Entry<StereoGeometry> stereoGeometry(StereoRotation rotation = StereoRotation::MATRIX_OR_VECTOR) const {
        return readStereoGeometry(root_, rotation);
    }
    // A top-level 3 x 3 matrix of finite numbers.
    Entry<cv::Mat> matrix3x3(const char *key) const {
        try {
            return entry_detail::matrixEntry(root_, key, key, "a 3 x 3 matrix of numbers", isMatrix3x3);
        } catch (const cv::Exception &) {
            return entry_detail::missing();
        }
    }

    // Why what the reader calls `subject` ("Calibration data for camera left", "Stereo calibration data") cannot be
    // used, at ERROR or WARNING as the reader decides: "{subject} not present in file: {path}" when an entry is not
    // there (followed by "; {reason}." when it says what stands in its place), else "{subject} in file {path} cannot
    // be used: {reason}.".
    void report(std::string_view subject, const EntryError &error, logLevel level) const {
        std::string text;
        if (!error.missing) {
            text = fmt::format("{:s} in file {:s} cannot be used: {:s}.", subject, path_, error.reason);
        } else if (error.reason.empty()) {
            text = fmt::format("{:s} not present in file: {:s}", subject, path_);
        } else {
            text = fmt::format("{:s} not present in file: {:s}; {:s}.", subject, path_, error.reason);
        }
        if (level == logLevel::ERROR) {
            log_->error.write(text);
        } else {
            log_->warning.write(text);
        }
    }

    // report() of the entry of camera `cameraID`.
    void reportCamera(const std::string &cameraID, const EntryError &error, logLevel level) const {
        report("Calibration data for camera " + cameraID, error, level);
    }

    // The lens of camera `cameraID` (its map, or the top level of an older file, as `where` says) for `inputs`. An
    // entry that states its image size describes the lens at that size only, so it is used for inputs of that size
    // only, whatever reads it. Says nothing: each reader words why it goes without it.
    std::expected<CameraCalibration, LensError> lens(const std::string &cameraID, LensEntry where, bool fisheye,
                                                     std::span<const LensInput> inputs) const {
        const bool topLevel = where == LensEntry::TOP_LEVEL;
        const bool withImageSize =
            where == LensEntry::CAMERA_WITH_SIZE || statesImageSize(topLevel ? root_ : root_[cameraID]);
        Entry<CameraCalibration> camera = topLevel ? readTopLevelCamera(root_, fisheye, withImageSize)
                                                   : readCamera(root_, cameraID, withImageSize, fisheye);
        if (!camera) {
            return std::unexpected(LensError(camera.error()));
        }
        const cv::Size stated(camera->imageWidth, camera->imageHeight);
        for (const LensInput &input : inputs) {
            if (withImageSize && input.size != stated) {
                return std::unexpected(LensError(SizeMismatch{stated, input}));
            }
        }
        return std::move(*camera);
    }

    // lens() for a reader that cannot go on without it. Nothing, after an ERROR, when the entry is missing or cannot be
    // used (report()), or is for another size: "Size of camera {id} does not match image size in calibration file:
    // {path}; its entry is for 640 x 480 pixels, the input 'events' has 346 x 260.".
    std::optional<CameraCalibration> lensFor(const std::string &cameraID, LensEntry where, bool fisheye,
                                             std::span<const LensInput> inputs) const {
        std::expected<CameraCalibration, LensError> camera = lens(cameraID, where, fisheye, inputs);
        if (camera) {
            return std::move(*camera);
        }
        if (const auto *mismatch = std::get_if<SizeMismatch>(&camera.error())) {
            log_->error.format("Size of camera {:s} does not match image size in calibration file: {:s}; {:s}.",
                               cameraID, path_, describe(*mismatch));
        } else {
            report(where == LensEntry::TOP_LEVEL ? std::string("Calibration data")
                                                 : "Calibration data for camera " + cameraID,
                   std::get<EntryError>(camera.error()), logLevel::ERROR);
        }
        return std::nullopt;
    }

    // "Loaded camera matrix and distortion coefficients for camera {id} from file: {path}", at INFO.
    void reportLoadedCamera(const std::string &cameraID) const {
        log_->info.format("Loaded camera matrix and distortion coefficients for camera {:s} from file: {:s}", cameraID,
                          path_);
    }

private:
    CalibrationFile(std::string path, StorageNode root, Logger &log)
        : path_(std::move(path)), root_(std::move(root)), log_(&log) {}

    std::string path_;
    StorageNode root_;
    Logger *log_;
};

} // namespace ek::calibration
