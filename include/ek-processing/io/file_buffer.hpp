#pragma once

// `ek::FileBuffer`: the playback index over a recording's data table, its cache of decoded packets and what the reader
// knows of each packet. For each time window and stream it answers which packets overlap the window, in file order;
// packets already read and decompressed are served from memory while they overlap the current window, so a packet
// spanning many short windows is read and decompressed once. Whatever no longer overlaps the window is dropped.
//
// Each stream's packets are indexed by start time, so selecting a window costs the same in a one-minute and in a
// ten-hour recording: a binary search plus the packets that overlap it.
//
// An entry's timestamps are its packet's first and last ones: the packet's span only when its elements are in time
// order. Once the reader has looked at a packet itself it sets the span it found (setSpan), and the index widens to
// hold it; asked before each window, nextToCheck names the packet after the window that has not been looked at yet,
// so that elements earlier than their entry says are in hand before their window.
//
// Each packet's state lives here alone: the reader holds indices, never copies that could disagree.

#include "ek-processing/io/byte_buffer.hpp"
#include "ek-processing/io/file_data_table.hpp"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <limits>
#include <map>
#include <optional>
#include <unordered_map>
#include <utility>
#include <vector>

namespace ek {

// What the reader knows of a packet.
enum class PacketState : uint8_t {
    // No elements with timestamps: never selected.
    UNTIMED,
    // Not looked at: its span is its entry's first and last timestamps.
    UNREAD,
    // Not looked at, and its entry's start lies after its end (a packet whose time goes back): the span is the two
    // swapped.
    UNREAD_BACKWARDS,
    // Not looked at, and its entry tells no time although the packet stores data: the span is that of its stream's
    // entries around it in the file, until the packet's own elements place it.
    UNREAD_UNPLACED,
    // Looked at: its span is its own, its elements are in time order (or it is a single object).
    PLACED,
    // Looked at, its time goes back and the reader cannot put its elements in order (a module's own type): it is played
    // whole, in the window of its earliest timestamp.
    WHOLE,
    // Cannot be played (`fault` says why): its elements are left out.
    FAILED,
};

// Why a packet cannot be played.
enum class PacketFault : uint8_t {
    NONE,
    TOO_LARGE,
    UNREADABLE,
    UNDECODABLE,
    WRONG_TYPE,
    DAMAGED,
    // Its table entry disagrees with the stored packet header in front of the data.
    DAMAGED_ENTRY,
    NOT_UNPACKED,
    // Stored without its data (its size is 0), as the recorder stores a packet it could not compress: its entry's
    // count of elements is all that is known of them.
    NOT_STORED,
};

// One data-table entry with its playback state. A recording holds millions of them, all made when it starts to play:
// the fields are packed (a table of 2 GiB at most has fewer than 2^29 entries).
struct PacketBuffer {
    int64_t DataOffset{0};
    PacketHeader Header{0, 0};
    int64_t NumElements{0};
    int64_t TimestampStart{0};
    int64_t TimestampEnd{0};
    // The timestamp up to which the packet's elements were accounted for (played, or left out with a reason) in the
    // stretch of consecutive windows `stretch`.
    int64_t settledThrough{std::numeric_limits<int64_t>::min()};
    // Position in the data table.
    uint32_t index{0};
    // Position in its stream's start order.
    uint32_t position{0};
    // The stream whose windows select the packet (its entry's), and the one its elements belong to (the stored packet
    // header's, once read).
    int32_t stream{0};
    int32_t owner{0};
    uint32_t stretch{0};
    // Neither selected by a window nor possibly held: set at creation and on eviction, cleared by a selection.
    bool released{true};
    PacketState state{PacketState::UNREAD};
    PacketFault fault{PacketFault::NONE};
    // NumElements was counted in the packet itself, not taken from its entry.
    bool counted{false};

    bool overlaps(const int64_t start, const int64_t end) const noexcept {
        return TimestampStart <= end && TimestampEnd >= start;
    }

