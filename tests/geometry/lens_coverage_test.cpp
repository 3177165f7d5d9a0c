// What a calibration does with a camera's pixels, measured on the tables and maps built of it: the share of an area
// that frame maps show, against maps made by hand and against the event tables of the same lenses; the share of
// pixels whose corrected position maps back to them, on a sample against every pixel; and calibrations whose
// coefficients are scaled by large factors or change sign, that crowd the image onto a few pixels (large tangential
// terms, a new camera matrix whose focal length collapses), or whose model folds over, through the undistortion and
// both stereo rectification modules: events and frames come out (with a warning that gives the share when most of the
// area is lost or most pixels land where their light does not come from), or the start is refused with a line that
// names the entries and the share; never nothing without a word, and strong but sound lenses without one.

#include "geometry_reference.hpp"
#include "rectification_fixture.hpp"
#include "temporary_directory.hpp"

#include "ek-processing/calibration/lens_coverage.hpp"
#include "ek-processing/calibration/lens_tables.hpp"
#include "ek-processing/calibration/pixel_table.hpp"
#include "ek-processing/data/event.hpp"
#include "ek-processing/data/frame.hpp"

#include "ek-sdk/config.hpp"
#include "ek-sdk/log.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <opencv2/calib3d.hpp>
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <array>
#include <cmath>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <regex>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace {

namespace fs = std::filesystem;
using ek::Event;
using ek::Frame;
using ek::logLevel;
using ek::test::CameraModel;
using ek::test::StereoRig;
using namespace ek::Config;

const cv::Size AREA(96, 72);
const double AREA_PIXELS = static_cast<double>(AREA.area());
const cv::Mat NO_ROTATION = cv::Mat::eye(3, 3, CV_64F);

// Maps in the modules' fixed-point form that sample each output pixel (x, y) at `source(x, y)`.
ek::calibration::RemapMaps mapsSampling(cv::Size size, const std::function<cv::Point2f(int, int)> &source) {
    cv::Mat x(size, CV_32FC1);
    cv::Mat y(size, CV_32FC1);
    for (int row = 0; row < size.height; row++) {
        for (int column = 0; column < size.width; column++) {
            const cv::Point2f at = source(column, row);
            x.at<float>(row, column) = at.x;
            y.at<float>(row, column) = at.y;
        }
    }
    ek::calibration::RemapMaps maps;
    cv::convertMaps(x, y, maps.first, maps.second, CV_16SC2);
    return maps;
}

TEST(MapCoverageTest, CountsTheAreaTheMapsShow) {
    const float w = static_cast<float>(AREA.width);
    struct Case {
        const char *name;
        std::function<cv::Point2f(int, int)> source;
        uint64_t landing;
    };
    const uint64_t all = static_cast<uint64_t>(AREA.area());
    const std::vector<Case> cases{
        {"the same image", [](int x, int y) { return cv::Point2f(x, y); }, all},
        {"moved by half its width", [&](int x, int y) { return cv::Point2f(x + w / 2, y); }, all / 2},
        // Samples apart: what lies between them is shown as well, up to the last samples inside (column 94 and
        // row 70 at half the size, column 90 and row 70 at a tenth).
        {"shrunk to half", [](int x, int y) { return cv::Point2f(2 * x, 2 * y); }, 95 * 71},
        {"shrunk to a tenth", [](int x, int y) { return cv::Point2f(10 * x, 10 * y); }, 91 * 71},
        // Up to the pixel nearest to the last sample: 95 / 2 and 71 / 2 round to 48 and 36, halves to even.
        {"enlarged twice", [](int x, int y) { return cv::Point2f(x / 2.0f, y / 2.0f); }, 49 * 37},
        {"turned upside down", [&](int x, int y) { return cv::Point2f(w - 1 - x, AREA.height - 1 - y); }, all},
        {"sampled beside the image", [](int x, int y) { return cv::Point2f(-100 - x, y); }, 0},
        {"sampled far beyond the fixed-point range", [](int, int) { return cv::Point2f(1e9f, -1e9f); }, 0},
        {"one output pixel inside",
         [](int x, int y) { return x == 5 && y == 7 ? cv::Point2f(3, 4) : cv::Point2f(-9, -9); }, 1},
        // All of an output row blown up from one input pixel.
        {"one input pixel for everything", [](int, int) { return cv::Point2f(40.2f, 30.9f); }, 1},
    };
    for (const Case &test : cases) {
        const ek::calibration::Coverage coverage = ek::calibration::coverage(mapsSampling(AREA, test.source));
        EXPECT_EQ(coverage.width, AREA.width);
        EXPECT_EQ(coverage.height, AREA.height);
        EXPECT_EQ(coverage.landing, test.landing) << test.name;
    }
    EXPECT_EQ(ek::calibration::coverage(ek::calibration::RemapMaps{}).landing, 0U);
}

