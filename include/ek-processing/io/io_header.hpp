#pragma once

// `ek::IOHeader`: what precedes the packets of an AEDAT 4 file (after its version line) or network stream: their
// compression, the position of the data table and the XML description of the streams; and its size-prefixed
// "IOHE" buffer form.

#include "ek-processing/io/aligned_bytes.hpp"
#include "ek-processing/io/compression_type.hpp"

#include <ek-schemas/io_header_generated.h>

#include <flatbuffers/flatbuffers.h>

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace ek {

// The first 14 bytes of every AEDAT 4 file (no terminating zero).
inline constexpr std::string_view AEDAT4_VERSION_LINE{"#!AER-DAT4.0\r\n"};

struct IOHeader {
    CompressionType compression{CompressionType::NONE};
    // -1 while no data table has been written (always on a network stream).
    int64_t dataTablePosition{-1};
    std::string description;
};

// The size-prefixed "IOHE" buffer. Every field is stored, defaults too, so the length depends on the description
// alone: a file's header is rewritten in place with its data table's position at close.
inline flatbuffers::DetachedBuffer packIOHeader(const IOHeader &header) {
    flatbuffers::FlatBufferBuilder builder(2048);
    builder.ForceDefaults(true);
    const auto description = builder.CreateString(header.description);
    const auto root = CreateIOHeaderFlatbuffer(builder, header.compression, header.dataTablePosition, description);
    FinishSizePrefixedIOHeaderFlatbufferBuffer(builder, root);
    return builder.Release();
}

// The header of a network stream, finished size-prefixed in `builder`: unlike a file's, it is never rewritten, so
// fields equal to their defaults stay out (no compression for NONE, never a data-table position) and an empty
// description is left out too.
inline void packStreamIOHeader(flatbuffers::FlatBufferBuilder &builder, const CompressionType compression,
                               const std::string_view description) {
    flatbuffers::Offset<flatbuffers::String> text;
    if (!description.empty()) {
        text = builder.CreateString(description.data(), description.size());
    }
    const auto root = CreateIOHeaderFlatbuffer(builder, compression, -1, text);
    FinishSizePrefixedIOHeaderFlatbufferBuffer(builder, root);
}

// The header in `buffer` (size prefix included, nothing after it, any alignment), or nothing when the bytes are not
// a verifying "IOHE" buffer of exactly that length. Absent fields read as their defaults.
inline std::optional<IOHeader> unpackIOHeader(std::span<const uint8_t> buffer) {
    if (buffer.size() < sizeof(flatbuffers::uoffset_t) + 8 || buffer.size() >= FLATBUFFERS_MAX_BUFFER_SIZE) {
        return std::nullopt;
    }
    const AlignedBytes aligned(buffer);
    flatbuffers::Verifier verifier(aligned.bytes().data(), buffer.size(), flatbuffers::Verifier::Options{});
    if (!VerifySizePrefixedIOHeaderFlatbufferBuffer(verifier)) {
        return std::nullopt;
    }

    const auto *table = GetSizePrefixedIOHeaderFlatbuffer(aligned.bytes().data());
    IOHeader header;
    header.compression = table->compression();
    header.dataTablePosition = table->dataTablePosition();
    if (table->description() != nullptr) {
        header.description = table->description()->str();
    }
    return header;
}

} // namespace ek
