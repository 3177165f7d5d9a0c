// The network stream's encoder and description: header bytes against golden buffers, records against the codec
// command-line tools and flatc with the repository's schemas, the description's XML against golden text and xmllint.

#include "aedat4_test_reader.hpp"
#include "module_harness.hpp"
#include "process_runner.hpp"
#include "temporary_directory.hpp"

#include "ek-processing/data/event.hpp"
#include "ek-processing/data/frame.hpp"
#include "ek-processing/io/stream_description.hpp"
#include "ek-processing/io/stream_writer.hpp"

#include "ek-types/packed_type_verifier.hpp"

#include <gtest/gtest.h>
#include <opencv2/core.hpp>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using Buffer = std::shared_ptr<const ek::io::support::IODataBuffer>;
using ek::CompressionType;

// Counts what the writer reports.
class CountingStatistics final : public ek::io::support::IOStatistics {
public:
    // The packet, element and byte totals the tests compare are inherited counters; these two
    // overrides only add how often the writer reports a header and a finished packet.
    void headerCounted(const ek::io::support::IODataBuffer &) override { headers++; }
    void publish(const ek::io::support::IODataBuffer &) override { publishes++; }

    // Plain integers, read straight after the writer's call returns, so the tests rely on the
    // report being made before that return.
    int headers{0};
    int publishes{0};
};

// The span only views the buffer's memory, so the bytes are copied to outlive the shared pointer.
std::vector<uint8_t> bytesOf(const Buffer &buffer) {
    const std::span<const uint8_t> data = buffer->getData();
    return {data.begin(), data.end()};
}

// Works without statistics. The callback fills a local by reference, so it has to run before
// writeHeader returns; if it never ran, the result would be empty and match no golden buffer.
std::vector<uint8_t> header(const CompressionType type, const std::string &description) {
    ek::io::Writer writer(type, nullptr);
    std::vector<uint8_t> bytes;
    writer.writeHeader(description, [&](const Buffer &made) { bytes = bytesOf(made); });
    return bytes;
}

// Asks the shell whether the name resolves and throws the output away. Callers use it to leave out
// the external checks where a tool is not installed.
bool tool(const std::string &name) {
    return std::system(("command -v " + name + " > /dev/null 2>&1").c_str()) == 0;
}

// Returns the raw status of std::system, which is not a plain exit code, so callers compare it
// with 0 only.
int shell(const std::string &command) {
    return std::system(command.c_str());
}

