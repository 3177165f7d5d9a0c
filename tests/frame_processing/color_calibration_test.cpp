// The ek_frame_color_calibration module in-process, on colour checker charts drawn by the test: charts found and
// averaged, the calibration fitted, saved, loaded and applied; the built-in TARIN calibration and its file; a damaged
// file that leaves the calibration in force; frames the correction cannot take; the messages of every failing button;
// the pass-through.

#include "color_chart.hpp"
#include "frame_module_fixture.hpp"
#include "scoped_home.hpp"
#include "temporary_directory.hpp"

#include "ek-processing/data/frame.hpp"
#include "ek-sdk/quoted_path.hpp"

#include "ek-sdk/config.hpp"
#include "ek-sdk/log.hpp"

#include <gtest/gtest.h>
#include <opencv2/core.hpp>

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using ek::Frame;
using ek::logLevel;
using ek::test::ColorCast;
using namespace ek::Config;

// The cast leaves red alone and darkens green and blue: patch 0, drawn as 115, 82, 68, becomes red
// 115, green 70 (69.7 rounded) and blue 48 (47.6 rounded).
constexpr ColorCast CAST{1.0, 0.85, 0.7};

// The tables of a calibration file.
struct CalibrationFile {
    // RGB from 0 to 1. The shape depends on where the calibration came from: 24 rows of one entry
    // when fitted from charts, one row of 24 for the built-in calibration.
    cv::Mat measured;
    // One row of 24 RGB entries from 0 to 1, for a fitted and for the built-in calibration alike.
    cv::Mat reference;
};

// Reads the file with OpenCV alone, so the tests see what the module really wrote. An entry that
// is not in the file leaves its matrix empty, which the callers' size checks then catch.
CalibrationFile readCalibration(const fs::path &file) {
    cv::FileStorage storage(file.string(), cv::FileStorage::READ);
    CalibrationFile tables;
    storage["normChartRgb"] >> tables.measured;
    storage["trueColors"] >> tables.reference;
    return tables;
}

// One row of entries, R, G, B, scaled.
cv::Mat tableOf(const std::vector<cv::Vec3d> &colours, double scale) {
    // Three doubles per entry, the type and shape of a saved reference table: cv::norm accepts
    // only two matrices of equal size and type.
    cv::Mat table(1, static_cast<int>(colours.size()), CV_64FC3);
    for (size_t i = 0; i < colours.size(); i++) {
        table.at<cv::Vec3d>(0, static_cast<int>(i)) = colours[i] * scale;
    }
    return table;
}

// Each test runs the module on the calling thread: setFile() chooses the files, press() sets
// buttons and runs one update, outputOf() sends one frame and collects what comes out. A frame has
// to go in before addColorChecker can find a chart, and charts have to be found before calibrate
// can succeed.
class ColorCalibrationTest : public ek::test::FrameModuleTest {
protected:
    // The options are set before start() because the module already looks at fileOut there. The
    // announced 800 x 600 is the size of the drawn charts. Both files have the same name, so a
    // saved calibration can be opened without changing an option.
    void SetUp() override {
        // The chart detector leaves buffers in OpenCV's worker threads that the leak checker reports at exit; on the
        // calling thread alone there are none.
        threadsBefore = cv::getNumThreads();
        cv::setNumThreads(0);
        load("color", EK_FRAME_COLOR_CALIBRATION_MODULE);
        connect("frames", 800, 600);
        module->node().put<STRING>("colorChecker", "MACBETH_CHECKER");
        setFile("fileIn", "calibration.yml");
        setFile("fileOut", "calibration.yml");
        // If the start fails, GoogleTest skips the test's body but still calls TearDown(), so the
        // thread count is restored in that case too.
        ASSERT_TRUE(module->start());
    }

    // The thread count belongs to the whole process, not to the test. It goes back to the saved
    // value only after the base fixture has finished, so OpenCV stays on one thread until then.
    void TearDown() override {
        FrameModuleTest::TearDown();
        cv::setNumThreads(threadsBefore);
    }