// The frame maps and the event table of one lens are measured apart, the maps from the image back to the camera and
// the table from the camera to the image (the distinct pixels its events land on, fewer than the maps show where the
// lens enlarges): for lenses the image library undoes, both find most of the image reached; for a lens that crowds the
// image onto a few pixels, both find less than half of it, where counting the events that land would find nearly all.
TEST(MapCoverageTest, AgreesWithTheEventTableOfTheSameLens) {
    using ek::calibration::LandingVerdict;
    const auto measure = [](const ek::calibration::Lens &lens, double alpha) {
        const cv::Mat projection = ek::calibration::newCameraMatrix(lens, AREA, alpha);
        return std::pair{ek::calibration::coverage(ek::calibration::pixelTable(lens, NO_ROTATION, projection, AREA)),
                         ek::calibration::coverage(ek::calibration::remapMaps(lens, NO_ROTATION, projection, AREA))};
    };
    for (const bool fisheye : {false, true}) {
        const CameraModel camera = fisheye ? ek::test::fisheyeCamera(AREA) : ek::test::pinholeCamera(AREA);
        const ek::calibration::Lens lens{camera.cameraMatrix, camera.distortion, fisheye};
        for (const double alpha : {0.0, 0.5, 1.0}) {
            SCOPED_TRACE(fmt::format("{:s}, alpha {}", fisheye ? "fisheye" : "pinhole", alpha));
            const auto [events, frames] = measure(lens, alpha);
            EXPECT_EQ(ek::calibration::verdict(events), LandingVerdict::ENOUGH) << events.share();
            EXPECT_EQ(ek::calibration::verdict(frames), LandingVerdict::ENOUGH) << frames.share();
            EXPECT_GT(events.share(), 0.7);
        }
    }
    // Tangential terms alone, large: the new camera matrix collapses, and nearly every pixel's events land in the
    // image, on a few of its pixels (or, for some, beside the image).
    const CameraModel pinhole = ek::test::pinholeCamera(AREA);
    const struct {
        double p1;
        double p2;
        bool crowdedIntoTheImage;
    } tangential[]{{3.0, 0.0, true}, {3.0, 3.0, true}, {-3.0, -3.0, false}};
    for (const auto &[p1, p2, crowdedIntoTheImage] : tangential) {
        SCOPED_TRACE(fmt::format("p1 = {}, p2 = {}, the others 0", p1, p2));
        const ek::calibration::Lens lens{pinhole.cameraMatrix, cv::Mat(std::vector<double>{0, 0, p1, p2, 0}, true),
                                         false};
        const auto [events, frames] = measure(lens, 0.0);
        EXPECT_EQ(ek::calibration::verdict(events), LandingVerdict::MOSTLY_OUTSIDE) << events.share();
        EXPECT_LT(frames.share(), ek::calibration::LOW_COVERAGE);
        const cv::Mat projection = ek::calibration::newCameraMatrix(lens, AREA, 0.0);
        std::vector<cv::Point2f> moved;
        cv::undistortPoints(ek::calibration::pixelCentres(AREA.width, AREA.height), moved, lens.cameraMatrix,
                            lens.distortionCoefficients, NO_ROTATION, projection,
                            cv::TermCriteria(cv::TermCriteria::COUNT, 5, 0.01));
        const auto inside = std::count_if(moved.begin(), moved.end(), [](cv::Point2f centre) {
            return ek::calibration::tablePixel(centre, AREA.width, AREA.height) != ek::calibration::OUTSIDE;
        });
        EXPECT_EQ(static_cast<double>(inside) > 0.5 * AREA_PIXELS, crowdedIntoTheImage) << inside;
    }
}

// The round trip of a view, measured on a sample of a large camera's pixels, gives the share of all of them, counted
// through the image library: for a sound lens, all that land in the view (all but those its border crops); for lenses
// that fold over ever nearer the centre, fewer and fewer.
TEST(RoundTripTest, ASampleGivesTheShareOfEveryPixel) {
    const cv::Size size(346, 260);
    struct Case {
        const char *name;
        bool fisheye;
        // The radial term, where it changes.
        std::optional<double> k1;
        double atLeast;
        double atMost;
    };
    const std::vector<Case> cases{
        {"sound pinhole", false, std::nullopt, 0.8, 1.0},
        {"sound fisheye", true, std::nullopt, 0.8, 1.0},
        {"pinhole folding over near the corners, k1 = -1", false, -1.0, 0.3, 0.6},
        {"pinhole folding over near the centre, k1 = -5", false, -5.0, 0.0, 0.15},
        {"fisheye folding over, k1 = -0.8", true, -0.8, 0.0, 0.6},
    };
    for (const Case &test : cases) {
        SCOPED_TRACE(test.name);
        CameraModel camera = test.fisheye ? ek::test::fisheyeCamera(size) : ek::test::pinholeCamera(size);
        if (test.k1) {
            camera.distortion.at<double>(0) = *test.k1;
        }
        const cv::Mat projection = ek::test::referenceUndistortProjection(camera, 0.0, size);
        const ek::calibration::RoundTrip measured = ek::calibration::roundTrip(
            ek::calibration::Lens{camera.cameraMatrix, camera.distortion, test.fisheye}, NO_ROTATION, projection, size);
        EXPECT_LE(measured.sampled, ek::calibration::ROUND_TRIP_SAMPLES);
        EXPECT_GE(measured.sampled, ek::calibration::ROUND_TRIP_SAMPLES / 2);
        const double all = ek::test::returningShare(ek::test::referenceUndistortPositions(camera, 0.0, size), camera,
                                                    NO_ROTATION, projection);
        EXPECT_NEAR(measured.share(), all, 0.01);
        EXPECT_GE(all, test.atLeast);
        EXPECT_LE(all, test.atMost);
    }
}

