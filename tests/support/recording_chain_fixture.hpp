#pragma once

// End-to-end tests of chains between a played recording and recorders inside the real ek-runtime: the player and the
// recorders as the chains declare them, and waiting for the modules to run and for the recordings to be complete.

#include "recorded_objects.hpp"
#include "runtime_graph_fixture.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

namespace ek::test {

class RecordingChainTest : public RuntimeGraphTest {
protected:
    // ek_input_file playing `file` as fast as it can; paused, it shows its first window and plays on when the test
    // lets it go or seeks.
    GraphModule player(const std::string &name, const std::filesystem::path &file, bool paused = true) const {
        return {name,
                "ek_input_file",
                {{"running", "bool", "true"},
                 {"pause", "bool", paused ? "true" : "false"},
                 {"timeDelay", "long", "0"},
                 {"file", "string", file.string()}},
                {}};
    }

    // ek_output_file recording its sources ("module[output]", as its inputs output0, output1, ...) uncompressed into
    // the home folder, in files named after it.
    GraphModule recorder(const std::string &name, const std::vector<std::string> &sources) const {
        GraphModule module{name,
                           "ek_output_file",
                           {{"running", "bool", "true"},
                            {"directory", "string", home.path().string()},
                            {"prefix", "string", name},
                            {"compression", "string", "NONE"}},
                           {}};
        for (size_t i = 0; i < sources.size(); i++) {
            module.inputs.emplace_back("output" + std::to_string(i), sources[i]);
        }
        return module;
    }

    bool running(const std::string &module) { return get("/mainloop/" + module + "/", "isRunning") == "true"; }

    // Whether every module named runs within the timeout.
    testing::AssertionResult waitForRunning(const std::vector<std::string> &modules) {
        for (const std::string &module : modules) {
            if (!waitUntil([&] { return running(module); }, TIMEOUT)) {
                return testing::AssertionFailure() << module << " does not run\n" << log();
            }
        }
        return testing::AssertionSuccess();
    }

    // The recording of each recorder named, once every one is complete (its data table written); empty when they
    // are not complete within the timeout.
    std::map<std::string, std::filesystem::path> completeRecordings(const std::vector<std::string> &recorders) {
        std::map<std::string, std::filesystem::path> recordings;
        const bool complete = waitUntil(
            [&] {
                for (const std::string &name : recorders) {
                    const std::filesystem::path path = recordingOf(name);
                    if (path.empty() || !hasDataTable(path)) {
                        return false;
                    }
                    recordings[name] = path;
                }
                return true;
            },
            TIMEOUT);
        if (!complete) {
            ADD_FAILURE() << "recordings not complete\n" << log();
            recordings.clear();
        }
        return recordings;
    }
};

} // namespace ek::test
