// Where the lens modules put a camera's pixels, as events and as frames: for every module that applies a calibration
// file, both lens models, and an identity lens as well as a real one, the events of a pixel come out at the pixel that
// the frames show it at (within the rounding of the events' position to a pixel), and an identity lens leaves every
// pixel where it is, dropping none.

#include "geometry_reference.hpp"
#include "rectification_fixture.hpp"
#include "temporary_directory.hpp"

#include "ek-processing/data/event.hpp"
#include "ek-processing/data/frame.hpp"

#include "ek-sdk/config.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <opencv2/core.hpp>

#include <array>
#include <cmath>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using ek::Event;
using ek::Frame;
using ek::test::CameraModel;
using ek::test::StereoRig;
using namespace ek::Config;

const cv::Size LENS_AREA(96, 72);
constexpr float FIT_MORE_PIXELS = 0.5f;

// An image whose pixels hold their own coordinates: resampled, each pixel of the result holds where in the input it
// was sampled.
cv::Mat coordinateImage(cv::Size size) {
    cv::Mat image(size, CV_32FC2);
    for (int y = 0; y < size.height; y++) {
        for (int x = 0; x < size.width; x++) {
            image.at<cv::Vec2f>(y, x) = cv::Vec2f(static_cast<float>(x), static_cast<float>(y));
        }
    }
    return image;
}

// What a lens module made of one camera's pixels.
struct Placed {
    // For each pixel of the camera, row by row, the pixel its event came out at; nothing where it was dropped.
    std::vector<std::optional<cv::Point>> events;
    // For each pixel of the frames output, where in the camera's image it was sampled.
    cv::Mat sampled;
};

// A calibration as a test writes it: the lens of each camera of a module's inputs, and the geometry of a pair.
struct Calibration {
    const char *name;
    StereoRig rig;
};

// A module, or a pair of modules, that applies a calibration file to events and to frames.
struct LensModule {
    const char *name;
    // How many cameras it takes.
    size_t cameras;
};

const std::vector<LensModule> LENS_MODULES{{"ek_undistort", 1}, {"ek_stereo_rectification_events and _frames", 2}};

class LensAgreementTest : public ek::test::GeometryModuleTest {
protected:
    // One event on every pixel of the camera behind `input`, and the pixel each came out at on `output`.
    std::vector<std::optional<cv::Point>> placeEvents(const std::string &input, const std::string &output) {
        const std::vector<Event> events = ek::test::eventOnEveryPixel(LENS_AREA);
        module->feed(input, ek::EventPacket{events});
        module->step();
        std::vector<std::optional<cv::Point>> placed(events.size());
        for (const auto &packet : module->committed<ek::EventPacket>(output)) {
            for (const Event &event : packet->elements) {
                // The timestamp of the event of pixel i is i.
                placed.at(static_cast<size_t>(event.timestamp)) = cv::Point(event.x, event.y);
            }
        }
        return placed;
    }

    // Where each pixel of the frame that comes out on `output` was sampled.
    cv::Mat sampleFrame(const std::string &input, const std::string &output) {
        module->feed(input, ek::test::frameOf(coordinateImage(LENS_AREA)));
        module->step();
        const auto frames = module->committed<Frame>(output);
        EXPECT_EQ(frames.size(), 1U);
        return frames.empty() ? cv::Mat() : frames[0]->image;
    }

    void useFile(const fs::path &path) {
        module->node().put<STRING>("calibrationFile", path.string());
        module->node().put<FLOAT>("fitMorePixels", FIT_MORE_PIXELS);
    }

