// The ek_calibration module run in-process through the module harness: its options and their resting state, the
// warnings on board shapes and file options, collecting views, the review driven from a second thread as a client
// drives it, calibrating against the allowed error, the calibration file read back, the files it loads, and the
// calibrations and saves it refuses while it runs on.

#include "calibration_fixture.hpp"
#include "calibration_module_support.hpp"
#include "calibration_steps.hpp"
#include "frame_module_fixture.hpp"
#include "temporary_directory.hpp"

#include "ek-processing/calibration/calibration_file.hpp"

#include "ek-sdk/config_option.hpp"
#include "ek-sdk/quoted_path.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <opencv2/calib3d.hpp>
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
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
using logLevel = ek::logLevel;

const cv::Size VIEW_SIZE(320, 240);
constexpr int VIEWS = 8;

// Views of a 9 x 6 chessboard through a lens with barrel distortion, rendered once.
const std::vector<cv::Mat> &boardViews() {
    static const std::vector<cv::Mat> views =
        ek::test::chessboardViews(ek::test::barrelLens(VIEW_SIZE), cv::Size(9, 6), VIEWS, 41);
    return views;
}

const cv::Mat &blankView() {
    static const cv::Mat blank(VIEW_SIZE, CV_8UC1, cv::Scalar(128));
    return blank;
}

// The calibration the module must compute from the board views, by the same steps.
ek::lens_calibration::CalibrationResult expectedCalibration() {
    using namespace ek::lens_calibration;
    CalibrationViews views;
    views.imageSize = VIEW_SIZE;
    for (const cv::Mat &view : boardViews()) {
        std::vector<cv::Point2f> points;
        EXPECT_TRUE(findPattern(view, CalibrationPattern::CHESSBOARD, cv::Size(8, 5), false, points));
        views.imagePoints.push_back(points);
        views.objectPoints.push_back(objectPoints(CalibrationPattern::CHESSBOARD, cv::Size(8, 5), 30.0f));
    }
    return calibrateViews(views, false, cv::Mat::eye(3, 3, CV_64F), cv::Mat::zeros(8, 1, CV_64F));
}

using ek::test::countMessages;
using ek::test::Reviewer;

class CalibrationModuleTest : public ek::test::FrameModuleTest {
protected:
    // The module on a camera of VIEW_SIZE whose origin is `source`, writing into the test's directory, with the
    // options `configure` sets before the start.
    void startCalibration(const std::function<void(const ek::Config::Node &)> &configure = {},
                          const std::string &source = "camera") {
        load("calibration", EK_CALIBRATION_MODULE);
        const ek::Config::Node info = module->connectInput("input1");
        info.create<INT>("sizeX", VIEW_SIZE.width, {VIEW_SIZE.width, VIEW_SIZE.width}, ek::Config::READ_ONLY, "W.");
        info.create<INT>("sizeY", VIEW_SIZE.height, {VIEW_SIZE.height, VIEW_SIZE.height}, ek::Config::READ_ONLY, "H.");
        info.create<STRING>("source", source, {0, 8192}, ek::Config::READ_ONLY, "Origin.");
        node().put<STRING>("outputCalibrationDirectory", directory.path().string());
        node().put<BOOL>("useDefaultFilename", true);
        if (configure) {
            configure(node());
        }
        ASSERT_TRUE(module->start());
    }

    ek::Config::Node node() const { return module->node(); }

    // Frames queued together, then one cycle.
    void cycleAll(const std::vector<cv::Mat> &images) {
        for (const cv::Mat &image : images) {
            ek::Frame frame = ek::test::frameOf(image);
            frame.timestamp = ++time;
            module->feed("input1", frame);
        }
        module->step();
    }

    void cycle(const cv::Mat &image) { cycleAll({image}); }

    // Presses a button; it acts in the next cycle.
    void press(const std::string &button, const cv::Mat &image) {
        node().put<BOOL>(button, true);
        cycle(image);
    }

    // Each board view once, collected with `consecDetects` 1.
    void collectViews(size_t count = VIEWS) {
        for (size_t i = 0; i < count; i++) {
            cycle(boardViews()[i]);
        }
        ASSERT_EQ(node().getRelativeNode("info/").get<LONG>("foundPoints"), static_cast<int64_t>(count));
    }

    // Presses `calibrateNow` while a reviewer keeps every new view.
    void calibrateNow(size_t newViews) {
        const Reviewer reviewer = Reviewer::keepingAll(*module, newViews);
        press("calibrateNow", blankView());
    }

    size_t count(logLevel level, const std::string &text) const { return countMessages(*module, level, text); }

    std::vector<fs::path> filesIn(const fs::path &folder) const {
        std::vector<fs::path> files;
        for (const fs::directory_entry &entry : fs::directory_iterator(folder)) {
            files.push_back(entry.path());
        }
        return files;
    }

    ek::test::TemporaryDirectory directory{"ek-calibration"};
    int64_t time = 1'000;
};

auto collectingEveryView(float maxReprojectionError = 10.0f) {
    return [maxReprojectionError](const ek::Config::Node &node) {
        node.put<INT>("consecDetects", 1);
        node.put<FLOAT>("maxReprojectionError", maxReprojectionError);
    };
}

