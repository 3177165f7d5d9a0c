// The stereo rectification modules in-process: the checks of the two cameras, the stereo files they read and the
// log lines that say why one fails, a synthetic rig whose corresponding points come out on one row as events and as
// frames, tables and maps against the image library's own rectification, partial frames, and reloads.

#include "geometry_reference.hpp"
#include "rectification_fixture.hpp"
#include "temporary_directory.hpp"

#include "ek-processing/data/event.hpp"
#include "ek-processing/data/frame.hpp"

#include "ek-sdk/config.hpp"
#include "ek-sdk/log.hpp"

#include <gtest/gtest.h>
#include <opencv2/core.hpp>

#include <algorithm>
#include <array>
#include <cmath>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace {

namespace fs = std::filesystem;
using ek::Event;
using ek::Frame;
using ek::logLevel;
using ek::test::frameOf;
using ek::test::sameImage;
using ek::test::StereoRig;
using namespace ek::Config;

const cv::Size SIZE(160, 120);
const std::array<std::string, 2> CAMERAS{"left", "right"};
// 0.25 is exact in binary, so the module's float option and the double given to the reference are
// the same value.
constexpr float ALPHA = 0.25f;

// Each test loads a module first, since the helpers work on `module`, then describes both cameras,
// names a calibration file and starts. The rig and its expected rectification are made anew for
// each test.
class StereoRectificationTest : public ek::test::GeometryModuleTest {
protected:
    void loadEvents() { load("stereo", EK_STEREO_RECTIFICATION_EVENTS_MODULE); }
    void loadFrames() { load("stereo", EK_STEREO_RECTIFICATION_FRAMES_MODULE); }

    // The sources are the origins under which the module looks for the cameras' entries in the
    // file. Only the second camera's size can be varied, which is enough to make the inputs
    // disagree.
    void connectCameras(const std::array<std::string, 2> &sources = CAMERAS, cv::Size second = SIZE) {
        ek::test::describeCamera(module->connectInput("camera0"), SIZE, sources[0]);
        ek::test::describeCamera(module->connectInput("camera1"), second, sources[1]);
    }

    // Writes the file before naming it in the option, and returns the path for tests that delete
    // the file or look for its name in the log.
    fs::path useRig(const std::string &name = "stereo.xml") {
        const fs::path path = directory.path() / name;
        ek::test::writeStereoFile(path, CAMERAS, rig);
        module->node().put<STRING>("calibrationFile", path.string());
        return path;
    }

    // Joins the packets committed since the last clearCommitted, so a comparison does not depend
    // on how the output is cut into packets.
    std::vector<Event> rectifiedEvents(int camera) const {
        std::vector<Event> events;
        for (const auto &packet : module->committed<ek::EventPacket>("rectifiedCamera" + std::to_string(camera))) {
            events.insert(events.end(), packet->elements.begin(), packet->elements.end());
        }
        return events;
    }

    const StereoRig rig = ek::test::stereoRig(SIZE);
    // Members are initialised in the order of their declaration, so this has to stay below `rig`,
    // from which it is computed.
    const ek::test::ReferenceRectification reference = ek::test::referenceRectification(rig, ALPHA);
    ek::test::TemporaryDirectory directory{"stereo"};
};

