#pragma once

// Test support for the export modules that take frames (image output, video output, live stream): the module in the
// module harness, its "frames" input fed by a stand-in producer that declares width x height frames from "camera",
// and the check, after each test, that no packet outlived the module.

#include "module_harness.hpp"
#include "stand_in_info.hpp"

#include "ek-processing/data/frame.hpp"

#include "ek-sdk/config.hpp"

#include <gtest/gtest.h>
#include <opencv2/core.hpp>

#include <cstdint>
#include <memory>
#include <string>
#include <utility>

namespace ek::test {

// Same size, type and pixels.
inline bool sameImage(const cv::Mat &a, const cv::Mat &b) {
    return a.type() == b.type() && a.size() == b.size() && cv::norm(a, b, cv::NORM_INF) == 0;
}

class FrameSinkTest : public ::testing::Test {
protected:
    FrameSinkTest(std::string name, std::string library, const int32_t width, const int32_t height)
        : name_(std::move(name)), library_(std::move(library)), width_(width), height_(height) {}

    void SetUp() override {
        module = std::make_unique<ModuleHarness>(name_, library_);
        ASSERT_TRUE(module->staticInitSucceeded());
        info = module->connectInput("frames");
        describeStandIn(info, width_, height_, "camera");
    }

    void TearDown() override {
        module.reset();
        EXPECT_EQ(ModuleHarness::livePackets(), 0);
    }

    // Feeds the frame and takes one step.
    void feed(const Frame &frame) {
        module->feed("frames", frame);
        module->step();
    }

    std::unique_ptr<ModuleHarness> module;
    // The stand-in producer's information node.
    Config::Node info;

private:
    std::string name_;
    std::string library_;
    int32_t width_;
    int32_t height_;
};

} // namespace ek::test
