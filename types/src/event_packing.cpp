// Event and depth-event packets: their elements are stored as one block of 16-byte
// structs identical to the in-memory records, so packing and unpacking are block copies.

#include "ek-types/packed_form.hpp"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#if defined(__x86_64__)
#include <immintrin.h>
#elif defined(__SSE2__)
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

namespace {

// Outside bytes may hold any polarity byte, and a bool that is neither 0 nor 1 is undefined
// behaviour. Every event is therefore copied as plain bytes with byte 12 reduced to 0/1 and
// bytes 13 to 15 cleared on the way, without branches, so the copy runs near memcpy speed:
// one unsigned byte minimum does both, against a limit of 0xFF for bytes 0 to 11, 1 for byte
// 12 and 0 for bytes 13 to 15.
#if defined(__SSE2__)
inline __m128i normalised(const __m128i event) noexcept {
    return _mm_min_epu8(event, _mm_set_epi32(1, -1, -1, -1));
}
#endif

inline void copyEvent(unsigned char *target, const unsigned char *source) noexcept {
#if defined(__SSE2__)
    _mm_storeu_si128(reinterpret_cast<__m128i *>(target),
                     normalised(_mm_loadu_si128(reinterpret_cast<const __m128i *>(source))));
#else
    uint64_t words[2];
    std::memcpy(words, source, sizeof(words));
    const uint64_t on = static_cast<uint64_t>((words[1] & 0xFF'0000'0000ULL) != 0);
    words[1] = (words[1] & 0xFFFF'FFFFULL) | (on << 32);
    std::memcpy(target, words, sizeof(words));
#endif
}

#if defined(__x86_64__)
// Single events until the target is aligned to `alignment` bytes: stores that straddle cache
// lines cost more than unaligned loads. Returns the events done.
inline size_t alignTarget(unsigned char *target, const unsigned char *source, const size_t count,
                          const uintptr_t alignment) noexcept {
    size_t i = 0;
    for (; i < count && (reinterpret_cast<uintptr_t>(target + i * sizeof(Event)) % alignment) != 0; ++i) {
        copyEvent(target + i * sizeof(Event), source + i * sizeof(Event));
    }
    return i;
}

// Several events per register where the processor has AVX-512 or AVX2 (chosen at run time: the
// build targets plain x86-64), as memcpy itself moves whole registers there. Return the events
// done.
__attribute__((target("avx512f,avx512bw"))) size_t
overwriteEventsAvx512(unsigned char *target, const unsigned char *source, const size_t count) noexcept {
    const __m512i limit = _mm512_set_epi32(1, -1, -1, -1, 1, -1, -1, -1, 1, -1, -1, -1, 1, -1, -1, -1);
    size_t i = alignTarget(target, source, count, 64);
    for (; i + 16 <= count; i += 16) {
        const auto *in = reinterpret_cast<const __m512i *>(source + i * sizeof(Event));
        auto *out = reinterpret_cast<__m512i *>(target + i * sizeof(Event));
        const __m512i e0 = _mm512_loadu_si512(in);
        const __m512i e1 = _mm512_loadu_si512(in + 1);
        const __m512i e2 = _mm512_loadu_si512(in + 2);
        const __m512i e3 = _mm512_loadu_si512(in + 3);
        _mm512_store_si512(out, _mm512_min_epu8(e0, limit));
        _mm512_store_si512(out + 1, _mm512_min_epu8(e1, limit));
        _mm512_store_si512(out + 2, _mm512_min_epu8(e2, limit));
        _mm512_store_si512(out + 3, _mm512_min_epu8(e3, limit));
    }
    return i;
}

__attribute__((target("avx2"))) size_t overwriteEventsAvx2(unsigned char *target, const unsigned char *source,
                                                           const size_t count) noexcept {
    const __m256i limit = _mm256_set_epi32(1, -1, -1, -1, 1, -1, -1, -1);
    size_t i = alignTarget(target, source, count, 32);
    for (; i + 8 <= count; i += 8) {
        const auto *in = reinterpret_cast<const __m256i *>(source + i * sizeof(Event));
        auto *out = reinterpret_cast<__m256i *>(target + i * sizeof(Event));
        const __m256i e0 = _mm256_loadu_si256(in);
        const __m256i e1 = _mm256_loadu_si256(in + 1);
        const __m256i e2 = _mm256_loadu_si256(in + 2);
        const __m256i e3 = _mm256_loadu_si256(in + 3);
        _mm256_store_si256(out, _mm256_min_epu8(e0, limit));
        _mm256_store_si256(out + 1, _mm256_min_epu8(e1, limit));
        _mm256_store_si256(out + 2, _mm256_min_epu8(e2, limit));
        _mm256_store_si256(out + 3, _mm256_min_epu8(e3, limit));
    }
    return i;
}

const bool HAS_AVX512BW = [] {
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx512f") != 0 && __builtin_cpu_supports("avx512bw") != 0;
}();

const bool HAS_AVX2 = [] {
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx2") != 0;
}();
#endif

// Into events that exist already.
void overwriteEvents(Event *elements, const unsigned char *source, const size_t count) noexcept {
    auto *target = reinterpret_cast<unsigned char *>(elements);
    size_t i = 0;
#if defined(__x86_64__)
    if (HAS_AVX512BW) {
        i = overwriteEventsAvx512(target, source, count);
    } else if (HAS_AVX2) {
        i = overwriteEventsAvx2(target, source, count);
    }
#endif
#if defined(__SSE2__)
    // Four events per round keep enough loads and stores in flight.
    for (; i + 4 <= count; i += 4) {
        const auto *in = reinterpret_cast<const __m128i *>(source + i * sizeof(Event));
        auto *out = reinterpret_cast<__m128i *>(target + i * sizeof(Event));
        const __m128i e0 = _mm_loadu_si128(in);
        const __m128i e1 = _mm_loadu_si128(in + 1);
        const __m128i e2 = _mm_loadu_si128(in + 2);
        const __m128i e3 = _mm_loadu_si128(in + 3);
        _mm_storeu_si128(out, normalised(e0));
        _mm_storeu_si128(out + 1, normalised(e1));
        _mm_storeu_si128(out + 2, normalised(e2));
        _mm_storeu_si128(out + 3, normalised(e3));
    }
#endif
    for (; i < count; ++i) {
        copyEvent(target + i * sizeof(Event), source + i * sizeof(Event));
    }
}

void overwriteDepthEvents(DepthEvent *elements, const unsigned char *source, const size_t count) noexcept {
    if (count != 0) {
        std::memcpy(elements, source, count * sizeof(DepthEvent));
    }
}

template <typename E, void (*overwrite)(E *, const unsigned char *, size_t) noexcept, typename Packed>
void unpackStored(std::vector<E> &elements, const flatbuffers::Vector<const Packed *> &stored,
                  const flatbuffers::uoffset_t first, const size_t count, const size_t at) {
    static_assert(sizeof(E) == sizeof(Packed));
    const auto *source = stored.Data() + size_t{first} * sizeof(E);

    if (elements.size() < at) {
        elements.resize(at);
    }
    // Elements that exist already (a packet unpacked into again) are overwritten in place.
    const size_t overwritten = std::min(count, elements.size() - at);
    overwrite(elements.data() + at, source, overwritten);
    elements.resize(at + overwritten);

    if (overwritten == count) {
        return;
    }
    // Grown geometrically, as playback appends window after window. The new elements are
    // value-initialised and then overwritten as one block: the vector cannot grow without
    // initialising, and constructing them one by one from the stored bytes runs at a third of
    // the speed of a zero fill and a block copy.
    if (const size_t needed = at + count; needed > elements.capacity()) {
        elements.reserve(std::max(needed, 2 * elements.capacity()));
    }
    elements.resize(at + count);
    overwrite(elements.data() + at + overwritten, source + overwritten * sizeof(E), count - overwritten);
}

} // namespace

void unpackBlock(std::vector<Event> &elements, const flatbuffers::Vector<const packed::Event *> &stored,
                 const flatbuffers::uoffset_t first, const size_t count, const size_t at) {
    unpackStored<Event, &overwriteEvents>(elements, stored, first, count, at);
}

void unpackBlock(std::vector<DepthEvent> &elements, const flatbuffers::Vector<const packed::DepthEvent *> &stored,
                 const flatbuffers::uoffset_t first, const size_t count, const size_t at) {
    unpackStored<DepthEvent, &overwriteDepthEvents>(elements, stored, first, count, at);
}

} // namespace ek::Types::detail
