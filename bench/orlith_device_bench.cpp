// The Orlith device against the simulated Orlith camera at 1000 fps with full-region wavelet-motion frames: decoded
// frames per second on the USB thread while a consumer drains every queue (target: at least the camera's 1000 fps,
// with no queue entry overwritten), against the decoder and parser alone on the same virtual frames; and the
// power-up: its duration and its number of control transfers, against as many single configuration reads.

#include "orlith_camera_model.hpp"
#include "simulated_bus.hpp"
#include "summary_reporter.hpp"

#include "ek-processing/io/camera/orlith.hpp"

#include "ek-sdk/portable.h"

#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <memory>
#include <sstream>
#include <thread>
#include <vector>

namespace {

using ek::io::camera::Orlith;
using ek::test::usb::OrlithCameraModel;
using ek::test::usb::SimulatedBus;

constexpr int FRAMES_PER_ITERATION = 100;
constexpr int WAVELET_MOTION = 7;

struct Streaming {
    SimulatedBus bus;
    SimulatedBus::DeviceId id = 0;
    std::unique_ptr<Orlith> device;
    double powerUpMs = 0;
    size_t powerUpTransfers = 0;
    std::atomic<uint64_t> decoded{0};
    // Error lines of the device: decoder diagnostics and failed transfers.
    std::atomic<uint64_t> errors{0};
    std::atomic<bool> draining{true};
    bool started = false;
    uint64_t measuredOverwrites = 0;
    std::thread consumer;

    Streaming() {
        ek::io::camera::usb::installBackend(&bus);
        ek::test::usb::DeviceSpec spec;
        spec.family = "Orlith";
        spec.vendorId = Orlith::VENDOR_ID;
        spec.productId = Orlith::PRODUCT_ID;
        spec.bcdDevice = 0x040A;
        spec.serialNumber = "00000001";
        id = bus.plug(spec);
        bus.withModel<OrlithCameraModel>(id, [](OrlithCameraModel &model) {
            model.setStreaming(false);
            model.setRealFrameRateLimit(0);
        });
        const auto found = Orlith::findDevices("", {});
        const auto start = std::chrono::steady_clock::now();
        device = std::make_unique<Orlith>(
            found.at(0),
            [this](ek::io::camera::USBDevice::LogLevel, std::string_view, std::string_view message) {
                if (errors.fetch_add(1) == 0) {
                    std::fprintf(stderr, "first device error: %.*s\n", static_cast<int>(message.size()),
                                 message.data());
                }
            },
            ek::io::camera::USBDevice::LogLevel::ERROR);
        powerUpMs = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
        powerUpTransfers = bus.records(id).size();

        device->setFrameModes(orlith_control::PeMode::wavelet_motion, orlith_control::PeMode::wavelet_motion, 0);
        orlith_control::OrlithConfiguration fast = device->getConfiguration();
        fast.fps = 1000;
        fast.exposure = std::chrono::microseconds(900);
        device->applyConfiguration(fast);
        // The consumer runs at the USB thread's priority: on a busy machine the figure is then the device's, not the
        // scheduler's.
        consumer = std::thread([this] {
            portable_thread_set_priority_highest();
            while (draining.load()) {
                bool any = false;
                while (device->popDecodedData()) {
                    decoded.fetch_add(1);
                    any = true;
                }
                while (device->getNextFrame() || device->getNextImuBatch() || device->popPowerMeasurements()) {
                    any = true;
                }
                if (!any) {
                    std::this_thread::sleep_for(std::chrono::microseconds(200));
                }
            }
        });
    }

    // Streaming starts with the first measurement of it, so that the configuration reads before see an idle bus.
    void start() {
        if (started) {
            return;
        }
        started = true;
        bus.withModel<OrlithCameraModel>(id, [](OrlithCameraModel &model) { model.setStreaming(true); });
    }

    ~Streaming() {
        draining.store(false);
        consumer.join();
        device.reset();
        ek::io::camera::usb::installBackend(nullptr);
    }