    // A name in the test's directory; an empty one, or one for the home directory ("~..."), as it is.
    void setFile(const std::string &key, const std::string &name) {
        // Joining would spoil both exceptions: an empty name would turn into the directory itself
        // and no longer count as an empty path, and a "~" in the middle of a path would not stand
        // for a home directory.
        const bool asIs = name.empty() || name.starts_with('~');
        module->node().put<STRING>(key, asIs ? name : (directory.path() / name).string());
    }

    // Presses the buttons together and lets the module handle them; the messages they gave, by level.
    void press(std::initializer_list<const char *> buttons) {
        // Old messages go first, so that a test can compare the whole list with what this one
        // update logged. With no buttons given, this is just one more update.
        module->clearLogs();
        for (const char *button : buttons) {
            module->node().put<BOOL>(button, true);
        }
        module->step();
    }

    // The module writes this option as well as reading it: a successful calibrate, openTarin or
    // open leaves it on, and a reset or a correction without a calibration turns it off.
    bool correcting() const { return module->node().get<BOOL>("runColorCorrection"); }

    // The frames the module made of `image`.
    std::vector<cv::Mat> outputOf(const cv::Mat &image) {
        // Earlier output is dropped first, so the result holds only what this image produced. It
        // is empty when the module withholds the frame. The logs are not cleared, so warnings add
        // up over several calls.
        module->clearCommitted();
        process(ek::test::frameOf(image));
        std::vector<cv::Mat> images;
        for (const auto &frame : module->committed<Frame>("frames")) {
            images.push_back(frame->image);
        }
        return images;
    }

    // Several tests check that no calibration file exists after a refused save, so the directory
    // must not hold one when the test begins.
    ek::test::TemporaryDirectory directory{"ek-color-calibration"};
    int threadsBefore = 0;
};

