#pragma once

// Reading what a recording stores, for the parts of the AEDAT 4 reader (ek_input_decoder) that open a file and that
// play it: bytes at an offset, a packet read, decompressed and verified, and the elements a verified packet holds.

#include "ek-processing/io/byte_buffer.hpp"
#include "ek-processing/io/decompression.hpp"
#include "ek-processing/io/packet_verification.hpp"

#include "ek-sdk/module.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <istream>
#include <map>
#include <optional>
#include <string>

namespace ek::detail {

// Reads at most `count` bytes at `offset` and says how many it read; nothing when the offset cannot be reached. The
// stream is left cleared for its next use.
std::optional<size_t> readUpTo(std::istream &stream, int64_t offset, uint8_t *destination, size_t count);

// Reads exactly `count` bytes at `offset`; false on a short read, the stream cleared for its next use.
bool readAt(std::istream &stream, int64_t offset, uint8_t *destination, size_t count);

// Reads, decompresses and verifies the packet stored at `dataOffset` as the type its bytes name; null when any step
// fails. The bytes are `data`'s.
const ByteBuffer *readVerifiedPacket(std::istream &stream, int64_t dataOffset, int32_t size, DecompressionData &data,
                                     const InputChecks &checks);

// The first and last timestamps and the number of the elements of a verified packet buffer of `type`, found by
// unpacking it whole; nothing when the type cannot unpack it or has no time information.
std::optional<ekTypeTimeElementExtractor> unpackedElements(const ekType &type, const uint8_t *buffer);

// Reads packets as a table rebuilt from them has them: each one's elements through the type its bytes name, the types
// looked up once each.
class PacketScanner {
public:
    PacketScanner(std::istream &stream, CompressionType compression, const InputChecks &checks);

    // The elements of the packet stored at `dataOffset`; nothing for a packet that cannot be read, decompressed,
    // verified or unpacked, or whose type the type system does not know.
    std::optional<ekTypeTimeElementExtractor> scan(int64_t dataOffset, int32_t size);

private:
    std::istream *stream;
    const InputChecks *checks;
    DecompressionData data;
    std::map<std::string, ekType, std::less<>> types;
};

} // namespace ek::detail
