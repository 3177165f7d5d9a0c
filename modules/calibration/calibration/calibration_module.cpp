// ek_calibration: calibrates the lens of a camera, or a stereo pair of cameras, from frames of a chessboard or circle
// grid held in front of it.
// Every cycle the newest frame is searched for the pattern and shown on `calibrated1` with what was found; after
// `consecDetects` successive detections the view is collected. Once `minDetections` views are there (or on the
// buttons), the user keeps or discards each new view, the calibration runs and, when its reprojection error is below
// `maxReprojectionError`, it is saved as the calibration file the undistortion module reads; `saveAnyway` saves the
// last result again, also once it was accepted, so that a save that failed (its reason is logged) can be repeated.
// The folder of the files is created at start, and a start fails when files cannot be made in it. The review blocks
// the module's thread by design: its input queue fills and holds back the camera and its other consumers until the
// views are judged. A calibration that cannot run is logged and collecting goes on.
//
// The mode is chosen at start: one camera on `input1`, or a stereo pair when `input2` is connected, whose frames are
// paired by timestamp and whose calibration is saved as the stereo file the stereo rectification modules read.
// Frames are searched as 8-bit grey, BGR or BGRA images no larger than their input's declared size (the preview's
// size); others are skipped where they enter, said once per kind and then counted.

#include "calibration.hpp"
#include "camera_calibration.hpp"
#include "stereo_calibration.hpp"

#include "ek-processing/data/frame.hpp"
#include "ek-processing/frame_check.hpp"
#include "ek-processing/home_directory.hpp"
#include "ek-processing/module.hpp"
#include "ek-processing/output_removal_guard.hpp"

#include <fmt/format.h>

#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace {

using ek::Config::BOOL;
using ek::Config::FLOAT;
using ek::Config::INT;
using ek::Config::LONG;
using ek::Config::STRING;
using ek::lens_calibration::Calibration;
using ek::lens_calibration::CameraCalibration;
using ek::lens_calibration::StereoCalibration;

constexpr const char *FILE_OPTIONS[] = {"input1CalibrationFile", "input2CalibrationFile", "inputStereoCalibrationFile"};

} // namespace

class CalibrationModule : public ek::ModuleBase {
public:
    static const char *initDescription() {
        return "Perform lens calibration for one camera or stereo calibration for two cameras. The image review "
               "blocks the module until each image is kept or discarded: its inputs queue up meanwhile and hold back "
               "the camera and its other consumers.";
    }

    static void initInputs(ek::InputDefinitionList &in) {
        in.addFrameInput("input1");
        in.addFrameInput("input2", true);
    }

    static void initOutputs(ek::OutputDefinitionList &out) {
        out.addFrameOutput("calibrated1");
        out.addFrameOutput("calibrated2");
    }

