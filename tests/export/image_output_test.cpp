// The image output module in-process: file names and the counter carried across starts, the checks at start, frames
// of every kind read back unchanged (and as ffprobe sees them), and the writes that fail or run out of numbers.

#include "frame_sink_fixture.hpp"
#include "module_harness.hpp"
#include "process_runner.hpp"
#include "program_in_path.hpp"
#include "small_disk.hpp"
#include "temporary_directory.hpp"

#include "ek-processing/data/frame.hpp"
#include "ek-sdk/quoted_path.hpp"

#include "ek-sdk/config.hpp"
#include "ek-sdk/log.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using ek::Frame;
using ek::logLevel;
using namespace ek::Config;

constexpr int WIDTH = 346;
constexpr int HEIGHT = 260;

// A grey 8-bit frame whose pixels tell frames apart.
Frame greyFrame(const int seed) {
    Frame frame;
    frame.image = cv::Mat(HEIGHT, WIDTH, CV_8UC1);
    // The upper bound of randu is exclusive, so 256 covers every 8-bit value. The generator runs
    // on from call to call, so two frames differ in their noise as well as in the seed pixel set
    // next.
    cv::randu(frame.image, cv::Scalar(0), cv::Scalar(256));
    frame.image.at<uint8_t>(0, 0) = static_cast<uint8_t>(seed);
    return frame;
}

std::vector<std::string> fileNames(const fs::path &directory) {
    std::vector<std::string> names;
    for (const fs::directory_entry &entry : fs::directory_iterator(directory)) {
        names.push_back(entry.path().filename().string());
    }
    // A directory iterator has no defined order. Names carry ten zero-padded digits, so for one
    // prefix sorting by text is also sorting by number, and tests can compare with a literal list.
    std::sort(names.begin(), names.end());
    return names;
}

// Fixture for the image output module writing into a fresh temporary directory. Tests set the
// node's values, start, feed and stop, then compare the files, the two counters and the log lines.
class ImageOutputTest : public ek::test::FrameSinkTest {
protected:
    ImageOutputTest() : FrameSinkTest("images", EK_IMAGE_OUTPUT_MODULE, WIDTH, HEIGHT) {}

    void SetUp() override {
        // The base class creates the module here, so its node can only be written afterwards.
        FrameSinkTest::SetUp();
        module->node().put<STRING>("directory", output.string());
    }

    // Removes the module (its counts of repeated failures are summed up then) and returns its ERROR lines.
    std::vector<std::string> errorsAfterRemoval() {
        // The list has to be handed over before the reset, because the module takes its own log
        // with it. Afterwards `module` is null: a test must read counter() and count() before this
        // call. The later reset in TearDown does no harm to an empty pointer.
        std::vector<ek::test::HarnessLogEntry> removed;
        module->keepLogsAfterRemoval(&removed);
        module.reset();
        std::vector<std::string> errors;
        for (const ek::test::HarnessLogEntry &entry : removed) {
            if (entry.level == logLevel::ERROR) {
                errors.push_back(entry.message);
            }
        }
        return errors;
    }

    // The number the next image will get, as the module leaves it in its node; unlike count(), it
    // carries over from one start to the next.
    int32_t counter() const { return module->node().get<INT>("imageFileCounter"); }
    int64_t count() const { return module->node().get<LONG>("generatedImagesCount"); }

    ek::test::TemporaryDirectory scratch{"ek-image-output"};
    // Initialised from `scratch`, so it must stay declared after it.
    const fs::path output{scratch.path()};
};

