#pragma once

// A recorder (the ek_output_file library) run by the module harness, its inputs linked to the outputs of a stand-in
// camera, writing into a fresh temporary directory.

#include "aedat4_test_reader.hpp"
#include "recording_test_source.hpp"

#include "ek-processing/data/event.hpp"
#include "ek-processing/data/frame.hpp"

#include "module_harness.hpp"
#include "type_system.hpp"

#include <opencv2/core.hpp>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <system_error>
#include <vector>

namespace ek::test {

inline std::filesystem::path makeTemporaryDirectory() {
    std::string pattern = (std::filesystem::temp_directory_path() / "ek-recording-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) {
        throw std::system_error(errno, std::generic_category(), "mkdtemp");
    }
    return pattern;
}

inline EventPacket makeEvents(const size_t count, const uint64_t seed, const int64_t start = 1'000'000) {
    std::mt19937_64 random(seed);
    EventPacket packet;
    int64_t timestamp = start;
    for (size_t i = 0; i < count; i++) {
        timestamp += static_cast<int64_t>(random() % 4);
        packet.elements.push_back({timestamp,
                                   static_cast<int16_t>(random() % RecordingTestSource::SIZE_X),
                                   static_cast<int16_t>(random() % RecordingTestSource::SIZE_Y),
                                   (random() & 1U) != 0,
                                   {}});
    }
    return packet;
}

inline Frame makeFrame(const int64_t timestamp, const uint64_t seed) {
    Frame frame;
    frame.timestamp = timestamp;
    frame.exposure = 5000;
    frame.image = cv::Mat(48, 64, CV_8UC1);
    cv::randu(frame.image, cv::Scalar(0), cv::Scalar(255 - static_cast<double>(seed % 10)));
    return frame;
}

class RecorderFixture : public ::testing::Test {
protected:
    RecorderFixture() {
        ModuleStatics<RecordingTestSource>::libraryLoaded();
        EXPECT_TRUE(source.start());
        recorder.node().put<Config::STRING>("directory", directory.string());
        recorder.node().put<Config::STRING>("prefix", "ekTest");
    }

    ~RecorderFixture() override {
        std::error_code ignored;
        std::filesystem::remove_all(directory, ignored);
    }

    // Links recorder input output<stream> to an output of the camera.
    void link(const int stream, const std::string &output) {
        recorder.connectInput("output" + std::to_string(stream), source, output);
    }

    // Runs the recorder until its inputs are empty.
    void drain() {
        for (int guard = 0; guard < 10000 && anyQueued(); guard++) {
            recorder.step();
        }
    }

    bool anyQueued() const {
        for (const std::string &input : recorder.inputNames()) {
            if (recorder.queued(input) > 0) {
                return true;
            }
        }
        return false;
    }

    std::filesystem::path recordedFile() const { return recorder.node().get<Config::STRING>("file"); }

    int64_t statistic(const std::string &key) const { return recorder.node().get<Config::LONG>(key); }

    std::vector<std::filesystem::path> filesInDirectory() const {
        std::vector<std::filesystem::path> files;
        for (const auto &entry : std::filesystem::directory_iterator(directory)) {
            files.push_back(entry.path());
        }
        std::sort(files.begin(), files.end());
        return files;
    }

    std::filesystem::path directory{makeTemporaryDirectory()};
    ModuleHarness source{"camera", ModuleStatics<RecordingTestSource>::info};
    ModuleHarness recorder{"rec", EK_OUTPUT_FILE_MODULE};
};

} // namespace ek::test
