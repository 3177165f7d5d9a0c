// The packets of a recording as ek::InputDecoder finds them: the entries of its data table, and wherever those leave a
// stretch of the packet area (from the first packet to the table) uncovered, the packets stored there as their own
// headers chain them, as a table rebuilt from the packets has them. A sound table covers the area with its entries one
// after the other, which is seen from its offsets and sizes alone: nothing is read for it.

#include "ek-processing/io/input_decoder.hpp"

#include "io/stored_packets.hpp"

#include "ek-sdk/log.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstring>
#include <iterator>
#include <stdexcept>
#include <string>
#include <utility>

namespace ek {

namespace {

constexpr auto HEADER_SIZE = static_cast<int64_t>(sizeof(PacketHeader));

bool sameHeader(const PacketHeader &a, const PacketHeader &b) noexcept {
    return a.StreamID() == b.StreamID() && a.Size() == b.Size();
}

// Reads the packets of stretches of the packet area, which ends at `areaEnd`, as their stored headers chain them.
class AreaWalk {
public:
    AreaWalk(std::istream &stream, const InputInformation &information, const InputChecks &checks,
             const int64_t areaEnd)
        : stream(stream), scanner(stream, information.compression, checks), areaEnd(areaEnd) {}

    // The stored packet header at `position`, when the area holds all of it and it could be read.
    std::optional<PacketHeader> headerAt(const int64_t position) const {
        PacketHeader header{0, 0};
        if (position < 0 || position > areaEnd - HEADER_SIZE ||
            !detail::readAt(stream, position, reinterpret_cast<uint8_t *>(&header), sizeof(header))) {
            return std::nullopt;
        }
        return header;
    }

    // Whether the packet header stored where `entry` says its packet is agrees with it.
    bool agrees(const FileDataDefinition &entry) const {
        const std::optional<PacketHeader> stored = headerAt(entry.dataOffset - HEADER_SIZE);
        return stored && sameHeader(*stored, entry.header);
    }

    // The entry of the packet whose stored header, at `position`, is `header`, its data inside the area, made from
    // what it holds; nothing when it cannot be read.
    std::optional<FileDataDefinition> entryOf(const int64_t position, const PacketHeader &header) {
        const int64_t dataOffset = position + HEADER_SIZE;
        const std::optional<ekTypeTimeElementExtractor> elements = scanner.scan(dataOffset, header.Size());
        if (!elements) {
            return std::nullopt;
        }
        return FileDataDefinition{dataOffset, header, elements->numElements, elements->startTimestamp,
                                  elements->endTimestamp};
    }

    // Takes the packet at `position` into the table (entryOf). A packet of size 0 stores nothing (its compression
    // failed when it was written).
    void take(const int64_t position, const PacketHeader &header) {
        if (header.Size() == 0) {
            return;
        }
        std::optional<FileDataDefinition> entry = entryOf(position, header);
        if (!entry) {
            read++;
            leftOut++;
            return;
        }
        keep(std::move(*entry));
    }

    // A packet read, with the entry made of it.
    void keep(FileDataDefinition entry) {
        read++;
        found.push_back(entry);
    }

    // The bytes from `from` to `to` hold no packet that can be read.
    void noPacket(const int64_t from, const int64_t to) {
        if (to <= from) {
            return;
        }
        if (unreadableBytes == 0) {
            firstUnreadable = from;
        }
        unreadableBytes += to - from;
    }