TEST(StreamWriterTest, HeaderBytesLeaveDefaultsAndAnEmptyDescriptionOut) {
    struct Case {
        CompressionType type;
        std::string description;
        std::vector<uint8_t> golden;
    };
    // Offsets count from the position they are stored at. In the "<a/>" case without compression
    // the prefix 0x28 (40) leaves out its own 4 bytes, 44 in all. The root offset 0x14, stored at
    // byte 4, leads to the table at byte 24; its first value, 10, points back to the vtable at
    // byte 14. The table's offset 4, stored at byte 28, leads to the string length at byte 32, and
    // the text starts at byte 36.
    const std::vector<Case> cases{
        // Size 16; root at 12; "IOHE"; vtable of no field; table.
        {CompressionType::NONE, "", {0x10, 0, 0, 0, 0x0C, 0, 0, 0, 'I', 'O', 'H', 'E', 4, 0, 4, 0, 4, 0, 0, 0}},
        // LZ4_HIGH announces LZ4 (1): two bytes of padding, vtable (6 bytes; field 0 at 4), table.
        {CompressionType::LZ4_HIGH, "", {0x18, 0, 0, 0, 0x10, 0, 0, 0, 'I', 'O', 'H', 'E', 0, 0,
                                         6,    0, 8, 0, 4,    0, 6, 0, 0,   0,   1,   0,   0, 0}},
        {CompressionType::ZSTD_HIGH, "", {0x18, 0, 0, 0, 0x10, 0, 0, 0, 'I', 'O', 'H', 'E', 0, 0,
                                          6,    0, 8, 0, 4,    0, 6, 0, 0,   0,   4,   0,   0, 0}},
        // The description (field 2 at 4 in the table) without a compression value, then the string.
        {CompressionType::NONE, "<a/>", {0x28, 0, 0, 0, 0x14, 0, 0,   0,   'I', 'O',  'H', 'E', 0, 0, 0x0A,
                                         0,    8, 0, 0, 0,    0, 0,   4,   0,   0x0A, 0,   0,   0, 4, 0,
                                         0,    0, 4, 0, 0,    0, '<', 'a', '/', '>',  0,   0,   0, 0}},
        {CompressionType::ZSTD_HIGH, "<a/>", {0x2C, 0, 0, 0, 0x14, 0, 0, 0, 'I',  'O', 'H', 'E', 0, 0, 0x0A, 0,
                                              0x0C, 0, 4, 0, 0,    0, 8, 0, 0x0A, 0,   0,   0,   4, 0, 0,    0,
                                              4,    0, 0, 0, 4,    0, 0, 0, '<',  'a', '/', '>', 0, 0, 0,    0}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(ek::EnumNameCompressionType(c.type)) + " '" + c.description + "'");
        const std::vector<uint8_t> bytes = header(c.type, c.description);
        EXPECT_EQ(bytes, c.golden);
        // Reading the bytes back checks that the reader agrees with the golden layout, including
        // the values it has to supply for fields that were left out.
        const std::optional<ek::IOHeader> read = ek::unpackIOHeader(bytes);
        ASSERT_TRUE(read.has_value());
        // LZ4_HIGH comes back as LZ4, while ZSTD_HIGH keeps its own value.
        EXPECT_EQ(read->compression, c.type == CompressionType::LZ4_HIGH ? CompressionType::LZ4 : c.type);
        // No golden buffer carries this field, so -1 is what the reader gives for its absence.
        EXPECT_EQ(read->dataTablePosition, -1);
        EXPECT_EQ(read->description, c.description);
    }
}

// Sources of exactly 64 KiB and one byte more (half random, half repeated) become a single LZ4 frame each, with
// independent blocks, no checksums and no content size, which the lz4 tool decodes.
TEST(StreamWriterTest, LZ4PacketIsOneFrameOfIndependentBlocks) {
    const ek::test::TemporaryDirectory directory("ek-stream-lz4");
    // The fixed seed gives the same sources on every run, so a failure can be repeated.
    std::mt19937 random(7);
    for (const int level : {0, 9}) {
        // 65536 bytes fill one 64 KB block exactly; the extra byte of 65537 has to go into a
        // second block of the same frame.
        for (const size_t size : {size_t{65536}, size_t{65537}}) {
            SCOPED_TRACE(std::to_string(level) + "/" + std::to_string(size));
            std::vector<uint8_t> source(size);
            for (size_t i = 0; i < size; i++) {
                // The random half hardly compresses. In the other half the value changes every 64
                // bytes and wraps as a byte: with size 65536, index 32768 gives 512, stored as 0,
                // and index 32832 gives 513, stored as 1.
                source[i] = (i < size / 2) ? static_cast<uint8_t>(random()) : static_cast<uint8_t>(i / 64);
            }
            ek::io::compression::Lz4CompressionSupport lz4(
                ek::io::compression::Lz4CompressionSupport::streamPreferences(level));
            EXPECT_EQ(lz4.type, CompressionType::LZ4);
            ek::ByteBuffer frame;
            lz4.compressFrame(source, frame);

            // Magic number once; FLG: version 1, independent blocks, nothing optional; BD: 64 KB blocks.
            ASSERT_GT(frame.size(), 7U);
            EXPECT_EQ(ek::test::readUint32(frame, 0), 0x184D2204U);
            // 0x60 is binary 0110 0000: version 01, then the block independence bit; the checksum,
            // content size and dictionary bits are all clear.
            EXPECT_EQ(frame[4], 0x60);
            // Bits 4 to 6 hold the block size code, here 4, which means 64 KB.
            EXPECT_EQ(frame[5], 0x40);
            int magics = 0;
            // Looks at every byte offset, since a second frame could start anywhere. Adding 4 to
            // the index, not subtracting it from the size, keeps the unsigned comparison from
            // wrapping.
            for (size_t i = 0; i + 4 <= frame.size(); i++) {
                magics += ek::test::readUint32(frame, i) == 0x184D2204U;
            }
            EXPECT_EQ(magics, 1);
            EXPECT_EQ(ek::test::decompress(CompressionType::LZ4, frame), source);

            if (tool("lz4")) {
                const fs::path file = directory.path() / "frame.lz4";
                ek::test::writeBytes(file, frame);
                // The files are reused by all four combinations, hence -f to overwrite. The
                // assertion stops the test before it could read the output of an earlier round.
                ASSERT_EQ(shell("lz4 -d -q -f " + file.string() + " " + (directory.path() / "out").string()), 0);
                EXPECT_EQ(ek::test::readBytes(directory.path() / "out"), source);
            }
        }
    }
}

