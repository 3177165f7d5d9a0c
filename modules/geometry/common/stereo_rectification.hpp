#pragma once

// The common part of the stereo rectification modules (events and frames): the two cameras behind the inputs
// "camera0" and "camera1", identified by the camera IDs of their origins, which must differ, and of equal size; their
// calibration and the geometry between them, read from a stereo calibration file at the start and again at every
// change of an option; and the rectifying rotations and projections that put corresponding points of both cameras on
// one row. The derived module builds its per-camera tables from these.

#include "geometry_streams.hpp"

#include "ek-processing/calibration/calibration_file.hpp"
#include "ek-processing/calibration/lens_tables.hpp"
#include "ek-processing/module.hpp"

#include <opencv2/core.hpp>

#include <array>
#include <cstddef>
#include <string>
#include <utility>

class StereoRectification : public ek::ModuleBase {
public:
    using CameraInfo = ek::calibration::CameraCalibration;

    static constexpr size_t CAMERAS = 2;

    static void initConfigOptions(ek::RuntimeConfig &config);

    // Reloads the file; a failed load throws, which stops the module with the tables of the last good load.
    void configUpdate() override { loadCalibration(); }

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
    // the file or its data are missing or do not fit the inputs, and the tables in use stay.
    bool loadStereoRectificationMatrices(const std::string &fileName);

    // Loads the file `calibrationFile` names; throws ek::LoggedFailure "Could not load calibration data." when that
    // fails, after the reason.
    void loadCalibration();

    // Builds the derived module's tables. R and T are those of the file, as stored.
    virtual void initStereoRectification(const CameraInfo *cameras, cv::Mat R, cv::Mat T, double alpha) = 0;

    // The rectification, then for each camera `make(lens, rotation, projection, input size)` of its rectified view:
    // what an initStereoRectification builds, aside from the tables in use so that an error of the image library
    // leaves those as they are.
    template <typename Make>
    auto perCamera(const CameraInfo *cameras, const cv::Mat &R, const cv::Mat &T, double alpha, Make make) const {
        const Rectification rectification = rectify(cameras, R, T, alpha);
        using Made = decltype(make(ek::calibration::Lens{}, cv::Mat(), cv::Mat(), cv::Size()));
        std::array<Made, CAMERAS> made;
        for (size_t camera = 0; camera < CAMERAS; camera++) {
            const ek::calibration::Lens lens{cameras[camera].cameraMatrix, cameras[camera].distortionCoefficients,
                                             false};
            made[camera] =
                make(lens, rectification.rotations[camera], rectification.projections[camera], inputSizes_[camera]);
        }
        return made;
    }

private:
    // The common first step: camera 0 is the first camera of the pair, in the size of input 0.
    Rectification rectify(const CameraInfo *cameras, const cv::Mat &R, const cv::Mat &T, double alpha) const;

    std::array<std::string, CAMERAS> cameraIDs_;
    std::array<cv::Size, CAMERAS> inputSizes_;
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

private:
    std::array<ek::geometry::Stream<Packet>, CAMERAS> streams_{stream(0), stream(1)};

    ek::geometry::Stream<Packet> stream(size_t camera) const {
        return ek::geometry::Stream<Packet>(inputs, outputs, {inputName(camera), outputName(camera)});
    }
};
