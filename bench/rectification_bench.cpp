// Undistortion and stereo rectification at 640x480 on one core. Events: packets moved through the undistortion
// table of a strongly distorting lens, against a pass-through that appends every event of the same packets to an
// output vector. Frames: the ek_undistort and ek_stereo_rectification_frames modules run through the module harness,
// against a bare cv::remap with the same maps on the same frames. Reload: one configuration pass of ek_undistort
// with both inputs connected, which reads the file and builds the table and the maps. Round trip: the measure of
// whether each pixel's corrected position maps back to it that every load makes beside the event table, against
// building that table.

#include "geometry_workload.hpp"
#include "summary_reporter.hpp"

#include <ek-processing/calibration/lens_tables.hpp>
#include <ek-processing/calibration/pixel_table.hpp>
#include <ek-processing/data/event.hpp>
#include <ek-processing/data/frame.hpp>

#include <benchmark/benchmark.h>
#include <opencv2/calib3d.hpp>
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include <unistd.h>

#if defined(EK_UNDISTORT_MODULE) && defined(EK_STEREO_RECTIFICATION_FRAMES_MODULE)
#include "geometry_modules.hpp"
// Defined only when the build supplies both module macros, so the module benchmarks, their
// registrations and their summary lines come and go together. Without it printSummary prints a
// note in their place.
#define EK_BENCH_MODULES 1
#endif