// Event records for every compression: one stream id 0 record per packet whose data decode to the size-prefixed
// packet, checked by the type's verifier, by the codec tools and by flatc with the schema.
TEST(StreamWriterTest, PacketRecordsDecodeWithTheToolsAndTheSchema) {
    const ek::test::TemporaryDirectory directory("ek-stream-records");
    const ekType type = ek::test::systemType("EVTS");
    ek::EventPacket packet;
    // The first field is the timestamp, so the packet runs from 1000 to 5999, the two values
    // looked for in the JSON below.
    for (int i = 0; i < 5000; i++) {
        packet.elements.push_back(
            {1000 + i, static_cast<int16_t>(i % 300), static_cast<int16_t>(i % 200), i % 3 == 0, {}});
    }

    for (const CompressionType compression : {CompressionType::NONE, CompressionType::LZ4, CompressionType::LZ4_HIGH,
                                              CompressionType::ZSTD, CompressionType::ZSTD_HIGH}) {
        SCOPED_TRACE(ek::EnumNameCompressionType(compression));
        auto statistics = std::make_unique<CountingStatistics>();
        // The reference is taken before the move, which leaves the unique pointer null; it stays
        // usable while the writer keeps the object.
        CountingStatistics &counted = *statistics;
        ek::io::Writer writer(compression, std::move(statistics));
        Buffer record;
        // Copying the shared pointer keeps the record alive after the callback has returned.
        writer.writePacket(type, &packet, [&](const Buffer &made) { record = made; });
        ASSERT_NE(record, nullptr);
        EXPECT_EQ(record->header.StreamID(), 0);
        // The header gives the size of the data as sent, after compression.
        EXPECT_EQ(static_cast<size_t>(record->header.Size()), record->getData().size());

        const std::vector<uint8_t> data = ek::test::decompress(compression, record->getData());
        EXPECT_TRUE(ek::Types::findPackedTypeVerifier("EVTS")->verifySizePrefixedBuffer(data.data(), data.size()));
        EXPECT_EQ(counted.publishes, 1);
        EXPECT_EQ(counted.packetsNumber, 1U);
        EXPECT_EQ(counted.packetsElements, 5000U);
        // packetsSize counts the packet before compression, dataSize what goes out: the compressed
        // data plus 8 bytes of packet header. Without compression the two differ by exactly 8.
        EXPECT_EQ(counted.packetsSize, data.size());
        EXPECT_EQ(counted.dataSize, 8 + record->getData().size());

        // The file holds the record's data without the packet header, so the tools see a bare zstd
        // frame or a size-prefixed buffer.
        const fs::path file = directory.path() / "record";
        ek::test::writeBytes(file, record->getData());
        if ((compression == CompressionType::ZSTD || compression == CompressionType::ZSTD_HIGH) && tool("zstd")) {
            ASSERT_EQ(shell("zstd -d -q -f " + file.string() + " -o " + (directory.path() / "out").string()), 0);
            EXPECT_EQ(ek::test::readBytes(directory.path() / "out"), data);
        }
        if (compression == CompressionType::NONE && tool("flatc")) {
            // Running inside the directory makes flatc put record.json there, named after its
            // input. The schema directory is a string literal macro, joined to its neighbours at
            // compile time.
            ASSERT_EQ(shell("cd " + directory.path().string() + " && flatc --json --strict-json --size-prefixed " +
                            "--raw-binary -I " EK_SCHEMAS_DIR " " EK_SCHEMAS_DIR "/event.fbs -- record"),
                      0);
            std::ifstream json(directory.path() / "record.json");
            const std::string text((std::istreambuf_iterator<char>(json)), std::istreambuf_iterator<char>());
            EXPECT_NE(text.find("\"timestamp\": 1000"), std::string::npos) << text.substr(0, 300);
            EXPECT_NE(text.find("\"timestamp\": 5999"), std::string::npos);
        }
    }
}

