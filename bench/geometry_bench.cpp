// The geometry modules' hot paths at 640x480 on one core. Events: the crop-and-scale and flip-and-rotate
// arithmetic over packets of events spread over the area, against a pass-through that appends every event of the
// same packets to an output vector. Frames: the real ek_crop_scale and ek_flip_rotate modules run through the module
// harness (crop + resize, flip, rotate), against the bare OpenCV calls on the same frames.

#include "crop_scale_events.hpp"
#include "flip_rotate_events.hpp"
#include "geometry_workload.hpp"
#include "summary_reporter.hpp"

#include <ek-processing/data/event.hpp>
#include <ek-processing/data/frame.hpp>

#include <benchmark/benchmark.h>
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#if defined(EK_CROP_SCALE_MODULE) && defined(EK_FLIP_ROTATE_MODULE)
#include "geometry_modules.hpp"
// Set only when the build supplies both module paths. It gates the frame module benchmarks, their
// registrations and their summary rows together; the event benchmarks and the OpenCV baselines run
// either way.
#define EK_BENCH_MODULES 1
#endif

namespace {

using namespace ek::bench::geometry;

// Crop a 400x300 region at (100, 60) and resize it to the whole area.
const cv::Rect REGION(100, 60, 400, 300);
// In degrees, and shared by the event transform, the OpenCV baseline and the module, so all three
// are given the same amount of turn.
constexpr float ANGLE = 30.0f;

// 400x300 stretched to 640x480 is a factor of 1.6 on both axes. The region covers about 39% of the
// area (120,000 of 307,200 pixels), yet throughput counts all 10,000 events of a packet, including
// those outside it.
void eventsCropScale(benchmark::State &state) {
    const ek::geometry::CropScaleArea area{REGION.x, REGION.y, REGION.width, REGION.height, true, WIDTH, HEIGHT};
    eventLoop(state, [&](const std::vector<ek::Event> &in, std::vector<ek::Event> &out) {
        ek::geometry::cropScaleEvents(in, area, out);
    });
}

void eventsFlipRotate(benchmark::State &state) {
    // Built once, before the loop, so whatever the constructor computes stays out of the timing.
    const ek::geometry::FlipRotation transform(WIDTH, HEIGHT, true, true, ANGLE);
    eventLoop(state, [&](const std::vector<ek::Event> &in, std::vector<ek::Event> &out) {
        ek::geometry::flipRotateEvents(in, transform, out);
    });
}

void framesCropResizeBaseline(benchmark::State &state) {
    for (auto _ : state) {
        cv::Mat resized;
        // Applying REGION to the image gives a view on the shared pixels, not a copy. The output
        // is declared inside the loop, so each iteration also pays for its allocation.
        cv::resize(frameImage()(REGION), resized, cv::Size(WIDTH, HEIGHT), 0, 0, cv::INTER_LINEAR);
        benchmark::DoNotOptimize(resized.data);
    }
}

void framesFlipBaseline(benchmark::State &state) {
    for (auto _ : state) {
        cv::Mat flipped;
        // Flip code 1 mirrors around the vertical axis, swapping left and right, to pair with the
        // module's frameFlipHorizontally.
        cv::flip(frameImage(), flipped, 1);
        benchmark::DoNotOptimize(flipped.data);
    }
}

void framesRotateBaseline(benchmark::State &state) {
    for (auto _ : state) {
        // OpenCV counts positive angles as counter-clockwise, so the negated angle turns the image
        // 30 degrees clockwise about (320, 240). The matrix is rebuilt per iteration and is part
        // of the baseline's time.
        const cv::Mat matrix = cv::getRotationMatrix2D(cv::Point2f(WIDTH * 0.5f, HEIGHT * 0.5f), -ANGLE, 1.0);
        cv::Mat rotated;
        cv::warpAffine(frameImage(), rotated, matrix, cv::Size(WIDTH, HEIGHT), cv::INTER_LINEAR, cv::BORDER_CONSTANT,
                       cv::Scalar::all(0));
        benchmark::DoNotOptimize(rotated.data);
    }
}

#if defined(EK_BENCH_MODULES)
// The module, configured, on its frames input.
template <typename Configure>
void moduleFrames(benchmark::State &state, const char *library, Configure configure) {
    ek::test::ModuleHarness module("benchGeometry", library);
    describeCamera(module.connectInput("frames"), "Bench");
    // The settings go in before the start, so the untimed first step already sees them.
    configure(module.node());
    // The qualification is required: inside this namespace the template above hides the function
    // of the same name that the using directive brings in.
    ek::bench::geometry::moduleFrames(state, module, "frames");
}

void framesCropResize(benchmark::State &state) {
    moduleFrames(state, EK_CROP_SCALE_MODULE, [](const ek::Config::Node &node) {
        node.put<ek::Config::INT>("cropOffsetX", REGION.x);
        node.put<ek::Config::INT>("cropOffsetY", REGION.y);
        node.put<ek::Config::INT>("cropWidth", REGION.width);
        node.put<ek::Config::INT>("cropHeight", REGION.height);
        node.put<ek::Config::BOOL>("resize", true);
        node.put<ek::Config::INT>("resizeWidth", WIDTH);
        node.put<ek::Config::INT>("resizeHeight", HEIGHT);
    });
}

void framesFlip(benchmark::State &state) {
    moduleFrames(state, EK_FLIP_ROTATE_MODULE,
                 [](const ek::Config::Node &node) { node.put<ek::Config::BOOL>("frameFlipHorizontally", true); });
}

void framesRotate(benchmark::State &state) {
    moduleFrames(state, EK_FLIP_ROTATE_MODULE,
                 [](const ek::Config::Node &node) { node.put<ek::Config::FLOAT>("degreeOfRotation", ANGLE); });
}
#endif

void withMinimum(benchmark::internal::Benchmark *benchmark) {
    benchmark->Repetitions(5)->ComputeStatistics("min", ek::bench::minimum)->ReportAggregatesOnly(true);
}

} // namespace

