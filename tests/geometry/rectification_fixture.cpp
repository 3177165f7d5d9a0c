/*
 * Builds synthetic lens models and stereo rigs, writes them as calibration files, and computes
 * with OpenCV what a test expects of a module. Events and frames go opposite ways: for events,
 * each pixel centre is taken through the inverse lens model into the new view, rounded into a
 * table and looked up by moveEvents; for frames, a map says for each pixel of the view where to
 * read in the source. A stereo rig first needs its ReferenceRectification, which the rectified
 * functions then take. Positions and tables share the row-by-row order of centres(), the only link
 * between an entry and its pixel.
 */
#include "rectification_fixture.hpp"

#include "chessboard_lines.hpp"

#include <opencv2/calib3d.hpp>
#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <stdexcept>

namespace ek::test {

namespace {

cv::Mat cameraMatrix(double fx, double fy, double cx, double cy) {
    return (cv::Mat_<double>(3, 3) << fx, 0.0, cx, 0.0, fy, cy, 0.0, 0.0, 1.0);
}

// The matrix has a single column, so one index is enough to address its rows.
cv::Mat column(std::initializer_list<double> values) {
    cv::Mat matrix(static_cast<int>(values.size()), 1, CV_64F);
    int row = 0;
    for (const double value : values) {
        matrix.at<double>(row++) = value;
    }
    return matrix;
}

// The rotation handed to the OpenCV calls for a single camera, whose view is not turned. It is
// shared by the functions below, so it must not be written to.
const cv::Mat IDENTITY = cv::Mat::eye(3, 3, CV_64F);

// Writes one camera as a nested map under its ID; the ID becomes the key unchanged, so it has to
// be a name the file format accepts.
void writeCamera(cv::FileStorage &file, const std::string &cameraID, const CameraModel &camera) {
    file << cameraID << "{";
    file << "camera_matrix" << camera.cameraMatrix << "distortion_coefficients" << camera.distortion;
    file << "image_width" << camera.size.width << "image_height" << camera.size.height;
    file << "}";
}

// The caller owns the returned storage. Its destructor finishes and closes the file, so a writer's
// file is complete once the writer has returned.
cv::FileStorage writing(const std::filesystem::path &path) {
    cv::FileStorage file(path.string(), cv::FileStorage::WRITE);
    if (!file.isOpened()) {
        throw std::runtime_error("cannot write " + path.string());
    }
    return file;
}

// Rounded half to even, as the modules must; outside for a pixel not in the size (and for what is no number).
cv::Point tablePixel(cv::Point2f point, cv::Size size) {
    // With the default rounding mode 2.5 becomes 2 and 3.5 becomes 4. A coordinate of -0.5 becomes
    // -0.0, which still passes the check against zero and lands in column or row 0.
    const double x = std::nearbyint(static_cast<double>(point.x));
    const double y = std::nearbyint(static_cast<double>(point.y));
    // The condition is negated as a whole because a comparison with NaN is false, which sends NaN
    // to the outside branch. It is made on doubles, before the casts, so a huge coordinate is not
    // converted to an int that cannot hold it.
    if (!(x >= 0.0 && y >= 0.0 && x < size.width && y < size.height)) {
        return {-1, -1};
    }
    return {static_cast<int>(x), static_cast<int>(y)};
}

// The image library's lens functions and its remap put a pixel's centre at its integer coordinates.
std::vector<cv::Point2f> centres(cv::Size size) {
    // Pixel (x, y) ends up at index y * width + x, for example (3, 2) at 323 for a width of 160.
    // moveEvents and returningShare count on this order.
    std::vector<cv::Point2f> points;
    for (int y = 0; y < size.height; y++) {
        for (int x = 0; x < size.width; x++) {
            points.emplace_back(static_cast<float>(x), static_cast<float>(y));
        }
    }
    return points;
}

// Positions outside the view keep their entry as (-1, -1) instead of being left out; dropping them
// would shift the index of every pixel after them.
Table tableOf(const std::vector<cv::Point2f> &moved, cv::Size size) {
    Table table;
    for (const cv::Point2f &point : moved) {
        table.push_back(tablePixel(point, size));
    }
    return table;
}

// The camera matrix of the undistorted view, used by both the table and the frame reference so
// that they describe the same view. With the pinhole model, alpha 0 fits the view to valid pixels
// and alpha 1 keeps all source pixels.
cv::Mat newCameraMatrix(const CameraModel &camera, double alpha, cv::Size size) {
    if (camera.fisheye) {
        cv::Mat matrix;
        // Here alpha is passed as the balance. The empty size leaves the view as large as the
        // image, and 1.0 leaves the focal length undivided.
        cv::fisheye::estimateNewCameraMatrixForUndistortRectify(camera.cameraMatrix, camera.distortion, size, IDENTITY,
                                                                matrix, alpha, cv::Size(), 1.0);
        return matrix;
    }
    // The span from the first pixel to one past the last, which the fit measures, onto as many pixels.
    return cv::getOptimalNewCameraMatrix(camera.cameraMatrix, camera.distortion, size, alpha,
                                         cv::Size(size.width + 1, size.height + 1), nullptr, false);
}

// The interpolation and the black border are part of the expected result: tests compare whole
// images, so another setting here changes the expected pixels.
cv::Mat remapped(const cv::Mat &image, const cv::Mat &first, const cv::Mat &second) {
    cv::Mat result;
    cv::remap(image, result, first, second, cv::INTER_CUBIC, cv::BORDER_CONSTANT, cv::Scalar::all(0));
    return result;
}

} // namespace

// For 160 x 120 pixels this gives fx 128, fy 129.28 and a principal point of (81.5, 58). The focal
// lengths differ and the principal point is off centre, so swapped axes would show in the results.
// The coefficients are in OpenCV's order k1, k2, p1, p2, k3.
CameraModel pinholeCamera(cv::Size size) {
    const double f = 0.8 * size.width;
    return {cameraMatrix(f, f * 1.01, size.width * 0.5 + 1.5, size.height * 0.5 - 2.0),
            column({-0.32, 0.12, 0.001, -0.0015, -0.02}), size, false};
}

// The fisheye model takes exactly four coefficients, k1 to k4, and has no tangential terms. For
// 160 x 120 pixels the focal length is 96 and the principal point (79, 61).
CameraModel fisheyeCamera(cv::Size size) {
    const double f = 0.6 * size.width;
    return {cameraMatrix(f, f, size.width * 0.5 - 1.0, size.height * 0.5 + 1.0), column({0.08, -0.02, 0.005, -0.001}),
            size, true};
}

CameraModel identityCamera(cv::Size size, bool fisheye) {
    const double f = fisheye ? 1e5 : 0.8 * size.width;
    return {cameraMatrix(f, f, size.width * 0.5 - 0.5, size.height * 0.5 + 0.5),
            cv::Mat::zeros(fisheye ? 4 : 5, 1, CV_64F), size, fisheye};
}

// The model key is written for both models here, as 0 or 1, while the old-style and stereo writers
// add it only for fisheye lenses.
void writeCameraFile(const std::filesystem::path &path, const std::string &cameraID, const CameraModel &camera) {
    cv::FileStorage file = writing(path);
    writeCamera(file, cameraID, camera);
    file << "use_fisheye_model" << camera.fisheye << "type"
         << "camera";
}

// This layout carries neither a camera ID nor an image size, so a reader has nothing in it to
// compare with the size of its input.
void writeOldStyleFile(const std::filesystem::path &path, const CameraModel &camera) {
    cv::FileStorage file = writing(path);
    file << "camera_matrix" << camera.cameraMatrix << "distortion_coefficients" << camera.distortion;
    if (camera.fisheye) {
        file << "use_fisheye_model" << 1;
    }
}

// For 160 x 120 pixels the principal points are (81.5, 58) and (78, 61.5). Those 3.5 rows and the
// rotation put a scene point on different rows in the two raw images, which is what rectification
// has to undo.
StereoRig stereoRig(cv::Size size) {
    const double w = size.width;
    const double h = size.height;
    StereoRig rig;
    rig.cameras[0] = {cameraMatrix(0.9 * w, 0.9 * w, w * 0.5 + 1.5, h * 0.5 - 2.0),
                      column({-0.12, 0.03, 0.0005, -0.0003, 0.0}), size, false};
    rig.cameras[1] = {cameraMatrix(0.88 * w, 0.885 * w, w * 0.5 - 2.0, h * 0.5 + 1.5),
                      column({-0.1, 0.02, -0.0004, 0.0002, 0.0}), size, false};
    // Rodrigues turns the rotation vector, about 0.058 radians or 3.3 degrees long, into the 3 x 3
    // matrix that the file and stereoRectify take.
    cv::Rodrigues(column({0.04, -0.03, 0.03}), rig.rotation);
    // The transform takes points from camera 0's frame into camera 1's, so a camera standing to
    // the right has a negative x here.
    rig.translation = column({-0.1, 0.0, 0.0});
    return rig;
}

// Keeps the rotation and translation of stereoRig and replaces both lenses. Both flags have to be
// set alike, because writeStereoFile and referenceRectification read the model from camera 0
// alone.
StereoRig fisheyeStereoRig(cv::Size size) {
    const double w = size.width;
    const double h = size.height;
    StereoRig rig = stereoRig(size);
    rig.cameras[0] = {cameraMatrix(0.6 * w, 0.6 * w, w * 0.5 + 1.5, h * 0.5 - 2.0),
                      column({0.05, -0.01, 0.003, -0.001}), size, true};
    rig.cameras[1] = {cameraMatrix(0.58 * w, 0.585 * w, w * 0.5 - 2.0, h * 0.5 + 1.5),
                      column({0.06, -0.015, 0.002, 0.0}), size, true};
    return rig;
}

StereoRig identityRig(cv::Size size, bool fisheye) {
    StereoRig rig;
    rig.cameras = {identityCamera(size, fisheye), identityCamera(size, fisheye)};
    rig.rotation = cv::Mat::eye(3, 3, CV_64F);
    rig.translation = column({-0.1, 0.0, 0.0});
    return rig;
}

void writeStereoFile(const std::filesystem::path &path, const std::array<std::string, 2> &cameraIDs,
                     const StereoRig &rig) {
    cv::FileStorage file = writing(path);
    writeCamera(file, cameraIDs[0], rig.cameras[0]);
    writeCamera(file, cameraIDs[1], rig.cameras[1]);
    file << "R" << rig.rotation << "T" << rig.translation << "type"
         << "stereo";
    if (rig.cameras[0].fisheye) {
        file << "use_fisheye_model" << 1;
    }
}

// Runs from the distorted image to the view, the direction events move in. The inverse of the lens
// model is found by iteration, so the result depends slightly on the stopping rule, and near a
// half pixel that can decide which pixel an entry rounds to.
std::vector<cv::Point2f> referenceUndistortPositions(const CameraModel &camera, double alpha, cv::Size size) {
    const cv::Mat projection = newCameraMatrix(camera, alpha, size);
    std::vector<cv::Point2f> moved;
    if (camera.fisheye) {
        cv::fisheye::undistortPoints(centres(size), moved, camera.cameraMatrix, camera.distortion, IDENTITY, projection,
                                     cv::TermCriteria(cv::TermCriteria::COUNT + cv::TermCriteria::EPS, 10, 1e-8));
    } else {
        // Only COUNT is set, so exactly five iterations run and the 0.01 has no effect.
        cv::undistortPoints(centres(size), moved, camera.cameraMatrix, camera.distortion, IDENTITY, projection,
                            cv::TermCriteria(cv::TermCriteria::COUNT, 5, 0.01));
    }
    return moved;
}

Table referenceUndistortTable(const CameraModel &camera, double alpha, cv::Size size) {
    return tableOf(referenceUndistortPositions(camera, alpha, size), size);
}

cv::Mat referenceUndistortProjection(const CameraModel &camera, double alpha, cv::Size size) {
    return newCameraMatrix(camera, alpha, size);
}

// Checks positions by a round trip. They were found by iterating the inverse lens model, whereas
// the way back uses the forward model, which is evaluated directly, so an iteration that did not
// converge shows as a pixel that fails to return. `positions` needs an entry for each pixel of the
// camera.
double returningShare(const std::vector<cv::Point2f> &positions, const CameraModel &camera, const cv::Mat &rotation,
                      const cv::Mat &projection) {
    // The rays of the view's positions: its projection undone, then its rotation, as one homography.
    cv::Mat view;
    // A stereo projection is 3 x 4 with the baseline term in its last column. Cutting it to 3 x 3
    // makes it invertible and leaves a single camera's matrix as it is.
    projection.colRange(0, 3).convertTo(view, CV_64F);
    cv::Mat turn;
    rotation.convertTo(turn, CV_64F);
    // The view is projection times rotation times ray, so the ray is the inverse rotation times
    // the inverse projection. The transpose serves as the inverse of a rotation.
    const cv::Mat toRay = turn.t() * view.inv();
    std::vector<cv::Point2f> rays;
    cv::perspectiveTransform(positions, rays, toRay);
    std::vector<cv::Point3f> points;
    for (const cv::Point2f &ray : rays) {
        points.emplace_back(ray.x, ray.y, 1.0f);
    }
    std::vector<cv::Point2f> back;
    const cv::Mat zero = cv::Mat::zeros(3, 1, CV_64F);
    if (camera.fisheye) {
        // The rays are already in the camera's own frame, hence zero rotation and translation. The
        // fisheye call takes its output second, the pinhole call takes it last.
        cv::fisheye::projectPoints(points, back, zero, zero, camera.cameraMatrix, camera.distortion);
    } else {
        cv::projectPoints(points, zero, zero, camera.cameraMatrix, camera.distortion, back);
    }
    const std::vector<cv::Point2f> pixels = centres(camera.size);
    size_t returning = 0;
    for (size_t i = 0; i < pixels.size(); i++) {
        const bool lands = tablePixel(positions[i], camera.size) != cv::Point(-1, -1);
        // Half a pixel on each axis is the extent of the pixel around its centre. A NaN coordinate
        // fails the comparison and is not counted.
        returning +=
            (lands && std::abs(back[i].x - pixels[i].x) <= 0.5f && std::abs(back[i].y - pixels[i].y) <= 0.5f) ? 1 : 0;
    }
    // Pixels that leave the view stay in the divisor, so a view that crops the image gives less
    // than 1 even when each position is exact.
    return static_cast<double>(returning) / static_cast<double>(pixels.size());
}

cv::Mat referenceUndistortFrame(const CameraModel &camera, double alpha, const cv::Mat &image) {
    const cv::Mat projection = newCameraMatrix(camera, alpha, image.size());
    cv::Mat first;
    cv::Mat second;
    if (camera.fisheye) {
        // CV_16SC2 stores whole source coordinates in the first map and an index of the fraction,
        // in steps of 1/32 pixel, in the second. Float maps would interpolate at slightly
        // different places.
        cv::fisheye::initUndistortRectifyMap(camera.cameraMatrix, camera.distortion, IDENTITY, projection, image.size(),
                                             CV_16SC2, first, second);
    } else {
        cv::initUndistortRectifyMap(camera.cameraMatrix, camera.distortion, IDENTITY, projection, image.size(),
                                    CV_16SC2, first, second);
    }
    return remapped(image, first, second);
}

// Camera 0's size stands for both cameras. CALIB_ZERO_DISPARITY gives the two views the same
// principal point, so a point's columns differ only by the baseline term over its depth, which
// rigPoints uses. Alpha and the new size come in opposite order in the two calls.
ReferenceRectification referenceRectification(const StereoRig &rig, double alpha) {
    ReferenceRectification rectification;
    cv::Mat disparityToDepth;
    const cv::Size size = rig.cameras[0].size;
    if (rig.cameras[0].fisheye) {
        cv::fisheye::stereoRectify(rig.cameras[0].cameraMatrix, rig.cameras[0].distortion, rig.cameras[1].cameraMatrix,
                                   rig.cameras[1].distortion, size, rig.rotation, rig.translation,
                                   rectification.rotations[0], rectification.rotations[1], rectification.projections[0],
                                   rectification.projections[1], disparityToDepth, cv::CALIB_ZERO_DISPARITY, size,
                                   alpha, 1.0);
        return rectification;
    }
    cv::stereoRectify(rig.cameras[0].cameraMatrix, rig.cameras[0].distortion, rig.cameras[1].cameraMatrix,
                      rig.cameras[1].distortion, size, rig.rotation, rig.translation, rectification.rotations[0],
                      rectification.rotations[1], rectification.projections[0], rectification.projections[1],
                      disparityToDepth, cv::CALIB_ZERO_DISPARITY, alpha, size);
    return rectification;
}

std::vector<cv::Point2f> referenceRectifiedPositions(const StereoRig &rig, const ReferenceRectification &rectification,
                                                     int camera) {
    const CameraModel &model = rig.cameras[camera];
    std::vector<cv::Point2f> moved;
    if (model.fisheye) {
        cv::fisheye::undistortPoints(centres(model.size), moved, model.cameraMatrix, model.distortion,
                                     rectification.rotations[camera], rectification.projections[camera],
                                     cv::TermCriteria(cv::TermCriteria::COUNT + cv::TermCriteria::EPS, 10, 1e-8));
    } else {
        cv::undistortPoints(centres(model.size), moved, model.cameraMatrix, model.distortion,
                            rectification.rotations[camera], rectification.projections[camera],
                            cv::TermCriteria(cv::TermCriteria::COUNT, 5, 0.01));
    }
    return moved;
}

Table referenceRectifiedTable(const StereoRig &rig, const ReferenceRectification &rectification, int camera) {
    return tableOf(referenceRectifiedPositions(rig, rectification, camera), rig.cameras[camera].size);
}

// The maps cover the whole camera, so `image` must be of the camera's full size; part of an area
// has to be put on a full canvas first.
cv::Mat referenceRectifiedFrame(const StereoRig &rig, const ReferenceRectification &rectification, int camera,
                                const cv::Mat &image) {
    const CameraModel &model = rig.cameras[camera];
    cv::Mat first;
    cv::Mat second;
    if (model.fisheye) {
        cv::fisheye::initUndistortRectifyMap(model.cameraMatrix, model.distortion, rectification.rotations[camera],
                                             rectification.projections[camera], model.size, CV_16SC2, first, second);
    } else {
        cv::initUndistortRectifyMap(model.cameraMatrix, model.distortion, rectification.rotations[camera],
                                    rectification.projections[camera], model.size, CV_16SC2, first, second);
    }
    return remapped(image, first, second);
}

// Events must lie inside the size the table was made for, and `width` must be that table's width.
// An x past the width would silently read an entry of the next row; only an index beyond the table
// throws.
std::vector<Event> moveEvents(const std::vector<Event> &events, const Table &table, int width) {
    std::vector<Event> moved;
    for (const Event &event : events) {
        const cv::Point pixel =
            table.at(static_cast<size_t>(event.y) * static_cast<size_t>(width) + static_cast<size_t>(event.x));
        // tablePixel sets both coordinates to -1 together, so x alone tells.
        if (pixel.x >= 0) {
            moved.push_back(
                Event{event.timestamp, static_cast<int16_t>(pixel.x), static_cast<int16_t>(pixel.y), isOn(event), {}});
        }
    }
    return moved;
}

// The timestamps count up from 0 and equal y * width + x, so each event still names its source
// pixel after being moved. Polarity alternates like a chessboard, so both values occur.
std::vector<Event> eventOnEveryPixel(cv::Size size) {
    std::vector<Event> events;
    int64_t time = 0;
    for (int y = 0; y < size.height; y++) {
        for (int x = 0; x < size.width; x++) {
            events.push_back(Event{time++, static_cast<int16_t>(x), static_cast<int16_t>(y), (x + y) % 2 == 0, {}});
        }
    }
    return events;
}

cv::Mat distortedChessboard(const CameraModel &camera) {
    const cv::Size size = camera.size;
    // The board as a lens without distortion shows it: 9 x 7 squares, facing the camera, white around.
    constexpr int COLUMNS = 9;
    constexpr int ROWS = 7;
    // Multiplying before dividing keeps the integer arithmetic exact enough. For 160 x 120 pixels
    // the width allows 136 / 9 = 15 and the height 102 / 7 = 14, so squares are 14 wide and the
    // board starts at (17, 11).
    const int square = std::min(size.width * 85 / 100 / COLUMNS, size.height * 85 / 100 / ROWS);
    const cv::Point corner((size.width - COLUMNS * square) / 2, (size.height - ROWS * square) / 2);
    cv::Mat ideal(size, CV_8UC1, cv::Scalar(255));
    for (int row = 0; row < ROWS; row++) {
        for (int column = 0; column < COLUMNS; column++) {
            if ((row + column) % 2 == 0) {
                cv::rectangle(ideal, cv::Rect(corner.x + column * square, corner.y + row * square, square, square),
                              cv::Scalar(0), cv::FILLED);
            }
        }
    }

    // Each pixel of the lens's image shows what the ideal view has where that pixel's ray goes.
    std::vector<cv::Point2f> pixels;
    for (int y = 0; y < size.height; y++) {
        for (int x = 0; x < size.width; x++) {
            pixels.emplace_back(static_cast<float>(x), static_cast<float>(y));
        }
    }
    std::vector<cv::Point2f> rays;
    // Up to 50 iterations instead of the references' 5 or 10, so the picture follows the lens more
    // closely than a table does.
    const cv::TermCriteria precise(cv::TermCriteria::COUNT + cv::TermCriteria::EPS, 50, 1e-10);
    if (camera.fisheye) {
        // With the camera's own matrix as projection, the results are pixel positions in the ideal
        // view and not normalized rays, so they can serve directly as a map.
        cv::fisheye::undistortPoints(pixels, rays, camera.cameraMatrix, camera.distortion, IDENTITY,
                                     camera.cameraMatrix, precise);
    } else {
        cv::undistortPoints(pixels, rays, camera.cameraMatrix, camera.distortion, IDENTITY, camera.cameraMatrix,
                            precise);
    }
    // The matrix borrows the vector's memory, so `rays` must stay alive and unresized until remap
    // is done. The row-by-row order of the points is the matrix's layout.
    cv::Mat map(size, CV_32FC2, rays.data());
    cv::Mat distorted;
    cv::remap(ideal, distorted, map, cv::noArray(), cv::INTER_LINEAR, cv::BORDER_CONSTANT, cv::Scalar(255));
    return distorted;
}

// 8 x 6 are the inner corners of the 9 x 7 squares drawn above; the two have to change together.
std::optional<double> chessboardLineResidual(const cv::Mat &image) {
    return chessboardLineResidual(image, cv::Size(8, 6));
}

// Works backwards: picks a place in the first rectified view and a depth, takes that point back
// into space, and projects it through both lenses. The right rectified positions are thus known
// beforehand. The rig must have pinhole lenses, whose projection is used here.
std::vector<RigPoint> rigPoints(const StereoRig &rig, const ReferenceRectification &rectification) {
    const cv::Size size = rig.cameras[0].size;
    const cv::Mat &projection0 = rectification.projections[0];
    const double f = projection0.at<double>(0, 0);
    const double cx = projection0.at<double>(0, 2);
    const double cy = projection0.at<double>(1, 2);
    // f times the baseline, negative: camera 1 sees a point this much divided by its depth further left.
    const double shift = rectification.projections[1].at<double>(0, 3);

    std::vector<cv::Point3f> scene;
    std::vector<double> depths;
    std::vector<cv::Point2f> rectifiedAt;
    int index = 0;
    // For 160 x 120 pixels this gives rows 12 to 100 and columns 24 to 140, 45 candidates in
    // total.
    for (int row = 12; row < size.height - 12; row += 11) {
        for (int x = 24; x < size.width - 12; x += 29) {
            // The depths run 1.0, 1.8, 2.6, 1.4, 2.2 and repeat, so neighbours have different
            // disparities.
            const double depth = 1.0 + 0.4 * ((index++ * 7) % 5);
            const cv::Mat rectified = (cv::Mat_<double>(3, 1) << (x - cx) * depth / f, (row - cy) * depth / f, depth);
            // The rectifying rotation leads from camera 0's frame to the rectified one; its
            // transpose leads back.
            const cv::Mat original = rectification.rotations[0].t() * rectified;
            scene.emplace_back(static_cast<float>(original.at<double>(0)), static_cast<float>(original.at<double>(1)),
                               static_cast<float>(original.at<double>(2)));
            depths.push_back(depth);
            rectifiedAt.emplace_back(static_cast<float>(x), static_cast<float>(row));
        }
    }
    std::array<std::vector<cv::Point2f>, 2> seen;
    cv::Mat turn;
    // Given a matrix, Rodrigues returns the rotation vector, the reverse of its use in stereoRig.
    cv::Rodrigues(rig.rotation, turn);
    cv::projectPoints(scene, cv::Mat::zeros(3, 1, CV_64F), cv::Mat::zeros(3, 1, CV_64F), rig.cameras[0].cameraMatrix,
                      rig.cameras[0].distortion, seen[0]);
    cv::projectPoints(scene, turn, rig.translation, rig.cameras[1].cameraMatrix, rig.cameras[1].distortion, seen[1]);

    std::vector<RigPoint> points;
    // The margin of 3 pixels leaves room for the dots of radius 2 that dotImage draws. A point
    // must pass in both images, or it is dropped from both.
    const cv::Rect2f inside(3.0f, 3.0f, static_cast<float>(size.width - 6), static_cast<float>(size.height - 6));
    for (size_t i = 0; i < scene.size(); i++) {
        if (!inside.contains(seen[0][i]) || !inside.contains(seen[1][i])) {
            continue;
        }
        const cv::Point2f first = rectifiedAt[i];
        // With a shift of -14 and a depth of 1.4 the second view shows the point 10 pixels further
        // left, on the same row.
        const cv::Point2f second(first.x + static_cast<float>(shift / depths[i]), first.y);
        points.push_back(RigPoint{{seen[0][i], seen[1][i]}, {first, second}});
    }
    return points;
}

cv::Mat dotImage(const std::vector<RigPoint> &points, int camera, cv::Size size) {
    cv::Mat image = cv::Mat::zeros(size, CV_8UC1);
    constexpr int SHIFT = 4;
    for (const RigPoint &point : points) {
        const cv::Point2f pixel = point.pixels[camera];
        // Centre and radius are given in sixteenths of a pixel, so 10.25 becomes 164 and the
        // radius of 2 becomes 32. Without the fraction bits dots would snap to whole pixels.
        cv::circle(image, cv::Point(cvRound(pixel.x * (1 << SHIFT)), cvRound(pixel.y * (1 << SHIFT))), 2 << SHIFT,
                   cv::Scalar(255), cv::FILLED, cv::LINE_AA, SHIFT);
    }
    return image;
}

std::vector<cv::Point2d> dotCentres(const cv::Mat &image) {
    cv::Mat bright;
    // Cuts off faint edges, so each centroid is that of the bright core, with its pixels weighted
    // equally.
    cv::threshold(image, bright, 60, 255, cv::THRESH_BINARY);
    cv::Mat labels;
    cv::Mat stats;
    cv::Mat centroids;
    const int count = cv::connectedComponentsWithStats(bright, labels, stats, centroids);
    std::vector<cv::Point2d> found;
    // Label 0 is the background. The dots come in label order, not in the order of the points
    // drawn, so a caller has to match them by position.
    for (int label = 1; label < count; label++) {
        found.emplace_back(centroids.at<double>(label, 0), centroids.at<double>(label, 1));
    }
    return found;
}

} // namespace ek::test
