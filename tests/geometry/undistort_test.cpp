// The undistortion module in-process: the calibration files it reads and the log lines that say why one fails, the
// input sizes a calibration serves, its event table and frame maps against the image library's own undistortion,
// partial frames, a distorted chessboard made straight, reloads at every option change, a stop during one, events
// outside the input, and the starts it refuses.

#include "child_processes.hpp"
#include "geometry_reference.hpp"
#include "rectification_fixture.hpp"
#include "scoped_home.hpp"
#include "temporary_directory.hpp"

#include "ek-processing/data/event.hpp"
#include "ek-processing/data/frame.hpp"

#include "ek-sdk/config.hpp"
#include "ek-sdk/log.hpp"

#include <gtest/gtest.h>
#include <opencv2/core.hpp>

#include <signal.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace fs = std::filesystem;
using ek::Event;
using ek::Frame;
using ek::logLevel;
using ek::test::CameraModel;
using ek::test::frameOf;
using ek::test::randomImage;
using ek::test::sameImage;
using namespace ek::Config;

// The two sizes differ in width and in height, so a test that connects events at one and frames at
// the other has two inputs that no single stated size can fit.
const cv::Size EVENTS_SIZE(96, 72);
const cv::Size FRAMES_SIZE(160, 120);
// The names are in the order outputNames() must give them, since the vectors are compared element
// by element. A start takes away the output of an input that is not connected, so equality after a
// stop or a refused start shows that it was put back.
const std::vector<std::string> OUTPUTS{"undistortedEvents", "undistortedFrames"};

// Adds to the module fixture what a calibration test needs: a directory for camera files, inputs
// that name their camera, and the output events as one list. The tests drive the module by hand:
// an option written here takes effect at the start or in the next cycle, run by step() or
// process().
class UndistortTest : public ek::test::GeometryModuleTest {
protected:
    // Tests that loop over cases call load() again in each pass, because inputs connected in one
    // pass would otherwise still be there in the next.
    void SetUp() override { load("undistort", EK_UNDISTORT_MODULE); }

    // The default source is the name under which useCamera() writes its entry, and the module
    // looks its calibration up by that name. Another source therefore needs a file with an entry
    // of its own.
    void connectCamera(const std::string &input, cv::Size size, const std::string &source = "camera") {
        ek::test::describeCamera(module->connectInput(input), size, source);
    }

    // Sets the option and nothing more, so the path may be empty or name a file that does not
    // exist, which the refusal cases rely on.
    void useFile(const fs::path &path) { module->node().put<STRING>("calibrationFile", path.string()); }

    // A new-style file for the stand-in camera "camera", in use.
    fs::path useCamera(const CameraModel &camera, const std::string &name = "camera.xml") {
        // Calls with different names leave each file in place, so a test can go back to an earlier
        // one by passing the returned path to useFile(). The same name overwrites the file.
        const fs::path path = directory.path() / name;
        ek::test::writeCameraFile(path, "camera", camera);
        useFile(path);
        return path;
    }

    std::vector<Event> undistortedEvents() const {
        std::vector<Event> events;
        // Packets are joined in the order they were committed, so a comparison does not depend on
        // how the module splits its output. Whatever is still recorded is included, so a test that
        // processes twice with one module calls clearCommitted() in between.
        for (const auto &packet : module->committed<ek::EventPacket>("undistortedEvents")) {
            events.insert(events.end(), packet->elements.begin(), packet->elements.end());
        }
        return events;
    }

    // The option, not the state of the module. After a failure the module sets it to false in the
    // failing cycle, and module->isRunning() follows one step() later, so the tests check the two
    // in that order.
    bool running() const { return module->node().get<BOOL>("running"); }

    ek::test::TemporaryDirectory directory{"undistort"};
};

