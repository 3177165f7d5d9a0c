#pragma once

// What a recording written by ek_output_file holds, read back for the end-to-end tests: the file taken apart at byte
// level, every packet decompressed and unpacked through the system type of the stream, in file order.

#include "aedat4_test_reader.hpp"
#include "module_harness.hpp"

#include "ek-processing/data/event.hpp"

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <vector>

namespace ek::test {

// Every packet object of a one-stream recording of type `identifier` (of packet type T), in file order; of a
// recording of several streams, those of stream `streamId`.
template <typename T>
std::vector<T> recordedPackets(const std::filesystem::path &path, const char *identifier,
                               const std::optional<int32_t> streamId = std::nullopt) {
    const RecordingLayout layout = readRecording(path);
    std::vector<T> packets;
    for (const RecordedPacket &packet : layout.packets) {
        if (streamId && packet.header.StreamID() != *streamId) {
            continue;
        }
        const std::vector<uint8_t> data = decompress(layout.header.compression, packet.data);
        const UnpackedPacket unpacked(systemType(identifier), data);
        packets.push_back(unpacked.as<T>());
    }
    return packets;
}

// The streams of which a recording holds at least one whole packet. A recording still being written counts up to
// its last whole packet, so a test waits on this for what it will read back before it stops the recorder: a stop
// drops what is still queued.
inline std::set<int32_t> recordedStreams(const std::filesystem::path &path) {
    std::set<int32_t> streams;
    for (const RecordedPacket &packet : readRecording(path).packets) {
        streams.insert(packet.header.StreamID());
    }
    return streams;
}

// Every event of a one-stream event recording, in file order.
inline std::vector<Event> recordedEvents(const std::filesystem::path &path) {
    std::vector<Event> events;
    for (const EventPacket &packet : recordedPackets<EventPacket>(path, "EVTS")) {
        events.insert(events.end(), packet.elements.begin(), packet.elements.end());
    }
    return events;
}

// Every stream of a closed recording is in time order, as its data table lists the stream's packets: what a player
// needs to play each element. A failure names the file and the stream.
inline void expectStreamsInTimeOrder(const std::filesystem::path &path) {
    SCOPED_TRACE(path.string());
    const RecordingLayout layout = readRecording(path);
    ASSERT_TRUE(layout.table.has_value()) << "the file was not closed";
    std::map<int32_t, int64_t> lastEnd;
    for (const FileDataDefinition &packet : *layout.table) {
        const int32_t stream = packet.header.StreamID();
        if (const auto last = lastEnd.find(stream); last != lastEnd.end()) {
            EXPECT_GE(packet.timestampStart, last->second) << "stream " << stream << " goes back in time";
        }
        lastEnd[stream] = packet.timestampEnd;
    }
}

} // namespace ek::test
