// ek_undistort: removes the lens distortion of one camera from its events, its frames, or both. The camera's
// calibration is read from a calibration file (its entry found by the camera ID of the inputs' origin, or an older
// single-camera file); at every load a table moving every pixel's events and a pair of frame maps are computed once.
// Events whose undistorted pixel lies outside the image are dropped, an event outside the input's size stops the
// module. A start whose calibration cannot be loaded fails; a failed reload while running stops the module and
// leaves the last good tables until then.

#include "ek-processing/calibration/calibration_file.hpp"
#include "ek-processing/calibration/camera_id.hpp"
#include "ek-processing/calibration/lens_tables.hpp"
#include "ek-processing/calibration/pixel_table.hpp"
#include "ek-processing/data/event.hpp"
#include "ek-processing/data/frame.hpp"
#include "ek-processing/home_directory.hpp"
#include "ek-processing/module.hpp"
#include "ek-processing/output_removal_guard.hpp"

#include <opencv2/core.hpp>

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>

namespace {

using ek::Config::BOOL;
using ek::Config::FLOAT;
using ek::Config::STRING;

} // namespace

class Undistort : public ek::ModuleBase {
public:
    static const char *initDescription() { return "Remove distortion from lens in both frames and events."; }

    static void initInputs(ek::InputDefinitionList &in) {
        in.addEventInput("events", true);
        in.addFrameInput("frames", true);
    }

    static void initOutputs(ek::OutputDefinitionList &out) {
        out.addEventOutput("undistortedEvents");
        out.addFrameOutput("undistortedFrames");
    }

    static void initConfigOptions(ek::RuntimeConfig &config) {
        using ek::ConfigOption;
        config.add("fitMorePixels",
                   ConfigOption::floatOption("How many input pixels to fit (alpha value in cv::getOptimalCameraMatrix "
                                             "function), 0: maximize the image, 1: keep all source pixels.",
                                             0.0f, 0.0f, 1.0f));
        config.add("calibrationFile",
                   ConfigOption::fileOpenOption(
                       "The name of the file from which to load the calibration settings for undistortion.",
                       ek::homeDirectory() + "/calibration_camera.xml", "xml"));

        config.setPriorityOptions({"calibrationFile"});
    }

    Undistort()
        : removedOutputs_(moduleData, ek::OutputRemovalGuard::ofUnconnectedFeeds(
                                          inputs, {{"events", {"undistortedEvents", "EVTS"}},
                                                   {"frames", {"undistortedFrames", "FRME"}}})) {
        if (inputs.isConnected("events")) {
            eventsInput_.emplace(inputs.getEventInput("events"));
        }
        if (inputs.isConnected("frames")) {
            framesInput_.emplace(inputs.getFrameInput("frames"));
        }
        if (eventsInput_ && framesInput_ &&
            eventsInput_->getOriginDescription() != framesInput_->getOriginDescription()) {
            throw std::runtime_error("Both inputs are connected, but do not originate from the same camera.");
        }

        if (eventsInput_) {
            eventsSize_ = cv::Size(eventsInput_->sizeX(), eventsInput_->sizeY());
            eventsOutput_.emplace(outputs.getEventOutput("undistortedEvents"));
            eventsOutput_->setup(*eventsInput_);
            cameraID_ = ek::calibration::cameraID(eventsInput_->getOriginDescription());
        }
        if (framesInput_) {
            framesSize_ = cv::Size(framesInput_->sizeX(), framesInput_->sizeY());
            framesOutput_.emplace(outputs.getFrameOutput("undistortedFrames"));
            framesOutput_->setup(*framesInput_);
            cameraID_ = ek::calibration::cameraID(framesInput_->getOriginDescription());
        }

        if (!loadUndistortMatrices(config.get<STRING>("calibrationFile"))) {
            throw std::runtime_error("Could not load calibration data.");
        }
    }