// Runs a table of inputs and files that must keep the module from starting, each with the error it
// must give. A second part checks a file that must load.
TEST_F(StereoRectificationTest, LoaderAndCameraChecksSayWhy) {
    const auto at = [&](const std::string &name) { return (directory.path() / (name + ".xml")).string(); };
    // The storage lives inside a case's writer, so the file is closed and complete before the
    // module opens it.
    const auto storage = [](const std::string &path) { return cv::FileStorage(path, cv::FileStorage::WRITE); };
    // Camera i's entry, with the given size.
    const auto camera = [&](cv::FileStorage &file, int i, cv::Size size) {
        // The size is a parameter apart from the rig's own, so an entry can claim another size
        // while its matrices stay valid.
        file << CAMERAS[i] << "{"
             << "camera_matrix" << rig.cameras[i].cameraMatrix << "distortion_coefficients" << rig.cameras[i].distortion
             << "image_width" << size.width << "image_height" << size.height << "}";
    };
    struct Case {
        std::string name;
        std::string path;
        // Left empty by cases that need no file of their own: the path is empty, does not exist,
        // or is the good file written before the loop.
        std::function<void(const std::string &)> write;
        std::array<std::string, 2> sources;
        cv::Size second;
        // A part of the line is enough: for the file that does not exist, the full line also ends
        // with a reason.
        std::string error;
        // A line that must not appear.
        std::string absent;
    };
    // "cam:1" and "cam/1" are different strings that must still count as one camera. That case and
    // the one with different sizes use a good file and forbid "calibration file" in the log, so
    // the inputs have to be checked before the file is touched.
    const std::vector<Case> cases{
        {"type camera", at("camera"),
         [&](const std::string &path) { ek::test::writeCameraFile(path, "left", rig.cameras[0]); }, CAMERAS, SIZE,
         "Invalid stereo calibration file: " + at("camera"), ""},
        {"no T", at("noT"),
         [&](const std::string &path) {
             // One of the two geometry matrices is there, so the error has to name the other.
             cv::FileStorage file = storage(path);
             camera(file, 0, SIZE);
             camera(file, 1, SIZE);
             file << "R" << rig.rotation << "type"
                  << "stereo";
         },
         CAMERAS, SIZE, "Stereo calibration data in file " + at("noT") + " cannot be used: 'T' is missing.", ""},
        {"no R and no T", at("noGeometry"),
         [&](const std::string &path) {
             // With neither R nor T the geometry counts as not present, a different message from
             // the one for a single absent matrix.
             cv::FileStorage file = storage(path);
             camera(file, 0, SIZE);
             camera(file, 1, SIZE);
             file << "type"
                  << "stereo";
         },
         CAMERAS, SIZE, "Stereo calibration data not present in file: " + at("noGeometry"), ""},
        {"camera 0 of another size", at("size"),
         [&](const std::string &path) {
             cv::FileStorage file = storage(path);
             // The entry claims 320 x 240 for an input of 160 x 120, and camera right has no entry
             // at all. Only the first problem may be reported, so loading has to end at camera
             // left.
             camera(file, 0, cv::Size(320, 240));
             file << "R" << rig.rotation << "T" << rig.translation << "type"
                  << "stereo";
         },
         CAMERAS, SIZE,
         "Size of camera left does not match image size in calibration file: " + at("size") +
             "; its entry is for 320 x 240 pixels, the input 'camera0' has 160 x 120.",
         "Calibration data for camera right"},
        {"camera 1 missing", at("noRight"),
         [&](const std::string &path) {
             cv::FileStorage file = storage(path);
             camera(file, 0, SIZE);
             file << "R" << rig.rotation << "T" << rig.translation << "type"
                  << "stereo";
         },
         CAMERAS, SIZE, "Calibration data for camera right not present in file: " + at("noRight"), ""},
        {"missing file", at("missing"), nullptr, CAMERAS, SIZE,
         "Impossible to load the stereo calibration file: " + at("missing"), ""},
        {"empty path", "", nullptr, CAMERAS, SIZE, "No stereo calibration file specified.", ""},
        {"one camera",
         at("good"),
         nullptr,
         {"cam:1", "cam/1"},
         SIZE,
         "Both inputs originate from the same camera.",
         "calibration file"},
        {"sizes differ", at("good"), nullptr, CAMERAS, cv::Size(SIZE.width, SIZE.height + 1),
         "Inputs do not have the same size.", "calibration file"},
    };
    // Written once for the cases about the inputs, so that their failure cannot come from the
    // file.
    ek::test::writeStereoFile(at("good"), CAMERAS, rig);

    for (const Case &test : cases) {
        SCOPED_TRACE(test.name);
        // The module is loaded again for each case, before its inputs are described.
        loadEvents();
        connectCameras(test.sources, test.second);
        if (test.write) {
            test.write(test.path);
        }
        module->node().put<STRING>("calibrationFile", test.path);
        EXPECT_FALSE(module->start());
        EXPECT_TRUE(module->contains(logLevel::ERROR, test.error)) << test.error;
        if (!test.absent.empty()) {
            // Both levels are searched because a file that was read shows at INFO as well, by the
            // line "New-style camera calibration file found.", which contains "calibration file".
            EXPECT_FALSE(module->contains(logLevel::ERROR, test.absent));
            EXPECT_FALSE(module->contains(logLevel::INFO, test.absent));
        }
    }

    // A camera whose origin begins with a digit has its entry under '_' and the digit.
    loadFrames();
    connectCameras({"9left", "right"});
    const fs::path path = directory.path() / "digit.xml";
    // An XML element name cannot begin with a digit. writeStereoFile writes IDs as given, so the
    // prefixed form is passed here while the input keeps the plain origin "9left".
    ek::test::writeStereoFile(path, {"_9left", "right"}, rig);
    module->node().put<STRING>("calibrationFile", path.string());
    EXPECT_TRUE(module->start());
    EXPECT_TRUE(module->contains(logLevel::INFO, "New-style camera calibration file found."));
    EXPECT_TRUE(
        module->contains(logLevel::INFO, "Loaded required stereo calibration matrices from file: " + path.string()));
}