TEST_F(ColorCalibrationTest, ChartsAreFoundAveragedAndCorrectTheCast) {
    // No frame yet: the button is released and nothing happens.
    press({"addColorChecker"});
    EXPECT_FALSE(module->node().get<BOOL>("addColorChecker"));
    EXPECT_TRUE(module->logs().empty());

    // Two charts under different casts, then a frame without one: the two found stay for the calibration.
    const cv::Mat cast = ek::test::chartImage(CAST);
    const cv::Mat lighter = ek::test::chartImage({1.0, 0.95, 0.8});
    for (const cv::Mat &chart : {cast, lighter}) {
        // The button searches the latest frame, so each chart has to be processed before its
        // press.
        ASSERT_EQ(outputOf(chart).size(), 1U);
        press({"addColorChecker"});
        EXPECT_TRUE(module->contains(logLevel::INFO, "Color checker found."));
    }
    // A plain grey frame of the same size. The averages checked further down would be off if this
    // failed search had added or removed a chart.
    outputOf(cv::Mat(600, 800, CV_8UC3, cv::Scalar::all(128)));
    press({"addColorChecker"});
    EXPECT_TRUE(module->contains(logLevel::WARNING, "No color checker found in the frame."));

    press({"calibrate"});
    const std::vector<std::string> infos = module->messages(logLevel::INFO);
    ASSERT_EQ(infos.size(), 1U);
    ASSERT_TRUE(infos[0].starts_with("Calibration success! Loss: ")) << infos[0];
    // The prefix "Calibration success! Loss: " is 27 characters long, so the number starts at
    // index 27. The assertion above ensures that the text is long enough to cut there.
    EXPECT_LT(std::stod(infos[0].substr(27)), 0.1);
    EXPECT_TRUE(correcting());
    press({"save"});
    EXPECT_EQ(module->messages(logLevel::INFO), std::vector<std::string>{"Calibration saved."});

    // The measured colours are the mean of both charts' patches, 24 rows of one entry.
    const CalibrationFile saved = readCalibration(directory.path() / "calibration.yml");
    // cv::Size is width by height: one column, 24 rows.
    ASSERT_EQ(saved.measured.size(), cv::Size(1, 24));
    ASSERT_EQ(saved.measured.type(), CV_64FC3);
    for (int i = 0; i < 24; i++) {
        const cv::Vec3b first = ek::test::castColour(i, CAST);
        const cv::Vec3b second = ek::test::castColour(i, {1.0, 0.95, 0.8});
        // Image colours are BGR, the table is RGB, hence index 2 first. Dividing by 510 takes the
        // mean of two values and scales it to 0..1 at once: patch 0 has green 70 and 78 under the
        // two casts, giving 148 / 510 = 0.290.
        const cv::Vec3d mean((first[2] + second[2]) / 510.0, (first[1] + second[1]) / 510.0,
                             (first[0] + second[0]) / 510.0);
        EXPECT_LT(cv::norm(saved.measured.at<cv::Vec3d>(i, 0) - mean), 2.0 / 255.0) << i;
    }
    std::vector<cv::Vec3d> macbeth;
    for (const auto &rgb : ek::test::MACBETH_RGB) {
        macbeth.emplace_back(rgb[0], rgb[1], rgb[2]);
    }
    // The norm throws if the shapes differ, so this also checks that the reference is a single row
    // of 24, unlike the measured column.
    EXPECT_LT(cv::norm(saved.reference, tableOf(macbeth, 1.0 / 255.0), cv::NORM_INF), 1e-12);

    // Corrected, the cast chart lies closer to the reference colours; the frame keeps its size and metadata.
    module->clearCommitted();
    Frame frame = ek::test::frameOf(cast, 0, 0);
    // A timestamp other than the 1000 that test frames otherwise carry, so a value that did not
    // come from this frame would show.
    frame.timestamp = 77;
    process(frame);
    const auto frames = module->committed<Frame>("frames");
    ASSERT_EQ(frames.size(), 1U);
    EXPECT_EQ(frames[0]->timestamp, 77);
    EXPECT_EQ(frames[0]->exposure, frame.exposure);
    EXPECT_EQ(frames[0]->source, ek::FrameSource::SENSOR);
    ASSERT_EQ(frames[0]->image.size(), cast.size());
    ASSERT_EQ(frames[0]->image.type(), CV_8UC3);
    // The calibrate press switched correction on, and it is still on here. Only an improvement
    // over the uncorrected chart is required, not an exact match.
    EXPECT_LT(ek::test::distanceFromReference(frames[0]->image), ek::test::distanceFromReference(cast));

    // After a reset nothing is kept: calibrate fails again, and correction is off.
    press({"reset"});
    EXPECT_FALSE(correcting());
    module->clearLogs();
    // The failure shows that reset dropped the two collected charts too, not only the fitted
    // calibration; otherwise this press would succeed again.
    press({"calibrate"});
    EXPECT_EQ(
        module->messages(logLevel::WARNING),
        std::vector<std::string>{"Calibration failed! Preparation failed: Couldn't find any added color checkers. "
                                 "Hold the chart in view and press addColorChecker until it says \"Color checker "
                                 "found.\", then calibrate."});
    EXPECT_TRUE(module->messages(logLevel::ERROR).empty());
}

