#include "ek-types/packed_type_verifier.hpp"

#include "ek-types/packed_form.hpp"

#include <algorithm>
#include <array>

namespace ek::Types {

namespace {

using VerifyFunction = bool (*)(flatbuffers::Verifier &);

// Both generated checks also compare the file identifier.
template <VerifyFunction verify>
bool verifyWith(const uint8_t *buffer, const size_t size) {
    // The verifier asserts, rather than reports, on a buffer beyond the format's size limit.
    if (buffer == nullptr || size >= FLATBUFFERS_MAX_BUFFER_SIZE) {
        return false;
    }
    flatbuffers::Verifier verifier(buffer, size, PACKED_VERIFY_MAX_DEPTH, PACKED_VERIFY_MAX_TABLES);
    return verify(verifier);
}

#define EK_PACKED_TYPE_VERIFIER(IDENTIFIER, TABLE)                                                                     \
    PackedTypeVerifier {                                                                                               \
        IDENTIFIER, &verifyWith<&Verify##TABLE##Buffer>, &verifyWith<&VerifySizePrefixed##TABLE##Buffer>               \
    }

constexpr std::array verifiers{
    EK_PACKED_TYPE_VERIFIER("EVTS", EventPacketFlatbuffer),
    EK_PACKED_TYPE_VERIFIER("FRME", FrameFlatbuffer),
    EK_PACKED_TYPE_VERIFIER("IMUS", IMUPacketFlatbuffer),
    EK_PACKED_TYPE_VERIFIER("TRIG", TriggerPacketFlatbuffer),
    EK_PACKED_TYPE_VERIFIER("BBOX", BoundingBoxPacketFlatbuffer),
    EK_PACKED_TYPE_VERIFIER("DEVT", DepthEventPacketFlatbuffer),
    EK_PACKED_TYPE_VERIFIER("DFRM", DepthFrameFlatbuffer),
    EK_PACKED_TYPE_VERIFIER("LMRS", LandmarksPacketFlatbuffer),
    EK_PACKED_TYPE_VERIFIER("POSE", PoseFlatbuffer),
    EK_PACKED_TYPE_VERIFIER("TKPS", TimedKeyPointPacketFlatbuffer),
    EK_PACKED_TYPE_VERIFIER("PWRM", PowerMeasurementPacketFlatbuffer),
};

#undef EK_PACKED_TYPE_VERIFIER

} // namespace

std::span<const PackedTypeVerifier> packedTypeVerifiers() noexcept {
    return verifiers;
}

const PackedTypeVerifier *findPackedTypeVerifier(const std::string_view identifier) noexcept {
    const auto *found =
        std::find_if(verifiers.begin(), verifiers.end(),
                     [identifier](const PackedTypeVerifier &verifier) { return verifier.identifier == identifier; });
    return (found == verifiers.end()) ? nullptr : found;
}

const void *packedRootTable(const uint8_t *buffer, const bool sizePrefixed) noexcept {
    return sizePrefixed ? flatbuffers::GetSizePrefixedRoot<flatbuffers::Table>(buffer)
                        : flatbuffers::GetRoot<flatbuffers::Table>(buffer);
}

} // namespace ek::Types