// Each case writes one file, or none, and starts a new module on it. What differs between the
// cases is how far the loader gets: finding a file, telling its style, finding the camera's entry,
// and taking the matrix and the coefficients.
TEST_F(UndistortTest, LoaderSaysWhyAFileServesOrNot) {
    const CameraModel camera = ek::test::pinholeCamera(EVENTS_SIZE);
    // Builds the path without creating the file. The same call gives the path to write and the
    // path in the expected log line. The writers below capture these locals by reference, so they
    // must be declared before the table and outlive it.
    const auto at = [&](const std::string &name) { return (directory.path() / (name + ".xml")).string(); };
    const auto storage = [](const std::string &path) { return cv::FileStorage(path, cv::FileStorage::WRITE); };
    const std::string newStyle = "New-style camera calibration file found.";
    const std::string oldStyle = "Old-style camera calibration file found.";
    struct Case {
        std::string path;
        // Writes the file, if any.
        std::function<void(const std::string &)> write;
        bool starts;
        // Each line must be found at its level, while further lines in the log are no failure. A
        // text may be just the beginning of a line: those ending in "'camera_matrix': " leave out
        // the detail that follows.
        std::vector<std::pair<logLevel, std::string>> lines;
    };
    const std::vector<Case> cases{
        {at("new"),
         [&](const std::string &path) { ek::test::writeCameraFile(path, "camera", camera); },
         true,
         {{logLevel::INFO, newStyle},
          {logLevel::INFO,
           "Loaded camera matrix and distortion coefficients for camera camera from file: " + at("new")}}},
        {at("other"),
         [&](const std::string &path) { ek::test::writeCameraFile(path, "other", camera); },
         false,
         {{logLevel::INFO, newStyle},
          {logLevel::ERROR, "Calibration data for camera camera not present in file: " + at("other")}}},
        {at("noCoefficients"),
         [&](const std::string &path) {
             // The braces open and close a map, so the matrix lies under "camera" and the missing
             // entry is reported with its path, 'camera/distortion_coefficients'. The storage is
             // closed when the lambda returns, which completes the file before the module reads
             // it.
             cv::FileStorage file = storage(path);
             file << "camera"
                  << "{"
                  << "camera_matrix" << camera.cameraMatrix << "}"
                  << "type"
                  << "camera";
         },
         false,
         {{logLevel::ERROR, "Calibration data for camera camera in file " + at("noCoefficients") +
                                " cannot be used: 'camera/distortion_coefficients' is missing."}}},
        {at("numberType"),
         [&](const std::string &path) {
             // A "type" entry alone does not make a file new-style. Here it is the number 3
             // instead of the text "camera", so the file counts as old-style and its top-level
             // matrix and coefficients are loaded.
             cv::FileStorage file = storage(path);
             file << "camera_matrix" << camera.cameraMatrix << "distortion_coefficients" << camera.distortion << "type"
                  << 3;
         },
         true,
         {{logLevel::INFO, oldStyle},
          {logLevel::INFO, "Loaded camera matrix and distortion coefficients from file: " + at("numberType")}}},
        {at("oldNoCoefficients"),
         [&](const std::string &path) {
             // One of the two entries is there, so the line names the one that is missing.
             // Old-style entries lie at the top level, hence no camera name before it.
             cv::FileStorage file = storage(path);
             file << "camera_matrix" << camera.cameraMatrix;
         },
         false,
         {{logLevel::INFO, oldStyle},
          {logLevel::ERROR, "Calibration data in file " + at("oldNoCoefficients") +
                                " cannot be used: 'distortion_coefficients' is missing."}}},
        {at("oldNothing"),
         [&](const std::string &path) {
             // With neither the matrix nor the coefficients the file holds no calibration at all,
             // which is reported as data not present rather than as one missing entry.
             cv::FileStorage file = storage(path);
             file << "pattern_width" << 8;
         },
         false,
         {{logLevel::INFO, oldStyle}, {logLevel::ERROR, "Calibration data not present in file: " + at("oldNothing")}}},
        {at("missing"),
         nullptr,
         false,
         {{logLevel::ERROR, "Impossible to load the camera calibration file: " + at("missing")}}},
        {"", nullptr, false, {{logLevel::ERROR, "No camera calibration file specified."}}},
        // What the lens functions cannot take is there but cannot be used, and the line says which entry.
        {at("noMatrix"),
         [&](const std::string &path) {
             // The entry exists but is a text, not a matrix, so the loader must check what an
             // entry holds and not just that it is there.
             cv::FileStorage file = storage(path);
             file << "camera_matrix"
                  << "3x3"
                  << "distortion_coefficients" << camera.distortion;
         },
         false,
         {{logLevel::INFO, oldStyle},
          {logLevel::ERROR, "Calibration data in file " + at("noMatrix") + " cannot be used: 'camera_matrix': "}}},
        {at("fisheyeFive"),
         [&](const std::string &path) {
             // The coefficients of a pinhole camera with the fisheye flag set. The image library's
             // fisheye functions take exactly four coefficients, so the refusal names the
             // coefficients and not the flag.
             cv::FileStorage file = storage(path);
             file << "camera_matrix" << camera.cameraMatrix << "distortion_coefficients" << camera.distortion
                  << "use_fisheye_model" << 1;
         },
         false,
         {{logLevel::INFO, oldStyle},
          {logLevel::ERROR,
           "Calibration data in file " + at("fisheyeFive") + " cannot be used: 'distortion_coefficients': "}}},
    };

    for (const Case &test : cases) {
        SCOPED_TRACE(test.path);
        load("undistort", EK_UNDISTORT_MODULE);
        // With no frames connected, the start takes the frame output away. The last check of a
        // refused case needs this to show that a failed start restores it.
        connectCamera("events", EVENTS_SIZE);
        // A case made with nullptr holds an empty function, which converts to false here and would
        // throw if called.
        if (test.write) {
            test.write(test.path);
        }
        useFile(test.path);
        EXPECT_EQ(module->start(), test.starts);
        for (const auto &[level, line] : test.lines) {
            EXPECT_TRUE(module->contains(level, line)) << line;
        }
        if (test.starts) {
            module->stop();
        } else {
            // The reason logged before stays the last line shown.
            EXPECT_TRUE(module->recorded(logLevel::DEBUG, "Could not load calibration data."));
            EXPECT_FALSE(module->lastProblem().empty());
            // The general message is logged at DEBUG level and must not displace the specific
            // reason as the last problem.
            EXPECT_EQ(module->lastProblem().find("Could not load calibration data."), std::string::npos);
            // The output taken away for the unconnected frames is back.
            EXPECT_EQ(module->outputNames(), OUTPUTS);
        }
    }
}

