// The ek_calibration module calibrating a stereo pair, run in-process through the module harness: the mode chosen by
// input2 and the output it feeds, frames paired by timestamp and bounded while a camera is silent, successive joint
// detections, the review of view pairs, the calibration of rendered rigs (with intrinsics files, of two sizes, of one
// size without files, and again after a rejected attempt), the stereo file and the files loaded at start, the
// epipolar lines in the previews, and the refusals the module runs on after.

#include "calibration_fixture.hpp"
#include "calibration_module_support.hpp"
#include "frame_module_fixture.hpp"
#include "temporary_directory.hpp"

#include "ek-processing/calibration/calibration_file.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <opencv2/core.hpp>

#include <array>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <regex>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace fs = std::filesystem;
using ek::Config::BOOL;
using ek::Config::FLOAT;
using ek::Config::INT;
using ek::Config::LONG;
using ek::Config::STRING;
using ek::test::ModuleHarness;
using ek::test::Reviewer;
using logLevel = ek::logLevel;
using Sizes = std::array<cv::Size, 2>;
using ViewPair = std::array<cv::Mat, 2>;

// Size of both cameras unless a test passes other sizes to startStereo(). WIDE_SIZE doubles it in
// each direction, so the mixed rig has a first camera of 640x480 next to a second one of 320x240.
const cv::Size PAIR_SIZE(320, 240);
const cv::Size WIDE_SIZE(640, 480);
// Views rendered for each rig. It is also the count collectPairs() takes by default and the number
// of new pairs a reviewer has to judge in the first calibration after collecting them all.
constexpr int PAIRS = 10;
// Length the calibrated translation is held against, so it has to agree with the rig that
// stereoLenses() builds. The tolerance is 1 % (0.6) where intrinsics files fix the lenses and 2 %
// (1.2) where the lenses are estimated too.
constexpr double BASELINE = 60.0;

// The rig is built on first use and then shared by the tests of this process, as are the mixed rig
// and both sets of views below, because of the function-local static.
const ek::test::StereoLenses &equalRig() {
    static const ek::test::StereoLenses rig = ek::test::stereoLenses(PAIR_SIZE, PAIR_SIZE);
    return rig;
}

// A cv::Mat copied out of these views still shares its pixels with them, so a test that wants to
// alter an image has to clone it first or it changes the views for the tests that follow.
const std::vector<ViewPair> &equalViews() {
    static const std::vector<ViewPair> views = ek::test::stereoChessboardViews(equalRig(), cv::Size(9, 6), PAIRS, 11);
    return views;
}

const ek::test::StereoLenses &mixedRig() {
    static const ek::test::StereoLenses rig = ek::test::stereoLenses(WIDE_SIZE, PAIR_SIZE);
    return rig;
}

const std::vector<ViewPair> &mixedViews() {
    static const std::vector<ViewPair> views = ek::test::stereoChessboardViews(mixedRig(), cv::Size(9, 6), PAIRS, 12);
    return views;
}

// One even grey has no corners to detect, so such an image counts as a camera that does not see
// the board.
cv::Mat blank(cv::Size size) {
    return cv::Mat(size, CV_8UC1, cv::Scalar(128));
}

// Writes the lens of the rendered rig itself, not an estimate, which lets a test demand exactly
// these numbers back from the stereo file. The map is keyed by `id`, the camera's origin as
// startStereo() gives it. No image size is written. The storage closes when the function returns,
// so the file is complete before a module is started on it.
void writeCameraFile(const fs::path &path, const std::string &id, const ek::test::Lens &lens) {
    cv::FileStorage file(path.string(), cv::FileStorage::WRITE);
    file << id << "{";
    file << "camera_matrix" << lens.cameraMatrix;
    file << "distortion_coefficients" << cv::Mat::zeros(5, 1, CV_64F);
    file << "}";
    file << "type"
         << "camera";
}

