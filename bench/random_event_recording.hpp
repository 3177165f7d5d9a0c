#pragma once

// The playback benchmarks' recordings: LZ4 AEDAT 4 files of one 640 x 480 event stream ("events", EVTS), made of
// packets of random events spread evenly over each packet's window, the same in every run. The stored packets can be
// kept in memory for the codec baseline (lz4f_baseline.hpp).

#include "synthetic_recording.hpp"

#include "ek-processing/data/event.hpp"
#include "ek-processing/io/compression_type.hpp"
#include "ek-processing/io/decompression.hpp"

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <string>
#include <vector>

namespace ek::bench {

struct RandomEventRecording {
    std::filesystem::path path;
    // As stored in the file (compressed), when kept.
    std::vector<std::vector<uint8_t>> packets;
    int64_t events = 0;
    // What the kept packets decompress to.
    int64_t decompressedBytes = 0;
};

struct RandomEventLayout {
    int64_t seconds;
    int64_t packetsPerSecond;
    int64_t eventsPerPacket;
};

// Writes `<directory>/<stem>-<date>.aedat4`; `eventType` is the system's EVTS type.
inline RandomEventRecording writeRandomEventRecording(const std::filesystem::path &directory, const std::string &stem,
                                                      const ekType &eventType, const RandomEventLayout &layout,
                                                      const bool keepPackets) {
    ek::test::SyntheticRecording recording(directory, stem, CompressionType::LZ4,
                                           {{0, "events", "EVTS", 640, 480, "Benchmark camera"}});
    std::mt19937_64 random(7);
    const int64_t window = 1'000'000 / layout.packetsPerSecond;
    EventPacket packet;
    packet.elements.resize(static_cast<size_t>(layout.eventsPerPacket));
    for (int64_t p = 0; p < layout.seconds * layout.packetsPerSecond; p++) {
        for (int64_t i = 0; i < layout.eventsPerPacket; i++) {
            packet.elements[static_cast<size_t>(i)] = Event{(p * window) + (i * window / layout.eventsPerPacket),
                                                            static_cast<int16_t>(random() % 640),
                                                            static_cast<int16_t>(random() % 480),
                                                            (random() & 1) != 0,
                                                            {}};
        }
        recording.add(0, eventType, &packet);
    }

    RandomEventRecording result;
    result.path = recording.close();
    std::ifstream file(result.path, std::ios::binary);
    const std::shared_ptr<LZ4F_dctx> context = lz4InitDecompressionContext();
    ByteBuffer decompressed;
    for (const FileDataDefinition &entry : recording.entries()) {
        result.events += entry.numElements;
        if (!keepPackets) {
            continue;
        }
        std::vector<uint8_t> bytes(static_cast<size_t>(entry.header.Size()));
        file.seekg(entry.dataOffset);
        file.read(reinterpret_cast<char *>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
        decompressLZ4(bytes.data(), bytes.size(), decompressed, context.get());
        result.decompressedBytes += static_cast<int64_t>(decompressed.size());
        result.packets.push_back(std::move(bytes));
    }
    return result;
}

} // namespace ek::bench
