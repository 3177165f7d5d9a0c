#pragma once

// Test support for the export chains: a recording of one event stream that the file input module plays back, with
// events every 100 µs in packets of 10 ms, of both polarities and all over the array, and the modules of the graphs
// that play it into the export modules.

#include "graph_module.hpp"
#include "module_harness.hpp"
#include "synthetic_recording.hpp"

#include "ek-processing/data/event.hpp"

#include <cstdint>
#include <filesystem>
#include <vector>

namespace ek::test {

// `duration` microseconds of events from `firstTime` on, recorded in `directory` as stream "events" of a sizeX x sizeY
// "Synthetic camera"; the events are appended to `events`.
inline std::filesystem::path recordEvents(const std::filesystem::path &directory, const int16_t sizeX,
                                          const int16_t sizeY, const int64_t firstTime, const int64_t duration,
                                          std::vector<Event> &events) {
    constexpr int64_t PACKET_TIME = 10'000;
    SyntheticRecording recording(directory, "events", CompressionType::LZ4,
                                 {{0, "events", "EVTS", sizeX, sizeY, "Synthetic camera"}});
    const ekType eventType = systemType("EVTS");
    for (int64_t start = 0; start < duration; start += PACKET_TIME) {
        EventPacket packet;
        for (int64_t time = start; time < start + PACKET_TIME; time += 100) {
            const int64_t index = time / 100;
            packet.elements.push_back({firstTime + time, static_cast<int16_t>(index % sizeX),
                                       static_cast<int16_t>((index * 7) % sizeY), (index % 3) != 0});
        }
        events.insert(events.end(), packet.elements.begin(), packet.elements.end());
        recording.add(0, eventType, &packet);
    }
    return recording.close();
}

// "player": plays `recording` as fast as it can; its end stops the modules behind it.
inline GraphModule recordingPlayer(const std::filesystem::path &recording) {
    return {"player",
            "ek_input_file",
            {{"running", "bool", "true"}, {"timeDelay", "long", "0"}, {"file", "string", recording.string()}},
            {}};
}

// "acc": the player's events as frames.
inline GraphModule playedAccumulator() {
    return {"acc", "ek_accumulator", {{"running", "bool", "true"}}, {{"events", "player[events]"}}};
}

// "rec": records the accumulator's frames into `directory`, so that what a module beside it was given is known.
inline GraphModule frameRecorder(const std::filesystem::path &directory) {
    return {"rec",
            "ek_output_file",
            {{"running", "bool", "true"}, {"directory", "string", directory.string()}, {"prefix", "string", "frames"}},
            {{"output0", "acc[frames]"}}};
}

} // namespace ek::test