// Drives the module by hand: frames wait after feed() until step() runs one cycle, and the
// fixture's own clock stamps them. The usual order is startStereo(), collectPairs(),
// calibrateNow() and then checks on messages, info nodes and the saved file. As a pair is searched
// one cycle late, a test runs one more cycle before it looks at the result of its last pair.
class StereoCalibrationTest : public ek::test::FrameModuleTest {
protected:
    // The module on two cameras of the sizes and origins given, writing into the test's directory, with the options
    // `configure` sets before the start.
    void startStereo(const std::function<void(const ek::Config::Node &)> &configure = {},
                     const Sizes &sizes = {PAIR_SIZE, PAIR_SIZE},
                     const std::array<std::string, 2> &sources = {"left", "right"}) {
        // Loading anew lets one test call startStereo() several times, as the loops over cases do.
        // Their message counts start from zero with each load, while the files in `directory` and
        // the clock `time` carry over.
        load("calibration", EK_CALIBRATION_MODULE);
        // Kept for blankPair(), whose images must have the sizes declared on the inputs here.
        sizes_ = sizes;
        for (size_t c = 0; c < 2; c++) {
            // Inputs are numbered from 1 and cameras from 0: camera 0 delivers to input1 and
            // camera 1 to input2.
            const ek::Config::Node info = module->connectInput("input" + std::to_string(c + 1));
            const cv::Size size = sizes[c];
            info.create<INT>("sizeX", size.width, {size.width, size.width}, ek::Config::READ_ONLY, "W.");
            info.create<INT>("sizeY", size.height, {size.height, size.height}, ek::Config::READ_ONLY, "H.");
            info.create<STRING>("source", sources[c], {0, 8192}, ek::Config::READ_ONLY, "Origin.");
        }
        node().put<STRING>("outputCalibrationDirectory", directory.path().string());
        // Gives the saved file the fixed name stereoFile() looks for. A test that wants the name
        // built from the camera IDs and the time turns this off in `configure`.
        node().put<BOOL>("useDefaultFilename", true);
        // Runs after the defaults above, so what it puts wins over them, and before the start, so
        // that files to be loaded at start are already named.
        if (configure) {
            configure(node());
        }
        ASSERT_TRUE(module->start());
    }

    ek::Config::Node node() const { return module->node(); }

    void feed(size_t camera, const cv::Mat &image, int64_t timestamp) {
        ek::Frame frame = ek::test::frameOf(image);
        frame.timestamp = timestamp;
        module->feed("input" + std::to_string(camera + 1), frame);
    }

    // Both images, the second camera's a microsecond later, then one cycle. A pair is formed once the next frames
    // show that no nearer partner follows: each cycle searches the pair of the cycle before.
    void cyclePair(const ViewPair &images) {
        // The first call stamps 1'010 and 1'011, the next 1'020 and 1'021. Frames of one pair are
        // 1 apart and the nearest frame of another pair is 9 away, so the pairing is unambiguous.
        time += 10;
        feed(0, images[0], time);
        feed(1, images[1], time + 1);
        module->step();
    }

    ViewPair blankPair() const { return {blank(sizes_[0]), blank(sizes_[1])}; }

    // Besides giving a button a cycle to act in, this pushes the pair fed before it through the
    // search. The blank pair itself is searched in the cycle after, where it breaks a run of
    // successive detections.
    void cycleBlank() { cyclePair(blankPair()); }

    // Presses a button; it acts in the next cycle.
    void press(const std::string &button) {
        node().put<BOOL>(button, true);
        cycleBlank();
    }

    // Each view pair once, collected with `consecDetects` 1.
    void collectPairs(const std::vector<ViewPair> &views, size_t count = PAIRS) {
        for (size_t i = 0; i < count; i++) {
            cyclePair(views[i]);
        }
        // The last view is still waiting at this point, since each cycle searches the pair of the
        // one before. Without this cycle foundPoints would read count - 1.
        cycleBlank();
        // The node holds the total, not what this call added, so the helper belongs on a module
        // that has collected nothing yet.
        ASSERT_EQ(node().getRelativeNode("info/").get<LONG>("foundPoints"), static_cast<int64_t>(count));
    }

    // Presses `calibrateNow` while a reviewer keeps every new pair.
    void calibrateNow(size_t newPairs) {
        // The reviewer must exist before the button is pressed: the review runs inside the step
        // that press() makes and waits there for keep or discard. `newPairs` is the number of
        // pairs not judged before, hence 0 for a second attempt on the same pairs.
        const Reviewer reviewer = Reviewer::keepingAll(*module, newPairs);
        press("calibrateNow");
    }

    // The text may stand anywhere in a message, and upper and lower case differ: "Calibration
    // successful" does not count the "Independent camera 0 calibration successful" lines.
    size_t count(logLevel level, const std::string &text) const {
        return ek::test::countMessages(*module, level, text);
    }

    fs::path stereoFile() const { return directory.path() / "calibration_stereo.xml"; }

    // Each test has a fixture object of its own and so a directory of its own, which is why tests
    // may check that it holds exactly one file or none.
    ek::test::TemporaryDirectory directory{"ek-stereo-calibration"};
    int64_t time = 1'000;
    Sizes sizes_{PAIR_SIZE, PAIR_SIZE};
};

