/*
 * Draws synthetic calibration input whose camera parameters are known exactly, so that a result
 * can be checked against them. A flat board texture is built once, a seeded generator proposes
 * poses, and each pose is projected through the lens and kept only if the whole board stays in the
 * image. Rendering has two stages: a homography draws the ideal pinhole view, then a per-pixel map
 * bends it when the lens has distortion. The stereo path derives the second camera's pose from the
 * first, and the fisheye path yields projected corner points instead of images. The frontal
 * patterns use no camera at all.
 */
#include "calibration_fixture.hpp"

#include <opencv2/calib3d.hpp>
#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <cmath>
#include <optional>
#include <random>
#include <stdexcept>

namespace ek::test {

namespace {

// Texture pixels per square: finer than any view shows it.
constexpr int TEXTURE_SQUARE = 32;
// Sets the unit of all chessboard poses; the stereo translation further down is in the same unit.
constexpr float WORLD_SQUARE = 30.0f;
constexpr double PI = 3.14159265358979323846;

// 9x6 squares give a texture of 11 * 32 = 352 by 8 * 32 = 256 pixels. The square at row 0, column
// 0 is black.
cv::Mat boardTexture(cv::Size squares) {
    // One white square of border all round, which the detector needs.
    cv::Mat texture((squares.height + 2) * TEXTURE_SQUARE, (squares.width + 2) * TEXTURE_SQUARE, CV_8UC1,
                    cv::Scalar(255));
    for (int row = 0; row < squares.height; row++) {
        for (int column = 0; column < squares.width; column++) {
            if ((row + column) % 2 == 0) {
                cv::rectangle(
                    texture,
                    cv::Rect((column + 1) * TEXTURE_SQUARE, (row + 1) * TEXTURE_SQUARE, TEXTURE_SQUARE, TEXTURE_SQUARE),
                    cv::Scalar(0), cv::FILLED);
            }
        }
    }
    return texture;
}

// Takes board coordinates to camera coordinates as R * X + t. Both parts hold doubles, which the
// matrix products in the stereo code depend on, since cv::Mat products need matching types.
struct Pose {
    cv::Mat rvec;
    cv::Mat tvec;
};

// A pose that shows a board of `extent` (world units) around `centre` tilted and turned a little, at a distance where
// it fills about half the image's width, somewhat off centre.
Pose randomPose(const Lens &lens, cv::Size2f extent, cv::Point2f centre, std::mt19937 &random) {
    // Angles are in degrees until they are converted below; fill and shift are fractions.
    std::uniform_real_distribution<double> tilt(-30.0, 30.0);
    std::uniform_real_distribution<double> turn(-15.0, 15.0);
    std::uniform_real_distribution<double> fill(0.45, 0.7);
    std::uniform_real_distribution<double> shift(-0.12, 0.12);
    const double rx = tilt(random) * PI / 180.0;
    const double ry = tilt(random) * PI / 180.0;
    const double rz = turn(random) * PI / 180.0;
    const cv::Matx33d x(1, 0, 0, 0, std::cos(rx), -std::sin(rx), 0, std::sin(rx), std::cos(rx));
    const cv::Matx33d y(std::cos(ry), 0, std::sin(ry), 0, 1, 0, -std::sin(ry), 0, std::cos(ry));
    const cv::Matx33d z(std::cos(rz), -std::sin(rz), 0, std::sin(rz), std::cos(rz), 0, 0, 0, 1);
    // Applied to a board point from right to left: tilt about x, then about y, then the turn in
    // the image plane.
    const cv::Matx33d rotation = z * y * x;

    const double fx = lens.cameraMatrix.at<double>(0, 0);
    // A board of width w at distance d covers fx * w / d pixels, solved here for d. With fx 576,
    // width 330, fill 0.5 and a 640 pixel image, d = 576 * 330 / 320 = 594.
    const double distance = fx * extent.width / (fill(random) * lens.size.width);
    // Scaling the shift by the distance makes its size in pixels independent of it: at most 0.12 *
    // fx, about 69 pixels for fx 576.
    const cv::Vec3d placed(shift(random) * distance, shift(random) * distance, distance);
    // Chosen so that rotation * centre + translation equals placed. The board then turns about its
    // own centre; without this term it would swing about the first inner corner and drift out of
    // view.
    const cv::Vec3d translation = placed - rotation * cv::Vec3d(centre.x, centre.y, 0.0);

    Pose pose;
    cv::Rodrigues(cv::Mat(rotation), pose.rvec);
    pose.tvec = cv::Mat(translation).clone();
    return pose;
}

// Limits are inclusive: width 640 and margin 2 accept x from 2 to 637. An empty list passes, and a
// NaN coordinate fails because its comparisons are false.
bool inside(const std::vector<cv::Point2f> &points, cv::Size size, float margin) {
    return std::all_of(points.begin(), points.end(), [&](const cv::Point2f &point) {
        return point.x >= margin && point.y >= margin && point.x <= size.width - 1 - margin &&
               point.y <= size.height - 1 - margin;
    });
}

// All-zero coefficients count as no distortion, so such a lens skips the map and the second
// resampling.
bool hasDistortion(const Lens &lens) {
    return !lens.distortion.empty() && cv::countNonZero(lens.distortion) > 0;
}

// Where each pixel of the distorted image looks in the ideal view of the same camera.
cv::Mat distortionMap(const Lens &lens) {
    // Row by row, the same order as matrix storage, so that the result can be read back as an
    // image-shaped map.
    std::vector<cv::Point2f> pixels;
    pixels.reserve(static_cast<size_t>(lens.size.area()));
    for (int y = 0; y < lens.size.height; y++) {
        for (int x = 0; x < lens.size.width; x++) {
            pixels.emplace_back(static_cast<float>(x), static_cast<float>(y));
        }
    }
    std::vector<cv::Point2f> ideal;
    // Passing the camera matrix again as the last matrix returns pixels instead of normalised
    // coordinates. The inverse of the distortion is found by iteration, stopping after 50 rounds
    // or at 1e-10.
    cv::undistortPoints(pixels, ideal, lens.cameraMatrix, lens.distortion, cv::noArray(), lens.cameraMatrix,
                        cv::TermCriteria(cv::TermCriteria::COUNT + cv::TermCriteria::EPS, 50, 1e-10));
    // The matrix header only borrows the vector's memory, so the clone is needed before the vector
    // goes out of scope.
    return cv::Mat(lens.size, CV_32FC2, ideal.data()).clone();
}

} // namespace

// The five zero coefficients make hasDistortion return false for this lens.
Lens idealLens(cv::Size size, double fx, double fy, double cx, double cy) {
    return {(cv::Mat_<double>(3, 3) << fx, 0, cx, 0, fy, cy, 0, 0, 1), cv::Mat::zeros(5, 1, CV_64F), size};
}

// Both focal lengths come from the width, and the principal point is off centre: 640x480 gives f =
// 576 and centre (323, 238). The negative first radial coefficient pulls points towards the
// centre.
Lens barrelLens(cv::Size size) {
    Lens lens = idealLens(size, 0.9 * size.width, 0.9 * size.width, size.width / 2.0 + 3.0, size.height / 2.0 - 2.0);
    lens.distortion = (cv::Mat_<double>(5, 1) << -0.3, 0.12, 0.0, 0.0, 0.0);
    return lens;
}

namespace {

// A chessboard texture and where its corners lie in the board's plane (the first inner corner at 0).
struct Board {
    cv::Mat texture;
    // Runs top left, top right, bottom right, bottom left. planeCorners keeps the same order,
    // because render pairs the two lists by index.
    std::vector<cv::Point2f> textureCorners;
    std::vector<cv::Point3f> planeCorners;
    // Includes the white border, so the border also has to fit in the image.
    cv::Size2f extent;
    cv::Point2f centre;
};

Board board(cv::Size squares) {
    Board made;
    made.texture = boardTexture(squares);
    const cv::Mat &texture = made.texture;
    // Pixel centres of the texture's corners.
    made.textureCorners = {{-0.5f, -0.5f},
                           {texture.cols - 0.5f, -0.5f},
                           {texture.cols - 0.5f, texture.rows - 0.5f},
                           {-0.5f, texture.rows - 0.5f}};
    for (const cv::Point2f &corner : made.textureCorners) {
        // The first inner corner lies two squares into the texture, one of border and one of
        // board. For 9 squares across, the left edge maps to (0 - 64) * 30 / 32 = -60 and the
        // right edge to (352 - 64) * 30 / 32 = 270.
        made.planeCorners.emplace_back((corner.x + 0.5f - 2 * TEXTURE_SQUARE) * WORLD_SQUARE / TEXTURE_SQUARE,
                                       (corner.y + 0.5f - 2 * TEXTURE_SQUARE) * WORLD_SQUARE / TEXTURE_SQUARE, 0.0f);
    }
    made.extent = cv::Size2f(static_cast<float>(squares.width + 2) * WORLD_SQUARE,
                             static_cast<float>(squares.height + 2) * WORLD_SQUARE);
    // Corners 0 and 2 are diagonal opposites, so their mean is the middle: x = (-60 + 270) / 2 =
    // 105 for 9 squares.
    made.centre = cv::Point2f((made.planeCorners[0].x + made.planeCorners[2].x) / 2.0f,
                              (made.planeCorners[0].y + made.planeCorners[2].y) / 2.0f);
    return made;
}

// A camera with what its lens does to an ideal view.
struct Camera {
    Lens lens;
    // Empty for a lens without distortion, which render takes as the sign to skip remapping.
    cv::Mat map;
};

Camera camera(const Lens &lens) {
    return {lens, hasDistortion(lens) ? distortionMap(lens) : cv::Mat()};
}

// The board as the camera sees it from the pose; nothing when it leaves the view.
std::optional<cv::Mat> render(const Board &board, const Camera &camera, const Pose &pose) {
    std::vector<cv::Point2f> projected;
    // Projected without distortion, because the homography can only draw the ideal view; the lens
    // is applied afterwards. The four outer corners are enough to test, as a flat board projects
    // to a quadrilateral between them.
    cv::projectPoints(board.planeCorners, pose.rvec, pose.tvec, camera.lens.cameraMatrix, cv::noArray(), projected);
    if (!inside(projected, camera.lens.size, 2.0f)) {
        return std::nullopt;
    }
    const cv::Scalar background(110);
    const cv::Mat homography = cv::getPerspectiveTransform(board.textureCorners, projected);
    cv::Mat view;
    cv::warpPerspective(board.texture, view, homography, camera.lens.size, cv::INTER_LINEAR, cv::BORDER_CONSTANT,
                        background);
    if (!camera.map.empty()) {
        cv::Mat through;
        // For each output pixel remap reads the source at the mapped position, which is why the
        // map leads from distorted to ideal and not the other way.
        cv::remap(view, through, camera.map, cv::noArray(), cv::INTER_LINEAR, cv::BORDER_CONSTANT, background);
        view = through;
    }
    return view;
}

} // namespace

std::vector<cv::Mat> chessboardViews(const Lens &lens, cv::Size squares, int count, unsigned seed) {
    const Board shown = board(squares);
    // Built once outside the loop, since the distortion map solves for every pixel of the image.
    const Camera seeing = camera(lens);
    std::mt19937 random(seed);
    std::vector<cv::Mat> views;
    for (int attempt = 0; static_cast<int>(views.size()) < count; attempt++) {
        // Stops a lens or board that never fits from looping forever. For a count of 10, attempts
        // 0 to 1000 are tried before the throw. A count of zero returns an empty list.
        if (attempt > 100 * count) {
            throw std::runtime_error("no pose keeps the board in view");
        }
        const std::optional<cv::Mat> view = render(shown, seeing, randomPose(lens, shown.extent, shown.centre, random));
        if (view) {
            views.push_back(*view);
        }
    }
    return views;
}

// Element 0 of each pair belongs to rig.lenses[0] and element 1 to rig.lenses[1]. A pose counts
// only when both cameras see the whole board, so the pairs stay matched.
std::vector<std::array<cv::Mat, 2>> stereoChessboardViews(const StereoLenses &rig, cv::Size squares, int count,
                                                          unsigned seed) {
    const Board shown = board(squares);
    const std::array<Camera, 2> seeing{camera(rig.lenses[0]), camera(rig.lenses[1])};
    std::mt19937 random(seed);
    std::vector<std::array<cv::Mat, 2>> views;
    for (int attempt = 0; static_cast<int>(views.size()) < count; attempt++) {
        if (attempt > 100 * count) {
            throw std::runtime_error("no pose keeps the board in view of both cameras");
        }
        const Pose first = randomPose(rig.lenses[0], shown.extent, shown.centre, random);
        // The same board in the second camera's coordinates: x1 = R x0 + T.
        cv::Mat rotation;
        cv::Rodrigues(first.rvec, rotation);
        Pose second;
        // Substituting x0 = R0 X + t0 gives x1 = (R R0) X + (R t0 + T). Rotation vectors cannot be
        // multiplied, hence the trip through matrices and back.
        cv::Rodrigues(cv::Mat(rig.rotation * rotation), second.rvec);
        second.tvec = cv::Mat(rig.rotation * first.tvec + rig.translation);
        const std::optional<cv::Mat> view0 = render(shown, seeing[0], first);
        const std::optional<cv::Mat> view1 = render(shown, seeing[1], second);
        if (view0 && view1) {
            views.push_back({*view0, *view1});
        }
    }
    return views;
}

// The two image sizes may differ; each lens takes its focal length and centre from its own size.
StereoLenses stereoLenses(cv::Size first, cv::Size second) {
    const auto lens = [](cv::Size size) {
        const double f = 0.9 * size.width;
        return idealLens(size, f, f, size.width / 2.0 + 1.5, size.height / 2.0 - 1.0);
    };
    StereoLenses rig;
    rig.lenses = {lens(first), lens(second)};
    // Turned 2 degrees about y and 1 about x, the second camera 60 units (two squares) to the right of the first.
    const cv::Vec3d turn(1.0 * PI / 180.0, -2.0 * PI / 180.0, 0.0);
    cv::Rodrigues(turn, rig.rotation);
    // The translation is the first camera's origin in the second camera's coordinates, so a second
    // camera on the right needs a negative x.
    rig.translation = (cv::Mat_<double>(3, 1) << -60.0, 0.0, 0.0);
    return rig;
}

// The input must be the ideal view of the same camera matrix, as the map holds pixel positions in
// it. Samples outside it repeat the edge pixels, unlike the grey fill in render.
cv::Mat throughLens(const Lens &lens, const cv::Mat &ideal) {
    cv::Mat through;
    cv::remap(ideal, through, distortionMap(lens), cv::noArray(), cv::INTER_LINEAR, cv::BORDER_REPLICATE);
    return through;
}

// The lens must carry four distortion coefficients, as cv::fisheye expects, so the five-value
// lenses built above do not fit. Both board dimensions need more than two squares, since a zero
// width would put the board at distance zero.
std::vector<std::vector<cv::Point2f>> fisheyeCornerViews(const Lens &lens, cv::Size squares, float squareSize,
                                                         int count, unsigned seed) {
    std::vector<cv::Point3f> corners;
    for (int row = 0; row < squares.height - 1; row++) {
        for (int column = 0; column < squares.width - 1; column++) {
            corners.emplace_back(static_cast<float>(column) * squareSize, static_cast<float>(row) * squareSize, 0.0f);
        }
    }
    // Spans only the inner corners, with no border: 9 squares have 8 inner corners across, which
    // lie 7 squares apart from first to last.
    const cv::Size2f extent(static_cast<float>(squares.width - 2) * squareSize,
                            static_cast<float>(squares.height - 2) * squareSize);
    const cv::Point2f centre(extent.width / 2.0f, extent.height / 2.0f);
    std::mt19937 random(seed);
    std::vector<std::vector<cv::Point2f>> views;
    for (int attempt = 0; static_cast<int>(views.size()) < count; attempt++) {
        if (attempt > 100 * count) {
            throw std::runtime_error("no pose keeps the board in view");
        }
        const Pose pose = randomPose(lens, extent, centre, random);
        std::vector<cv::Point2f> projected;
        cv::fisheye::projectPoints(corners, projected, pose.rvec, pose.tvec, lens.cameraMatrix, lens.distortion);
        // These points already include the distortion, so the test is on final image positions,
        // for every corner.
        if (inside(projected, lens.size, 2.0f)) {
            views.push_back(projected);
        }
    }
    return views;
}

cv::Mat frontalChessboard(cv::Size size, cv::Size squares) {
    // The board takes at most 80 percent of each side, leaving a white margin. For 640x480 and 9x6
    // squares, 512 / 9 = 56 and 384 / 6 = 64, so squares are 56 pixels and the origin is (68, 72).
    const int square = std::min(size.width * 8 / 10 / squares.width, size.height * 8 / 10 / squares.height);
    const cv::Point origin((size.width - squares.width * square) / 2, (size.height - squares.height * square) / 2);
    cv::Mat image(size, CV_8UC1, cv::Scalar(255));
    for (int row = 0; row < squares.height; row++) {
        for (int column = 0; column < squares.width; column++) {
            if ((row + column) % 2 == 0) {
                cv::rectangle(image, cv::Rect(origin.x + column * square, origin.y + row * square, square, square),
                              cv::Scalar(0), cv::FILLED);
            }
        }
    }
    return image;
}

cv::Mat frontalCircleGrid(cv::Size size, cv::Size circles, bool asymmetric) {
    // Centres as the board model places them: rows half a step apart, odd rows shifted, in the asymmetric grid.
    const double across = asymmetric ? circles.width - 0.5 : circles.width - 1.0;
    const double down = asymmetric ? (circles.height - 1) / 2.0 : circles.height - 1.0;
    // The grid spans at most 70 percent of each side. An asymmetric 4x11 grid in 640x480 has
    // across 3.5 and down 5, so the step is min(128, 67.2) = 67.2.
    const double step = std::min(size.width * 0.7 / across, size.height * 0.7 / down);
    // Nearest centres are about 0.71 of a step apart in the asymmetric grid and a full step in the
    // symmetric one, so circles of these radii keep a gap between them.
    const int radius = static_cast<int>(step * (asymmetric ? 0.2 : 0.25));
    const cv::Point2d origin((size.width - across * step) / 2.0, (size.height - down * step) / 2.0);
    cv::Mat image(size, CV_8UC1, cv::Scalar(255));
    for (int i = 0; i < circles.height; i++) {
        for (int j = 0; j < circles.width; j++) {
            // With a step of 67.2, row 1 and column 2 of the asymmetric grid lie at (5 * 33.6,
            // 33.6) = (168, 33.6) from the origin.
            const cv::Point2d centre = asymmetric ? origin + cv::Point2d((2 * j + i % 2) * step / 2.0, i * step / 2.0)
                                                  : origin + cv::Point2d(j * step, i * step);
            // Centres are rounded to whole pixels, so a drawn circle can be up to half a pixel off
            // its exact position on each axis.
            cv::circle(image, cv::Point(cvRound(centre.x), cvRound(centre.y)), radius, cv::Scalar(0), cv::FILLED,
                       cv::LINE_AA);
        }
    }
    return image;
}

} // namespace ek::test
