// Opening and indexing recordings: what is refused and with which text, rebuilding the table of a file that was never
// closed, the stream list made from the description, and the limits on decompressed sizes.

#include "playback_fixture.hpp"

#include "ek-processing/io/decompression.hpp"

#include <flatbuffers/flatbuffers.h>
#include <fmt/format.h>
#include <lz4frame.h>
#include <zstd.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <random>
#include <stdexcept>

namespace {

using ek::CompressionType;
using ek::FileDataTable;
using ek::InputDecoder;
using ek::InputInformation;
using ek::test::SyntheticRecording;

namespace fs = std::filesystem;

// Recordings are written to the fixture's directory, and parse() works against the player's node.
// Log lines and attributes gather there across calls within a test, so a test that counts warnings
// calls player.clearLogs() before the next parse.
class InputDecoderTest : public ek::test::PlaybackFixture {
protected:
    // Events on stream 0 ("events"), frames on stream 1 ("frames").
    SyntheticRecording recording(const CompressionType compression, const std::string &stem = "recording") {
        // The stem keeps recordings apart in the one directory: a test that needs a second
        // recording beside the first passes another stem. The ids 0 and 1 are the ones
        // addPackets() writes to.
        return SyntheticRecording(
            directory, stem, compression,
            {{0, "events", "EVTS", 640, 480, "Synthetic camera"}, {1, "frames", "FRME", 640, 480}});
    }

