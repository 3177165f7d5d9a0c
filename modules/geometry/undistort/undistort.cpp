// ek_undistort: removes the lens distortion of one camera from its events, its frames, or both. The camera's
// calibration is read from a calibration file (its entry found by the camera ID of the inputs' origin, or an older
// single-camera file), and used only for inputs of the image size its entry states, if it states one; at every load
// a table moving every pixel's events and a pair of frame maps are computed once. Events whose undistorted pixel lies
// outside the image are dropped, an event outside the input's size stops the module. A calibration whose table or
// maps send none of the input's pixels into the image, or none where their light comes from, is refused like one that
// cannot be read; one that does so for most of them is loaded with a warning. A start whose calibration cannot be
// loaded fails; a failed reload while running stops the module and leaves the last good tables until then.

#include "calibration_options.hpp"
#include "geometry_streams.hpp"

#include "ek-processing/calibration/calibration_file.hpp"
#include "ek-processing/calibration/camera_id.hpp"
#include "ek-processing/calibration/lens_coverage.hpp"
#include "ek-processing/calibration/lens_tables.hpp"
#include "ek-processing/calibration/pixel_table.hpp"
#include "ek-processing/data/event.hpp"
#include "ek-processing/data/frame.hpp"
#include "ek-processing/module.hpp"
#include "ek-processing/module_stop.hpp"

#include <opencv2/core.hpp>

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace {

using ek::Config::BOOL;
using ek::Config::FLOAT;
using ek::Config::STRING;

} // namespace

class Undistort : public ek::ModuleBase {
public:
    static const char *initDescription() { return "Remove distortion from lens in both frames and events."; }

    static void initInputs(ek::InputDefinitionList &in) { ek::geometry::CameraStreams::declareInputs(in); }

    static void initOutputs(ek::OutputDefinitionList &out) {
        ek::geometry::CameraStreams::declareOutputs(out, OUTPUTS);
    }

    static void initConfigOptions(ek::RuntimeConfig &config) {
        ek::geometry::declareCalibrationOptions(
            config,
            "How many input pixels to fit (alpha value in cv::getOptimalCameraMatrix function), 0: maximize the "
            "image, 1: keep all source pixels.",
            "The name of the file from which to load the calibration settings for undistortion.");
    }

    Undistort() : streams_(moduleData, inputs, outputs, OUTPUTS) {
        const auto &events = streams_.events();
        const auto &frames = streams_.frames();
        if (events && frames && events->input().getOriginDescription() != frames->input().getOriginDescription()) {
            throw std::runtime_error("Both inputs are connected, but do not originate from the same camera.");
        }
        cameraID_ = ek::calibration::cameraID(frames ? frames->input().getOriginDescription()
                                                     : events->input().getOriginDescription());
        if (streams_.frames()) {
            streams_.frames()->takeFrames(ek::RESAMPLED_FRAMES);
        }

        loadCalibration();
        reload_.loadedAtStart(config);
    }

    // Every option change reloads the file, so a rewritten file is taken up by touching any option.
    void configUpdate() override {
        if (reload_.wanted(config)) {
            loadCalibration();
        }
    }

    void run() override {
        streams_.process([this](const ek::EventPacket &input,
                                auto &output) { table_.moveEvents(input.elements, output.getPacket()->elements); },
                         [this](const ek::Frame &input, ek::OutputDataWrapper<ek::Frame> &output) {
                             if (!input.image.empty()) {
                                 output.setMat(ek::calibration::remapFrame(input, maps_, *output));
                             }
                         });
    }

private:
    static constexpr ek::geometry::CameraStreams::OutputNames OUTPUTS{"undistortedEvents", "undistortedFrames"};

    // A file that cannot be used stops the module as failed; the reason is logged by then, and stays the last line a
    // user reads.
    void loadCalibration() {
        if (!loadUndistortMatrices(config.get<STRING>("calibrationFile"))) {
            throw ek::LoggedFailure("Could not load calibration data.");
        }
    }