TEST_F(ImageOutputTest, FramesAreNumberedAndTheNextStartContinues) {
    ASSERT_TRUE(module->start());
    // The frames are kept because the noise cannot be made again; the files read back are compared
    // with them.
    std::vector<Frame> frames;
    for (int i = 1; i <= 3; i++) {
        frames.push_back(greyFrame(i));
        feed(frames.back());
        if (i == 1) {
            // Not used while running, and replaced at stop.
            module->node().put<INT>("imageFileCounter", 100);
        }
    }
    module->stop();

    // Names 2 and 3 show that the 100 put into the node after the first frame was ignored while
    // running.
    EXPECT_EQ(fileNames(output), (std::vector<std::string>{"ek_frame_0000000001.png", "ek_frame_0000000002.png",
                                                           "ek_frame_0000000003.png"}));
    for (int i = 0; i < 3; i++) {
        const fs::path file = output / ("ek_frame_000000000" + std::to_string(i + 1) + ".png");
        EXPECT_TRUE(ek::test::sameImage(cv::imread(file.string(), cv::IMREAD_UNCHANGED), frames[i].image)) << file;
    }
    // Three images from number 1 on leave 4, not 100 or 101: the stop overwrites what was put
    // there in between.
    EXPECT_EQ(counter(), 4);
    EXPECT_EQ(count(), 3);
    EXPECT_EQ(module->messages(logLevel::INFO),
              std::vector<std::string>{"3 frames saved in: " + ek::quotedPath(output)});

    // Counting starts again, numbering goes on.
    module->clearLogs();
    ASSERT_TRUE(module->start());
    EXPECT_EQ(count(), 0);
    feed(greyFrame(4));
    module->stop();
    EXPECT_TRUE(fs::exists(output / "ek_frame_0000000004.png"));
    EXPECT_EQ(counter(), 5);
    EXPECT_EQ(count(), 1);
    EXPECT_TRUE(module->messages(logLevel::ERROR).empty());
}

TEST_F(ImageOutputTest, NamesFollowPrefixAndCounter) {
    // The number is padded to ten digits, so 42 becomes 0000000042 while 1234567890 already fills
    // the field. Zero is a valid number, and an empty prefix still leaves the underscore.
    const struct {
        std::string prefix;
        int32_t counter;
        std::string name;
    } cases[] = {
        {"ek_frame", 0, "ek_frame_0000000000.png"},
        {"", 1, "_0000000001.png"},
        {"a.b", 42, "a.b_0000000042.png"},
        {"frame", 1234567890, "frame_1234567890.png"},
    };
    for (const auto &[prefix, start, name] : cases) {
        // Prefix and counter are set between runs, as a running module does not take up a new
        // counter. The names all differ, so a file left by an earlier case cannot satisfy a later
        // one.
        module->node().put<STRING>("imageFilePrefix", prefix);
        module->node().put<INT>("imageFileCounter", start);
        ASSERT_TRUE(module->start()) << prefix;
        feed(greyFrame(1));
        module->stop();
        EXPECT_TRUE(fs::exists(output / name)) << name << " not among " << testing::PrintToString(fileNames(output));
    }
}

TEST_F(ImageOutputTest, UnusableDirectoryOrPrefixKeepsTheModuleFromStarting) {
    const fs::path file = output / "file.png";
    // An existing plain file, for the case where the path exists but is no directory.
    std::ofstream(file).close();
    const std::string prefixError = "it starts the file name and must not contain '/' or be '.' or '..'.";
    const struct {
        std::string directory;
        std::string prefix;
        std::string error;
    } cases[] = {
        {"", "ek_frame", "'Output directory not specified.'"},
        {(output / "missing").string(), "ek_frame",
         "'Output directory doesn't exist or is not a directory: " + (output / "missing").string() + "'"},
        {file.string(), "ek_frame", "'Output directory doesn't exist or is not a directory: " + file.string() + "'"},
        {output.string(), "a/b", "'Invalid prefix 'a/b': " + prefixError},
        {output.string(), "..", "'Invalid prefix '..': " + prefixError},
    };
    for (const auto &[directory, prefix, error] : cases) {
        // Without this, the message of an earlier case could satisfy the check, since several
        // cases share their text.
        module->clearLogs();
        module->node().put<STRING>("directory", directory);
        module->node().put<STRING>("imageFilePrefix", prefix);
        EXPECT_FALSE(module->start()) << directory << " " << prefix;
        EXPECT_TRUE(module->contains(logLevel::ERROR, error))
            << error << " not in " << testing::PrintToString(module->messages(logLevel::ERROR));
    }
    // Refused starts leave no trace: neither "missing" nor a directory "a" for the prefix "a/b"
    // was created.
    EXPECT_EQ(fileNames(output), std::vector<std::string>{"file.png"});
}

