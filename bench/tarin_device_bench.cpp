// The TARIN device's costs on the USB thread and at opening: the exposure controller on a 346 × 260 frame (target
// <= 200 µs) against the histogram it builds on, the parser's frame end with colour conversion of a CTARIN frame
// (target <= 1 ms per frame) against OpenCV's demosaicing alone, and the constructor against the simulated camera
// (its duration and the number of control transfers it makes).

#include "simulated_bus.hpp"
#include "summary_reporter.hpp"
#include "tarin_camera_model.hpp"
#include "tarin_stream_encoder.hpp"

#include "ek-processing/io/camera/tarin.hpp"

#include <benchmark/benchmark.h>
#include <opencv2/imgproc.hpp>

#include <chrono>
#include <cstdio>
#include <memory>
#include <vector>

namespace {

using ek::io::camera::TARIN;
using ek::test::usb::SimulatedBus;
namespace TarinParser = ek::io::camera::parser::TARIN;

// The scene, the encoded frame and the parser's properties all take their size from these two
// constants. The summary's text spells out 346x260 and has to be changed by hand.
constexpr int WIDTH = 346;
constexpr int HEIGHT = 260;

// A slanted ramp that wraps at 256, identical in every run. Row 100, column 50 gives 300 + 250 =
// 550, and the mask leaves 38. The values spread over the grey levels instead of falling into a
// few histogram bins.
cv::Mat scene() {
    cv::Mat image(HEIGHT, WIDTH, CV_8UC1);
    for (int row = 0; row < HEIGHT; ++row) {
        for (int column = 0; column < WIDTH; ++column) {
            image.at<uint8_t>(row, column) = static_cast<uint8_t>((row * 3 + column * 5) & 0xFF);
        }
    }
    return image;
}

// Opens one device on a simulated bus and keeps what its construction cost. The backend holds a
// pointer to the bus member, so the object must stay where it was built, as the static in camera()
// does.
struct OpenCamera {
    SimulatedBus bus;
    SimulatedBus::DeviceId id = 0;
    std::unique_ptr<TARIN> device;
    double constructionMs = 0;
    size_t transfers = 0;

    OpenCamera() {
        // Has to come before findDevices and the constructor, so that both work on the simulated
        // bus.
        ek::io::camera::usb::installBackend(&bus);
        ek::test::usb::DeviceSpec spec;
        spec.family = "TARIN";
        spec.serialNumber = "00000001";
        spec.sensorVariant = 5;
        id = bus.plug(spec);
        // Discovery is finished before the clock starts, so constructionMs covers the constructor
        // alone. If no device is found, at(0) throws.
        const auto found = TARIN::findDevices("", {});
        const auto start = std::chrono::steady_clock::now();
        device = std::make_unique<TARIN>(found.at(0), nullptr, ek::io::camera::USBDevice::LogLevel::ERROR);
        constructionMs = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
        // Counted right after construction, before the unplug can change what the bus has on
        // record.
        transfers = bus.records(id).size();
        // Only the controller is measured from here on: a streaming camera would share the machine with it.
        bus.unplug(id);
    }