// The distinct pixels that the events of `packets` land on.
std::set<std::pair<int16_t, int16_t>>
reachedPixels(const std::vector<std::shared_ptr<const ek::EventPacket>> &packets) {
    std::set<std::pair<int16_t, int16_t>> reached;
    for (const auto &packet : packets) {
        for (const Event &event : packet->elements) {
            reached.emplace(event.x, event.y);
        }
    }
    return reached;
}

// What a variant of a calibration must do, beyond never losing everything in silence.
enum class Expected {
    // Whatever its tables measure.
    MEASURED,
    // A lens that crowds the image onto a few of its pixels, or whose model folds over: it must not load in silence.
    A_LINE,
    // A sound lens, strong but monotonic: it loads without a line.
    NO_LINE,
};

// One coefficient of a calibration changed: scaled by a factor, or, where it is 0, set to the factor; or set to a
// value that makes a lens of a kind.
struct Variant {
    std::string name;
    // The entry changed, as the lines about it name it ("left/camera_matrix", "'R'").
    std::string entry;
    std::function<void(CameraModel &, StereoRig &)> apply;
    Expected expected = Expected::MEASURED;
    // The module's `fitMorePixels`: at 1 the new camera matrix of a strongly distorted lens shrinks its focal length
    // until the whole image fits into a few pixels.
    float fitMorePixels = 0.0f;
};

const std::vector<double> FACTORS{-1e6, -1e3, -10.0, -1.0, 10.0, 1e3, 1e6};

void scale(cv::Mat &matrix, int index, double factor) {
    double &value = matrix.at<double>(index);
    value = value == 0.0 ? factor : value * factor;
}

// Each element of the camera matrix and each of the `coefficients` distortion coefficients of the lens of camera
// `cameraID`; lenses whose model folds over; strong lenses that do not.
std::vector<Variant> lensVariants(const std::string &cameraID,
                                  const std::function<CameraModel &(CameraModel &, StereoRig &)> &lens,
                                  int coefficients) {
    std::vector<Variant> variants;
    for (const double factor : FACTORS) {
        for (int i = 0; i < 9; i++) {
            variants.push_back(
                {fmt::format("{:s} camera matrix element {:d} x {}", cameraID, i, factor), cameraID + "/camera_matrix",
                 [=](CameraModel &camera, StereoRig &rig) { scale(lens(camera, rig).cameraMatrix, i, factor); }});
        }
        for (int i = 0; i < coefficients; i++) {
            variants.push_back({fmt::format("{:s} distortion coefficient {:d} x {}", cameraID, i, factor),
                                cameraID + "/distortion_coefficients", [=](CameraModel &camera, StereoRig &rig) {
                                    scale(lens(camera, rig).distortion, i, factor);
                                }});
        }
    }
    const std::string matrixEntry = cameraID + "/camera_matrix";
    const std::string entry = cameraID + "/distortion_coefficients";
    const auto coefficient = [lens](int index, double value) {
        return [lens, index, value](CameraModel &camera, StereoRig &rig) {
            lens(camera, rig).distortion.at<double>(index) = value;
        };
    };
    // The radius at which the image of a ray stops growing with its angle lies inside the image: beyond it, the events
    // of nearly every pixel land in the image, where the lens sends none of their light. A focal length 200 times
    // shorter in y than in x takes the rows to where the distortion folds them over.
    for (const double k1 : {-5.0, -50.0, -1000.0}) {
        variants.push_back(
            {fmt::format("{:s} folding over, k1 = {}", cameraID, k1), entry, coefficient(0, k1), Expected::A_LINE});
    }
    variants.push_back({cameraID + " folding over, fy = 1.5 with fx = 300", matrixEntry,
                        [lens](CameraModel &camera, StereoRig &rig) {
                            cv::Mat &matrix = lens(camera, rig).cameraMatrix;
                            matrix.at<double>(0, 0) = 300.0;
                            matrix.at<double>(1, 1) = 1.5;
                        },
                        Expected::A_LINE});
    if (coefficients < 5) {
        // A fisheye lens that stretches its border strongly, and still grows with the angle up to the corners.
        variants.push_back({cameraID + " strong, k1 = 0.8", entry, coefficient(0, 0.8), Expected::NO_LINE});
        return variants;
    }
    // The pole of the rational model inside the image.
    variants.push_back({cameraID + " folding over, rational k4 = -50", entry,
                        [lens](CameraModel &camera, StereoRig &rig) {
                            cv::Mat &distortion = lens(camera, rig).distortion;
                            distortion.push_back(cv::Mat(std::vector<double>{-50.0, 0.0, 0.0}, true));
                        },
                        Expected::A_LINE});
    // Strong lenses that grow with the angle over the whole image: a strong barrel, a strong pincushion, a strong
    // fourth-order term.
    variants.push_back({cameraID + " strong, k1 = -0.5", entry, coefficient(0, -0.5), Expected::NO_LINE});
    variants.push_back({cameraID + " strong, k1 = 0.5", entry, coefficient(0, 0.5), Expected::NO_LINE});
    variants.push_back({cameraID + " strong, k2 = 1.2", entry, coefficient(1, 1.2), Expected::NO_LINE});
    // Lenses whose new camera matrix collapses, so that their events crowd onto a few pixels of the image while most
    // of them still land there: tangential terms alone, large; and a radial term of a thousand with the whole image
    // fitted in.
    const auto distortion = [lens](std::vector<double> values) {
        return [lens, values](CameraModel &camera, StereoRig &rig) {
            lens(camera, rig).distortion = cv::Mat(values, true);
        };
    };
    variants.push_back({cameraID + " tangential only, p1 = 3", entry, distortion({0, 0, 3, 0, 0}), Expected::A_LINE});
    variants.push_back({cameraID + " tangential only, p2 = 3", entry, distortion({0, 0, 0, 3, 0}), Expected::A_LINE});
    variants.push_back(
        {cameraID + " tangential only, p1 = p2 = -3", entry, distortion({0, 0, -3, -3, 0}), Expected::A_LINE});
    variants.push_back(
        {cameraID + " k1 = 1000 with the whole image fitted", entry, coefficient(0, 1000.0), Expected::A_LINE, 1.0f});
    return variants;
}

