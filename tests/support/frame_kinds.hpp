#pragma once

// Test support for modules that take frames: every kind of frame a recording can carry (each depth the format stores
// with each channel count, 1 to 4; 8-bit BGR images a pixel wide or high, larger than the input declares, partly
// outside its area, empty), and the property each module keeps with every one of them: it goes on running, its work
// ends, it says at most one line per kind (the repeats of it counted), and no line carries the image library's text.
// And what each does at a stop with large frames queued: it finishes the one in hand and drops the rest, counted.

#include "module_harness.hpp"
#include "stand_in_info.hpp"

#include "ek-processing/data/frame.hpp"

#include "ek-sdk/config.hpp"
#include "ek-sdk/log.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <opencv2/core.hpp>

#include <cstdint>
#include <functional>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace ek::test {

struct FrameKind {
    std::string name;
    Frame frame;
};

// The kinds, for an input of `area`.
inline std::vector<FrameKind> frameKinds(cv::Size area) {
    const auto noise = [](cv::Size size, int type) {
        cv::Mat image(size, type);
        if (CV_MAT_DEPTH(type) == CV_16F) {
            cv::Mat values(size, CV_32FC(CV_MAT_CN(type)));
            cv::randu(values, cv::Scalar::all(-100), cv::Scalar::all(200));
            values.convertTo(image, CV_16F);
        } else {
            // Negative values for the signed and floating-point depths (saturated to 0 for the unsigned ones).
            cv::randu(image, cv::Scalar::all(-100), cv::Scalar::all(200));
        }
        return image;
    };
    const auto frameOf = [](cv::Mat image, int x = 0, int y = 0) {
        Frame frame;
        frame.timestamp = 1'000;
        frame.positionX = static_cast<int16_t>(x);
        frame.positionY = static_cast<int16_t>(y);
        frame.image = std::move(image);
        return frame;
    };
    std::vector<FrameKind> kinds;
    for (int depth = CV_8U; depth <= CV_16F; depth++) {
        for (int channels = 1; channels <= 4; channels++) {
            const int type = CV_MAKETYPE(depth, channels);
            kinds.push_back({cv::typeToString(type), frameOf(noise(area, type))});
        }
    }
    const auto placed = [&](cv::Size size, int x, int y) { return frameOf(noise(size, CV_8UC3), x, y); };
    kinds.push_back({"1 x 1", placed({1, 1}, 0, 0)});
    kinds.push_back({"1 pixel wide", placed({1, area.height}, 0, 0)});
    kinds.push_back({"1 pixel high", placed({area.width, 1}, 0, 0)});
    kinds.push_back({"larger than declared", placed({area.width + 30, area.height + 20}, 0, 0)});
    kinds.push_back({"partly outside the area",
                     placed({area.width / 2, area.height / 2}, area.width * 3 / 4, area.height * 3 / 4)});
    kinds.push_back({"empty", frameOf(cv::Mat())});
    return kinds;
}

// A module that takes frames on `input`. `setUp` connects its inputs and sets its options before the start; without
// it `input` is connected to a stand-in camera of the area. `buttons` are pressed with the second frame of each kind
// (their work looks at the current frame, the first one, before the second is taken), and `check` runs after each
// kind (what the module made of it, a state the frames must leave as it was); `name` says which in a failure.
struct FrameTaker {
    std::string name;
    const char *library;
    std::string input;
    std::function<void(ModuleHarness &, cv::Size)> setUp = nullptr;
    std::vector<std::string> buttons = {};
    std::function<void(ModuleHarness &, const FrameKind &)> check = nullptr;
};

// The module with its inputs connected and its options set (by `setUp`, or a stand-in camera of the area), started.
inline testing::AssertionResult startTaker(ModuleHarness &module, const FrameTaker &taker, cv::Size area) {
    if (taker.setUp) {
        taker.setUp(module, area);
    } else {
        describeStandIn(module.connectInput(taker.input), area.width, area.height, "camera");
    }
    if (!module.start()) {
        return testing::AssertionFailure() << module.lastProblem();
    }
    return testing::AssertionSuccess();
}

