#pragma once

// The file input module (the ek_input_file library) run by the module harness, with a fresh temporary directory for
// the recordings it plays, and helpers to build packets and to play a file to its end window by window.

#include "aedat4_test_reader.hpp"
#include "recording_test_source.hpp"
#include "synthetic_recording.hpp"
#include "temporary_directory.hpp"
#include "test_packets.hpp"

#include "ek-processing/data/event.hpp"
#include "ek-processing/data/frame.hpp"
#include "ek-processing/data/imu.hpp"
#include "ek-processing/data/trigger.hpp"
#include "ek-processing/io/input_decoder.hpp"

#include "module_harness.hpp"
#include "system_packet_verifier.hpp"
#include "type_system.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace ek::test {

// `count` events from `start`, `step` microseconds apart.
inline EventPacket eventRun(const int64_t start, const size_t count, const int64_t step = 1) {
    EventPacket packet;
    for (size_t i = 0; i < count; i++) {
        packet.elements.push_back({start + static_cast<int64_t>(i) * step,
                                   static_cast<int16_t>(i % 640),
                                   static_cast<int16_t>(i % 480),
                                   (i % 2) == 0,
                                   {}});
    }
    return packet;
}

inline InputChecks defaultChecks() {
    InputChecks checks;
    useSystemTypes(checks);
    return checks;
}

// What one output committed in each window (run call), in order.
struct PlayedWindow {
    std::map<std::string, std::vector<ModuleHarness::Packet>> outputs;
};

class PlaybackFixture : public ::testing::Test {
protected:
    void setFile(const std::filesystem::path &path) {
        ASSERT_TRUE(player.node().put<Config::STRING>("file", path.string()));
    }

    // Starts the player and steps it until it stops by itself (or `maxWindows` windows), collecting every window.
    std::vector<PlayedWindow> playToEnd(const int maxWindows = 100000) {
        std::vector<PlayedWindow> windows;
        player.clearCommitted();
        if (!player.start()) {
            ADD_FAILURE() << "the player did not start";
            return windows;
        }
        for (int i = 0; i < maxWindows && player.isRunning(); i++) {
            if (player.step()) {
                windows.push_back(takeWindow());
            }
        }
        return windows;
    }

    PlayedWindow takeWindow() {
        PlayedWindow window;
        for (const std::string &output : player.outputNames()) {
            window.outputs[output] = player.committedPackets(output);
        }
        player.clearCommitted();
        return window;
    }

    template <typename T>
    static std::vector<const T *> objects(const PlayedWindow &window, const std::string &output) {
        std::vector<const T *> found;
        const auto entry = window.outputs.find(output);
        if (entry != window.outputs.end()) {
            for (const ModuleHarness::Packet &packet : entry->second) {
                found.push_back(static_cast<const T *>(packet->object));
            }
        }
        return found;
    }

    TemporaryDirectory scratch{"ek-playback"};
    const std::filesystem::path directory{scratch.path()};
    ModuleHarness player{"player", EK_INPUT_FILE_MODULE};
};

} // namespace ek::test