// The events of each pixel of the area, the share of the area they say landed, and what a started module made of
// them, are compared for one stream by these.
struct Stream {
    std::string input;
    std::string output;
    // How the lines about it name its pixels.
    std::string pixels;
    bool events;
};

// How a start ended, over a generator's cases.
struct Outcomes {
    size_t refusedByLanding = 0;
    size_t refusedByEntries = 0;
    size_t warned = 0;
    size_t sound = 0;
    // Warned or refused for the pixels that land where their light does not come from.
    size_t misplacing = 0;
};

// What a line says after the share of pixels that land where their light comes from.
const std::string MISPLACING = " where their light comes from";

// How far the share of pixels that land where their light comes from, counted on the image library's positions of
// every pixel, may lie from the share a line gives (rounded down to a tenth of a percent).
constexpr double RETURN_SHARE_TOLERANCE = 0.002;

class LensCoverageTest : public ek::test::GeometryModuleTest {
protected:
    // The warnings about the stream's pixels.
    std::vector<std::string> warningsAbout(const Stream &stream) const {
        std::vector<std::string> found;
        for (const std::string &warning : module->messages(logLevel::WARNING)) {
            if (warning.find("pixels of " + stream.pixels + " ") != std::string::npos) {
                found.push_back(warning);
            }
        }
        return found;
    }

    // A share a line gives, from 0 to 1, found by `pattern`.
    static std::optional<double> shareIn(const std::string &line, const std::regex &pattern) {
        std::smatch match;
        if (!std::regex_search(line, match, pattern)) {
            return std::nullopt;
        }
        return std::stod(match[1].str()) / 100.0;
    }

    // The share a warning gives, from 0 to 1.
    static std::optional<double> warnedShare(const std::string &warning) {
        static const std::regex ONLY("only ([0-9.e+-]+) % of the ");
        return shareIn(warning, ONLY);
    }

    // The share of the area reached that a line gives beside the share of pixels that land where their light comes
    // from.
    static std::optional<double> reachedShare(const std::string &line) {
        static const std::regex REACHED(": ([0-9.e+-]+) % land in it, ");
        return shareIn(line, REACHED);
    }