    // The events and frames of each camera of `lensModule` with the calibration of `rig` (its first camera for a
    // single camera).
    std::vector<Placed> place(const LensModule &lensModule, const StereoRig &rig) {
        std::vector<Placed> placed(lensModule.cameras);
        if (lensModule.cameras == 1) {
            load("undistort", EK_UNDISTORT_MODULE);
            ek::test::describeCamera(module->connectInput("events"), LENS_AREA, "camera");
            ek::test::describeCamera(module->connectInput("frames"), LENS_AREA, "camera");
            const fs::path path = directory.path() / "camera.xml";
            ek::test::writeCameraFile(path, "camera", rig.cameras[0]);
            useFile(path);
            EXPECT_TRUE(module->start()) << module->lastProblem();
            placed[0].events = placeEvents("events", "undistortedEvents");
            placed[0].sampled = sampleFrame("frames", "undistortedFrames");
            module->stop();
            return placed;
        }
        const fs::path path = directory.path() / "stereo.xml";
        ek::test::writeStereoFile(path, {"left", "right"}, rig);
        for (const bool events : {true, false}) {
            load("stereo", events ? EK_STEREO_RECTIFICATION_EVENTS_MODULE : EK_STEREO_RECTIFICATION_FRAMES_MODULE);
            ek::test::describeCamera(module->connectInput("camera0"), LENS_AREA, "left");
            ek::test::describeCamera(module->connectInput("camera1"), LENS_AREA, "right");
            useFile(path);
            EXPECT_TRUE(module->start()) << module->lastProblem();
            for (size_t camera = 0; camera < lensModule.cameras; camera++) {
                const std::string input = "camera" + std::to_string(camera);
                const std::string output = "rectifiedCamera" + std::to_string(camera);
                if (events) {
                    placed[camera].events = placeEvents(input, output);
                } else {
                    placed[camera].sampled = sampleFrame(input, output);
                }
            }
            module->stop();
        }
        return placed;
    }

    ek::test::TemporaryDirectory directory{"lens-agreement"};
};

// How far, in either direction, the pixel an event comes out at may lie from where the frames show its pixel: the
// rounding of its position to a pixel, and what the frames' resampling adds (maps in steps of a 32nd of a pixel, the
// bicubic kernel, the lens functions' iterations near the corners of a strong lens).
constexpr double WITHIN_ROUNDING = 0.5 + 0.25;
// How far the mean of those distances may lie from 0: with one convention for a pixel, the rounding goes either way
// alike (a convention half a pixel apart puts it near 0.5).
constexpr double NO_BIAS = 0.1;
// The kernel of the bicubic resampling reaches two pixels either side of where it samples.
constexpr float KERNEL_REACH = 2.0f;

// Where, in the pixels of the frames output, the frames show the camera's pixel `pixel`, near the output pixel `near`:
// found from where `near` and its neighbours were sampled, as the local inverse of the sampling; nothing where the
// sampling there reaches beyond the camera's image or the output's border.
std::optional<cv::Point2d> shownAt(const cv::Mat &sampled, cv::Point near, cv::Point pixel) {
    if (near.x < 1 || near.y < 1 || near.x + 1 >= sampled.cols || near.y + 1 >= sampled.rows) {
        return std::nullopt;
    }
    const auto at = [&sampled](int x, int y) {
        const cv::Vec2f value = sampled.at<cv::Vec2f>(y, x);
        return cv::Vec2d(value[0], value[1]);
    };
    for (const cv::Point step :
         {cv::Point(0, 0), cv::Point(-1, 0), cv::Point(1, 0), cv::Point(0, -1), cv::Point(0, 1)}) {
        const cv::Vec2d source = at(near.x + step.x, near.y + step.y);
        if (!(source[0] >= KERNEL_REACH && source[1] >= KERNEL_REACH &&
              source[0] <= static_cast<float>(sampled.cols - 1) - KERNEL_REACH &&
              source[1] <= static_cast<float>(sampled.rows - 1) - KERNEL_REACH)) {
            return std::nullopt;
        }
    }
    const cv::Vec2d dx = (at(near.x + 1, near.y) - at(near.x - 1, near.y)) * 0.5;
    const cv::Vec2d dy = (at(near.x, near.y + 1) - at(near.x, near.y - 1)) * 0.5;
    const cv::Matx22d jacobian(dx[0], dy[0], dx[1], dy[1]);
    const cv::Vec2d missing = cv::Vec2d(pixel.x, pixel.y) - at(near.x, near.y);
    const cv::Vec2d step = jacobian.inv() * missing;
    return cv::Point2d(near.x + step[0], near.y + step[1]);
}

