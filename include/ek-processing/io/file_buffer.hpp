#pragma once

// `ek::FileBuffer`: the playback index over a recording's data table and its cache of decoded packets. For each time
// window and stream it answers which packets overlap the window, in file order; packets already read and
// decompressed are served from memory while they overlap the current window, so a packet spanning many short windows
// is read and decompressed once. Whatever no longer overlaps the window is dropped.
//
// Each stream's packets are indexed by start time, so selecting a window costs the same in a one-minute and in a
// ten-hour recording: a binary search plus the packets that overlap it.

#include "ek-processing/io/byte_buffer.hpp"
#include "ek-processing/io/file_data_table.hpp"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <map>
#include <unordered_map>
#include <utility>
#include <vector>

namespace ek {

// One data-table entry with its playback state.
struct PacketBuffer {
    int64_t DataOffset{0};
    PacketHeader Header{0, 0};
    int64_t NumElements{0};
    int64_t TimestampStart{0};
    int64_t TimestampEnd{0};
    // Neither selected by a window nor possibly held: set at creation and on eviction, cleared by a selection.
    bool released{true};
    // The cache holds the packet's decoded bytes.
    bool cached{false};
    // The stored entry's start lay after its end (a packet whose time goes back): the two are swapped, and the
    // packet's elements are in no time order.
    bool unordered{false};
    // The packet has elements with timestamps: it can be selected.
    bool timed{false};
    // Position in the data table.
    size_t index{0};

    // Entries denote the same packet when their data-table fields are equal; the flags do not count.
    bool samePacket(const PacketBuffer &other) const noexcept {
        return DataOffset == other.DataOffset && Header.StreamID() == other.Header.StreamID() &&
               Header.Size() == other.Header.Size() && NumElements == other.NumElements &&
               TimestampStart == other.TimestampStart && TimestampEnd == other.TimestampEnd;
    }

    bool overlaps(const int64_t start, const int64_t end) const noexcept {
        return TimestampStart <= end && TimestampEnd >= start;
    }
};

class FileBuffer {
public:
    FileBuffer() = default;

    explicit FileBuffer(const FileDataTable &table) {
        packets.reserve(table.size());
        for (const FileDataDefinition &entry : table) {
            PacketBuffer packet;
            packet.DataOffset = entry.dataOffset;
            packet.Header = entry.header;
            packet.NumElements = entry.numElements;
            packet.TimestampStart = std::min(entry.timestampStart, entry.timestampEnd);
            packet.TimestampEnd = std::max(entry.timestampStart, entry.timestampEnd);
            packet.unordered = goesBackInTime(entry);
            packet.timed = hasTimestamps(entry);
            packet.index = packets.size();
            packets.push_back(packet);
        }
        buildIndex();
    }

    // Selects the stream's packets whose [TimestampStart, TimestampEnd] overlaps [startTimestamp, endTimestamp] (both
    // inclusive), in file order, then drops from the cache whatever does not overlap that window. Entries without
    // timestamps (empty packets, types without time information) are never selected.
    void updatePacketsTimeRange(const int64_t startTimestamp, const int64_t endTimestamp, const int32_t streamId) {
        rangeStart = startTimestamp;
        rangeEnd = endTimestamp;
        packetsInRange.clear();

        const auto found = streams.find(streamId);
        if (found != streams.end()) {
            const StreamIndex &stream = found->second;
            // Packets starting after the window's end are the tail of the start order; those before the first whose
            // running maximum end reaches the window's start all end before it.
            const auto last = std::upper_bound(stream.starts.begin(), stream.starts.end(), endTimestamp);
            const auto first = std::lower_bound(stream.maxEnds.begin(), stream.maxEnds.end(), startTimestamp);
            const auto firstPosition = static_cast<size_t>(first - stream.maxEnds.begin());
            const auto lastPosition = static_cast<size_t>(last - stream.starts.begin());

            selected.clear();
            for (size_t position = firstPosition; position < lastPosition; position++) {
                const size_t index = stream.byStart[position];
                if (packets[index].TimestampEnd >= startTimestamp) {
                    selected.push_back(index);
                }
            }
            std::sort(selected.begin(), selected.end());
            for (const size_t index : selected) {
                packets[index].released = false;
                packetsInRange.push_back(packets[index]);
            }
        }

        updateCache();
    }

