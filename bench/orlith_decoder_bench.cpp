// The Orlith stream decoder and parser on one core, on streams of 256 real frames cut into 6144-byte virtual frames
// as the USB thread receives them: the decoder alone with a sink that does nothing (a mix of every mode), decoder and
// parser with reconstruction on full-region wavelet, wavelet-motion and polarity frames, each against a baseline that
// only reads the same virtual frames word by word and sums them; and the visualiser's images of wavelet and motion
// records.
//
// Frames are 1 ms apart. The parser commits once per time interval (the second argument, in µs): with 1000 every
// frame is a batch of its own, handed on and released before the next, as a device whose interval matches the frame
// period does. Polarity frames run with 10000 too: ten frames of ~190 000 events make batches of some 30 MB, which
// the allocator maps afresh for every batch, so that figure shows the cost of faulting in that memory rather than of
// decoding.

#include "orlith_stream_encoder.hpp"
#include "summary_reporter.hpp"

#include "ek-processing/io/camera/orlith_decoder.hpp"
#include "ek-processing/io/camera/parsers/orlith.hpp"
#include "ek-processing/visualization/orlith_visualizer.hpp"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <ostream>
#include <random>
#include <span>
#include <streambuf>
#include <vector>

namespace {

using ek::io::camera::parser::ParsedData;
using ek::io::camera::parser::Orlith::OrlithData;
using ek::io::camera::parser::Orlith::Parser;
using ek::test::OrlithStreamEncoder;
using orlith_decoder::FrameType;
using orlith_decoder::PeMode;
using orlith_decoder::Roi;

constexpr int FRAMES = 256;

struct NullSink final : orlith_decoder::Sink {
    void frameStart(uint32_t, FrameType, PeMode, Roi) override {}
    void frameEnd() override {}
    void macroblockStart(int, int) override {}
    void macroblockEnd() override {}
    void halfRowDiscarded(int, int, int) override {}
    void onEvent(int, int, int, int) override {}
    void offEvent(int, int, int, int) override {}
    void differenceEvent(int, int, int, int, int8_t) override {}
    void intensityEvent(int, int, int, int, uint8_t) override {}
    void waveletCoeff(int, int, int, int, int8_t) override {}
    void motionVector(int, int, int8_t, int8_t) override {}
    void waveletMotionCoeff(int, int, int, int, int8_t) override {}
    void rawPixel(int, int, int, int, uint8_t) override {}
};

struct NullBuffer final : std::streambuf {
    int overflow(const int c) override { return c; }
};

struct Stream {
    std::vector<std::vector<uint8_t>> virtualFrames;
    size_t bytes = 0;
    size_t events = 0;
};

enum StreamKind { MIXED = 0, WAVELET = 1, WAVELET_MOTION = 2, POLARITY = 3 };

// 256 real frames (ids 0 to 255, so a new pass follows on from the last id), built from 8 distinct full-region frames
// with increasing timestamps; the next pass's smaller timestamps read as one device timestamp wrap.
Stream build(const StreamKind kind) {
    std::mt19937 rng(static_cast<unsigned>(kind) + 1);
    std::vector<OrlithStreamEncoder::Encoded> distinct;
    std::vector<size_t> events;
    for (int i = 0; i < 8; ++i) {
        const int mode = kind == WAVELET          ? 6
                         : kind == WAVELET_MOTION ? 7
                         : kind == POLARITY       ? 2
                                                  : std::array{1, 2, 3, 4, 6, 7, 3, 2}[static_cast<size_t>(i)];
        auto frame = OrlithStreamEncoder::randomFrame(rng, mode, 0, 0, 59, 0, 79, kind == MIXED ? 0.5 : 1.0);
        size_t count = 0;
        for (auto &block : frame.macroblocks) {
            if (kind == WAVELET_MOTION) {
                // Small motions, as a camera sends them.
                block.motion = static_cast<uint8_t>(rng() & 0x33);
            }
            count += static_cast<size_t>(std::popcount(block.mask) + std::popcount(block.offMask));
        }
        distinct.push_back(OrlithStreamEncoder::encode(frame));
        events.push_back(count);
    }
    Stream stream;
    for (int i = 0; i < FRAMES; ++i) {
        auto encoded = distinct[static_cast<size_t>(i % 8)];
        const auto timestamp = static_cast<uint32_t>(1000 + i * 1000);
        encoded.bytes[0] = static_cast<uint8_t>(timestamp);
        encoded.bytes[1] = static_cast<uint8_t>(timestamp >> 8);
        encoded.bytes[2] = static_cast<uint8_t>(timestamp >> 16);
        encoded.bytes[3] = static_cast<uint8_t>(timestamp >> 24);
        for (auto &virtualFrame : OrlithStreamEncoder::split(encoded, static_cast<uint8_t>(i))) {
            stream.bytes += virtualFrame.size();
            stream.virtualFrames.push_back(std::move(virtualFrame));
        }
        stream.events += events[static_cast<size_t>(i % 8)];
    }
    return stream;
}

const Stream &stream(const int kind) {
    static const std::array<Stream, 4> streams{build(MIXED), build(WAVELET), build(WAVELET_MOTION), build(POLARITY)};
    return streams[static_cast<size_t>(kind)];
}

void setCounters(benchmark::State &state, const Stream &input) {
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * input.bytes));
    state.counters["frames/s"] =
        benchmark::Counter(static_cast<double>(state.iterations() * FRAMES), benchmark::Counter::kIsRate);
}

