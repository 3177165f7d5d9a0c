#pragma once

// The common part of the stereo rectification modules (events and frames): the two cameras behind the inputs
// "camera0" and "camera1", identified by the camera IDs of their origins, which must differ, and of equal size; their
// calibration and the geometry between them, read from a stereo calibration file at the start and again at every
// change of an option; and the rectifying rotations and projections that put corresponding points of both cameras on
// one row, by the lens model the file names (`use_fisheye_model`: the fisheye one, else the pinhole one). The derived
// module builds its per-camera tables from these.

#include "calibration_options.hpp"
#include "geometry_streams.hpp"

#include "ek-processing/calibration/calibration_file.hpp"
#include "ek-processing/calibration/lens_coverage.hpp"
#include "ek-processing/calibration/lens_tables.hpp"
#include "ek-processing/module.hpp"

#include <opencv2/core.hpp>

#include <array>
#include <cstddef>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

class StereoRectification : public ek::ModuleBase {
public:
    using CameraInfo = ek::calibration::CameraCalibration;

    static constexpr size_t CAMERAS = 2;

    static void initConfigOptions(ek::RuntimeConfig &config);

    // Reloads the file; a failed load throws, which stops the module with the tables of the last good load.
    void configUpdate() override {
        if (reload_.wanted(config)) {
            loadCalibration();
        }
    }

protected:
    // The rectified view of camera i: its rotation and its projection.
    struct Rectification {
        std::array<cv::Mat, CAMERAS> rotations;
        std::array<cv::Mat, CAMERAS> projections;
    };

    // Identifies both cameras and checks them; throws std::runtime_error "Both inputs originate from the same
    // camera." or "Inputs do not have the same size.".
    StereoRectification();

    // The input of camera i, "camera0" or "camera1", and its output, "rectifiedCamera0" or "rectifiedCamera1".
    static std::string inputName(size_t camera) { return "camera" + std::to_string(camera); }
    static std::string outputName(size_t camera) { return "rectifiedCamera" + std::to_string(camera); }

    // Reads the file and hands the calibration to initStereoRectification; false, with the reason logged, when
    // the file or its data are missing or do not fit the inputs, or the tables made of them send none of a camera's
    // pixels into its rectified image, and the tables in use stay.
    bool loadStereoRectificationMatrices(const std::string &fileName);

    // Loads the file `calibrationFile` names; throws ek::LoggedFailure "Could not load calibration data." when that
    // fails, after the reason.
    void loadCalibration();

    // loadCalibration() by the derived module's constructor, once its tables can take it.
    void loadCalibrationAtStart() {
        loadCalibration();
        reload_.loadedAtStart(config);
    }

    // Builds the derived module's tables, through perCamera. R and T are those of `file`, as stored, and the cameras'
    // lenses are of the model the file names. False, with the reason logged, when the tables are refused; the tables in
    // use stay then.
    virtual bool initStereoRectification(const ek::calibration::CalibrationFile &file, const CameraInfo *cameras,
                                         cv::Mat R, cv::Mat T, double alpha) = 0;

    // The rectification, then for each camera `make(lens, rotation, projection, input size)` of its rectified view:
    // what an initStereoRectification builds, aside from the tables in use so that an error of the image library
    // leaves those as they are. What is made is measured (lens_coverage.hpp): nothing, after an ERROR that names the
    // entries and the share, when none of a camera's pixels land in its rectified image, or none where their light
    // comes from; a WARNING with the share when most of them do not.
    template <typename Make>
    auto perCamera(const ek::calibration::CalibrationFile &file, const CameraInfo *cameras, const cv::Mat &R,
                   const cv::Mat &T, double alpha, Make make) {
        namespace calibration = ek::calibration;
        const bool fisheye = file.usesFisheyeModel();
        const Rectification rectification = rectify(cameras, R, T, alpha, fisheye);
        using Made = decltype(make(calibration::Lens{}, cv::Mat(), cv::Mat(), cv::Size()));
        std::array<Made, CAMERAS> made;
        for (size_t camera = 0; camera < CAMERAS; camera++) {
            made[camera] = make(lensOf(cameras[camera], fisheye), rectification.rotations[camera],
                                rectification.projections[camera], inputSizes_[camera]);
        }
        std::vector<std::string> warnings;
        for (size_t camera = 0; camera < CAMERAS; camera++) {
            const calibration::Landing landing =
                landingOf(made[camera], lensOf(cameras[camera], fisheye), rectification.rotations[camera],
                          rectification.projections[camera], camera);
            const auto entries = [&] { return landingEntries(cameras, R, T, alpha, fisheye, camera, make); };
            if (!calibration::judgeLanding(file, landing, entries, warnings)) {
                return std::optional<std::array<Made, CAMERAS>>();
            }
        }
        warnings_.write(log, std::move(warnings));
        return std::optional<std::array<Made, CAMERAS>>(std::move(made));
    }

private:
    static ek::calibration::Lens lensOf(const CameraInfo &camera, bool fisheye) {
        return {camera.cameraMatrix, camera.distortionCoefficients, fisheye};
    }

    // What the table or maps `made` of camera `camera`, with `lens`, for the view of `rotation` and `projection`, do
    // with its pixels.
    template <typename Made>
    ek::calibration::Landing landingOf(const Made &made, const ek::calibration::Lens &lens, const cv::Mat &rotation,
                                       const cv::Mat &projection, size_t camera) const {
        namespace calibration = ek::calibration;
        return calibration::landingOf(made, calibration::roundTrip(lens, rotation, projection, inputSizes_[camera]),
                                      "camera " + cameraIDs_[camera], "its rectified image");
    }