// Every kind, twice, through the module: it runs on, with at most one WARNING or ERROR per kind that is not a count
// of repeats (said again only after a button press, which changes the module's settings), and no line with the image
// library's text or more than one line in it.
inline void expectEveryFrameKindTaken(const FrameTaker &taker, cv::Size area = {64, 48}) {
    SCOPED_TRACE(taker.name);
    ModuleHarness module("frames", taker.library);
    ASSERT_TRUE(startTaker(module, taker, area));
    for (const FrameKind &kind : frameKinds(area)) {
        SCOPED_TRACE(kind.name);
        module.clearLogs();
        for (int time = 0; time < 2; time++) {
            module.feed(taker.input, kind.frame);
            for (const std::string &button : taker.buttons) {
                module.node().put<Config::BOOL>(button, time == 1);
            }
            module.step();
        }
        ASSERT_TRUE(module.isRunning()) << module.lastProblem();
        if (taker.check) {
            taker.check(module, kind);
        }
        std::vector<std::string> said;
        for (const HarnessLogEntry &entry : module.logs()) {
            for (const char *libraryText : {"cv::Exception", "OpenCV(", "error: (-", "Assertion failed"}) {
                EXPECT_EQ(entry.message.find(libraryText), std::string::npos) << entry.message;
            }
            EXPECT_EQ(entry.message.find('\n'), std::string::npos) << entry.message;
            if ((entry.level == logLevel::WARNING || entry.level == logLevel::ERROR) &&
                entry.message.find(" (repeated ") == std::string::npos) {
                said.push_back(entry.message);
            }
        }
        // A press is news to the module, so the line that answers it may come once more, never another one.
        const std::set<std::string> distinct(said.begin(), said.end());
        EXPECT_LE(distinct.size(), 1U) << testing::PrintToString(said);
        EXPECT_LE(said.size(), taker.buttons.empty() ? 1U : 2U) << testing::PrintToString(said);
    }
}

// A stop with a queue of large frames, of two sizes, in front of the module: the run in hand is finished and no other
// is started, whatever each would cost; what that run did not take (all but one frame, unless the module takes every
// queued frame into a buffer of its own) is dropped and counted in one line, in frames and in elements (one a frame).
// A module that keeps what it takes (an image writer) takes every queued frame instead.
inline void expectStopDropsQueuedFrames(const FrameTaker &taker, cv::Size area = {1280, 960}, int queued = 8) {
    SCOPED_TRACE(taker.name);
    ModuleHarness module("frames", taker.library);
    ASSERT_TRUE(startTaker(module, taker, area));
    cv::Mat whole(area, CV_8UC3);
    cv::randu(whole, cv::Scalar::all(0), cv::Scalar::all(256));
    const cv::Mat half = whole(cv::Rect(0, 0, area.width / 2, area.height / 2));
    for (int i = 0; i < queued; i++) {
        Frame frame;
        frame.timestamp = 1'000 + i;
        frame.image = (i % 2 == 0) ? whole : half;
        module.feed(taker.input, std::move(frame));
    }
    EXPECT_TRUE(module.step());
    const bool keeps = module.info().keepsQueuedInput;
    const uint64_t taken = keeps ? static_cast<uint64_t>(queued) : module.counters(taker.input).packetsRead;
    EXPECT_GE(taken, 1U);
    module.stop();

    EXPECT_FALSE(module.isRunning());
    EXPECT_EQ(module.counters(taker.input).packetsRead, taken);
    std::vector<std::string> said;
    for (const std::string &line : module.messages(logLevel::INFO)) {
        if (line.starts_with("Stopped with ")) {
            said.push_back(line);
        }
    }
    const uint64_t dropped = static_cast<uint64_t>(queued) - taken;
    if (dropped == 0) {
        EXPECT_EQ(said, std::vector<std::string>{});
    } else {
        EXPECT_EQ(said, std::vector<std::string>{
                            fmt::format("Stopped with {:d} packet(s) ({:d} element(s)) of input '{:s}' not processed.",
                                        dropped, dropped, taker.input)});
    }
}

} // namespace ek::test