// First compares the move of each pixel with the reference tables, then checks the purpose of
// rectification: events of one scene point, seen on different rows by the two cameras, come out on
// the same row or on neighbouring ones.
TEST_F(StereoRectificationTest, EventsOfCorrespondingPointsShareARow) {
    loadEvents();
    connectCameras();
    useRig();
    module->node().put<FLOAT>("fitMorePixels", ALPHA);
    ASSERT_TRUE(module->start());

    // Every pixel of each camera: the tables are the image library's.
    for (int camera = 0; camera < 2; camera++) {
        const std::vector<Event> events = ek::test::eventOnEveryPixel(SIZE);
        // The cameras are fed in separate steps, so that anything on the other camera's output
        // would be an error.
        module->feed("camera" + std::to_string(camera), ek::EventPacket{events});
        module->step();
        // Whole vectors are compared, so the order of the events and the dropping of those that
        // leave the view are checked too.
        EXPECT_EQ(rectifiedEvents(camera),
                  ek::test::moveEvents(events, ek::test::referenceRectifiedTable(rig, reference, camera), SIZE.width));
        // Only the camera's own output.
        EXPECT_TRUE(module->committedPackets("rectifiedCamera" + std::to_string(1 - camera)).empty());
        // Without this, the second round would find camera 0's packets on the output it expects to
        // be empty.
        module->clearCommitted();
    }

    // Points of the scene seen by both cameras, one event each, in the same order.
    const std::vector<ek::test::RigPoint> points = ek::test::rigPoints(rig, reference);
    // Keeps the loops below from passing on next to nothing. The grid has 45 candidates at this
    // size, less those too near an edge in either image.
    ASSERT_GT(points.size(), 30U);
    double apartBefore = 0.0;
    for (int camera = 0; camera < 2; camera++) {
        std::vector<Event> events;
        for (size_t i = 0; i < points.size(); i++) {
            const cv::Point2f pixel = points[i].pixels[camera];
            // The timestamp carries the index of the point. Events can be dropped in one view and
            // kept in the other, so the place in the output would not pair them.
            events.push_back(Event{static_cast<int64_t>(i),
                                   static_cast<int16_t>(std::floor(pixel.x)),
                                   static_cast<int16_t>(std::floor(pixel.y)),
                                   true,
                                   {}});
            apartBefore =
                std::max(apartBefore, static_cast<double>(std::abs(points[i].pixels[0].y - points[i].pixels[1].y)));
        }
        // Both packets are queued before the single step below, so the module has events of both
        // cameras waiting at once.
        module->feed("camera" + std::to_string(camera), ek::EventPacket{events});
    }
    module->step();
    // Not on one row before.
    EXPECT_GT(apartBefore, 3.0);
    const std::array<std::vector<Event>, 2> rectified{rectifiedEvents(0), rectifiedEvents(1)};
    size_t paired = 0;
    for (const Event &first : rectified[0]) {
        for (const Event &second : rectified[1]) {
            if (second.timestamp == first.timestamp) {
                // Cutting off the fraction of the raw pixel and rounding in the table can put the
                // two events of a point on neighbouring rows, hence the tolerance of one.
                EXPECT_LE(std::abs(first.y - second.y), 1) << "point " << first.timestamp;
                paired++;
            }
        }
    }
    // The row check runs only for pairs, so without this count an empty output would pass. With 40
    // points more than 30 must be paired.
    EXPECT_GT(paired, points.size() * 3 / 4);
}