class ImageFormatsTest : public ImageOutputTest {
protected:
    // 8-bit grey, 16-bit grey and BGR frames, written as images 1, 2 and 3.
    std::vector<cv::Mat> writeFrames() {
        // The position in this list fixes the file number: index 0 becomes image 1. The tests
        // below rely on this order.
        std::vector<cv::Mat> images{cv::Mat(HEIGHT, WIDTH, CV_8UC1), cv::Mat(HEIGHT, WIDTH, CV_16UC1),
                                    cv::Mat(HEIGHT, WIDTH, CV_8UC3)};
        cv::randu(images[0], cv::Scalar(0), cv::Scalar(256));
        cv::randu(images[1], cv::Scalar(0), cv::Scalar(65536));
        cv::randu(images[2], cv::Scalar(0, 0, 0), cv::Scalar(256, 256, 256));
        // EXPECT rather than ASSERT, because a fatal assertion needs a function returning void and
        // this one returns the images.
        EXPECT_TRUE(module->start());
        for (const cv::Mat &image : images) {
            Frame frame;
            frame.image = image;
            feed(frame);
        }
        // Stopping before returning lets the callers open finished files.
        module->stop();
        return images;
    }

    // Nine zeros are fixed text, so this holds for the single digits 1 to 9 only.
    fs::path image(const int number) const { return output / ("ek_frame_000000000" + std::to_string(number) + ".png"); }
};

TEST_F(ImageFormatsTest, FramesAreWrittenUnchanged) {
    const std::vector<cv::Mat> images = writeFrames();
    for (size_t i = 0; i < images.size(); i++) {
        const cv::Mat read = cv::imread(image(static_cast<int>(i + 1)).string(), cv::IMREAD_UNCHANGED);
        EXPECT_TRUE(ek::test::sameImage(read, images[i])) << "type " << images[i].type() << " read as " << read.type();
    }
}

TEST_F(ImageFormatsTest, OtherProgramsSeeGreyDeepGreyAndColour) {
    const std::optional<fs::path> ffprobe = ek::test::programInPath("ffprobe");
    if (!ffprobe) {
        GTEST_SKIP() << "ffprobe (package ffmpeg) is not installed";
    }
    writeFrames();
    // In the order of writeFrames(). PNG stores 16-bit samples with the high byte first and colour
    // as RGB, hence "gray16be", and "rgb24" for a frame that was BGR in memory.
    const char *expected[] = {"gray", "gray16be", "rgb24"};
    for (int number = 1; number <= 3; number++) {
        ek::test::ProcessOptions options;
        options.arguments = {"-v",
                             "error",
                             "-select_streams",
                             "v:0",
                             "-show_entries",
                             "stream=pix_fmt",
                             "-of",
                             "default=noprint_wrappers=1:nokey=1",
                             image(number).string()};
        ek::test::ChildProcess probe(ffprobe->string(), options);
        const std::optional<ek::test::ProcessExit> ended = probe.waitForExit(std::chrono::seconds(60));
        // `ended` is tested first because it holds no value when there is no exit to report; only
        // a normal exit with status 0 makes the output worth comparing.
        ASSERT_TRUE(ended && ended->exited() && ended->status == 0) << probe.standardError();
        EXPECT_EQ(probe.standardOutput(), std::string(expected[number - 1]) + "\n") << image(number);
    }
}

// The ERROR lines of one run of failures: the first names the first image lost and the reason, the last one counts
// them all (how many lines come between depends on the time the failures take).
void expectCountedFailures(const std::vector<std::string> &lines, const std::string &first, const size_t failures) {
    // front() and back() below need at least one line. The assertion leaves only this helper, so
    // the calling test carries on.
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.front(), first);
    // A single failure has no sum, its one line says it all. For 3 failures the last line must
    // contain ", 3 in all)".
    if (failures > 1) {
        ASSERT_GE(lines.size(), 2U) << testing::PrintToString(lines);
        EXPECT_NE(lines.back().find(fmt::format(", {:d} in all)", failures)), std::string::npos) << lines.back();
    }
    // At most one line per failure: 3 failures may give 2 or 3 lines, and 1 failure gives exactly
    // 1.
    EXPECT_LE(lines.size(), failures);
}

