// The video modules inside the real ek-runtime, behind the file input module playing a recording made here and the
// accumulator: an FFV1 file, an H.264 file and a live stream to a UDP socket of the test each hold exactly the frames
// that a recorder beside them keeps.

#include "recorded_events.hpp"
#include "rtp_receiver.hpp"
#include "video_files.hpp"

#include "program_in_path.hpp"
#include "recorded_objects.hpp"
#include "runtime_graph_fixture.hpp"

#include "ek-processing/data/event.hpp"
#include "ek-processing/data/frame.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#if defined(EK_RUNTIME_PATH)

namespace {

namespace fs = std::filesystem;
using ek::test::waitUntil;

// The expected probe results below spell this size out as "40" and "30"; change them together.
constexpr int16_t SIZE_X = 40;
constexpr int16_t SIZE_Y = 30;
constexpr int64_t RECORDING_TIME = 300'000;

using VideoChainTest = ek::test::RuntimeGraphTest;

// One accumulator feeds the two file outputs, the live stream and the recorder, so the recorder's
// frame count is the measure for the other three. Everything is read only after the module that
// writes it has finished.
TEST_F(VideoChainTest, AccumulatedFramesBecomeVideoFilesAndAStream) {
    if (!ek::test::programInPath("ffprobe")) {
        GTEST_SKIP() << "ffprobe (package ffmpeg) is not installed";
    }
    // Bound before the runtime starts: the live module needs the port in its configuration, and
    // the socket then queues packets from the first one on.
    ek::test::RtpReceiver receiver("127.0.0.1");
    ASSERT_TRUE(receiver.bound());
    std::vector<ek::Event> events;
    const fs::path recording = ek::test::recordEvents(home.path(), SIZE_X, SIZE_Y, 0, RECORDING_TIME, events);
    const fs::path lossless = home.path() / "lossless.mkv";
    const fs::path compressed = home.path() / "compressed.mkv";
    ASSERT_TRUE(start({
        ek::test::recordingPlayer(recording),
        ek::test::playedAccumulator(),
        {"ffv1",
         "ek_video_output",
         {{"running", "bool", "true"}, {"fileName", "string", lossless.string()}},
         {{"frames", "acc[frames]"}}},
        {"x264",
         "ek_video_output",
         {{"running", "bool", "true"},
          {"fileName", "string", compressed.string()},
          {"codec", "string", "H264_[libx264]"}},
         {{"frames", "acc[frames]"}}},
        {"live",
         "ek_livestream",
         {{"running", "bool", "true"}, {"port", "int", std::to_string(receiver.port())}},
         {{"frames", "acc[frames]"}}},
        ek::test::frameRecorder(home.path()),
    }));

    // The player's end stops the modules behind it, which finish their files and the stream.
    ASSERT_TRUE(waitForLog("player: End of File reached, shutting down."));
    // These lines mark the files as finished; probing earlier could count too few frames.
    ASSERT_TRUE(waitForLog("ffv1: Video saved in: "));
    ASSERT_TRUE(waitForLog("x264: Video saved in: "));
    // The live module writes no file to announce, so its isRunning attribute tells when it has
    // ended.
    ASSERT_TRUE(waitUntil([&] { return get("/mainloop/live/", "isRunning") == "false"; }, TIMEOUT)) << log();
    const fs::path recorded = recordingOf("rec");
    ASSERT_FALSE(recorded.empty()) << log();
    // The recording can be found before it is complete, so its data table is waited for before its
    // packets are counted.
    ASSERT_TRUE(waitUntil([&] { return ek::test::hasDataTable(recorded); }, TIMEOUT)) << log();
    const size_t frames = ek::test::recordedPackets<ek::Frame>(recorded, "FRME").size();
    // Without this, a run that produced no frames at all could agree with itself at zero.
    ASSERT_GT(frames, 0U);

    const fs::path streamed = home.path() / "streamed.ts";
    // Called only after the live module has stopped: receiving ends at the first quiet moment
    // after the request, which could otherwise fall between two packets. An empty list also rules
    // out gaps in the sequence, so a lost packet shows here and not just as a wrong frame count.
    // The call also writes the file probed below.
    EXPECT_EQ(receiver.finish(streamed), std::vector<std::string>{});
    // Keyed by module name, which the failure message prints; each entry holds the file and the
    // codec name ffprobe should report.
    const std::map<std::string, std::pair<fs::path, std::string>> outputs{
        {"ffv1", {lossless, "ffv1"}}, {"x264", {compressed, "h264"}}, {"live", {streamed, "h264"}}};
    for (const auto &[module, output] : outputs) {
        EXPECT_EQ(ek::test::probeVideo(output.first).stream,
                  (std::map<std::string, std::string>{{"codec_name", output.second},
                                                      {"width", "40"},
                                                      {"height", "30"},
                                                      {"pix_fmt", "yuv420p"},
                                                      {"nb_read_frames", std::to_string(frames)}}))
            << module;
    }
    // The module's own counter has to agree with the recorder as well, not only the file it wrote.
    EXPECT_EQ(get("/mainloop/ffv1/", "writtenFramesCount"), std::to_string(frames));

    // The log is searched after the stop, so errors logged while stopping count too.
    stop();
    EXPECT_TRUE(logLines(": ERROR: ").empty()) << log();
}

} // namespace

#endif