    // Started with the calibration of `variant`: something comes out of every stream; the share of the area it came
    // from, or the share of the camera's pixels that land where their light comes from (`returning(i)` for stream i,
    // counted on the image library's table of the same view), whichever is worse, is said in one warning, which names
    // the entry changed, exactly when it is less than half. Refused: the line names the entry changed, and says the
    // share when it is the result that was refused. Never the image library's text alone.
    void expectNoSilentLoss(const Variant &variant, const std::vector<Stream> &streams, Outcomes &outcomes,
                            const std::function<double(size_t)> &returning) {
        module->node().put<FLOAT>("fitMorePixels", variant.fitMorePixels);
        const bool started = module->start();
        for (const logLevel level : {logLevel::ERROR, logLevel::WARNING}) {
            for (const std::string &message : module->messages(level)) {
                EXPECT_EQ(message.find("OpenCV("), std::string::npos) << message;
            }
        }
        if (!started) {
            const std::string reason = module->lastProblem();
            EXPECT_NE(reason.find(" cannot be used: "), std::string::npos) << reason;
            EXPECT_NE(reason.find(variant.entry), std::string::npos) << reason;
            EXPECT_NE(variant.expected, Expected::NO_LINE) << reason;
            if (reason.find("none of the ") != std::string::npos) {
                EXPECT_NE(reason.find("pixels of "), std::string::npos) << reason;
                EXPECT_NE(reason.find(" (0 %)"), std::string::npos) << reason;
                outcomes.refusedByLanding++;
                outcomes.misplacing += reason.find(MISPLACING + " (0 %): ") != std::string::npos ? 1U : 0U;
            } else {
                outcomes.refusedByEntries++;
            }
            return;
        }
        // The first cycle loads the file again, as every option change does: it warns no more.
        module->step();
        bool warned = false;
        bool misplacing = false;
        for (size_t i = 0; i < streams.size(); i++) {
            const Stream &stream = streams[i];
            SCOPED_TRACE(stream.input);
            const std::vector<std::string> warnings = warningsAbout(stream);
            EXPECT_LE(warnings.size(), 1U) << testing::PrintToString(warnings);
            const std::optional<double> share = warnings.empty() ? std::nullopt : warnedShare(warnings[0]);
            const std::string said = warnings.empty() ? std::string() : warnings[0];
            const bool byReturn = said.find(MISPLACING + ": ") != std::string::npos;
            if (!warnings.empty()) {
                ASSERT_TRUE(share.has_value()) << said;
                EXPECT_GT(*share, 0.0) << said;
                EXPECT_LT(*share, 0.5) << said;
                EXPECT_NE(said.find(variant.entry), std::string::npos) << said;
                warned = true;
                misplacing = misplacing || byReturn;
            }
            // Where the events of the camera's pixels land, counted apart: said when it is the worse.
            const double returned = returning(i);
            if (byReturn) {
                EXPECT_NEAR(*share, returned, RETURN_SHARE_TOLERANCE) << said;
            } else {
                EXPECT_GE(returned, share.value_or(0.5) - RETURN_SHARE_TOLERANCE) << said;
            }
            if (stream.events) {
                module->feed(stream.input, ek::EventPacket{ek::test::eventOnEveryPixel(AREA)});
                module->step();
                const std::set<std::pair<int16_t, int16_t>> reached =
                    reachedPixels(module->committed<ek::EventPacket>(stream.output));
                EXPECT_GT(reached.size(), 0U);
                // The events of a pixel each: the share of the image they reach is the table's.
                const double landed = static_cast<double>(reached.size()) / AREA_PIXELS;
                const std::optional<double> reachedSaid = byReturn ? reachedShare(said) : share;
                EXPECT_TRUE(share.has_value() || landed >= 0.5) << landed;
                EXPECT_TRUE(!share.has_value() || byReturn || landed < 0.5) << landed;
                if (reachedSaid) {
                    EXPECT_NEAR(*reachedSaid, landed, std::max(0.001, landed * 0.02)) << said;
                }
            } else {
                module->feed(stream.input, ek::test::frameOf(cv::Mat(AREA, CV_8UC1, cv::Scalar(255))));
                module->step();
                const auto frames = module->committed<Frame>(stream.output);
                ASSERT_EQ(frames.size(), 1U);
                EXPECT_GT(cv::countNonZero(frames[0]->image), 0);
            }
        }
        EXPECT_TRUE(warned || variant.expected != Expected::A_LINE)
            << "a lens that crowds the image or folds over loaded in silence";
        EXPECT_TRUE(variant.expected != Expected::NO_LINE || module->messages(logLevel::WARNING).empty())
            << testing::PrintToString(module->messages(logLevel::WARNING));
        (warned ? outcomes.warned : outcomes.sound)++;
        outcomes.misplacing += misplacing ? 1U : 0U;
        module->stop();
    }

    void useFile(const fs::path &path) { module->node().put<STRING>("calibrationFile", path.string()); }

    // Every outcome was reached: the generator goes through each of them.
    static void expectEveryOutcome(const Outcomes &outcomes) {
        EXPECT_GT(outcomes.refusedByLanding, 0U);
        EXPECT_GT(outcomes.refusedByEntries, 0U);
        EXPECT_GT(outcomes.warned, 0U);
        EXPECT_GT(outcomes.sound, 0U);
        EXPECT_GT(outcomes.misplacing, 0U);
    }

