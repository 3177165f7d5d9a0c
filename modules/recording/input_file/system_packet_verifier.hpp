#pragma once

// The system types' verifiers of packed buffers, in the form the AEDAT 4 reader takes (ek::InputChecks). Needs the
// runtime's packed_type_verifier.cpp compiled or linked in.

#include "ek-processing/io/packet_verification.hpp"

#include "ek-types/packed_type_verifier.hpp"

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace ek {

inline PacketVerdict verifySystemPacket(const std::string_view identifier, const uint8_t *buffer, const size_t size) {
    const Types::PackedTypeVerifier *verifier = Types::findPackedTypeVerifier(identifier);
    if (verifier == nullptr) {
        return PacketVerdict::NO_VERIFIER;
    }
    return verifier->verifySizePrefixedBuffer(buffer, size) ? PacketVerdict::VALID : PacketVerdict::INVALID;
}

} // namespace ek