TEST_F(ColorCalibrationTest, TarinDefaultIsSavedAndLoadedAgain) {
    press({"openTarin"});
    EXPECT_EQ(module->messages(logLevel::INFO), std::vector<std::string>{"Default Tarin color calibration loaded."});
    EXPECT_TRUE(correcting());
    press({"save"});
    const CalibrationFile tarin = readCalibration(directory.path() / "calibration.yml");
    // One row of 24 entries here, where a calibration from charts has 24 rows. Loading and saving
    // again must not turn one shape into the other.
    ASSERT_EQ(tarin.measured.size(), cv::Size(24, 1));
    EXPECT_EQ(tarin.measured.at<cv::Vec3d>(0, 0), cv::Vec3d(0.492126, 0.653875, 0.430034));
    EXPECT_EQ(tarin.measured.at<cv::Vec3d>(0, 23), cv::Vec3d(0.134442, 0.104575, 0.05763));
    // SPYDER whatever the chosen checker: MACBETH's first six patches reversed.
    ASSERT_EQ(tarin.reference.size(), cv::Size(24, 1));
    // Entries 0 and 5 are MACBETH_RGB patches 5 and 0. The order is not one reversal of the whole
    // chart: entry 12 is patch 17, while entry 19 is patch 19 in its own place.
    EXPECT_EQ(tarin.reference.at<cv::Vec3d>(0, 0), cv::Vec3d(103, 189, 170) / 255.0);
    EXPECT_EQ(tarin.reference.at<cv::Vec3d>(0, 5), cv::Vec3d(115, 82, 68) / 255.0);
    EXPECT_EQ(tarin.reference.at<cv::Vec3d>(0, 12), cv::Vec3d(8, 133, 161) / 255.0);
    EXPECT_EQ(tarin.reference.at<cv::Vec3d>(0, 19), cv::Vec3d(200, 200, 200) / 255.0);

    // Opened and saved again (".yaml" as well, both named from the home directory), the file keeps its tables and
    // their shapes.
    const ek::test::ScopedHome home(directory.path());
    const cv::Mat image = ek::test::randomImage(64, 48, CV_8UC3);
    const std::vector<cv::Mat> before = outputOf(image);
    // Without the reset, the built-in calibration would still be in force, and an open that did
    // nothing would give the same output and the same saved tables.
    press({"reset"});
    setFile("fileIn", "~/calibration.yml");
    setFile("fileOut", "~/again.yaml");
    press({"open"});
    EXPECT_TRUE(module->contains(logLevel::INFO, "Previous calibration loaded."));
    press({"save"});
    const CalibrationFile again = readCalibration(directory.path() / "again.yaml");
    EXPECT_TRUE(ek::test::sameImage(again.measured, tarin.measured));
    EXPECT_TRUE(ek::test::sameImage(again.reference, tarin.reference));
    const std::vector<cv::Mat> after = outputOf(image);
    ASSERT_EQ(before.size(), 1U);
    ASSERT_EQ(after.size(), 1U);
    EXPECT_TRUE(ek::test::sameImage(before[0], after[0]));
    // Guards the comparison above: two frames passed through uncorrected would also equal each
    // other.
    EXPECT_FALSE(ek::test::sameImage(after[0], image));
}

// A checker text outside the choices is SPYDER's: the reset it takes effect at discards the calibration as any other.
TEST_F(ColorCalibrationTest, ResetWithACheckerOutsideTheChoicesDiscardsTheCalibration) {
    // A calibration must be in force first, or finding correction off after the reset would prove
    // nothing.
    press({"openTarin"});
    ASSERT_TRUE(correcting());
    module->node().put<STRING>("colorChecker", "SPIDER");
    press({"reset"});
    EXPECT_EQ(module->messages(logLevel::INFO), std::vector<std::string>{"Calibration reset."});
    EXPECT_EQ(module->messages(logLevel::WARNING),
              std::vector<std::string>{"Option 'colorChecker': 'SPIDER' is not one of its choices (SPYDER_CHECKER, "
                                       "MACBETH_CHECKER); using 'SPYDER_CHECKER' instead."});
    EXPECT_TRUE(module->messages(logLevel::ERROR).empty());
    EXPECT_FALSE(correcting());
    press({"save"});
    EXPECT_TRUE(module->contains(logLevel::WARNING, "No color calibration matrix to save."));
    EXPECT_FALSE(fs::exists(directory.path() / "calibration.yml"));
}

