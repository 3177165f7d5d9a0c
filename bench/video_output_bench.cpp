// Encoding frames into a video file with the video output module (run by the module harness): 640 x 480 grey frames of
// the kind an accumulator makes, one per run step, with FFV1 and with libx264 (the module's preset), against the bare
// encoder with the same options and thread count fed the same pictures already converted to YUV420P, in the same run.
// The module converts, encodes and muxes; it should reach 0.7x of the bare encoder. Both restart their encoder every
// RESTART pictures, outside the timing, so that the file stays small and both pay the same start-up of the encoder.

#include "frame_sink_bench.hpp"
#include "summary_reporter.hpp"

#include "module_harness.hpp"
#include "temporary_directory.hpp"

#include "ek-processing/data/frame.hpp"
#include "ek-processing/video/video_encoder.hpp"

#include "ek-sdk/config.hpp"

#include <benchmark/benchmark.h>
#include <opencv2/core.hpp>

#include <cstdio>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace {

constexpr int WIDTH = 640;
constexpr int HEIGHT = 480;
constexpr int FPS = 30;
constexpr size_t FRAME_POOL = 16;
constexpr int64_t RESTART = 150;

struct Workload {
    Workload() {
        ek::video::FrameConverter converter(WIDTH, HEIGHT, AV_PIX_FMT_YUV420P);
        for (const ek::test::ModuleHarness::Packet &frame : pool.frames) {
            ek::video::PicturePointer picture = ek::video::allocatePicture(AV_PIX_FMT_YUV420P, WIDTH, HEIGHT);
            converter.convert(*static_cast<const ek::Frame *>(frame->object), WIDTH, HEIGHT, *picture);
            pictures.push_back(std::move(picture));
        }
    }

    const ek::test::TemporaryDirectory scratch{"ek-video-output-bench"};
    const ek::bench::FramePool pool = ek::bench::accumulatedFrames(WIDTH, HEIGHT, FRAME_POOL, 20'000, 41);
    std::vector<ek::video::PicturePointer> pictures;
};

Workload &workload() {
    static Workload instance;
    return instance;
}

const char *encoderOf(const int64_t codec) {
    return codec == 0 ? "ffv1" : "libx264";
}

// An encoder set up as the module sets it up; null when it does not open.
ek::video::CodecContextPointer openEncoder(const int64_t codec) {
    const AVCodec *encoder = avcodec_find_encoder_by_name(encoderOf(codec));
    ek::video::CodecContextPointer context(avcodec_alloc_context3(encoder));
    context->width = WIDTH;
    context->height = HEIGHT;
    context->pix_fmt = AV_PIX_FMT_YUV420P;
    context->time_base = AVRational{1, FPS};
    context->thread_count = static_cast<int>(std::thread::hardware_concurrency() / 2);
    if (codec == 0) {
        context->flags |= AV_CODEC_FLAG_BITEXACT;
    } else {
        av_opt_set(context->priv_data, "profile", "main", 0);
        av_opt_set(context->priv_data, "preset", "fast", 0);
        av_opt_set(context->priv_data, "crf", "18", 0);
    }
    // As for the Matroska muxer.
    context->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
    if (avcodec_open2(context.get(), encoder, nullptr) < 0) {
        context.reset();
    }
    return context;
}

// Sends one picture (null: the end) and takes every packet the encoder has.
bool encode(AVCodecContext *context, AVFrame *picture, AVPacket *packet) {
    if (avcodec_send_frame(context, picture) < 0) {
        return false;
    }
    while (avcodec_receive_packet(context, packet) == 0) {
        benchmark::DoNotOptimize(packet->data);
        av_packet_unref(packet);
    }
    return true;
}

void BM_BareEncoder(benchmark::State &state) {
    Workload &work = workload();
    const ek::video::PacketPointer packet(av_packet_alloc());
    ek::video::CodecContextPointer context;
    int64_t counter = 0;
    for (auto _ : state) {
        if (counter % RESTART == 0) {
            state.PauseTiming();
            if (context) {
                encode(context.get(), nullptr, packet.get());
            }
            context = openEncoder(state.range(0));
            state.ResumeTiming();
            if (!context) {
                state.SkipWithError("the encoder did not open");
                return;
            }
        }
        AVFrame *picture = work.pictures[static_cast<size_t>(counter) % FRAME_POOL].get();
        picture->pts = counter % RESTART;
        if (!encode(context.get(), picture, packet.get())) {
            state.SkipWithError("the encoder refused a picture");
            return;
        }
        counter++;
    }
    // The timing ended with the loop.
    encode(context.get(), nullptr, packet.get());
    state.SetItemsProcessed(state.iterations());
}

void BM_VideoOutput(benchmark::State &state) {
    const Workload &work = workload();
    ek::test::ModuleHarness module("video", EK_VIDEO_OUTPUT_MODULE);
    module.node().put<ek::Config::STRING>("fileName", (work.scratch.path() / "bench.mkv").string());
    module.node().put<ek::Config::STRING>("codec", state.range(0) == 0 ? "FFV1_[ffv1]" : "H264_[libx264]");
    module.node().put<ek::Config::INT>("fps", FPS);
    ek::bench::runFrameSink(state, module, work.pool, WIDTH, HEIGHT, RESTART);
}

// Argument: 0 FFV1, 1 libx264. The best of three runs stands for each: the machine may be busy.
#define EK_VIDEO_BENCHMARK(function)                                                                                   \
    BENCHMARK(function)                                                                                                \
        ->Arg(0)                                                                                                       \
        ->Arg(1)                                                                                                       \
        ->Unit(benchmark::kMillisecond)                                                                                \
        ->MinTime(3.0)                                                                                                 \
        ->Repetitions(3)                                                                                               \
        ->ComputeStatistics("min", ek::bench::minimum)                                                                 \
        ->DisplayAggregatesOnly(true)

EK_VIDEO_BENCHMARK(BM_BareEncoder);
EK_VIDEO_BENCHMARK(BM_VideoOutput);

void printSummary(const ek::bench::SummaryReporter &reporter) {
    std::printf("\nVideo output, %d x %d grey, %u encoder threads:\n", WIDTH, HEIGHT,
                std::thread::hardware_concurrency() / 2);
    for (const int64_t codec : {0, 1}) {
        const double baseline = reporter.get("BM_BareEncoder/" + std::to_string(codec));
        const double module = reporter.get("BM_VideoOutput/" + std::to_string(codec));
        if (baseline <= 0 || module <= 0) {
            continue;
        }
        std::printf("  %-8s module %.1f frames/s; bare encoder on YUV420P %.1f frames/s; ratio %.2f (target >= 0.7)\n",
                    encoderOf(codec), 1e9 / module, 1e9 / baseline, baseline / module);
    }
}

} // namespace

int main(int argc, char **argv) {
    return ek::bench::runBenchmarks(argc, argv, &printSummary, [] {
        workload();
        return true;
    });
}