// Compares whole frames with the reference and then checks the rows of the dots in them, which
// would also expose a reference that is not rectified. The second part sends a frame covering part
// of the area.
TEST_F(StereoRectificationTest, FramesFollowTheImageLibrarysRectification) {
    loadFrames();
    connectCameras();
    useRig();
    module->node().put<FLOAT>("fitMorePixels", ALPHA);
    ASSERT_TRUE(module->start());

    const std::vector<ek::test::RigPoint> points = ek::test::rigPoints(rig, reference);
    std::array<cv::Mat, 2> images;
    for (int camera = 0; camera < 2; camera++) {
        images[camera] = ek::test::dotImage(points, camera, SIZE);
        module->feed("camera" + std::to_string(camera), frameOf(images[camera]));
    }
    module->step();
    std::array<std::vector<cv::Point2d>, 2> dots;
    for (int camera = 0; camera < 2; camera++) {
        const auto frames = module->committed<Frame>("rectifiedCamera" + std::to_string(camera));
        ASSERT_EQ(frames.size(), 1U);
        // The reference is made from the same dot image, with the same kind of maps and
        // interpolation, and the images are compared as a whole.
        EXPECT_TRUE(
            sameImage(frames[0]->image, ek::test::referenceRectifiedFrame(rig, reference, camera, images[camera])));
        EXPECT_EQ(frames[0]->timestamp, 1'000);
        EXPECT_EQ(frames[0]->exposure, 250);
        dots[camera] = ek::test::dotCentres(frames[0]->image);
    }

    // Each point's dot in both views, near where the rectification puts it: on one row.
    const auto near = [](const std::vector<cv::Point2d> &found, cv::Point2f expected) -> std::optional<cv::Point2d> {
        // Takes the first dot within 3 pixels, not the nearest. That is enough because the points'
        // rows are 11 pixels apart and their columns in the first view 29. Nothing is returned for
        // a dot that left the view.
        for (const cv::Point2d &dot : found) {
            if (std::hypot(dot.x - expected.x, dot.y - expected.y) < 3.0) {
                return dot;
            }
        }
        return std::nullopt;
    };
    size_t paired = 0;
    for (const ek::test::RigPoint &point : points) {
        const std::optional<cv::Point2d> first = near(dots[0], point.rectified[0]);
        const std::optional<cv::Point2d> second = near(dots[1], point.rectified[1]);
        // A point counts only when both views show its dot; the count below makes sure that enough
        // of them do.
        if (first && second) {
            EXPECT_LE(std::abs(first->y - second->y), 1.0);
            paired++;
        }
    }
    EXPECT_GT(paired, points.size() * 3 / 4);

    // Only camera 1, and part of its area: put on black at its position, leaving at (0, 0).
    module->clearCommitted();
    const cv::Mat partial = ek::test::randomImage(100, 50, CV_8UC1);
    // The frame covers columns 20 to 119 and rows 10 to 59 of the camera's area. Nothing is fed to
    // camera 0, so its output must stay empty.
    module->feed("camera1", frameOf(partial, 20, 10));
    module->step();
    EXPECT_TRUE(module->committedPackets("rectifiedCamera0").empty());
    const auto frames = module->committed<Frame>("rectifiedCamera1");
    ASSERT_EQ(frames.size(), 1U);
    // The reference maps hold coordinates of the full camera, so the part has to sit at its
    // position on a full black canvas; remapping it alone would read everything from 20 columns
    // and 10 rows off.
    cv::Mat canvas = cv::Mat::zeros(SIZE, CV_8UC1);
    partial.copyTo(canvas(cv::Rect(20, 10, 100, 50)));
    EXPECT_TRUE(sameImage(frames[0]->image, ek::test::referenceRectifiedFrame(rig, reference, 1, canvas)));
    EXPECT_EQ(frames[0]->positionX, 0);
    EXPECT_EQ(frames[0]->positionY, 0);
}

// Follows one module through a start, a change of option, a reload that fails, a restart, and an
// event it cannot place. The steps build on each other: the counts of log lines include earlier
// ones until clearLogs.
TEST_F(StereoRectificationTest, ReloadsAtEveryOptionChangeAndStopsWhenItFails) {
    loadEvents();
    connectCameras();
    const fs::path path = useRig();
    ASSERT_TRUE(module->start());
    module->step();
    // The runtime's configuration before the first run finds the file the start loaded: its lines are said once.
    const auto said = [this](const std::string &line) {
        // The lines are matched by their beginning because some go on with the path of the file.
        const std::vector<std::string> info = module->messages(logLevel::INFO);
        return std::count_if(info.begin(), info.end(), [&](const std::string &text) { return text.starts_with(line); });
    };
    EXPECT_EQ(said("New-style camera calibration file found."), 1);
    EXPECT_EQ(said("Loaded required stereo calibration matrices from file: "), 1);
    const std::vector<Event> events = ek::test::eventOnEveryPixel(SIZE);
    // The option is changed before the events are fed, and both are taken up in one step. The
    // events must already be moved with the new alpha, so the reload has to come before the run.
    module->node().put<FLOAT>("fitMorePixels", ALPHA);
    module->feed("camera0", ek::EventPacket{events});
    module->step();
    EXPECT_EQ(rectifiedEvents(0),
              ek::test::moveEvents(events, ek::test::referenceRectifiedTable(rig, reference, 0), SIZE.width));
    // One load from the start and one from the option change, since the log has not been cleared
    // in between.
    EXPECT_EQ(said("Loaded required stereo calibration matrices from file: "), 2);

    // The deleted file goes unnoticed until something makes the module load again.
    fs::remove(path);
    module->clearLogs();
    // The log level has no bearing on the rectification, yet changing it leads to a reload, which
    // now fails. It also lets the DEBUG line checked below through.
    module->node().put<STRING>("logLevel", "DEBUG");
    module->step();
    EXPECT_TRUE(module->contains(logLevel::DEBUG, "moduleConfig(): 'Could not load calibration "
                                                  "data.', disabling module."));
    EXPECT_EQ(module->lastProblem(),
              "Impossible to load the stereo calibration file: " + path.string() + ": no such file.");
    // The log was cleared just before, so this says that the failed reload reports one error and
    // no more.
    EXPECT_EQ(module->messages(logLevel::ERROR).size(), 1U);
    EXPECT_FALSE(module->node().get<BOOL>("running"));
    // Failed, it is not run again: the next step stops it.
    module->step();
    EXPECT_FALSE(module->isRunning());

    // An event outside its camera's size stops the module as well.
    ek::test::writeStereoFile(path, CAMERAS, rig);
    ASSERT_TRUE(module->start());
    module->clearLogs();
    // x is -1, outside the camera's columns, while y = 3 is a valid row; one bad coordinate must
    // be enough.
    module->feed("camera1", ek::EventPacket{{Event{1, -1, 3, true, {}}}});
    module->step();
    EXPECT_TRUE(module->contains(logLevel::ERROR, "moduleRun(): 'Event at (-1, 3) lies outside the input's "))
        << testing::PrintToString(module->messages(logLevel::ERROR));
    EXPECT_FALSE(module->node().get<BOOL>("running"));
}

// A file that names the fisheye model is rectified by it, events and frames alike, as the image library's fisheye
// rectification does; read as pinhole lenses, the same file would put the events elsewhere.
TEST_F(StereoRectificationTest, FisheyeFilesAreRectifiedByTheFisheyeModel) {
    const StereoRig fisheye = ek::test::fisheyeStereoRig(SIZE);
    const ek::test::ReferenceRectification fisheyeReference = ek::test::referenceRectification(fisheye, ALPHA);
    const fs::path path = directory.path() / "fisheye.xml";
    ek::test::writeStereoFile(path, CAMERAS, fisheye);
    const std::vector<Event> events = ek::test::eventOnEveryPixel(SIZE);
    const cv::Mat image = ek::test::randomImage(SIZE.width, SIZE.height, CV_8UC1);
    // The same file and inputs go through both modules, one after the other.
    for (const bool ofEvents : {true, false}) {
        SCOPED_TRACE(ofEvents ? "events" : "frames");
        ofEvents ? loadEvents() : loadFrames();
        connectCameras();
        module->node().put<STRING>("calibrationFile", path.string());
        module->node().put<FLOAT>("fitMorePixels", ALPHA);
        ASSERT_TRUE(module->start()) << module->lastProblem();
        for (int camera = 0; camera < 2; camera++) {
            const std::string input = "camera" + std::to_string(camera);
            if (ofEvents) {
                module->feed(input, ek::EventPacket{events});
            } else {
                module->feed(input, frameOf(image));
            }
        }
        module->step();
        for (int camera = 0; camera < 2; camera++) {
            SCOPED_TRACE(camera);
            if (ofEvents) {
                const auto expected = ek::test::moveEvents(
                    events, ek::test::referenceRectifiedTable(fisheye, fisheyeReference, camera), SIZE.width);
                EXPECT_EQ(rectifiedEvents(camera), expected);
                // The same matrices and coefficients, read with the pinhole model. This compares
                // two references and not the module: if they were equal, the check above could not
                // tell which model the module used.
                StereoRig pinhole = fisheye;
                pinhole.cameras[0].fisheye = false;
                pinhole.cameras[1].fisheye = false;
                EXPECT_NE(expected,
                          ek::test::moveEvents(events,
                                               ek::test::referenceRectifiedTable(
                                                   pinhole, ek::test::referenceRectification(pinhole, ALPHA), camera),
                                               SIZE.width));
            } else {
                const auto frames = module->committed<Frame>("rectifiedCamera" + std::to_string(camera));
                ASSERT_EQ(frames.size(), 1U);
                // Both cameras get the same image, but each has its own lens and rotation and is
                // compared with its own reference.
                EXPECT_TRUE(sameImage(frames[0]->image,
                                      ek::test::referenceRectifiedFrame(fisheye, fisheyeReference, camera, image)));
            }
        }
        // Ends this module before the next pass loads the other one.
        module->stop();
    }
}

// A stereo entry that lacks one of the fields the rectification needs is refused with a line naming what it lacks,
// by both modules; an entry or geometry wholly absent is not present.
TEST_F(StereoRectificationTest, EachMissingFieldIsNamed) {
    // One file with some fields left out, and the parts of the line that must report it.
    struct Case {
        // The fields left out: "left/image_width" for one of camera left's, "T" for one of the top level.
        std::vector<std::string> left;
        // After "{subject} in file {path} cannot be used: ", or after "{subject} not present in file: {path}" where
        // it starts with nothing.
        std::string subject;
        std::string reason;
    };
    // Lists of one, two and three names cover the wording, from a plain "is missing" to "a, b and
    // c are missing". An empty reason marks the cases where a camera's entry or the geometry has
    // none of its fields, which must be reported as not present instead.
    const std::vector<Case> cases{
        {{"left/camera_matrix"}, "Calibration data for camera left", "'left/camera_matrix' is missing."},
        {{"left/distortion_coefficients"},
         "Calibration data for camera left",
         "'left/distortion_coefficients' is missing."},
        {{"left/image_width"}, "Calibration data for camera left", "'left/image_width' is missing."},
        {{"left/image_height"}, "Calibration data for camera left", "'left/image_height' is missing."},
        {{"right/image_width", "right/image_height"},
         "Calibration data for camera right",
         "'right/image_width' and 'right/image_height' are missing."},
        {{"right/camera_matrix", "right/distortion_coefficients", "right/image_height"},
         "Calibration data for camera right",
         "'right/camera_matrix', 'right/distortion_coefficients' and 'right/image_height' are missing."},
        {{"R"}, "Stereo calibration data", "'R' is missing."},
        {{"T"}, "Stereo calibration data", "'T' is missing."},
        {{"R", "T"}, "Stereo calibration data", ""},
        {{"right/camera_matrix", "right/distortion_coefficients", "right/image_width", "right/image_height"},
         "Calibration data for camera right",
         ""},
    };
    const fs::path path = directory.path() / "fields.xml";
    // A field is written unless the case lists it. Names of camera fields are made as ID, slash,
    // key, so they must be spelled that way in the table.
    const auto kept = [](const Case &test, const std::string &field) {
        return std::find(test.left.begin(), test.left.end(), field) == test.left.end();
    };
    for (const Case &test : cases) {
        SCOPED_TRACE(testing::PrintToString(test.left));
        {
            // The block around the storage ends its life before the module starts; the file is
            // only complete once it is closed. Each case overwrites the same path.
            cv::FileStorage file(path.string(), cv::FileStorage::WRITE);
            for (int camera = 0; camera < 2; camera++) {
                const std::string &id = CAMERAS[camera];
                const ek::test::CameraModel &model = rig.cameras[camera];
                // The entry is opened even when none of its fields will be written, so the last
                // case has an empty entry for camera right, and that must count as not present.
                file << id << "{";
                for (const auto &[key, value] : std::vector<std::pair<std::string, cv::Mat>>{
                         {"camera_matrix", model.cameraMatrix}, {"distortion_coefficients", model.distortion}}) {
                    if (kept(test, id + "/" + key)) {
                        file << key << value;
                    }
                }
                for (const auto &[key, value] : std::vector<std::pair<std::string, int>>{
                         {"image_width", model.size.width}, {"image_height", model.size.height}}) {
                    if (kept(test, id + "/" + key)) {
                        file << key << value;
                    }
                }
                file << "}";
            }
            for (const auto &[key, value] :
                 std::vector<std::pair<std::string, cv::Mat>>{{"R", rig.rotation}, {"T", rig.translation}}) {
                if (kept(test, key)) {
                    file << key << value;
                }
            }
            // Written in each case, so the file is taken as a stereo file and the refusal comes
            // from the fields left out.
            file << "type"
                 << "stereo";
        }
        // For the first case this gives "Calibration data for camera left in file ... cannot be
        // used: 'left/camera_matrix' is missing."
        const std::string line = test.reason.empty()
                                     ? test.subject + " not present in file: " + path.string()
                                     : test.subject + " in file " + path.string() + " cannot be used: " + test.reason;
        for (const bool events : {true, false}) {
            events ? loadEvents() : loadFrames();
            connectCameras();
            module->node().put<STRING>("calibrationFile", path.string());
            EXPECT_FALSE(module->start());
            // The whole line is compared here, so a field named too many, or in another order,
            // fails the test.
            EXPECT_EQ(module->lastProblem(), line);
            // The other of the two wordings must not appear as an error, so a case cannot be
            // reported both as not present and as lacking a field.
            EXPECT_FALSE(module->contains(logLevel::ERROR, test.reason.empty() ? " is missing" : "not present"));
        }
    }
}

} // namespace