    bool unread() const noexcept {
        return state == PacketState::UNREAD || state == PacketState::UNREAD_BACKWARDS ||
               state == PacketState::UNREAD_UNPLACED;
    }
};

// An entry found damaged before playback: it names a stream the recording does not describe, while the packet header
// stored in front of its data names `owner`, as whose type its packet holds `elements`.
struct MovedEntry {
    size_t index;
    int32_t owner;
    int64_t elements;
};

class FileBuffer {
public:
    using Selection = std::vector<std::reference_wrapper<const PacketBuffer>>;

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
            packet.stream = entry.header.StreamID();
            packet.owner = packet.stream;
            packet.state = !hasTimestamps(entry)   ? PacketState::UNTIMED
                           : goesBackInTime(entry) ? PacketState::UNREAD_BACKWARDS
                                                   : PacketState::UNREAD;
            packet.index = static_cast<uint32_t>(packets.size());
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
                packetsInRange.emplace_back(packets[index]);
            }
        }

        updateCache();
    }

    // The packets chosen by the last selection, in file order. Nothing but a selection changes this list, so a caller
    // may read and cache packets while it goes through it.
    const Selection &getInRange() const noexcept { return packetsInRange; }

    // The decoded bytes of a cached packet; null when they are not in the cache.
    const ByteBuffer *getCached(const PacketBuffer &packet) const {
        const auto found = cache.find(packet.DataOffset);
        return (found == cache.end() || found->second.index != packet.index) ? nullptr : &found->second.bytes;
    }

    // Keeps the packet's decoded bytes, taking them over (the first bytes stored under an offset stay). Bytes read
    // `ahead` of the packet's window stay until the window has passed it.
    void addToCache(const PacketBuffer &packet, ByteBuffer &&bytes, const bool ahead = false) {
        cache.try_emplace(packet.DataOffset, CacheEntry{packet.index, std::move(bytes), ahead});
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

    // Records what the reader found in the packet itself: the span of its elements' timestamps, which it put in time
    // order when they were not, and their number. The packet is then selected by that span; one whose elements the
    // reader cannot put in order is played `whole`.
    void setSpan(const PacketBuffer &packet, const int64_t lowest, const int64_t highest, const int64_t count,
                 const bool whole = false) {
        PacketBuffer &stored = packets[packet.index];
        if (lowest > highest || stored.state == PacketState::UNTIMED) {
            return;
        }
        stored.TimestampStart = lowest;
        stored.TimestampEnd = highest;
        stored.NumElements = count;
        stored.counted = true;
        stored.state = whole ? PacketState::WHOLE : PacketState::PLACED;
        // The bounds only widen: a narrower span leaves them loose, and the selection checks each packet's own span.
        StreamIndex &stream = streams[stored.stream];
        for (size_t position = stored.position + 1; position-- > 0 && stream.minStarts[position] > lowest;) {
            stream.minStarts[position] = lowest;
        }
        for (size_t position = stored.position; position < stream.maxEnds.size() && stream.maxEnds[position] < highest;
             position++) {
            stream.maxEnds[position] = highest;
        }
    }

    // Records that the reader has looked at the packet and found no span of its own (a single object, a module's own
    // type): its entry's timestamps stay, and a packet whose time goes back is played whole.
    void setLookedAt(const PacketBuffer &packet) {
        PacketBuffer &stored = packets[packet.index];
        if (stored.unread()) {
            stored.state = (stored.state == PacketState::UNREAD_BACKWARDS) ? PacketState::WHOLE : PacketState::PLACED;
        }
    }

    // Records that the packet the reader has looked at holds no element: no window selects it any more.
    void setEmpty(const PacketBuffer &packet) {
        PacketBuffer &stored = packets[packet.index];
        stored.TimestampStart = std::numeric_limits<int64_t>::max();
        stored.TimestampEnd = std::numeric_limits<int64_t>::min();
        stored.NumElements = 0;
        stored.counted = true;
        stored.state = PacketState::PLACED;
    }

    // Records that the packet cannot be played, and the stream its elements belong to; `elements`, when the reader
    // counted them in the packet, replaces what the entry says.
    void setFailed(const PacketBuffer &packet, const PacketFault fault, const int32_t owner,
                   const std::optional<int64_t> elements = std::nullopt) {
        PacketBuffer &stored = packets[packet.index];
        stored.state = PacketState::FAILED;
        stored.fault = fault;
        stored.owner = owner;
        if (elements) {
            stored.NumElements = *elements;
            stored.counted = true;
        }
    }

    // What the reader found before playback. Entries whose stream names none played move to the stream their stored
    // header names, whose windows select them from then on as damaged entries with the elements counted in their
    // packets. And an entry of one of `timedStreams` (those whose elements have timestamps to play) that tells no
    // time while its packet stores data is placed between its stream's entries around it in the file until it is
    // read: an entry may call a packet empty that is not.
    void amend(const std::vector<MovedEntry> &moved, const std::vector<int32_t> &timedStreams) {
        std::vector<size_t> untold;
        for (const PacketBuffer &packet : packets) {
            if (packet.state == PacketState::UNTIMED && packet.Header.Size() > 0) {
                untold.push_back(packet.index);
            }
        }
        if (moved.empty() && untold.empty()) {
            return;
        }
        // Which entries tell a time, before the moved ones become damaged.
        std::vector<bool> told(packets.size());
        for (const PacketBuffer &packet : packets) {
            told[packet.index] = packet.state != PacketState::UNTIMED;
        }
        for (const MovedEntry &entry : moved) {
            PacketBuffer &stored = packets[entry.index];
            stored.stream = entry.owner;
            setFailed(stored, PacketFault::DAMAGED_ENTRY, entry.owner, entry.elements);
        }
        const auto timed = [&timedStreams](const int32_t stream) {
            return std::find(timedStreams.begin(), timedStreams.end(), stream) != timedStreams.end();
        };
        std::erase_if(untold, [&](const size_t index) { return !timed(packets[index].stream); });
        if (!untold.empty()) {
            placeBetweenNeighbours(untold, told);
        }
        buildIndex();
    }

    // Records that the packet's elements up to `through` are accounted for in the stretch `stretch`.
    void settle(const PacketBuffer &packet, const uint32_t stretch, const int64_t through) {
        PacketBuffer &stored = packets[packet.index];
        stored.stretch = stretch;
        stored.settledThrough = through;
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
        return packet.unread() ? &packet : nullptr;
    }

    // Calls `visit` with the stream's packets whose spans, as known, end before `startTimestamp`, latest start first,
    // until it returns false: such a packet not looked at yet may hold elements later than its entry says.
    template <typename Visit>
    void visitBefore(const int32_t streamId, const int64_t startTimestamp, Visit visit) const {
        const auto found = streams.find(streamId);
        if (found == streams.end()) {
            return;
        }
        const StreamIndex &stream = found->second;
        const auto first = std::lower_bound(stream.maxEnds.begin(), stream.maxEnds.end(), startTimestamp);
        for (auto position = static_cast<size_t>(first - stream.maxEnds.begin()); position-- > 0;) {
            if (!visit(packets[stream.byStart[position]])) {
                return;
            }
        }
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

    // Gives the packets `untold` (in table order) the span from the start of the last entry of their stream before
    // them that tells a time (`told`) to the end of the first one after them, without bounds where there is none.
    void placeBetweenNeighbours(const std::vector<size_t> &untold, const std::vector<bool> &told) {
        std::unordered_map<int32_t, int64_t> bound;
        auto next = untold.begin();
        for (PacketBuffer &packet : packets) {
            if (next != untold.end() && *next == packet.index) {
                const auto found = bound.find(packet.stream);
                packet.TimestampStart = (found == bound.end()) ? std::numeric_limits<int64_t>::min() : found->second;
                ++next;
            } else if (told[packet.index]) {
                bound[packet.stream] = packet.TimestampStart;
            }
        }
        bound.clear();
        auto previous = untold.rbegin();
        for (auto packet = packets.rbegin(); packet != packets.rend(); ++packet) {
            if (previous != untold.rend() && *previous == packet->index) {
                const auto found = bound.find(packet->stream);
                packet->TimestampEnd = (found == bound.end()) ? std::numeric_limits<int64_t>::max() : found->second;
                if (packet->state == PacketState::UNTIMED) {
                    packet->state = PacketState::UNREAD_UNPLACED;
                }
                ++previous;
            } else if (told[packet->index]) {
                bound[packet->stream] = packet->TimestampEnd;
            }
        }
    }

    void buildIndex() {
        streams.clear();
        std::unordered_map<int32_t, size_t> counts;
        for (const PacketBuffer &packet : packets) {
            if (packet.state != PacketState::UNTIMED) {
                counts[packet.stream]++;
            }
        }
        for (const auto &[streamId, count] : counts) {
            streams[streamId].byStart.reserve(count);
        }
        for (const PacketBuffer &packet : packets) {
            if (packet.state != PacketState::UNTIMED) {
                streams[packet.stream].byStart.push_back(packet.index);
            }
        }
        for (auto &[streamId, stream] : streams) {
            // A recorder writes each stream's packets in time order: sorting is then nothing to do.
            const auto earlier = [this](const size_t a, const size_t b) {
                return packets[a].TimestampStart < packets[b].TimestampStart;
            };
            if (!std::is_sorted(stream.byStart.begin(), stream.byStart.end(), earlier)) {
                std::stable_sort(stream.byStart.begin(), stream.byStart.end(), earlier);
            }
            stream.minStarts.resize(stream.byStart.size());
            stream.maxEnds.resize(stream.byStart.size());
            int64_t maxEnd = std::numeric_limits<int64_t>::min();
            for (size_t position = 0; position < stream.byStart.size(); position++) {
                PacketBuffer &packet = packets[stream.byStart[position]];
                packet.position = static_cast<uint32_t>(position);
                maxEnd = std::max(maxEnd, packet.TimestampEnd);
                stream.maxEnds[position] = maxEnd;
            }
            int64_t minStart = std::numeric_limits<int64_t>::max();
            for (size_t position = stream.byStart.size(); position-- > 0;) {
                minStart = std::min(minStart, packets[stream.byStart[position]].TimestampStart);
                stream.minStarts[position] = minStart;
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
            if (spare.size() < std::max(MIN_SPARE_BUFFERS, packetsInRange.size())) {
                spare.push_back(std::move(entry->second.bytes));
            }
            entry = cache.erase(entry);
        }
    }

    std::vector<PacketBuffer> packets;
    Selection packetsInRange;
    std::map<int64_t, CacheEntry> cache;
    std::unordered_map<int32_t, StreamIndex> streams;
    std::vector<size_t> selected;
    std::vector<ByteBuffer> spare;
    int64_t rangeStart{0};
    int64_t rangeEnd{0};
};

} // namespace ek
