#pragma once

// Synthetic cameras for the undistortion and stereo rectification tests: lens models, their calibration files written
// with the image library's file storage, what the modules must produce computed by the image library's own calls
// (independent of the modules' code), distorted chessboards and the points of a stereo rig. The camera calibration
// functions stay in rectification_fixture.cpp.

#include "ek-processing/data/event.hpp"

#include "ek-sdk/config.hpp"

#include <opencv2/core.hpp>

#include <array>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace ek::test {

// Describes a stand-in producer as a camera of that size and origin describes its stream.
inline void describeCamera(const Config::Node &info, cv::Size size, const std::string &source) {
    using namespace Config;
    info.create<INT>("sizeX", size.width, {size.width, size.width}, READ_ONLY | NO_EXPORT, "Width.");
    info.create<INT>("sizeY", size.height, {size.height, size.height}, READ_ONLY | NO_EXPORT, "Height.");
    info.create<STRING>("source", source, {0, 8192}, READ_ONLY | NO_EXPORT, "Origin.");
}

struct CameraModel {
    cv::Mat cameraMatrix;
    cv::Mat distortion;
    cv::Size size;
    bool fisheye{false};
};

// A wide lens with strong barrel distortion, pinhole or fisheye model.
CameraModel pinholeCamera(cv::Size size);
CameraModel fisheyeCamera(cv::Size size);
// A lens that sends every pixel's light straight on: no distortion and, for the fisheye model (whose angle is no
// straight projection's), a focal length so long that the two differ by less than a millionth of a pixel over the
// image.
CameraModel identityCamera(cv::Size size, bool fisheye);

// A new-style single-camera file (type "camera") with the camera's entry under `cameraID`.
void writeCameraFile(const std::filesystem::path &path, const std::string &cameraID, const CameraModel &camera);
// The older layout: the matrices (and the model) at the top level, no type.
void writeOldStyleFile(const std::filesystem::path &path, const CameraModel &camera);

// Two cameras of one size, the second turned a little and 10 cm to the right of the first; their lenses are of one
// model, which the file names.
struct StereoRig {
    std::array<CameraModel, 2> cameras;
    cv::Mat rotation;
    cv::Mat translation;
};

StereoRig stereoRig(cv::Size size);
StereoRig fisheyeStereoRig(cv::Size size);
// Two identity cameras side by side, looking the same way.
StereoRig identityRig(cv::Size size, bool fisheye);
void writeStereoFile(const std::filesystem::path &path, const std::array<std::string, 2> &cameraIDs,
                     const StereoRig &rig);

// Where each pixel's events go, row by row; (-1, -1) for nowhere.
using Table = std::vector<cv::Point>;

// The references, by the image library's calls: the new camera matrix for alpha, every pixel centre through
// cv::undistortPoints (or its fisheye form) rounded half to even, and the maps of cv::initUndistortRectifyMap.
Table referenceUndistortTable(const CameraModel &camera, double alpha, cv::Size size);
// The camera matrix of the undistorted view for alpha (for the fisheye model the balance), and where the centre of
// every pixel goes in it, unrounded.
cv::Mat referenceUndistortProjection(const CameraModel &camera, double alpha, cv::Size size);
std::vector<cv::Point2f> referenceUndistortPositions(const CameraModel &camera, double alpha, cv::Size size);
cv::Mat referenceUndistortFrame(const CameraModel &camera, double alpha, const cv::Mat &image);

struct ReferenceRectification {
    std::array<cv::Mat, 2> rotations;
    std::array<cv::Mat, 2> projections;
};

ReferenceRectification referenceRectification(const StereoRig &rig, double alpha);
Table referenceRectifiedTable(const StereoRig &rig, const ReferenceRectification &rectification, int camera);
std::vector<cv::Point2f> referenceRectifiedPositions(const StereoRig &rig, const ReferenceRectification &rectification,
                                                     int camera);
cv::Mat referenceRectifiedFrame(const StereoRig &rig, const ReferenceRectification &rectification, int camera,
                                const cv::Mat &image);

// The share of the camera's pixels that land in the view of `rotation` and `projection` (of the camera's size) where
// the lens sends their light: a pixel's `positions` entry (in the order of its centres, row by row) rounds to a pixel
// of the view, and, taken back to its ray and projected through the lens, returns into the pixel it came from.
double returningShare(const std::vector<cv::Point2f> &positions, const CameraModel &camera, const cv::Mat &rotation,
                      const cv::Mat &projection);

// The events as a table moves them: dropped where it says nowhere, polarity 0 or 1.
std::vector<Event> moveEvents(const std::vector<Event> &events, const Table &table, int width);

// One event on every pixel, row by row.
std::vector<Event> eventOnEveryPixel(cv::Size size);

// A chessboard as the camera sees it (8 x 6 inner corners, white around it), through the lens.
cv::Mat distortedChessboard(const CameraModel &camera);
// The largest distance of a chessboard corner found in the image from the straight line fitted through the corners
// of its row or column; nothing when the chessboard is not found.
std::optional<double> chessboardLineResidual(const cv::Mat &image);

// Points in front of the rig, each on a whole row of the rectified views, and the pixels the two cameras see them at.
struct RigPoint {
    std::array<cv::Point2f, 2> pixels;
    // Where the rectified views show it: the same row.
    std::array<cv::Point2f, 2> rectified;
};

std::vector<RigPoint> rigPoints(const StereoRig &rig, const ReferenceRectification &rectification);
// Each camera's view of the points as small bright dots on black.
cv::Mat dotImage(const std::vector<RigPoint> &points, int camera, cv::Size size);
// The centres of the bright dots of an image.
std::vector<cv::Point2d> dotCentres(const cv::Mat &image);

} // namespace ek::test
