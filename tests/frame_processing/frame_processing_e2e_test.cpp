// The frame processing modules inside the real ek-runtime, fed by the file input module playing recordings made here:
// grey and BGR frames through ek_frame_contrast and ek_frame_histogram into PNG images equal to the steps computed
// here, frames the contrast does not take skipped on the way, and the runtime ended by a signal; and a colour chart
// under a colour cast calibrated through the buttons, saved, and after a restart of the runtime loaded again,
// correcting the chart towards its reference colours.
//
// The player starts paused, showing at most a warm-up window (which consumers still starting may miss), and plays the
// data once every module runs; the images of the data are the last ones written.

#include "color_chart.hpp"
#include "contrast_steps.hpp"
#include "frame_processing_reference.hpp"
#include "module_harness.hpp"
#include "runtime_graph_fixture.hpp"
#include "synthetic_recording.hpp"

#include "ek-processing/data/frame.hpp"

#include <gtest/gtest.h>
#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#if defined(EK_RUNTIME_PATH)

namespace {

namespace fs = std::filesystem;
using ek::ConfigType;
using ek::Frame;
using ek::test::waitUntil;

constexpr int64_t FRAME_TIME = 10'000;
// Small, so that the runtime corrects it quickly.
const ek::test::ChartLayout CHART{cv::Size(400, 300), 35, 7};

class FrameProcessingChainTest : public ek::test::RuntimeGraphTest {
protected:
    // A recording of one frame stream: a warm-up frame, then the frames, `spacing` µs apart.
    fs::path record(const std::string &stem, const cv::Mat &warmUp, const std::vector<cv::Mat> &images,
                    int64_t spacing = FRAME_TIME) {
        ek::test::SyntheticRecording recording(home.path(), stem, ek::CompressionType::LZ4,
                                               {{0, "frames", "FRME", warmUp.cols, warmUp.rows, "Synthetic camera"}});
        const auto add = [&](int64_t time, const cv::Mat &image) {
            Frame frame;
            frame.timestamp = time;
            frame.exposure = 500;
            frame.source = ek::FrameSource::SENSOR;
            frame.image = image;
            recording.add(0, ek::test::systemType("FRME"), &frame);
        };
        add(0, warmUp);
        for (size_t i = 0; i < images.size(); i++) {
            add(static_cast<int64_t>(i + 1) * spacing, images[i]);
        }
        return recording.close();
    }

    static ek::test::GraphModule player(const fs::path &recording) {
        return {"player",
                "ek_input_file",
                {{"running", "bool", "true"},
                 {"pause", "bool", "true"},
                 {"timeDelay", "long", "0"},
                 {"file", "string", recording.string()}},
                {}};
    }

    static ek::test::GraphModule imageOutput(const std::string &name, const fs::path &directory,
                                             const std::string &from) {
        fs::create_directories(directory);
        return {name,
                "ek_image_output",
                {{"running", "bool", "true"}, {"directory", "string", directory.string()}},
                {{"frames", from}}};
    }

    void waitUntilRunning(const std::vector<std::string> &modules) {
        for (const std::string &module : modules) {
            ASSERT_TRUE(waitUntil([&] { return get("/mainloop/" + module + "/", "isRunning") == "true"; }, TIMEOUT))
                << module << "\n"
                << log();
        }
    }

    // Unpauses the player once the modules run, and waits until it played everything and the modules stopped.
    void play(const std::vector<std::string> &modules) {
        waitUntilRunning(modules);
        const std::string end = "player: End of File reached, shutting down.";
        const size_t ends = logLines(end).size();
        put("/mainloop/player/", "pause", ConfigType::BOOL, "false");
        ASSERT_TRUE(waitUntil([&] { return logLines(end).size() > ends || !runtime->running(); }, TIMEOUT) &&
                    logLines(end).size() > ends)
            << log();
        for (const std::string &module : modules) {
            ASSERT_TRUE(waitUntil([&] { return get("/mainloop/" + module + "/", "isRunning") == "false"; }, TIMEOUT))
                << module << "\n"
                << log();
        }
    }

