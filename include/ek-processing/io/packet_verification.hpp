#pragma once

// Checks of packet data read from a recording, made before any unpack function sees it: unpack functions trust their
// FlatBuffers table, and a recording is outside input. Every packet gets the generic checks of its framing (size
// prefix, type identifier, root table inside the buffer); packets of system types also pass their type's verifier,
// which the reader is given (the verifiers live with the type system).

#include "ek-processing/io/decompression.hpp"

#include <flatbuffers/flatbuffers.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string_view>

namespace ek {

enum class PacketVerdict {
    VALID,
    INVALID,
    // The identifier names no system type: only the generic checks apply (a module's own type).
    NO_VERIFIER,
};

// Verifies a size-prefixed packet buffer as the system type named by `identifier`.
using SystemPacketVerifier = PacketVerdict (*)(std::string_view identifier, const uint8_t *buffer, size_t size);

// The span of a packet's element timestamps and whether they are in time order, read from the packet itself.
struct PacketTimes {
    int64_t lowest{0};
    int64_t highest{0};
    bool ordered{true};
    int64_t count{0};
};

// The times of a verified, size-prefixed packet buffer of a system type with elements; nothing for a packet without
// elements, a single object or any other identifier.
using SystemPacketTimes = std::optional<PacketTimes> (*)(std::string_view identifier, const uint8_t *buffer,
                                                         size_t size);

// Puts the elements of such a buffer in time order, in place.
using SystemPacketSorter = void (*)(std::string_view identifier, ByteBuffer &buffer);

// Puts the elements of an unpacked packet of a system type in time order, in place; false for other types.
using SystemObjectSorter = bool (*)(std::string_view identifier, void *object);

// What a reader of recordings accepts.
struct InputChecks {
    // Largest decompressed (and stored) size of one packet; larger packets are skipped.
    int64_t maxPacketSize{256 * 1024 * 1024};
    // Largest decompressed (and stored) size of the data table; a file with a larger one is refused.
    int64_t maxDataTableSize{1024 * 1024 * 1024};
    // Largest amount of packet data (decompressed) that one window of one stream gathers; the window's further
    // packets are skipped.
    int64_t maxWindowSize{1024 * 1024 * 1024};
    // Without a verifier nothing counts as verified: no packet is unpacked.
    SystemPacketVerifier verifySystemPacket{nullptr};
    // Without these a packet is placed in time by its data-table entry alone.
    SystemPacketTimes systemPacketTimes{nullptr};
    SystemPacketSorter sortSystemPacket{nullptr};
    // Without it (and for a module's own types) the elements a window gathers from packets that overlap in time stay
    // in the order of the packets.
    SystemObjectSorter sortSystemObject{nullptr};
    // A file without a data table has one rebuilt by reading every packet, which takes long for a large file, and a
    // table that leaves packets out has them read; what was wrong with it is said. Off where only the streams are
    // wanted (outputs made by a listener): a missing table stays empty, the stored one stays as it is, and what is
    // wrong with it is left for the start of playback to say, once.
    bool mendTable{true};
};

// Size prefix, root offset and type identifier: the 12 bytes every packet buffer starts with.
inline constexpr size_t PACKET_PREAMBLE_SIZE = 12;

// The four identifier characters of a buffer of at least PACKET_PREAMBLE_SIZE bytes.
inline std::string_view packetIdentifier(const uint8_t *buffer) noexcept {
    return {reinterpret_cast<const char *>(buffer) + 8, 4};
}

// The root table of a buffer that passed verifyPacket, as the type functions take it.
inline const void *packetRootTable(const uint8_t *buffer) noexcept {
    return flatbuffers::GetSizePrefixedRoot<flatbuffers::Table>(buffer);
}

// The framing every packet must have: its size prefix equal to the bytes after it, the root table after the
// identifier and wholly inside the buffer, its vtable valid.
inline bool verifyPacketFraming(const uint8_t *buffer, const size_t size) noexcept {
    if (buffer == nullptr || size < PACKET_PREAMBLE_SIZE || size > static_cast<size_t>(MAX_DECOMPRESSED_SIZE)) {
        return false;
    }
    uint32_t prefix = 0;
    uint32_t rootOffset = 0;
    std::memcpy(&prefix, buffer, sizeof(prefix));
    std::memcpy(&rootOffset, buffer + 4, sizeof(rootOffset));
    if (prefix != size - 4) {
        return false;
    }
    // Relative to the byte after the size prefix; the table's own 4 bytes must follow the identifier.
    if (rootOffset < 8 || rootOffset > size - 8 || rootOffset % 4 != 0) {
        return false;
    }

    flatbuffers::Verifier verifier(buffer + 4, size - 4, flatbuffers::Verifier::Options{});
    const auto *table = flatbuffers::GetRoot<flatbuffers::Table>(buffer + 4);
    return table->VerifyTableStart(verifier);
}

// Whether the decompressed packet may be unpacked as a packet of `identifier`: framing, identifier and, for system
// types, the type's verifier.
inline bool verifyPacket(const InputChecks &checks, const std::string_view identifier, const uint8_t *buffer,
                         const size_t size) noexcept {
    if (checks.verifySystemPacket == nullptr || identifier.size() != 4 || !verifyPacketFraming(buffer, size) ||
        packetIdentifier(buffer) != identifier) {
        return false;
    }
    return checks.verifySystemPacket(identifier, buffer, size) != PacketVerdict::INVALID;
}

} // namespace ek