// Options under which a single joint detection is enough to collect a pair, so every view is fed
// once. `more` is applied afterwards and may override. It is captured by value because the
// returned function is called after the argument, often a temporary, is gone.
auto collectingEveryPair(const std::function<void(const ek::Config::Node &)> &more = {}) {
    return [more](const ek::Config::Node &node) {
        node.put<INT>("consecDetects", 1);
        if (more) {
            more(node);
        }
    };
}

TEST_F(StereoCalibrationTest, SecondInputChoosesTheModeAndItsOutput) {
    // One camera: no calibrated2 while it runs, back after the stop and after a failed start.
    load("calibration", EK_CALIBRATION_MODULE);
    connect("input1", PAIR_SIZE.width, PAIR_SIZE.height);
    ASSERT_TRUE(module->start());
    EXPECT_EQ(module->outputNames(), std::vector<std::string>{"calibrated1"});
    module->stop();
    EXPECT_EQ(module->outputNames(), (std::vector<std::string>{"calibrated1", "calibrated2"}));
    load("calibration", EK_CALIBRATION_MODULE);
    connect("input1", PAIR_SIZE.width, PAIR_SIZE.height, false);
    EXPECT_FALSE(module->start());
    EXPECT_EQ(module->outputNames(), (std::vector<std::string>{"calibrated1", "calibrated2"}));

    // Two cameras: both previews, each of its camera's size, with the later time of the pair.
    startStereo({}, {WIDE_SIZE, PAIR_SIZE});
    EXPECT_EQ(module->outputNames(), (std::vector<std::string>{"calibrated1", "calibrated2"}));
    EXPECT_EQ(module->outputInfoNode("calibrated2").get<INT>("sizeX"), PAIR_SIZE.width);
    // Two cycles for one preview: the first pair is taken up only when the second one arrives.
    cycleBlank();
    cycleBlank();
    for (const auto &[output, size] : {std::pair{"calibrated1", WIDE_SIZE}, {"calibrated2", PAIR_SIZE}}) {
        const auto previews = module->committed<ek::Frame>(output);
        ASSERT_EQ(previews.size(), 1U) << output;
        EXPECT_EQ(previews[0]->image.size(), size);
        // The frames fed have one grey channel, but the previews come out with three.
        EXPECT_EQ(previews[0]->image.type(), CV_8UC3);
        // After two cycles `time` is 1'020. The pair shown is the first, stamped 1'010 and 1'011,
        // and both previews carry the later stamp: 1'020 - 10 + 1 = 1'011.
        EXPECT_EQ(previews[0]->timestamp, time - 10 + 1);
    }
}