TEST_F(CalibrationModuleTest, OptionsRestStateAndOutputs) {
    load("calibration", EK_CALIBRATION_MODULE);
    const ek::Config::Node moduleNode = node();
    struct Option {
        const char *key;
        ek::Config::AttributeType type;
        int min;
        int max;
    };
    // Paths are as long as the option library allows them.
    constexpr int PATH_MAX_LENGTH = ek::ConfigOption::PATH_LENGTH_MAX;
    const std::vector<Option> options{
        {"useDefaultFilename", BOOL, 0, 1},
        {"consecDetects", INT, 1, 40},
        {"minDetections", INT, 20, 100},
        {"calibrationPattern", STRING, 0, 2147483647},
        {"useDefaultPattern", BOOL, 0, 1},
        {"boardWidth", INT, 1, 64},
        {"boardHeight", INT, 1, 64},
        {"boardSquareSize", FLOAT, 0, 1000},
        {"useFisheyeModel", BOOL, 0, 1},
        {"maxReprojectionError", FLOAT, 0, 10},
        {"maxEpipolarLineError", FLOAT, 0, 10},
        {"highlightArea", BOOL, 0, 1},
        {"drawEpipolarLines", BOOL, 0, 1},
        {"undistortOutput", BOOL, 0, 1},
        {"keep", BOOL, 0, 1},
        {"discard", BOOL, 0, 1},
        {"checkImages", BOOL, 0, 1},
        {"clearImages", BOOL, 0, 1},
        {"calibrateNow", BOOL, 0, 1},
        {"saveAnyway", BOOL, 0, 1},
        {"outputCalibrationDirectory", STRING, 0, PATH_MAX_LENGTH},
        {"saveImages", BOOL, 0, 1},
        {"input1CalibrationFile", STRING, 0, PATH_MAX_LENGTH},
        {"input2CalibrationFile", STRING, 0, PATH_MAX_LENGTH},
        {"inputStereoCalibrationFile", STRING, 0, PATH_MAX_LENGTH},
    };
    for (const Option &option : options) {
        SCOPED_TRACE(option.key);
        const auto type = static_cast<ekConfigAttributeType>(option.type);
        ASSERT_NE(ekConfigNodeGetAttributeFlags(static_cast<ekConfigNode>(moduleNode), option.key, type), -1);
        if (option.type == INT) {
            EXPECT_EQ(moduleNode.getRanges<INT>(option.key).min, option.min);
            EXPECT_EQ(moduleNode.getRanges<INT>(option.key).max, option.max);
        } else if (option.type == FLOAT) {
            EXPECT_EQ(moduleNode.getRanges<FLOAT>(option.key).max, static_cast<float>(option.max));
        } else if (option.type == STRING) {
            EXPECT_EQ(moduleNode.getRanges<STRING>(option.key).max, option.max);
        }
    }
    const ek::Config::Node info = moduleNode.getRelativeNode("info/");
    EXPECT_EQ(info.getAttributeKeys(), (std::vector<std::string>{"_priorityAttributes", "calibrated", "foundPoints"}));
    for (const auto &[key, type] : {std::pair{"foundPoints", LONG}, {"calibrated", BOOL}}) {
        const int flags = ekConfigNodeGetAttributeFlags(static_cast<ekConfigNode>(info), key,
                                                        static_cast<ekConfigAttributeType>(type));
        EXPECT_EQ(flags, ek::Config::READ_ONLY | ek::Config::NO_EXPORT) << key;
    }
    EXPECT_EQ(moduleNode.get<STRING>("calibrationPattern"), "chessboard");
    EXPECT_EQ(moduleNode.get<INT>("boardWidth"), 9);
    EXPECT_EQ(moduleNode.get<FLOAT>("boardSquareSize"), 30.0f);
    EXPECT_EQ(moduleNode.get<STRING>("_priorityAttributes"), "checkImages,discard,keep,outputCalibrationDirectory");
    EXPECT_EQ(info.get<STRING>("_priorityAttributes"), "calibrated,foundPoints");

    startCalibration([](const ek::Config::Node &node) { node.put<INT>("minDetections", 25); });
    EXPECT_TRUE(node().get<BOOL>("keep"));
    EXPECT_TRUE(node().get<BOOL>("discard"));
    for (const char *button : {"checkImages", "clearImages", "calibrateNow", "saveAnyway"}) {
        EXPECT_FALSE(node().get<BOOL>(button)) << button;
    }
    EXPECT_EQ(module->outputNames(), std::vector<std::string>{"calibrated1"});

    // A preview per cycle, BGR, with the frame's time.
    cycle(boardViews()[0]);
    const auto previews = module->committed<ek::Frame>("calibrated1");
    ASSERT_EQ(previews.size(), 1U);
    EXPECT_EQ(previews[0]->timestamp, time);
    EXPECT_EQ(previews[0]->image.type(), CV_8UC3);
    EXPECT_EQ(previews[0]->image.size(), VIEW_SIZE);

    module->stop();
    EXPECT_EQ(module->outputNames(), (std::vector<std::string>{"calibrated1", "calibrated2"}));
    ASSERT_TRUE(module->start());
    EXPECT_EQ(node().get<INT>("minDetections"), 25);

    // A second camera makes it a stereo calibration, which feeds both outputs.
    module->stop();
    const ek::Config::Node second = module->connectInput("input2");
    second.create<INT>("sizeX", VIEW_SIZE.width, {VIEW_SIZE.width, VIEW_SIZE.width}, ek::Config::READ_ONLY, "W.");
    second.create<INT>("sizeY", VIEW_SIZE.height, {VIEW_SIZE.height, VIEW_SIZE.height}, ek::Config::READ_ONLY, "H.");
    second.create<STRING>("source", "second", {0, 8192}, ek::Config::READ_ONLY, "Origin.");
    ASSERT_TRUE(module->start());
    EXPECT_EQ(module->outputNames(), (std::vector<std::string>{"calibrated1", "calibrated2"}));
    EXPECT_EQ(module->outputInfoNode("calibrated2").get<STRING>("source"), "second");
}