    // Three event packets and two frames.
    void addPackets(SyntheticRecording &file) {
        // The packets are stored as event, frame, event, frame, event, and tests index the table
        // by that order: entries 0, 2 and 4 are events, 1 and 3 frames. The event runs start at
        // 1'000'000, 1'020'000 and 1'040'000 with 100 events 100 apart, so the last event is at
        // 1'040'000 + 99 * 100 = 1'049'900.
        const ekType events = ek::test::systemType("EVTS");
        const ekType frames = ek::test::systemType("FRME");
        for (int64_t i = 0; i < 3; i++) {
            const ek::EventPacket packet = ek::test::eventRun(1'000'000 + i * 20'000, 100, 100);
            file.add(0, events, &packet);
            if (i < 2) {
                const ek::Frame frame = ek::test::makeFrame(1'005'000 + i * 20'000, static_cast<uint64_t>(i));
                file.add(1, frames, &frame);
            }
        }
    }

    InputInformation parse(const fs::path &path, const ek::InputChecks &checks = ek::test::defaultChecks()) {
        // The stream is closed when this returns, so the InputInformation handed back is used
        // without the file, and the next case can write a file of the same name.
        std::ifstream stream = InputDecoder::openFile(path.string());
        return InputDecoder::parseHeader(stream, player.node(), true, checks);
    }

    // The error text of opening and parsing the file; empty when it opens.
    std::string parseError(const fs::path &path, const ek::InputChecks &checks = ek::test::defaultChecks()) {
        // An empty result stands for success, so tests compare with "" to say that a file opens.
        // Only the text is kept, not the type of the exception.
        try {
            parse(path, checks);
        } catch (const std::exception &exception) {
            return exception.what();
        }
        return {};
    }

    fs::path writeFile(const std::string &name, const std::vector<uint8_t> &bytes) {
        // The name includes the extension because openFile() judges it. Tests that loop over cases
        // reuse one name and parse each file before writing the next.
        const fs::path path = directory / name;
        ek::test::writeBytes(path, bytes);
        return path;
    }

    static std::vector<uint8_t> headerBytes(const ek::IOHeader &header) {
        // The result is the start of a file up to its first packet: the version line, then the
        // header with its size prefix. Its size is therefore the offset where packets, or a table
        // in a file without packets, begin.
        std::vector<uint8_t> bytes(ek::AEDAT4_VERSION_LINE.begin(), ek::AEDAT4_VERSION_LINE.end());
        const flatbuffers::DetachedBuffer buffer = ek::packIOHeader(header);
        bytes.insert(bytes.end(), buffer.data(), buffer.data() + buffer.size());
        return bytes;
    }
};

TEST_F(InputDecoderTest, OpeningChecksPathAndExtension) {
    // An empty file opens: openFile() looks at the path and the extension, and the content is left
    // to parseHeader().
    const fs::path good = writeFile("a.aedat4", {});
    EXPECT_NO_THROW(InputDecoder::openFile(good.string()));

    // The empty path has an empty extension too, yet the expected text is about existence, so
    // existence is checked before the extension. The extension is compared with its case, which is
    // why '.AEDAT4' is refused.
    const std::vector<std::pair<std::string, std::string>> cases{
        {(directory / "missing.aedat4").string(), "File doesn't exist or cannot be accessed: no such file."},
        {directory.string(), "File doesn't exist or cannot be accessed: it is a directory, not a regular file."},
        {"", "File doesn't exist or cannot be accessed: no such file."},
        {writeFile("a.AEDAT4", {}).string(), "Unknown file extension '.AEDAT4'."},
        {writeFile("a.aedat", {}).string(), "Unknown file extension '.aedat'."},
        {writeFile("noextension", {}).string(), "Unknown file extension ''."},
    };
    for (const auto &[path, text] : cases) {
        try {
            InputDecoder::openFile(path);
            // ADD_FAILURE records the failure without throwing, so the catch below does not
            // swallow it. An exception of a type other than std::runtime_error leaves the test and
            // fails it.
            ADD_FAILURE() << path << " opened";
        } catch (const std::runtime_error &error) {
            EXPECT_EQ(error.what(), text) << path;
        }
    }
}

TEST_F(InputDecoderTest, DamagedFramingIsRefusedWithItsText) {
    // Uncompressed or not makes no difference to the bytes damaged here: they all lie in the
    // version line and the header, before the first packet.
    SyntheticRecording file = recording(CompressionType::NONE);
    addPackets(file);
    const std::vector<uint8_t> good = ek::test::readBytes(file.close());

    // Each case damages its own copy of the good file, so no damage carries over into the next
    // case.
    const auto mutated = [&good](const std::function<void(std::vector<uint8_t> &)> &change) {
        std::vector<uint8_t> bytes = good;
        change(bytes);
        return bytes;
    };
    // Copied with memcpy because the offset, 14 for the header's length, is not aligned for a
    // uint32_t. The value is written in the byte order of the host, which has to be little-endian
    // to match FlatBuffers.
    const auto setUint32 = [](std::vector<uint8_t> &bytes, size_t offset, uint32_t value) {
        std::memcpy(bytes.data() + offset, &value, sizeof(value));
    };

    struct Case {
        const char *name;
        std::vector<uint8_t> bytes;
        std::string error;
    };
    // The offsets follow the file's start: the version line takes bytes 0 to 13, the header's
    // length 14 to 17, its root offset 18 to 21 and its identifier 22 to 25. So 13 bytes are one
    // short of the version line, a length of 4 has no room for both root offset and identifier,
    // and a cut at 30 leaves 12 bytes of the header after its length.
    const std::vector<Case> cases{
        {"empty", {}, InputDecoder::VERSION_ERROR},
        {"shorter than the version line", {good.begin(), good.begin() + 13}, InputDecoder::VERSION_ERROR},
        {"older version", mutated([](auto &b) { b[11] = '3'; }), InputDecoder::VERSION_ERROR},
        {"version line only", {good.begin(), good.begin() + 14}, InputDecoder::HEADER_ERROR},
        {"header length beyond the file", mutated([&](auto &b) { setUint32(b, 14, 0x7FFFFFF0); }),
         InputDecoder::HEADER_ERROR},
        {"header length too small", mutated([&](auto &b) { setUint32(b, 14, 4); }), InputDecoder::HEADER_ERROR},
        {"header identifier", mutated([](auto &b) { b[22] = 'X'; }), InputDecoder::HEADER_ERROR},
        {"header cut short", {good.begin(), good.begin() + 30}, InputDecoder::HEADER_ERROR},
    };
    for (const Case &test : cases) {
        EXPECT_EQ(parseError(writeFile("case.aedat4", test.bytes)), test.error) << test.name;
    }
}

// A stored table that cannot be used (the file ends before it or inside it, it is damaged, something follows it, the
// header places it where it cannot be) leaves the packets intact: they are read as those of a file without a table,
// and one WARNING says why the table was not used.
TEST_F(InputDecoderTest, ATableThatCannotBeUsedGivesWayToThePacketsStored) {
    SyntheticRecording file = recording(CompressionType::LZ4);
    addPackets(file);
    // Taken from the writer rather than from the stored table, so it says what the packets are
    // whatever happens to the table's bytes.
    const FileDataTable written = file.entries();
    const fs::path path = file.close();
    const std::vector<uint8_t> good = ek::test::readBytes(path);
    const ek::test::RecordingLayout layout = ek::test::readRecording(path);
    const int64_t tableAt = layout.header.dataTablePosition;
    // The table is the last thing in the file, so it reaches from its position to the end.
    const auto tableSize = static_cast<int64_t>(good.size()) - tableAt;
    // 18 is the 14 bytes of the version line plus the 4 of the length prefix, which headerLength
    // does not count.
    const size_t packetsStart = 18 + layout.headerLength;

    const auto mutated = [&good](const std::function<void(std::vector<uint8_t> &)> &change) {
        std::vector<uint8_t> bytes = good;
        change(bytes);
        return bytes;
    };
    const auto cut = [&good](const int64_t length) {
        return std::vector<uint8_t>(good.begin(), good.begin() + static_cast<ptrdiff_t>(length));
    };
    // A second recording with its own stem and entries: without compression the packets have other
    // sizes and offsets, so its case cannot be compared with the entries of the LZ4 recording.
    SyntheticRecording uncompressed = recording(CompressionType::NONE, "uncompressed");
    addPackets(uncompressed);
    const FileDataTable uncompressedEntries = uncompressed.entries();
    const fs::path uncompressedPath = uncompressed.close();
    std::vector<uint8_t> uncompressedWithByteAfter = ek::test::readBytes(uncompressedPath);
    const int64_t uncompressedTableAt = ek::test::readRecording(uncompressedPath).header.dataTablePosition;
    // One byte too many is enough: the table is taken to fill the file from its position to the
    // end, and its size prefix then says one byte less than there is.
    uncompressedWithByteAfter.push_back(0);
    // Replaces only the header and keeps packets and table as they were. The entries' offsets
    // still hold because the new header is as long as the old one: the description and compression
    // are the same, and FlatBuffers stores the position in a fixed width.
    const auto withPosition = [&](const int64_t position) {
        std::vector<uint8_t> bytes = headerBytes({CompressionType::LZ4, position, layout.header.description});
        bytes.insert(bytes.end(), good.begin() + static_cast<ptrdiff_t>(packetsStart), good.end());
        return bytes;
    };
    struct Case {
        const char *name;
        std::vector<uint8_t> bytes;
        // Where the header places the table, and what the line says of it.
        int64_t position;
        // Compared as a beginning, so a reason may stop where the text of a library or the kind of
        // failure follows, as after "cannot be decompressed (".
        std::string reason;
        // The packets stored: those of the LZ4 recording but for the one case that says otherwise.
        const FileDataTable *stored{nullptr};
    };
    const int64_t end = static_cast<int64_t>(good.size());
    // The table of this recording is itself an LZ4 frame. Flipping its byte 0 therefore breaks the
    // frame's magic number, and byte 12 lies further inside the frame; the reasons expected for
    // both stop before they say which step failed. A table placed exactly at the end of the file
    // counts as one the file ends before, both for the file cut at tableAt and for the one
    // positioned at its end. The largest offset is there because adding a length to it would
    // overflow.
    const std::vector<Case> cases{
        {"cut before the table", cut(tableAt), tableAt,
         fmt::format("the file ends before it, at offset {:d}", tableAt)},
        {"cut after 1 byte of the table", cut(tableAt + 1), tableAt, "the file ends 1 bytes into it"},
        {"cut after 11 bytes of the table", cut(tableAt + 11), tableAt, "the file ends 11 bytes into it"},
        {"cut inside the table", cut(tableAt + tableSize / 2), tableAt,
         fmt::format("its {:d} bytes to the end of the file cannot be decompressed (", tableSize / 2)},
        {"cut one byte short", cut(tableAt + tableSize - 1), tableAt,
         fmt::format("its {:d} bytes to the end of the file cannot be decompressed (", tableSize - 1)},
        {"table identifier", mutated([&](auto &b) { b[static_cast<size_t>(tableAt) + 12] ^= 0x55; }), tableAt,
         fmt::format("its {:d} bytes to the end of the file ", tableSize)},
        {"table size prefix", mutated([&](auto &b) { b[static_cast<size_t>(tableAt)] ^= 1; }), tableAt,
         fmt::format("its {:d} bytes to the end of the file ", tableSize)},
        // An LZ4 frame ends where it says, an uncompressed table where the file does.
        {"bytes after an uncompressed table", uncompressedWithByteAfter, uncompressedTableAt,
         fmt::format("its {:d} bytes to the end of the file are no data table",
                     static_cast<int64_t>(uncompressedWithByteAfter.size()) - uncompressedTableAt),
         &uncompressedEntries},
        {"positioned at the end of the file", withPosition(end), end,
         fmt::format("the file ends before it, at offset {:d}", end)},
        {"positioned inside the header", withPosition(5), 5, "it would begin inside the file's header"},
        {"positioned at the start", withPosition(0), 0, "it would begin inside the file's header"},
        {"positioned beyond every offset", withPosition(std::numeric_limits<int64_t>::max()),
         std::numeric_limits<int64_t>::max(), fmt::format("the file ends before it, at offset {:d}", end)},
    };
    for (const Case &test : cases) {
        SCOPED_TRACE(test.name);
        player.clearLogs();
        InputInformation information;
        ASSERT_NO_THROW(information = parse(writeFile("case.aedat4", test.bytes)));
        // The same entries as the writer's, in the same order, although they were made by reading
        // the packets: neither the damage nor the way the table was rebuilt may show in the
        // result.
        EXPECT_EQ(information.dataTable, (test.stored != nullptr) ? *test.stored : written);
        const std::vector<std::string> warnings = player.messages(ek::logLevel::WARNING);
        // An ASSERT because front() of an empty vector is undefined. Only the first warning is
        // examined, so others may follow it.
        ASSERT_FALSE(warnings.empty());
        const std::string line = fmt::format("Data table at offset {:d} cannot be used: ", test.position);
        // The line names the position the header gives, not the place where the file ends; for the
        // largest offset the two differ widely.
        EXPECT_TRUE(warnings.front().starts_with(line + test.reason)) << warnings.front();
        EXPECT_TRUE(warnings.front().ends_with(". Its packets are read from the file instead, as for a file without "
                                               "one; this may take some time ..."))
            << warnings.front();
    }

    // Choosing the file only makes the outputs: the packets are read when it plays.
    const ek::InputChecks listening = [] {
        ek::InputChecks checks = ek::test::defaultChecks();
        // With mendTable off, an unusable table stays empty and nothing is read to replace it.
        checks.mendTable = false;
        return checks;
    }();
    player.clearLogs();
    InputInformation chosen;
    // Cut 5 bytes into the table, which with mendTable on would give the warning tested above.
    // Here it passes in silence, and the two streams still come from the description in the
    // header.
    ASSERT_NO_THROW(chosen = parse(writeFile("chosen.aedat4", cut(tableAt + 5)), listening));
    EXPECT_TRUE(chosen.dataTable.empty());
    EXPECT_EQ(chosen.streams.size(), 2U);
    EXPECT_TRUE(player.messages(ek::logLevel::WARNING).empty());
}

TEST_F(InputDecoderTest, DamagedEntriesAreLeftOut) {
    SyntheticRecording file = recording(CompressionType::LZ4);
    addPackets(file);
    const fs::path path = file.close();
    const ek::test::RecordingLayout layout = ek::test::readRecording(path);
    // 14 bytes of version line and 4 of length prefix come before the header's own bytes.
    const size_t packetsStart = 18 + layout.headerLength;

    const auto withPosition = [&](const int64_t position) {
        std::vector<uint8_t> bytes = headerBytes({CompressionType::LZ4, position, layout.header.description});
        bytes.insert(bytes.end(), layout.bytes.begin() + static_cast<ptrdiff_t>(packetsStart), layout.bytes.end());
        return writeFile("position.aedat4", bytes);
    };
    const auto tableAt = layout.header.dataTablePosition;
    // A check on the method itself: the header written anew with the true position gives a file
    // that opens, so the rewriting does no damage of its own.
    EXPECT_EQ(parseError(withPosition(tableAt)), "");

    // Entries that point outside the packets, repeat or overlap another are left out, the others kept, and the
    // packets no entry is left for are read from the file, with one warning that counts both.
    const FileDataTable entries = *layout.table;
    // The size counts the packet's data without the 8 bytes of packet header before it, as does
    // dataOffset, which points at the data.
    const int64_t firstSize = entries.front().header.Size();
    struct Damage {
        const char *name;
        std::function<void(FileDataTable &)> apply;
        // Counts entries dropped from the damaged table, while read below counts packets found in
        // the file. They differ when the dropped entry was surplus, since the packet then still
        // has its good entry.
        size_t skipped;
        // Packets read where no entry is left.
        size_t read;
    };
    // Five packets are stored. Spoiling the last entry drops one and leaves one packet to be read.
    // A thousand copies of the first make 1005 entries, of which 1000 are dropped and nothing need
    // be read. Putting the first in place of the second drops the copy and loses the frame stored
    // second, so one is read. With only the last entry left, nothing is wrong with the table
    // itself, so 0 are dropped and 4 read.
    const std::vector<Damage> damages{
        {"into the table", [&](auto &table) { table.back().dataOffset = tableAt; }, 1, 1},
        {"across the table", [&](auto &table) { table.back().dataOffset = tableAt - 4; }, 1, 1},
        {"into the header", [](auto &table) { table.back().dataOffset = 3; }, 1, 1},
        {"negative size", [&](auto &table) { table.back().header = ek::PacketHeader(0, -1); }, 1, 1},
        {"past the end", [&](auto &table) { table.back().header = ek::PacketHeader(0, 0x7FFFFFFF); }, 1, 1},
        {"far past the end", [](auto &table) { table.back().dataOffset = std::numeric_limits<int64_t>::max(); }, 1, 1},
        {"repeated", [](auto &table) { table.insert(table.end(), 1000, table.front()); }, 1000, 0},
        {"inside another",
         [&](auto &table) {
             // The good entry stays in front and a second one is added 4 bytes into the same
             // packet, so the overlap must cost the added entry and not the original.
             table.push_back(table.front());
             table.back().dataOffset += 4;
         },
         1, 0},
        {"the same packet, longer",
         [&](auto &table) {
             // Same offset as the good entry but 4 bytes longer than the packet stored there, so
             // the two overlap and only the one that agrees with the packet may stay.
             table.push_back(table.front());
             table.back().header = ek::PacketHeader(0, static_cast<int32_t>(firstSize + 4));
         },
         1, 0},
        {"the first packet in place of the second", [](auto &table) { table[1] = table[0]; }, 1, 1},
        {"a shorter packet", [](auto &table) { table[2].header = ek::PacketHeader(0, table[2].header.Size() - 3); }, 1,
         1},
        {"a longer packet", [](auto &table) { table[2].header = ek::PacketHeader(0, table[2].header.Size() + 3); }, 1,
         1},
        {"none but the last", [](auto &table) { table.erase(table.begin(), table.end() - 1); }, 0, 4},
    };
    for (const Damage &damage : damages) {
        SCOPED_TRACE(damage.name);
        // Each damage gets its own file, named after it, because a recording is written and closed
        // once per case.
        SyntheticRecording damaged = recording(CompressionType::LZ4, std::string("damaged ") + damage.name);
        addPackets(damaged);
        // These entries come from the first recording. They fit this one because the same packets
        // with the same compression land at the same offsets, which the comparison with entries
        // below also relies on.
        FileDataTable table = entries;
        damage.apply(table);
        player.clearLogs();
        InputInformation information;
        ASSERT_NO_THROW(information = parse(damaged.closeWithTable(table)));
        // Every stored packet once, with the entry the writer made of it.
        EXPECT_EQ(information.dataTable, entries);
        // Built the way the decoder words it: each sentence appears only when its count is above
        // zero, so "none but the last" expects the second sentence alone.
        std::string line = "Data table:";
        if (damage.skipped > 0) {
            // The total is the size of the damaged table, extra entries included: "1000 of its
            // 1005 entries" for the repeated one.
            line += fmt::format(" {:d} of its {:d} entries repeat or overlap other entries, point outside the packets "
                                "or disagree with the packet stored there, skipped.",
                                damage.skipped, table.size());
        }
        if (damage.read > 0) {
            line += fmt::format(" {:d} packet(s) stored where no entry is left were read from the file.", damage.read);
        }
        // The whole list is compared, so a second warning, such as one per bad entry, fails the
        // test as well.
        EXPECT_EQ(player.messages(ek::logLevel::WARNING), (std::vector<std::string>{line}));
    }
}

TEST_F(InputDecoderTest, UnknownCompressionCodesAreRefused) {
    const std::string description = SyntheticRecording::describe({{0, "events", "EVTS"}}, CompressionType::NONE);
    // Positioned right after the header, with room for a table: only the code is wrong.
    const auto tablePosition = static_cast<int64_t>(headerBytes({CompressionType::NONE, 0, description}).size());
    std::vector<uint8_t> withTable = headerBytes({static_cast<CompressionType>(7), tablePosition, description});
    // 16 zero bytes stand where the table would be, so the file does not end before it, which
    // would be another failure.
    withTable.resize(withTable.size() + 16);
    // Unlike a damaged table, an unknown code does not lead to the packets being read instead: the
    // file is refused.
    EXPECT_EQ(parseError(writeFile("table.aedat4", withTable)), InputDecoder::DATA_TABLE_ERROR);
    // Position -1 says there is no table, so the refusal comes with the header's text rather than
    // the table's.
    EXPECT_EQ(parseError(writeFile("scan.aedat4", headerBytes({static_cast<CompressionType>(-1), -1, description}))),
              InputDecoder::HEADER_ERROR);
}

TEST_F(InputDecoderTest, HeaderWithoutFieldsOpensAsAnUncompressedFileWithoutStreams) {
    // A FlatBuffers table may leave out its fields, and a reader then gets their defaults. This
    // header is well framed, with size prefix and identifier, but holds nothing else.
    flatbuffers::FlatBufferBuilder builder;
    ek::IOHeaderFlatbufferBuilder table(builder);
    builder.FinishSizePrefixed(table.Finish(), ek::IOHeaderFlatbufferIdentifier());
    std::vector<uint8_t> bytes(ek::AEDAT4_VERSION_LINE.begin(), ek::AEDAT4_VERSION_LINE.end());
    bytes.insert(bytes.end(), builder.GetBufferPointer(), builder.GetBufferPointer() + builder.GetSize());
    const fs::path path = writeFile("bare.aedat4", bytes);

    const InputInformation information = parse(path);
    EXPECT_EQ(information.compression, CompressionType::NONE);
    // -1 is what a file without a table has, the same value as in a recording that was never
    // closed.
    EXPECT_EQ(information.dataTablePosition, -1);
    EXPECT_EQ(information.fileSize, static_cast<int64_t>(bytes.size()));
    EXPECT_TRUE(information.dataTable.empty());
    EXPECT_TRUE(information.streams.empty());
    EXPECT_FALSE(information.hasTimedData);
    // With no timestamps there is no end to measure, so the difference is the largest value
    // instead of 0, which would leave nothing of the range.
    EXPECT_EQ(information.timeDifference, std::numeric_limits<int64_t>::max());
    EXPECT_TRUE(player.contains(ek::logLevel::WARNING, "Data table not present, possibly corrupt file."));
    EXPECT_EQ(player.node().get<ek::Config::LONG>("fileSize"), static_cast<int64_t>(bytes.size()));
}

TEST_F(InputDecoderTest, TimeRangeSeekAttributesAndTablesWithoutTimestamps) {
    SyntheticRecording file = recording(CompressionType::ZSTD);
    addPackets(file);
    // Lowest is the first event at 1'000'000 and highest the last one at 1'049'900, so the
    // difference is 49'900. The seek attributes count from the start of the recording, which is
    // why seekEnd ends at 49'900 and not at 1'049'900.
    const InputInformation information = parse(file.close());
    EXPECT_TRUE(information.hasTimedData);
    EXPECT_EQ(information.timeLowest, 1'000'000);
    EXPECT_EQ(information.timeShift, 1'000'000);
    EXPECT_EQ(information.timeHighest, 1'049'900);
    EXPECT_EQ(information.timeDifference, 49'900);
    EXPECT_EQ(information.dataTable.size(), 5U);
    EXPECT_EQ(player.node().getRanges<ek::Config::LONG>("seekEnd").max, 49'900);
    EXPECT_EQ(player.node().get<ek::Config::LONG>("seekEnd"), 49'900);

    // Only empty packets: nothing to play, and no inverted range for the position attributes.
    SyntheticRecording empty = recording(CompressionType::NONE, "empty");
    // An event packet without events still gets an entry when the writer adds it, so the table has
    // one row but no time in it.
    const ek::EventPacket nothing;
    empty.add(0, ek::test::systemType("EVTS"), &nothing);
    const InputInformation untimed = parse(empty.close());
    EXPECT_EQ(untimed.dataTable.size(), 1U);
    EXPECT_FALSE(untimed.hasTimedData);
    // Both recordings are parsed against the same node, so the limit of 49'900 from the first must
    // be replaced and not kept.
    EXPECT_EQ(player.node().getRanges<ek::Config::LONG>("seek").max, std::numeric_limits<int64_t>::max());
}

class RebuildTest : public InputDecoderTest, public ::testing::WithParamInterface<CompressionType> {};

TEST_P(RebuildTest, UnclosedFileKeepsEveryCompletePacket) {
    SyntheticRecording file = recording(GetParam());
    addPackets(file);
    // Taken before the raw packets and the last two event packets are added, so it holds the five
    // good entries only.
    const FileDataTable written = file.entries();

    // What the table leaves out: an empty packet, a packet of a type nobody knows, bytes that decode to nothing.
    file.addRaw(ek::PacketHeader(0, 0), {});
    // Framed as a proper size-prefixed buffer so that only its type is at fault: the prefix 28 is
    // the 32 bytes less its own 4, the root offset 12 counts from byte 4, and the identifier is at
    // byte 8.
    std::vector<uint8_t> unknownType(32, 0);
    const uint32_t prefix = 28;
    const uint32_t root = 12;
    std::memcpy(unknownType.data(), &prefix, 4);
    std::memcpy(unknownType.data() + 4, &root, 4);
    std::memcpy(unknownType.data() + 8, "ZZZZ", 4);
    // These bytes are not compressed, so in a compressed file they would fail to decompress before
    // their identifier is reached. That case is covered by the garbage below.
    if (GetParam() == CompressionType::NONE) {
        file.addRaw(ek::PacketHeader(0, static_cast<int32_t>(unknownType.size())), unknownType);
    }
    // Bytes of 0xA5 begin neither an LZ4 nor a zstd frame, and read as a size prefix they announce
    // far more than 40 bytes.
    const std::vector<uint8_t> garbage(40, 0xA5);
    file.addRaw(ek::PacketHeader(0, static_cast<int32_t>(garbage.size())), garbage);

    // The last complete packet counts, one cut short by the crash does not.
    const ek::EventPacket last = ek::test::eventRun(1'100'000, 50);
    file.add(0, ek::test::systemType("EVTS"), &last);
    // The packet after the garbage belongs to the result, so the scan has to step over what it
    // cannot decode, using the size in the packet header, and carry on.
    FileDataTable expected = written;
    expected.push_back(file.entries().back());
    const ek::EventPacket cut = ek::test::eventRun(1'200'000, 50);
    file.add(0, ek::test::systemType("EVTS"), &cut);
    // The packet header before the data is 8 bytes, 4 for the stream and 4 for the size, so this
    // is where the cut packet begins.
    const int64_t cutStart = file.entries().back().dataOffset - 8;
    // Closed without a table, as a recording is left by a crash.
    const fs::path path = file.close(false);
    // Keeps the 8 bytes of packet header and 10 of the data. The size in the header then promises
    // more than is stored, which is the message expected below.
    fs::resize_file(path, static_cast<uintmax_t>(cutStart + 8 + 10));

    const InputInformation information = parse(path);
    EXPECT_EQ(information.dataTablePosition, -1);
    EXPECT_EQ(information.dataTable, expected);
    // The last complete run has 50 events 1 apart, so it ends at 1'100'000 + 49. The cut run
    // starting at 1'200'000 must not stretch the range.
    EXPECT_EQ(information.timeHighest, 1'100'049);
    ASSERT_EQ(information.streams.size(), 2U);
    EXPECT_TRUE(player.contains(ek::logLevel::WARNING, "Will rebuild a temporary data table"));

    EXPECT_TRUE(player.contains(ek::logLevel::WARNING,
                                fmt::format("Packet at offset {:d} of stream 0 is cut short by the end of the file: 10 "
                                            "of its {:d} bytes are stored",
                                            cutStart, file.entries().back().header.Size())));

    // A negative size ends the scan, with the bytes it leaves unread; what came before stays.
    std::vector<uint8_t> bytes = ek::test::readBytes(path);
    const int32_t negative = -5;
    // The size is the second half of the packet header, 4 bytes after its start. Stepping on by a
    // negative size would move the scan backwards, so it stops there, with 8 + 10 = 18 bytes left.
    std::memcpy(bytes.data() + cutStart + 4, &negative, 4);
    player.clearLogs();
    const InputInformation stopped = parse(writeFile("negative.aedat4", bytes));
    EXPECT_EQ(stopped.dataTable, expected);
    EXPECT_TRUE(player.contains(ek::logLevel::WARNING,
                                fmt::format("Rebuilt data table: the 18 bytes from offset {:d} to the end of the file "
                                            "hold no packet that can be read.",
                                            cutStart)));
}

INSTANTIATE_TEST_SUITE_P(Compressions, RebuildTest,
                         ::testing::Values(CompressionType::NONE, CompressionType::LZ4, CompressionType::ZSTD_HIGH));

TEST_F(InputDecoderTest, StreamsComeFromValidDescriptionNodesWithUniqueNames) {
    // Besides the good nodes, each has one fault: a leading zero, a name that would climb out of
    // the outputs node, the placeholder type, an unknown type, an identifier of five characters, a
    // typeDescription that is an int, an id too large for int32_t and one that is no number. The
    // names "events", "events" and "events_1" are chosen to collide.
    const std::string description = R"(<ek version="2.0">
    <node name="outInfo" path="/mainloop/rec/outInfo/">
        <node name="0" path="/mainloop/rec/outInfo/0/">
            <attr key="originalOutputName" type="string">events</attr>
            <attr key="typeIdentifier" type="string">EVTS</attr>
            <attr key="compression" type="string">NONE</attr>
            <node name="info" path="/mainloop/rec/outInfo/0/info/">
                <attr key="sizeX" type="int">346</attr>
                <attr key="source" type="string">TARIN346 SN: 00012345, USB 3</attr>
            </node>
        </node>
        <node name="06" path="/mainloop/rec/outInfo/06/">
            <attr key="originalOutputName" type="string">leading</attr>
            <attr key="typeIdentifier" type="string">EVTS</attr>
        </node>
        <node name="1" path="/mainloop/rec/outInfo/1/">
            <attr key="originalOutputName" type="string">events</attr>
            <attr key="typeIdentifier" type="string">EVTS</attr>
        </node>
        <node name="2" path="/mainloop/rec/outInfo/2/">
            <attr key="originalOutputName" type="string">../../system</attr>
            <attr key="typeIdentifier" type="string">EVTS</attr>
        </node>
        <node name="3" path="/mainloop/rec/outInfo/3/">
            <attr key="originalOutputName" type="string">placeholder</attr>
            <attr key="typeIdentifier" type="string">NULL</attr>
        </node>
        <node name="4" path="/mainloop/rec/outInfo/4/">
            <attr key="originalOutputName" type="string">unknown</attr>
            <attr key="typeIdentifier" type="string">QQQQ</attr>
        </node>
        <node name="5" path="/mainloop/rec/outInfo/5/">
            <attr key="originalOutputName" type="string">long</attr>
            <attr key="typeIdentifier" type="string">EVTS2</attr>
        </node>
        <node name="7" path="/mainloop/rec/outInfo/7/">
            <attr key="originalOutputName" type="string">events_1</attr>
            <attr key="typeIdentifier" type="string">EVTS</attr>
        </node>
        <node name="8" path="/mainloop/rec/outInfo/8/">
            <attr key="originalOutputName" type="string">frames</attr>
            <attr key="typeIdentifier" type="string">FRME</attr>
            <attr key="typeDescription" type="int">5</attr>
        </node>
        <node name="9999999999" path="/mainloop/rec/outInfo/9999999999/">
            <attr key="originalOutputName" type="string">big</attr>
            <attr key="typeIdentifier" type="string">EVTS</attr>
        </node>
        <node name="abc" path="/mainloop/rec/outInfo/abc/">
            <attr key="originalOutputName" type="string">named</attr>
            <attr key="typeIdentifier" type="string">EVTS</attr>
        </node>
    </node>
</ek>
)";
    const fs::path path = writeFile("streams.aedat4", headerBytes({CompressionType::NONE, -1, description}));

    InputInformation information = parse(path);
    std::vector<std::tuple<int32_t, std::string, std::string>> streams;
    for (const ek::StreamInformation &stream : information.streams) {
        streams.emplace_back(stream.id, stream.name, stream.typeIdentifier);
        // The type is still the placeholder after parsing; what the description says is carried by
        // typeIdentifier.
        EXPECT_STREQ(stream.type.identifier, "NULL");
    }
    // Names are given in order of the nodes. Stream 1 wants "events", which is taken, and becomes
    // "events_1"; stream 7 wants that name, now taken too, and becomes "events_1_1".
    EXPECT_EQ(streams, (std::vector<std::tuple<int32_t, std::string, std::string>>{
                           {0, "events", "EVTS"}, {1, "events_1", "EVTS"}, {7, "events_1_1", "EVTS"}}));
    for (const char *skipped :
         {"Stream '06'", "Stream '2'", "Stream '5'", "Stream '8'", "Stream '9999999999'", "Stream 'abc'"}) {
        EXPECT_TRUE(player.contains(ek::logLevel::ERROR, skipped)) << skipped;
    }
    // An unknown type is a warning where a malformed node is an error, and the placeholder type is
    // passed over without an error.
    EXPECT_TRUE(player.contains(ek::logLevel::WARNING, "Stream '4': type 'QQQQ' is not known"));
    EXPECT_FALSE(player.contains(ek::logLevel::ERROR, "Stream '3'"));

    // Without type checks the unknown type is a stream like any other.
    std::ifstream stream = InputDecoder::openFile(path.string());
    // An empty node is enough when types are not checked. Streams 0, 1, 4 and 7 remain: the
    // malformed nodes and the placeholder are left out with or without the check.
    const InputInformation unchecked = InputDecoder::parseHeader(stream, {}, false, ek::test::defaultChecks());
    EXPECT_EQ(unchecked.streams.size(), 4U);

    // Publishing copies the recorded attributes, replacing a stale one of another type, and rewrites the origin.
    const ek::Config::Node events = player.node().getRelativeNode("outputs/events/");
    // The recorded compression is a string while this one is an int, so the old attribute has to
    // give way before the recorded one can be read under that name.
    events.create<ek::Config::INT>("compression", 3, {0, 10}, ek::Config::NORMAL, "Left by an earlier file.");
    InputDecoder::publishStreams(information, player.node());
    EXPECT_EQ(events.get<ek::Config::STRING>("compression"), "NONE");
    EXPECT_EQ(events.get<ek::Config::STRING>("originalOutputName"), "events");
    EXPECT_EQ(events.getRelativeNode("info/").get<ek::Config::INT>("sizeX"), 346);
    EXPECT_EQ(events.getRelativeNode("info/").get<ek::Config::STRING>("source"), "TARIN346_00012345");
    EXPECT_TRUE(player.node().existsRelativeNode("outputs/events_1_1/"));
    // Publishing uses up the description, which is why information is not const here. Anything
    // that needs the description must come before this call.
    EXPECT_FALSE(information.description);
}

TEST(SourceAttribute, SerialNumberFormsTheOrigin) {
    const ek::Config::Node node = ek::Config::GLOBAL.getNode("/playbackTests/source/");
    // The text before " SN: " and the serial number are joined by an underscore, and what follows
    // the comma is dropped. Without a serial number the text stays as it is, also when empty.
    const std::vector<std::pair<std::string, std::string>> cases{
        {"TARIN346 SN: 00012345, USB 3", "TARIN346_00012345"},
        {"QUARL SN: 77", "QUARL_77"},
        {"Synthetic camera", "Synthetic camera"},
        {"", ""},
    };
    for (const auto &[recorded, shown] : cases) {
        // Each case starts without attributes, so create() sets the recorded text instead of
        // meeting the result of the case before.
        node.removeAllAttributes();
        node.create<ek::Config::STRING>("source", recorded, {0, 100}, ek::Config::READ_ONLY, "Origin.");
        InputDecoder::rewriteSourceAttribute(node);
        EXPECT_EQ(node.get<ek::Config::STRING>("source"), shown);
    }
    // The node is in the global tree, which outlives this test, so it is removed for the tests
    // that follow in the same process.
    node.removeNode();
}

TEST(Decompression, SizesAboveTheLimitAreRefusedBeforeTheyAreProduced) {
    // A megabyte of zeros compresses to very little, so the size of the input gives no hint of the
    // output, and only the limit can stop it.
    const std::vector<uint8_t> zeros(1 << 20, 0);
    ek::ByteBuffer output;

    std::vector<uint8_t> zstdFrame(ZSTD_compressBound(zeros.size()));
    // The buffer is made for the worst case and then cut to the size actually written, since the
    // exact length is passed on as the frame's.
    zstdFrame.resize(ZSTD_compress(zstdFrame.data(), zstdFrame.size(), zeros.data(), zeros.size(), 3));
    const auto zstd = ek::zstdInitDecompressionContext();
    EXPECT_THROW(ek::decompressZstd(zstdFrame.data(), zstdFrame.size(), output, zstd.get(), 65536), std::runtime_error);
    // The capacity shows that the room for the megabyte was never made, which the exception alone
    // would not prove.
    EXPECT_LT(output.capacity(), zeros.size());
    // The limit is inclusive: exactly 1 << 20 bytes are allowed.
    ek::decompressZstd(zstdFrame.data(), zstdFrame.size(), output, zstd.get(), 1 << 20);
    EXPECT_EQ(output.size(), zeros.size());

    LZ4F_preferences_t preferences = ek::lz4CompressionPreferences;
    std::vector<uint8_t> lz4Frame(LZ4F_compressFrameBound(zeros.size(), &preferences));
    lz4Frame.resize(LZ4F_compressFrame(lz4Frame.data(), lz4Frame.size(), zeros.data(), zeros.size(), &preferences));
    const auto lz4 = ek::lz4InitDecompressionContext();
    // The zstd part left a megabyte of capacity behind, so the LZ4 part needs a new buffer for its
    // capacity check to mean anything.
    output = ek::ByteBuffer();
    try {
        ek::decompressLZ4(lz4Frame.data(), lz4Frame.size(), output, lz4.get(), 65536);
        ADD_FAILURE() << "no limit";
    } catch (const std::runtime_error &error) {
        EXPECT_EQ(std::string(error.what()).rfind("LZ4 decompression error: ", 0), 0U) << error.what();
    }
    EXPECT_LE(output.capacity(), 65536U);

    // A frame cut short is an error too, and the reset context decodes the next frame.
    LZ4F_resetDecompressionContext(lz4.get());
    // Without its last 3 bytes the frame never reaches its end, which has to be noticed even if
    // the data came out before that.
    EXPECT_THROW(ek::decompressLZ4(lz4Frame.data(), lz4Frame.size() - 3, output, lz4.get()), std::runtime_error);
    LZ4F_resetDecompressionContext(lz4.get());
    ek::decompressLZ4(lz4Frame.data(), lz4Frame.size(), output, lz4.get());
    EXPECT_TRUE(std::equal(output.begin(), output.end(), zeros.begin(), zeros.end()));
}

// An AEDAT 4 frame holds one size-prefixed buffer: the room its prefix announces is made at once (a data table of
// millions of entries is not moved from buffer to buffer as it grows), and a prefix that says more or less than the
// frame holds changes nothing of what comes out.
TEST(Decompression, AFrameTakesTheRoomItsSizePrefixAnnounces) {
    // A fixed seed gives the same bytes on each run. Random bytes hardly compress, so the frame is
    // about as large as its content and cannot be decoded in one small step.
    std::mt19937 random(11);
    std::vector<uint8_t> buffer(3 * 1024 * 1024 + 17);
    for (uint8_t &byte : buffer) {
        byte = static_cast<uint8_t>(random());
    }
    const auto lz4 = ek::lz4InitDecompressionContext();
    const auto frameOf = [](const std::vector<uint8_t> &bytes) {
        LZ4F_preferences_t preferences = ek::lz4CompressionPreferences;
        std::vector<uint8_t> frame(LZ4F_compressFrameBound(bytes.size(), &preferences));
        frame.resize(LZ4F_compressFrame(frame.data(), frame.size(), bytes.data(), bytes.size(), &preferences));
        return frame;
    };
    const auto size = static_cast<uint32_t>(buffer.size());
    // The prefix does not count its own 4 bytes, so size - 4 is the true one. The others announce
    // 70'000 too few, 100'000 too many, the largest value, to which adding 4 in 32 bits would wrap
    // to 3, and nothing at all.
    for (const uint32_t prefix : {size - 4, size - 4 - 70'000, size - 4 + 100'000, 0xFFFF'FFFFU, 0U}) {
        SCOPED_TRACE(prefix);
        // The prefix is part of the content that is compressed and compared, so it must come out
        // as written even when it is wrong.
        std::memcpy(buffer.data(), &prefix, sizeof(prefix));
        const std::vector<uint8_t> frame = frameOf(buffer);
        ek::ByteBuffer output;
        ek::decompressLZ4(frame.data(), frame.size(), output, lz4.get());
        EXPECT_TRUE(std::equal(output.begin(), output.end(), buffer.begin(), buffer.end()));
        // Only the true prefix fixes the capacity: exactly the buffer's size, with no spare room
        // from growing.
        if (prefix == size - 4) {
            EXPECT_EQ(output.capacity(), buffer.size());
        }
        // A buffer used before, smaller or larger.
        ek::ByteBuffer used(output.size() / 3);
        // A buffer with content must be overwritten and resized, not appended to. The first call
        // starts with a third of the size, the second with the full size.
        ek::decompressLZ4(frame.data(), frame.size(), used, lz4.get());
        EXPECT_TRUE(std::equal(used.begin(), used.end(), buffer.begin(), buffer.end()));
        // The limit equals what the frame really holds, so a prefix that announces more than the
        // limit must not cause a refusal by itself.
        ek::decompressLZ4(frame.data(), frame.size(), used, lz4.get(), static_cast<int64_t>(buffer.size()));
        EXPECT_TRUE(std::equal(used.begin(), used.end(), buffer.begin(), buffer.end()));
    }
}

TEST_F(InputDecoderTest, PacketAndTableSizeLimitsAreOptions) {
    SyntheticRecording file = recording(CompressionType::ZSTD);
    addPackets(file);
    const fs::path path = file.close();

    ek::InputChecks checks = ek::test::defaultChecks();
    checks.maxDataTableSize = 16;
    // A table above the limit is an error that keeps the file from opening; it is not replaced by
    // reading the packets as a damaged one is.
    EXPECT_NE(parseError(path, checks).find("larger than allowed"), std::string::npos);

    // Rebuilding with a packet limit below the frames' size leaves the frames out.
    SyntheticRecording open = recording(CompressionType::ZSTD, "open");
    addPackets(open);
    checks = ek::test::defaultChecks();
    // Between the sizes of the two kinds of packet: the 3 event packets fit, the 2 frames do not,
    // and leaving those out does not stop the scan.
    checks.maxPacketSize = 2000;
    const InputInformation information = parse(open.close(false), checks);
    EXPECT_EQ(information.dataTable.size(), 3U);
    for (const ek::FileDataDefinition &entry : information.dataTable) {
        EXPECT_EQ(entry.header.StreamID(), 0);
    }
}

} // namespace

// Falling behind is a run of slow windows after the first of a stretch of playback: a slow start, a hold-up or a slow
// window after a seek is not, and the report comes once until a window keeps up. A window keeps up when its work and
// the time since the pacing of the window before it ended took less than the delay: windows whose work is quick while
// the time between them is not have not caught up.
TEST(PlaybackPacer, ReportsOnlySustainedLag) {
    // Microseconds, as the loop below turns them into durations. SLOW is two and a half times the
    // delay, so one such window is late however the pacing went.
    constexpr int64_t DELAY = 10'000;
    constexpr int64_t QUICK = 100;
    constexpr int64_t SLOW = 25'000;
    struct Window {
        int64_t work;
        bool continues;
        // From the end of the pacing after the window before it to the start of this one's work.
        int64_t gap{0};
    };
    struct Case {
        const char *name;
        int64_t delay;
        std::vector<Window> windows;
        // Windows that report.
        std::vector<size_t> reported;
    };
    // The third slow window in a row reports, not counting the first of a stretch, so {QUICK,
    // SLOW, SLOW, SLOW} reports at index 3 and stays silent until a window keeps up. In "a seek
    // starts over" two slow windows come before the seek and two after it, and neither run reaches
    // three. In "quick work, slow cycles" a window takes 170 + 2 = 172 µs against a delay of 3, so
    // it is slow although its work is not.
    const std::vector<Case> cases{
        {"slow first window", DELAY, {{SLOW * 10, false}, {QUICK, true}, {QUICK, true}, {QUICK, true}}, {}},
        {"hold-ups",
         DELAY,
         {{QUICK, false}, {SLOW, true}, {SLOW, true}, {QUICK, true}, {SLOW, true}, {QUICK, true}},
         {}},
        {"sustained",
         DELAY,
         {{QUICK, false}, {SLOW, true}, {SLOW, true}, {SLOW, true}, {SLOW, true}, {SLOW, true}},
         {3}},
        {"sustained from the start", DELAY, {{SLOW, false}, {SLOW, true}, {SLOW, true}, {SLOW, true}}, {3}},
        {"again after keeping up",
         DELAY,
         {{QUICK, false},
          {SLOW, true},
          {SLOW, true},
          {SLOW, true},
          {QUICK, true},
          {SLOW, true},
          {SLOW, true},
          {SLOW, true}},
         {3, 7}},
        {"a seek starts over", DELAY, {{SLOW, true}, {SLOW, true}, {SLOW, false}, {SLOW, true}, {SLOW, true}}, {}},
        {"exactly the delay is slow", DELAY, {{DELAY, false}, {DELAY, true}, {DELAY, true}, {DELAY, true}}, {3}},
        {"no delay asked for", 0, {{QUICK, false}, {QUICK, true}, {QUICK, true}, {QUICK, true}, {QUICK, true}}, {}},
        // Windows of a microsecond paced 3 µs apart: each window's work is quick, the time between them is not.
        {"quick work, slow cycles",
         3,
         {{2, false}, {2, true, 170}, {1, true, 170}, {2, true, 170}, {2, true, 170}, {1, true, 170}, {2, true, 170}},
         {3}},
        {"quick work, slow cycles now and then",
         3,
         {{2, false},
          {2, true, 170},
          {1, true, 170},
          {2, true, 170},
          {1, true, 0},
          {2, true, 170},
          {2, true, 170},
          {2, true, 170}},
         {3, 7}},
        // After a start or a seek the time before the window is not its own.
        {"a gap before a new stretch", DELAY, {{QUICK, false, SLOW}, {QUICK, true}, {QUICK, false, SLOW}}, {}},
    };
    for (const Case &test : cases) {
        SCOPED_TRACE(test.name);
        // A new pacer for each case, because it carries the run of slow windows and the end of the
        // last pacing from call to call.
        ek::PlaybackPacer pacer;
        std::vector<size_t> reported;
        // Time is computed and never waited for, so the results do not depend on how busy the
        // machine is.
        auto now = ek::PlaybackPacer::Clock::time_point{} + std::chrono::hours(1);
        for (size_t i = 0; i < test.windows.size(); i++) {
            const Window &window = test.windows[i];
            const auto start = now + std::chrono::microseconds(window.gap);
            const auto end = start + std::chrono::microseconds(window.work);
            // Called before paced(), as the gap is measured from the pacing that ended before this
            // window's work began.
            if (pacer.windowTook(start, end, test.delay, window.continues)) {
                reported.push_back(i);
            }
            // The pacing sleeps the rest of the delay from the window's start.
            now = std::max(end, start + std::chrono::microseconds(test.delay));
            pacer.paced(now);
        }
        EXPECT_EQ(reported, test.reported);
    }
}
