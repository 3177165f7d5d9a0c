// Event and depth-event packets: their elements are stored as one block of 16-byte
// structs identical to the in-memory records, so packing and unpacking are block copies.

#include "ek-types/packed_form.hpp"

#include <algorithm>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <vector>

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

namespace {

// Outside bytes may hold any polarity byte, and a bool that is neither 0 nor 1 is undefined
// behaviour. Every event is therefore copied as plain bytes with byte 12 reduced to 0/1 and
// bytes 13 to 15 cleared on the way, without branches, so the copy runs near memcpy speed.
#if defined(__SSE2__)
inline __m128i normalised(const __m128i event) noexcept {
    const __m128i keep     = _mm_set_epi32(0, -1, -1, -1);
    const __m128i polarity = _mm_set_epi32(1, 0, 0, 0);
    return _mm_or_si128(
        _mm_and_si128(event, keep), _mm_andnot_si128(_mm_cmpeq_epi8(event, _mm_setzero_si128()), polarity));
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
    words[1]          = (words[1] & 0xFFFF'FFFFULL) | (on << 32);
    std::memcpy(target, words, sizeof(words));
#endif
}

// Into events that exist already.
void overwriteEvents(Event *elements, const unsigned char *source, const size_t count) noexcept {
    auto *target = reinterpret_cast<unsigned char *>(elements);
    size_t i     = 0;
#if defined(__SSE2__)
    // Four events per round keep enough loads and stores in flight.
    for (; i + 4 <= count; i += 4) {
        const auto *in   = reinterpret_cast<const __m128i *>(source + i * sizeof(Event));
        auto *out        = reinterpret_cast<__m128i *>(target + i * sizeof(Event));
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

// One new event. Filled through its bytes rather than with std::bit_cast, which g++ 12
// compiles into several dead stack copies per element in the vector's copy loop.
Event loadEvent(const unsigned char *source) noexcept {
    Event event;
    copyEvent(reinterpret_cast<unsigned char *>(&event), source);
    return event;
}

void overwriteDepthEvents(DepthEvent *elements, const unsigned char *source, const size_t count) noexcept {
    if (count != 0) {
        std::memcpy(elements, source, count * sizeof(DepthEvent));
    }
}

DepthEvent loadDepthEvent(const unsigned char *source) noexcept {
    DepthEvent event;
    std::memcpy(&event, source, sizeof(event));
    return event;
}

// Stored elements read one by one as values of E, so that a vector constructs its new
// elements straight from the stored bytes instead of value-initialising them first.
template <typename E, E (*load)(const unsigned char *) noexcept>
class StoredElements {
public:
    using iterator_category = std::random_access_iterator_tag;
    using value_type        = E;
    using difference_type   = std::ptrdiff_t;
    using pointer           = void;
    using reference         = E;

    explicit StoredElements(const unsigned char *position) noexcept : position(position) {}

    E operator*() const noexcept { return load(position); }
    E operator[](const difference_type n) const noexcept { return load(position + n * STRIDE); }

    StoredElements &operator++() noexcept { return *this += 1; }
    StoredElements operator++(int) noexcept {
        const StoredElements before = *this;
        *this += 1;
        return before;
    }
    StoredElements &operator--() noexcept { return *this -= 1; }
    StoredElements operator--(int) noexcept {
        const StoredElements before = *this;
        *this -= 1;
        return before;
    }
    StoredElements &operator+=(const difference_type n) noexcept {
        position += n * STRIDE;
        return *this;
    }
    StoredElements &operator-=(const difference_type n) noexcept { return *this += -n; }

    friend StoredElements operator+(StoredElements it, const difference_type n) noexcept { return it += n; }
    friend StoredElements operator+(const difference_type n, StoredElements it) noexcept { return it += n; }
    friend StoredElements operator-(StoredElements it, const difference_type n) noexcept { return it -= n; }
    friend difference_type operator-(const StoredElements &a, const StoredElements &b) noexcept {
        return (a.position - b.position) / STRIDE;
    }
    friend bool operator==(const StoredElements &a, const StoredElements &b) noexcept = default;
    friend auto operator<=>(const StoredElements &a, const StoredElements &b) noexcept = default;

private:
    static constexpr difference_type STRIDE = sizeof(E);

    const unsigned char *position;
};

template <typename E, void (*overwrite)(E *, const unsigned char *, size_t) noexcept,
    E (*load)(const unsigned char *) noexcept, typename Packed>
void unpackStored(std::vector<E> &elements, const flatbuffers::Vector<const Packed *> &stored,
    const flatbuffers::uoffset_t first, const size_t count, const size_t at) {
    static_assert(sizeof(E) == sizeof(Packed));
    const auto *source = stored.Data() + size_t{first} * sizeof(E);

    if (elements.size() < at) {
        elements.resize(at);
    }
    // Elements that exist already (a packet unpacked into again) are overwritten in place;
    // the others are constructed straight from the stored bytes, never zero-filled first.
    const size_t overwritten = std::min(count, elements.size() - at);
    overwrite(elements.data() + at, source, overwritten);
    elements.resize(at + overwritten);

    if (overwritten == count) {
        return;
    }
    // Grown first, geometrically as playback appends window after window, so that the
    // insertion below never reallocates: its reallocating path copies far more slowly.
    if (const size_t needed = at + count; needed > elements.capacity()) {
        elements.reserve(std::max(needed, 2 * elements.capacity()));
    }
    using Iterator = StoredElements<E, load>;
    elements.insert(elements.end(), Iterator(source + overwritten * sizeof(E)), Iterator(source + count * sizeof(E)));
}

} // namespace

void unpackBlock(std::vector<Event> &elements, const flatbuffers::Vector<const packed::Event *> &stored,
    const flatbuffers::uoffset_t first, const size_t count, const size_t at) {
    unpackStored<Event, &overwriteEvents, &loadEvent>(elements, stored, first, count, at);
}

void unpackBlock(std::vector<DepthEvent> &elements, const flatbuffers::Vector<const packed::DepthEvent *> &stored,
    const flatbuffers::uoffset_t first, const size_t count, const size_t at) {
    unpackStored<DepthEvent, &overwriteDepthEvents, &loadDepthEvent>(elements, stored, first, count, at);
}

} // namespace ek::Types::detail