TEST_F(CalibrationModuleTest, WarnsAboutBoardShapesAndFileOptionsAtEveryChange) {
    startCalibration([](const ek::Config::Node &node) {
        node.put<INT>("consecDetects", 1);
        node.put<INT>("boardWidth", 3);
    });
    // Every configuration pass repeats the error; the board is never searched for, and the module runs on.
    const std::string tooSmall = "A chessboard needs boardWidth and boardHeight of at least 4.";
    cycle(ek::test::frontalChessboard(VIEW_SIZE, cv::Size(3, 6)));
    const size_t passes = count(logLevel::ERROR, tooSmall);
    EXPECT_GE(passes, 1U);
    node().put<FLOAT>("boardSquareSize", 25.0f);
    cycle(ek::test::frontalChessboard(VIEW_SIZE, cv::Size(3, 6)));
    EXPECT_EQ(count(logLevel::ERROR, tooSmall), passes + 1);
    EXPECT_EQ(node().getRelativeNode("info/").get<LONG>("foundPoints"), 0);
    EXPECT_TRUE(module->messages(logLevel::WARNING).empty());

    node().put<INT>("boardWidth", 6);
    cycle(blankView());
    node().put<BOOL>("highlightArea", false);
    cycle(blankView());
    EXPECT_EQ(count(logLevel::WARNING, "A square pattern size is not recommended"), 2U);
    EXPECT_EQ(count(logLevel::WARNING, "A symmetric pattern"), 2U);
    EXPECT_EQ(count(logLevel::ERROR, tooSmall), passes + 1);

    const std::string restart = "Calibration file '/x/camera.xml' is only loaded at module startup, please make sure "
                                "to restart the calibration module to load it.";
    node().put<STRING>("inputStereoCalibrationFile", "/x/camera.xml");
    EXPECT_EQ(count(logLevel::WARNING, restart), 1U);
    module->stop();
    node().put<STRING>("input1CalibrationFile", "/x/camera.xml");
    EXPECT_EQ(count(logLevel::WARNING, restart), 1U);
    EXPECT_TRUE(module->start());
}

TEST_F(CalibrationModuleTest, CollectsAfterSuccessiveDetectionsFromTheNewestFrame) {
    startCalibration([](const ek::Config::Node &node) { node.put<INT>("consecDetects", 10); });
    const cv::Mat &board = boardViews()[0];
    for (int i = 0; i < 9; i++) {
        cycle(board);
    }
    cycle(blankView());
    for (int i = 0; i < 9; i++) {
        cycle(board);
    }
    EXPECT_EQ(count(logLevel::INFO, "Added point set"), 0U);
    cycle(board);
    EXPECT_EQ(count(logLevel::INFO, "Added point set, total number of points: 1"), 1U);
    EXPECT_EQ(node().getRelativeNode("info/").get<LONG>("foundPoints"), 1);

    // Of two frames in a cycle only the newer is searched: a lost board breaks the run, a found one continues it.
    node().put<INT>("consecDetects", 2);
    cycle(board);
    cycleAll({board, blankView()});
    cycleAll({blankView(), board});
    EXPECT_EQ(count(logLevel::INFO, "Added point set"), 1U);
    module->clearCommitted();
    cycleAll({blankView(), board});
    EXPECT_EQ(count(logLevel::INFO, "Added point set, total number of points: 2"), 1U);
    const auto previews = module->committed<ek::Frame>("calibrated1");
    ASSERT_EQ(previews.size(), 1U);
    EXPECT_EQ(previews[0]->timestamp, time);

    press("clearImages", blankView());
    EXPECT_FALSE(node().get<BOOL>("clearImages"));
    EXPECT_EQ(node().getRelativeNode("info/").get<LONG>("foundPoints"), 0);
    press("checkImages", blankView());
    EXPECT_EQ(count(logLevel::INFO, "No further images to check."), 1U);
}

// Presses both review buttons at once, the first time the review lets them go: on the module's own thread, inside
// its write, so that its next look at the buttons sees both. Two writes from another thread could fall on either
// side of that look.
void pressBothOnce(ekConfigNode node, void *armed, enum ekConfigAttributeEvents event, const char *key,
                   enum ekConfigAttributeType type, union ekConfigAttributeValue value) {
    if (event != EK_CONFIG_ATTRIBUTE_MODIFIED || type != EK_CONFIG_BOOL || std::strcmp(key, "discard") != 0 ||
        value.boolValue || !static_cast<std::atomic<bool> *>(armed)->exchange(false)) {
        return;
    }
    const ek::Config::Node moduleNode(node);
    moduleNode.put<BOOL>("keep", true);
    moduleNode.put<BOOL>("discard", true);
}