// Every lens module, each lens model, an identity lens and a real one: the events of every pixel come out where the
// frames show that pixel; the identity leaves every pixel and every frame as it is.
TEST_F(LensAgreementTest, EventsAndFramesOfOnePixelLandAtOnePlace) {
    for (const LensModule &lensModule : LENS_MODULES) {
        for (const bool fisheye : {false, true}) {
            const std::vector<Calibration> calibrations{
                {"identity", ek::test::identityRig(LENS_AREA, fisheye)},
                {"real lens", fisheye ? ek::test::fisheyeStereoRig(LENS_AREA) : ek::test::stereoRig(LENS_AREA)},
            };
            for (const Calibration &calibration : calibrations) {
                SCOPED_TRACE(fmt::format("{:s}, {:s} model, {:s}", lensModule.name, fisheye ? "fisheye" : "pinhole",
                                         calibration.name));
                const bool identity = calibration.name == std::string("identity");
                const std::vector<Placed> placed = place(lensModule, calibration.rig);
                for (size_t camera = 0; camera < placed.size(); camera++) {
                    SCOPED_TRACE("camera " + std::to_string(camera));
                    const Placed &result = placed[camera];
                    ASSERT_EQ(result.sampled.size(), LENS_AREA);
                    if (identity) {
                        EXPECT_TRUE(ek::test::sameImage(result.sampled, coordinateImage(LENS_AREA)));
                        size_t moved = 0;
                        for (size_t i = 0; i < result.events.size(); i++) {
                            const cv::Point pixel(static_cast<int>(i) % LENS_AREA.width,
                                                  static_cast<int>(i) / LENS_AREA.width);
                            moved += result.events[i] == std::optional<cv::Point>(pixel) ? 0U : 1U;
                        }
                        EXPECT_EQ(moved, 0U) << "pixels moved or dropped";
                        continue;
                    }
                    size_t compared = 0;
                    size_t apartMore = 0;
                    std::string firstApart;
                    cv::Point2d sum(0.0, 0.0);
                    for (size_t i = 0; i < result.events.size(); i++) {
                        if (!result.events[i]) {
                            continue;
                        }
                        const cv::Point pixel(static_cast<int>(i) % LENS_AREA.width,
                                              static_cast<int>(i) / LENS_AREA.width);
                        const cv::Point event = *result.events[i];
                        const std::optional<cv::Point2d> shown = shownAt(result.sampled, event, pixel);
                        if (!shown) {
                            continue;
                        }
                        const cv::Point2d apart(event.x - shown->x, event.y - shown->y);
                        if (std::max(std::abs(apart.x), std::abs(apart.y)) > WITHIN_ROUNDING) {
                            firstApart = firstApart.empty()
                                             ? fmt::format("pixel ({:d}, {:d}): its event at ({:d}, "
                                                           "{:d}), the frames show it at ({}, {})",
                                                           pixel.x, pixel.y, event.x, event.y, shown->x, shown->y)
                                             : firstApart;
                            apartMore++;
                        }
                        sum += apart;
                        compared++;
                    }
                    // Most of the image is compared: nothing is passed by comparing nothing.
                    ASSERT_GT(compared, static_cast<size_t>(LENS_AREA.area()) / 3);
                    const cv::Point2d mean = sum / static_cast<double>(compared);
                    EXPECT_LE(std::abs(mean.x), NO_BIAS) << mean;
                    EXPECT_LE(std::abs(mean.y), NO_BIAS) << mean;
                    EXPECT_EQ(apartMore, 0U) << "of " << compared << " pixels; the first: " << firstApart;
                }
            }
        }
    }
}

} // namespace