    static void initConfigOptions(ek::RuntimeConfig &config) {
        using ek::ConfigOption;
        config.add("useDefaultFilename",
                   ConfigOption::boolOption("Use the default file names, calibration_camera.xml or "
                                            "calibration_stereo.xml, without the camera ID and date/time information "
                                            "in the file name, which may override existing files with the same name.",
                                            false));
        config.add("consecDetects",
                   ConfigOption::intOption("Number of consecutive detections for valid image.", 10, 1, 40));
        config.add("minDetections",
                   ConfigOption::intOption("Minimum number of valid detections to use for calibration.", 30, 20, 100));
        config.add("calibrationPattern",
                   ConfigOption::listOption("Pattern to run calibration with.", 0,
                                            {"chessboard", "circlesGrid", "asymmetricCirclesGrid"}, false));
        config.add("useDefaultPattern",
                   ConfigOption::buttonOption("Set board sizes to the proper default ones for the selected pattern as "
                                              "provided in Morvane's documentation.",
                                              "Use Default Pattern"));
        // The page counts a chessboard by its squares, as the pattern search does (one more than its inner corners).
        config.add("boardWidth",
                   ConfigOption::intOption("Number of pattern points in the x-axis: squares across a chessboard, "
                                           "circles across a circle grid.",
                                           9, 1, 64));
        config.add("boardHeight",
                   ConfigOption::intOption("Number of pattern points in the y-axis: squares down a chessboard, "
                                           "circles down a circle grid.",
                                           6, 1, 64));
        config.add("boardSquareSize",
                   ConfigOption::floatOption("Size of one square in your defined unit (point, millimeter, etc.).",
                                             30.0f, 0.0f, 1000.0f));
        config.add("useFisheyeModel",
                   ConfigOption::boolOption("Use fisheye lens model for single camera calibration.", false));
        config.add(
            "maxReprojectionError",
            ConfigOption::floatOption("Maximum total reprojection error allowed (in pixels).", 1.0f, 0.0f, 10.0f));
        config.add("maxEpipolarLineError",
                   ConfigOption::floatOption("Maximum mean epipolar line error allowed, epipolar line error is the sum "
                                             "of the distance between the point and the epipolar line (in pixels) in "
                                             "the two images.",
                                             5.0f, 0.0f, 10.0f));
        config.add("highlightArea", ConfigOption::boolOption(
                                        "Set to true if already covered area should be highlighted in green.", true));
        config.add("drawEpipolarLines",
                   ConfigOption::boolOption("Draw epipolar lines after stereo calibration.", false));
        config.add("undistortOutput", ConfigOption::boolOption("Undistort output images after calibration.", true));
        config.add("keep", ConfigOption::buttonOption("Press to keep image for calibration.", "Keep"));
        config.add("discard", ConfigOption::buttonOption("Press to discard image for calibration.", "Discard"));
        config.add("checkImages", ConfigOption::buttonOption("Check all images collected until now.", "Check Images"));
        config.add("clearImages", ConfigOption::buttonOption("Remove all images collected until now.", "Clear Images"));
        config.add("calibrateNow", ConfigOption::buttonOption("Force calibration execution now.", "Calibrate Now"));
        config.add("saveAnyway", ConfigOption::buttonOption("Save current calibration data regardless of errors.",
                                                            "Save Calibration"));
        config.add("outputCalibrationDirectory",
                   ConfigOption::directoryOption("Specify directory to save the calibration settings in.",
                                                 ek::homeDirectory()));
        config.add("saveImages", ConfigOption::boolOption("Save the images used for calibration.", false));
        config.add("input1CalibrationFile", ConfigOption::fileOpenOption("Camera 1 calibration.", "xml"));
        config.add("input2CalibrationFile", ConfigOption::fileOpenOption("Camera 2 calibration", "xml"));
        config.add("inputStereoCalibrationFile",
                   ConfigOption::fileOpenOption("Stereo calibration for both cameras.", "xml"));
        config.add("info/foundPoints", ConfigOption::statisticOption("Number of point sets found so far."));
        config.add("info/calibrated", ConfigOption::boolOption("Calibration completed successfuly?", false, true));

        config.setPriorityOptions(
            {"info/foundPoints", "info/calibrated", "checkImages", "keep", "discard", "outputCalibrationDirectory"});
    }

    static void advancedStaticInit(ekModuleData moduleData) {
        ek::Config::Node(moduleData->moduleNode).addAttributeListener(moduleData, &inputFileChangeListener);
    }

    CalibrationModule()
        : removedOutputs_(moduleData, unfedOutputs(inputs)), input1_(inputs.getFrameInput("input1")),
          output1_(outputs.getFrameOutput("calibrated1")), checks_{searchedFrames(input1_, "input1")} {
        output1_.setup(input1_);
        if (inputs.isConnected("input2")) {
            input2_.emplace(inputs.getFrameInput("input2"));
            checks_.push_back(searchedFrames(*input2_, "input2"));
            outputs.getFrameOutput("calibrated2").setup(*input2_);
            calibration_ = std::make_unique<StereoCalibration>(config, outputs, log, input1_, *input2_);
        } else {
            calibration_ = std::make_unique<CameraCalibration>(config, outputs, log, input1_);
        }
        // Before any view is collected: a folder or a file name that cannot take the file would cost the whole review.
        calibration_->prepareOutputs();
        // The board model must not wait for the first option change: a start that changes no option gets no
        // configuration step before collecting.
        calibration_->regeneratePatternPoints();

        config.set<LONG>("info/foundPoints", 0, true);
        config.set<BOOL>("info/calibrated", false, true);
        for (const char *button : {"checkImages", "clearImages", "calibrateNow", "saveAnyway"}) {
            config.set<BOOL>(button, false);
        }
        // The review buttons rest pressed outside a review.
        config.set<BOOL>("keep", true);
        config.set<BOOL>("discard", true);
    }

    void run() override {
        takeFrames();

        const bool added = calibration_->getInput() && calibration_->searchPattern();
        if (calibration_->isCalibrated()) {
            config.set<BOOL>("info/calibrated", true, true);
            // The only button of this state: an accepted result whose save failed is not lost with it.
            if (takeButton("saveAnyway")) {
                calibration_->saveCalibrationData();
            }
            return;
        }

        if (takeButton("clearImages")) {
            calibration_->clearImages();
        }

        // A button is set back also when the new view starts the step anyway: pressed, it would run the step again
        // in the next cycle on the same views.
        const bool checkPressed = takeButton("checkImages");
        if ((added && calibration_->enoughImagesCollected()) || checkPressed) {
            setCpuUsage(1.0f);
            calibration_->checkImages();
        }

        const bool calibratePressed = takeButton("calibrateNow");
        if ((added && calibration_->enoughImagesCollected()) || calibratePressed) {
            setCpuUsage(1.0f);
            calibration_->checkImages();
            setCpuUsage(99.0f);
            if (calibration_->calibrate()) {
                config.set<BOOL>("saveAnyway", false);
                calibration_->saveCalibrationData();
                return;
            }
            // A review left by stopping the module is no failed attempt.
            if (config.get<BOOL>("running")) {
                log.error.write("Calibration attempt failed; try again after having collected more patterns, clear "
                                "the accumulated images to get new ones, or restart the module.");
            }
        }

        if (takeButton("saveAnyway")) {
            calibration_->saveCalibrationData();
        }
    }

