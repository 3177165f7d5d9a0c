// The live stream module in-process, sending to a UDP socket of the test on a loopback address: every frame arrives
// in RTP packets of MPEG-TS with contiguous sequence numbers, ffprobe counts them all (tiny frames read from guarded
// memory included), addresses that are neither an IP address nor a host name are refused before anything is
// opened, and a stream that cannot be sent is reported once.

#include "guarded_memory.hpp"
#include "rtp_receiver.hpp"
#include "video_files.hpp"

#include "frame_sink_fixture.hpp"
#include "module_harness.hpp"
#include "program_in_path.hpp"
#include "stand_in_info.hpp"
#include "temporary_directory.hpp"

#include "ek-processing/data/frame.hpp"

#include "ek-sdk/config.hpp"
#include "ek-sdk/log.hpp"

#include <gtest/gtest.h>
#include <opencv2/core.hpp>
#include <sched.h>

#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace {

namespace fs = std::filesystem;
using ek::Frame;
using ek::logLevel;
using namespace ek::Config;

constexpr int STREAM_WIDTH = 160;
constexpr int STREAM_HEIGHT = 120;
constexpr const char *OPEN_FAILURE = "Could not open resource (FFMPEG built with no streaming support?).";

class LiveStreamTest : public ek::test::FrameSinkTest {
protected:
    LiveStreamTest() : FrameSinkTest("stream", EK_LIVESTREAM_MODULE, STREAM_WIDTH, STREAM_HEIGHT) {}

    void SetUp() override {
        FrameSinkTest::SetUp();
        module->node().put<STRING>("logLevel", "DEBUG");
    }

    // Noise, then two plain frames smaller than the declared size, whose few bytes end the stream.
    static std::vector<Frame> noiseThenSmallFrames(const int count) {
        std::vector<Frame> frames(static_cast<size_t>(count));
        for (int i = 0; i < count; i++) {
            Frame &frame = frames[static_cast<size_t>(i)];
            if (i < count - 2) {
                frame.image = cv::Mat(STREAM_HEIGHT, STREAM_WIDTH, CV_8UC3);
                cv::randu(frame.image, cv::Scalar::all(0), cv::Scalar::all(256));
            } else {
                frame.image = cv::Mat(40, 60, CV_8UC3, cv::Scalar(90, 20, 200));
                frame.positionX = 10;
            }
        }
        return frames;
    }

    // Streams the frames to `ip` and the receiver's port.
    void stream(const std::string &ip, ek::test::RtpReceiver &receiver, const std::vector<Frame> &frames) {
        module->node().put<STRING>("ip", ip);
        module->node().put<INT>("port", receiver.port());
        ASSERT_TRUE(module->start()) << testing::PrintToString(module->messages(logLevel::ERROR));
        for (const Frame &frame : frames) {
            feed(frame);
        }
        module->stop();
        EXPECT_TRUE(module->messages(logLevel::ERROR).empty())
            << testing::PrintToString(module->messages(logLevel::ERROR));
    }

    void expectFrames(ek::test::RtpReceiver &receiver, const int count, const int width = STREAM_WIDTH,
                      const int height = STREAM_HEIGHT) {
        const fs::path received = scratch.path() / "received.ts";
        EXPECT_EQ(receiver.finish(received), std::vector<std::string>{});
        EXPECT_GT(receiver.packets(), 0U);
        if (!ek::test::programInPath("ffprobe")) {
            GTEST_SKIP() << "ffprobe (package ffmpeg) is not installed";
        }
        const ek::test::ProbedVideo probed = ek::test::probeVideo(received);
        EXPECT_EQ(probed.stream, (std::map<std::string, std::string>{{"codec_name", "h264"},
                                                                     {"width", std::to_string(width)},
                                                                     {"height", std::to_string(height)},
                                                                     {"pix_fmt", "yuv420p"},
                                                                     {"nb_read_frames", std::to_string(count)}}));
    }

    ek::test::TemporaryDirectory scratch{"ek-livestream"};
};

TEST_F(LiveStreamTest, FramesArriveAsMpegTsInRtp) {
    ek::test::RtpReceiver receiver("127.0.0.1");
    ASSERT_TRUE(receiver.bound());
    stream("127.0.0.1", receiver, noiseThenSmallFrames(12));
    EXPECT_EQ(
        module->messages(logLevel::DEBUG),
        (std::vector<std::string>{"Set option 'profile' to value 'main'.", "Set option 'preset' to value 'ultrafast'.",
                                  "Set option 'tune' to value 'zerolatency'.", "Encoder EOF reached."}));
    EXPECT_TRUE(module->messages(logLevel::INFO).empty());
    expectFrames(receiver, 12);
}