TEST_F(ColorCalibrationTest, UnusableFileLeavesTheCalibrationInForce) {
    press({"openTarin"});
    const cv::Mat image = ek::test::randomImage(64, 48, CV_8UC3);
    // What the built-in calibration makes of the image; the output after each damaged file is held
    // against it.
    const std::vector<cv::Mat> before = outputOf(image);
    ASSERT_EQ(before.size(), 1U);

    // The body of a matrix entry holding a single colour. Each text puts the entry's name and
    // matrix tag in front, and the indentation makes these lines part of that entry.
    const std::string table = "   rows: 1\n   cols: 1\n   dt: \"3d\"\n   data: [ 0.1, 0.2, 0.3 ]\n";
    struct File {
        std::string text;
        // What the WARNING says is wrong.
        std::string reason;
    };
    // Each text fails for a different reason. The second states 100000 x 100000 entries of three
    // doubles, about 240 GB if it were allocated as stated, but holds one number.
    const std::vector<File> files{
        {"%YAML:1.0\n---\ntrueColors: !!opencv-matrix\n" + table,
         "'normChartRgb': expected a table of at most 1024 colours, found no such entry."},
        {"%YAML:1.0\n---\nnormChartRgb: !!opencv-matrix\n   rows: 100000\n   cols: 100000\n   dt: \"3d\"\n   data: [ "
         "0.1 ]\n",
         "'normChartRgb': expected a table of at most 1024 colours, found a matrix stated as 100000 x 100000 of type "
         "'3d' but holding 1 value."},
        {"%YAML:1.0\n---\nnormChartRgb: [ 1, 2 ]\ntrueColors: !!opencv-matrix\n" + table,
         "'normChartRgb': expected a table of at most 1024 colours, found a list of 2 values."},
        // Tables of one colour each: nothing a colour correction can be fitted to.
        {"%YAML:1.0\n---\nnormChartRgb: !!opencv-matrix\n" + table + "trueColors: !!opencv-matrix\n" + table,
         "its colour tables 'normChartRgb' and 'trueColors' cannot be fitted to each other."},
        {"normChartRgb: [ {\n", "not a readable OpenCV file storage document (XML, YAML or JSON)."},
        // A top level that is no map holds no entry.
        {"%YAML:1.0\n---\n- 1\n- normChartRgb\n",
         "'normChartRgb': expected a table of at most 1024 colours, found no such entry."},
    };
    for (const File &file : files) {
        SCOPED_TRACE(file.text);
        // The temporary stream is destroyed at the end of this statement, which flushes and closes
        // the file before the module opens it. Each round overwrites the previous text.
        std::ofstream(directory.path() / "damaged.yml") << file.text;
        setFile("fileIn", "damaged.yml");
        press({"open"});
        EXPECT_EQ(module->messages(logLevel::WARNING),
                  std::vector<std::string>{"Could not open calibration. Invalid color calibration file '" +
                                           (directory.path() / "damaged.yml").string() + "': " + file.reason});
        EXPECT_TRUE(module->messages(logLevel::ERROR).empty());
        EXPECT_TRUE(module->isRunning());
        EXPECT_TRUE(correcting());
        const std::vector<cv::Mat> after = outputOf(image);
        ASSERT_EQ(after.size(), 1U);
        // Correction being on is not enough: equal pixels show that the old calibration was
        // neither replaced nor partly overwritten by the failed open.
        EXPECT_TRUE(ek::test::sameImage(before[0], after[0]));
    }
}

TEST_F(ColorCalibrationTest, FramesThatAreNotBgrPassUncorrected) {
    press({"openTarin"});
    module->clearLogs();
    // The third frame repeats the first type, so the single warning expected after the loop means
    // once for all three frames: neither a new type nor a return to an earlier one warns again.
    for (const int type : {CV_8UC1, CV_8UC4, CV_8UC1}) {
        SCOPED_TRACE(type);
        const cv::Mat image = ek::test::randomImage(64, 48, type);
        const std::vector<cv::Mat> out = outputOf(image);
        ASSERT_EQ(out.size(), 1U);
        EXPECT_TRUE(ek::test::sameImage(out[0], image));
        EXPECT_TRUE(correcting());
    }
    EXPECT_EQ(module->messages(logLevel::WARNING).size(), 1U);
    EXPECT_TRUE(module->messages(logLevel::ERROR).empty());
}