TEST(StreamWriterTest, PacketThatCannotBePackedIsNeitherHandedOnNorCounted) {
    auto statistics = std::make_unique<CountingStatistics>();
    CountingStatistics &counted = *statistics;
    ek::io::Writer writer(CompressionType::LZ4, std::move(statistics));
    ek::Frame frame;
    // Five channels are what makes this frame impossible to pack. The 4 x 4 x 5 = 80 bytes are set
    // so that no uninitialised memory is read.
    frame.image = cv::Mat(4, 4, CV_8UC(5));
    std::memset(frame.image.data, 1, frame.image.total() * frame.image.elemSize());
    bool handed = false;
    EXPECT_ANY_THROW(writer.writePacket(ek::test::systemType("FRME"), &frame, [&](const Buffer &) { handed = true; }));
    EXPECT_FALSE(handed);
    EXPECT_EQ(counted.publishes, 0);
    // Both counters are unsigned, so one comparison of the sum covers them.
    EXPECT_EQ(counted.packetsNumber + counted.dataSize, 0U);

    // An empty packet is still a record: no elements, counted as a packet.
    const ek::EventPacket empty;
    // The same writer is used again, which shows that the exception left it working. The flag is
    // still false here, so only this call can set it.
    writer.writePacket(ek::test::systemType("EVTS"), &empty, [&](const Buffer &) { handed = true; });
    EXPECT_TRUE(handed);
    EXPECT_EQ(counted.packetsNumber, 1U);
    EXPECT_EQ(counted.packetsElements, 0U);

    // A header is counted even with an empty description.
    writer.writeHeader("", [](const Buffer &) {});
    EXPECT_EQ(counted.headers, 1);
}

TEST(StreamWriterTest, ExtraDeleterRunsOnceAfterTheLastCopy) {
    int calls = 0;
    const std::function<void(const int *)> count = [&](const int *) { calls++; };

    // Null stays null and must not run the deleter: a call here would spoil the count of 1 at the
    // end.
    EXPECT_EQ(ek::shared_ptr_wrap_extra_deleter<const int>(nullptr, count), nullptr);
    const auto plain = std::make_shared<const int>(3);
    // With an empty function there is nothing to add, and the result still equals the pointer
    // passed in.
    EXPECT_EQ(ek::shared_ptr_wrap_extra_deleter<const int>(plain, {}), plain);

    std::weak_ptr<const int> original;
    {
        auto held = std::make_shared<const int>(5);
        original = held;
        // The move leaves the wrapper as the one owner of the original, so the weak pointer shows
        // whether the wrapper keeps it alive and later lets it go.
        const std::shared_ptr<const int> wrapped = ek::shared_ptr_wrap_extra_deleter<const int>(std::move(held), count);
        const std::shared_ptr<const int> copy = wrapped;
        EXPECT_EQ(*copy, 5);
        EXPECT_FALSE(original.expired());
    }
    // Two pointers went out of scope but the deleter ran once, with the last of them.
    EXPECT_EQ(calls, 1);
    EXPECT_TRUE(original.expired());
}