std::string notSaved(const fs::path &path, const std::string &reason) {
    return "Frame not saved: could not write " + ek::quotedPath(path) + ": " + reason + ".";
}

TEST_F(ImageOutputTest, ImagesThatCannotBeWrittenAreLoggedWithTheReasonAndNotCounted) {
    const fs::path directory = output / "images";
    fs::create_directory(directory);
    module->node().put<STRING>("directory", directory.string());
    ASSERT_TRUE(module->start());
    feed(greyFrame(1));
    // The directory vanishes under the running module, so images 2 to 4 fail while image 1 has
    // already been counted.
    fs::remove_all(directory);
    for (int i = 2; i <= 4; i++) {
        feed(greyFrame(i));
    }
    EXPECT_TRUE(module->isRunning());
    module->stop();
    EXPECT_EQ(count(), 1);
    // A lost image uses up its number: four frames fed from 1 on leave 5, although only one was
    // saved.
    EXPECT_EQ(counter(), 5);

    // The failures had not ended when the module stopped: its removal sums them up.
    expectCountedFailures(errorsAfterRemoval(),
                          notSaved(directory / "ek_frame_0000000002.png", "No such file or directory"), 3);
}

// A module restarted while its images keep failing (a looping player restarts the modules behind it every time
// round) logs the failure once: the count goes on across the starts and is summed up when an image is written again.
TEST_F(ImageOutputTest, FailuresAreCountedOnAcrossRestarts) {
    if (!fs::exists("/dev/full")) {
        GTEST_SKIP() << "this system has no /dev/full";
    }
    const auto image = [&](const int number) { return output / fmt::format("ek_frame_{:010d}.png", number); };
    for (int number = 1; number <= 6; number++) {
        // The links sit at the very names the module will use, so its writes end up at the device
        // and fail for lack of space.
        fs::create_symlink("/dev/full", image(number));
    }
    for (int start = 0; start < 3; start++) {
        ASSERT_TRUE(module->start());
        // Starts 0, 1 and 2 feed seeds 1 and 2, 3 and 4, 5 and 6, matching the file numbers
        // because the counter goes on across starts.
        feed(greyFrame(2 * start + 1));
        feed(greyFrame(2 * start + 2));
        module->stop();
    }
    ASSERT_TRUE(module->start());
    // Number 7 has no link, so this image is written and ends the run of six failures. The sum is
    // therefore logged while the module still exists, and messages() is enough.
    feed(greyFrame(7));
    module->stop();

    const std::vector<std::string> errors = module->messages(logLevel::ERROR);
    expectCountedFailures(errors, notSaved(image(1), "No space left on device"), 6);
    // Exactly one line without "(repeated" means that no restart began a new run.
    EXPECT_EQ(std::count_if(errors.begin(), errors.end(),
                            [](const std::string &line) { return line.find("(repeated") == std::string::npos; }),
              1)
        << testing::PrintToString(errors);
    // The listing would show links too, so the six links are gone along with the images that
    // failed.
    EXPECT_EQ(fileNames(output), std::vector<std::string>{"ek_frame_0000000007.png"});
    EXPECT_EQ(count(), 1);
}

