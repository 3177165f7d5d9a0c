// Writing frames as PNG images with the image output module (run by the module harness): 346 x 260 grey frames of
// the kind an accumulator makes (a neutral background with scattered events), one per run step, against a bare
// cv::imwrite of the same images to the same names in the same run. The module should reach 0.9x of that; the ratio
// is printed after the runs.

#include "frame_sink_bench.hpp"
#include "summary_reporter.hpp"

#include "module_harness.hpp"
#include "temporary_directory.hpp"

#include "ek-sdk/config.hpp"

#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include <malloc.h>

namespace {

namespace fs = std::filesystem;

constexpr int WIDTH = 346;
constexpr int HEIGHT = 260;
constexpr size_t FRAME_POOL = 16;
// Image names are reused after this many, so a long run does not fill the directory.
constexpr int64_t NAMES = 1'000;

struct Workload {
    const ek::test::TemporaryDirectory scratch{"ek-image-output-bench"};
    const ek::bench::FramePool pool = ek::bench::accumulatedFrames(WIDTH, HEIGHT, FRAME_POOL, 5'000, 37);
};

Workload &workload() {
    static Workload instance;
    return instance;
}

void BM_Imwrite(benchmark::State &state) {
    const Workload &work = workload();
    int64_t counter = 0;
    for (auto _ : state) {
        const fs::path path = work.scratch.path() / fmt::format("ek_frame_{:010d}.png", counter % NAMES + 1);
        if (!cv::imwrite(path.string(), work.pool.images[static_cast<size_t>(counter) % FRAME_POOL],
                         std::vector<int>())) {
            state.SkipWithError("the image could not be written");
            return;
        }
        counter++;
    }
    state.SetItemsProcessed(state.iterations());
}

void BM_ImageOutput(benchmark::State &state) {
    const Workload &work = workload();
    ek::test::ModuleHarness module("images", EK_IMAGE_OUTPUT_MODULE);
    module.node().put<ek::Config::STRING>("directory", work.scratch.path().string());
    ek::bench::runFrameSink(state, module, work.pool, WIDTH, HEIGHT, NAMES,
                            [&] { module.node().put<ek::Config::INT>("imageFileCounter", 1); });
}

// The best of three runs stands for each: the machine may be busy.
#define EK_IMAGE_BENCHMARK(function)                                                                                   \
    BENCHMARK(function)                                                                                                \
        ->Unit(benchmark::kMicrosecond)                                                                                \
        ->MinTime(2.0)                                                                                                 \
        ->Repetitions(3)                                                                                               \
        ->ComputeStatistics("min", ek::bench::minimum)                                                                 \
        ->DisplayAggregatesOnly(true)

EK_IMAGE_BENCHMARK(BM_Imwrite);
EK_IMAGE_BENCHMARK(BM_ImageOutput);

void printSummary(const ek::bench::SummaryReporter &reporter) {
    const double baseline = reporter.get("BM_Imwrite");
    const double module = reporter.get("BM_ImageOutput");
    if (baseline <= 0 || module <= 0) {
        return;
    }
    std::printf("\nImage output, %d x %d grey: %.0f images/s; bare cv::imwrite: %.0f images/s; ratio %.2f "
                "(target >= 0.9)\n",
                WIDTH, HEIGHT, 1e9 / module, 1e9 / baseline, baseline / module);
}

} // namespace

int main(int argc, char **argv) {
    return ek::bench::runBenchmarks(argc, argv, &printSummary, [] {
        // The encoder takes and frees about 256 KB of state per image. Left to the defaults, the main heap hands it
        // back to the system after every image and grows again for the next; on a virtual machine the cost of that
        // rises over the life of the process until it swamps the encoding, and whichever side runs later loses.
        // Kept, both sides measure the encoding and what the module adds to it.
        mallopt(M_TRIM_THRESHOLD, 64 << 20);
        mallopt(M_MMAP_THRESHOLD, 64 << 20);
        workload();
        return true;
    });
}
