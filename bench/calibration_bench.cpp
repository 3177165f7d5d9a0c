// The lens calibration module at 640x480 on one core, run through the module harness: one BGR frame of a chessboard
// per iteration (grey conversion, detection, preview, send), against a bare cv::findChessboardCorners with the same
// flags on the grey versions of the same frames in the same run. The same for a stereo pair: one BGR frame per camera
// per iteration (pairing, both searched and shown) against two bare detections, and a burst of 100 queued frames per
// camera, of which a cycle still searches one pair; the pair also against the least work a cycle must do (two grey
// conversions, detections, grey previews with their corners drawn). Also the preview's coverage highlight when a view
// is collected, and the time of one pinhole calibration over 30 views. The views are rendered by the calibration
// tests' fixture.

#include "calibration_fixture.hpp"
#include "calibration_steps.hpp"
#include "module_harness.hpp"
#include "summary_reporter.hpp"

#include <ek-processing/data/frame.hpp>

#include <benchmark/benchmark.h>
#include <opencv2/calib3d.hpp>
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include <array>
#include <cstdio>
#include <string>
#include <vector>

namespace {

using namespace ek::lens_calibration;

const cv::Size FRAME_SIZE(640, 480);
constexpr int FRAME_VIEWS = 8;
constexpr int CALIBRATION_VIEWS = 30;
constexpr int COVERAGE_VIEWS = 31;

const ek::test::Lens &benchLens() {
    static const ek::test::Lens lens = [] {
        ek::test::Lens made = ek::test::idealLens(FRAME_SIZE, 500, 500, 320, 240);
        made.distortion = (cv::Mat_<double>(5, 1) << -0.1, 0.02, 0.0, 0.0, 0.0);
        return made;
    }();
    return lens;
}

// The detection flags of the module for the pinhole model, and its board of 8 x 5 inner corners.
constexpr int DETECTION_FLAGS =
    cv::CALIB_CB_ADAPTIVE_THRESH | cv::CALIB_CB_NORMALIZE_IMAGE | cv::CALIB_CB_FILTER_QUADS | cv::CALIB_CB_FAST_CHECK;
const cv::Size CORNERS(8, 5);

cv::Mat bgrOf(const cv::Mat &grey) {
    cv::Mat bgr;
    cv::cvtColor(grey, bgr, cv::COLOR_GRAY2BGR);
    return bgr;
}

const std::vector<cv::Mat> &greyViews() {
    static const std::vector<cv::Mat> views = ek::test::chessboardViews(benchLens(), cv::Size(9, 6), FRAME_VIEWS, 3);
    return views;
}

const std::vector<cv::Mat> &bgrViews() {
    static const std::vector<cv::Mat> views = [] {
        std::vector<cv::Mat> made;
        for (const cv::Mat &grey : greyViews()) {
            made.push_back(bgrOf(grey));
        }
        return made;
    }();
    return views;
}

void findChessboardBaseline(benchmark::State &state) {
    std::vector<cv::Point2f> corners;
    size_t view = 0;
    for (auto _ : state) {
        const bool found = cv::findChessboardCorners(greyViews()[view], CORNERS, corners, DETECTION_FLAGS);
        benchmark::DoNotOptimize(found);
        view = (view + 1) % greyViews().size();
    }
}

const std::vector<std::array<cv::Mat, 2>> &greyPairs() {
    static const std::vector<std::array<cv::Mat, 2>> pairs =
        ek::test::stereoChessboardViews(ek::test::stereoLenses(FRAME_SIZE, FRAME_SIZE), cv::Size(9, 6), FRAME_VIEWS, 5);
    return pairs;
}

const std::vector<std::array<cv::Mat, 2>> &bgrPairs() {
    static const std::vector<std::array<cv::Mat, 2>> pairs = [] {
        std::vector<std::array<cv::Mat, 2>> made;
        for (const std::array<cv::Mat, 2> &grey : greyPairs()) {
            made.push_back({bgrOf(grey[0]), bgrOf(grey[1])});
        }
        return made;
    }();
    return pairs;
}

void twoFindChessboardBaseline(benchmark::State &state) {
    std::vector<cv::Point2f> corners;
    size_t view = 0;
    for (auto _ : state) {
        for (const cv::Mat &grey : greyPairs()[view]) {
            const bool found = cv::findChessboardCorners(grey, CORNERS, corners, DETECTION_FLAGS);
            benchmark::DoNotOptimize(found);
        }
        view = (view + 1) % greyPairs().size();
    }
}

// The least a module cycle does for a BGR pair besides the detections: each frame to grey, searched, the grey preview
// and its corners drawn.
void twoFindWithPreviewFloor(benchmark::State &state) {
    std::vector<cv::Point2f> corners;
    cv::Mat grey;
    cv::Mat preview;
    size_t view = 0;
    for (auto _ : state) {
        for (const cv::Mat &bgr : bgrPairs()[view]) {
            cv::cvtColor(bgr, grey, cv::COLOR_BGR2GRAY);
            const bool found = cv::findChessboardCorners(grey, CORNERS, corners, DETECTION_FLAGS);
            cv::cvtColor(grey, preview, cv::COLOR_GRAY2BGR);
            cv::drawChessboardCorners(preview, CORNERS, corners, found);
            benchmark::DoNotOptimize(preview.data);
        }
        view = (view + 1) % bgrPairs().size();
    }
}

void describeCamera(ek::test::ModuleHarness &module, const std::string &input, const std::string &source) {
    const ek::Config::Node info = module.connectInput(input);
    info.create<ek::Config::INT>("sizeX", FRAME_SIZE.width, {FRAME_SIZE.width, FRAME_SIZE.width}, ek::Config::READ_ONLY,
                                 "Width.");
    info.create<ek::Config::INT>("sizeY", FRAME_SIZE.height, {FRAME_SIZE.height, FRAME_SIZE.height},
                                 ek::Config::READ_ONLY, "Height.");
    info.create<ek::Config::STRING>("source", source, {0, 8192}, ek::Config::READ_ONLY, "Origin.");
}

// Every cycle `burst` frames per camera of one view pair, the same time in both cameras; a pair is searched each
// cycle (the newest but one, whose partner shows no nearer frame follows).
void stereoModule(benchmark::State &state, int burst) {
    ek::test::ModuleHarness module("benchStereoCalibration", EK_CALIBRATION_MODULE);
    describeCamera(module, "input1", "Left");
    describeCamera(module, "input2", "Right");
    // A pair now and then, as while collecting, but never enough for a review, which would wait for a user.
    module.node().put<ek::Config::INT>("consecDetects", 40);
    module.node().put<ek::Config::INT>("minDetections", 100);
    if (!module.start()) {
        state.SkipWithError("the module did not start");
        return;
    }
    ek::Frame frame;
    size_t view = 0;
    size_t cycles = 0;
    size_t previews = 0;
    for (auto _ : state) {
        for (int i = 0; i < burst; i++) {
            frame.timestamp++;
            for (size_t c = 0; c < 2; c++) {
                frame.image = bgrPairs()[view][c];
                module.feed(c == 0 ? "input1" : "input2", frame);
            }
        }
        module.step();
        cycles++;
        previews += module.committedPackets("calibrated2").size();
        module.clearCommitted();
        view = (view + 1) % bgrPairs().size();
    }
    if (!module.isRunning()) {
        state.SkipWithError("the module stopped");
    } else if (previews > cycles || previews + 1 < cycles) {
        // The first cycle finds a pair only in a burst, where the frames after it show that no nearer partner follows.
        state.SkipWithError("a cycle did not search exactly one pair");
    }
}

void stereoCalibrationModule(benchmark::State &state) {
    stereoModule(state, 1);
}

void stereoCalibrationBurst(benchmark::State &state) {
    stereoModule(state, 100);
}

void calibrationModule(benchmark::State &state) {
    ek::test::ModuleHarness module("benchCalibration", EK_CALIBRATION_MODULE);
    const ek::Config::Node info = module.connectInput("input1");
    info.create<ek::Config::INT>("sizeX", FRAME_SIZE.width, {FRAME_SIZE.width, FRAME_SIZE.width}, ek::Config::READ_ONLY,
                                 "Width.");
    info.create<ek::Config::INT>("sizeY", FRAME_SIZE.height, {FRAME_SIZE.height, FRAME_SIZE.height},
                                 ek::Config::READ_ONLY, "Height.");
    info.create<ek::Config::STRING>("source", "Bench", {0, 8192}, ek::Config::READ_ONLY, "Origin.");
    // A view now and then, as while collecting, but never enough for a review, which would wait for a user.
    module.node().put<ek::Config::INT>("consecDetects", 40);
    module.node().put<ek::Config::INT>("minDetections", 100);
    if (!module.start()) {
        state.SkipWithError("the module did not start");
        return;
    }
    ek::Frame frame;
    size_t view = 0;
    for (auto _ : state) {
        frame.timestamp++;
        frame.image = bgrViews()[view];
        module.feed("input1", frame);
        module.step();
        module.clearCommitted();
        view = (view + 1) % bgrViews().size();
    }
    if (!module.isRunning()) {
        state.SkipWithError("the module stopped");
    }
}

void calibrationOver30Views(benchmark::State &state) {
    static const CalibrationViews views = [] {
        CalibrationViews made;
        made.imageSize = FRAME_SIZE;
        for (const cv::Mat &view : ek::test::chessboardViews(benchLens(), cv::Size(9, 6), CALIBRATION_VIEWS, 30)) {
            std::vector<cv::Point2f> points;
            if (findPattern(view, CalibrationPattern::CHESSBOARD, CORNERS, false, points)) {
                made.imagePoints.push_back(points);
                made.objectPoints.push_back(objectPoints(CalibrationPattern::CHESSBOARD, CORNERS, 30.0f));
            }
        }
        return made;
    }();
    if (views.imagePoints.size() != static_cast<size_t>(CALIBRATION_VIEWS)) {
        state.SkipWithError("a view was not detected");
        return;
    }
    for (auto _ : state) {
        const CalibrationResult result =
            calibrateViews(views, false, cv::Mat::eye(3, 3, CV_64F), cv::Mat::zeros(8, 1, CV_64F));
        benchmark::DoNotOptimize(result.rmsError);
    }
}

// The coverage highlight of the preview when a 31st view is collected: counted afresh over all views, against the
// 31st counted onto the highlight of the first 30.
const std::vector<std::vector<cv::Point2f>> &coverageViews() {
    static const std::vector<std::vector<cv::Point2f>> views = [] {
        std::vector<std::vector<cv::Point2f>> made;
        for (const cv::Mat &view : ek::test::chessboardViews(benchLens(), cv::Size(9, 6), COVERAGE_VIEWS, 31)) {
            std::vector<cv::Point2f> points;
            if (findPattern(view, CalibrationPattern::CHESSBOARD, CORNERS, false, points)) {
                made.push_back(points);
            }
        }
        return made;
    }();
    return views;
}

void coverageOverAllViews(benchmark::State &state) {
    if (coverageViews().size() != static_cast<size_t>(COVERAGE_VIEWS)) {
        state.SkipWithError("a view was not detected");
        return;
    }
    for (auto _ : state) {
        CoverageHighlight highlight;
        highlight.build(coverageViews(), FRAME_SIZE.width / 20, FRAME_SIZE);
        benchmark::DoNotOptimize(highlight);
    }
}

void coverageOneMoreView(benchmark::State &state) {
    if (coverageViews().size() != static_cast<size_t>(COVERAGE_VIEWS)) {
        state.SkipWithError("a view was not detected");
        return;
    }
    const std::vector<std::vector<cv::Point2f>> earlier(coverageViews().begin(), coverageViews().end() - 1);
    CoverageHighlight built;
    built.build(earlier, FRAME_SIZE.width / 20, FRAME_SIZE);
    for (auto _ : state) {
        state.PauseTiming();
        CoverageHighlight highlight = built;
        state.ResumeTiming();
        highlight.build(coverageViews(), FRAME_SIZE.width / 20, FRAME_SIZE);
        benchmark::DoNotOptimize(highlight);
    }
}

void withMinimum(benchmark::internal::Benchmark *benchmark) {
    benchmark->Unit(benchmark::kMillisecond)
        ->Repetitions(5)
        ->ComputeStatistics("min", ek::bench::minimum)
        ->ReportAggregatesOnly(true);
}

} // namespace

