// The Orlith device against the simulated Orlith camera at 1000 fps with full-region wavelet-motion frames: decoded
// frames per second on the USB thread while a consumer drains every queue (target: at least the camera's 1000 fps,
// with no queue entry overwritten), against the decoder and parser alone on the same virtual frames; and the
// power-up: its duration and its number of control transfers, against as many single configuration reads.

#include "orlith_camera_model.hpp"
#include "simulated_bus.hpp"
#include "summary_reporter.hpp"

#include "ek-processing/io/camera/orlith.hpp"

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
    std::atomic<bool> draining{true};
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
        device = std::make_unique<Orlith>(found.at(0), nullptr, ek::io::camera::USBDevice::LogLevel::ERROR);
        powerUpMs = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
        powerUpTransfers = bus.records(id).size();

        device->setFrameModes(orlith_control::PeMode::wavelet_motion, orlith_control::PeMode::wavelet_motion, 0);
        orlith_control::OrlithConfiguration fast = device->getConfiguration();
        fast.fps = 1000;
        fast.exposure = std::chrono::microseconds(900);
        device->applyConfiguration(fast);
        consumer = std::thread([this] {
            while (draining.load()) {
                bool any = false;
                while (device->popDecodedData()) {
                    decoded.fetch_add(1);
                    any = true;
                }
                any = device->getNextFrame().has_value() || any;
                any = device->getNextImuBatch().has_value() || any;
                any = device->popPowerMeasurements().has_value() || any;
                if (!any) {
                    std::this_thread::sleep_for(std::chrono::microseconds(200));
                }
            }
        });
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
        const auto shared = device->buffers().losses();
        return own.decoded + own.power + shared.events + shared.frames + shared.imu + shared.triggers;
    }
};

Streaming &streaming() {
    static Streaming open;
    return open;
}

// What the USB thread decodes: the device waits until the consumer has taken that many more decoded records.
void deviceDecodedFrames(benchmark::State &state) {
    Streaming &camera = streaming();
    for (auto _ : state) {
        const uint64_t target = camera.decoded.load() + FRAMES_PER_ITERATION;
        while (camera.decoded.load() < target) {
            std::this_thread::sleep_for(std::chrono::microseconds(100));
        }
    }
    state.counters["overwrites"] = static_cast<double>(camera.overwrites());
}

// The same virtual frames through the decoder and the parser on this thread, without USB or queues.
void decoderAndParserAlone(benchmark::State &state) {
    std::vector<std::vector<std::vector<uint8_t>>> scene;
    for (int phase = 0; phase < OrlithCameraModel::SCENE_PHASES; ++phase) {
        scene.push_back(OrlithCameraModel::sceneFrame(WAVELET_MOTION, 1, {0, 59, 0, 79}, phase));
    }
    ek::io::camera::parser::Orlith::Parser parser;
    std::ostringstream diagnostics;
    orlith_decoder::Decoder<ek::io::camera::parser::Orlith::Parser> decoder(parser, diagnostics);
    uint64_t records = 0;
    parser.dataCommitCallback = [&records](ek::io::camera::parser::ParsedData data) { records += data.custom.size(); };
    uint32_t timestamp = 1000;
    uint8_t realId = 0;
    for (auto _ : state) {
        for (int frame = 0; frame < FRAMES_PER_ITERATION; ++frame) {
            for (std::vector<uint8_t> virtualFrame : scene[realId % scene.size()]) {
                OrlithCameraModel::stamp(virtualFrame, realId, timestamp);
                benchmark::DoNotOptimize(decoder(virtualFrame));
            }
            timestamp += 1000;
            ++realId;
        }
    }
    if (records == 0) {
        state.SkipWithError("nothing was decoded");
    }
}

// One configuration read: the round trip every power-up request costs at least.
void configurationRead(benchmark::State &state) {
    Streaming &camera = streaming();
    for (auto _ : state) {
        benchmark::DoNotOptimize(camera.device->spiConfigReceive(3, 0));
    }
}

BENCHMARK(decoderAndParserAlone)
    ->Unit(benchmark::kMillisecond)
    ->Repetitions(5)
    ->ComputeStatistics("min", ek::bench::minimum)
    ->DisplayAggregatesOnly(true);
BENCHMARK(deviceDecodedFrames)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Repetitions(5)
    ->ComputeStatistics("min", ek::bench::minimum)
    ->DisplayAggregatesOnly(true);
BENCHMARK(configurationRead)
    ->Unit(benchmark::kMicrosecond)
    ->UseRealTime()
    ->Repetitions(5)
    ->ComputeStatistics("min", ek::bench::minimum)
    ->DisplayAggregatesOnly(true);

void printSummary(const ek::bench::SummaryReporter &reporter) {
    const double alone = reporter.get("decoderAndParserAlone");
    const double device = reporter.get("deviceDecodedFrames");
    const double read = reporter.get("configurationRead");
    if (device > 0) {
        const double rate = FRAMES_PER_ITERATION * 1e9 / device;
        std::printf("decoded frames on the USB thread at 1000 fps, full-region wavelet-motion: %.0f frames/s (target "
                    ">= 1000: %s), %.2f x the decoder and parser alone (%.0f frames/s); queue overwrites: %llu "
                    "(target 0: %s)\n",
                    rate, rate >= 1000 ? "met" : "NOT MET", ek::bench::relativeRate(device, alone),
                    alone > 0 ? FRAMES_PER_ITERATION * 1e9 / alone : 0.0,
                    static_cast<unsigned long long>(streaming().overwrites()),
                    streaming().overwrites() == 0 ? "met" : "NOT MET");
    }
    const Streaming &camera = streaming();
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