TEST_F(LiveStreamTest, Ipv6AddressIsWrittenInBrackets) {
    ek::test::RtpReceiver receiver("::1");
    if (!receiver.bound()) {
        GTEST_SKIP() << "no IPv6 loopback";
    }
    stream("::1", receiver, noiseThenSmallFrames(4));
    expectFrames(receiver, 4);
}

// Pictures so small that the scaler's vector blocks reach past their rows and planes; the frames' images end at a
// guard page, so that reading past them ends the test program. ffprobe needs a few dozen of them to find the stream.
TEST_F(LiveStreamTest, SmallFramesAllArrive) {
    for (const auto &[width, height] : {std::pair{6, 6}, std::pair{2, 2}}) {
        SCOPED_TRACE(testing::Message() << width << "x" << height);
        module->clearLogs();
        ek::test::describeStandIn(info, width, height, "camera");
        ek::test::RtpReceiver receiver("127.0.0.1");
        ASSERT_TRUE(receiver.bound());
        std::vector<std::unique_ptr<ek::test::GuardedBytes>> bytes(30);
        std::vector<Frame> frames(bytes.size());
        const int types[] = {CV_8UC1, CV_8UC3, CV_8UC4};
        for (size_t i = 0; i < frames.size(); i++) {
            frames[i].image = ek::test::guardedImage(height, width, types[i % 3], bytes[i]);
        }
        stream("127.0.0.1", receiver, frames);
        expectFrames(receiver, 30, width, height);
    }
}

TEST_F(LiveStreamTest, OnlyAddressesAndHostNamesAreUsed) {
    const struct {
        std::string ip;
        bool accepted;
    } cases[] = {
        {"127.0.0.1", true},
        {"::1", true},
        {"[::1]", true},
        {"cam-host.example", true},
        {"127.0.0.1:9?ttl=3&localport=40000", false},
        {"a b", false},
        {"-x", false},
        {"", false},
        {"[127.0.0.1]", false},
        {"host/path", false},
    };
    for (const auto &[ip, accepted] : cases) {
        module->clearLogs();
        module->node().put<STRING>("ip", ip);
        const bool started = module->start();
        module->stop();
        const std::string refused = "Stream address '" + ip + "' is neither an IP address nor a host name.";
        if (accepted) {
            EXPECT_FALSE(module->contains(logLevel::ERROR, refused)) << ip;
        } else {
            EXPECT_FALSE(started) << ip;
            // One line says why; the start's own failure line follows at DEBUG, before the encoder was set up.
            EXPECT_EQ(module->messages(logLevel::ERROR), std::vector<std::string>{refused}) << ip;
            EXPECT_TRUE(module->recorded(logLevel::DEBUG, OPEN_FAILURE)) << ip;
        }
    }
}

// A stream whose packets cannot be sent, in a network namespace of the test's own whose loopback interface is down
// (nothing leaves it): the first failed frame stops the module with one ERROR naming the destination and the system's
// reason, and the stop, whose trailer and close fail the same way, adds nothing at ERROR.
TEST_F(LiveStreamTest, UnsendableStreamGivesOneErrorNamingDestinationAndReason) {
    const struct {
        std::string ip;
        std::string url;
        std::string reason;
    } cases[] = {
        {"127.0.0.1", "rtp://127.0.0.1:8554", "Network is unreachable (code -101)"},
        {"::1", "rtp://[::1]:8554", "Cannot assign requested address (code -99)"},
    };
    const bool ipv6 = ek::test::RtpReceiver("::1").bound();
    bool isolated = false;
    // Namespaces belong to threads: the module is started, run and stopped on this one alone.
    std::thread([&] {
        isolated = ::unshare(CLONE_NEWNET) == 0;
        for (const auto &[ip, url, reason] : cases) {
            if (!isolated || (ip == "::1" && !ipv6)) {
                continue;
            }
            SCOPED_TRACE(ip);
            module->clearLogs();
            module->node().put<STRING>("ip", ip);
            ASSERT_TRUE(module->start()) << testing::PrintToString(module->messages(logLevel::ERROR));
            for (const Frame &frame : noiseThenSmallFrames(4)) {
                if (!module->node().get<BOOL>("running")) {
                    break;
                }
                feed(frame);
            }
            module->stop();
            EXPECT_FALSE(module->isRunning());
            const std::string failure = "Could not write frame to output. Writing to " + url + " failed: " + reason;
            EXPECT_EQ(module->messages(logLevel::ERROR),
                      std::vector<std::string>{"moduleRun(): '" + failure + ".', disabling module."});
        }
    }).join();
    if (!isolated) {
        GTEST_SKIP() << "no permission to make a network namespace";
    }
}

} // namespace
