#pragma once

// Modules behind players, in the module harness: synthetic recordings of two cameras, and the links from a module's
// inputs to the players' outputs of their types, with what the module writes placed in a working folder and a
// calibration file for the players' cameras given to a module that reads one.

#include "module_harness.hpp"
#include "module_libraries.hpp"
#include "module_targets.hpp"
#include "rectification_fixture.hpp"
#include "synthetic_recording.hpp"

#include "ek-processing/data/event.hpp"
#include "ek-processing/data/frame.hpp"
#include "ek-processing/data/imu.hpp"

#include "ek-sdk/config.hpp"

#include <opencv2/core.hpp>

#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

namespace ek::test::played {

constexpr int64_t INTERVAL = 10'000;
constexpr int16_t WIDTH = 64;
constexpr int16_t HEIGHT = 48;

// In each of `windows` windows of `INTERVAL` from `origin` on, events and IMU samples, and frames (two in every other
// window, so that the outputs send at different rates) of a camera "left", and events and a frame of a camera
// "right".
inline std::filesystem::path makeRecording(const std::filesystem::path &folder, const std::string &stem, int64_t origin,
                                           int windows) {
    SyntheticRecording recording(folder, stem, CompressionType::LZ4,
                                 {{0, "events", "EVTS", WIDTH, HEIGHT, "left"},
                                  {1, "frames", "FRME", WIDTH, HEIGHT, "left"},
                                  {2, "imu", "IMUS", 0, 0, "left"},
                                  {3, "events_right", "EVTS", WIDTH, HEIGHT, "right"},
                                  {4, "frames_right", "FRME", WIDTH, HEIGHT, "right"}});
    const auto frameAt = [](int64_t timestamp, int window) {
        Frame frame;
        frame.timestamp = timestamp;
        frame.source = FrameSource::SENSOR;
        frame.image = cv::Mat(HEIGHT, WIDTH, CV_8UC3, cv::Scalar(window * 6, 255 - window * 6, 128));
        return frame;
    };
    for (int window = 0; window < windows; window++) {
        const int64_t start = origin + window * INTERVAL;
        for (const int32_t stream : {0, 3}) {
            EventPacket events;
            for (int i = 0; i < 10; i++) {
                events.elements.push_back({start + i * 1000,
                                           static_cast<int16_t>((window * 7 + i * 3 + stream) % WIDTH),
                                           static_cast<int16_t>((window * 5 + i) % HEIGHT),
                                           i % 2 == 0,
                                           {}});
            }
            recording.add(stream, systemType("EVTS"), &events);
        }
        for (const int64_t at : (window % 2 == 0) ? std::vector<int64_t>{start + 5000}
                                                  : std::vector<int64_t>{start + 2000, start + 7000}) {
            const Frame frame = frameAt(at, window);
            recording.add(1, systemType("FRME"), &frame);
        }
        const Frame right = frameAt(start + 5000, window);
        recording.add(4, systemType("FRME"), &right);
        IMUPacket imu;
        for (const int64_t at : {start + 2000, start + 7000}) {
            IMU sample;
            sample.timestamp = at;
            sample.accelerometerZ = 1.0F;
            imu.elements.push_back(sample);
        }
        recording.add(2, systemType("IMUS"), &imu);
    }
    return recording.close();
}

inline std::string typeOf(const Config::Node &node, const std::string &path) {
    return node.getRelativeNode(path).get<Config::STRING>("typeIdentifier");
}

// Cameras and players are sources: nothing plays into them.
inline bool takesPlayedData(const std::filesystem::path &modulesFolder, const std::string &library) {
    const ModuleHarness probe("probe", moduleLibraryPath(modulesFolder, library));
    for (const std::string &input : probe.inputNames()) {
        const std::string type = typeOf(probe.node(), "inputs/" + input + "/");
        if (type == "EVTS" || type == "FRME" || type == "IMUS" || type == "ANYT") {
            return true;
        }
    }
    return false;
}

// Links the module's first input to an output of `first` and the others to outputs of `rest` (the same player for
// one source, or another playing a recording of the same streams). The inputs of a type read the players' outputs of
// that type in turn (the left camera's first), and inputs of any type one output of each type first. Every input
// kept what it takes (ModuleHarness::keepTaken). Returns for each linked input the output it reads.
inline std::map<std::string, std::string> linkToPlayers(ModuleHarness &module, ModuleHarness &first,
                                                        ModuleHarness &rest) {
    std::map<std::string, std::vector<std::string>> outputsByType;
    std::vector<std::string> anyType;
    std::vector<std::string> anyTypeLater;
    for (const std::string &output : first.outputNames()) {
        std::vector<std::string> &ofType = outputsByType[typeOf(first.node(), "outputs/" + output + "/")];
        (ofType.empty() ? anyType : anyTypeLater).push_back(output);
        ofType.push_back(output);
    }
    anyType.insert(anyType.end(), anyTypeLater.begin(), anyTypeLater.end());
    outputsByType["ANYT"] = anyType;
    std::map<std::string, size_t> taken;
    std::map<std::string, std::string> links;
    for (const std::string &input : module.inputNames()) {
        const std::string type = typeOf(module.node(), "inputs/" + input + "/");
        const std::vector<std::string> &candidates = outputsByType[type];
        const size_t next = taken[type]++;
        if (next < candidates.size()) {
            module.connectInput(input, links.empty() ? first : rest, candidates[next]);
            module.keepTaken(input);
            links.emplace(input, candidates[next]);
        }
    }
    return links;
}

// What the module writes goes into `workingFolder`, and a module that reads a calibration file is given one for the
// players' cameras.
inline void placeOutputs(ModuleHarness &module, const std::string &library,
                         const std::filesystem::path &workingFolder) {
    for (const Target &target : targetsOf(module.node())) {
        const std::string place = placeIn(workingFolder, target);
        if (target.directory) {
            std::filesystem::create_directories(place);
        }
        module.node().put<Config::STRING>(target.key, place);
    }
    if (module.node().exists<Config::STRING>("calibrationFile")) {
        const std::filesystem::path file = workingFolder / "calibration.xml";
        const cv::Size size(WIDTH, HEIGHT);
        if (library.find("stereo") != std::string::npos) {
            writeStereoFile(file, {"left", "right"}, stereoRig(size));
        } else {
            writeCameraFile(file, "left", pinholeCamera(size));
        }
        module.node().put<Config::STRING>("calibrationFile", file.string());
    }
}

} // namespace ek::test::played
