// The Pelgrin device's constructor against the simulated Pelgrin camera: how long opening takes (target < 1 s, with
// its 1200-transfer pixel-enable ramp and fixed sleeps of 100 ms and twice 10 ms) and how many control transfers it
// makes.

#include "pelgrin_camera_model.hpp"
#include "simulated_bus.hpp"
#include "summary_reporter.hpp"

#include "ek-processing/io/camera/pelgrin.hpp"

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <memory>

namespace {

using ek::io::camera::Pelgrin;
using ek::test::usb::PelgrinCameraModel;
using ek::test::usb::SimulatedBus;

size_t transfers = 0;

void construct(benchmark::State &state) {
    SimulatedBus bus;
    ek::io::camera::usb::installBackend(&bus);
    const SimulatedBus::DeviceId id = bus.plug(PelgrinCameraModel::spec());
    bus.withModel<PelgrinCameraModel>(id, [](PelgrinCameraModel &model) { model.setEventsPerStep(0); });
    const auto found = Pelgrin::findDevices("", {});
    for (auto _ : state) {
        const size_t before = bus.records(id).size();
        auto device = std::make_unique<Pelgrin>(found.at(0), nullptr, ek::io::camera::USBDevice::LogLevel::ERROR);
        state.PauseTiming();
        transfers = bus.records(id).size() - before;
        device.reset();
        state.ResumeTiming();
    }
    ek::io::camera::usb::installBackend(nullptr);
}

BENCHMARK(construct)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();

void printSummary(const ek::bench::SummaryReporter &reporter) {
    const double milliseconds = reporter.get("construct") / 1e6;
    if (milliseconds <= 0) {
        return;
    }
    std::printf("Pelgrin constructor on the simulated camera: %.1f ms (target < 1000 ms: %s), %zu control transfers\n",
                milliseconds, milliseconds < 1000.0 ? "met" : "NOT MET", transfers);
}

} // namespace

int main(int argc, char **argv) {
    return ek::bench::runBenchmarks(argc, argv, &printSummary);
}
