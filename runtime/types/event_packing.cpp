// Event and depth-event packets: their elements are stored as one block of 16-byte
// structs identical to the in-memory records, so packing and unpacking are block copies.

#include "types/packed_form.hpp"

#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace ek::Types::detail {

static_assert(sizeof(Event) == sizeof(packed::Event) && alignof(Event) == alignof(packed::Event));
static_assert(sizeof(DepthEvent) == sizeof(packed::DepthEvent) && alignof(DepthEvent) == alignof(packed::DepthEvent));

namespace {

template <typename Packed, typename E>
flatbuffers::Offset<flatbuffers::Vector<const Packed *>> packBlock(Builder &builder, const std::vector<E> &elements) {
    if (elements.empty()) {
        return 0;
    }
    checkVectorFits(builder, elements.size() * sizeof(E));
    return builder.CreateVectorOfStructs(elements.data(), elements.size()).o;
}

} // namespace

flatbuffers::Offset<EventPacketFlatbuffer> pack(Builder &builder, const EventPacket &packet) {
    return CreateEventPacketFlatbuffer(builder, packBlock<packed::Event>(builder, packet.elements));
}

flatbuffers::Offset<DepthEventPacketFlatbuffer> pack(Builder &builder, const DepthEventPacket &packet) {
    return CreateDepthEventPacketFlatbuffer(builder, packBlock<packed::DepthEvent>(builder, packet.elements));
}

void copyElements(Event *elements, const flatbuffers::Vector<const packed::Event *> &stored,
    const flatbuffers::uoffset_t first, const size_t count) {
    // Outside bytes may hold any polarity byte, and a bool that is neither 0 nor 1 is
    // undefined behaviour. The copy therefore reduces byte 12 of every event to 0/1 and
    // clears bytes 13 to 15 on the way, without branches, so it runs near memcpy speed.
    const auto *source = stored.Data() + size_t{first} * sizeof(Event);
    auto *target       = reinterpret_cast<unsigned char *>(elements);
    size_t i           = 0;
#if defined(__SSE2__)
    const __m128i keep     = _mm_set_epi32(0, -1, -1, -1);
    const __m128i polarity = _mm_set_epi32(1, 0, 0, 0);
    const __m128i zero     = _mm_setzero_si128();
    const auto normalise   = [&](const __m128i event) {
        return _mm_or_si128(_mm_and_si128(event, keep), _mm_andnot_si128(_mm_cmpeq_epi8(event, zero), polarity));
    };
    // Four events per round keep enough loads and stores in flight.
    for (; i + 4 <= count; i += 4) {
        const auto *in = reinterpret_cast<const __m128i *>(source + i * sizeof(Event));
        auto *out      = reinterpret_cast<__m128i *>(target + i * sizeof(Event));
        const __m128i e0 = _mm_loadu_si128(in);
        const __m128i e1 = _mm_loadu_si128(in + 1);
        const __m128i e2 = _mm_loadu_si128(in + 2);
        const __m128i e3 = _mm_loadu_si128(in + 3);
        _mm_storeu_si128(out, normalise(e0));
        _mm_storeu_si128(out + 1, normalise(e1));
        _mm_storeu_si128(out + 2, normalise(e2));
        _mm_storeu_si128(out + 3, normalise(e3));
    }
#endif
    for (; i < count; ++i) {
        uint64_t words[2];
        std::memcpy(words, source + i * sizeof(Event), sizeof(words));
        const uint64_t on = static_cast<uint64_t>((words[1] & 0xFF'0000'0000ULL) != 0);
        words[1]          = (words[1] & 0xFFFF'FFFFULL) | (on << 32);
        std::memcpy(target + i * sizeof(Event), words, sizeof(words));
    }
}

void copyElements(DepthEvent *elements, const flatbuffers::Vector<const packed::DepthEvent *> &stored,
    const flatbuffers::uoffset_t first, const size_t count) {
    if (count != 0) {
        std::memcpy(elements, stored.Data() + size_t{first} * sizeof(DepthEvent), count * sizeof(DepthEvent));
    }
}

} // namespace ek::Types::detail