    // False, with the reason logged, when the file or the camera's data are missing or unusable; the tables in use
    // stay then.
    bool loadUndistortMatrices(const std::string &path) {
        namespace calibration = ek::calibration;
        if (path.empty()) {
            log.error.write("No camera calibration file specified.");
            return false;
        }
        const std::optional<calibration::CalibrationFile> file = calibration::CalibrationFile::open(
            path, calibration::CalibrationFileKind::CAMERA, log, ek::moduleStopAsked(moduleNode));
        if (!file) {
            return false;
        }

        // Only a lens the tables can be made of is used, for inputs of the size it was calibrated at.
        const bool fisheye = file->usesFisheyeModel();
        std::vector<calibration::LensInput> inputs;
        if (const auto &events = streams_.events()) {
            inputs.push_back({"events", events->size()});
        }
        if (const auto &frames = streams_.frames()) {
            inputs.push_back({"frames", frames->size()});
        }
        const bool newStyle = file->type().has_value();
        log.info.write(newStyle ? "New-style camera calibration file found."
                                : "Old-style camera calibration file found.");
        const std::optional<calibration::CameraCalibration> camera = file->lensFor(
            cameraID_, newStyle ? calibration::LensEntry::CAMERA : calibration::LensEntry::TOP_LEVEL, fisheye, inputs);
        if (!camera) {
            return false;
        }
        if (newStyle) {
            file->reportLoadedCamera(cameraID_);
        } else {
            log.info.format("Loaded camera matrix and distortion coefficients from file: {:s}", file->path());
        }

        const calibration::Lens lens{camera->cameraMatrix, camera->distortionCoefficients, fisheye};
        const auto alpha = static_cast<double>(config.get<FLOAT>("fitMorePixels"));
        const cv::Mat identity = cv::Mat::eye(3, 3, CV_64F);
        // Built aside: an error of the image library, or a lens that sends nothing into the image, leaves the tables
        // in use as they are.
        calibration::PixelTable table;
        calibration::RemapMaps maps;
        std::vector<calibration::Landing> landings;
        // Inputs of one size share the round trip of their view.
        std::optional<std::pair<cv::Size, calibration::RoundTrip>> measured;
        const auto roundTripOf = [&](cv::Size size, const cv::Mat &projection) {
            if (!measured || measured->first != size) {
                measured.emplace(size, calibration::roundTrip(lens, identity, projection, size));
            }
            return measured->second;
        };
        if (const auto &events = streams_.events()) {
            const cv::Size size = events->size();
            const cv::Mat projection = calibration::newCameraMatrix(lens, size, alpha);
            table = calibration::pixelTable(lens, identity, projection, size);
            landings.push_back(calibration::landingOf(table, roundTripOf(size, projection), "the events input",
                                                      "the undistorted image"));
        }
        if (const auto &frames = streams_.frames()) {
            const cv::Size size = frames->size();
            const cv::Mat projection = calibration::newCameraMatrix(lens, size, alpha);
            maps = calibration::remapMaps(lens, identity, projection, size);
            landings.push_back(calibration::landingOf(maps, roundTripOf(size, projection), "the frames input",
                                                      "the undistorted image"));
        }
        // The lens is all that decides where the pixels go.
        const auto entries = [&] { return calibration::lensEntries(newStyle ? cameraID_ : std::string(), fisheye); };
        std::vector<std::string> warnings;
        for (const calibration::Landing &landing : landings) {
            if (!calibration::judgeLanding(*file, landing, entries, warnings)) {
                return false;
            }
        }
        warnings_.write(log, std::move(warnings));
        table_ = std::move(table);
        maps_ = std::move(maps);
        return true;
    }

    // First: gives the outputs back also when a later step of the constructor throws.
    ek::geometry::CameraStreams streams_;
    std::string cameraID_;
    ek::calibration::PixelTable table_;
    ek::calibration::RemapMaps maps_;
    ek::calibration::LandingWarnings warnings_;
    ek::geometry::CalibrationReload reload_;
};

EK_REGISTER_MODULE_CLASS(Undistort)