// The floor of any decoder: every 32-bit word of every virtual frame read once.
void wordSum(benchmark::State &state) {
    const Stream &input = stream(static_cast<int>(state.range(0)));
    for (auto _ : state) {
        uint64_t sum = 0;
        for (const auto &frame : input.virtualFrames) {
            for (size_t i = 0; i + 3 < frame.size(); i += 4) {
                sum += orlith_decoder::detail::loadLe32(frame.data() + i);
            }
            benchmark::DoNotOptimize(sum);
        }
    }
    setCounters(state, input);
}

void decodeNullSink(benchmark::State &state) {
    const Stream &input = stream(MIXED);
    NullSink sink;
    NullBuffer nothing;
    std::ostream diagnostics(&nothing);
    orlith_decoder::Decoder<NullSink> decoder(sink, diagnostics);
    size_t records = 0;
    for (auto _ : state) {
        for (const auto &frame : input.virtualFrames) {
            records += decoder(frame).size();
        }
    }
    benchmark::DoNotOptimize(records);
    setCounters(state, input);
}

void decodeAndParse(benchmark::State &state) {
    const Stream &input = stream(static_cast<int>(state.range(0)));
    Parser parser;
    parser.logCallback = [](bool, std::string_view) {};
    parser.dataCommitCallback = [](ParsedData data) { benchmark::DoNotOptimize(data); };
    parser.setTimeInterval(std::chrono::microseconds(state.range(1)));
    NullBuffer nothing;
    std::ostream diagnostics(&nothing);
    orlith_decoder::Decoder<Parser> decoder(parser, diagnostics);
    for (auto _ : state) {
        for (const auto &frame : input.virtualFrames) {
            benchmark::DoNotOptimize(decoder(frame));
        }
    }
    setCounters(state, input);
    state.counters["events/s"] =
        benchmark::Counter(static_cast<double>(state.iterations() * input.events), benchmark::Counter::kIsRate);
}

// One record of the mode, as the parser makes it from the stream's first frame.
OrlithData recordOf(const int kind) {
    Parser parser;
    OrlithData record;
    parser.setTimeInterval(std::chrono::microseconds(1));
    parser.dataCommitCallback = [&record](ParsedData data) {
        if (!data.custom.empty()) {
            record = std::any_cast<OrlithData>(data.custom.front());
        }
    };
    NullBuffer nothing;
    std::ostream diagnostics(&nothing);
    orlith_decoder::Decoder<Parser> decoder(parser, diagnostics);
    for (const auto &frame : stream(kind).virtualFrames) {
        decoder(frame);
        if (!record.frame.image.empty()) {
            break;
        }
    }
    return record;
}

