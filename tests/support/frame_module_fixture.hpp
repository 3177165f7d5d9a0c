#pragma once

// Test support for modules that take frames: one module in the module harness with its inputs described as a camera
// describes them, frames of a sensor, and comparisons of images. On tear-down every packet the module took has been
// given back.

#include "module_harness.hpp"

#include "ek-processing/data/frame.hpp"

#include "ek-sdk/config.hpp"

#include <gtest/gtest.h>
#include <opencv2/core.hpp>

#include <cstdint>
#include <memory>
#include <string>

namespace ek::test {

// A frame of a sensor with the image at the given position.
inline Frame frameOf(const cv::Mat &image, int16_t x = 0, int16_t y = 0) {
    Frame frame;
    frame.timestamp = 1'000;
    frame.exposure = 250;
    frame.source = FrameSource::SENSOR;
    frame.positionX = x;
    frame.positionY = y;
    frame.image = image;
    return frame;
}

// No pixel is 0, so the black around a placed image can be counted.
inline cv::Mat randomImage(int width, int height, int type) {
    cv::Mat image(height, width, type);
    cv::randu(image, cv::Scalar::all(1), cv::Scalar::all(255));
    return image;
}

inline bool sameImage(const cv::Mat &a, const cv::Mat &b) {
    return a.size() == b.size() && a.type() == b.type() && cv::norm(a, b, cv::NORM_INF) == 0.0;
}

inline bool sharesPixels(const cv::Mat &a, const cv::Mat &b) {
    const uchar *aStart = a.datastart;
    const uchar *bStart = b.datastart;
    return aStart < b.dataend && bStart < a.dataend;
}

class FrameModuleTest : public ::testing::Test {
protected:
    void load(const std::string &name, const char *library) {
        // Instances are named by their node: the one before goes first.
        module.reset();
        liveBefore = ModuleHarness::livePackets();
        module = std::make_unique<ModuleHarness>(name, library);
        ASSERT_TRUE(module->staticInitSucceeded());
    }

    void TearDown() override {
        if (module == nullptr) {
            return;
        }
        if (module->isRunning()) {
            module->stop();
        }
        for (const std::string &input : module->inputNames()) {
            const ModuleHarness::InputCounters counters = module->counters(input);
            EXPECT_EQ(counters.gets, counters.dismissals) << input;
            EXPECT_EQ(counters.outstanding, 0U) << input;
        }
        module.reset();
        EXPECT_EQ(ModuleHarness::livePackets(), liveBefore);
    }

    // Connects the input to a camera of width x height. A producer that does not describe its size (`describeSize`
    // false) makes the start of a module that mirrors it fail.
    Config::Node connect(const std::string &input, int32_t width, int32_t height, bool describeSize = true) {
        using namespace Config;
        Node info = module->connectInput(input);
        if (describeSize) {
            info.create<INT>("sizeX", width, {width, width}, READ_ONLY | NO_EXPORT, "Width.");
            info.create<INT>("sizeY", height, {height, height}, READ_ONLY | NO_EXPORT, "Height.");
        }
        info.create<STRING>("source", "camera", {0, 8192}, READ_ONLY | NO_EXPORT, "Origin.");
        return info;
    }

    // Feeds one frame to the input "frames" and runs one cycle.
    void process(const Frame &frame) {
        module->feed("frames", frame);
        module->step();
    }

    std::unique_ptr<ModuleHarness> module;
    int64_t liveBefore = 0;
};

} // namespace ek::test
