#pragma once

// A recorder (the ek_output_file library) run by the module harness, its inputs linked to the outputs of a stand-in
// camera, writing into a fresh temporary directory.

#include "aedat4_test_reader.hpp"
#include "module_harness.hpp"
#include "recording_test_source.hpp"
#include "temporary_directory.hpp"
#include "test_packets.hpp"
#include "type_system.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

namespace ek::test {

class RecorderFixture : public ::testing::Test {
protected:
    RecorderFixture() {
        ModuleStatics<RecordingTestSource>::libraryLoaded();
        EXPECT_TRUE(source.start());
        recorder.node().put<Config::STRING>("directory", directory.string());
        recorder.node().put<Config::STRING>("prefix", "ekTest");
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

    TemporaryDirectory scratch{"ek-recording"};
    const std::filesystem::path directory{scratch.path()};
    ModuleHarness source{"camera", ModuleStatics<RecordingTestSource>::info};
    ModuleHarness recorder{"rec", EK_OUTPUT_FILE_MODULE};
};

} // namespace ek::test