// Images 2 to 4 and 6 go to a device that is always full: two runs of failures, each reported from its first image
// on; the images between are written whole.
TEST_F(ImageOutputTest, FullDeviceLosesOnlyTheImagesThatDidNotFit) {
    if (!fs::exists("/dev/full")) {
        GTEST_SKIP() << "this system has no /dev/full";
    }
    const auto image = [&](const int number) { return output / fmt::format("ek_frame_{:010d}.png", number); };
    for (const int number : {2, 3, 4, 6}) {
        fs::create_symlink("/dev/full", image(number));
    }
    ASSERT_TRUE(module->start());
    std::vector<Frame> frames;
    for (int i = 1; i <= 6; i++) {
        frames.push_back(greyFrame(i));
        feed(frames.back());
    }
    EXPECT_TRUE(module->isRunning());
    module->stop();

    std::vector<std::string> errors = module->messages(logLevel::ERROR);
    const std::string full = "No space left on device";
    ASSERT_FALSE(errors.empty());
    // Image 6 is a run of its own with one failure, so its plain line comes last. Taking it off
    // leaves the lines of the run 2 to 4, which image 5 ended.
    EXPECT_EQ(errors.back(), notSaved(image(6), full));
    errors.pop_back();
    expectCountedFailures(errors, notSaved(image(2), full), 3);
    EXPECT_EQ(fileNames(output), (std::vector<std::string>{"ek_frame_0000000001.png", "ek_frame_0000000005.png"}));
    EXPECT_TRUE(ek::test::sameImage(cv::imread(image(5).string(), cv::IMREAD_UNCHANGED), frames[4].image));
    EXPECT_EQ(count(), 2);
    EXPECT_EQ(counter(), 7);
}

// A real file system that fills up: what is left are whole images, each of them its frame.
TEST_F(ImageOutputTest, FullDiskLeavesOnlyWholeImages) {
    // Eight images of about 90 KB need some 720 KB, far more than these 256 KB.
    ek::test::SmallDisk disk(output / "disk", 256 * 1024);
    if (!disk.mounted()) {
        GTEST_SKIP() << "no permission to mount a small file system";
    }
    module->node().put<STRING>("directory", disk.path().string());
    ASSERT_TRUE(module->start());
    std::vector<Frame> frames;
    constexpr size_t FED = 8;
    for (size_t i = 1; i <= FED; i++) {
        // Noise hardly compresses: about 90 KB an image, so that two or three fit.
        frames.push_back(greyFrame(static_cast<int>(i)));
        feed(frames.back());
    }
    module->stop();

    const std::vector<std::string> written = fileNames(disk.path());
    // Both bounds matter: if all images fitted, nothing failed, and if none did, the comparison
    // below would check nothing.
    ASSERT_LT(written.size(), FED);
    ASSERT_GT(written.size(), 0U);
    for (const std::string &name : written) {
        // Takes the ten digits behind the prefix: "ek_frame_0000000002.png" gives 2, which is
        // frames.at(1).
        const size_t number = std::stoul(name.substr(std::string("ek_frame_").size(), 10));
        EXPECT_TRUE(ek::test::sameImage(cv::imread((disk.path() / name).string(), cv::IMREAD_UNCHANGED),
                                        frames.at(number - 1).image))
            << name;
    }
    // Read before errorsAfterRemoval() below, which removes the module.
    EXPECT_EQ(count(), static_cast<int64_t>(written.size()));
    expectCountedFailures(
        errorsAfterRemoval(),
        notSaved(disk.path() / fmt::format("ek_frame_{:010d}.png", written.size() + 1), "No space left on device"),
        FED - written.size());
}

TEST_F(ImageOutputTest, LastNumberIsWrittenThenTheModuleStops) {
    // The largest int32_t, beyond which the counter cannot go.
    constexpr int32_t last = 2147483647;
    module->node().put<INT>("imageFileCounter", last);
    ASSERT_TRUE(module->start());
    feed(greyFrame(1));
    EXPECT_TRUE(fs::exists(output / "ek_frame_2147483647.png"));
    // No number is left for this frame; the module reports it and switches its own "running" off.
    feed(greyFrame(2));
    EXPECT_TRUE(module->contains(logLevel::ERROR, "'Image file counter exhausted.'"))
        << testing::PrintToString(module->messages(logLevel::ERROR));
    EXPECT_FALSE(module->node().get<BOOL>("running"));
    // The harness needs one more step to act on the switch before isRunning() turns false.
    module->step();
    EXPECT_FALSE(module->isRunning());
    EXPECT_EQ(fileNames(output), std::vector<std::string>{"ek_frame_2147483647.png"});
    // The counter stays at its last value instead of wrapping round to a negative number.
    EXPECT_EQ(counter(), last);
    EXPECT_EQ(count(), 1);
}

} // namespace