// The description's text: byte order of names, empty nodes left out at any depth, value forms, escapes, paths
// relative to the root, no declaration.
TEST(StreamDescriptionTest, XMLTextIsLaidOutAsTheConfigurationFiles) {
    // Declared before the node handles, so the tree is deleted after they are gone.
    const std::unique_ptr<std::remove_pointer_t<ekConfigTree>, decltype(&ekConfigTreeDelete)> tree(ekConfigTreeNew(),
                                                                                                   &ekConfigTreeDelete);
    const ek::Config::Node outInfo = ekConfigTreeGetNode(tree.get(), "/outInfo/");
    const ek::Config::Node stream = outInfo.getRelativeNode("0/");
    stream.create<ek::Config::STRING>("typeIdentifier", "EVTS", {0, 100}, ek::Config::READ_ONLY, "Type.");
    // Created second but expected first: in byte order upper case sorts before lower case.
    stream.create<ek::Config::STRING>("Upper", "<a&b>", {0, 100}, ek::Config::NORMAL, "Escaped.");
    stream.create<ek::Config::STRING>("empty", "", {0, 100}, ek::Config::NORMAL, "Empty.");
    // Of the two spaces only the first is expected as a character reference.
    stream.create<ek::Config::STRING>("spaces", "  ", {0, 100}, ek::Config::NORMAL, "Spaces.");
    const ek::Config::Node info = stream.getRelativeNode("info/");
    // NO_EXPORT does not keep an attribute out of the description; the expected text contains it.
    info.create<ek::Config::FLOAT>("half", 0.5F, {0, 1}, ek::Config::NO_EXPORT, "Half.");
    info.create<ek::Config::BOOL>("flag", true, {}, ek::Config::NORMAL, "Flag.");
    info.create<ek::Config::INT>("sizeX", -3, {-10, 10}, ek::Config::NORMAL, "Width.");
    // Too large for 32 bits, so a narrowing on the way to the text would show.
    info.create<ek::Config::LONG>("long", 9000000000, {0, 9000000000}, ek::Config::NORMAL, "Long.");
    info.create<ek::Config::DOUBLE>("third", 1.0 / 3.0, {0, 1}, ek::Config::NORMAL, "Third.");
    stream.getRelativeNode("info2/").create<ek::Config::INT>("a", 1, {0, 1}, ek::Config::NORMAL, "A.");
    // Three nested nodes without a single attribute; none of them may appear in the text.
    stream.getRelativeNode("empty/deeper/deepest/");
    // Created as 9 then 10 but expected as 10 then 9, because names are compared as text and not
    // as numbers.
    outInfo.getRelativeNode("9/").create<ek::Config::INT>("n", 9, {0, 10}, ek::Config::NORMAL, "Nine.");
    outInfo.getRelativeNode("10/").create<ek::Config::INT>("n", 10, {0, 10}, ek::Config::NORMAL, "Ten.");

    // The root's name is set by hand; attributes and children are then copied from the
    // configuration node.
    ek::io::support::XMLTreeNode root;
    root.name = "outInfo";
    ek::xml_compat::transferNodeAttributes(outInfo, root);
    ek::xml_compat::transferNodeChildren(outInfo, root);
    ek::io::support::XMLConfigWriter writer;
    writer.writeXML(root);

    const std::string expected = R"(<ek version="2.0">
    <node name="outInfo" path="/outInfo/">
        <node name="0" path="/outInfo/0/">
            <attr key="Upper" type="string">&lt;a&amp;b&gt;</attr>
            <attr key="empty" type="string"/>
            <attr key="spaces" type="string">&#32; </attr>
            <attr key="typeIdentifier" type="string">EVTS</attr>
            <node name="info" path="/outInfo/0/info/">
                <attr key="flag" type="bool">true</attr>
                <attr key="half" type="float">0.5</attr>
                <attr key="long" type="long">9000000000</attr>
                <attr key="sizeX" type="int">-3</attr>
                <attr key="third" type="double">0.3333333333333333</attr>
            </node>
            <node name="info2" path="/outInfo/0/info2/">
                <attr key="a" type="int">1</attr>
            </node>
        </node>
        <node name="10" path="/outInfo/10/">
            <attr key="n" type="int">10</attr>
        </node>
        <node name="9" path="/outInfo/9/">
            <attr key="n" type="int">9</attr>
        </node>
    </node>
</ek>
)";
    EXPECT_EQ(writer.getText(), expected);

    // The skip ends the test here, so it comes after the comparison with the golden text, which
    // needs no tool.
    if (!tool("xmllint")) {
        GTEST_SKIP() << "xmllint is not installed";
    }
    const ek::test::TemporaryDirectory directory("ek-stream-xml");
    const fs::path file = directory.path() / "description.xml";
    // The temporary stream is destroyed at the end of the statement, so the file is flushed and
    // closed before xmllint opens it.
    std::ofstream(file) << writer.getText();
    EXPECT_EQ(shell("xmllint --noout " + file.string()), 0);
}

} // namespace