TEST_F(CalibrationModuleTest, ReviewKeepsDiscardsAndShowsAgainOnBoth) {
    startCalibration(collectingEveryView());
    collectViews(3);
    module->clearCommitted();
    std::atomic<bool> armed{true};
    node().addAttributeListener(&armed, &pressBothOnce);
    {
        // The first view gets both buttons, then keep; the second is discarded, the third kept.
        using Decision = Reviewer::Decision;
        const Reviewer reviewer(*module, {Decision::BOTH, Decision::KEEP, Decision::DISCARD, Decision::KEEP});
        press("checkImages", blankView());
    }
    ekConfigNodeRemoveAttributeListener(node(), &armed, &pressBothOnce);
    EXPECT_FALSE(armed);
    EXPECT_EQ(count(logLevel::INFO, "Checking 3 new images to discard low quality ones ..."), 1U);
    EXPECT_EQ(count(logLevel::WARNING, "Selecting both 'keep' and 'discard' is not allowed, doing nothing."), 1U);
    EXPECT_EQ(count(logLevel::INFO, "Keeping image ..."), 2U);
    EXPECT_EQ(count(logLevel::INFO, "Discarding image ..."), 1U);
    // The log says what each view waits for once, though the first is shown again.
    EXPECT_EQ(count(logLevel::INFO, "waits for 'keep' or 'discard' (the image is shown on 'calibrated1')."), 3U);
    EXPECT_EQ(count(logLevel::INFO, "Checking image #001/003 waits for 'keep' or 'discard'"), 1U);
    EXPECT_EQ(count(logLevel::INFO, "Verified 3 new images, total good images is now 2."), 1U);
    EXPECT_EQ(node().getRelativeNode("info/").get<LONG>("foundPoints"), 2);
    EXPECT_TRUE(node().get<BOOL>("keep"));
    EXPECT_TRUE(node().get<BOOL>("discard"));
    EXPECT_FALSE(node().get<BOOL>("checkImages"));

    // The cycle's own preview, then one view shown per judgement: the first again after both buttons, and after the
    // discard another view at the same position.
    const auto previews = module->committed<ek::Frame>("calibrated1");
    ASSERT_EQ(previews.size(), 5U);
    EXPECT_TRUE(ek::test::sameImage(previews[1]->image, previews[2]->image));
    EXPECT_FALSE(ek::test::sameImage(previews[3]->image, previews[4]->image));

    press("checkImages", blankView());
    EXPECT_EQ(count(logLevel::INFO, "No further images to check."), 1U);
}

