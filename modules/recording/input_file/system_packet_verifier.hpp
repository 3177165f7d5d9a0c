#pragma once

// The system types' verifiers of packed buffers and the time order of their elements, in the form the AEDAT 4 reader
// takes (ek::InputChecks). Needs the types library linked in.

#include "ek-processing/io/packet_verification.hpp"

#include "ek-types/packed_element_order.hpp"
#include "ek-types/packed_type_verifier.hpp"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

namespace ek {

inline PacketVerdict verifySystemPacket(const std::string_view identifier, const uint8_t *buffer, const size_t size) {
    const Types::PackedTypeVerifier *verifier = Types::findPackedTypeVerifier(identifier);
    if (verifier == nullptr) {
        return PacketVerdict::NO_VERIFIER;
    }
    return verifier->verifySizePrefixedBuffer(buffer, size) ? PacketVerdict::VALID : PacketVerdict::INVALID;
}

inline std::optional<PacketTimes> systemPacketTimes(const std::string_view identifier, const uint8_t *buffer,
                                                    const size_t size) {
    const std::optional<Types::PackedElementTimes> times = Types::packedElementTimes(identifier, buffer, size);
    if (!times) {
        return std::nullopt;
    }
    return PacketTimes{times->lowest, times->highest, times->ordered, times->count};
}

// Checks a reader of recordings makes with the system types: their verifiers and the time order of their elements.
inline void useSystemTypes(InputChecks &checks) {
    checks.verifySystemPacket = &verifySystemPacket;
    checks.systemPacketTimes = &systemPacketTimes;
    checks.sortSystemPacket = &Types::sortPackedElements;
    checks.sortSystemObject = &Types::sortObjectElements;
}

} // namespace ek
