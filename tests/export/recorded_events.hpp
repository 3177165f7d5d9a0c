#pragma once

// Test support for the export chains: a recording of one event stream that the file input module plays back, with
// events every 100 µs in packets of 10 ms, of both polarities and all over the array.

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

} // namespace ek::test