    // The packets chosen by the last selection, in file order. addToCache leaves this list alone, so a caller may add
    // while it iterates.
    const std::vector<PacketBuffer> &getInRange() const noexcept { return packetsInRange; }

    // The decoded bytes of a cached packet; null when they are not in the cache.
    const ByteBuffer *getCached(const PacketBuffer &packet) const {
        const auto found = cache.find(packet.DataOffset);
        return (found == cache.end()) ? nullptr : &found->second.bytes;
    }

    // Keeps the packet's decoded bytes, taking them over (the first bytes stored under an offset stay), and marks the
    // packet cached.
    void addToCache(const PacketBuffer &packet, ByteBuffer &&bytes) {
        cache.try_emplace(packet.DataOffset, CacheEntry{packet.index, std::move(bytes)});
        if (packet.index < packets.size() && packets[packet.index].samePacket(packet)) {
            packets[packet.index].cached = true;
        }
    }

    // A buffer of an evicted packet for the next read to fill, so that playback reuses its memory.
    ByteBuffer takeSpareBuffer() {
        if (spare.empty()) {
            return {};
        }
        ByteBuffer buffer = std::move(spare.back());
        spare.pop_back();
        return buffer;
    }

    const std::vector<PacketBuffer> &getPackets() const noexcept { return packets; }

    size_t cacheSize() const noexcept { return cache.size(); }

    int64_t getRangeStart() const noexcept { return rangeStart; }

    int64_t getRangeEnd() const noexcept { return rangeEnd; }

private:
    // Buffers kept for reuse: as many as the current window selected (the next one is likely alike), at least a few.
    // Fewer would have long windows free and allocate most of their buffers again, window after window.
    static constexpr size_t MIN_SPARE_BUFFERS = 8;

    struct StreamIndex {
        // Table positions of the stream's timed packets, ordered by TimestampStart (then by position).
        std::vector<size_t> byStart;
        std::vector<int64_t> starts;
        // Running maximum of TimestampEnd along byStart: non-decreasing, hence searchable.
        std::vector<int64_t> maxEnds;
    };

    struct CacheEntry {
        // Table position of the packet whose bytes these are.
        size_t index;
        ByteBuffer bytes;
    };

    void buildIndex() {
        for (const PacketBuffer &packet : packets) {
            if (packet.timed) {
                streams[packet.Header.StreamID()].byStart.push_back(packet.index);
            }
        }
        for (auto &[streamId, stream] : streams) {
            std::stable_sort(stream.byStart.begin(), stream.byStart.end(), [this](const size_t a, const size_t b) {
                return packets[a].TimestampStart < packets[b].TimestampStart;
            });
            stream.starts.reserve(stream.byStart.size());
            stream.maxEnds.reserve(stream.byStart.size());
            int64_t maxEnd = INT64_MIN;
            for (const size_t index : stream.byStart) {
                maxEnd = std::max(maxEnd, packets[index].TimestampEnd);
                stream.starts.push_back(packets[index].TimestampStart);
                stream.maxEnds.push_back(maxEnd);
            }
        }
    }

    // Keeps the packets of the current window, whatever their stream, and drops the rest.
    void updateCache() {
        for (auto entry = cache.begin(); entry != cache.end();) {
            PacketBuffer &packet = packets[entry->second.index];
            if (packet.overlaps(rangeStart, rangeEnd)) {
                ++entry;
                continue;
            }
            packet.released = true;
            packet.cached = false;
            if (spare.size() < std::max(MIN_SPARE_BUFFERS, packetsInRange.size())) {
                spare.push_back(std::move(entry->second.bytes));
            }
            entry = cache.erase(entry);
        }
    }

    std::vector<PacketBuffer> packets;
    std::vector<PacketBuffer> packetsInRange;
    std::map<int64_t, CacheEntry> cache;
    std::unordered_map<int32_t, StreamIndex> streams;
    std::vector<size_t> selected;
    std::vector<ByteBuffer> spare;
    int64_t rangeStart{0};
    int64_t rangeEnd{0};
};

} // namespace ek