// A calibration made at one image size describes the lens at that size only: an entry that states its size serves
// inputs of that size and is refused for any other, with the line that names the camera, the file and both sizes; one
// that states none serves whatever is connected.
TEST_F(UndistortTest, ACalibrationServesOnlyTheSizeItStates) {
    // The camera is the same in every case and fits the events' 96 x 72 pixels. Only the stated
    // size, the file style and the connected frames vary, so a refusal can come from nothing but
    // the size.
    const CameraModel camera = ek::test::pinholeCamera(EVENTS_SIZE);
    const fs::path path = directory.path() / "sized.xml";
    struct Case {
        const char *name;
        bool oldStyle;
        // Written as image_width and image_height. Without a value both entries are left out of
        // the file.
        std::optional<cv::Size> stated;
        // Without a value only the events are connected, at 96 x 72.
        std::optional<cv::Size> frames;
        // After "Size of camera camera does not match image size in calibration file: {path}"; nothing for a start.
        std::string refusal;
    };
    // The refusal names the first input that does not fit. In the third case the events match 96 x
    // 72 and the frames do not, so 'frames' is named; in the fourth both inputs differ from 173 x
    // 130, and 'events' is named.
    const std::vector<Case> cases{
        {"the events' size", false, EVENTS_SIZE, std::nullopt, ""},
        {"another size", false, cv::Size(640, 480), std::nullopt,
         "; its entry is for 640 x 480 pixels, the input 'events' has 96 x 72."},
        {"the events' size, frames of another", false, EVENTS_SIZE, FRAMES_SIZE,
         "; its entry is for 96 x 72 pixels, the input 'frames' has 160 x 120."},
        {"an older file of another size", true, cv::Size(173, 130), EVENTS_SIZE,
         "; its entry is for 173 x 130 pixels, the input 'events' has 96 x 72."},
        {"no size, inputs of two sizes", false, std::nullopt, FRAMES_SIZE, ""},
        {"an older file of no size, inputs of two sizes", true, std::nullopt, FRAMES_SIZE, ""},
    };
    for (const Case &test : cases) {
        SCOPED_TRACE(test.name);
        load("undistort", EK_UNDISTORT_MODULE);
        connectCamera("events", EVENTS_SIZE);
        if (test.frames) {
            connectCamera("frames", *test.frames);
        }
        {
            // The block ends the storage's life before the start below, so that the module finds a
            // complete file. Each case overwrites the file of the one before.
            cv::FileStorage file(path.string(), cv::FileStorage::WRITE);
            // A new-style file puts the entries in a map named after the camera and adds the type
            // after it; an old-style file has the same entries at the top level.
            if (!test.oldStyle) {
                file << "camera"
                     << "{";
            }
            file << "camera_matrix" << camera.cameraMatrix << "distortion_coefficients" << camera.distortion;
            if (test.stated) {
                file << "image_width" << test.stated->width << "image_height" << test.stated->height;
            }
            if (!test.oldStyle) {
                file << "}"
                     << "type"
                     << "camera";
            }
        }
        useFile(path);
        const bool started = module->start();
        EXPECT_EQ(started, test.refusal.empty());
        if (started) {
            module->stop();
            continue;
        }
        // Compared as a whole, not in part, so a change to the wording or to either size shows up
        // here.
        EXPECT_EQ(module->lastProblem(), "Size of camera camera does not match image size in calibration file: " +
                                             path.string() + test.refusal);
        EXPECT_TRUE(module->recorded(logLevel::DEBUG, "Could not load calibration data."));
        // The size has to be checked before the file is reported as loaded, or the log would claim
        // a success just before the refusal.
        EXPECT_FALSE(module->contains(logLevel::INFO, "Loaded camera matrix"));
    }
}