    [[nodiscard]] uint64_t overwrites() const {
        const auto own = device->queueLosses();
        return own.decoded + own.power + device->buffers().losses().overwritten.total();
    }
};

Streaming &streaming() {
    static Streaming open;
    return open;
}

// What the USB thread decodes: the device waits until the consumer has taken that many more decoded records.
void deviceDecodedFrames(benchmark::State &state) {
    Streaming &camera = streaming();
    camera.start();
    const uint64_t overwritesBefore = camera.overwrites();
    for (auto _ : state) {
        const uint64_t target = camera.decoded.load() + FRAMES_PER_ITERATION;
        while (camera.decoded.load() < target) {
            std::this_thread::sleep_for(std::chrono::microseconds(100));
        }
    }
    const uint64_t overwrites = camera.overwrites() - overwritesBefore;
    state.counters["overwrites"] = static_cast<double>(overwrites);
    camera.measuredOverwrites += overwrites;
}

// The same virtual frames through the decoder and the parser on a thread of their own, without USB or queues; with
// the reconstruction (argument 1) or without it (0).
void decoderAndParserAlone(benchmark::State &state) {
    std::vector<std::vector<std::vector<uint8_t>>> scene;
    for (int phase = 0; phase < OrlithCameraModel::SCENE_PHASES; ++phase) {
        scene.push_back(OrlithCameraModel::sceneFrame(WAVELET_MOTION, 1, {0, 59, 0, 79}, phase));
    }
    ek::io::camera::parser::Orlith::Parser parser;
    parser.outputReconstruction.store(state.range(0) != 0);
    std::ostringstream diagnostics;
    orlith_decoder::Decoder<ek::io::camera::parser::Orlith::Parser> decoder(parser, diagnostics);
    uint64_t records = 0;
    parser.dataCommitCallback = [&records](ek::io::camera::parser::ParsedData data) { records += data.custom.size(); };
    uint32_t timestamp = 1000;
    uint8_t realId = 0;
    for (auto _ : state) {
        // At the priority the device gives its USB thread, so that both compete alike for a busy machine.
        std::thread worker([&] {
            portable_thread_set_priority_highest();
            for (int frame = 0; frame < FRAMES_PER_ITERATION; ++frame) {
                for (std::vector<uint8_t> virtualFrame : scene[realId % scene.size()]) {
                    OrlithCameraModel::stamp(virtualFrame, realId, timestamp);
                    benchmark::DoNotOptimize(decoder(virtualFrame));
                }
                timestamp += 1000;
                ++realId;
            }
        });
        worker.join();
    }
    if (records == 0) {
        state.SkipWithError("nothing was decoded");
    }
}

// One configuration read on the idle bus: the round trip every power-up request costs at least.
void configurationRead(benchmark::State &state) {
    Streaming &camera = streaming();
    for (auto _ : state) {
        benchmark::DoNotOptimize(camera.device->spiConfigReceive(3, 0));
    }
}

BENCHMARK(configurationRead)
    ->Unit(benchmark::kMicrosecond)
    ->UseRealTime()
    ->Repetitions(5)
    ->ComputeStatistics("min", ek::bench::minimum)
    ->DisplayAggregatesOnly(true);
BENCHMARK(decoderAndParserAlone)
    ->Arg(1)
    ->Arg(0)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Repetitions(5)
    ->ComputeStatistics("min", ek::bench::minimum)
    ->DisplayAggregatesOnly(true);
BENCHMARK(deviceDecodedFrames)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Repetitions(5)
    ->ComputeStatistics("min", ek::bench::minimum)
    ->DisplayAggregatesOnly(true);

void printSummary(const ek::bench::SummaryReporter &reporter) {
    const double alone = reporter.get("decoderAndParserAlone/1");
    const double withoutReconstruction = reporter.get("decoderAndParserAlone/0");
    const double device = reporter.get("deviceDecodedFrames");
    const double read = reporter.get("configurationRead");
    if (device > 0) {
        const double rate = FRAMES_PER_ITERATION * 1e9 / device;
        std::printf("decoded frames on the USB thread at 1000 fps, full-region wavelet-motion: %.0f frames/s (target "
                    ">= 1000: %s), %.2f x the decoder and parser alone (%.0f frames/s); queue overwrites: %llu "
                    "(target 0: %s)\n",
                    rate, rate >= 1000 ? "met" : "NOT MET", ek::bench::relativeRate(device, alone),
                    alone > 0 ? FRAMES_PER_ITERATION * 1e9 / alone : 0.0,
                    static_cast<unsigned long long>(streaming().measuredOverwrites),
                    streaming().measuredOverwrites == 0 ? "met" : "NOT MET");
        std::printf("  (%.2f x the decoder and parser without reconstruction, %.0f frames/s)\n",
                    ek::bench::relativeRate(device, withoutReconstruction),
                    withoutReconstruction > 0 ? FRAMES_PER_ITERATION * 1e9 / withoutReconstruction : 0.0);
    }
    const Streaming &camera = streaming();
    std::printf("device error lines: %llu\n", static_cast<unsigned long long>(camera.errors.load()));
    std::printf("power-up against the simulated camera: %.1f ms, %zu control transfers, %.2f x as many configuration "
                "reads (%.1f us each)\n",
                camera.powerUpMs, camera.powerUpTransfers,
                read > 0 ? camera.powerUpMs * 1e6 / (read * static_cast<double>(camera.powerUpTransfers)) : 0.0,
                read / 1e3);
}

} // namespace

int main(int argc, char **argv) {
    // The USB thread's own cost: OpenCV's worker threads would measure the machine's load instead.
    cv::setNumThreads(1);
    return ek::bench::runBenchmarks(argc, argv, &printSummary);
}