    // The last `count` images written into the directory, oldest first.
    static std::vector<cv::Mat> lastImages(const fs::path &directory, size_t count) {
        std::vector<fs::path> files;
        for (const fs::directory_entry &entry : fs::directory_iterator(directory)) {
            files.push_back(entry.path());
        }
        std::sort(files.begin(), files.end());
        EXPECT_GE(files.size(), count);
        EXPECT_LE(files.size(), count + 1) << "more than the data and the warm-up frame";
        std::vector<cv::Mat> images;
        for (size_t i = files.size() - std::min(count, files.size()); i < files.size(); i++) {
            images.push_back(cv::imread(files[i].string(), cv::IMREAD_UNCHANGED));
        }
        return images;
    }
};

TEST_F(FrameProcessingChainTest, ContrastAndHistogramImagesOfGreyAndBgrFrames) {
    std::vector<cv::Mat> played;
    cv::RNG random(40);
    for (int i = 0; i < 6; i++) {
        cv::Mat image(48, 64, (i % 2 == 0) ? CV_8UC1 : CV_8UC3);
        random.fill(image, cv::RNG::NORMAL, cv::Scalar(70 + 10 * i, 120, 160), cv::Scalar(15 + 5 * i, 30, 20));
        played.push_back(image);
    }
    // Two frames of a type the contrast does not take in between: skipped, said once, and the chain goes on.
    std::vector<cv::Mat> recorded = played;
    recorded.insert(recorded.begin() + 3, 2, cv::Mat(48, 64, CV_32FC1, cv::Scalar(0.5)));
    const fs::path recording = record("frames", cv::Mat(48, 64, CV_8UC1, cv::Scalar(9)), recorded);
    const fs::path contrastDirectory = home.path() / "contrast";
    const fs::path histogramDirectory = home.path() / "histograms";
    ASSERT_TRUE(start({
        player(recording),
        {"contrast", "ek_frame_contrast", {{"running", "bool", "true"}}, {{"frames", "player[frames]"}}},
        {"histogram",
         "ek_frame_histogram",
         {{"running", "bool", "true"}, {"numBins", "int", "64"}},
         {{"frames", "contrast[frames]"}}},
        imageOutput("contrastImages", contrastDirectory, "contrast[frames]"),
        imageOutput("histogramImages", histogramDirectory, "histogram[histograms]"),
    }));
    play({"contrast", "histogram", "contrastImages", "histogramImages"});

    const std::vector<cv::Mat> contrast = lastImages(contrastDirectory, played.size());
    const std::vector<cv::Mat> histograms = lastImages(histogramDirectory, played.size());
    ASSERT_EQ(contrast.size(), played.size());
    ASSERT_EQ(histograms.size(), played.size());
    for (size_t i = 0; i < played.size(); i++) {
        SCOPED_TRACE(i);
        const cv::Mat expected = (played[i].channels() == 1)
                                     ? ek::frame_contrast::contrastNormalize(played[i])
                                     : ek::test::contrastOnLuma(played[i], ek::frame_contrast::contrastNormalize);
        EXPECT_TRUE(expected.size() == contrast[i].size() && expected.type() == contrast[i].type() &&
                    cv::norm(expected, contrast[i], cv::NORM_INF) == 0.0);
        const cv::Mat histogram = ek::test::referenceHistogramImage(expected, 64);
        EXPECT_TRUE(histogram.size() == histograms[i].size() && histogram.type() == histograms[i].type() &&
                    cv::norm(histogram, histograms[i], cv::NORM_INF) == 0.0);
    }

    stop();
    EXPECT_TRUE(logLines(": ERROR: ").empty()) << log();
    std::vector<std::string> skipped = logLines("frames of 32-bit float, 1 channel skipped");
    std::erase_if(skipped, [](const std::string &line) { return line.find(" (repeated ") != std::string::npos; });
    EXPECT_EQ(skipped.size(), 1U) << log();
}

TEST_F(FrameProcessingChainTest, ColorCalibrationSavedAndLoadedAfterARestart) {
    // The chart detector leaves buffers in OpenCV's worker threads that the leak checker would report at the
    // runtime's exit.
    const char *asanOptions = std::getenv("ASAN_OPTIONS");
    const std::string inherited = (asanOptions != nullptr && *asanOptions != 0) ? std::string(asanOptions) + ":" : "";
    environment["ASAN_OPTIONS"] = inherited + "detect_leaks=0";

    const cv::Mat chart = ek::test::chartImage({1.0, 0.85, 0.7}, CHART);
    const fs::path calibration = home.path() / "chart_calibration.yml";
    const auto calibrator = [&] {
        return ek::test::GraphModule{"color",
                                     "ek_frame_color_calibration",
                                     {{"running", "bool", "true"},
                                      {"colorChecker", "string", "MACBETH_CHECKER"},
                                      {"fileIn", "string", calibration.string()},
                                      {"fileOut", "string", calibration.string()}},
                                     {{"frames", "player[frames]"}}};
    };
    const auto press = [&](const std::string &button, const std::string &answer) {
        put("/mainloop/color/", button, ConfigType::BOOL, "true");
        return waitForLog(answer);
    };

    // The chart shown in real time once a second, the player paused as soon as the module has a frame: its end would
    // stop the module, and the calibration with it.
    const fs::path longRecording = record("long", chart, std::vector<cv::Mat>(30, chart), 1'000'000);
    ASSERT_TRUE(start({player(longRecording), calibrator()}));
    waitUntilRunning({"color"});
    put("/mainloop/player/", "timeDelay", ConfigType::LONG, "10000");
    put("/mainloop/player/", "pause", ConfigType::BOOL, "false");
    ASSERT_TRUE(waitUntil([&] { return get("/mainloop/color/inputs/frames/", "readPacketsNumber") != "0"; }, TIMEOUT))
        << log();
    put("/mainloop/player/", "pause", ConfigType::BOOL, "true");
    ASSERT_TRUE(press("addColorChecker", "color: Color checker found."));
    ASSERT_TRUE(press("calibrate", "color: Calibration success! Loss: "));
    ASSERT_TRUE(press("save", "color: Calibration saved."));
    stop();
    ASSERT_TRUE(fs::exists(calibration));

    const fs::path images = home.path() / "corrected";
    const fs::path recording = record("chart", chart, {chart, chart, chart});
    ASSERT_TRUE(start({player(recording), calibrator(), imageOutput("img", images, "color[frames]")}));
    waitUntilRunning({"color"});
    ASSERT_TRUE(press("open", "color: Previous calibration loaded."));
    play({"color", "img"});

    const std::vector<cv::Mat> corrected = lastImages(images, 3);
    ASSERT_EQ(corrected.size(), 3U);
    for (const cv::Mat &image : corrected) {
        ASSERT_EQ(image.size(), chart.size());
        EXPECT_LT(ek::test::distanceFromReference(image, CHART), ek::test::distanceFromReference(chart, CHART));
    }

    stop();
    EXPECT_TRUE(logLines(": ERROR: ").empty()) << log();
}

} // namespace

#endif
