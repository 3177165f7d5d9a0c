// The Orlith module's run loop through the module harness, against the simulated Orlith camera making 1000 frames
// per second (the sensor set to 1000 fps): the decoded frames per second the loop moves to its outputs with the
// visualisations off (target: every frame the camera makes, so no queue of the device overwrites) and with both on,
// as a ratio to the first.

#include "module_harness.hpp"
#include "orlith_camera_model.hpp"
#include "simulated_bus.hpp"
#include "summary_reporter.hpp"
#include "temporary_directory.hpp"

#include "ek-processing/io/camera/usb_backend_selection.hpp"

#include <benchmark/benchmark.h>
#include <opencv2/core/utility.hpp>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>

namespace {

using ek::test::usb::OrlithCameraModel;
using ek::test::usb::SimulatedBus;

constexpr int FRAMES_PER_ITERATION = 100;

struct Camera {
    ek::test::TemporaryDirectory directory{"orlith-bench"};
    SimulatedBus *bus = nullptr;
    SimulatedBus::DeviceId id = 0;
    std::unique_ptr<ek::test::ModuleHarness> module;
    // Real frames made and decoded records committed while a benchmark measured, per visualisation setting.
    int64_t lost[2] = {0, 0};
    uint64_t made[2] = {0, 0};

    Camera() {
        std::ofstream(directory.path() / "bus.scenario") << "# the camera is plugged by the benchmark\n";
        setenv("EK_USB_SCENARIO", (directory.path() / "bus.scenario").c_str(), 1);
        bus = dynamic_cast<SimulatedBus *>(ek::io::camera::usb::simulatedBusFromEnvironment());
        ek::test::usb::DeviceSpec spec = OrlithCameraModel::spec("00000001", 1, 1);
        spec.framesPerSecond = 1000;
        id = bus->plug(spec);
        module = std::make_unique<ek::test::ModuleHarness>("orlith", EK_ORLITH_MODULE);
        module->node().getRelativeNode("frames/").put<ek::Config::FLOAT>("fps", 1000.0F);
        module->start();
    }

    uint64_t realFrames() {
        uint64_t frames = 0;
        bus->withModel<OrlithCameraModel>(id, [&frames](OrlithCameraModel &model) { frames = model.realFramesSent(); });
        return frames;
    }

    void streaming(const bool on) {
        bus->withModel<OrlithCameraModel>(id, [on](OrlithCameraModel &model) { model.setStreaming(on); });
    }

    size_t records() const {
        return module->committedPackets("iFrames").size() + module->committedPackets("pFrames").size();
    }

    // Cycles until a run of idle cycles shows the device's queues are empty; the decoded records committed meanwhile.
    size_t drain() {
        size_t committed = 0;
        for (int idle = 0; idle < 200;) {
            const size_t before = records();
            module->step();
            const size_t now = records();
            committed += now - before;
            idle = (now == before) ? idle + 1 : 0;
        }
        module->clearCommitted();
        return committed;
    }
};

Camera &camera() {
    static Camera open;
    return open;
}

// Argument: the visualisations on (1) or off (0).
void moduleRunLoop(benchmark::State &state) {
    Camera &cam = camera();
    const bool views = state.range(0) != 0;
    cam.module->node().put<ek::Config::BOOL>("outputVisualizeIFrames", views);
    cam.module->node().put<ek::Config::BOOL>("outputVisualizePFrames", views);
    cam.streaming(false);
    cam.drain();
    const uint64_t madeBefore = cam.realFrames();
    uint64_t committed = 0;
    cam.streaming(true);
    for (auto _ : state) {
        size_t taken = 0;
        while (taken < FRAMES_PER_ITERATION) {
            const size_t before = cam.records();
            cam.module->step();
            taken += cam.records() - before;
        }
        committed += taken;
        cam.module->clearCommitted();
    }
    cam.streaming(false);
    committed += cam.drain();
    const uint64_t made = cam.realFrames() - madeBefore;
    cam.made[views ? 1 : 0] += made;
    cam.lost[views ? 1 : 0] += static_cast<int64_t>(made) - static_cast<int64_t>(committed);
    state.counters["lost"] = static_cast<double>(static_cast<int64_t>(made) - static_cast<int64_t>(committed));
}

BENCHMARK(moduleRunLoop)
    ->Arg(0)
    ->Arg(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Repetitions(3)
    ->ComputeStatistics("min", ek::bench::minimum)
    ->DisplayAggregatesOnly(true);

void printSummary(const ek::bench::SummaryReporter &reporter) {
    const double off = reporter.get("moduleRunLoop/0");
    const double on = reporter.get("moduleRunLoop/1");
    const Camera &cam = camera();
    if (off > 0) {
        // A frame in flight when the camera paused may be counted once too often.
        std::printf("run loop with the visualisations off: %.0f frames/s at a camera making 1000; frames the camera "
                    "made but the outputs never got: %lld of %llu (target 0: %s)\n",
                    FRAMES_PER_ITERATION * 1e9 / off, static_cast<long long>(cam.lost[0]),
                    static_cast<unsigned long long>(cam.made[0]), cam.lost[0] <= 3 ? "met" : "NOT MET");
    }
    if (on > 0) {
        std::printf("with both visualisations on: %.0f frames/s sustained, %.2f x the rate without them; frames lost: "
                    "%lld of %llu\n",
                    FRAMES_PER_ITERATION * 1e9 / on, ek::bench::relativeRate(on, off),
                    static_cast<long long>(cam.lost[1]), static_cast<unsigned long long>(cam.made[1]));
    }
}

} // namespace

int main(int argc, char **argv) {
    cv::setNumThreads(1);
    return ek::bench::runBenchmarks(argc, argv, &printSummary);
}