TEST_F(CalibrationModuleTest, StoppingTheModuleEndsTheReview) {
    startCalibration(collectingEveryView());
    collectViews(2);
    std::thread stopper([this] {
        // Once the review waits for the first view.
        const ek::Config::Node moduleNode = node();
        while (moduleNode.get<BOOL>("keep") || moduleNode.get<BOOL>("discard")) {
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        moduleNode.put<BOOL>("running", false);
    });
    press("checkImages", blankView());
    stopper.join();
    EXPECT_EQ(count(logLevel::INFO, "Checking 2 new images"), 1U);
    EXPECT_EQ(count(logLevel::INFO, "Verified"), 0U);
    EXPECT_EQ(count(logLevel::ERROR, "Calibration attempt failed"), 0U);
    module->step();
    EXPECT_FALSE(module->isRunning());
}

TEST_F(CalibrationModuleTest, CalibratesAgainstTheAllowedErrorAndSavesTheFile) {
    const ek::lens_calibration::CalibrationResult expected = expectedCalibration();
    // The largest limit the error does not stay below.
    float limit = static_cast<float>(expected.rmsError);
    if (static_cast<double>(limit) > expected.rmsError) {
        limit = std::nextafter(limit, 0.0f);
    }
    startCalibration([&](const ek::Config::Node &node) {
        collectingEveryView(limit)(node);
        node.put<BOOL>("saveImages", true);
    });
    collectViews();
    calibrateNow(VIEWS);
    EXPECT_EQ(count(logLevel::WARNING,
                    fmt::format("Calibration unsuccessful with reprojection error = {:.4f}", expected.rmsError)),
              1U);
    EXPECT_EQ(count(logLevel::ERROR, "Calibration attempt failed; try again after having collected more patterns"), 1U);
    EXPECT_TRUE(filesIn(directory.path()).empty());

    // Saved anyway: the rejected result with its error, and the images.
    press("saveAnyway", blankView());
    const fs::path file = directory.path() / "calibration_camera.xml";
    ASSERT_TRUE(fs::exists(file));
    {
        const cv::FileStorage stored(file.string(), cv::FileStorage::READ);
        EXPECT_EQ(static_cast<double>(stored["calibration_error"]), expected.rmsError);
        EXPECT_EQ(static_cast<int>(stored["pattern_width"]), 8);
    }
    const std::vector<fs::path> saved = filesIn(directory.path());
    ASSERT_EQ(saved.size(), 2U);
    const fs::path images = saved[0] == file ? saved[1] : saved[0];
    EXPECT_TRUE(std::regex_match(images.filename().string(), std::regex(R"(camera-images-\d{4}(_\d\d){5})")));
    EXPECT_EQ(filesIn(images).size(), static_cast<size_t>(VIEWS));
    EXPECT_TRUE(fs::exists(images / "camera-image_7.png"));

    // The pattern's own count and name go into the file; a text outside the choices is the default's.
    const struct {
        std::string text;
        int width;
        std::string pattern;
    } patterns[] = {{"circlesGrid", 9, "circlesGrid"}, {"triangles", 8, "chessboard"}};
    for (const auto &[text, width, pattern] : patterns) {
        SCOPED_TRACE(text);
        node().put<STRING>("calibrationPattern", text);
        press("saveAnyway", blankView());
        const cv::FileStorage stored(file.string(), cv::FileStorage::READ);
        EXPECT_EQ(static_cast<int>(stored["pattern_width"]), width);
        EXPECT_EQ(static_cast<std::string>(stored["pattern_type"]), pattern);
    }

    // Just above the error: accepted and saved at once.
    node().put<STRING>("calibrationPattern", "chessboard");
    node().put<FLOAT>("maxReprojectionError", std::nextafter(limit, 10.0f));
    calibrateNow(0);
    EXPECT_EQ(count(logLevel::INFO, "No further images to check."), 1U);
    EXPECT_EQ(count(logLevel::INFO,
                    fmt::format("Calibration successful with reprojection error = {:.4f}", expected.rmsError)),
              1U);
    cycle(blankView());
    EXPECT_TRUE(node().getRelativeNode("info/").get<BOOL>("calibrated"));

    // The file: keys, nesting and order, as the undistortion module reads it through the loader.
    const auto [topLevel, cameraKeys] = ek::test::fileKeys(file);
    EXPECT_EQ(topLevel, (std::vector<std::string>{"camera", "use_fisheye_model", "type", "pattern_width",
                                                  "pattern_height", "pattern_type", "board_width", "board_height",
                                                  "square_size", "calibration_error", "calibration_time"}));
    EXPECT_EQ(cameraKeys,
              (std::vector<std::string>{"camera_matrix", "distortion_coefficients", "image_width", "image_height"}));
    auto loaded = ek::calibration::readStorage(file);
    ASSERT_TRUE(loaded.has_value()) << loaded.error().reason;
    const ek::calibration::StorageNode &stored = *loaded;
    EXPECT_EQ(ek::calibration::fileType(stored), std::optional<std::string>("camera"));
    EXPECT_FALSE(ek::calibration::usesFisheyeModel(stored));
    EXPECT_TRUE(stored["use_fisheye_model"].isInt());
    EXPECT_EQ(stored["pattern_height"].integer(), 5);
    EXPECT_EQ(stored["pattern_type"].string(), "chessboard");
    EXPECT_EQ(stored["board_width"].integer(), 9);
    EXPECT_EQ(stored["board_height"].integer(), 6);
    EXPECT_EQ(static_cast<float>(stored["square_size"].real()), 30.0f);
    EXPECT_TRUE(std::regex_match(stored["calibration_time"].string(),
                                 std::regex(R"([A-Z][a-z]{2} [A-Z][a-z]{2} [ \d]\d \d\d:\d\d:\d\d \d{4})")));
    const ek::calibration::Entry<ek::calibration::CameraCalibration> camera =
        ek::calibration::readCamera(stored, "camera", true);
    ASSERT_TRUE(camera.has_value()) << camera.error().reason;
    EXPECT_EQ(camera->imageWidth, VIEW_SIZE.width);
    EXPECT_EQ(camera->imageHeight, VIEW_SIZE.height);
    EXPECT_EQ(camera->cameraMatrix.type(), CV_64F);
    EXPECT_LE(cv::norm(camera->cameraMatrix, expected.cameraMatrix, cv::NORM_INF), 1e-9);
    EXPECT_LE(cv::norm(camera->distortionCoefficients, expected.distCoeffs, cv::NORM_INF), 1e-9);

    // Calibrated: previews go on, buttons wait for the next start.
    module->clearCommitted();
    press("clearImages", boardViews()[0]);
    EXPECT_TRUE(node().get<BOOL>("clearImages"));
    EXPECT_EQ(module->committed<ek::Frame>("calibrated1").size(), 1U);

    // The calibration module takes its own file up again.
    startCalibration([&](const ek::Config::Node &node) { node.put<STRING>("input1CalibrationFile", file.string()); });
    EXPECT_EQ(count(logLevel::INFO,
                    "Loaded camera matrix and distortion coefficients for camera camera from file: " + file.string()),
              1U);
}

// Writes a calibration file of the given content.
void writeFile(const fs::path &path, const std::function<void(cv::FileStorage &)> &content) {
    cv::FileStorage file(path.string(), cv::FileStorage::WRITE);
    content(file);
}

void cameraEntry(cv::FileStorage &file, const std::string &id) {
    file << id << "{";
    file << "camera_matrix" << (cv::Mat_<double>(3, 3) << 300, 0, 160, 0, 300, 120, 0, 0, 1);
    file << "distortion_coefficients" << cv::Mat::zeros(5, 1, CV_64F);
    file << "}";
}

TEST_F(CalibrationModuleTest, LoadsOnlyItsOwnCameraFromACameraFile) {
    const fs::path folder = directory.path();
    writeFile(folder / "own.xml", [](cv::FileStorage &file) {
        cameraEntry(file, "camera");
        file << "type"
             << "camera";
    });
    writeFile(folder / "stereo.xml", [](cv::FileStorage &file) {
        cameraEntry(file, "camera");
        file << "type"
             << "stereo";
    });
    writeFile(folder / "other.xml", [](cv::FileStorage &file) {
        cameraEntry(file, "cam_2");
        file << "type"
             << "camera";
    });
    std::ofstream(folder / "malformed.xml") << "<?xml version=\"1.0\"?>\n<opencv_storage>\n<camera><camera_matrix";
    struct Case {
        std::string file;
        logLevel level;
        std::string message;
        bool calibrated;
    };
    const std::vector<Case> cases{
        {"own.xml", logLevel::INFO,
         "Loaded camera matrix and distortion coefficients for camera camera from file: ", true},
        {"stereo.xml", logLevel::ERROR, "Wrong type of camera calibration file: ", false},
        {"other.xml", logLevel::WARNING, "Calibration data for camera camera not present in file: ", false},
        {"malformed.xml", logLevel::ERROR, "Impossible to load the camera calibration file: ", false},
        {"missing.xml", logLevel::ERROR, "Impossible to load the camera calibration file: ", false},
    };
    for (const Case &test : cases) {
        SCOPED_TRACE(test.file);
        const std::string path = (folder / test.file).string();
        startCalibration([&](const ek::Config::Node &node) { node.put<STRING>("input1CalibrationFile", path); });
        EXPECT_EQ(count(test.level, test.message + path), 1U);
        cycle(blankView());
        EXPECT_EQ(node().getRelativeNode("info/").get<BOOL>("calibrated"), test.calibrated);
        EXPECT_TRUE(module->isRunning());
    }
    // No file: nothing said.
    startCalibration();
    EXPECT_TRUE(module->messages(logLevel::ERROR).empty());
    EXPECT_EQ(count(logLevel::INFO, "Loaded"), 0U);
}

// The preview of a calibrated camera puts each pixel where the lens model of its calibration does, in the view of the
// camera's own matrix, as the lens modules do: a file of either model, an identity lens (no distortion; for the
// fisheye model a focal length long enough that its angle and a straight projection agree to a millionth of a pixel)
// leaving every pixel in place, and a real lens moving each bright dot to where the image library's undistortion of
// that model puts its pixel.
TEST_F(CalibrationModuleTest, ThePreviewPutsEachPixelWhereItsLensModelDoes) {
    // Single bright pixels on black, apart enough that their resampled blobs stay apart.
    constexpr int SPACING = 8;
    cv::Mat dots(VIEW_SIZE, CV_8UC1, cv::Scalar(0));
    std::vector<cv::Point2f> pixels;
    for (int y = SPACING / 2; y < VIEW_SIZE.height; y += SPACING) {
        for (int x = SPACING / 2; x < VIEW_SIZE.width; x += SPACING) {
            dots.at<uint8_t>(y, x) = 255;
            pixels.emplace_back(static_cast<float>(x), static_cast<float>(y));
        }
    }
    const cv::Mat identity = cv::Mat::eye(3, 3, CV_64F);
    for (const bool fisheye : {false, true}) {
        for (const bool distorted : {false, true}) {
            SCOPED_TRACE(
                fmt::format("{:s} model, {:s}", fisheye ? "fisheye" : "pinhole", distorted ? "real lens" : "identity"));
            const double f = distorted ? 0.8 * VIEW_SIZE.width : 1e5;
            const cv::Mat cameraMatrix = (cv::Mat_<double>(3, 3) << f, 0, 161.5, 0, f, 118.0, 0, 0, 1);
            cv::Mat distortion = cv::Mat::zeros(fisheye ? 4 : 5, 1, CV_64F);
            if (distorted) {
                distortion.at<double>(0) = fisheye ? 0.08 : -0.3;
                distortion.at<double>(1) = fisheye ? -0.02 : 0.1;
            }
            const fs::path path = directory.path() / "lens.xml";
            writeFile(path, [&](cv::FileStorage &file) {
                file << "camera"
                     << "{"
                     << "camera_matrix" << cameraMatrix << "distortion_coefficients" << distortion << "}";
                file << "use_fisheye_model" << (fisheye ? 1 : 0) << "type"
                     << "camera";
            });
            startCalibration([&](const ek::Config::Node &node) { node.put<STRING>("input1CalibrationFile", path); });
            cycle(dots);
            const auto previews = module->committed<ek::Frame>("calibrated1");
            ASSERT_EQ(previews.size(), 1U);
            cv::Mat shown;
            cv::extractChannel(previews[0]->image, shown, 0);
            if (!distorted) {
                EXPECT_EQ(cv::norm(shown, dots, cv::NORM_INF), 0.0);
                continue;
            }
            std::vector<cv::Point2f> expected;
            if (fisheye) {
                cv::fisheye::undistortPoints(pixels, expected, cameraMatrix, distortion, identity, cameraMatrix);
            } else {
                cv::undistortPoints(pixels, expected, cameraMatrix, distortion, identity, cameraMatrix,
                                    cv::TermCriteria(cv::TermCriteria::COUNT + cv::TermCriteria::EPS, 50, 1e-10));
            }
            size_t compared = 0;
            for (size_t i = 0; i < pixels.size(); i++) {
                // The brightness-weighted centre of the blob around where the dot should be.
                const cv::Point at(cvRound(expected[i].x), cvRound(expected[i].y));
                const cv::Rect window =
                    cv::Rect(at.x - 2, at.y - 2, 5, 5) & cv::Rect(cv::Point(3, 3), VIEW_SIZE - cv::Size(6, 6));
                if (window.area() != 25) {
                    continue;
                }
                const cv::Moments blob = cv::moments(shown(window));
                ASSERT_GT(blob.m00, 0.0) << "no dot near " << expected[i];
                const cv::Point2d centre(window.x + blob.m10 / blob.m00, window.y + blob.m01 / blob.m00);
                EXPECT_NEAR(centre.x, expected[i].x, 0.15) << "dot of pixel " << pixels[i];
                EXPECT_NEAR(centre.y, expected[i].y, 0.15) << "dot of pixel " << pixels[i];
                compared++;
            }
            EXPECT_GT(compared, pixels.size() / 2);
        }
    }
}

// The view that brings the collection to `minDetections` starts the review and the calibration by itself; buttons
// pressed meanwhile are used up by them, so a rejected calibration is not tried again on the same views.
TEST_F(CalibrationModuleTest, AutomaticCalibrationSetsItsButtonsBack) {
    static constexpr int MIN_DETECTIONS = 20;
    startCalibration([](const ek::Config::Node &node) {
        // No error is below 0: every calibration is rejected.
        collectingEveryView(0.0f)(node);
        node.put<INT>("minDetections", MIN_DETECTIONS);
    });
    for (int i = 0; i + 1 < MIN_DETECTIONS; i++) {
        cycle(boardViews()[static_cast<size_t>(i) % boardViews().size()]);
    }
    EXPECT_EQ(count(logLevel::INFO, "Calibrating ..."), 0U);
    node().put<BOOL>("checkImages", true);
    node().put<BOOL>("calibrateNow", true);
    {
        const Reviewer reviewer = Reviewer::keepingAll(*module, MIN_DETECTIONS);
        cycle(boardViews()[0]);
    }
    EXPECT_EQ(count(logLevel::INFO, fmt::format("Checking {:d} new images", MIN_DETECTIONS)), 1U);
    EXPECT_EQ(count(logLevel::INFO, "Calibrating ..."), 1U);
    EXPECT_EQ(count(logLevel::ERROR, "Calibration attempt failed"), 1U);
    EXPECT_FALSE(node().get<BOOL>("checkImages"));
    EXPECT_FALSE(node().get<BOOL>("calibrateNow"));

    // Nothing more to do for the views collected.
    const size_t reviewed = count(logLevel::INFO, "No further images to check.");
    cycle(blankView());
    cycle(blankView());
    EXPECT_EQ(count(logLevel::INFO, "No further images to check."), reviewed);
    EXPECT_EQ(count(logLevel::INFO, "Calibrating ..."), 1U);
    EXPECT_TRUE(module->isRunning());
}

TEST_F(CalibrationModuleTest, RefusesWhatCannotBeCalibratedAndRunsOn) {
    startCalibration(collectingEveryView());
    press("calibrateNow", blankView());
    EXPECT_EQ(count(logLevel::INFO, "No further images to check."), 1U);
    EXPECT_EQ(count(logLevel::ERROR, "Cannot calibrate: no images collected."), 1U);
    EXPECT_EQ(count(logLevel::ERROR, "Calibration attempt failed"), 1U);
    press("saveAnyway", blankView());
    EXPECT_EQ(count(logLevel::ERROR, "No calibration ever executed, cannot save it."), 1U);
    EXPECT_FALSE(node().get<BOOL>("saveAnyway"));
    EXPECT_TRUE(module->isRunning());

    // Views of a 9 x 6 board, then the board changed.
    collectViews(2);
    node().put<INT>("boardWidth", 7);
    node().put<INT>("boardHeight", 5);
    calibrateNow(2);
    EXPECT_EQ(count(logLevel::ERROR, "Cannot calibrate: the number of pattern points changed since the images were "
                                     "collected; clear the images and collect new ones."),
              1U);
    EXPECT_EQ(count(logLevel::ERROR, "Calibration attempt failed"), 2U);
    node().put<INT>("boardWidth", 9);
    node().put<INT>("boardHeight", 6);
    node().put<FLOAT>("boardSquareSize", 0.0f);
    press("calibrateNow", blankView());
    EXPECT_EQ(count(logLevel::ERROR, "Cannot calibrate: boardSquareSize is 0."), 1U);
    EXPECT_TRUE(module->isRunning());
    EXPECT_TRUE(filesIn(directory.path()).empty());
}

TEST_F(CalibrationModuleTest, SavingFailuresLeaveTheModuleRunning) {
    // A camera without an origin has no key to save under.
    startCalibration(collectingEveryView(), "");
    collectViews();
    calibrateNow(VIEWS);
    EXPECT_EQ(count(logLevel::INFO, "Calibration successful"), 1U);
    EXPECT_EQ(count(logLevel::ERROR, "Camera ID is empty, cannot save calibration."), 1U);
    EXPECT_TRUE(filesIn(directory.path()).empty());
    cycle(blankView());
    EXPECT_TRUE(module->isRunning());
}

// The folder is made at start, with its parents; one that cannot be made fails the start, naming the option, the
// folder and the system's reason, before any view is collected. So does a file name that cannot take the file.
TEST_F(CalibrationModuleTest, TheFolderIsMadeAtStartOrTheStartFails) {
    const fs::path made = directory.path() / "made" / "deeper";
    startCalibration(
        [&](const ek::Config::Node &node) { node.put<STRING>("outputCalibrationDirectory", made.string()); });
    EXPECT_TRUE(fs::is_directory(made));
    module->stop();

    std::ofstream(directory.path() / "plain") << "x";
    // The file's place is known at start with `useDefaultFilename`: what stands there instead is said then.
    const fs::path piped = directory.path() / "piped";
    fs::create_directory(piped);
    ASSERT_EQ(::mkfifo((piped / "calibration_camera.xml").c_str(), 0600), 0);
    const struct {
        std::string folder;
        std::string error;
    } refused[] = {
        {(directory.path() / "plain" / "sub").string(), "Option outputCalibrationDirectory: cannot create '" +
                                                            (directory.path() / "plain" / "sub").string() +
                                                            "': Not a directory."},
        {(directory.path() / "plain").string(), "Option outputCalibrationDirectory: cannot create '" +
                                                    (directory.path() / "plain").string() + "': Not a directory."},
        {"~bob/calibration", "Path '~bob/calibration' starts with '~bob'"},
        {piped.string(), "Could not open output file " + ek::quotedPath(piped / "calibration_camera.xml") +
                             ": it is a named pipe (FIFO), not a regular file."},
    };
    for (const auto &[folder, error] : refused) {
        module->clearLogs();
        node().put<STRING>("outputCalibrationDirectory", folder);
        EXPECT_FALSE(module->start()) << folder;
        EXPECT_EQ(count(logLevel::ERROR, error), 1U) << testing::PrintToString(module->messages(logLevel::ERROR));
    }
}

// A save that fails, of an accepted result as of a rejected one, says why at ERROR and keeps the result: once the
// mistake is mended, `saveAnyway` saves it.
TEST_F(CalibrationModuleTest, AResultWhoseSaveFailedIsSavedOnceTheMistakeIsMended) {
    const fs::path folder = directory.path() / "calibrations";
    const fs::path file = folder / "calibration_camera.xml";
    startCalibration([&](const ek::Config::Node &node) {
        collectingEveryView()(node);
        node.put<STRING>("outputCalibrationDirectory", folder.string());
    });
    collectViews();

    const struct {
        const char *name;
        std::function<void()> make;
        std::string reason;
        std::function<void()> mend;
    } mistakes[] = {
        {"folder replaced by a file",
         [&] {
             fs::remove_all(folder);
             std::ofstream(folder) << "x";
         },
         "Option outputCalibrationDirectory: cannot create '" + folder.string() + "': Not a directory.",
         [&] { fs::remove(folder); }},
        {"file name taken by a folder",
         [&] {
             fs::remove(file);
             fs::create_directory(file);
         },
         "it is a directory, not a regular file.", [&] { fs::remove(file); }},
    };
    size_t saved = 0;
    for (const auto &mistake : mistakes) {
        SCOPED_TRACE(mistake.name);
        mistake.make();
        // The first one meets the calibration's own save, the others a press.
        if (saved == 0) {
            calibrateNow(VIEWS);
            EXPECT_EQ(count(logLevel::INFO, "Calibration successful"), 1U);
        } else {
            press("saveAnyway", blankView());
        }
        EXPECT_EQ(count(logLevel::ERROR, "Impossible to save the calibration file: " + file.string() + ": " +
                                             mistake.reason +
                                             " The calibration is kept: press saveAnyway to save it "
                                             "again."),
                  1U)
            << testing::PrintToString(module->messages(logLevel::ERROR));
        EXPECT_FALSE(fs::is_regular_file(file));

        mistake.mend();
        press("saveAnyway", blankView());
        EXPECT_FALSE(node().get<BOOL>("saveAnyway"));
        EXPECT_EQ(count(logLevel::INFO, "Calibration file saved in: " + file.string()), ++saved);
        ASSERT_TRUE(fs::is_regular_file(file));
        const cv::FileStorage stored(file.string(), cv::FileStorage::READ);
        EXPECT_LT(static_cast<double>(stored["calibration_error"]), 10.0);
        EXPECT_EQ(static_cast<std::string>(stored["type"]), "camera");
    }
    // Saved whole: nothing but the file in the folder.
    EXPECT_EQ(filesIn(folder), std::vector<fs::path>{file});
    EXPECT_TRUE(node().getRelativeNode("info/").get<BOOL>("calibrated"));
    EXPECT_TRUE(module->isRunning());
}

} // namespace
