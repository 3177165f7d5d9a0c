// The frame processing modules at 640x480 on one core, run through the module harness (fed, one cycle, committed
// frame dropped), against OpenCV's own calls on the same frames in the same run: the contrast module on grey frames
// against cv::equalizeHist (normalisation, equalisation) and a bare CLAHE apply, on BGR frames against a bare BGR ->
// YCrCb -> BGR round trip; the histogram module against cv::calcHist of the same planes. The colour correction, which
// is not real-time, is reported in frames per second at 800x600.

#include "summary_reporter.hpp"

#include <ek-processing/data/frame.hpp>

#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include <array>
#include <cstdio>
#include <string>
#include <vector>

#if defined(EK_FRAME_CONTRAST_MODULE) && defined(EK_FRAME_HISTOGRAM_MODULE) &&                                         \
    defined(EK_FRAME_COLOR_CALIBRATION_MODULE)
#include "module_harness.hpp"
#define EK_BENCH_MODULES 1
#endif

namespace {

constexpr int WIDTH = 640;
constexpr int HEIGHT = 480;

// Camera-like frames: a smooth spread of values, not uniform noise.
const cv::Mat &frameImage(int type) {
    static const std::array<cv::Mat, 2> images = [] {
        std::array<cv::Mat, 2> made{cv::Mat(HEIGHT, WIDTH, CV_8UC1), cv::Mat(HEIGHT, WIDTH, CV_8UC3)};
        cv::RNG random(640);
        for (cv::Mat &image : made) {
            random.fill(image, cv::RNG::NORMAL, cv::Scalar(100, 120, 140), cv::Scalar(30, 40, 35));
            cv::GaussianBlur(image, image, cv::Size(5, 5), 0);
        }
        return made;
    }();
    return images[type == CV_8UC1 ? 0 : 1];
}

// The baselines reuse their output buffers: the figure is OpenCV's work, not the allocator's.
void equalizeHistBaseline(benchmark::State &state) {
    cv::Mat equalized;
    for (auto _ : state) {
        cv::equalizeHist(frameImage(CV_8UC1), equalized);
        benchmark::DoNotOptimize(equalized.data);
    }
}

void claheBaseline(benchmark::State &state) {
    const cv::Ptr<cv::CLAHE> clahe = cv::createCLAHE(4.0, cv::Size(8, 8));
    cv::Mat result;
    for (auto _ : state) {
        clahe->apply(frameImage(CV_8UC1), result);
        benchmark::DoNotOptimize(result.data);
    }
}

void ycrcbRoundTripBaseline(benchmark::State &state) {
    cv::Mat ycrcb;
    cv::Mat bgr;
    for (auto _ : state) {
        cv::cvtColor(frameImage(CV_8UC3), ycrcb, cv::COLOR_BGR2YCrCb);
        cv::cvtColor(ycrcb, bgr, cv::COLOR_YCrCb2BGR);
        benchmark::DoNotOptimize(bgr.data);
    }
}

// cv::calcHist of each plane of the frame, 256 bins.
void calcHistBaseline(benchmark::State &state) {
    const cv::Mat &image = frameImage(static_cast<int>(state.range(0)));
    const int bins = 256;
    const float range[] = {0.0f, 256.0f};
    const float *ranges[] = {range};
    cv::Mat histogram;
    for (auto _ : state) {
        for (int plane = 0; plane < image.channels(); plane++) {
            cv::calcHist(&image, 1, &plane, cv::Mat(), histogram, 1, &bins, ranges);
            benchmark::DoNotOptimize(histogram.data);
        }
    }
}

#if defined(EK_BENCH_MODULES)

// One module with a frame input: one frame per iteration.
template <typename Configure>
void moduleFrames(benchmark::State &state, const char *library, const cv::Mat &image, Configure configure) {
    ek::test::ModuleHarness module("benchFrames", library);
    const ek::Config::Node info = module.connectInput("frames");
    info.create<ek::Config::INT>("sizeX", image.cols, {image.cols, image.cols}, ek::Config::READ_ONLY, "Width.");
    info.create<ek::Config::INT>("sizeY", image.rows, {image.rows, image.rows}, ek::Config::READ_ONLY, "Height.");
    info.create<ek::Config::STRING>("source", "Bench", {0, 8192}, ek::Config::READ_ONLY, "Origin.");
    if (!module.start()) {
        state.SkipWithError("the module did not start");
        return;
    }
    // The settings, and buttons pressed, act in the next cycle.
    configure(module);
    module.step();
    ek::Frame frame;
    frame.image = image;
    for (auto _ : state) {
        module.feed("frames", frame);
        module.step();
        module.clearCommitted();
    }
    if (!module.isRunning()) {
        state.SkipWithError("the module stopped");
    }
}

void contrast(benchmark::State &state, const char *algorithm) {
    moduleFrames(state, EK_FRAME_CONTRAST_MODULE, frameImage(static_cast<int>(state.range(0))),
                 [algorithm](ek::test::ModuleHarness &module) {
                     module.node().put<ek::Config::STRING>("contrastAlgorithm", algorithm);
                 });
}

void contrastNormalization(benchmark::State &state) {
    contrast(state, "normalization");
}
void contrastEqualization(benchmark::State &state) {
    contrast(state, "histogram_equalization");
}
void contrastClahe(benchmark::State &state) {
    contrast(state, "clahe");
}

void histogram(benchmark::State &state) {
    moduleFrames(state, EK_FRAME_HISTOGRAM_MODULE, frameImage(static_cast<int>(state.range(0))),
                 [](ek::test::ModuleHarness &) {});
}

void colorCorrection(benchmark::State &state) {
    cv::Mat image(600, 800, CV_8UC3);
    cv::resize(frameImage(CV_8UC3), image, image.size());
    moduleFrames(state, EK_FRAME_COLOR_CALIBRATION_MODULE, image,
                 [](ek::test::ModuleHarness &module) { module.node().put<ek::Config::BOOL>("openTarin", true); });
}

#endif

// The figures of a shared machine swing with its load: each benchmark reports the best of ten short runs, which
// main spreads at random among the other benchmarks' runs, so that a module and its baseline meet the same load.
void withMinimum(benchmark::internal::Benchmark *benchmark) {
    benchmark->Unit(benchmark::kMicrosecond)
        ->Repetitions(10)
        ->MinTime(0.1)
        ->ComputeStatistics("min", ek::bench::minimum)
        ->ReportAggregatesOnly(true);
}

void greyAndBgr(benchmark::internal::Benchmark *benchmark) {
    benchmark->Arg(CV_8UC1)->Arg(CV_8UC3)->Apply(withMinimum);
}

} // namespace