// The registered function names are the keys printSummary looks up, so a rename has to be made in
// both places.
BENCHMARK(eventsPassThrough)->Apply(withMinimum);
BENCHMARK(eventsCropScale)->Apply(withMinimum);
BENCHMARK(eventsFlipRotate)->Apply(withMinimum);
BENCHMARK(framesCropResizeBaseline)->Unit(benchmark::kMicrosecond)->Apply(withMinimum);
BENCHMARK(framesFlipBaseline)->Unit(benchmark::kMicrosecond)->Apply(withMinimum);
BENCHMARK(framesRotateBaseline)->Unit(benchmark::kMicrosecond)->Apply(withMinimum);
#if defined(EK_BENCH_MODULES)
BENCHMARK(framesCropResize)->Unit(benchmark::kMicrosecond)->Apply(withMinimum);
BENCHMARK(framesFlip)->Unit(benchmark::kMicrosecond)->Apply(withMinimum);
BENCHMARK(framesRotate)->Unit(benchmark::kMicrosecond)->Apply(withMinimum);
#endif

namespace {

// Rates relative to the baselines: 1.0 is as fast as the baseline.
void printSummary(const ek::bench::SummaryReporter &reporter) {
    const double pass = reporter.get("eventsPassThrough");
    for (const char *name : {"eventsCropScale", "eventsFlipRotate"}) {
        const double ns = reporter.get(name);
        // Without a positive time there is nothing to divide by, so the row is left out.
        if (ns > 0.0) {
            std::printf("%s: %.1f M events/s, %.2fx the rate of the pass-through copy (%.1f M events/s; target >= "
                        "0.25)\n",
                        name, PACKET_EVENTS / ns * 1e3, ek::bench::relativeRate(ns, pass),
                        pass > 0.0 ? PACKET_EVENTS / pass * 1e3 : 0.0);
        }
    }
#if defined(EK_BENCH_MODULES)
    // The loop variable is a std::string so that the suffix can be appended below. Each baseline
    // must be named after its module benchmark plus "Baseline".
    for (const std::string name : {"framesCropResize", "framesFlip", "framesRotate"}) {
        const double ns = reporter.get(name);
        const double bare = reporter.get(name + "Baseline");
        if (ns > 0.0) {
            std::printf("%s %dx%d: %.0f frames/s, %.2fx the rate of the bare OpenCV calls (%.0f frames/s; target >= "
                        "0.8)\n",
                        name.c_str(), WIDTH, HEIGHT, 1e9 / ns, ek::bench::relativeRate(ns, bare),
                        bare > 0.0 ? 1e9 / bare : 0.0);
        }
    }
#else
    std::printf("the frame paths run the modules through the test harness (tests enabled)\n");
#endif
}

} // namespace

int main(int argc, char **argv) {
    return ek::bench::runBenchmarks(argc, argv, &printSummary, [] {
        // One core, for the modules and the baselines alike.
        cv::setNumThreads(1);
        return true;
    });
}