namespace {

using namespace ek::bench::geometry;

const cv::Size SIZE(WIDTH, HEIGHT);

// The one lens behind the tables, the maps and the calibration files, so module and baseline
// figures describe the same correction. The coefficients are in OpenCV's order k1, k2, p1, p2, k3.
// The static is built on the first call and shared from then on.
const ek::calibration::Lens &lens() {
    static const ek::calibration::Lens made{
        (cv::Mat_<double>(3, 3) << 512.0, 0.0, 321.5, 0.0, 515.0, 238.0, 0.0, 0.0, 1.0),
        (cv::Mat_<double>(5, 1) << -0.32, 0.12, 0.001, -0.0015, -0.02), false};
    return made;
}

// As the rectifying rotation this adds no turn, so the tables and maps built with it only correct
// the lens. Copies of a cv::Mat share its pixels, so writing through a copy would change it for
// every user.
const cv::Mat &identity() {
    static const cv::Mat made = cv::Mat::eye(3, 3, CV_64F);
    return made;
}

// The table is built once, ahead of eventLoop, so the lambda holds nothing but moveEvents.
// loadEventTable measures the building.
void eventsUndistort(benchmark::State &state) {
    const ek::calibration::PixelTable table =
        ek::calibration::pixelTable(lens(), identity(), ek::calibration::newCameraMatrix(lens(), SIZE, 0.0), SIZE);
    eventLoop(state, [&](const std::vector<ek::Event> &in, std::vector<ek::Event> &out) { table.moveEvents(in, out); });
}

void loadEventTable(benchmark::State &state) {
    // Computed ahead of the loop, so only pixelTable and the release of its result are timed.
    const cv::Mat projection = ek::calibration::newCameraMatrix(lens(), SIZE, 0.0);
    for (auto _ : state) {
        const ek::calibration::PixelTable table = ek::calibration::pixelTable(lens(), identity(), projection, SIZE);
        benchmark::DoNotOptimize(&table);
    }
}

// Takes the same lens, rotation, projection and size as loadEventTable. printSummary divides one
// time by the other, so a change to the arguments here has to be made there too.
void loadRoundTrip(benchmark::State &state) {
    const cv::Mat projection = ek::calibration::newCameraMatrix(lens(), SIZE, 0.0);
    for (auto _ : state) {
        const ek::calibration::RoundTrip measured = ek::calibration::roundTrip(lens(), identity(), projection, SIZE);
        benchmark::DoNotOptimize(measured.returning);
    }
}

// The maps are made once outside the loop, which leaves the interpolation and the output's
// allocation as the measured cost.
void framesRemapBaseline(benchmark::State &state) {
    const ek::calibration::RemapMaps maps =
        ek::calibration::remapMaps(lens(), identity(), ek::calibration::newCameraMatrix(lens(), SIZE, 0.0), SIZE);
    for (auto _ : state) {
        // Declared inside the loop so that cv::remap allocates a new output in each iteration.
        // Moved outside, the buffer would be reused and the baseline would get cheaper, which
        // shifts the ratios in the summary.
        cv::Mat result;
        cv::remap(frameImage(), result, maps.first, maps.second, cv::INTER_CUBIC, cv::BORDER_CONSTANT,
                  cv::Scalar::all(0));
        benchmark::DoNotOptimize(result.data);
    }
}

#if defined(EK_BENCH_MODULES)
// Calibration files of the benchmark's cameras, written once into a directory of their own.
struct CalibrationFiles {
    // The process id in the folder's name keeps two benchmark processes running at once from
    // overwriting or deleting each other's files.
    CalibrationFiles() {
        directory = std::filesystem::temp_directory_path() / ("ek-rectification-bench-" + std::to_string(::getpid()));
        std::filesystem::create_directories(directory);
        // Writes one camera as a map under its id. FileStorage takes keys and values in turn and
        // remembers the open map, so the closing brace must come before anything that belongs at
        // the top level.
        const auto camera = [](cv::FileStorage &file, const std::string &id) {
            file << id << "{"
                 << "camera_matrix" << lens().cameraMatrix << "distortion_coefficients" << lens().distortionCoefficients
                 << "image_width" << WIDTH << "image_height" << HEIGHT << "}";
        };
        {
            // The inner block ends the FileStorage's life, which flushes and closes the file
            // before a module can read it.
            cv::FileStorage file((directory / "camera.xml").string(), cv::FileStorage::WRITE);
            camera(file, "Bench0");
            // Written after the camera's map has closed, so "type" sits beside "Bench0" and not
            // within it.
            file << "type"
                 << "camera";
        }
        {
            cv::FileStorage file((directory / "stereo.xml").string(), cv::FileStorage::WRITE);
            camera(file, "Bench0");
            // Both cameras get the same lens and differ only by id. The stereo geometry comes from
            // R and T alone.
            camera(file, "Bench1");
            const cv::Mat turn = (cv::Mat_<double>(3, 1) << 0.04, -0.03, 0.03);
            const cv::Mat translation = (cv::Mat_<double>(3, 1) << -0.1, 0.0, 0.0);
            cv::Mat rotation;
            // Turns the rotation vector into the 3x3 matrix that is stored. The vector's length is
            // the angle in radians: sqrt(0.04² + 0.03² + 0.03²) is about 0.058, or 3.3 degrees, so
            // the two cameras are not parallel.
            cv::Rodrigues(turn, rotation);
            file << "R" << rotation << "T" << translation << "type"
                 << "stereo";
        }
    }
    // Runs at program exit for the static instance. The error_code overload reports a failed
    // removal without throwing, since an exception leaving a destructor would end the program.
    ~CalibrationFiles() {
        std::error_code ignored;
        std::filesystem::remove_all(directory, ignored);
    }
    std::filesystem::path directory;
};

// The files are written on the first call, so a run whose filter selects no module benchmark
// creates none. Later benchmarks and repetitions reuse them.
const CalibrationFiles &files() {
    static const CalibrationFiles made;
    return made;
}

// The input is described as "Bench0", the key under which camera.xml holds the lens. The two names
// have to change together.
void framesUndistort(benchmark::State &state) {
    ek::test::ModuleHarness module("benchUndistort", EK_UNDISTORT_MODULE);
    describeCamera(module.connectInput("frames"), "Bench0");
    module.node().put<ek::Config::STRING>("calibrationFile", (files().directory / "camera.xml").string());
    moduleFrames(state, module, "frames");
}

// Both inputs are connected and described with the ids stored in stereo.xml, while moduleFrames is
// given "camera0" alone.
void framesStereoRectification(benchmark::State &state) {
    ek::test::ModuleHarness module("benchStereo", EK_STEREO_RECTIFICATION_FRAMES_MODULE);
    describeCamera(module.connectInput("camera0"), "Bench0");
    describeCamera(module.connectInput("camera1"), "Bench1");
    module.node().put<ek::Config::STRING>("calibrationFile", (files().directory / "stereo.xml").string());
    moduleFrames(state, module, "camera0");
}

// One option change and the configuration pass it causes: the file read, the table and the maps built.
void reloadUndistort(benchmark::State &state) {
    ek::test::ModuleHarness module("benchReload", EK_UNDISTORT_MODULE);
    describeCamera(module.connectInput("events"), "Bench0");
    describeCamera(module.connectInput("frames"), "Bench0");
    module.node().put<ek::Config::STRING>("calibrationFile", (files().directory / "camera.xml").string());
    // A run marked with an error ranks as -1 in SummaryReporter and leaves no figure, so
    // printSummary omits the reload line.
    if (!module.start()) {
        state.SkipWithError("the module did not start");
        return;
    }
    // One step ahead of the loop keeps the work of the first pass after the start out of the
    // timing.
    module.step();
    bool wide = false;
    for (auto _ : state) {
        // Flipping the value makes each write differ from the one before: 0.5, 0.0, 0.5 and so on.
        // A constant value would give later iterations no option change to react to.
        wide = !wide;
        module.node().put<ek::Config::FLOAT>("fitMorePixels", wide ? 0.5f : 0.0f);
        module.step();
    }
    // Checked after the loop because steps of a stopped module would pass for fast reloads.
    if (!module.isRunning()) {
        state.SkipWithError("the module stopped");
    }
}
#endif

// The name "min" is what SummaryReporter looks for, and it ranks above the mean. Repetitions of
// 10, 9, 12, 9.5 and 11 ms therefore give 9 ms as the figure.
void withMinimum(benchmark::internal::Benchmark *benchmark) {
    benchmark->Repetitions(5)->ComputeStatistics("min", ek::bench::minimum)->ReportAggregatesOnly(true);
}

} // namespace