BENCHMARK(equalizeHistBaseline)->Apply(withMinimum);
BENCHMARK(claheBaseline)->Apply(withMinimum);
BENCHMARK(ycrcbRoundTripBaseline)->Apply(withMinimum);
BENCHMARK(calcHistBaseline)->Apply(greyAndBgr);
#if defined(EK_BENCH_MODULES)
BENCHMARK(contrastNormalization)->Apply(greyAndBgr);
BENCHMARK(contrastEqualization)->Apply(greyAndBgr);
BENCHMARK(contrastClahe)->Apply(greyAndBgr);
BENCHMARK(histogram)->Apply(greyAndBgr);
BENCHMARK(colorCorrection)->Unit(benchmark::kMillisecond)->Repetitions(3)->ReportAggregatesOnly(true);
#endif

namespace {

void printRate(const ek::bench::SummaryReporter &reporter, const std::string &name, const std::string &baseline,
               const char *baselineName, double target) {
    const double ns = reporter.get(name);
    const double bare = reporter.get(baseline);
    if (ns <= 0.0 || bare <= 0.0) {
        return;
    }
    std::printf("%s: %.0f frames/s, %.2fx the rate of %s (%.0f frames/s; target >= %.1f)\n", name.c_str(), 1e9 / ns,
                bare / ns, baselineName, 1e9 / bare, target);
}

// Rates relative to the baselines: 1.0 is as fast as the baseline.
void printSummary(const ek::bench::SummaryReporter &reporter) {
#if defined(EK_BENCH_MODULES)
    const auto grey = [](const char *name) { return fmt::format("{:s}/{:d}", name, CV_8UC1); };
    const auto bgr = [](const char *name) { return fmt::format("{:s}/{:d}", name, CV_8UC3); };
    printRate(reporter, grey("contrastNormalization"), "equalizeHistBaseline", "cv::equalizeHist", 0.5);
    printRate(reporter, grey("contrastEqualization"), "equalizeHistBaseline", "cv::equalizeHist", 0.5);
    printRate(reporter, grey("contrastClahe"), "claheBaseline", "a bare CLAHE apply", 0.8);
    for (const char *name : {"contrastNormalization", "contrastEqualization", "contrastClahe"}) {
        printRate(reporter, bgr(name), "ycrcbRoundTripBaseline", "the BGR-YCrCb-BGR round trip", 0.5);
    }
    // A bare CLAHE apply alone takes about twice the round trip, so on BGR frames no module reaches half the round
    // trip's rate; what the module adds shows against the round trip and the bare apply together.
    const double claheBgr = reporter.get(bgr("contrastClahe"));
    const double roundTrip = reporter.get("ycrcbRoundTripBaseline");
    const double bareClahe = reporter.get("claheBaseline");
    if (claheBgr > 0.0 && roundTrip > 0.0 && bareClahe > 0.0) {
        std::printf("%s: %.2fx the rate of the round trip and a bare CLAHE apply together (%.0f frames/s); at most "
                    "%.2fx the round trip's for any module\n",
                    bgr("contrastClahe").c_str(), ek::bench::relativeRate(claheBgr, roundTrip + bareClahe),
                    1e9 / (roundTrip + bareClahe), ek::bench::relativeRate(roundTrip + bareClahe, roundTrip));
    }
    printRate(reporter, grey("histogram"), grey("calcHistBaseline"), "cv::calcHist of the plane", 0.5);
    printRate(reporter, bgr("histogram"), bgr("calcHistBaseline"), "cv::calcHist of the three planes", 0.5);
    const double correction = reporter.get("colorCorrection");
    if (correction > 0.0) {
        std::printf("colorCorrection 800x600: %.1f frames/s (through the colour library; not real-time)\n",
                    1e9 / correction);
    }
#else
    static_cast<void>(reporter);
    std::printf("the modules run through the test harness (tests enabled)\n");
#endif
}

} // namespace

int main(int argc, char **argv) {
    // Interleaved runs unless the command line says otherwise: its options come after, and the last one counts.
    std::vector<char *> arguments(argv, argv + argc + 1);
    std::string interleaved = "--benchmark_enable_random_interleaving=true";
    arguments.insert(arguments.begin() + 1, interleaved.data());
    int count = argc + 1;
    return ek::bench::runBenchmarks(count, arguments.data(), &printSummary, [] {
        // One core, for the modules and the baselines alike.
        cv::setNumThreads(1);
        return true;
    });
}
