#pragma once

// The geometry modules in the module harness, for the frame paths of the geometric transformation benchmarks: inputs
// described as a 640x480 camera, and the loop that feeds one frame per iteration.

#include "geometry_workload.hpp"
#include "module_harness.hpp"

#include <ek-processing/data/frame.hpp>

#include <ek-sdk/config.hpp>

#include <benchmark/benchmark.h>

#include <string>

namespace ek::bench::geometry {

inline void describeCamera(const Config::Node &info, const std::string &source) {
    info.create<Config::INT>("sizeX", WIDTH, {WIDTH, WIDTH}, Config::READ_ONLY, "Width.");
    info.create<Config::INT>("sizeY", HEIGHT, {HEIGHT, HEIGHT}, Config::READ_ONLY, "Height.");
    info.create<Config::STRING>("source", source, {0, 8192}, Config::READ_ONLY, "Origin.");
}

// The module started and run on one frame per iteration on `input`: fed, one cycle (advance, run, commit), the
// committed frame dropped.
inline void moduleFrames(benchmark::State &state, test::ModuleHarness &module, const std::string &input) {
    if (!module.start()) {
        state.SkipWithError("the module did not start");
        return;
    }
    // The first configuration pass.
    module.step();
    Frame frame;
    frame.image = frameImage();
    for (auto _ : state) {
        module.feed(input, frame);
        module.step();
        module.clearCommitted();
    }
    if (!module.isRunning()) {
        state.SkipWithError("the module stopped");
    }
}

} // namespace ek::bench::geometry