    // Frames of the earlier time pair with none of the new one; the views collected stay.
    void timeStartsAnew() override { calibration_->dropQueuedFrames(); }

    void configUpdate() override {
        calibration_->regeneratePatternPoints();
        const int32_t width = config.get<INT>("boardWidth");
        const int32_t height = config.get<INT>("boardHeight");
        for (const std::string &warning : ek::lens_calibration::boardWarnings(width, height)) {
            log.warning.write(warning);
        }
        if (ek::lens_calibration::chessboardTooSmall(
                ek::lens_calibration::parseCalibrationPattern(config.choice("calibrationPattern")), width, height)) {
            log.error.write("A chessboard needs boardWidth and boardHeight of at least 4.");
        }
    }

private:
    // calibrated2 carries the second camera only.
    static std::vector<ek::OutputRemovalGuard::Output> unfedOutputs(const ek::RuntimeInputs &inputs) {
        if (inputs.isConnected("input2")) {
            return {};
        }
        return {{"calibrated2", "FRME"}};
    }

    // Nothing may leave a listener: the tree calls it from C.
    static void inputFileChangeListener(ekConfigNode node, void *userData, enum ekConfigAttributeEvents event,
                                        const char *changeKey, enum ekConfigAttributeType changeType,
                                        union ekConfigAttributeValue changeValue) {
        if (event != EK_CONFIG_ATTRIBUTE_MODIFIED || changeType != EK_CONFIG_STRING || changeKey == nullptr) {
            return;
        }
        bool fileOption = false;
        for (const char *key : FILE_OPTIONS) {
            fileOption = fileOption || std::strcmp(changeKey, key) == 0;
        }
        if (!fileOption) {
            return;
        }
        try {
            const ek::Config::Node moduleNode(node);
            if (!moduleNode.get<BOOL>("isRunning") && !moduleNode.get<BOOL>("running")) {
                return;
            }
            const std::string message =
                fmt::format("Calibration file '{:s}' is only loaded at module startup, please make sure to restart "
                            "the calibration module to load it.",
                            (changeValue.stringValue != nullptr) ? changeValue.stringValue : "");
            ekModuleLog(static_cast<ekModuleData>(userData), static_cast<int>(ek::logLevel::WARNING), message.c_str());
        } catch (...) {
        }
    }

    // Every queued frame, oldest first, of input1 and then input2; the calibration picks the ones it searches.
    void takeFrames() {
        takeFrames(input1_, "input1", 0);
        if (input2_) {
            takeFrames(*input2_, "input2", 1);
        }
    }

    void takeFrames(const ek::RuntimeInput<ek::Frame> &input, const char *name, size_t camera) {
        while (true) {
            const ek::InputDataWrapper<ek::Frame> frame = input.data();
            if (!frame) {
                break;
            }
            if (checks_[camera].accepts(*frame)) {
                calibration_->addInput(frame, camera);
            }
            ekModuleInputAdvance(moduleData, name);
        }
    }

    // The grey conversion takes 8-bit grey, BGR and BGRA images, and the preview is of the input's size.
    ek::FrameCheck searchedFrames(const ek::RuntimeInput<ek::Frame> &input, const char *name) const {
        ek::FrameCheck check(moduleData, name, ek::FrameKinds{{CV_8U}, {1, 3, 4}});
        check.limitTo(input.sizeX(), input.sizeY(), false, ek::FRAME_LARGER_THAN_OUTPUT);
        return check;
    }

    bool takeButton(const char *key) {
        if (!config.get<BOOL>(key)) {
            return false;
        }
        config.set<BOOL>(key, false);
        return true;
    }

    void setCpuUsage(float usage) { moduleNode.updateReadOnly<FLOAT>("cpuUsage", usage); }

    // First: gives calibrated2 back also when a later step of the constructor throws.
    ek::OutputRemovalGuard removedOutputs_;
    ek::RuntimeInput<ek::Frame> input1_;
    ek::RuntimeOutput<ek::Frame> output1_;
    // Connected at start: the stereo pair's second camera.
    std::optional<ek::RuntimeInput<ek::Frame>> input2_;
    // Of input1 and, for a stereo pair, input2.
    std::vector<ek::FrameCheck> checks_;
    std::unique_ptr<Calibration> calibration_;
};

EK_REGISTER_MODULE_CLASS(CalibrationModule)