    // The device goes first, while its backend and bus still exist. The backend is cleared next,
    // because the bus is destroyed after this body and the pointer would dangle.
    ~OpenCamera() {
        device.reset();
        ek::io::camera::usb::installBackend(nullptr);
    }
};

// Opened on the first call, either by computeAutomaticExposure or, when the filter leaves that
// out, by printSummary. It closes at program exit.
OpenCamera &camera() {
    static OpenCamera open;
    return open;
}

void histogramBaseline(benchmark::State &state) {
    const cv::Mat image = scene();
    cv::Mat histogram;
    const int channels[] = {0};
    const int size = 256;
    for (auto _ : state) {
        // Uses the controller's own histogram range with 256 uniform bins. The final false clears
        // the bins on each call, so counts do not pile up over the iterations.
        cv::calcHist(&image, 1, channels, cv::noArray(), histogram, 1, &size, TARIN::AUTOEXPOSURE_HISTOGRAM_RANGES,
                     true, false);
        benchmark::DoNotOptimize(histogram.data);
    }
}

void computeAutomaticExposure(benchmark::State &state) {
    ek::Frame frame;
    frame.image = scene();
    frame.exposure = 20000;
    // Fetched ahead of the loop, since the first call to camera() opens the device and that time
    // does not belong to the controller.
    TARIN &device = *camera().device;
    for (auto _ : state) {
        benchmark::DoNotOptimize(device.computeAutomaticExposure(frame));
    }
}

std::vector<uint8_t> ctarinFrame() {
    ek::test::TarinStreamEncoder encoder;
    ek::test::TarinStreamEncoder::FrameSpec spec;
    spec.width = WIDTH;
    spec.height = HEIGHT;
    spec.signalFirst = true;
    // The reset level is constant and stays above every signal value. The signal runs from 400 to
    // 655, so the difference between the two lies between 365 and 620 and is never negative.
    spec.reset = [](int, int) { return uint16_t{1020}; };
    spec.signal = [](int column, int row) { return static_cast<uint16_t>(400 + ((column + row) & 0xFF)); };
    // A later timestamp closes the interval that holds the frame.
    encoder.timestampReset().timestamp(10).frame(spec).timestamp(30000);
    return encoder.bytes();
}

// Describes the sensor that ctarinFrame encodes for. The size must match the encoded frame, and
// the colour model and pattern are what make this a colour frame.
TarinParser::CameraProperties ctarin() {
    TarinParser::CameraProperties properties;
    properties.sensorModel = TarinParser::SensorModel::CTARIN;
    properties.eventWidth = properties.frameWidth = WIDTH;
    properties.eventHeight = properties.frameHeight = HEIGHT;
    properties.framePattern = ek::PixelArrangement::RGBG;
    return properties;
}

// Converts the same number of pixels as the encoded frame holds. The output matrix lives outside
// the loop, so its buffer is allocated once and reused.
void demosaicBaseline(benchmark::State &state) {
    const cv::Mat raw = scene();
    cv::Mat colour;
    for (auto _ : state) {
        cv::cvtColor(raw, colour, cv::COLOR_BayerBG2BGR);
        benchmark::DoNotOptimize(colour.data);
    }
}

// The frame's words without its end and the timestamp after: what the frame end adds is the difference.
void parseColourFrameWithoutEnd(benchmark::State &state) {
    std::vector<uint8_t> bytes = ctarinFrame();
    // The cut depends on how ctarinFrame ends. Anything appended there after the frame would
    // change what these four bytes are, and with it the difference that printSummary reports.
    bytes.resize(bytes.size() - 4);
    for (auto _ : state) {
        // A new parser for each iteration, as the unfinished frame would otherwise carry over into
        // the next one. parseColourFrame builds one too, so the construction cost cancels out in
        // the subtraction.
        TarinParser::Parser parser(ctarin());
        parser.parseData(bytes, false);
    }
}

void parseColourFrame(benchmark::State &state) {
    const std::vector<uint8_t> bytes = ctarinFrame();
    size_t frames = 0;
    for (auto _ : state) {
        TarinParser::Parser parser(ctarin());
        // Set before parseData so that the commit made while parsing is counted. The total runs
        // over all iterations of this call.
        parser.dataCommitCallback = [&frames](ek::io::camera::parser::ParsedData data) {
            frames += data.frames.size();
        };
        parser.parseData(bytes, false);
    }
    // Each iteration must deliver exactly one frame: 500 iterations need 500. Otherwise the run is
    // marked as failed, the reporter drops it and the frame end line is not printed.
    if (static_cast<benchmark::IterationCount>(frames) != state.iterations()) {
        state.SkipWithError("the frame was not parsed");
    }
}

// With seven repetitions, the reporter takes the smallest time under the name "min" as the figure.
// The other registrations do the same, so the ratios compare best with best.
BENCHMARK(histogramBaseline)
    ->Unit(benchmark::kMicrosecond)
    ->Repetitions(7)
    ->ComputeStatistics("min", ek::bench::minimum)
    ->DisplayAggregatesOnly(true);
BENCHMARK(computeAutomaticExposure)
    ->Unit(benchmark::kMicrosecond)
    ->Repetitions(7)
    ->ComputeStatistics("min", ek::bench::minimum)
    ->DisplayAggregatesOnly(true);
BENCHMARK(demosaicBaseline)
    ->Unit(benchmark::kMicrosecond)
    ->Repetitions(7)
    ->ComputeStatistics("min", ek::bench::minimum)
    ->DisplayAggregatesOnly(true);
BENCHMARK(parseColourFrameWithoutEnd)
    ->Unit(benchmark::kMicrosecond)
    ->Repetitions(7)
    ->ComputeStatistics("min", ek::bench::minimum)
    ->DisplayAggregatesOnly(true);
BENCHMARK(parseColourFrame)
    ->Unit(benchmark::kMicrosecond)
    ->Repetitions(7)
    ->ComputeStatistics("min", ek::bench::minimum)
    ->DisplayAggregatesOnly(true);

// Figures are turned from nanoseconds into microseconds. A benchmark that did not run reads as 0,
// which the conditions below use to leave out a line or a ratio.
void printSummary(const ek::bench::SummaryReporter &reporter) {
    const double histogram = reporter.get("histogramBaseline") / 1e3;
    const double controller = reporter.get("computeAutomaticExposure") / 1e3;
    const double demosaic = reporter.get("demosaicBaseline") / 1e3;
    const double frame = reporter.get("parseColourFrame") / 1e3;
    const double withoutEnd = reporter.get("parseColourFrameWithoutEnd") / 1e3;
    if (controller > 0) {
        std::printf("computeAutomaticExposure 346x260: %.1f us (target <= 200: %s), %.1f x the 256-bin histogram\n",
                    controller, controller <= 200 ? "met" : "NOT MET", histogram > 0 ? controller / histogram : 0.0);
    }
    // Both times are needed: with withoutEnd at 0, the whole parse would count as the frame's end.
    // For example, 900 us less 500 us leaves 400 us, which meets the target.
    if (frame > 0 && withoutEnd > 0) {
        const double end = frame - withoutEnd;
        std::printf("CTARIN 346x260 frame end with colour conversion: %.1f us (target <= 1000: %s), %.1f x "
                    "demosaicing; whole frame parse %.1f us\n",
                    end, end <= 1000 ? "met" : "NOT MET", demosaic > 0 ? end / demosaic : 0.0, frame);
    }
    // Printed whatever the filter selected. The time is a single measurement from opening the
    // camera, not the minimum of repetitions.
    std::printf("constructor against the simulated camera: %.1f ms, %zu control transfers\n", camera().constructionMs,
                camera().transfers);
}

} // namespace

int main(int argc, char **argv) {
    // The USB thread's own cost: OpenCV's worker threads would measure the machine's load instead.
    cv::setNumThreads(1);
    return ek::bench::runBenchmarks(argc, argv, &printSummary);
}