TEST_F(ColorCalibrationTest, FailingButtonsSayWhy) {
    // Both texts are parts of one WARNING line, whatever their names say: `error` is how the line
    // starts and `warning` is a piece of the reason that follows. Nothing is expected at ERROR
    // level.
    struct Case {
        const char *name;
        std::vector<const char *> buttons;
        std::string fileIn;
        std::string fileOut;
        std::string warning;
        std::string error;
    };
    // No case ever produces a calibration, which makes the order of checks visible: a save to a
    // .txt file or to "~bob/..." complains about the path, and only a usable path gets the
    // complaint about the missing calibration.
    const std::vector<Case> cases{
        {"reset before save",
         {"reset", "save"},
         "",
         "calibration.yml",
         "No color calibration matrix to save. First press calibrate (or open a calibration) and then save the "
         "calibration.",
         "Could not save calibration."},
        {"text file",
         {"save"},
         "",
         "calibration.txt",
         "Wrong file extension. Must be yml/yaml file format.",
         "Could not save calibration."},
        {"no file to open", {"open"}, "", "calibration.yml", "Empty Path.", "Could not open calibration."},
        {"missing file",
         {"open"},
         "missing.yml",
         "calibration.yml",
         "missing.yml' cannot be opened: no such file.",
         "Could not open calibration."},
        {"text file to open",
         {"open"},
         "calibration.txt",
         "calibration.yml",
         "calibration.txt' cannot be opened: wrong file extension",
         "Could not open calibration."},
        {"another account's file to open",
         {"open"},
         "~bob/calibration.yml",
         "calibration.yml",
         "Path '~bob/calibration.yml' starts with '~bob': only '~' and '~/'",
         "Could not open calibration."},
        {"another account's file to save",
         {"save"},
         "",
         "~bob/calibration.yml",
         "Path '~bob/calibration.yml' starts with '~bob': only '~' and '~/'",
         "Could not save calibration."},
        {"calibrate before a chart",
         {"calibrate"},
         "",
         "calibration.yml",
         "Preparation failed: Couldn't find any added color checkers.",
         "Calibration failed!"},
    };
    for (const Case &test : cases) {
        SCOPED_TRACE(test.name);
        setFile("fileIn", test.fileIn);
        setFile("fileOut", test.fileOut);
        // Pressed together with the failing ones, the search waits for the next update.
        std::vector<const char *> buttons = test.buttons;
        buttons.push_back("addColorChecker");
        module->clearLogs();
        for (const char *button : buttons) {
            // Set by hand because press() takes an initializer list, which cannot be made from a
            // vector.
            module->node().put<BOOL>(button, true);
        }
        module->step();
        // One line, the failure and why: no second line, no kind of exception, no throw site or stack trace.
        const std::vector<std::string> warnings = module->messages(logLevel::WARNING);
        ASSERT_EQ(warnings.size(), 1U);
        EXPECT_TRUE(warnings[0].starts_with(test.error + " ")) << warnings[0];
        EXPECT_NE(warnings[0].find(test.warning), std::string::npos) << warnings[0];
        EXPECT_EQ(warnings[0].find('\n'), std::string::npos) << warnings[0];
        EXPECT_EQ(warnings[0].find("Error: "), std::string::npos) << warnings[0];
        EXPECT_TRUE(module->messages(logLevel::ERROR).empty());
        // The search button is still down after the update that handled the failure. The empty
        // press below runs one more update, which releases it.
        EXPECT_TRUE(module->node().get<BOOL>("addColorChecker"));
        press({});
        EXPECT_FALSE(module->node().get<BOOL>("addColorChecker"));
        EXPECT_FALSE(correcting());
    }
    EXPECT_FALSE(fs::exists(directory.path() / "calibration.txt"));
    // The refused saves must not leave even an empty file behind.
    EXPECT_FALSE(fs::exists(directory.path() / "calibration.yml"));

    // Correction asked for before any calibration: switched off again, and the frame is not output.
    module->node().put<BOOL>("runColorCorrection", true);
    module->clearLogs();
    EXPECT_TRUE(outputOf(ek::test::randomImage(64, 48, CV_8UC3)).empty());
    // at() throws on an empty list, so a missing warning fails the test instead of reading past
    // the end.
    EXPECT_NE(module->messages(logLevel::WARNING)
                  .at(0)
                  .find("Correction failed: No color calibration matrix to apply. Press calibrate (or open a "
                        "calibration) first."),
              std::string::npos);
    EXPECT_EQ(module->messages(logLevel::ERROR),
              std::vector<std::string>{"Model not ready for inference. Run calibration first."});
    EXPECT_FALSE(correcting());
    EXPECT_TRUE(module->isRunning());
}

