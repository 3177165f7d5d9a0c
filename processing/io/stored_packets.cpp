// Reading what a recording stores: bytes, verified packets and their elements.

#include "io/stored_packets.hpp"

#include <algorithm>
#include <exception>
#include <stdexcept>

namespace ek::detail {

// Takes a recorded packet from file bytes to its time range and element count: a bounded read,
// decompression, verification, then a temporary unpack. PacketScanner::scan runs that chain and
// reuses one DecompressionData for each packet, so a buffer pointer from readVerifiedPacket holds
// only until the next read with the same data. Stream flags are cleared around a read, because a
// failbit left by an earlier one would make seekg fail.
std::optional<size_t> readUpTo(std::istream &stream, const int64_t offset, uint8_t *destination, const size_t count) {
    stream.clear();
    stream.seekg(offset);
    if (!stream) {
        stream.clear();
        return std::nullopt;
    }
    stream.read(reinterpret_cast<char *>(destination), static_cast<std::streamsize>(count));
    // A short read sets failbit, yet gcount still holds the amount: asking for 100 bytes with 40
    // left gives 40.
    const auto read = static_cast<size_t>(std::max<std::streamsize>(stream.gcount(), 0));
    stream.clear();
    return read;
}

bool readAt(std::istream &stream, const int64_t offset, uint8_t *destination, const size_t count) {
    const std::optional<size_t> read = readUpTo(stream, offset, destination, count);
    return read.has_value() && *read == count;
}

const ByteBuffer *readVerifiedPacket(std::istream &stream, const int64_t dataOffset, const int32_t size,
                                     DecompressionData &data, const InputChecks &checks) {
    // Checked before the resize, where a negative size cast to size_t would become a huge length.
    if (size < 0 || size > checks.maxPacketSize) {
        return nullptr;
    }
    data.readBuffer.resize(static_cast<size_t>(size));
    if (!readAt(stream, dataOffset, data.readBuffer.data(), data.readBuffer.size())) {
        return nullptr;
    }
    try {
        // Only std::runtime_error counts as a bad packet here; others, such as std::bad_alloc,
        // reach the caller.
        data.decompress(checks.maxPacketSize);
    } catch (const std::runtime_error &) {
        return nullptr;
    }
    const ByteBuffer &bytes = data.decompressedBuffer;
    // The length test comes first so that the identifier is not read from a buffer shorter than
    // the preamble.
    if (bytes.size() < PACKET_PREAMBLE_SIZE ||
        !verifyPacket(checks, packetIdentifier(bytes.data()), bytes.data(), bytes.size())) {
        return nullptr;
    }
    return &bytes;
}

std::optional<ekTypeTimeElementExtractor> unpackedElements(const ekType &type, const uint8_t *buffer) {
    if (type.construct == nullptr || type.destruct == nullptr || type.unpack == nullptr ||
        type.timeElementExtractor == nullptr) {
        return std::nullopt;
    }
    // Declared outside the try so that the handler can destroy an object whose unpack or
    // extraction threw; it is still null if construct threw.
    void *object = nullptr;
    try {
        object = type.construct(type.sizeOfType);
        if (object == nullptr) {
            return std::nullopt;
        }
        type.unpack(object, packetRootTable(buffer));
        const ekTypeTimeElementExtractor elements = type.timeElementExtractor(object);
        type.destruct(object);
        return elements;
    } catch (const std::exception &) {
        if (object != nullptr) {
            type.destruct(object);
        }
        return std::nullopt;
    }
}

// Keeps only the addresses of the stream and the checks, so both must outlive the scanner.
PacketScanner::PacketScanner(std::istream &stream, const CompressionType compression, const InputChecks &checks)
    : stream(&stream), checks(&checks), data(compression) {}

std::optional<ekTypeTimeElementExtractor> PacketScanner::scan(const int64_t dataOffset, const int32_t size) {
    const ByteBuffer *read = readVerifiedPacket(*stream, dataOffset, size, data, *checks);
    if (read == nullptr) {
        return std::nullopt;
    }
    const std::string_view identifier = packetIdentifier(read->data());
    auto known = types.find(identifier);
    if (known == types.end()) {
        const std::string name(identifier);
        // The answer is kept for the scanner's lifetime, so a type registered after its first
        // lookup goes unnoticed.
        known = types.emplace(name, ekTypeSystemGetInfoByIdentifier(name.c_str())).first;
    }
    return unpackedElements(known->second, read->data());
}

} // namespace ek::detail