    // Each coefficient of a camera's lens scaled, through the undistortion of its events and frames.
    void expectScaledUndistortionsNeverLoseEverythingSilently(bool fisheye) {
        const std::vector<Stream> streams{{"events", "undistortedEvents", "the events input", true},
                                          {"frames", "undistortedFrames", "the frames input", false}};
        Outcomes outcomes;
        const auto lens = [](CameraModel &camera, StereoRig &) -> CameraModel & { return camera; };
        for (const Variant &variant : lensVariants("camera", lens, fisheye ? 4 : 5)) {
            SCOPED_TRACE(variant.name);
            CameraModel camera = fisheye ? ek::test::fisheyeCamera(AREA) : ek::test::pinholeCamera(AREA);
            StereoRig unused;
            variant.apply(camera, unused);
            load("undistort", EK_UNDISTORT_MODULE);
            ek::test::describeCamera(module->connectInput("events"), AREA, "camera");
            ek::test::describeCamera(module->connectInput("frames"), AREA, "camera");
            const fs::path path = directory.path() / "camera.xml";
            ek::test::writeCameraFile(path, "camera", camera);
            useFile(path);
            // Both inputs are of one size: one view.
            expectNoSilentLoss(variant, streams, outcomes, [&](size_t) {
                const double alpha = variant.fitMorePixels;
                return ek::test::returningShare(ek::test::referenceUndistortPositions(camera, alpha, AREA), camera,
                                                NO_ROTATION,
                                                ek::test::referenceUndistortProjection(camera, alpha, AREA));
            });
        }
        expectEveryOutcome(outcomes);
    }

    // Which rectification a generator's variants go through.
    enum class Rectified { EVENTS, FRAMES, BY_TURNS };

    // Each coefficient of the lenses of `cameras`, each angle of the rotation and each element of the translation of
    // a stereo rig of pinhole or fisheye lenses scaled, through the rectification of its events, of its frames, or of
    // each in turn.
    void expectScaledStereoCalibrationsNeverLoseEverythingSilently(Rectified rectified, bool fisheye,
                                                                   std::initializer_list<int> cameras) {
        std::vector<Variant> variants;
        for (const int camera : cameras) {
            const auto lens = [camera](CameraModel &, StereoRig &rig) -> CameraModel & { return rig.cameras[camera]; };
            const std::vector<Variant> more = lensVariants(camera == 0 ? "left" : "right", lens, fisheye ? 4 : 5);
            variants.insert(variants.end(), more.begin(), more.end());
        }
        for (const double factor : FACTORS) {
            for (int i = 0; i < 3; i++) {
                // Turned about an axis by the angle scaled: a rotation still.
                variants.push_back({fmt::format("rotation vector element {:d} x {}", i, factor), "'R'",
                                    [=](CameraModel &, StereoRig &rig) {
                                        cv::Mat vector;
                                        cv::Rodrigues(rig.rotation, vector);
                                        scale(vector, i, factor);
                                        cv::Rodrigues(vector, rig.rotation);
                                    }});
                variants.push_back({fmt::format("translation element {:d} x {}", i, factor), "'T'",
                                    [=](CameraModel &, StereoRig &rig) { scale(rig.translation, i, factor); }});
            }
        }
        Outcomes outcomes;
        for (size_t turn = 0; turn < variants.size(); turn++) {
            const Variant &variant = variants[turn];
            SCOPED_TRACE(variant.name);
            const bool events = rectified == Rectified::EVENTS || (rectified == Rectified::BY_TURNS && turn % 2 == 0);
            const std::vector<Stream> streams{
                {"camera0", "rectifiedCamera0", "camera left", events},
                {"camera1", "rectifiedCamera1", "camera right", events},
            };
            StereoRig rig = fisheye ? ek::test::fisheyeStereoRig(AREA) : ek::test::stereoRig(AREA);
            CameraModel unused;
            variant.apply(unused, rig);
            load("stereo", events ? EK_STEREO_RECTIFICATION_EVENTS_MODULE : EK_STEREO_RECTIFICATION_FRAMES_MODULE);
            ek::test::describeCamera(module->connectInput("camera0"), AREA, "left");
            ek::test::describeCamera(module->connectInput("camera1"), AREA, "right");
            const fs::path path = directory.path() / "stereo.xml";
            ek::test::writeStereoFile(path, {"left", "right"}, rig);
            useFile(path);
            expectNoSilentLoss(variant, streams, outcomes, [&](size_t camera) {
                const ek::test::ReferenceRectification reference =
                    ek::test::referenceRectification(rig, variant.fitMorePixels);
                const int index = static_cast<int>(camera);
                return ek::test::returningShare(ek::test::referenceRectifiedPositions(rig, reference, index),
                                                rig.cameras[camera], reference.rotations[camera],
                                                reference.projections[camera]);
            });
        }
        expectEveryOutcome(outcomes);
    }

    ek::test::TemporaryDirectory directory{"lens-coverage"};
};

TEST_F(LensCoverageTest, ScaledPinholeCalibrationsNeverLoseEverythingSilently) {
    expectScaledUndistortionsNeverLoseEverythingSilently(false);
}

TEST_F(LensCoverageTest, ScaledFisheyeCalibrationsNeverLoseEverythingSilently) {
    expectScaledUndistortionsNeverLoseEverythingSilently(true);
}

