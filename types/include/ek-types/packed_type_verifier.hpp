#pragma once

// Structural checks of packed system data from outside the process (recordings, network
// peers), and of the values that say how to read the rest (a frame's format code). Unpack
// functions trust their table, so every reader of outside bytes verifies the buffer with
// the verifier of its type first; types without one here (the placeholders, module types)
// have no check. Buffers are expected to start 8-byte aligned, as every heap allocation
// does: the verifier checks alignment relative to the buffer's start.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

namespace ek::Types {

// Limits of the FlatBuffers verifier for system data: nesting depth and number of tables.
inline constexpr uint32_t PACKED_VERIFY_MAX_DEPTH = 64;
inline constexpr uint32_t PACKED_VERIFY_MAX_TABLES = 1000000;

struct PackedTypeVerifier {
    // The type's identifier, also the buffer's file identifier.
    std::string_view identifier;
    // A finished buffer: root offset, the identifier at bytes 4 to 7, then the tables.
    bool (*verifyBuffer)(const uint8_t *buffer, size_t size);
    // The same preceded by its 32-bit size prefix, which must equal size - 4.
    bool (*verifySizePrefixedBuffer)(const uint8_t *buffer, size_t size);
};

// The verifiers of the eleven system data types.
std::span<const PackedTypeVerifier> packedTypeVerifiers() noexcept;

// The verifier of a system data type; null for any other identifier.
const PackedTypeVerifier *findPackedTypeVerifier(std::string_view identifier) noexcept;

// The root table of a buffer that passed verification, as the type's unpack functions take it.
const void *packedRootTable(const uint8_t *buffer, bool sizePrefixed) noexcept;

} // namespace ek::Types