BENCHMARK(findChessboardBaseline)->Apply(withMinimum);
BENCHMARK(calibrationModule)->Apply(withMinimum);
BENCHMARK(twoFindChessboardBaseline)->Apply(withMinimum);
BENCHMARK(twoFindWithPreviewFloor)->Apply(withMinimum);
BENCHMARK(stereoCalibrationModule)->Apply(withMinimum);
BENCHMARK(stereoCalibrationBurst)->Apply(withMinimum);
BENCHMARK(coverageOverAllViews)->Apply(withMinimum);
BENCHMARK(coverageOneMoreView)->Apply(withMinimum);
BENCHMARK(calibrationOver30Views)->Unit(benchmark::kMillisecond)->Repetitions(3)->ReportAggregatesOnly(true);

namespace {

void printSummary(const ek::bench::SummaryReporter &reporter) {
    const double module = reporter.get("calibrationModule");
    const double bare = reporter.get("findChessboardBaseline");
    if (module > 0.0 && bare > 0.0) {
        std::printf("calibrationModule 640x480: %.1f frames/s, %.2fx the rate of a bare cv::findChessboardCorners "
                    "(%.1f frames/s; target >= 0.7)\n",
                    1e9 / module, ek::bench::relativeRate(module, bare), 1e9 / bare);
    }
    const double stereo = reporter.get("stereoCalibrationModule");
    const double twoBare = reporter.get("twoFindChessboardBaseline");
    if (stereo > 0.0 && twoBare > 0.0) {
        std::printf("stereoCalibrationModule 640x480: %.1f pairs/s, %.2fx the rate of two bare "
                    "cv::findChessboardCorners (%.1f pairs/s; target >= 0.7)\n",
                    1e9 / stereo, ek::bench::relativeRate(stereo, twoBare), 1e9 / twoBare);
    }
    const double floor = reporter.get("twoFindWithPreviewFloor");
    if (stereo > 0.0 && twoBare > 0.0 && floor > 0.0) {
        std::printf("two detections with grey conversion, preview and corners drawn: %.1f pairs/s, %.2fx the rate of "
                    "two bare detections; the module runs at %.2fx its rate\n",
                    1e9 / floor, ek::bench::relativeRate(floor, twoBare), ek::bench::relativeRate(stereo, floor));
    }
    const double burst = reporter.get("stereoCalibrationBurst");
    if (burst > 0.0 && stereo > 0.0) {
        std::printf("a cycle with 100 queued frames per camera: %.2f ms, %.2fx the time of a cycle with one "
                    "(one pair searched either way)\n",
                    burst / 1e6, burst / stereo);
    }
    const double allViews = reporter.get("coverageOverAllViews");
    const double oneMore = reporter.get("coverageOneMoreView");
    if (allViews > 0.0 && oneMore > 0.0) {
        std::printf("coverage highlight when view %d is collected: %.2f ms counting one more view, %.2f ms counting "
                    "all views (%.1fx)\n",
                    COVERAGE_VIEWS, oneMore / 1e6, allViews / 1e6, allViews / oneMore);
    }
    const double calibration = reporter.get("calibrationOver30Views");
    if (calibration > 0.0) {
        std::printf("one pinhole calibration over %d views: %.1f ms\n", CALIBRATION_VIEWS, calibration / 1e6);
    }
}

} // namespace

int main(int argc, char **argv) {
    return ek::bench::runBenchmarks(argc, argv, &printSummary, [] {
        // One core, for the module and the baseline alike.
        cv::setNumThreads(1);
        return true;
    });
}