    // Every option change reloads the file, so a rewritten file is taken up by touching any option.
    void configUpdate() override {
        if (!loadUndistortMatrices(config.get<STRING>("calibrationFile"))) {
            config.set<BOOL>("running", false);
        }
    }

    void run() override {
        if (eventsInput_) {
            undistortEvents();
        }
        if (framesInput_) {
            undistortFrame();
        }
    }

private:
    // False, with the reason logged, when the file or the camera's data are missing; the tables in use stay then.
    bool loadUndistortMatrices(const std::string &path) {
        namespace calibration = ek::calibration;
        if (path.empty()) {
            log.error.write("No camera calibration file specified.");
            return false;
        }
        std::optional<cv::FileStorage> file = calibration::openCalibrationFile(path);
        if (!file) {
            log.error.write("Impossible to load the camera calibration file: " + path);
            return false;
        }

        std::optional<calibration::CameraCalibration> camera;
        if (calibration::fileType(*file)) {
            log.info.write("New-style camera calibration file found.");
            camera = calibration::readCamera(*file, cameraID_, false);
            if (!camera) {
                log.error.format("Calibration data for camera {:s} not present in file: {:s}", cameraID_, path);
                return false;
            }
            log.info.format("Loaded camera matrix and distortion coefficients for camera {:s} from file: {:s}",
                            cameraID_, path);
        } else {
            log.info.write("Old-style camera calibration file found.");
            camera = calibration::readTopLevelCamera(*file);
            if (!camera) {
                log.error.format("Calibration data not present in file: {:s}", path);
                return false;
            }
            log.info.format("Loaded camera matrix and distortion coefficients from file: {:s}", path);
        }

        const calibration::Lens lens{camera->cameraMatrix, camera->distortionCoefficients,
                                     calibration::usesFisheyeModel(*file)};
        const auto alpha = static_cast<double>(config.get<FLOAT>("fitMorePixels"));
        const cv::Mat identity = cv::Mat::eye(3, 3, CV_64F);
        // Built aside: an error of the image library leaves the tables in use as they are.
        calibration::PixelTable table;
        calibration::RemapMaps maps;
        if (eventsInput_) {
            table = calibration::pixelTable(lens, identity, calibration::newCameraMatrix(lens, eventsSize_, alpha),
                                            eventsSize_);
        }
        if (framesInput_) {
            maps = calibration::remapMaps(lens, identity, calibration::newCameraMatrix(lens, framesSize_, alpha),
                                          framesSize_);
        }
        table_ = std::move(table);
        maps_ = std::move(maps);
        return true;
    }

    void undistortEvents() {
        const auto input = eventsInput_->data();
        if (!input) {
            return;
        }
        auto output = eventsOutput_->data();
        table_.moveEvents(input->elements, output.getPacket()->elements);
        output.commit();
    }

    void undistortFrame() {
        const auto input = framesInput_->data();
        if (!input || input->image.empty()) {
            return;
        }
        auto frame = framesOutput_->data();
        frame.setMat(ek::calibration::remapFrame(*input, maps_, *frame));
        frame.commit();
    }

    // First: gives the outputs back also when a later step of the constructor throws.
    ek::OutputRemovalGuard removedOutputs_;
    // Present for the connected inputs; the outputs of the others are removed.
    std::optional<ek::RuntimeVectorInput<ek::EventPacket, ek::Event>> eventsInput_;
    std::optional<ek::RuntimeVectorOutput<ek::EventPacket, ek::Event>> eventsOutput_;
    std::optional<ek::RuntimeInput<ek::Frame>> framesInput_;
    std::optional<ek::RuntimeOutput<ek::Frame>> framesOutput_;
    cv::Size eventsSize_;
    cv::Size framesSize_;
    std::string cameraID_;
    ek::calibration::PixelTable table_;
    ek::calibration::RemapMaps maps_;
};

EK_REGISTER_MODULE_CLASS(Undistort)
