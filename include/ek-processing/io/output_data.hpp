#pragma once

// `ek::OutputData`: one encoded AEDAT 4 packet (or data table) on its way to a file or socket: its packet header
// and its bytes, which stay in the FlatBuffers builder while uncompressed and move to a byte buffer when compressed,
// so uncompressed data is handed on without a copy.

#include "ek-processing/io/byte_buffer.hpp"
#include "ek-processing/io/packet_header.hpp"

#include <flatbuffers/flatbuffers.h>

#include <cstdint>
#include <span>

namespace ek {

struct OutputData {
    PacketHeader header{0, 0};
    // The compressed bytes, when inBuilder is false. Growing it leaves the new bytes uninitialised: clearing room the
    // size of a whole packet before the codec writes it would cost a good part of compressing it.
    ByteBuffer buffer;
    flatbuffers::FlatBufferBuilder builder{65536};
    // True while the bytes are the builder's finished buffer (size prefix included).
    bool inBuilder{true};

    // What the data-table entry and the statistics need once the packet has been written in full.
    int64_t dataOffset{0};
    // Bytes of the size-prefixed buffer before compression.
    int64_t packedSize{0};
    int64_t numElements{-1};
    int64_t timestampStart{-1};
    int64_t timestampEnd{-1};

    // Back to a fresh packet, keeping the memory of the builder and the buffer.
    void clear() noexcept {
        header = PacketHeader(0, 0);
        buffer.clear();
        builder.Clear();
        inBuilder = true;
        dataOffset = 0;
        packedSize = 0;
        numElements = -1;
        timestampStart = -1;
        timestampEnd = -1;
    }

    // The bytes to write after the header: as many as header.Size() for a packet.
    std::span<const uint8_t> getData() const noexcept {
        if (inBuilder) {
            return {builder.GetBufferPointer(), builder.GetSize()};
        }
        return {buffer.data(), buffer.size()};
    }
};

} // namespace ek