TEST_F(UndistortTest, EventsAndFramesFollowTheImageLibrarysUndistortion) {
    // Lies between the ends 0 and 1, so a module that ignored the option would give another
    // result. It is a float because the option is one: 0.3f and the double 0.3 differ slightly,
    // and the reference must work with the value the module gets.
    constexpr float ALPHA = 0.3f;
    // Events and frames of one camera, of the size its calibration was made at.
    const cv::Size size = FRAMES_SIZE;
    for (const bool fisheye : {false, true}) {
        SCOPED_TRACE(fisheye ? "fisheye" : "pinhole");
        load("undistort", EK_UNDISTORT_MODULE);
        connectCamera("events", size);
        connectCamera("frames", size);
        const CameraModel camera = fisheye ? ek::test::fisheyeCamera(size) : ek::test::pinholeCamera(size);
        useCamera(camera);
        module->node().put<FLOAT>("fitMorePixels", ALPHA);
        ASSERT_TRUE(module->start());

        // One event for each pixel, 160 x 120 = 19200 in all, so the comparison covers the whole
        // lookup table and not a sample of it.
        const std::vector<Event> events = ek::test::eventOnEveryPixel(size);
        process(events);
        const std::vector<Event> expected =
            ek::test::moveEvents(events, ek::test::referenceUndistortTable(camera, ALPHA, size), size.width);
        EXPECT_EQ(undistortedEvents(), expected);
        if (fisheye) {
            // The lens model of the file decides: the pinhole model moves the events elsewhere.
            CameraModel pinhole = camera;
            // Only the flag changes and the coefficients stay, so the inequality below shows that
            // the flag alone moves events. Without it, a module that ignored the flag could pass
            // if both models gave the same table.
            pinhole.fisheye = false;
            EXPECT_NE(expected, ek::test::moveEvents(events, ek::test::referenceUndistortTable(pinhole, ALPHA, size),
                                                     size.width));
        }
        // Some pixels of the distorted image land outside the undistorted one.
        EXPECT_LT(expected.size(), events.size());

        // Three channels here and one in the partial frame below, so a single run has to handle
        // both formats, one after the other.
        const cv::Mat image = randomImage(size.width, size.height, CV_8UC3);
        process(frameOf(image, 0, 0));
        // Placed at (20, 10), the 100 x 50 pixels cover columns 20 to 119 and rows 10 to 59, well
        // inside 160 x 120 and touching no border.
        const cv::Mat partial = randomImage(100, 50, CV_8UC1);
        process(frameOf(partial, 20, 10));
        const auto frames = module->committed<Frame>("undistortedFrames");
        ASSERT_EQ(frames.size(), 2U);
        EXPECT_TRUE(sameImage(frames[0]->image, ek::test::referenceUndistortFrame(camera, ALPHA, image)));
        EXPECT_EQ(frames[0]->timestamp, 1'000);
        EXPECT_EQ(frames[0]->exposure, 250);
        EXPECT_EQ(frames[0]->source, ek::FrameSource::SENSOR);

        // A partial frame is undistorted where it lies on the camera's area, and the result covers the area.
        cv::Mat canvas = cv::Mat::zeros(size, CV_8UC1);
        // The copy writes through the region into the canvas because size and type match exactly.
        // With a mismatch the region would get new memory and the canvas would stay black.
        partial.copyTo(canvas(cv::Rect(20, 10, 100, 50)));
        EXPECT_TRUE(sameImage(frames[1]->image, ek::test::referenceUndistortFrame(camera, ALPHA, canvas)));
        // The input lay at (20, 10), but the output spans the camera's full area and so starts at
        // its origin.
        EXPECT_EQ(frames[1]->positionX, 0);
        EXPECT_EQ(frames[1]->positionY, 0);
        module->stop();
    }
}

// Checks the result by its geometry instead of against the reference functions, so an error shared
// by the module and the reference would still show. The measure is how far the board's corners
// stray from straight lines.
TEST_F(UndistortTest, DistortedChessboardComesOutStraight) {
    const cv::Size size(320, 240);
    for (const bool fisheye : {false, true}) {
        SCOPED_TRACE(fisheye ? "fisheye" : "pinhole");
        load("undistort", EK_UNDISTORT_MODULE);
        connectCamera("frames", size);
        const CameraModel camera = fisheye ? ek::test::fisheyeCamera(size) : ek::test::pinholeCamera(size);
        useCamera(camera);
        ASSERT_TRUE(module->start());

        const cv::Mat distorted = ek::test::distortedChessboard(camera);
        const std::optional<double> before = ek::test::chessboardLineResidual(distorted);
        ASSERT_TRUE(before.has_value());
        // Shows that the distortion is large enough to measure. Without this, the limit of 0.5
        // below could be met by an image that was straight from the beginning.
        EXPECT_GT(*before, 1.0);
        process(frameOf(distorted));
        const auto frames = module->committed<Frame>("undistortedFrames");
        ASSERT_EQ(frames.size(), 1U);
        const std::optional<double> after = ek::test::chessboardLineResidual(frames[0]->image);
        ASSERT_TRUE(after.has_value());
        EXPECT_LE(*after, 0.5);
        module->stop();
    }
}

TEST_F(UndistortTest, EveryOptionChangeReloads) {
    connectCamera("events", EVENTS_SIZE);
    const CameraModel camera = ek::test::pinholeCamera(EVENTS_SIZE);
    const fs::path path = useCamera(camera);
    ASSERT_TRUE(module->start());
    const std::vector<Event> events = ek::test::eventOnEveryPixel(EVENTS_SIZE);
    // The reference takes a double while the option is a float. The values used, 0 and 0.75, are
    // exact in both, so the two sides compute with the same number.
    const auto expectedFor = [&](double alpha) {
        return ek::test::moveEvents(events, ek::test::referenceUndistortTable(camera, alpha, EVENTS_SIZE),
                                    EVENTS_SIZE.width);
    };
    process(events);
    // The option has not been set yet, so this also fixes its default: it acts as 0.
    EXPECT_EQ(undistortedEvents(), expectedFor(0.0));
    // The runtime's configuration before the first run finds the file the start loaded: its lines are said once.
    const auto loads = [this] {
        // Kept in a local so that begin() and end() belong to the same vector. The beginning that
        // is matched is common to the lines for new-style and old-style files.
        const std::vector<std::string> info = module->messages(logLevel::INFO);
        return std::count_if(info.begin(), info.end(), [](const std::string &line) {
            return line.starts_with("Loaded camera matrix and distortion coefficients");
        });
    };
    EXPECT_EQ(loads(), 1) << testing::PrintToString(module->messages(logLevel::INFO));

    // Leaves only the events of the second pass in the record. The logs are kept, so loads()
    // counts on from 1 to 2.
    module->clearCommitted();
    module->node().put<FLOAT>("fitMorePixels", 0.75f);
    process(events);
    EXPECT_EQ(undistortedEvents(), expectedFor(0.75));
    EXPECT_NE(expectedFor(0.75), expectedFor(0.0));
    EXPECT_EQ(loads(), 2);

    // A reload that fails in a running module stops it in two steps: the first logs the reason and
    // sets the option to false, the second ends the run.
    useFile("");
    module->step();
    EXPECT_TRUE(module->contains(logLevel::ERROR, "No camera calibration file specified."));
    EXPECT_FALSE(running());
    module->step();
    EXPECT_FALSE(module->isRunning());

    useFile(path);
    ASSERT_TRUE(module->start());
    // Takes up the configuration of the new run while the file still exists, so that the failure
    // below comes from the option change alone.
    module->step();
    fs::remove(path);
    module->clearLogs();
    // This option has nothing to do with the calibration, yet changing it loads the file again.
    // With the file removed, the reload shows as an error.
    module->node().put<STRING>("logLevel", "DEBUG");
    module->step();
    EXPECT_TRUE(module->contains(logLevel::ERROR, "Impossible to load the camera calibration file: " + path.string()));
    EXPECT_FALSE(running());
}

// A stop asked for while the module waits for its file's parse ends the wait at once, and the parse with it. The
// processes that parse are held still here, so that nothing but the stop can end the wait within the parse's limits.
TEST_F(UndistortTest, AStopEndsTheParseOfItsFileAtOnce) {
    connectCamera("events", EVENTS_SIZE);
    const fs::path path = useCamera(ek::test::pinholeCamera(EVENTS_SIZE));
    ASSERT_TRUE(module->start());
    // Another file, so that the first one is parsed again next, by a worker that is idle now.
    useCamera(ek::test::fisheyeCamera(EVENTS_SIZE), "fisheye.xml");
    module->step();
    ASSERT_TRUE(running());
    // All children are held, since nothing here tells which of them will get the next parse. An
    // empty list would leave nothing to hold and the test would prove nothing.
    const std::vector<pid_t> held = ek::test::childProcesses();
    ASSERT_FALSE(held.empty());
    for (const pid_t pid : held) {
        // The signal cannot be caught or ignored, but kill() may return before the process has
        // stopped, hence the wait below.
        ASSERT_EQ(::kill(pid, SIGSTOP), 0);
        // The state is the third field of the stat file: T for stopped, Z for a process that has
        // ended and waits to be collected. It starts empty, so the file is read at least once.
        for (std::string state; state != "T" && state != "Z";) {
            std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
            std::string pidText;
            std::string name;
            stat >> pidText >> name >> state;
        }
    }

    useFile(path);
    module->clearLogs();
    // The step blocks until the parse ends, so it needs a thread of its own while this one asks
    // for the stop.
    std::thread reload([this] { module->step(); });
    // The cycle has taken the change up, and reloads the file.
    while (module->configPending()) {
        std::this_thread::yield();
    }
    module->node().put<BOOL>("running", false);
    // Joining before the processes are resumed shows that the wait ended while they were still
    // held. It also means that the log is read only after the reloading thread is done with it.
    reload.join();
    for (const pid_t pid : held) {
        ::kill(pid, SIGCONT);
    }

    const std::string ended = "Impossible to load the camera calibration file: " + path.string() +
                              ": cannot be read: its parse was ended: the module is stopping.";
    // The logs were cleared before the reload, so this must be its one error: the stop is reported
    // as the reason, with no second line about the failed load.
    EXPECT_EQ(module->messages(logLevel::ERROR), (std::vector<std::string>{ended}));
    module->step();
    EXPECT_FALSE(module->isRunning());
}

TEST_F(UndistortTest, EventOutsideTheInputStopsTheModule) {
    connectCamera("events", EVENTS_SIZE);
    useCamera(ek::test::pinholeCamera(EVENTS_SIZE));
    // Event coordinates are 16-bit, and the casts avoid a narrowing conversion in the braces
    // below. The width and the height are themselves the first values outside, since columns end
    // at 95 and rows at 71. For x = -1 in row 3, the index 3 * 96 - 1 = 287 equals 2 * 96 + 95.
    const int16_t width = static_cast<int16_t>(EVENTS_SIZE.width);
    const int16_t height = static_cast<int16_t>(EVENTS_SIZE.height);
    // x = -1 in row 3 would otherwise read the last pixel of row 2.
    for (const auto &[x, y] : std::vector<std::pair<int16_t, int16_t>>{{width, 0}, {-1, 3}, {0, height}}) {
        SCOPED_TRACE(std::to_string(x) + ", " + std::to_string(y));
        // The same module is started again for each event, so the error of the previous pass has
        // to go first.
        module->clearLogs();
        ASSERT_TRUE(module->start());
        // The first event lies inside and the second does not. Nothing may be committed, so the
        // valid event is dropped with the packet rather than sent on alone.
        process({Event{1, 40, 30, true, {}}, Event{2, x, y, true, {}}});
        EXPECT_TRUE(module->contains(logLevel::ERROR, "moduleRun(): 'Event at (" + std::to_string(x) + ", " +
                                                          std::to_string(y) + ") lies outside the input's "))
            << testing::PrintToString(module->messages(logLevel::ERROR));
        EXPECT_FALSE(running());
        EXPECT_TRUE(module->committedPackets("undistortedEvents").empty());
        module->step();
        EXPECT_FALSE(module->isRunning());
    }
}

TEST_F(UndistortTest, StartsItRefusesAndOutputsOfUnconnectedInputs) {
    useCamera(ek::test::pinholeCamera(EVENTS_SIZE));
    EXPECT_FALSE(module->start());
    EXPECT_TRUE(module->contains(logLevel::ERROR, "No input is connected."));

    // Both inputs have the same size, so the camera name is the only thing that differs. The
    // module is the one refused above, which shows that it can be asked again after a refusal.
    connectCamera("events", EVENTS_SIZE, "left");
    connectCamera("frames", EVENTS_SIZE, "right");
    EXPECT_FALSE(module->start());
    EXPECT_TRUE(
        module->contains(logLevel::ERROR, "Both inputs are connected, but do not originate from the same camera."));
    EXPECT_EQ(module->outputNames(), OUTPUTS);

    // Only frames: no event output while running, and it is back after the stop.
    load("undistort", EK_UNDISTORT_MODULE);
    // The calibration states the camera at the frames' size, as that is the only input connected
    // from here on.
    useCamera(ek::test::pinholeCamera(FRAMES_SIZE), "frames.xml");
    connectCamera("frames", FRAMES_SIZE);
    ASSERT_TRUE(module->start());
    EXPECT_EQ(module->outputNames(), std::vector<std::string>{"undistortedFrames"});
    // The output must describe itself with the size and the camera of its input, so that a module
    // connected after it can look the camera up by the same name.
    EXPECT_EQ(module->outputInfoNode("undistortedFrames").get<INT>("sizeX"), FRAMES_SIZE.width);
    EXPECT_EQ(module->outputInfoNode("undistortedFrames").get<STRING>("source"), "camera");
    module->stop();
    EXPECT_EQ(module->outputNames(), OUTPUTS);
}

TEST_F(UndistortTest, TildeInTheCalibrationFileIsTheHomeDirectory) {
    const ek::test::ScopedHome home(directory.path());
    connectCamera("events", EVENTS_SIZE);
    // Written directly instead of through useCamera(), which would set the full path as the option
    // and leave the tilde untested.
    ek::test::writeCameraFile(directory.path() / "camera.xml", "camera", ek::test::pinholeCamera(EVENTS_SIZE));
    useFile("~/camera.xml");
    EXPECT_TRUE(module->start()) << testing::PrintToString(module->messages(logLevel::ERROR));
    module->stop();

    // A tilde stands for the home directory only when a slash follows. With a name after it the
    // path is refused with a line that quotes the part at fault, instead of being taken literally.
    useFile("~bob/camera.xml");
    EXPECT_FALSE(module->start());
    EXPECT_TRUE(module->contains(logLevel::ERROR, "Path '~bob/camera.xml' starts with '~bob'"))
        << testing::PrintToString(module->messages(logLevel::ERROR));
}

} // namespace
