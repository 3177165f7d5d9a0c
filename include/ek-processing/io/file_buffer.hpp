#pragma once

// `ek::FileBuffer`: the playback index over a recording's data table and its cache of decoded packets. For each time
// window and stream it answers which packets overlap the window, in file order; packets already read and
// decompressed are served from memory while they overlap the current window, so a packet spanning many short windows
// is read and decompressed once. Whatever no longer overlaps the window is dropped.
//
// Each stream's packets are indexed by start time, so selecting a window costs the same in a one-minute and in a
// ten-hour recording: a binary search plus the packets that overlap it.
//
// An entry's timestamps are its packet's first and last ones: the packet's span only when its elements are in time
// order. Once the reader has looked at a packet itself it sets the span it found (setSpan), and the index widens to
// hold it; asked before each window, nextToCheck names the packet after the window that has not been looked at yet,
// so that elements earlier than their entry says are in hand before their window.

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
    // The reader has looked at the packet itself: the timestamps are its span.
    bool checked{false};
    // Position in the data table.
    size_t index{0};
    // Position in its stream's start order.
    size_t position{0};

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
            const auto last = std::upper_bound(stream.minStarts.begin(), stream.minStarts.end(), endTimestamp);
            const auto first = std::lower_bound(stream.maxEnds.begin(), stream.maxEnds.end(), startTimestamp);
            const auto firstPosition = static_cast<size_t>(first - stream.maxEnds.begin());
            const auto lastPosition = static_cast<size_t>(last - stream.minStarts.begin());

            selected.clear();
            for (size_t position = firstPosition; position < lastPosition; position++) {
                const size_t index = stream.byStart[position];
                if (packets[index].overlaps(startTimestamp, endTimestamp)) {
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
    // packet cached. Bytes read `ahead` of the packet's window stay until the window has passed it.
    void addToCache(const PacketBuffer &packet, ByteBuffer &&bytes, const bool ahead = false) {
        cache.try_emplace(packet.DataOffset, CacheEntry{packet.index, std::move(bytes), ahead});
        if (PacketBuffer *stored = find(packet); stored != nullptr) {
            stored->cached = true;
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

    // Records what the reader found in the packet itself: the span of its elements' timestamps, which it put in
    // time order when they were not. The packet is then selected by that span.
    void setSpan(const PacketBuffer &packet, const int64_t lowest, const int64_t highest) {
        PacketBuffer *stored = find(packet);
        if (stored == nullptr || lowest > highest) {
            return;
        }
        stored->TimestampStart = lowest;
        stored->TimestampEnd = highest;
        stored->unordered = false;
        stored->checked = true;
        if (!stored->timed) {
            return;
        }
        // The bounds only widen: a narrower span leaves them loose, and the selection checks each packet's own span.
        StreamIndex &stream = streams[stored->Header.StreamID()];
        for (size_t position = stored->position + 1; position-- > 0 && stream.minStarts[position] > lowest;) {
            stream.minStarts[position] = lowest;
        }
        for (size_t position = stored->position; position < stream.maxEnds.size() && stream.maxEnds[position] < highest;
             position++) {
            stream.maxEnds[position] = highest;
        }
    }

    // Records that the reader has looked at the packet and found no span of its own (a single object, a type it does
    // not know, a packet it could not read): its entry's timestamps stay.
    void setChecked(const PacketBuffer &packet) {
        if (PacketBuffer *stored = find(packet); stored != nullptr) {
            stored->checked = true;
        }
    }

    // The stream's first packet in start order whose span lies after `endTimestamp`, when the reader has not looked
    // at it yet: its elements may start earlier than its entry says. Nothing once that packet has been looked at.
    const PacketBuffer *nextToCheck(const int32_t streamId, const int64_t endTimestamp) const {
        const auto found = streams.find(streamId);
        if (found == streams.end()) {
            return nullptr;
        }
        const StreamIndex &stream = found->second;
        const auto after = std::upper_bound(stream.minStarts.begin(), stream.minStarts.end(), endTimestamp);
        if (after == stream.minStarts.end()) {
            return nullptr;
        }
        const PacketBuffer &packet = packets[stream.byStart[static_cast<size_t>(after - stream.minStarts.begin())]];
        return packet.checked ? nullptr : &packet;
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
        // Minimum of TimestampStart from each position of byStart to its end, and running maximum of TimestampEnd
        // along it: both non-decreasing, hence searchable, also after a packet's span has widened.
        std::vector<int64_t> minStarts;
        std::vector<int64_t> maxEnds;
    };

    struct CacheEntry {
        // Table position of the packet whose bytes these are.
        size_t index;
        ByteBuffer bytes;
        // Read before its window.
        bool ahead{false};
    };

    // The stored entry of a copy, also one made before its span was set.
    PacketBuffer *find(const PacketBuffer &packet) {
        return (packet.index < packets.size() && packets[packet.index].DataOffset == packet.DataOffset)
                   ? &packets[packet.index]
                   : nullptr;
    }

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
            stream.minStarts.reserve(stream.byStart.size());
            stream.maxEnds.reserve(stream.byStart.size());
            int64_t maxEnd = INT64_MIN;
            for (size_t position = 0; position < stream.byStart.size(); position++) {
                PacketBuffer &packet = packets[stream.byStart[position]];
                packet.position = position;
                maxEnd = std::max(maxEnd, packet.TimestampEnd);
                stream.minStarts.push_back(packet.TimestampStart);
                stream.maxEnds.push_back(maxEnd);
            }
        }
    }

    // Keeps the packets of the current window, whatever their stream, and those read ahead of their window, and
    // drops the rest.
    void updateCache() {
        for (auto entry = cache.begin(); entry != cache.end();) {
            PacketBuffer &packet = packets[entry->second.index];
            if (packet.overlaps(rangeStart, rangeEnd) || (entry->second.ahead && packet.TimestampStart > rangeEnd)) {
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