void generateImage(benchmark::State &state) {
    const OrlithData record = recordOf(static_cast<int>(state.range(0)));
    ek::visualization::OrlithVisualizer visualizer;
    for (auto _ : state) {
        benchmark::DoNotOptimize(visualizer.generateImage(record));
    }
}

BENCHMARK(wordSum)->Arg(MIXED)->Arg(WAVELET)->Arg(WAVELET_MOTION)->Arg(POLARITY)->Unit(benchmark::kMillisecond);
BENCHMARK(decodeNullSink)->Unit(benchmark::kMillisecond)->MinTime(1.0);
// The best of several repetitions damps the noise of a shared machine.
BENCHMARK(decodeAndParse)
    ->Args({WAVELET, 1000})
    ->Args({WAVELET_MOTION, 1000})
    ->Args({POLARITY, 1000})
    ->Args({POLARITY, 10000})
    ->Unit(benchmark::kMillisecond)
    ->Repetitions(5)
    ->ComputeStatistics("min", ek::bench::minimum)
    ->DisplayAggregatesOnly(true);
BENCHMARK(generateImage)
    ->Arg(WAVELET)
    ->Arg(WAVELET_MOTION)
    ->Unit(benchmark::kMillisecond)
    ->Repetitions(5)
    ->ComputeStatistics("min", ek::bench::minimum)
    ->DisplayAggregatesOnly(true);

void printSummary(const ek::bench::SummaryReporter &reporter) {
    const auto ratio = [&](const double time, const int kind) {
        const double baseline = reporter.get("wordSum/" + std::to_string(kind));
        return baseline > 0 ? time / baseline : 0.0;
    };
    std::printf("Streams of %d real frames in 6144-byte virtual frames\n", FRAMES);
    if (const double time = reporter.get("decodeNullSink"); time > 0) {
        const double rate = static_cast<double>(stream(MIXED).bytes) / time * 1e3;
        std::printf("  decoder, null sink (mixed modes): %8.1f MB/s (floor 400: %s), %.1f x the word-sum baseline\n",
                    rate, rate >= 400 ? "met" : "NOT MET", ratio(time, MIXED));
    }
    const auto parsed = [&](const int kind, const int interval) {
        return reporter.get("decodeAndParse/" + std::to_string(kind) + "/" + std::to_string(interval));
    };
    for (const auto &[kind, label] : {std::pair{WAVELET, "wavelet"}, std::pair{WAVELET_MOTION, "wavelet motion"}}) {
        if (const double time = parsed(kind, 1000); time > 0) {
            const double perFrame = time / FRAMES / 1e6;
            std::printf("  decoder + parser, %-14s    %8.3f ms/frame (ceiling 1: %s), %.1f x the word-sum baseline\n",
                        label, perFrame, perFrame <= 1.0 ? "met" : "NOT MET", ratio(time, kind));
        }
    }
    if (const double time = parsed(POLARITY, 1000); time > 0) {
        const double rate = static_cast<double>(stream(POLARITY).events) / time * 1e3;
        std::printf("  decoder + parser, polarity        %8.1f M events/s (floor 50: %s), %.1f x the word-sum "
                    "baseline\n",
                    rate, rate >= 50 ? "met" : "NOT MET", ratio(time, POLARITY));
    }
    if (const double time = parsed(POLARITY, 10000); time > 0) {
        const double rate = static_cast<double>(stream(POLARITY).events) / time * 1e3;
        std::printf("  ... ten frames per batch          %8.1f M events/s, %.1f x the word-sum baseline\n", rate,
                    ratio(time, POLARITY));
    }
    for (const auto &[kind, label] : {std::pair{WAVELET, "wavelet"}, std::pair{WAVELET_MOTION, "motion"}}) {
        if (const double time = reporter.get("generateImage/" + std::to_string(kind)); time > 0) {
            std::printf("  generateImage, %-8s            %8.3f ms (ceiling 2: %s)\n", label, time / 1e6,
                        time <= 2e6 ? "met" : "NOT MET");
        }
    }
}

} // namespace

int main(int argc, char **argv) {
    return ek::bench::runBenchmarks(argc, argv, &printSummary);
}
