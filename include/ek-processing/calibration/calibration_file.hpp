#pragma once

// Reading the camera calibration files that the calibration module writes (OpenCV file storage, XML as written;
// the reader detects the format). A new-style file names its kind in a top-level `type` text ("camera" or "stereo")
// and holds one map per camera, keyed by the camera's ID (camera_id.hpp), with its camera matrix, distortion
// coefficients and image size; the lens model is the top-level `use_fisheye_model`, and a stereo file adds the
// rotation `R` and translation `T` between the two cameras. An older single-camera layout holds `camera_matrix` and
// `distortion_coefficients` at the top level, without `type`. Whoever reads decides what is missing and says so;
// these functions only look.

#include <opencv2/core.hpp>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <system_error>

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

inline bool exists(const cv::FileNode &node) {
    return node.type() != cv::FileNode::NONE;
}

// Opened for reading, or nothing when the file cannot be opened. A file that opens but cannot be parsed raises the
// image library's cv::Exception.
inline std::optional<cv::FileStorage> openCalibrationFile(const std::string &path) {
    // The library reports a file it cannot open on the console: a missing file is an expected case here.
    std::error_code error;
    if (!std::filesystem::is_regular_file(path, error)) {
        return std::nullopt;
    }
    cv::FileStorage file(path, cv::FileStorage::READ);
    if (!file.isOpened()) {
        return std::nullopt;
    }
    return file;
}

// The top-level `type` when it exists as a text; its presence makes a file new-style, whatever it says.
inline std::optional<std::string> fileType(const cv::FileStorage &file) {
    const cv::FileNode type = file[FILE_TYPE];
    if (!type.isString()) {
        return std::nullopt;
    }
    return type.string();
}

// An integer entry; 0 when it holds no number (the library's own conversion gives the largest integer then).
inline int readInteger(const cv::FileNode &node) {
    if (node.isInt()) {
        return static_cast<int>(node);
    }
    if (node.isReal()) {
        // Out of range and NaN give the smallest integer, without undefined behaviour.
        return cvRound(static_cast<double>(node));
    }
    return 0;
}

// The lens model of the whole file: fisheye when `use_fisheye_model` reads as a non-zero integer.
inline bool usesFisheyeModel(const cv::FileStorage &file) {
    return readInteger(file[USE_FISHEYE_MODEL]) != 0;
}

// A matrix entry as stored; empty when the entry holds none.
inline cv::Mat readMatrix(const cv::FileNode &node) {
    cv::Mat matrix;
    if (node.isMap()) {
        node >> matrix;
    }
    return matrix;
}

// The camera matrix and distortion coefficients of a map, which must hold both (and the image size as well when
// `withImageSize`); nothing otherwise. The matrices are read as stored: a shape the lens functions cannot take is
// theirs to refuse.
inline std::optional<CameraCalibration> readCamera(const cv::FileNode &node, bool withImageSize) {
    if (!node.isMap() || !exists(node[CAMERA_MATRIX]) || !exists(node[DISTORTION_COEFFICIENTS])) {
        return std::nullopt;
    }
    if (withImageSize && (!exists(node[IMAGE_WIDTH]) || !exists(node[IMAGE_HEIGHT]))) {
        return std::nullopt;
    }
    CameraCalibration camera;
    camera.cameraMatrix = readMatrix(node[CAMERA_MATRIX]);
    camera.distortionCoefficients = readMatrix(node[DISTORTION_COEFFICIENTS]);
    if (withImageSize) {
        camera.imageWidth = readInteger(node[IMAGE_WIDTH]);
        camera.imageHeight = readInteger(node[IMAGE_HEIGHT]);
    }
    return camera;
}

// The camera entry of a new-style file.
inline std::optional<CameraCalibration> readCamera(const cv::FileStorage &file, const std::string &cameraID,
                                                   bool withImageSize) {
    if (cameraID.empty()) {
        return std::nullopt;
    }
    return readCamera(file[cameraID], withImageSize);
}

// The one camera of an old-style file, at the top level.
inline std::optional<CameraCalibration> readTopLevelCamera(const cv::FileStorage &file) {
    return readCamera(file.root(), false);
}

struct StereoGeometry {
    cv::Mat rotation;
    cv::Mat translation;
};

// `R` and `T` as stored (empty where unreadable), when both exist.
inline std::optional<StereoGeometry> readStereoGeometry(const cv::FileStorage &file) {
    const cv::FileNode rotation = file[STEREO_ROTATION];
    const cv::FileNode translation = file[STEREO_TRANSLATION];
    if (!exists(rotation) || !exists(translation)) {
        return std::nullopt;
    }
    return StereoGeometry{readMatrix(rotation), readMatrix(translation)};
}

} // namespace ek::calibration