TEST_F(StereoCalibrationTest, PairsFramesByTimestampAndBoundsASilentCamera) {
    startStereo();
    // Camera 0 at 0, 10, 20 and camera 1 at 4, 16: the pair (20, 16), shown at 20.
    for (const int64_t t : {0, 10, 20}) {
        feed(0, blank(PAIR_SIZE), 5'000 + t);
    }
    // The frame at 4 is nearer to 0 than to 10 (4 against 6), and the one at 16 nearer to 20 than
    // to 10 (again 4 against 6), so 10 is left without a partner. All five are taken in one cycle,
    // which shows one pair, the newest.
    for (const int64_t t : {4, 16}) {
        feed(1, blank(PAIR_SIZE), 5'000 + t);
    }
    module->step();
    for (const char *output : {"calibrated1", "calibrated2"}) {
        const auto previews = module->committed<ek::Frame>(output);
        ASSERT_EQ(previews.size(), 1U) << output;
        // calibrated2 carries 5'020 as well, although its own frame was stamped 5'016.
        EXPECT_EQ(previews[0]->timestamp, 5'020);
    }
    // Nothing is held back: the paired frames, the older ones and the one without a partner have
    // all been released.
    EXPECT_EQ(module->counters("input1").outstanding, 0U);
    EXPECT_EQ(module->counters("input2").outstanding, 0U);

    // Only camera 0 delivers: no pair, no preview, and no more than 64 frames wait.
    module->clearCommitted();
    for (int i = 0; i < 100; i++) {
        feed(0, blank(PAIR_SIZE), 6'000 + i);
    }
    module->step();
    for (int i = 0; i < 10; i++) {
        feed(0, blank(PAIR_SIZE), 7'000 + i);
        module->step();
    }
    EXPECT_TRUE(module->committed<ek::Frame>("calibrated1").empty());
    EXPECT_TRUE(module->committed<ek::Frame>("calibrated2").empty());
    // 110 frames came in, 100 at once and 10 one by one. If the newest 64 are kept, they are 6'046
    // to 6'099 (54 frames) and 7'000 to 7'009 (10 frames). The pair formed below shows that 7'009
    // was among them.
    EXPECT_EQ(module->counters("input1").outstanding, 64U);

    // Camera 1 comes back: the newest waiting frames pair with it.
    feed(1, blank(PAIR_SIZE), 7'009);
    // The first frame meets camera 0's frame of the same time. This later one shows that no nearer
    // partner is still to come, which lets the pair form in the next step.
    feed(1, blank(PAIR_SIZE), 7'020);
    module->step();
    const auto previews = module->committed<ek::Frame>("calibrated2");
    ASSERT_EQ(previews.size(), 1U);
    EXPECT_EQ(previews[0]->timestamp, 7'009);
}

TEST_F(StereoCalibrationTest, CollectsAfterSuccessiveJointDetections) {
    startStereo([](const ek::Config::Node &node) { node.put<INT>("consecDetects", 3); });
    // The same image serves throughout, so what is counted is successive detections, not different
    // views.
    const ViewPair &board = equalViews()[0];
    cyclePair(board);
    cyclePair(board);
    // Lost by camera 1 alone: the count restarts.
    cyclePair({board[0], blank(PAIR_SIZE)});
    // The sequence so far is two detections, one miss, two detections. The longest run is 2, below
    // the 3 asked for, so nothing may be collected, although the board was seen four times.
    cyclePair(board);
    cyclePair(board);
    cycleBlank();
    EXPECT_EQ(count(logLevel::INFO, "Added point set"), 0U);
    // The blank pair of the cycle before is searched first and resets the count, so it takes three
    // fresh detections. The third of them is searched in the closing blank cycle.
    cyclePair(board);
    cyclePair(board);
    cyclePair(board);
    cycleBlank();
    EXPECT_EQ(count(logLevel::INFO, "Added point set, total number of points: 1"), 1U);
    EXPECT_EQ(node().getRelativeNode("info/").get<LONG>("foundPoints"), 1);
}

TEST_F(StereoCalibrationTest, FisheyeModelIsTurnedOffOnce) {
    startStereo([](const ek::Config::Node &node) { node.put<BOOL>("useFisheyeModel", true); });
    // The option is already off when start() returns, before a cycle has run. The cycle after it
    // makes sure that the warning is not repeated.
    EXPECT_FALSE(node().get<BOOL>("useFisheyeModel"));
    cycleBlank();
    EXPECT_EQ(count(logLevel::WARNING, "Fish-eye lenses are not supported for stereo calibration, disabling option."),
              1U);
}

TEST_F(StereoCalibrationTest, ReviewJudgesPairs) {
    startStereo(collectingEveryPair());
    collectPairs(equalViews(), 3);
    // Drops the previews made while collecting, so that the counts at the end cover the review
    // alone.
    module->clearCommitted();
    {
        using Decision = Reviewer::Decision;
        const Reviewer reviewer(*module, {Decision::KEEP, Decision::DISCARD, Decision::KEEP});
        press("checkImages");
    }
    EXPECT_EQ(count(logLevel::INFO, "Keeping images ..."), 2U);
    EXPECT_EQ(count(logLevel::INFO, "Discarding images ..."), 1U);
    // A pair counts as one image here: three pairs judged, two kept.
    EXPECT_EQ(count(logLevel::INFO, "Verified 3 new images, total good images is now 2."), 1U);
    EXPECT_EQ(node().getRelativeNode("info/").get<LONG>("foundPoints"), 2);
    // The cycle's own previews, then both images of each pair shown.
    EXPECT_EQ(module->committed<ek::Frame>("calibrated1").size(), 4U);
    // 1 preview of the cycle and 3 pairs shown make 4 on each output. The discarded pair is among
    // them, as it is shown before it is judged.
    EXPECT_EQ(module->committed<ek::Frame>("calibrated2").size(), 4U);
}

TEST_F(StereoCalibrationTest, StoppingDuringTheReviewLeavesTheButtonsUntilTheNextStart) {
    startStereo(collectingEveryPair());
    collectPairs(equalViews(), 2);
    // The stop has to come from a second thread, because press() does not return while the review
    // waits for an answer.
    std::thread stopper([this] {
        const ek::Config::Node moduleNode = node();
        // Both buttons are on after a start, and the review turns both off when it waits for a
        // decision. Seeing both off therefore tells that the review has begun, and a stop sent
        // earlier would not test it.
        while (moduleNode.get<BOOL>("keep") || moduleNode.get<BOOL>("discard")) {
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        moduleNode.put<BOOL>("running", false);
    });
    press("checkImages");
    stopper.join();
    // A review that is broken off writes no summary.
    EXPECT_EQ(count(logLevel::INFO, "Verified"), 0U);
    // One more step carries out the stop. The buttons stay off until the start below puts them
    // back on.
    module->step();
    EXPECT_FALSE(module->isRunning());
    EXPECT_FALSE(node().get<BOOL>("keep"));
    EXPECT_FALSE(node().get<BOOL>("discard"));
    ASSERT_TRUE(module->start());
    EXPECT_TRUE(node().get<BOOL>("keep"));
    EXPECT_TRUE(node().get<BOOL>("discard"));
}

TEST_F(StereoCalibrationTest, IntrinsicsFilesFixTheCamerasAndTheFileIsTheRectifiersInput) {
    writeCameraFile(directory.path() / "left.xml", "left", equalRig().lenses[0]);
    writeCameraFile(directory.path() / "right.xml", "right", equalRig().lenses[1]);
    startStereo(collectingEveryPair([&](const ek::Config::Node &node) {
        node.put<STRING>("input1CalibrationFile", (directory.path() / "left.xml").string());
        node.put<STRING>("input2CalibrationFile", (directory.path() / "right.xml").string());
    }));
    // Checked before any cycle has run: the camera files are read during the start.
    EXPECT_EQ(count(logLevel::INFO, "Loaded camera matrix and distortion coefficients for camera"), 2U);
    collectPairs(equalViews());
    calibrateNow(PAIRS);
    // With both lenses given there is nothing to estimate camera by camera, so the joint
    // calibration runs straight away.
    EXPECT_EQ(count(logLevel::INFO, "Independent camera"), 0U);
    EXPECT_EQ(count(logLevel::INFO, "Calibration successful with reprojection error = "), 1U);
    cycleBlank();
    EXPECT_TRUE(node().getRelativeNode("info/").get<BOOL>("calibrated"));

    const auto [topLevel, cameraKeys] = ek::test::fileKeys(stereoFile());
    // The vectors are compared in order, so a key that is added, dropped or moved in the stereo
    // file fails the test.
    EXPECT_EQ(topLevel,
              (std::vector<std::string>{"left", "right", "R", "T", "E", "F", "epipolar_error", "type", "pattern_width",
                                        "pattern_height", "pattern_type", "board_width", "board_height", "square_size",
                                        "calibration_error", "calibration_time"}));
    EXPECT_EQ(cameraKeys,
              (std::vector<std::string>{"camera_matrix", "distortion_coefficients", "image_width", "image_height"}));

    // What the stereo rectification modules read through the loader: both cameras with their sizes, R and T.
    auto loaded = ek::calibration::readStorage(stereoFile());
    ASSERT_TRUE(loaded.has_value()) << loaded.error().reason;
    const ek::calibration::StorageNode &stored = *loaded;
    EXPECT_EQ(ek::calibration::fileType(stored), std::optional<std::string>("stereo"));
    for (size_t c = 0; c < 2; c++) {
        const auto camera = ek::calibration::readCamera(stored, c == 0 ? "left" : "right", true);
        ASSERT_TRUE(camera.has_value()) << c;
        // The camera files written above hold no size, so the width in the stereo file has to come
        // from the camera's input.
        EXPECT_EQ(camera->imageWidth, PAIR_SIZE.width);
        // Fixed: exactly the files' matrices.
        EXPECT_EQ(cv::norm(camera->cameraMatrix, equalRig().lenses[c].cameraMatrix, cv::NORM_INF), 0.0) << c;
    }
    const auto geometry = ek::calibration::readStereoGeometry(stored);
    ASSERT_TRUE(geometry.has_value());
    EXPECT_NEAR(cv::norm(geometry->translation), BASELINE, BASELINE / 100.0);
    // NORM_INF takes the largest difference of a single matrix element, so no element of the
    // rotation may be off by 0.01 or more.
    EXPECT_LT(cv::norm(geometry->rotation, equalRig().rotation, cv::NORM_INF), 0.01);
    EXPECT_LT(stored["epipolar_error"].real(), 0.5);
    EXPECT_LT(stored["calibration_error"].real(), 0.5);
    EXPECT_FALSE(ek::calibration::exists(stored["use_fisheye_model"]));

    // The calibration module takes its own file up again.
    const std::string saved = stereoFile().string();
    // This start loads a new module, so the two counts below cover the messages of the reloading
    // only.
    startStereo([&](const ek::Config::Node &node) { node.put<STRING>("inputStereoCalibrationFile", saved); });
    EXPECT_EQ(count(logLevel::INFO, "Loaded stereo parameters from file: " + saved), 1U);
    // No camera files are named this time: both cameras come from the stereo file, one message for
    // each.
    EXPECT_EQ(count(logLevel::INFO, "Loaded camera matrix and distortion coefficients for camera"), 2U);
}

TEST_F(StereoCalibrationTest, CamerasWithoutIntrinsicsAreCalibratedAloneFirst) {
    struct Case {
        const char *name;
        Sizes sizes;
        const std::vector<ViewPair> &views;
    };
    const std::vector<Case> cases{
        {"two sizes", {WIDE_SIZE, PAIR_SIZE}, mixedViews()},
        {"one size", {PAIR_SIZE, PAIR_SIZE}, equalViews()},
    };
    for (const Case &test : cases) {
        SCOPED_TRACE(test.name);
        // A new module for each case, so each one estimates the lenses afresh and the counts of 1
        // below hold in the second round too.
        startStereo(collectingEveryPair(), test.sizes);
        collectPairs(test.views);
        calibrateNow(PAIRS);
        EXPECT_EQ(count(logLevel::INFO, "Independent camera 0 calibration successful"), 1U);
        EXPECT_EQ(count(logLevel::INFO, "Independent camera 1 calibration successful"), 1U);
        EXPECT_EQ(count(logLevel::INFO, "Calibration successful"), 1U);
        const auto loaded = ek::calibration::readStorage(stereoFile());
        ASSERT_TRUE(loaded.has_value()) << loaded.error().reason;
        const ek::calibration::StorageNode &stored = *loaded;
        const auto geometry = ek::calibration::readStereoGeometry(stored);
        ASSERT_TRUE(geometry.has_value());
        // The lenses are estimated from the same views as the rig: its baseline comes out within 2 %, how close
        // depending on the noise drawn for the corners.
        EXPECT_NEAR(cv::norm(geometry->translation), BASELINE, BASELINE / 50.0);
        EXPECT_LT(stored["epipolar_error"].real(), 0.5);
        const auto second = ek::calibration::readCamera(stored, "right", true);
        ASSERT_TRUE(second.has_value());
        // In the first case the cameras differ, 640 against 320 wide, so a file that gave both
        // cameras the first one's size would fail here.
        EXPECT_EQ(second->imageWidth, test.sizes[1].width);
        module->stop();
        // Both cases save under the same default name. Without the removal the second could read
        // the first one's file and pass although nothing was saved.
        fs::remove(stereoFile());
    }
}

TEST_F(StereoCalibrationTest, RejectedAttemptKeepsTheIntrinsicsForTheNext) {
    startStereo(collectingEveryPair([](const ek::Config::Node &node) {
                    // No measured error gets below a limit of zero, so the attempt runs through to
                    // a result and is then rejected.
                    node.put<FLOAT>("maxEpipolarLineError", 0.0f);
                    node.put<BOOL>("useDefaultFilename", false);
                }),
                {PAIR_SIZE, PAIR_SIZE}, {"camA", "camB"});
    collectPairs(equalViews());
    calibrateNow(PAIRS);
    EXPECT_EQ(count(logLevel::INFO, "Independent camera 0 calibration successful"), 1U);
    EXPECT_EQ(count(logLevel::INFO, "Calibration unsuccessful with reprojection error = "), 1U);
    EXPECT_EQ(count(logLevel::ERROR, "Calibration attempt failed"), 1U);

    // Saved anyway, under both IDs and the time.
    press("saveAnyway");
    std::vector<std::string> names;
    for (const fs::directory_entry &entry : fs::directory_iterator(directory.path())) {
        names.push_back(entry.path().filename().string());
    }
    // A single file, the one saveAnyway wrote: the rejected attempt had saved nothing on its own.
    ASSERT_EQ(names.size(), 1U);
    EXPECT_TRUE(std::regex_match(names[0], std::regex(R"(calibration_stereo_camA_camB-\d{4}(_\d\d){5}\.xml)")))
        << names[0];

    // Again, within the limit: from the kept intrinsics, not calibrated alone again.
    node().put<FLOAT>("maxEpipolarLineError", 5.0f);
    // The ten pairs were judged in the first attempt and none has been added since, so no decision
    // is expected from the reviewer.
    calibrateNow(0);
    // The module was not loaded again, so counts add up over the test. The 2 are the messages of
    // the first attempt, one for each camera, and a repeated estimate would raise them. Likewise
    // the 2 saves below are the forced one and the accepted one.
    EXPECT_EQ(count(logLevel::INFO, "Independent camera"), 2U);
    EXPECT_EQ(count(logLevel::INFO, "Calibration successful with reprojection error = "), 1U);
    EXPECT_EQ(count(logLevel::INFO, "Calibration file saved in: "), 2U);

    // An accepted result whose save fails stays saveable.
    fs::remove_all(directory.path());
    std::ofstream(directory.path()) << "x";
    press("saveAnyway");
    EXPECT_EQ(count(logLevel::ERROR, "': Not a directory. The calibration is kept: press saveAnyway to save it again."),
              1U)
        << testing::PrintToString(module->messages(logLevel::ERROR));
    // Nothing is left at the path now. The save has to create the directory again, and the single
    // entry counted below is the file it wrote.
    fs::remove(directory.path());
    press("saveAnyway");
    EXPECT_EQ(count(logLevel::INFO, "Calibration file saved in: "), 3U);
    EXPECT_EQ(std::distance(fs::directory_iterator(directory.path()), fs::directory_iterator()), 1);
}

TEST_F(StereoCalibrationTest, EpipolarLinesAppearOnlyOnceCalibrated) {
    startStereo(collectingEveryPair([](const ek::Config::Node &node) { node.put<BOOL>("undistortOutput", false); }));
    // The second camera's preview of a board pair, with the option as given.
    const auto preview = [&](bool lines) {
        node().put<BOOL>("drawEpipolarLines", lines);
        module->clearCommitted();
        cyclePair(equalViews()[0]);
        cycleBlank();
        // Two cycles give two previews: first the pair that was still waiting, then the board
        // pair, which back() picks. The clone keeps its pixels apart from the next call, which
        // clears the committed frames.
        const auto previews = module->committed<ek::Frame>("calibrated2");
        return previews.back()->image.clone();
    };
    // The two calls below show the board twice, with blank pairs between, far from 40 in a row.
    // Nothing is collected, so collectPairs() later finds exactly its own ten.
    node().put<INT>("consecDetects", 40);
    EXPECT_TRUE(ek::test::sameImage(preview(true), preview(false)));
    node().put<INT>("consecDetects", 1);
    module->clearCommitted();
    collectPairs(equalViews());
    calibrateNow(PAIRS);
    ASSERT_EQ(count(logLevel::INFO, "Calibration successful"), 1U);
    EXPECT_FALSE(ek::test::sameImage(preview(true), preview(false)));
}

TEST_F(StereoCalibrationTest, RefusalsLeaveTheModuleRunning) {
    startStereo(collectingEveryPair(), {PAIR_SIZE, PAIR_SIZE}, {"left", ""});
    // Pressed without a reviewer, since with nothing collected there is no pair to judge and the
    // attempt ends in the error.
    press("calibrateNow");
    EXPECT_EQ(count(logLevel::ERROR, "Cannot calibrate: no images collected."), 1U);
    EXPECT_EQ(count(logLevel::ERROR, "Calibration attempt failed"), 1U);
    EXPECT_TRUE(module->isRunning());

    // No ID for the second camera: nothing to save it under.
    collectPairs(equalViews());
    calibrateNow(PAIRS);
    EXPECT_EQ(count(logLevel::INFO, "Calibration successful"), 1U);
    EXPECT_EQ(count(logLevel::ERROR, "Camera ID is empty, cannot save calibration."), 1U);
    // The calibration succeeded, but no file is left behind, not even one under the first camera's
    // ID alone.
    EXPECT_TRUE(fs::is_empty(directory.path()));
    cycleBlank();
    EXPECT_TRUE(module->isRunning());
}

// Writes the entries a stereo file consists of, leaving out what a case wants missing. The
// caller's storage stays open so that it can add the type and the model. The tests using it check
// loading only, so the values need not come from a calibration: both cameras share one matrix, and
// R and E are identities.
void stereoEntries(cv::FileStorage &file, bool withSecondCamera, bool withGeometry) {
    for (const char *id : {"left", "right"}) {
        if (std::string(id) == "right" && !withSecondCamera) {
            continue;
        }
        file << id << "{";
        file << "camera_matrix" << equalRig().lenses[0].cameraMatrix;
        file << "distortion_coefficients" << cv::Mat::zeros(5, 1, CV_64F);
        file << "}";
    }
    if (withGeometry) {
        file << "R" << cv::Mat::eye(3, 3, CV_64F);
        file << "T" << (cv::Mat_<double>(3, 1) << -60, 0, 0);
        file << "E" << cv::Mat::eye(3, 3, CV_64F);
        // The matrix of a pure shift along x: a point (x, y) gives the line (0, -1, y), that is y'
        // = y, the same row in the other image.
        file << "F" << (cv::Mat_<double>(3, 3) << 0, 0, 0, 0, 0, -1, 0, 1, 0);
    }
}

TEST_F(StereoCalibrationTest, LoadsStereoFilesAndThenCameraFiles) {
    const fs::path folder = directory.path();
    const auto write = [&](const std::string &name, const std::string &type, bool second, bool geometry) {
        cv::FileStorage file((folder / name).string(), cv::FileStorage::WRITE);
        stereoEntries(file, second, geometry);
        file << "type" << type;
    };
    write("complete.xml", "stereo", true, true);
    // The same entries as in complete.xml under another type, so the type alone is what gets it
    // refused.
    write("camera.xml", "camera", true, true);
    write("nogeometry.xml", "stereo", true, false);
    write("onecamera.xml", "stereo", false, true);
    {
        // The braces end the storage's life here, which closes the file before a module reads it.
        // In `write` the end of the lambda does the same.
        cv::FileStorage file((folder / "fisheye.xml").string(), cv::FileStorage::WRITE);
        stereoEntries(file, true, true);
        file << "use_fisheye_model" << 1 << "type"
             << "stereo";
    }
    writeCameraFile(folder / "right.xml", "right", equalRig().lenses[1]);
    // Ends in the middle of a tag, so the parser fails. The other unreadable case, missing.xml, is
    // a name under which nothing is written.
    std::ofstream(folder / "malformed.xml") << "<?xml version=\"1.0\"?>\n<opencv_storage>\n<left><camera_matrix";
    struct Case {
        std::string file;
        std::string secondCameraFile;
        logLevel level;
        std::string message;
        bool calibrated;
    };
    // The order matters at the end: the check after the loop reads the log of the last module
    // loaded, so the case with both a stereo file and a camera file has to stay last.
    const std::vector<Case> cases{
        {"complete.xml", "", logLevel::INFO, "Loaded stereo parameters from file: ", true},
        {"camera.xml", "", logLevel::ERROR, "Wrong type of stereo calibration file: ", false},
        {"nogeometry.xml", "", logLevel::WARNING, "Stereo parameters not present in file: ", false},
        {"malformed.xml", "", logLevel::ERROR, "Impossible to load the stereo calibration file: ", false},
        {"missing.xml", "", logLevel::ERROR, "Impossible to load the stereo calibration file: ", false},
        {"onecamera.xml", "", logLevel::WARNING, "Calibration data for camera right not present in file: ", false},
        // A pair is calibrated with the pinhole model only: fisheye lenses are no start for it.
        {"fisheye.xml", "", logLevel::WARNING, "Calibration data for camera left in file ", false},
        // The camera file loaded after the stereo file gives the missing camera.
        {"onecamera.xml", "right.xml", logLevel::INFO, "Loaded stereo parameters from file: ", true},
    };
    for (const Case &test : cases) {
        SCOPED_TRACE(test.file + " " + test.secondCameraFile);
        const std::string path = (folder / test.file).string();
        startStereo([&](const ek::Config::Node &node) {
            node.put<STRING>("inputStereoCalibrationFile", path);
            if (!test.secondCameraFile.empty()) {
                node.put<STRING>("input2CalibrationFile", (folder / test.secondCameraFile).string());
            }
        });
        // The path is part of the text looked for, so the message must name the file concerned.
        EXPECT_EQ(count(test.level, test.message + path), 1U);
        // The first pair is searched in the second cycle, so after both one whole pair has gone
        // through the module with whatever the file gave it.
        cycleBlank();
        cycleBlank();
        EXPECT_EQ(node().getRelativeNode("info/").get<BOOL>("calibrated"), test.calibrated);
        EXPECT_TRUE(module->isRunning());
    }
    // The camera file comes after the stereo file and replaces its camera.
    const std::vector<ek::test::HarnessLogEntry> logs = module->logs();
    // The number of entries stands for "not found". The two checks at the end give stereo < camera
    // < logs.size(), which proves that both messages were there as well as their order.
    size_t stereo = logs.size();
    size_t camera = logs.size();
    for (size_t i = 0; i < logs.size(); i++) {
        if (logs[i].message.find("Loaded stereo parameters") != std::string::npos) {
            stereo = i;
        } else if (logs[i].message.find("camera right from file: " + (folder / "right.xml").string()) !=
                   std::string::npos) {
            camera = i;
        }
    }
    EXPECT_LT(stereo, camera);
    EXPECT_LT(camera, logs.size());
}

} // namespace