TEST_F(LensCoverageTest, ScaledStereoCalibrationsNeverLoseAllEventsSilently) {
    expectScaledStereoCalibrationsNeverLoseEverythingSilently(Rectified::EVENTS, false, {0, 1});
}

TEST_F(LensCoverageTest, ScaledStereoCalibrationsNeverLoseAllFramesSilently) {
    expectScaledStereoCalibrationsNeverLoseEverythingSilently(Rectified::FRAMES, false, {0, 1});
}

// What the fisheye model changes is the rectification both modules share; how a table or maps are measured, the
// pinhole rigs above and the fisheye undistortion go through for each. So a fisheye rig's left lens stands for both
// lenses, and its variants go through the events and the frames modules in turn.
TEST_F(LensCoverageTest, ScaledFisheyeStereoCalibrationsNeverLoseEventsOrFramesSilently) {
    expectScaledStereoCalibrationsNeverLoseEverythingSilently(Rectified::BY_TURNS, true, {0});
}

TEST(LandingShareTest, PercentagesNeverReachTheThresholdOrZeroByRounding) {
    const std::vector<std::pair<double, std::string>> cases{
        {1.0, "100.0 %"},   {0.5, "50.0 %"},       {0.49999, "49.9 %"}, {0.123456, "12.3 %"},
        {0.0099, "0.99 %"}, {1.44e-5, "0.0014 %"}, {0.0, "0 %"},
    };
    for (const auto &[share, text] : cases) {
        EXPECT_EQ(ek::calibration::percentage(share), text) << share;
    }
}

// The lenses that describe no camera: each refused with the line that names the file, the entries and the share
// (or, for a camera matrix that is no camera matrix, what it holds), which stays the last line shown.
TEST_F(LensCoverageTest, LensesThatShowNothingAreRefusedNamingFileEntriesAndShare) {
    const auto column = [](std::initializer_list<double> values) { return cv::Mat(std::vector<double>(values), true); };
    const CameraModel pinhole = ek::test::pinholeCamera(AREA);
    const CameraModel fisheye = ek::test::fisheyeCamera(AREA);
    struct Case {
        const char *name;
        CameraModel camera;
        bool oldStyle;
        // After "{subject} in file {path} cannot be used: ".
        std::string subject;
        std::string reason;
    };
    const std::string newEntries = "with 'camera/camera_matrix' and 'camera/distortion_coefficients'";
    const std::string none = ", none of the 96 x 72 pixels of the events input land in the undistorted image (0 %).";
    cv::Mat lastRowZero = pinhole.cameraMatrix.clone();
    lastRowZero.at<double>(2, 2) = 0.0;
    cv::Mat skewed = pinhole.cameraMatrix.clone();
    skewed.at<double>(0, 1) = 1e9;
    const std::vector<Case> cases{
        {"radial distortion of a million",
         {pinhole.cameraMatrix, column({1e6, 0, 0, 0, 0}), AREA, false},
         false,
         "Calibration data for camera camera",
         newEntries + none},
        {"tangential distortion of a million in an older file",
         {pinhole.cameraMatrix, column({0, 0, 1e6, 0, 0}), AREA, false},
         true,
         "Calibration data",
         "with 'camera_matrix' and 'distortion_coefficients'" + none},
        {"fisheye distortion of a million",
         {fisheye.cameraMatrix, column({1e6, 0, 0, 0}), AREA, true},
         false,
         "Calibration data for camera camera",
         newEntries + " (fisheye model)" + none},
        // The row of the principal point keeps its pixels in one place, where the lens sends none of their light.
        {"skew of a billion",
         {skewed, pinhole.distortion, AREA, false},
         false,
         "Calibration data for camera camera",
         newEntries + ", none of the 96 x 72 pixels of the events input land in the undistorted image where their "
                      "light comes from (0 %): 0.029 % land in it, but for all of them the corrected position, mapped "
                      "back through the lens, does not return to the pixel."},
        {"camera matrix without its last row",
         {lastRowZero, pinhole.distortion, AREA, false},
         false,
         "Calibration data for camera camera",
         "'camera/camera_matrix': expected 0, 0 and 1 in row 3, found 0, 0 and 0."},
    };
    for (const Case &test : cases) {
        SCOPED_TRACE(test.name);
        load("undistort", EK_UNDISTORT_MODULE);
        ek::test::describeCamera(module->connectInput("events"), AREA, "camera");
        const fs::path path = directory.path() / "camera.xml";
        if (test.oldStyle) {
            ek::test::writeOldStyleFile(path, test.camera);
        } else {
            ek::test::writeCameraFile(path, "camera", test.camera);
        }
        useFile(path);
        EXPECT_FALSE(module->start());
        EXPECT_EQ(module->lastProblem(),
                  test.subject + " in file " + path.string() + " cannot be used: " + test.reason);
        EXPECT_TRUE(module->recorded(logLevel::DEBUG, "Could not load calibration data."));
    }
}

