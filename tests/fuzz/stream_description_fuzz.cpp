// The stream description of a recording's header (the XML text that names its streams with their types, outputs and
// information), as the file input module reads it: into the streams it plays and the outputs, with their information
// nodes, that it publishes. The input is the description; it heads a recording whose packets (events, frames, IMU
// samples and triggers on streams 0 to 3) and data table stay the same, which the module then plays.

#include "module_fuzz.hpp"
#include "synthetic_recording.hpp"
#include "test_packets.hpp"

#include "ek-processing/data/imu.hpp"
#include "ek-processing/data/trigger.hpp"
#include "ek-processing/io/file_data_table.hpp"
#include "ek-processing/io/io_header.hpp"

#include <flatbuffers/flatbuffers.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace {

constexpr int MAX_WINDOWS = 64;

// The packets behind the header and their table, which points at them from where they begin.
struct Packets {
    std::vector<uint8_t> bytes;
    ek::FileDataTable table;
};

// Written once by the recording code, uncompressed.
const Packets &packets() {
    static const Packets made = [] {
        ek::test::SyntheticRecording recording(ek::fuzz::scratchDirectory(), "packets", ek::CompressionType::NONE,
                                               std::string());
        for (int64_t i = 0; i < 3; i++) {
            const ek::EventPacket events = ek::test::makeEvents(50, static_cast<uint64_t>(i), 1'000'000 + i * 20'000);
            recording.add(0, ek::test::systemType("EVTS"), &events);
            const ek::Frame frame = ek::test::makeFrame(1'005'000 + i * 20'000, static_cast<uint64_t>(i));
            recording.add(1, ek::test::systemType("FRME"), &frame);
            ek::IMUPacket imu;
            imu.elements.push_back(ek::IMU{1'002'000 + i * 20'000, 25.0F, 0.0F, 0.0F, 1.0F, 0.0F, 0.0F, 0.0F});
            recording.add(2, ek::test::systemType("IMUS"), &imu);
            ek::TriggerPacket triggers;
            triggers.elements.push_back(ek::Trigger{1'003'000 + i * 20'000, ek::TriggerType::TIMESTAMP_RESET});
            recording.add(3, ek::test::systemType("TRIG"), &triggers);
        }
        const ek::FileDataTable entries = recording.entries();
        const std::filesystem::path path = recording.close(false);
        std::ifstream file(path, std::ios::binary);
        const std::vector<uint8_t> bytes{std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
        uint32_t headerLength = 0;
        std::memcpy(&headerLength, bytes.data() + ek::AEDAT4_VERSION_LINE.size(), sizeof(headerLength));
        const size_t start = ek::AEDAT4_VERSION_LINE.size() + 4 + headerLength;

        Packets kept{{bytes.begin() + static_cast<ptrdiff_t>(start), bytes.end()}, entries};
        for (ek::FileDataDefinition &entry : kept.table) {
            entry.dataOffset -= static_cast<int64_t>(start);
        }
        return kept;
    }();
    return made;
}

std::vector<uint8_t> recordingWith(const std::string &description) {
    const Packets &body = packets();
    std::vector<uint8_t> bytes(ek::AEDAT4_VERSION_LINE.begin(), ek::AEDAT4_VERSION_LINE.end());
    // The header's length depends on the table's position only through the field's presence: measured first.
    const size_t headerSize = ek::packIOHeader({ek::CompressionType::NONE, 1, description}).size();
    const auto packetsStart = static_cast<int64_t>(bytes.size() + headerSize);
    const int64_t tablePosition = packetsStart + static_cast<int64_t>(body.bytes.size());
    const flatbuffers::DetachedBuffer header =
        ek::packIOHeader({ek::CompressionType::NONE, tablePosition, description});
    bytes.insert(bytes.end(), header.data(), header.data() + header.size());
    bytes.insert(bytes.end(), body.bytes.begin(), body.bytes.end());

    ek::FileDataTable table = body.table;
    for (ek::FileDataDefinition &entry : table) {
        entry.dataOffset += packetsStart;
    }
    flatbuffers::FlatBufferBuilder builder;
    ek::packFileDataTable(builder, table);
    bytes.insert(bytes.end(), builder.GetBufferPointer(), builder.GetBufferPointer() + builder.GetSize());
    return bytes;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    ek::test::ModuleHarness &player = ek::fuzz::moduleHarness(
        "player", EK_FUZZ_MODULE, [](const ek::Config::Node node) { node.put<ek::Config::LONG>("timeDelay", 0); });
    static bool second = false;
    second = !second;
    const std::vector<uint8_t> recording = recordingWith(std::string(reinterpret_cast<const char *>(data), size));
    const std::string path = ek::fuzz::scratchFile(second ? "b.aedat4" : "a.aedat4", recording).string();
    player.node().put<ek::Config::STRING>("file", path);
    ek::fuzz::runModule(player, MAX_WINDOWS);
    return 0;
}
