#pragma once

// What the benchmarks of the modules that write frames (image output, video output) share: a pool of grey frames of
// the kind an accumulator makes, and the module's loop, one frame per run step, with a restart of the module every
// so many frames outside the timing.

#include "module_harness.hpp"
#include "stand_in_info.hpp"

#include "ek-processing/data/frame.hpp"

#include "ek-sdk/config.hpp"
#include "ek-sdk/log.hpp"

#include <benchmark/benchmark.h>
#include <opencv2/core.hpp>

#include <cstdint>
#include <functional>
#include <random>
#include <utility>
#include <vector>

namespace ek::bench {

struct FramePool {
    std::vector<cv::Mat> images;
    // Frame packets of the same images.
    std::vector<test::ModuleHarness::Packet> frames;
};

// `count` distinct width x height grey images: a neutral background with `events` pixels set to white or black at
// random, as an accumulator shows a slice of events.
inline FramePool accumulatedFrames(const int width, const int height, const size_t count, const int events,
                                   const uint32_t seed) {
    FramePool pool;
    const ekType type = test::systemType("FRME");
    std::mt19937 random(seed);
    for (size_t f = 0; f < count; f++) {
        cv::Mat image(height, width, CV_8UC1, cv::Scalar(128));
        for (int e = 0; e < events; e++) {
            image.at<uint8_t>(static_cast<int>(random() % static_cast<uint32_t>(height)),
                              static_cast<int>(random() % static_cast<uint32_t>(width))) =
                (random() & 1) != 0 ? 255 : 0;
        }
        test::ModuleHarness::Packet packet = test::ModuleHarness::makePacket(type);
        static_cast<Frame *>(packet->object)->image = image;
        pool.frames.push_back(std::move(packet));
        pool.images.push_back(image);
    }
    return pool;
}

// Feeds the pool's frames, cycled, to the module's "frames" input (declared width x height), one per run step.
// Before the first frame and every `restartEvery` frames, outside the timing, the module is stopped, `prepare` runs
// and the module is started again. A start that fails or an error the module logs marks the run as failed.
inline void runFrameSink(benchmark::State &state, test::ModuleHarness &module, const FramePool &pool, const int width,
                         const int height, const int64_t restartEvery, const std::function<void()> &prepare = {}) {
    test::describeStandIn(module.connectInput("frames"), width, height, "Benchmark camera");
    int64_t counter = 0;
    for (auto _ : state) {
        if (counter % restartEvery == 0) {
            state.PauseTiming();
            module.stop();
            if (prepare) {
                prepare();
            }
            const bool started = module.start();
            state.ResumeTiming();
            if (!started) {
                state.SkipWithError("the module did not start");
                return;
            }
        }
        module.feedPacket("frames", pool.frames[static_cast<size_t>(counter) % pool.frames.size()]);
        module.step();
        counter++;
    }
    module.stop();
    if (!module.messages(logLevel::ERROR).empty()) {
        state.SkipWithError("the module logged an error");
    }
    state.SetItemsProcessed(state.iterations());
}

} // namespace ek::bench