// A calibration that loses most of the area warns once with the share, which is what comes out, and names the
// entries; reloading it says nothing again, a sound one in between silences it, and loading it again warns again.
TEST_F(LensCoverageTest, MostlyLostAreaWarnsOnceWithTheShare) {
    load("undistort", EK_UNDISTORT_MODULE);
    ek::test::describeCamera(module->connectInput("events"), AREA, "camera");
    const fs::path path = directory.path() / "camera.xml";
    CameraModel wide = ek::test::pinholeCamera(AREA);
    wide.distortion *= -100.0;
    ek::test::writeCameraFile(path, "camera", wide);
    useFile(path);
    ASSERT_TRUE(module->start());
    module->feed("events", ek::EventPacket{ek::test::eventOnEveryPixel(AREA)});
    module->step();
    const size_t out = reachedPixels(module->committed<ek::EventPacket>("undistortedEvents")).size();
    ASSERT_GT(out, 0U);
    const std::vector<std::string> warnings = module->messages(logLevel::WARNING);
    ASSERT_EQ(warnings.size(), 1U) << testing::PrintToString(warnings);
    const std::string prefix = "Calibration data for camera camera in file " + path.string() +
                               ": with 'camera/camera_matrix' and 'camera/distortion_coefficients', only ";
    EXPECT_TRUE(warnings[0].starts_with(prefix)) << warnings[0];
    EXPECT_TRUE(warnings[0].ends_with(" % of the 96 x 72 pixels of the events input land in the undistorted image; "
                                      "the events of the other pixels are dropped."))
        << warnings[0];
    const std::optional<double> share = warnedShare(warnings[0]);
    ASSERT_TRUE(share.has_value());
    EXPECT_NEAR(*share, static_cast<double>(out) / AREA_PIXELS, 0.0001);

    const auto reload = [&] {
        module->node().put<STRING>("logLevel", "DEBUG");
        module->step();
        module->node().put<STRING>("logLevel", "INFO");
        module->step();
        EXPECT_TRUE(module->isRunning());
    };
    reload();
    EXPECT_EQ(module->messages(logLevel::WARNING).size(), 1U);
    ek::test::writeCameraFile(path, "camera", ek::test::pinholeCamera(AREA));
    reload();
    EXPECT_EQ(module->messages(logLevel::WARNING).size(), 1U);
    ek::test::writeCameraFile(path, "camera", wide);
    reload();
    EXPECT_EQ(module->messages(logLevel::WARNING), std::vector<std::string>(2, warnings[0]));
}

// In a stereo file the line names what makes the view lose its pixels: a camera's lens that alone shows little, the
// geometry between two sound lenses, or the two lenses when neither alone is at fault but together they are.
TEST_F(LensCoverageTest, StereoLinesNameWhatLosesTheView) {
    struct Case {
        const char *name;
        const char *module;
        std::function<void(StereoRig &)> change;
        std::string subject;
        std::string entries;
    };
    const std::vector<Case> cases{
        {"the right lens's principal point far beside its image", EK_STEREO_RECTIFICATION_FRAMES_MODULE,
         [](StereoRig &rig) { rig.cameras[1].cameraMatrix.at<double>(0, 2) *= 10.0; },
         "Calibration data for camera right", "'right/camera_matrix' and 'right/distortion_coefficients'"},
        {"turned by a radian", EK_STEREO_RECTIFICATION_EVENTS_MODULE,
         [](StereoRig &rig) { cv::Rodrigues(cv::Mat(cv::Vec3d(0.0, 1.0, 0.0)), rig.rotation); },
         "Stereo calibration data", "'R' and 'T'"},
        {"focal lengths ten times apart", EK_STEREO_RECTIFICATION_EVENTS_MODULE,
         [](StereoRig &rig) {
             rig.cameras[0].cameraMatrix.at<double>(0, 0) *= 10.0;
             rig.cameras[0].cameraMatrix.at<double>(1, 1) *= 10.0;
         },
         "Stereo calibration data",
         "'left/camera_matrix', 'left/distortion_coefficients', 'right/camera_matrix' and "
         "'right/distortion_coefficients'"},
    };
    for (const Case &test : cases) {
        SCOPED_TRACE(test.name);
        load("stereo", test.module);
        ek::test::describeCamera(module->connectInput("camera0"), AREA, "left");
        ek::test::describeCamera(module->connectInput("camera1"), AREA, "right");
        StereoRig rig = ek::test::stereoRig(AREA);
        test.change(rig);
        const fs::path path = directory.path() / "stereo.xml";
        ek::test::writeStereoFile(path, {"left", "right"}, rig);
        useFile(path);
        const bool started = module->start();
        ASSERT_FALSE(module->lastProblem().empty());
        const std::string line = module->lastProblem();
        EXPECT_TRUE(line.starts_with(test.subject + " in file " + path.string() +
                                     (started ? ": with " : " cannot be used: with ") + test.entries + ", "))
            << line;
        EXPECT_NE(line.find(" of the 96 x 72 pixels of camera "), std::string::npos) << line;
    }
}

} // namespace
