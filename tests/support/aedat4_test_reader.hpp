#pragma once

// Byte-level reading of AEDAT 4 files for the recording and playback tests: the layout is taken apart by hand (version
// line, size-prefixed header, packets scanned one by one, data table) rather than with a reader under test, and packet
// data is decompressed with the codec libraries' own decoders.

#include "ek-processing/io/compression_type.hpp"
#include "ek-processing/io/file_data_table.hpp"
#include "ek-processing/io/io_header.hpp"
#include "ek-processing/io/packet_header.hpp"

#include "ek-sdk/module.h"

#include <flatbuffers/flatbuffers.h>
#include <gtest/gtest.h>
#include <lz4frame.h>
#include <zstd.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <system_error>
#include <vector>

namespace ek::test {

inline std::vector<uint8_t> readBytes(const std::filesystem::path &path) {
    std::ifstream in(path, std::ios::binary | std::ios::ate);
    if (!in) {
        throw std::runtime_error("cannot read " + path.string());
    }
    // Read in one go: recordings are hundreds of megabytes, and tests poll them while a recorder writes.
    std::vector<uint8_t> bytes(static_cast<size_t>(std::max<std::streamoff>(in.tellg(), 0)));
    in.seekg(0);
    in.read(reinterpret_cast<char *>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    bytes.resize(static_cast<size_t>(std::max<std::streamsize>(in.gcount(), 0)));
    return bytes;
}

inline void writeBytes(const std::filesystem::path &path, std::span<const uint8_t> bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char *>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

inline uint32_t readUint32(std::span<const uint8_t> bytes, size_t offset) {
    uint32_t value = 0;
    std::memcpy(&value, bytes.data() + offset, sizeof(value));
    return value;
}

// The decompressed bytes of one packet or data table; throws std::runtime_error when the codec refuses them.
inline std::vector<uint8_t> decompress(const CompressionType compression, std::span<const uint8_t> data) {
    switch (compression) {
    case CompressionType::NONE:
        return {data.begin(), data.end()};

    case CompressionType::LZ4:
    case CompressionType::LZ4_HIGH: {
        LZ4F_dctx *context = nullptr;
        if (LZ4F_isError(LZ4F_createDecompressionContext(&context, LZ4F_VERSION))) {
            throw std::runtime_error("no LZ4 context");
        }
        const std::unique_ptr<LZ4F_dctx, decltype(&LZ4F_freeDecompressionContext)> owner(
            context, &LZ4F_freeDecompressionContext);
        std::vector<uint8_t> output;
        size_t in = 0;
        size_t hint = 1;
        while (hint != 0) {
            if (in >= data.size()) {
                throw std::runtime_error("LZ4 frame cut short");
            }
            uint8_t chunk[65536];
            size_t outSize = sizeof(chunk);
            size_t inSize = data.size() - in;
            hint = LZ4F_decompress(context, chunk, &outSize, data.data() + in, &inSize, nullptr);
            if (LZ4F_isError(hint)) {
                throw std::runtime_error(std::string("LZ4: ") + LZ4F_getErrorName(hint));
            }
            in += inSize;
            output.insert(output.end(), chunk, chunk + outSize);
        }
        if (in != data.size()) {
            throw std::runtime_error("bytes after the LZ4 frame");
        }
        return output;
    }

    case CompressionType::ZSTD:
    case CompressionType::ZSTD_HIGH: {
        const unsigned long long size = ZSTD_getFrameContentSize(data.data(), data.size());
        if (size == ZSTD_CONTENTSIZE_UNKNOWN || size == ZSTD_CONTENTSIZE_ERROR) {
            throw std::runtime_error("Zstandard frame without content size");
        }
        std::vector<uint8_t> output(size);
        const size_t result = ZSTD_decompress(output.data(), output.size(), data.data(), data.size());
        if (ZSTD_isError(result) || result != size) {
            throw std::runtime_error("Zstandard frame does not decode");
        }
        return output;
    }
    }
    throw std::runtime_error("unknown compression");
}

struct RecordedPacket {
    // Offset of its packet header.
    int64_t offset;
    PacketHeader header;
    std::vector<uint8_t> data;
};

struct RecordingLayout {
    std::vector<uint8_t> bytes;
    // N: the header buffer's length, without its 4-byte size prefix.
    uint32_t headerLength{0};
    IOHeader header;
    // Scanned one by one from 18 + N up to the data table (or the end of the file).
    std::vector<RecordedPacket> packets;
    // Present when the header points at a table that decompresses and verifies and ends the file.
    std::optional<FileDataTable> table;
    // Whether the packets exactly fill the space up to the table (or the end of the file).
    bool packetsComplete{false};
};

// Takes a recording apart; expectations about its framing (version line, header) are checked here.
inline RecordingLayout readRecording(const std::filesystem::path &path) {
    RecordingLayout layout;
    layout.bytes = readBytes(path);
    const std::vector<uint8_t> &bytes = layout.bytes;

    const size_t versionLength = AEDAT4_VERSION_LINE.size();
    EXPECT_GE(bytes.size(), versionLength + 4);
    if (bytes.size() < versionLength + 4) {
        return layout;
    }
    EXPECT_EQ(std::string(bytes.begin(), bytes.begin() + static_cast<ptrdiff_t>(versionLength)), AEDAT4_VERSION_LINE);

    layout.headerLength = readUint32(bytes, versionLength);
    const size_t headerEnd = versionLength + 4 + layout.headerLength;
    EXPECT_LE(headerEnd, bytes.size());
    if (headerEnd > bytes.size()) {
        return layout;
    }
    const auto header = unpackIOHeader({bytes.data() + versionLength, 4 + layout.headerLength});
    EXPECT_TRUE(header.has_value()) << "the header does not verify";
    if (!header) {
        return layout;
    }
    layout.header = *header;

    const auto packetsEnd =
        (header->dataTablePosition >= 0) ? static_cast<size_t>(header->dataTablePosition) : bytes.size();
    size_t offset = headerEnd;
    while (offset + sizeof(PacketHeader) <= packetsEnd) {
        RecordedPacket packet;
        packet.offset = static_cast<int64_t>(offset);
        std::memcpy(&packet.header, bytes.data() + offset, sizeof(PacketHeader));
        const size_t dataStart = offset + sizeof(PacketHeader);
        if (packet.header.Size() < 0 || dataStart + static_cast<size_t>(packet.header.Size()) > packetsEnd) {
            break;
        }
        packet.data.assign(bytes.begin() + static_cast<ptrdiff_t>(dataStart),
                           bytes.begin() +
                               static_cast<ptrdiff_t>(dataStart + static_cast<size_t>(packet.header.Size())));
        offset = dataStart + static_cast<size_t>(packet.header.Size());
        layout.packets.push_back(std::move(packet));
    }
    layout.packetsComplete = (offset == packetsEnd);

    if (header->dataTablePosition >= 0 && packetsEnd <= bytes.size()) {
        try {
            const std::vector<uint8_t> table =
                decompress(header->compression, {bytes.data() + packetsEnd, bytes.size() - packetsEnd});
            layout.table = unpackFileDataTable(table);
        } catch (const std::exception &) {
        }
    }
    return layout;
}

// Whether a recorder has closed the recording: the header, rewritten last, points at the data table. False for a
// file that is not there (yet).
inline bool hasDataTable(const std::filesystem::path &path) {
    if (path.empty()) {
        return false;
    }
    // Only the version line and the header: the file may be large and still growing.
    std::ifstream in(path, std::ios::binary);
    const size_t versionLength = AEDAT4_VERSION_LINE.size();
    std::vector<uint8_t> start(versionLength + 4);
    if (!in.read(reinterpret_cast<char *>(start.data()), static_cast<std::streamsize>(start.size()))) {
        return false;
    }
    const uint32_t headerLength = readUint32(start, versionLength);
    if (headerLength > (1U << 20)) {
        return false;
    }
    start.resize(start.size() + headerLength);
    if (!in.read(reinterpret_cast<char *>(start.data() + versionLength + 4),
                 static_cast<std::streamsize>(start.size() - versionLength - 4))) {
        return false;
    }
    const auto header = unpackIOHeader({start.data() + versionLength, start.size() - versionLength});
    return header && header->dataTablePosition > 0;
}

// A packet object of the named system type, unpacked from decompressed packet data through the type system's
// functions after checking that the data carries the type's identifier.
class UnpackedPacket {
public:
    UnpackedPacket(const ekType &type, std::span<const uint8_t> data) : type(type) {
        if (data.size() < 12 || std::memcmp(data.data() + 8, type.identifier, 4) != 0) {
            throw std::runtime_error("packet data without the type's identifier");
        }
        if (readUint32(data, 0) != data.size() - 4) {
            throw std::runtime_error("packet data with a wrong size prefix");
        }
        object = type.construct(type.sizeOfType);
        type.unpack(object, flatbuffers::GetSizePrefixedRoot<flatbuffers::Table>(data.data()));
    }

    UnpackedPacket(const UnpackedPacket &) = delete;
    UnpackedPacket &operator=(const UnpackedPacket &) = delete;

    ~UnpackedPacket() { type.destruct(object); }

    template <typename T>
    const T &as() const {
        return *static_cast<const T *>(object);
    }

private:
    ekType type;
    void *object{nullptr};
};

} // namespace ek::test
