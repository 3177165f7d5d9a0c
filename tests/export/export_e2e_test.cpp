// The export modules inside the real ek-runtime, fed by the file input module playing a recording made here: the
// events come out as CSV rows equal to the recording's, and the accumulator's frames as PNG images equal to the frames
// a recorder beside them keeps; started again, the image numbering goes on.

#include "csv_events.hpp"
#include "recorded_events.hpp"
#include "recorded_objects.hpp"
#include "runtime_graph_fixture.hpp"

#include "ek-processing/data/event.hpp"
#include "ek-processing/data/frame.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#if defined(EK_RUNTIME_PATH)

namespace {

namespace fs = std::filesystem;
using ek::ConfigType;
using ek::test::waitUntil;

constexpr int16_t SIZE_X = 40;
constexpr int16_t SIZE_Y = 30;
constexpr int64_t RECORDING_TIME = 500'000;

class ExportChainTest : public ek::test::RuntimeGraphTest {
protected:
    fs::path makeRecording() {
        return ek::test::recordEvents(home.path(), SIZE_X, SIZE_Y, 1'234'567, RECORDING_TIME, events);
    }

    std::vector<ek::Event> events;
};

TEST_F(ExportChainTest, PlayedEventsBecomeCsvRows) {
    const fs::path recording = makeRecording();
    const fs::path csv = home.path() / "events.csv";
    ASSERT_TRUE(start({
        ek::test::recordingPlayer(recording),
        {"csv",
         "ek_export_csv",
         {{"running", "bool", "true"}, {"fileName", "string", csv.string()}},
         {{"events", "player[events]"}}},
    }));

    // The player's end stops the exporter, which closes its file.
    ASSERT_TRUE(waitForLog("player: End of File reached, shutting down."));
    ASSERT_TRUE(waitUntil([&] { return get("/mainloop/csv/", "isRunning") == "false"; }, TIMEOUT)) << log();

    const ek::test::CsvEvents read = ek::test::readCsvEvents(csv);
    EXPECT_EQ(read.firstLine, "# Input: Synthetic camera sizeX: 40 sizeY: 30");
    EXPECT_EQ(read.columnsLine, "timestamp,x,y,polarity");
    ASSERT_EQ(read.events.size(), events.size());
    EXPECT_TRUE(read.events == events);

    stop();
    EXPECT_TRUE(logLines(": ERROR: ").empty()) << log();
}

TEST_F(ExportChainTest, AccumulatedFramesBecomeNumberedImages) {
    const fs::path recording = makeRecording();
    const fs::path images = home.path() / "images";
    fs::create_directory(images);
    ASSERT_TRUE(start({
        ek::test::recordingPlayer(recording),
        ek::test::playedAccumulator(),
        {"img",
         "ek_image_output",
         {{"running", "bool", "true"}, {"directory", "string", images.string()}},
         {{"frames", "acc[frames]"}}},
        ek::test::frameRecorder(home.path()),
    }));

    // The recorder beside the image output keeps the frames the accumulator made.
    ASSERT_TRUE(waitForLog("player: End of File reached, shutting down."));
    const fs::path recorded = waitForRecordingOf("rec");
    ASSERT_FALSE(recorded.empty());
    ASSERT_TRUE(waitUntil([&] { return ek::test::hasDataTable(recorded); }, TIMEOUT)) << log();
    const std::vector<ek::Frame> frames = ek::test::recordedPackets<ek::Frame>(recorded, "FRME");
    ASSERT_FALSE(frames.empty());
    const std::string saved = fmt::format("img: {:d} frames saved in: ", frames.size());
    ASSERT_TRUE(waitForLog(saved));

    const auto checkImages = [&](const size_t first) {
        for (size_t i = 0; i < frames.size(); i++) {
            const fs::path file = images / fmt::format("ek_frame_{:010d}.png", first + i);
            const cv::Mat image = cv::imread(file.string(), cv::IMREAD_UNCHANGED);
            ASSERT_EQ(image.type(), frames[i].image.type()) << file;
            ASSERT_EQ(image.size(), frames[i].image.size()) << file;
            EXPECT_EQ(cv::norm(image, frames[i].image, cv::NORM_INF), 0) << file;
        }
        EXPECT_FALSE(fs::exists(images / fmt::format("ek_frame_{:010d}.png", first + frames.size())));
    };
    checkImages(1);
    EXPECT_EQ(get("/mainloop/img/", "imageFileCounter"), std::to_string(frames.size() + 1));
    EXPECT_EQ(get("/mainloop/img/", "generatedImagesCount"), std::to_string(frames.size()));

    // Played again, the same frames follow the first run's images.
    for (const char *module : {"img", "acc", "player"}) {
        put("/mainloop/" + std::string(module) + "/", "running", ConfigType::BOOL, "true");
    }
    ASSERT_TRUE(waitUntil([&] { return logLines(saved).size() == 2; }, TIMEOUT)) << log();
    checkImages(frames.size() + 1);
    EXPECT_EQ(get("/mainloop/img/", "imageFileCounter"), std::to_string(2 * frames.size() + 1));

    stop();
    EXPECT_TRUE(logLines(": ERROR: ").empty()) << log();
}

// A looping player restarts the modules behind it on every pass. Images that cannot be written (every name is a link
// to a device that is always full) are reported once for all the passes, and counted: the count goes on across the
// restarts and is summed up when the module is removed, at the runtime's shutdown.
TEST_F(ExportChainTest, FailuresOfALoopingChainAreOneLineAndACount) {
    if (!fs::exists("/dev/full")) {
        GTEST_SKIP() << "this system has no /dev/full";
    }
    const fs::path recording = makeRecording();
    const fs::path images = home.path() / "images";
    fs::create_directory(images);
    constexpr int LINKS = 3000;
    for (int number = 1; number <= LINKS; number++) {
        fs::create_symlink("/dev/full", images / fmt::format("ek_frame_{:010d}.png", number));
    }
    ek::test::GraphModule player = ek::test::recordingPlayer(recording);
    player.attributes.push_back({"loop", "bool", "true"});
    ASSERT_TRUE(start({
        player,
        ek::test::playedAccumulator(),
        {"img",
         "ek_image_output",
         {{"running", "bool", "true"}, {"directory", "string", images.string()}},
         {{"frames", "acc[frames]"}}},
    }));

    // Three passes, each ending with a stop of the image output; then the last one.
    ASSERT_TRUE(waitUntil([&] { return logLines("img: 0 frames saved in: ").size() >= 3; }, TIMEOUT)) << log();
    put("/mainloop/player/", "loop", ConfigType::BOOL, "false");
    ASSERT_TRUE(waitUntil(
        [&] {
            return get("/mainloop/player/", "isRunning") == "false" && get("/mainloop/player/", "running") == "false" &&
                   get("/mainloop/img/", "isRunning") == "false";
        },
        TIMEOUT))
        << log();
    const int failures = std::stoi(get("/mainloop/img/", "imageFileCounter")) - 1;
    ASSERT_LE(failures, LINKS);
    stop();

    const std::vector<std::string> lines = logLines("ERROR: img: Frame not saved: ");
    ASSERT_FALSE(lines.empty()) << log();
    EXPECT_NE(lines.front().find(fmt::format("ek_frame_{:010d}.png\": No space left on device.", 1)), std::string::npos)
        << lines.front();
    EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                            [](const std::string &line) { return line.find("(repeated") == std::string::npos; }),
              1)
        << log();
    EXPECT_GE(failures, 3 * 2);
    EXPECT_TRUE(lines.back().ends_with(fmt::format(", {:d} in all)", failures))) << lines.back();
}

} // namespace

#endif