// The folder of `fileOut` is made at start; a save that cannot write says why at ERROR, leaves what stood in the file's
// place alone, and keeps the calibration for the next press.
TEST_F(ColorCalibrationTest, ASaveThatFailsSaysWhyAndKeepsTheCalibration) {
    // The folder is made at start, so the module is stopped and started again for the new fileOut
    // to count. Neither "made" nor "deeper" exists beforehand.
    module->stop();
    setFile("fileOut", "made/deeper/colors.yml");
    ASSERT_TRUE(module->start());
    EXPECT_TRUE(fs::is_directory(directory.path() / "made" / "deeper"));
    module->stop();
    // A regular file where a folder is needed: no directory can be created below it, so
    // "plain/sub" fails with "Not a directory". The module must start all the same and only warn.
    std::ofstream(directory.path() / "plain") << "x";
    setFile("fileOut", "plain/sub/colors.yml");
    module->clearLogs();
    ASSERT_TRUE(module->start());
    EXPECT_EQ(module->messages(logLevel::WARNING),
              std::vector<std::string>{"Option fileOut: cannot create '" +
                                       (directory.path() / "plain" / "sub").string() +
                                       "': Not a directory. Saving the calibration fails until fileOut names a usable "
                                       "folder."});

    // Loaded once for all the saves that follow; the last one can succeed only if the failed ones
    // kept it.
    press({"openTarin"});
    fs::create_directory(directory.path() / "folder.yml");
    // Opening a FIFO for writing normally blocks until someone reads from it, so a save that did
    // not check the kind of file first could hang here. The name ends in .yml so that the
    // extension is not what gets refused.
    ASSERT_EQ(::mkfifo((directory.path() / "pipe.yml").c_str(), 0600), 0);
    const struct {
        std::string fileOut;
        std::string reason;
    } failures[] = {
        {"plain/sub/colors.yml",
         "Option fileOut: cannot create '" + (directory.path() / "plain" / "sub").string() + "': Not a directory."},
        {"folder.yml", "it is a directory, not a regular file."},
        {"pipe.yml", "it is a named pipe (FIFO), not a regular file."},
    };
    for (const auto &[fileOut, reason] : failures) {
        setFile("fileOut", fileOut);
        press({"save"});
        EXPECT_EQ(module->messages(logLevel::ERROR),
                  std::vector<std::string>{"Could not save calibration to " +
                                           ek::quotedPath(directory.path() / fileOut) + ": " + reason +
                                           " The calibration is kept: press save to save it again."});
        EXPECT_TRUE(module->messages(logLevel::INFO).empty());
    }
    // Neither obstacle was replaced by a regular file, and nothing was left inside the folder.
    EXPECT_TRUE(fs::is_fifo(directory.path() / "pipe.yml"));
    EXPECT_TRUE(fs::is_empty(directory.path() / "folder.yml"));

    // The "made" folder exists since the first start, so this path is usable without another
    // restart.
    setFile("fileOut", "made/colors.yml");
    press({"save"});
    EXPECT_EQ(module->messages(logLevel::INFO), std::vector<std::string>{"Calibration saved."});
    // The width of 24 is that of the built-in table, so the calibration loaded before the failures
    // is the one written.
    EXPECT_EQ(readCalibration(directory.path() / "made" / "colors.yml").measured.size(), cv::Size(24, 1));
}

TEST_F(ColorCalibrationTest, PassThroughIsACopyWithTheMetadata) {
    const cv::Mat image = ek::test::randomImage(64, 48, CV_8UC3);
    module->clearCommitted();
    // No button has been pressed, so no correction applies. The position is not zero, so losing it
    // would show.
    process(ek::test::frameOf(image, 7, 8));
    const auto frames = module->committed<Frame>("frames");
    ASSERT_EQ(frames.size(), 1U);
    EXPECT_TRUE(ek::test::sameImage(frames[0]->image, image));
    // The output needs pixels of its own, so that a later change to either image cannot reach the
    // other.
    EXPECT_FALSE(ek::test::sharesPixels(frames[0]->image, image));
    EXPECT_EQ(frames[0]->positionX, 7);
    EXPECT_EQ(frames[0]->positionY, 8);
    EXPECT_EQ(frames[0]->timestamp, 1'000);
    EXPECT_EQ(frames[0]->exposure, 250);
    EXPECT_EQ(frames[0]->source, ek::FrameSource::SENSOR);
}

} // namespace
