// The packet cache: which packets a window selects (overlap, stream, file order), and how long decoded bytes stay.

#include "ek-processing/io/file_buffer.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

namespace {

using ek::ByteBuffer;
using ek::FileBuffer;
using ek::FileDataDefinition;
using ek::FileDataTable;
using ek::PacketBuffer;

FileDataDefinition entry(const int64_t offset, const int32_t stream, const int64_t start, const int64_t end) {
    return {offset, ek::PacketHeader(stream, 100), (start == -1) ? 0 : 10, start, end};
}

std::vector<int64_t> selectedOffsets(FileBuffer &buffer, const int64_t start, const int64_t end, const int32_t stream) {
    buffer.updatePacketsTimeRange(start, end, stream);
    std::vector<int64_t> offsets;
    for (const PacketBuffer &packet : buffer.getInRange()) {
        offsets.push_back(packet.DataOffset);
    }
    return offsets;
}

ByteBuffer bytes(const uint8_t value) {
    return ByteBuffer(16, value);
}

// Plays the decoder's part for one window of one stream: every selected packet not yet cached is "read" and added.
int readUncached(FileBuffer &buffer, const int64_t start, const int64_t end, const int32_t stream) {
    buffer.updatePacketsTimeRange(start, end, stream);
    int reads = 0;
    for (const PacketBuffer &packet : buffer.getInRange()) {
        if (buffer.getCached(packet) == nullptr) {
            buffer.addToCache(packet, bytes(static_cast<uint8_t>(packet.index)));
            reads++;
        }
    }
    return reads;
}

TEST(FileBuffer, SelectsOverlappingPacketsOfTheStreamInFileOrderWithInclusiveBounds) {
    // Stream 0 out of time order in the file (a producer's reset), stream 1 interleaved, one empty packet.
    const FileDataTable table{
        entry(100, 0, 20'000, 29'999), entry(200, 1, 0, 50'000),      entry(300, 0, 0, 9'999),
        entry(400, 0, -1, -1),         entry(500, 0, 10'000, 10'000), entry(600, 0, 5'000, 25'000),
    };
    FileBuffer buffer(table);

    EXPECT_EQ(selectedOffsets(buffer, 0, 9'999, 0), (std::vector<int64_t>{300, 600}));
    EXPECT_EQ(selectedOffsets(buffer, 10'000, 19'999, 0), (std::vector<int64_t>{500, 600}));
    EXPECT_EQ(selectedOffsets(buffer, 20'000, 29'999, 0), (std::vector<int64_t>{100, 600}));
    EXPECT_EQ(selectedOffsets(buffer, 9'999, 10'000, 0), (std::vector<int64_t>{300, 500, 600}));
    EXPECT_EQ(selectedOffsets(buffer, 30'000, 39'999, 0), (std::vector<int64_t>{}));
    EXPECT_EQ(selectedOffsets(buffer, 30'000, 39'999, 1), (std::vector<int64_t>{200}));
    EXPECT_EQ(selectedOffsets(buffer, 0, 100'000, 7), (std::vector<int64_t>{}));
    // Negative windows never pick the untimed packet either.
    EXPECT_EQ(selectedOffsets(buffer, -10, -1, 0), (std::vector<int64_t>{}));

    buffer.updatePacketsTimeRange(0, 9'999, 0);
    EXPECT_FALSE(buffer.getPackets()[2].released);
    EXPECT_TRUE(buffer.getPackets()[3].released);
}

TEST(FileBuffer, PacketSpanningTenWindowsIsReadOnceAndEvictedAfterwards) {
    FileBuffer buffer(FileDataTable{entry(100, 0, 0, 99'999), entry(200, 0, 100'000, 100'500)});

    int reads = 0;
    for (int64_t window = 0; window < 10; window++) {
        reads += readUncached(buffer, window * 10'000, window * 10'000 + 9'999, 0);
        ASSERT_EQ(buffer.getInRange().size(), 1U);
        EXPECT_EQ(buffer.getInRange()[0].get().DataOffset, 100);
    }
    EXPECT_EQ(reads, 1);
    EXPECT_NE(buffer.getCached(buffer.getPackets()[0]), nullptr);

    readUncached(buffer, 100'000, 109'999, 0);
    EXPECT_TRUE(buffer.getPackets()[0].released);
    EXPECT_EQ(buffer.cacheSize(), 1U);
    EXPECT_EQ(buffer.getCached(buffer.getPackets()[0]), nullptr);
    ASSERT_NE(buffer.getCached(buffer.getPackets()[1]), nullptr);
}

TEST(FileBuffer, OtherStreamsKeepTheirPacketsOfTheSameWindow) {
    FileBuffer buffer(FileDataTable{entry(100, 0, 0, 19'999), entry(200, 1, 0, 19'999)});

    EXPECT_EQ(readUncached(buffer, 0, 9'999, 0), 1);
    EXPECT_EQ(readUncached(buffer, 0, 9'999, 1), 1);
    EXPECT_EQ(buffer.cacheSize(), 2U);
    EXPECT_EQ(readUncached(buffer, 10'000, 19'999, 0), 0);
    EXPECT_EQ(readUncached(buffer, 10'000, 19'999, 1), 0);
}

TEST(FileBuffer, SeekingBackReadsEvictedPacketsAgain) {
    FileBuffer buffer(FileDataTable{entry(100, 0, 0, 9'999), entry(200, 0, 10'000, 19'999)});

    EXPECT_EQ(readUncached(buffer, 0, 9'999, 0), 1);
    EXPECT_EQ(readUncached(buffer, 10'000, 19'999, 0), 1);
    EXPECT_TRUE(buffer.getPackets()[0].released);
    EXPECT_EQ(readUncached(buffer, 0, 9'999, 0), 1);
    EXPECT_FALSE(buffer.getPackets()[0].released);
}

TEST(FileBuffer, FirstBytesAddedStayAndEmptySelectionsStillEvict) {
    FileBuffer buffer(FileDataTable{entry(100, 0, 0, 9'999)});

    buffer.updatePacketsTimeRange(0, 9'999, 0);
    const PacketBuffer packet = buffer.getInRange()[0];
    buffer.addToCache(packet, bytes(1));
    buffer.addToCache(packet, bytes(2));
    ASSERT_NE(buffer.getCached(packet), nullptr);
    EXPECT_EQ((*buffer.getCached(packet))[0], 1);

    // A window of another stream far away matches nothing, yet drops what lies outside it.
    buffer.updatePacketsTimeRange(50'000, 59'999, 3);
    EXPECT_TRUE(buffer.getInRange().empty());
    EXPECT_EQ(buffer.cacheSize(), 0U);
    EXPECT_EQ(buffer.getCached(packet), nullptr);
}

} // namespace

// A packet's entry holds its first and last timestamps; the span the reader finds in the packet itself selects it
// from then on, and the packet after a window is named for the reader until it has looked at it.
TEST(FileBuffer, SpansFoundInThePacketsSelectThemAndThePacketAfterAWindowIsNamedUntilChecked) {
    // The first packet's events are 1000, 5000, 200, 3000, 1500, 2500.
    const FileDataTable table{entry(100, 0, 1'000, 2'500), entry(200, 0, 6'000, 7'000), entry(300, 0, 8'000, 9'000)};
    FileBuffer buffer(table);
    ASSERT_NE(buffer.nextToCheck(0, 999), nullptr);
    EXPECT_EQ(buffer.nextToCheck(0, 999)->DataOffset, 100);
    EXPECT_EQ(selectedOffsets(buffer, 0, 999, 0), (std::vector<int64_t>{}));

    buffer.setSpan(buffer.getPackets()[0], 200, 5'000, 6);
    EXPECT_EQ(selectedOffsets(buffer, 0, 999, 0), (std::vector<int64_t>{100}));
    EXPECT_EQ(selectedOffsets(buffer, 4'000, 5'999, 0), (std::vector<int64_t>{100}));
    EXPECT_EQ(selectedOffsets(buffer, 5'001, 5'999, 0), (std::vector<int64_t>{}));
    EXPECT_EQ(buffer.getPackets()[0].state, ek::PacketState::PLACED);

    // The next packet is named until looked at, also when it kept its entry's span.
    ASSERT_NE(buffer.nextToCheck(0, 999), nullptr);
    EXPECT_EQ(buffer.nextToCheck(0, 999)->DataOffset, 200);
    buffer.setLookedAt(buffer.getPackets()[1]);
    EXPECT_EQ(buffer.nextToCheck(0, 999), nullptr);
    EXPECT_EQ(buffer.nextToCheck(0, 7'000)->DataOffset, 300);
    EXPECT_EQ(buffer.nextToCheck(0, 9'000), nullptr);

    // Bytes read ahead of their window stay until a window has passed them.
    PacketBuffer last = buffer.getPackets()[2];
    buffer.addToCache(last, bytes(3), true);
    EXPECT_EQ(selectedOffsets(buffer, 0, 999, 0), (std::vector<int64_t>{100}));
    EXPECT_NE(buffer.getCached(last), nullptr);
    EXPECT_EQ(selectedOffsets(buffer, 8'000, 8'999, 0), (std::vector<int64_t>{300}));
    EXPECT_NE(buffer.getCached(last), nullptr);
    EXPECT_EQ(selectedOffsets(buffer, 9'001, 9'999, 0), (std::vector<int64_t>{}));
    EXPECT_EQ(buffer.getCached(last), nullptr);
}