// The function's name becomes the key that printSummary passes to get. Renaming a function in one
// place only makes get return 0.
BENCHMARK(eventsPassThrough)->Apply(withMinimum);
BENCHMARK(eventsUndistort)->Apply(withMinimum);
// The unit changes only the console output. The reporter converts back to nanoseconds, so 2.5 ms
// is kept as 2.5e6.
BENCHMARK(loadEventTable)->Unit(benchmark::kMillisecond)->Apply(withMinimum);
BENCHMARK(loadRoundTrip)->Unit(benchmark::kMillisecond)->Apply(withMinimum);
BENCHMARK(framesRemapBaseline)->Unit(benchmark::kMicrosecond)->Apply(withMinimum);
#if defined(EK_BENCH_MODULES)
BENCHMARK(framesUndistort)->Unit(benchmark::kMicrosecond)->Apply(withMinimum);
BENCHMARK(framesStereoRectification)->Unit(benchmark::kMicrosecond)->Apply(withMinimum);
BENCHMARK(reloadUndistort)->Unit(benchmark::kMillisecond)->Apply(withMinimum);
#endif

namespace {

// Rates relative to the baselines: 1.0 is as fast as the baseline.
void printSummary(const ek::bench::SummaryReporter &reporter) {
    const double pass = reporter.get("eventsPassThrough");
    const double events = reporter.get("eventsUndistort");
    if (events > 0.0) {
        // Events per nanosecond times 1e3 gives millions per second: 1000 events in 2000 ns are
        // 500 M events/s. The relative rate is the pass-through's time divided by this one's, so
        // 0.25 means four times as long.
        std::printf("eventsUndistort: %.1f M events/s, %.2fx the rate of the pass-through copy (%.1f M events/s; "
                    "target >= 0.25)\n",
                    PACKET_EVENTS / events * 1e3, ek::bench::relativeRate(events, pass),
                    pass > 0.0 ? PACKET_EVENTS / pass * 1e3 : 0.0);
    }
    const double table = reporter.get("loadEventTable");
    const double roundTrip = reporter.get("loadRoundTrip");
    if (roundTrip > 0.0 && table > 0.0) {
        // A ratio of times, so lower is better here, unlike the rates in the other lines: 3 ms
        // against a table of 8 ms prints 0.38x.
        std::printf("loadRoundTrip %dx%d: %.1f ms, %.2fx the time of building the event table beside it (%.1f ms; "
                    "target <= 0.5)\n",
                    WIDTH, HEIGHT, roundTrip / 1e6, roundTrip / table, table / 1e6);
    }
#if defined(EK_BENCH_MODULES)
    const double bare = reporter.get("framesRemapBaseline");
    for (const char *name : {"framesUndistort", "framesStereoRectification"}) {
        const double ns = reporter.get(name);
        if (ns > 0.0) {
            // With 2,000,000 ns per iteration this prints 500 frames/s, and a bare remap at
            // 1,600,000 ns makes it 0.80x. If the baseline was filtered out, both of its figures
            // print as 0.
            std::printf("%s %dx%d: %.0f frames/s, %.2fx the rate of a bare cv::remap with the same maps (%.0f "
                        "frames/s; target >= 0.8)\n",
                        name, WIDTH, HEIGHT, 1e9 / ns, ek::bench::relativeRate(ns, bare),
                        bare > 0.0 ? 1e9 / bare : 0.0);
        }
    }
    const double reload = reporter.get("reloadUndistort");
    if (reload > 0.0) {
        std::printf("reloadUndistort %dx%d (file, event table and frame maps): %.1f ms\n", WIDTH, HEIGHT, reload / 1e6);
    }
#else
    std::printf("the frame paths and the reload run the modules through the test harness (tests enabled)\n");
#endif
}

} // namespace

int main(int argc, char **argv) {
    // The lambda runs after the options are parsed and before the first benchmark, so the thread
    // limit holds for every measurement. Returning false would end the program with status 1.
    return ek::bench::runBenchmarks(argc, argv, &printSummary, [] {
        // One core, for the modules and the baselines alike.
        cv::setNumThreads(1);
        return true;
    });
}
