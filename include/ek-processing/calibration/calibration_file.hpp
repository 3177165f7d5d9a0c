#pragma once

// The camera calibration files that the calibration module writes and that it, the undistortion and the stereo
// rectification modules read (OpenCV file storage, XML as written; the reader detects the format), and the one
// loader they all read them with. A new-style file names its kind in a top-level `type` text ("camera" or "stereo")
// and holds one map per camera, keyed by the camera's ID (camera_id.hpp), with its camera matrix, distortion
// coefficients and image size; the lens model is the top-level `use_fisheye_model`, and a stereo file adds the
// rotation `R` and translation `T` between the two cameras. An older single-camera layout holds `camera_matrix` and
// `distortion_coefficients` at the top level, without `type`.
//
// A file that cannot be read is reported alike by every reader: the reader's own line, then why. An entry counts as
// present only when the lens functions can take what it holds, so that no damaged file stops a module with the image
// library's error. Whoever reads decides what is missing; the loader says it in the same words for each.

#include "ek-processing/calibration/storage_file.hpp"

#include "ek-sdk/log.hpp"
#include "ek-sdk/logger.hpp"

#include <opencv2/core.hpp>

#include <fmt/format.h>

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <utility>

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

// Whether the lens functions take a camera matrix and distortion coefficients: a 3 x 3 matrix of numbers, and a
// vector of 4 (the fisheye model) or of 4, 5, 8, 12 or 14 numbers (the pinhole model).
inline bool usableLens(const cv::Mat &cameraMatrix, const cv::Mat &distortion, bool fisheye) {
    if (cameraMatrix.rows != 3 || cameraMatrix.cols != 3 || cameraMatrix.channels() != 1) {
        return false;
    }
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
inline std::optional<std::string> fileType(const cv::FileStorage &file) {
    try {
        const cv::FileNode type = file[FILE_TYPE];
        if (type.isString()) {
            return type.string();
        }
    } catch (const cv::Exception &) {
    }
    return std::nullopt;
}

// The lens model of the whole file: fisheye when `use_fisheye_model` reads as a non-zero integer.
inline bool usesFisheyeModel(const cv::FileStorage &file) {
    try {
        return readInteger(file[USE_FISHEYE_MODEL]) != 0;
    } catch (const cv::Exception &) {
        return false;
    }
}

// The camera matrix and distortion coefficients of a map, which must hold both, usable with the lens model (and the
// image size as well when `withImageSize`); nothing otherwise. Matrices of floating point numbers are as stored.
inline std::optional<CameraCalibration> readCamera(const cv::FileNode &node, bool withImageSize, bool fisheye = false) {
    try {
        if (!node.isMap()) {
            return std::nullopt;
        }
        const std::optional<cv::Mat> cameraMatrix = readMatrix(node[CAMERA_MATRIX]);
        const std::optional<cv::Mat> distortion = readMatrix(node[DISTORTION_COEFFICIENTS]);
        if (!cameraMatrix || !distortion || !usableLens(*cameraMatrix, *distortion, fisheye)) {
            return std::nullopt;
        }
        if (withImageSize && (!exists(node[IMAGE_WIDTH]) || !exists(node[IMAGE_HEIGHT]))) {
            return std::nullopt;
        }
        CameraCalibration camera;
        camera.cameraMatrix = asFloatingPoint(*cameraMatrix);
        camera.distortionCoefficients = asFloatingPoint(*distortion);
        if (withImageSize) {
            camera.imageWidth = readInteger(node[IMAGE_WIDTH]);
            camera.imageHeight = readInteger(node[IMAGE_HEIGHT]);
        }
        return camera;
    } catch (const cv::Exception &) {
        return std::nullopt;
    }
}

// The camera entry of a new-style file.
inline std::optional<CameraCalibration> readCamera(const cv::FileStorage &file, const std::string &cameraID,
                                                   bool withImageSize, bool fisheye = false) {
    if (cameraID.empty()) {
        return std::nullopt;
    }
    try {
        return readCamera(file[cameraID], withImageSize, fisheye);
    } catch (const cv::Exception &) {
        return std::nullopt;
    }
}

// The one camera of an old-style file, at the top level.
inline std::optional<CameraCalibration> readTopLevelCamera(const cv::FileStorage &file, bool fisheye = false) {
    try {
        return readCamera(file.root(), false, fisheye);
    } catch (const cv::Exception &) {
        return std::nullopt;
    }
}

// `R` (a rotation matrix or vector) and `T` as stored, when both exist in a shape the rectification takes.
inline std::optional<StereoGeometry> readStereoGeometry(const cv::FileStorage &file) {
    try {
        const std::optional<cv::Mat> rotation = readMatrix(file[STEREO_ROTATION]);
        const std::optional<cv::Mat> translation = readMatrix(file[STEREO_TRANSLATION]);
        if (!rotation || !translation || !isVector3(*translation) ||
            !((rotation->rows == 3 && rotation->cols == 3 && rotation->channels() == 1) || isVector3(*rotation))) {
            return std::nullopt;
        }
        return StereoGeometry{asFloatingPoint(*rotation), asFloatingPoint(*translation)};
    } catch (const cv::Exception &) {
        return std::nullopt;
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
    // Reads `path` whole (readStorage). When it cannot, logs at ERROR "Impossible to load the camera calibration
    // file: " (or "stereo") followed by the path, then why, and returns nothing.
    static std::optional<CalibrationFile> open(const std::string &path, CalibrationFileKind kind, Logger &log) {
        std::expected<cv::FileStorage, StorageError> storage = readStorage(path);
        if (!storage) {
            const char *word = (kind == CalibrationFileKind::STEREO) ? STEREO_FILE : CAMERA_FILE;
            log.error.write(fmt::format("Impossible to load the {:s} calibration file: ", word) + path);
            log.error.write(fmt::format("Calibration file '{:s}': {:s}; nothing was loaded from it.", path,
                                        storage.error().reason));
            return std::nullopt;
        }
        return CalibrationFile(path, std::move(*storage), log);
    }

    const std::string &path() const noexcept { return path_; }
    const cv::FileStorage &storage() const noexcept { return storage_; }

    std::optional<std::string> type() const { return fileType(storage_); }
    bool usesFisheyeModel() const { return calibration::usesFisheyeModel(storage_); }
    std::optional<CameraCalibration> camera(const std::string &cameraID, bool withImageSize, bool fisheye) const {
        return readCamera(storage_, cameraID, withImageSize, fisheye);
    }
    std::optional<CameraCalibration> topLevelCamera(bool fisheye) const {
        return readTopLevelCamera(storage_, fisheye);
    }
    std::optional<StereoGeometry> stereoGeometry() const { return readStereoGeometry(storage_); }
    // A top-level matrix (readMatrix).
    std::optional<cv::Mat> matrix(const char *key) const {
        try {
            return readMatrix(storage_[key]);
        } catch (const cv::Exception &) {
            return std::nullopt;
        }
    }

    // "Calibration data for camera {id} not present in file: {path}", at ERROR or WARNING as the reader decides.
    void reportMissingCamera(const std::string &cameraID, logLevel level) const {
        const std::string text =
            fmt::format("Calibration data for camera {:s} not present in file: {:s}", cameraID, path_);
        if (level == logLevel::ERROR) {
            log_->error.write(text);
        } else {
            log_->warning.write(text);
        }
    }

    // "Loaded camera matrix and distortion coefficients for camera {id} from file: {path}", at INFO.
    void reportLoadedCamera(const std::string &cameraID) const {
        log_->info.format("Loaded camera matrix and distortion coefficients for camera {:s} from file: {:s}", cameraID,
                          path_);
    }

private:
    CalibrationFile(std::string path, cv::FileStorage storage, Logger &log)
        : path_(std::move(path)), storage_(std::move(storage)), log_(&log) {}

    std::string path_;
    cv::FileStorage storage_;
    Logger *log_;
};

} // namespace ek::calibration