    std::istream &stream;
    detail::PacketScanner scanner;
    const int64_t areaEnd;
    // The entries of the packets read, in file order.
    FileDataTable found;
    // Packets read (with data), and those of them that could not be.
    int64_t read{0};
    int64_t leftOut{0};
    int64_t unreadableBytes{0};
    int64_t firstUnreadable{0};
};

// The last packet of a file without data table, which the file ends inside of: what a writer stopped mid-write leaves.
void sayCut(const int64_t position, const uint8_t *header, const int64_t stored) {
    if (stored < HEADER_SIZE) {
        if (stored >= 4) {
            int32_t streamId = 0;
            std::memcpy(&streamId, header, sizeof(streamId));
            Log(logLevel::WARNING,
                "Packet at offset {:d} of stream {:d} is cut short by the end of the file: {:d} of its 8 header "
                "bytes are stored, nothing of it can be played.",
                position, streamId, stored);
        } else {
            Log(logLevel::WARNING,
                "Packet at offset {:d} is cut short by the end of the file: {:d} of its 8 header bytes are stored, "
                "nothing of it can be played.",
                position, stored);
        }
        return;
    }
    PacketHeader packetHeader{0, 0};
    std::memcpy(&packetHeader, header, sizeof(packetHeader));
    Log(logLevel::WARNING,
        "Packet at offset {:d} of stream {:d} is cut short by the end of the file: {:d} of its {:d} bytes are stored, "
        "none of its elements can be played.",
        position, packetHeader.StreamID(), stored - HEADER_SIZE, packetHeader.Size());
}

} // namespace

FileDataTable InputDecoder::rebuildFileDataTable(std::istream &stream, const InputInformation &information,
                                                 const InputChecks &checks) {
    // Without a known codec nothing could be read back.
    if (!isKnownCompression(information.compression)) {
        throw std::runtime_error(HEADER_ERROR);
    }

    const std::streamoff streamPosition = stream.tellg();
    AreaWalk walk(stream, information, checks, information.fileSize);
    int64_t position = information.packetsStart;
    // Packets chained up to a stored table that cannot be used end there: what follows is that table.
    while (position < information.fileSize && position != information.dataTablePosition) {
        const int64_t dataOffset = position + HEADER_SIZE;
        const std::optional<PacketHeader> header = walk.headerAt(position);
        if (dataOffset > information.fileSize || (header && header->Size() > information.fileSize - dataOffset)) {
            // What the file holds of the packet: its header (or a part of it) and a part of its data.
            uint8_t stored[HEADER_SIZE]{};
            const int64_t storedBytes = information.fileSize - position;
            if (detail::readAt(stream, position, stored,
                               static_cast<size_t>(std::min<int64_t>(storedBytes, HEADER_SIZE)))) {
                sayCut(position, stored, storedBytes);
            }
            break;
        }
        if (!header || header->Size() < 0) {
            walk.noPacket(position, information.fileSize);
            break;
        }
        walk.take(position, *header);
        position = dataOffset + header->Size();
    }

    if (walk.leftOut > 0) {
        Log(logLevel::WARNING, "Rebuilt data table: {:d} packet(s) could not be read and were left out.", walk.leftOut);
    }
    if (walk.unreadableBytes > 0) {
        Log(logLevel::WARNING,
            "Rebuilt data table: the {:d} bytes from offset {:d} to the end of the file hold no packet that can be "
            "read.",
            walk.unreadableBytes, walk.firstUnreadable);
    }
    stream.clear();
    stream.seekg(streamPosition);
    return std::move(walk.found);
}

bool InputDecoder::coversPacketArea(const FileDataTable &table, const InputInformation &information) {
    int64_t covered = information.packetsStart;
    for (const FileDataDefinition &entry : table) {
        if (entry.header.Size() < 0 || entry.dataOffset != covered + HEADER_SIZE ||
            entry.dataOffset > information.dataTablePosition - entry.header.Size()) {
            return false;
        }
        covered = entry.dataOffset + entry.header.Size();
    }
    return covered == information.dataTablePosition;
}

FileDataTable InputDecoder::coverPacketArea(std::istream &stream, FileDataTable table,
                                            const InputInformation &information, const InputChecks &checks) {
    if (coversPacketArea(table, information)) {
        return table;
    }

    const int64_t areaStart = information.packetsStart;
    const int64_t areaEnd = information.dataTablePosition;
    const auto fits = [&](const FileDataDefinition &entry) {
        return entry.header.Size() >= 0 && entry.dataOffset >= areaStart + HEADER_SIZE &&
               entry.dataOffset <= areaEnd - entry.header.Size();
    };
    const auto startOf = [](const FileDataDefinition &entry) { return entry.dataOffset - HEADER_SIZE; };
    const auto endOf = [](const FileDataDefinition &entry) { return entry.dataOffset + entry.header.Size(); };

    // The entries that point inside the area, in file order (the first in the table of those at one offset first).
    std::vector<size_t> order;
    order.reserve(table.size());
    for (size_t index = 0; index < table.size(); index++) {
        if (fits(table[index])) {
            order.push_back(index);
        }
    }
    std::stable_sort(order.begin(), order.end(),
                     [&table](const size_t a, const size_t b) { return table[a].dataOffset < table[b].dataOffset; });

    AreaWalk walk(stream, information, checks, areaEnd);
    FileDataTable kept;
    kept.reserve(order.size());
    size_t skipped = table.size() - order.size();
    // Whether the stored header of the last entry kept has been compared with it; where that entry lies in `order`,
    // and how many entries were skipped before it.
    bool lastCompared = true;
    size_t lastOrder = 0;
    size_t skippedBeforeLast = 0;
    int64_t position = areaStart;
    size_t next = 0;
    while (true) {
        // Entries starting inside what is covered already repeat or overlap it.
        for (; next < order.size() && startOf(table[order[next]]) < position; next++) {
            skipped++;
        }
        if (next < order.size() && startOf(table[order[next]]) == position) {
            kept.push_back(table[order[next]]);
            position = endOf(table[order[next]]);
            lastCompared = false;
            lastOrder = next;
            skippedBeforeLast = skipped;
            next++;
            continue;
        }
        if (position >= areaEnd) {
            break;
        }
        if (!checks.mendTable) {
            // Only the streams are wanted: what no entry covers is left for the start of playback to read.
            position = (next < order.size()) ? startOf(table[order[next]]) : areaEnd;
            continue;
        }

        // No entry starts where the last one ends: either that one's size is wrong, or packets have no entry. Its
        // stored header tells; a wrong entry gives way to the packet stored there, and the entries it overlapped are
        // looked at again.
        if (!lastCompared && !kept.empty()) {
            lastCompared = true;
            if (!walk.agrees(kept.back())) {
                position = startOf(kept.back());
                kept.pop_back();
                skipped = skippedBeforeLast + 1;
                next = lastOrder + 1;
            }
        }
        const int64_t nextEntry = (next < order.size()) ? startOf(table[order[next]]) : areaEnd;
        const std::optional<PacketHeader> header = walk.headerAt(position);
        const int64_t dataOffset = position + HEADER_SIZE;
        if (!header || header->Size() < 0 || header->Size() > areaEnd - dataOffset) {
            walk.noPacket(position, nextEntry);
            position = nextEntry;
            continue;
        }
        // A packet read here that runs over the next entry's start: one of the two is not a packet. The packet is,
        // when it can be read and ends exactly where the area or a later entry begins: the entries inside it point at
        // bytes of its data that only read as a header. Else the entry is, when the header stored where it points
        // agrees with it.
        const int64_t packetEnd = dataOffset + header->Size();
        if (packetEnd > nextEntry && next < order.size()) {
            const auto chained = std::lower_bound(
                order.begin() + static_cast<ptrdiff_t>(next), order.end(), packetEnd,
                [&](const size_t index, const int64_t offset) { return startOf(table[index]) < offset; });
            const bool chains =
                packetEnd == areaEnd || (chained != order.end() && startOf(table[*chained]) == packetEnd);
            if (std::optional<FileDataDefinition> stored =
                    (chains && header->Size() > 0) ? walk.entryOf(position, *header) : std::nullopt) {
                walk.keep(std::move(*stored));
                position = packetEnd;
                continue;
            }
            if (walk.agrees(table[order[next]])) {
                walk.noPacket(position, nextEntry);
                position = nextEntry;
                continue;
            }
        }
        walk.take(position, *header);
        position = packetEnd;
    }

    if (checks.mendTable && (skipped > 0 || walk.read > 0 || walk.unreadableBytes > 0)) {
        std::string line = "Data table:";
        if (skipped > 0) {
            line += fmt::format(" {:d} of its {:d} entries repeat or overlap other entries, point outside the packets "
                                "or disagree with the packet stored there, skipped.",
                                skipped, table.size());
        }
        if (walk.read > 0) {
            line += fmt::format(" {:d} packet(s) stored where no entry is left were read from the file", walk.read);
            line += (walk.leftOut > 0)
                        ? fmt::format(", {:d} of them could not be read and were left out.", walk.leftOut)
                        : std::string(".");
        }
        if (walk.unreadableBytes > 0) {
            line +=
                fmt::format(" {:d} byte(s) where no entry points, the first at offset {:d}, hold no packet that can "
                            "be read.",
                            walk.unreadableBytes, walk.firstUnreadable);
        }
        Log(logLevel::WARNING, "{:s}", line);
    }

    if (walk.found.empty()) {
        return kept;
    }
    FileDataTable merged;
    merged.reserve(kept.size() + walk.found.size());
    std::merge(kept.begin(), kept.end(), walk.found.begin(), walk.found.end(), std::back_inserter(merged),
               [](const FileDataDefinition &a, const FileDataDefinition &b) { return a.dataOffset < b.dataOffset; });
    return merged;
}

} // namespace ek
