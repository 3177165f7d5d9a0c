// The AEDAT 4 building blocks: compression names, the IO header and data table buffers, and the output encoder's
// packets as the codecs' own decoders (and command-line tools, where installed) read them.

#include "aedat4_test_reader.hpp"

#include "ek-processing/data/event.hpp"
#include "ek-processing/io/compression_type.hpp"
#include "ek-processing/io/file_data_table.hpp"
#include "ek-processing/io/io_header.hpp"
#include "ek-processing/io/output_data.hpp"
#include "ek-processing/io/output_encoder.hpp"
#include "ek-processing/io/recording_file.hpp"

#include "ek-sdk/config.hpp"
#include "ek-sdk/config_option.hpp"
#include "ek-sdk/logger.hpp"
#include "ek-sdk/runtime_config.hpp"

#include "module_harness.hpp"
#include "recording_fixture.hpp"
#include "temporary_directory.hpp"
#include "type_system.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include <unistd.h>

namespace {

using ek::CompressionType;

// Case is ignored, but the text must match as a whole: an unknown name, an empty text and a name
// with a trailing space give NONE instead of an error.
TEST(CompressionName, ParsesOptionTextsCaseInsensitively) {
    const struct {
        const char *text;
        CompressionType expected;
    } cases[] = {
        {"NONE", CompressionType::NONE},           {"LZ4", CompressionType::LZ4},
        {"lz4_high", CompressionType::LZ4_HIGH},   {"Zstd", CompressionType::ZSTD},
        {"zstd_HIGH", CompressionType::ZSTD_HIGH}, {"", CompressionType::NONE},
        {"fast", CompressionType::NONE},           {"LZ4 ", CompressionType::NONE},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(ek::parseCompressionTypeFromString(c.text), c.expected) << "'" << c.text << "'";
    }
}

// Reads a size-prefixed buffer as a table of no particular type, so that a test can ask which
// fields are stored. The buffer is not verified, and the result points into it and must not
// outlive it.
const flatbuffers::Table *rootTable(const flatbuffers::DetachedBuffer &buffer) {
    return flatbuffers::GetSizePrefixedRoot<flatbuffers::Table>(buffer.data());
}

// A position of -1 stands in the header until the real one is known. Writing the header again over
// the old one works only if both have the same length; otherwise it would run into the packets
// behind it or leave a gap.
TEST(IOHeaderBuffer, StoresEveryFieldSoTheRewriteKeepsItsLength) {
    const std::string description = "<ek version=\"2.0\"/>";
    const flatbuffers::DetachedBuffer open = ek::packIOHeader({CompressionType::NONE, -1, description});
    const flatbuffers::DetachedBuffer closed =
        ek::packIOHeader({CompressionType::NONE, 0x0000'0123'4567'89ABLL, description});

    ASSERT_EQ(open.size(), closed.size());
    // The identifier follows the 4 bytes of the size prefix and the 4 bytes of the root offset.
    // The prefix counts the bytes behind itself, hence the size less 4.
    EXPECT_EQ(std::string(reinterpret_cast<const char *>(open.data()) + 8, 4), "IOHE");
    EXPECT_EQ(ek::test::readUint32({open.data(), open.size()}, 0), open.size() - 4);

    // Defaults are stored too: compression 0 and position -1 both have their vtable slots.
    for (const flatbuffers::voffset_t field : {4, 6, 8}) {
        EXPECT_NE(rootTable(open)->GetOptionalFieldOffset(field), 0) << "field at vtable offset " << field;
    }

    // Only the 8 bytes of the position differ.
    size_t first = open.size();
    size_t last = 0;
    for (size_t i = 0; i < open.size(); i++) {
        if (open.data()[i] != closed.data()[i]) {
            first = std::min(first, i);
            last = i;
        }
    }
    ASSERT_LT(first, open.size());
    // -1 is eight bytes of FF, and no byte of the new position is FF, so all eight differ: last -
    // first is 7.
    EXPECT_LT(last - first, 8U);

    const auto read = ek::unpackIOHeader({closed.data(), closed.size()});
    ASSERT_TRUE(read.has_value());
    EXPECT_EQ(read->compression, CompressionType::NONE);
    EXPECT_EQ(read->dataTablePosition, 0x0000'0123'4567'89ABLL);
    EXPECT_EQ(read->description, description);

    // A length that is not the buffer's own is refused.
    EXPECT_FALSE(ek::unpackIOHeader({closed.data(), closed.size() - 1}).has_value());
}

TEST(FileDataTableBuffer, RoundTripsAndLeavesEntriesOutWhenEmpty) {
    flatbuffers::FlatBufferBuilder empty;
    ek::packFileDataTable(empty, {});
    const std::span<const uint8_t> emptyBytes{empty.GetBufferPointer(), empty.GetSize()};
    EXPECT_EQ(std::string(reinterpret_cast<const char *>(emptyBytes.data()) + 8, 4), "FTAB");
    // With no entries the vector itself is left out, not stored with length 0; reading must still
    // give an empty table and not a failure.
    EXPECT_EQ(flatbuffers::GetSizePrefixedRoot<flatbuffers::Table>(emptyBytes.data())->GetOptionalFieldOffset(4), 0);
    const auto emptyTable = ek::unpackFileDataTable(emptyBytes);
    ASSERT_TRUE(emptyTable.has_value());
    EXPECT_TRUE(emptyTable->empty());

    // Positions are those of a packet's data, behind its 8-byte header: 126 + 1000 + 8 = 1134, and
    // 1134 + 0 + 8 = 1142. The later entries cover a packet without data and one whose number of
    // elements is unknown, given as -1.
    const ek::FileDataTable table{
        {126, ek::PacketHeader(0, 1000), 60, 1000, 2000},
        {1134, ek::PacketHeader(2, 0), 0, -1, -1},
        {1142, ek::PacketHeader(3, 77), -1, -1, -1},
    };
    flatbuffers::FlatBufferBuilder builder;
    ek::packFileDataTable(builder, table);
    const auto read = ek::unpackFileDataTable({builder.GetBufferPointer(), builder.GetSize()});
    ASSERT_TRUE(read.has_value());
    EXPECT_EQ(*read, table);

    // Zero scalars are left out (sparse defaults), the header struct is always there.
    const auto *entries = ek::GetSizePrefixedFileDataTableFlatbuffer(builder.GetBufferPointer())->Entries();
    // Read as a plain table, since the generated accessors give 0 both for a stored 0 and for a
    // field left out. In this entry the number of elements is 0 and is missing, while the start
    // timestamp of -1 differs from the default and is stored.
    const auto *emptyPacket = reinterpret_cast<const flatbuffers::Table *>(entries->Get(1));
    EXPECT_EQ(emptyPacket->GetOptionalFieldOffset(8), 0);
    EXPECT_NE(emptyPacket->GetOptionalFieldOffset(6), 0);
    EXPECT_NE(emptyPacket->GetOptionalFieldOffset(10), 0);
}

// "RAWB": a byte vector packed as a table with one vector field, so a test can make a buffer of an exact length.
uint32_t packRawBytes(void *builder, const void *object) {
    auto &fbb = *static_cast<flatbuffers::FlatBufferBuilder *>(builder);
    const auto &bytes = *static_cast<const std::vector<uint8_t> *>(object);
    // The vector has to be finished before the table is started, as FlatBuffers does not allow one
    // to be built inside the other.
    const auto vector = fbb.CreateVector(bytes);
    const auto start = fbb.StartTable();
    fbb.AddOffset(4, vector);
    return fbb.EndTable(start);
}

// Sets just what packing needs and leaves the other members null, so this type can be written by
// the encoder but not unpacked as a typed packet; its test compares bytes instead.
ekType rawBytesType() {
    ekType type{};
    type.id = ek::Types::TypeSystem::idOf("RAWB");
    type.identifier = "RAWB";
    type.sizeOfType = sizeof(std::vector<uint8_t>);
    type.pack = &packRawBytes;
    return type;
}

// The same count and seed give the same bytes. They have no pattern a codec could use, so
// compression cannot make them smaller.
std::vector<uint8_t> randomBytes(const size_t count, const uint64_t seed) {
    std::mt19937_64 random(seed);
    std::vector<uint8_t> bytes(count);
    for (uint8_t &byte : bytes) {
        byte = static_cast<uint8_t>(random());
    }
    return bytes;
}

ek::EventPacket randomEvents(const size_t count, const uint64_t seed) {
    std::mt19937_64 random(seed);
    ek::EventPacket packet;
    int64_t timestamp = 1'000'000;
    for (size_t i = 0; i < count; i++) {
        // Steps of 0 to 2 keep the timestamps in order, with some equal, so the first and last
        // elements hold the packet's earliest and latest time. The data table's entry is checked
        // against these two.
        timestamp += static_cast<int64_t>(random() % 3);
        packet.elements.push_back({timestamp,
                                   static_cast<int16_t>(random() % 640),
                                   static_cast<int16_t>(random() % 480),
                                   (random() & 1U) != 0,
                                   {}});
    }
    return packet;
}

// Looks in fixed directories, not in PATH, and gives the first executable match, or an empty
// string, which callers take as a reason to skip the check by tool.
std::string findTool(const std::string &name) {
    for (const char *directory : {"/usr/bin", "/bin", "/usr/local/bin"}) {
        const std::filesystem::path path = std::filesystem::path(directory) / name;
        if (::access(path.c_str(), X_OK) == 0) {
            return path.string();
        }
    }
    return {};
}

// Gives each test its own encoder on a configuration node with the four counters it reports. The
// members are initialised in the order they are declared, so the node must stay ahead of the
// config made from it, and both config and log ahead of the encoder.
class EncoderTest : public ::testing::Test {
protected:
    EncoderTest() {
        for (const char *key :
             {"writtenPacketsNumber", "writtenPacketsElements", "writtenPacketsSize", "writtenDataSize"}) {
            // These are the options that updateStatistics() reports to; they are added once the
            // members exist and before a test's body runs.
            config.add(key, ek::ConfigOption::statisticOption("Counter."));
        }
        events = ek::test::systemType("EVTS");
    }

    // The node is in the global configuration tree, which outlives the test; what stays there
    // would be seen by the next test.
    ~EncoderTest() override { node.removeNode(); }

    // The packet's bytes as a file, decoded by the codec's command-line tool; empty when the tool is missing.
    std::vector<uint8_t> decodeWithTool(const std::string &tool, std::span<const uint8_t> data) {
        const std::string program = findTool(tool);
        if (program.empty()) {
            return {};
        }
        const std::filesystem::path in = std::filesystem::temp_directory_path() / ("ek-encoder-" + tool + ".in");
        const std::filesystem::path out = std::filesystem::temp_directory_path() / ("ek-encoder-" + tool + ".out");
        ek::test::writeBytes(in, data);
        // The tool writes to standard output, which the shell sends to the second file. The quotes
        // keep a temporary directory with spaces in its name as one argument.
        const std::string command = program + " -d -q -c '" + in.string() + "' > '" + out.string() + "'";
        EXPECT_EQ(std::system(command.c_str()), 0) << command;
        std::vector<uint8_t> decoded = ek::test::readBytes(out);
        std::filesystem::remove(in);
        std::filesystem::remove(out);
        return decoded;
    }

    ek::Config::Node node{ek::Config::GLOBAL.getNode("/recordingTests/encoder/")};
    ek::RuntimeConfig config{node};
    ek::Logger log;
    ek::OutputEncoder encoder{config, log};
    ekType events{};
};

TEST_F(EncoderTest, UncompressedPacketIsTheSizePrefixedBufferAndIsCountedOnceWritten) {
    ek::EventPacket packet = randomEvents(100, 1);
    // Refers to the packet without owning it, so the packet must live until processPacket() has
    // returned.
    const ekTypedObject object{events.id, sizeof(packet), &packet};

    encoder.keepDataTable = true;
    // The arguments after the object are the stream, 3, and the position in the file at which the
    // packet is going to start, 1000.
    const auto data = encoder.processPacket(events, object, 3, 1000);
    ASSERT_NE(data, nullptr);
    const std::span<const uint8_t> bytes = data->getData();

    // Without compression the data is the finished FlatBuffer itself, still in its builder, so the
    // span is valid as long as data lives.
    EXPECT_TRUE(data->inBuilder);
    EXPECT_EQ(data->header.StreamID(), 3);
    EXPECT_EQ(static_cast<size_t>(data->header.Size()), bytes.size());
    EXPECT_EQ(ek::test::readUint32(bytes, 0), bytes.size() - 4);
    EXPECT_EQ(std::string(reinterpret_cast<const char *>(bytes.data()) + 8, 4), "EVTS");
    EXPECT_EQ(ek::test::UnpackedPacket(events, bytes).as<ek::EventPacket>(), packet);

    // Nothing is counted before the packet is known to be written.
    EXPECT_EQ(encoder.writtenPacketsNumber, 0);
    EXPECT_TRUE(encoder.dataTable.empty());

    // Counting is a step of its own, so that a packet that was encoded but could not be written
    // leaves no trace in the counters or in the table.
    encoder.packetWritten(*data);
    EXPECT_EQ(encoder.writtenPacketsNumber, 1);
    EXPECT_EQ(encoder.writtenPacketsElements, 100);
    EXPECT_EQ(encoder.writtenPacketsSize, static_cast<int64_t>(bytes.size()));
    // The data size includes the 8-byte packet header, the packets' size does not. For the same
    // reason the table's position is 1000 + 8.
    EXPECT_EQ(encoder.writtenDataSize, static_cast<int64_t>(bytes.size()) + 8);
    ASSERT_EQ(encoder.dataTable.size(), 1U);
    EXPECT_EQ(encoder.dataTable[0],
              (ek::FileDataDefinition{1008, ek::PacketHeader(3, data->header.Size()), 100,
                                      packet.elements.front().timestamp, packet.elements.back().timestamp}));

    // Until this call the counters are members of the encoder; it brings them to the configuration
    // node.
    encoder.updateStatistics(true);
    EXPECT_EQ(node.get<ek::Config::LONG>("writtenDataSize"), encoder.writtenDataSize);
    EXPECT_EQ(node.get<ek::Config::LONG>("writtenPacketsElements"), 100);
}

TEST_F(EncoderTest, LargeLZ4PacketIsOneFrameOf64KiBBlocks) {
    // Random bytes do not compress, so LZ4 stores every block as it is and the block sizes show the chunking.
    const ekType raw = rawBytesType();
    std::vector<uint8_t> payload;
    // FlatBuffers adds offsets, a vtable and padding, so the payload length that gives a buffer of
    // exactly 200000 bytes is searched for, not computed. If none in the range fits, the assertion
    // on packedSize below stops the test.
    for (size_t length = 200000 - 64; length < 200000; length++) {
        payload = randomBytes(length, 2);
        flatbuffers::FlatBufferBuilder probe;
        probe.FinishSizePrefixed(flatbuffers::Offset<void>(packRawBytes(&probe, &payload)), "RAWB");
        if (probe.GetSize() == 200000) {
            break;
        }
    }
    const ekTypedObject object{raw.id, sizeof(payload), &payload};

    encoder.setCompressionType(CompressionType::LZ4);
    const auto data = encoder.processPacket(raw, object, 0, 0);
    ASSERT_NE(data, nullptr);
    ASSERT_EQ(data->packedSize, 200000);
    EXPECT_FALSE(data->inBuilder);
    const std::span<const uint8_t> frame = data->getData();

    // Magic, FLG (version 01, linked blocks, no checksums or content size), BD (64 KB), HC, then the blocks.
    ASSERT_GT(frame.size(), 7U);
    EXPECT_EQ(ek::test::readUint32(frame, 0), 0x184D2204U);
    EXPECT_EQ(frame[4], 0x40);
    EXPECT_EQ(frame[5], 0x40);
    std::vector<uint32_t> blocks;
    // Blocks start at 7: four bytes of magic and one each of FLG, BD and HC. A block is a 4-byte
    // size word and then that many bytes.
    for (size_t offset = 7; offset + 4 <= frame.size();) {
        const uint32_t word = ek::test::readUint32(frame, offset);
        // A size of 0 marks the end of the frame. As the frame has no checksum over its content,
        // nothing may follow these four bytes.
        if (word == 0) {
            EXPECT_EQ(offset + 4, frame.size());
            break;
        }
        // The top bit says that the block is stored uncompressed and is not part of the size:
        // 0x80010000 is a stored block of 65536 bytes.
        blocks.push_back(word & 0x7FFFFFFFU);
        offset += 4 + (word & 0x7FFFFFFFU);
    }
    // 3 * 65536 = 196608, which leaves 3392 of the 200000 bytes for the last block.
    EXPECT_EQ(blocks, (std::vector<uint32_t>{65536, 65536, 65536, 3392}));

    // The builder still holds the uncompressed buffer after compression, which gives the decoders
    // something to be measured against.
    const std::vector<uint8_t> expected(data->builder.GetBufferPointer(),
                                        data->builder.GetBufferPointer() + data->builder.GetSize());
    EXPECT_EQ(ek::test::decompress(CompressionType::LZ4, frame), expected);
    const std::vector<uint8_t> byTool = decodeWithTool("lz4", frame);
    if (!byTool.empty()) {
        EXPECT_EQ(byTool, expected);
    }
}

TEST_F(EncoderTest, ZstdFramesCarryTheirContentSize) {
    ek::EventPacket packet = randomEvents(20000, 3);
    const ekTypedObject object{events.id, sizeof(packet), &packet};

    encoder.setCompressionType(CompressionType::ZSTD);
    const auto data = encoder.processPacket(events, object, 1, 0);
    ASSERT_NE(data, nullptr);
    const std::span<const uint8_t> frame = data->getData();

    // zstd reports a missing size or a broken header as values near the top of the 64-bit range,
    // so equality also shows that the size was stored. The next check shows that the data is one
    // frame with nothing behind it.
    EXPECT_EQ(ZSTD_getFrameContentSize(frame.data(), frame.size()), static_cast<unsigned long long>(data->packedSize));
    EXPECT_EQ(ZSTD_findFrameCompressedSize(frame.data(), frame.size()), frame.size());
    EXPECT_EQ(
        ek::test::UnpackedPacket(events, ek::test::decompress(CompressionType::ZSTD, frame)).as<ek::EventPacket>(),
        packet);
    const std::vector<uint8_t> byTool = decodeWithTool("zstd", frame);
    if (!byTool.empty()) {
        EXPECT_EQ(ek::test::UnpackedPacket(events, byTool).as<ek::EventPacket>(), packet);
    }
}

TEST_F(EncoderTest, SwitchingCompressionKeepsBothCodecsWorking) {
    const ek::EventPacket packet = randomEvents(5000, 4);
    // The typed object takes a pointer to non-const. Encoding must only read through it, as the
    // packet is const and is compared again after each round.
    const ekTypedObject object{events.id, sizeof(packet), const_cast<ek::EventPacket *>(&packet)};

    // One encoder goes from codec to codec, with changes of level on the way, and at the end from
    // no compression back to LZ4, so state left by one setting would spoil a later packet.
    for (const CompressionType type : {CompressionType::ZSTD, CompressionType::LZ4, CompressionType::ZSTD_HIGH,
                                       CompressionType::LZ4_HIGH, CompressionType::NONE, CompressionType::LZ4}) {
        encoder.setCompressionType(type);
        const auto data = encoder.processPacket(events, object, 0, 0);
        ASSERT_NE(data, nullptr);
        // Compressed data lies in a buffer of its own; just the uncompressed packet is handed out
        // from the builder.
        EXPECT_EQ(data->inBuilder, type == CompressionType::NONE);
        EXPECT_EQ(ek::test::UnpackedPacket(events, ek::test::decompress(type, data->getData())).as<ek::EventPacket>(),
                  packet)
            << ek::EnumNameCompressionType(type);
    }
}

TEST_F(EncoderTest, TypeWithoutExtractorGivesMinusOneAndNoElements) {
    ekType noExtractor = events;
    // Without an extractor the encoder cannot learn the number of elements or the time span,
    // though packing works as before.
    noExtractor.timeElementExtractor = nullptr;
    ek::EventPacket packet = randomEvents(10, 5);
    const ekTypedObject object{noExtractor.id, sizeof(packet), &packet};

    encoder.keepDataTable = true;
    const auto data = encoder.processPacket(noExtractor, object, 0, 0);
    ASSERT_NE(data, nullptr);
    encoder.packetWritten(*data);

    // The -1 that means unknown goes into the table but must not be added to the total, which
    // would then go down.
    EXPECT_EQ(encoder.writtenPacketsElements, 0);
    ASSERT_EQ(encoder.dataTable.size(), 1U);
    EXPECT_EQ(encoder.dataTable[0].numElements, -1);
    EXPECT_EQ(encoder.dataTable[0].timestampStart, -1);
    EXPECT_EQ(encoder.dataTable[0].timestampEnd, -1);

    // A type that cannot be packed gives no packet at all, told by a null pointer, which callers
    // have to check for.
    ekType noPack = events;
    noPack.pack = nullptr;
    EXPECT_EQ(encoder.processPacket(noPack, object, 0, 0), nullptr);
}

TEST_F(EncoderTest, OutputNodeDescribesTheProducingOutput) {
    // The path carries the names: above info/ come events, outputs and camera, from which the
    // stream node gets its output name and module name.
    const ek::Config::Node output = ek::Config::GLOBAL.getNode("/recordingTests/camera/outputs/events/");
    output.create<ek::Config::STRING>("typeIdentifier", "EVTS", {4, 4}, ek::Config::READ_ONLY, "Type.");
    const ek::Config::Node info = output.getRelativeNode("info/");
    info.create<ek::Config::INT>("sizeX", 640, {640, 640}, ek::Config::READ_ONLY, "Width.");

    // A stream node left from an earlier recording must not keep its old values.
    const ek::Config::Node stream = node.getRelativeNode("outInfo/0/");
    // Made with the very option that makeOutputNode() is to set, so that the call meets an
    // existing read-only value of NONE and has to replace it with ZSTD_HIGH.
    stream.create<ek::Config::STRING>("compression", "NONE", {0, 4096}, ek::Config::READ_ONLY | ek::Config::NO_EXPORT,
                                      "Type of used compression for this stream.");

    ek::OutputEncoder::makeOutputNode(info, stream, CompressionType::ZSTD_HIGH);
    EXPECT_EQ(stream.get<ek::Config::STRING>("typeIdentifier"), "EVTS");
    EXPECT_EQ(stream.get<ek::Config::STRING>("compression"), "ZSTD_HIGH");
    EXPECT_EQ(stream.get<ek::Config::STRING>("originalOutputName"), "events");
    EXPECT_EQ(stream.get<ek::Config::STRING>("originalModuleName"), "camera");
    // The information node's own attributes are copied below the stream, under info/.
    EXPECT_EQ(stream.getRelativeNode("info/").get<ek::Config::INT>("sizeX"), 640);

    // An information node without a module above it.
    const ek::Config::Node lonely = ek::Config::GLOBAL.getNode("/recordingTestsLonely/");
    EXPECT_THROW(
        {
            try {
                ek::OutputEncoder::makeOutputNode(lonely, stream, CompressionType::LZ4);
            } catch (const std::out_of_range &error) {
                EXPECT_STREQ(error.what(), "Node is root and has no parent.");
                throw;
            }
        },
        std::out_of_range);

    // Both trees lie outside the fixture's node, whose removal in the destructor would leave them
    // behind.
    ek::Config::GLOBAL.getNode("/recordingTests/camera/").removeNode();
    lonely.removeNode();
}

// A packet whose compression failed is kept as a header with size 0, and the file stays well formed around it.
TEST(RecordingFileWriter, PacketWithoutDataIsItsHeaderOnly) {
    const ek::test::TemporaryDirectory scratch("ek-recording");
    const std::filesystem::path &directory = scratch.path();
    {
        ek::RecordingFile file = ek::RecordingFile::create(directory, "empty");
        // Gives the position at which the first packet starts. A packet without data then adds its
        // 8-byte header and nothing more.
        const int64_t start = file.writeStart(CompressionType::NONE, "");
        ASSERT_TRUE(file.appendPacket(ek::PacketHeader(1, 0), {}));
        EXPECT_EQ(file.getSize(), start + 8);

        flatbuffers::FlatBufferBuilder table;
        // Even with no data, the entry's position is the one behind the header, as for other
        // packets.
        ek::packFileDataTable(table, {{start + 8, ek::PacketHeader(1, 0), 0, -1, -1}});
        ASSERT_TRUE(file.writeDataTable({table.GetBufferPointer(), table.GetSize()}));
        EXPECT_TRUE(file.close());
    }

    // Read after the block above has ended, when the file is closed and complete. The extension
    // was added by create(), which got the bare name.
    const ek::test::RecordingLayout layout = ek::test::readRecording(directory / "empty.aedat4");
    EXPECT_TRUE(layout.packetsComplete);
    ASSERT_EQ(layout.packets.size(), 1U);
    EXPECT_EQ(layout.packets[0].header.StreamID(), 1);
    // The reader must still find the packet and its stream, and not take a size of 0 for the end
    // of the packets.
    EXPECT_TRUE(layout.packets[0].data.empty());
    ASSERT_TRUE(layout.table.has_value());
    EXPECT_EQ(layout.table->size(), 1U);

    // A directory that does not exist is named in the error.
    EXPECT_THROW(
        {
            try {
                ek::RecordingFile::create(directory / "missing", "x");
            } catch (const std::runtime_error &error) {
                // The message names the full path with the extension and gives the system's
                // reason, which tells a missing directory from, say, a lack of permission.
                EXPECT_EQ(std::string(error.what()), "Could not create file '" +
                                                         (directory / "missing" / "x.aedat4").string() +
                                                         "': No such file or directory.");
                throw;
            }
        },
        std::runtime_error);
}

} // namespace
