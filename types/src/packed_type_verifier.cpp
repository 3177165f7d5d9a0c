#include "ek-types/packed_type_verifier.hpp"

#include "ek-types/packed_form.hpp"

#include "ek-processing/data/frame_format.hpp"

#include <algorithm>
#include <array>

namespace ek::Types {

namespace {

using VerifyFunction = bool (*)(flatbuffers::Verifier &);

// What the structure cannot say about a table whose structure is sound: whether its values describe an object.
template <typename Table>
bool describesAnObject(const Table & /*table*/) {
    return true;
}

// A frame's format code outside the table of pixel types describes no image: its pixels are no picture of anything.
bool describesAnObject(const FrameFlatbuffer &table) {
    return OpenCVTypeFromFrameFormat(static_cast<FrameFormat>(table.format())).has_value();
}

// Both generated checks also compare the file identifier.
template <typename Table, VerifyFunction verify, bool sizePrefixed>
bool verifyWith(const uint8_t *buffer, const size_t size) {
    // The verifier asserts, rather than reports, on a buffer beyond the format's size limit.
    if (buffer == nullptr || size >= FLATBUFFERS_MAX_BUFFER_SIZE) {
        return false;
    }
    flatbuffers::Verifier verifier(buffer, size, PACKED_VERIFY_MAX_DEPTH, PACKED_VERIFY_MAX_TABLES);
    if (!verify(verifier)) {
        return false;
    }
    const Table *table =
        sizePrefixed ? flatbuffers::GetSizePrefixedRoot<Table>(buffer) : flatbuffers::GetRoot<Table>(buffer);
    return describesAnObject(*table);
}

#define EK_PACKED_TYPE_VERIFIER(IDENTIFIER, TABLE)                                                                     \
    PackedTypeVerifier {                                                                                               \
        IDENTIFIER, &verifyWith<TABLE, &Verify##TABLE##Buffer, false>,                                                 \
            &verifyWith<TABLE, &VerifySizePrefixed##TABLE##Buffer, true>                                               \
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