    // The entries to name when the rectified view of `camera` shows little or nothing, from what changes that: a
    // camera's lens when, alone and kept whole as far as it can be (alpha 1), it sends most of its pixels outside
    // its image or away from where their light comes from (this camera's first, then the other's, which shares the
    // rectified projection); else the geometry between the cameras when the same lenses side by side and looking the
    // same way would show most of the view, and plain lenses (no distortion, the principal point in the middle) where
    // the file puts them would not; the lenses in the opposite case; all of these when neither or both would.
    template <typename Make>
    ek::calibration::LandingEntries landingEntries(const CameraInfo *cameras, const cv::Mat &R, const cv::Mat &T,
                                                   double alpha, bool fisheye, size_t camera, Make make) const {
        namespace calibration = ek::calibration;
        const cv::Mat identity = cv::Mat::eye(3, 3, CV_64F);
        for (const size_t suspect : {camera, CAMERAS - 1 - camera}) {
            const calibration::Lens lens = lensOf(cameras[suspect], fisheye);
            const cv::Size size = inputSizes_[suspect];
            const cv::Mat projection = calibration::newCameraMatrix(lens, size, 1.0);
            const auto alone = make(lens, identity, projection, size);
            if (landingOf(alone, lens, identity, projection, suspect).share() < calibration::LOW_COVERAGE) {
                return calibration::lensEntries(cameraIDs_[suspect], fisheye);
            }
        }
        // Whether the view of `camera` shows most of it with these lenses and this geometry.
        const auto shows = [&](const CameraInfo *lenses, const cv::Mat &rotation, const cv::Mat &translation) {
            const Rectification rectification = rectify(lenses, rotation, translation, alpha, fisheye);
            const calibration::Lens lens = lensOf(lenses[camera], fisheye);
            const auto made =
                make(lens, rectification.rotations[camera], rectification.projections[camera], inputSizes_[camera]);
            return landingOf(made, lens, rectification.rotations[camera], rectification.projections[camera], camera)
                       .share() >= calibration::LOW_COVERAGE;
        };
        cv::Mat translation;
        T.convertTo(translation, CV_64F);
        const double apart = cv::norm(translation);
        const cv::Mat sideBySide =
            (cv::Mat_<double>(3, 1) << (translation.at<double>(0) < 0.0 ? -apart : apart), 0.0, 0.0);
        const bool geometryAtFault = shows(cameras, identity, sideBySide);
        std::array<CameraInfo, CAMERAS> plain;
        for (size_t i = 0; i < CAMERAS; i++) {
            const double width = inputSizes_[i].width;
            const double height = inputSizes_[i].height;
            plain[i].cameraMatrix =
                (cv::Mat_<double>(3, 3) << width, 0.0, width / 2, 0.0, width, height / 2, 0.0, 0.0, 1.0);
            // Four coefficients: what both lens models take.
            plain[i].distortionCoefficients = cv::Mat::zeros(4, 1, CV_64F);
        }
        const bool lensesAtFault = shows(plain.data(), R, T);
        const bool both = geometryAtFault == lensesAtFault;
        return calibration::stereoEntries(cameraIDs_[0], cameraIDs_[1], lensesAtFault || both, geometryAtFault || both,
                                          fisheye);
    }

    // The common first step, by the lens model of the file: camera 0 is the first camera of the pair, in the size of
    // input 0; alpha is the fisheye model's balance.
    Rectification rectify(const CameraInfo *cameras, const cv::Mat &R, const cv::Mat &T, double alpha,
                          bool fisheye) const;

    std::array<std::string, CAMERAS> cameraIDs_;
    std::array<cv::Size, CAMERAS> inputSizes_;
    ek::calibration::LandingWarnings warnings_;
    ek::geometry::CalibrationReload reload_;
};

// A stereo rectification module of one kind of data: the stream of camera i runs from "camera<i>" to
// "rectifiedCamera<i>", and each packet is rectified on its own as it arrives. The module's constructor loads the
// calibration once its tables can take it.
template <typename Packet>
class StereoRectificationOf : public StereoRectification {
public:
    using Ports = ek::geometry::StreamPorts<Packet>;
    using Output = decltype(std::declval<typename Ports::Output>().data());

    static void initInputs(ek::InputDefinitionList &in) {
        for (size_t camera = 0; camera < CAMERAS; camera++) {
            Ports::declare(in, inputName(camera).c_str(), false);
        }
    }

    static void initOutputs(ek::OutputDefinitionList &out) {
        for (size_t camera = 0; camera < CAMERAS; camera++) {
            Ports::declare(out, outputName(camera).c_str());
        }
    }

    void run() override {
        for (size_t camera = 0; camera < CAMERAS; camera++) {
            streams_[camera].process(
                [this, camera](const Packet &input, Output &output) { stereoRectify(input, output, camera); });
        }
    }

protected:
    // The packet of camera `camera` rectified into the output's pending packet.
    virtual void stereoRectify(const Packet &input, Output &output, size_t camera) = 0;

    // The frames the rectification takes.
    void takeFrames(const ek::FrameKinds &kinds) requires std::is_same_v<Packet, ek::Frame> {
        for (ek::geometry::Stream<Packet> &stream : streams_) {
            stream.takeFrames(kinds);
        }
    }

private:
    std::array<ek::geometry::Stream<Packet>, CAMERAS> streams_{stream(0), stream(1)};

    ek::geometry::Stream<Packet> stream(size_t camera) const {
        return ek::geometry::Stream<Packet>(moduleData, inputs, outputs, {inputName(camera), outputName(camera)});
    }
};
