#pragma once

// `ek::FileDataTable`: the index of a closed AEDAT 4 file, one `ek::FileDataDefinition` per packet in file order;
// and its size-prefixed "FTAB" buffer form, which the writer compresses and appends at close.

#include "ek-processing/io/aligned_bytes.hpp"
#include "ek-processing/io/packet_header.hpp"

#include <ek-schemas/file_data_table_generated.h>

#include <flatbuffers/flatbuffers.h>

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace ek {

struct FileDataDefinition {
    // Absolute file offset of the packet's data (its packet header's offset + 8).
    int64_t dataOffset{0};
    PacketHeader header;
    // From the type's time-element extractor: -1 for all three when the type has none; -1, -1, 0 for a packet
    // without elements.
    int64_t numElements{0};
    int64_t timestampStart{0};
    int64_t timestampEnd{0};

    bool operator==(const FileDataDefinition &other) const noexcept {
        return dataOffset == other.dataOffset && header.StreamID() == other.header.StreamID() &&
               header.Size() == other.header.Size() && numElements == other.numElements &&
               timestampStart == other.timestampStart && timestampEnd == other.timestampEnd;
    }
};

using FileDataTable = std::vector<FileDataDefinition>;

// Whether the entry's packet has elements with timestamps to play. An element count says so; without one (tables of
// other writers), a start other than -1 does.
inline bool hasTimestamps(const FileDataDefinition &entry) noexcept {
    return entry.numElements > 0 || entry.timestampStart != -1;
}

// Whether the entry's packet goes back in time: an entry holds the packet's first and last timestamps, which for such
// a packet (a module's own type, or a system one of an earlier recorder) give a start after the end.
inline bool goesBackInTime(const FileDataDefinition &entry) noexcept {
    return entry.timestampStart > entry.timestampEnd;
}

// Finishes `builder` (fresh) with the size-prefixed "FTAB" buffer of the table. A table without entries has no
// Entries field at all.
inline void packFileDataTable(flatbuffers::FlatBufferBuilder &builder, const FileDataTable &table) {
    flatbuffers::Offset<flatbuffers::Vector<flatbuffers::Offset<FileDataDefinitionFlatbuffer>>> entries;
    if (!table.empty()) {
        std::vector<flatbuffers::Offset<FileDataDefinitionFlatbuffer>> offsets;
        offsets.reserve(table.size());
        for (const FileDataDefinition &entry : table) {
            offsets.push_back(CreateFileDataDefinitionFlatbuffer(
                builder, entry.dataOffset, &entry.header, entry.numElements, entry.timestampStart, entry.timestampEnd));
        }
        entries = builder.CreateVector(offsets);
    }
    FinishSizePrefixedFileDataTableFlatbufferBuffer(builder, CreateFileDataTableFlatbuffer(builder, entries));
}

// The table in `buffer` (size prefix included, nothing after it, any alignment), or nothing when the bytes are not
// a verifying "FTAB" buffer of exactly that length.
inline std::optional<FileDataTable> unpackFileDataTable(std::span<const uint8_t> buffer) {
    if (buffer.size() < sizeof(flatbuffers::uoffset_t) + 8 || buffer.size() >= FLATBUFFERS_MAX_BUFFER_SIZE) {
        return std::nullopt;
    }
    // One table per packet: a long recording has millions, far beyond the verifier's default table limit, which
    // would make it unreadable. Every table takes at least 4 bytes, so the buffer's size bounds their number.
    flatbuffers::Verifier::Options options;
    options.max_tables = static_cast<flatbuffers::uoffset_t>(buffer.size() / 4 + 1);
    const AlignedBytes aligned(buffer);
    flatbuffers::Verifier verifier(aligned.bytes().data(), buffer.size(), options);
    if (!VerifySizePrefixedFileDataTableFlatbufferBuffer(verifier)) {
        return std::nullopt;
    }

    const auto *root = GetSizePrefixedFileDataTableFlatbuffer(aligned.bytes().data());
    FileDataTable table;
    if (root->Entries() == nullptr) {
        return table;
    }
    table.reserve(root->Entries()->size());
    for (const FileDataDefinitionFlatbuffer *entry : *root->Entries()) {
        // A table missing a required struct reads as an empty packet rather than failing the whole index.
        const PacketHeader header = (entry->Header() != nullptr) ? *entry->Header() : PacketHeader(0, 0);
        table.push_back(
            {entry->DataOffset(), header, entry->NumElements(), entry->TimestampStart(), entry->TimestampEnd()});
    }
    return table;
}

} // namespace ek
