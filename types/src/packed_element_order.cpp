/*
 * Reports the time span and order of the elements in a size-prefixed packet, and sorts them by
 * timestamp, either in the packed bytes or in an unpacked object. A constant table ties each
 * identifier to functions instantiated for one packet type, and the public functions look the
 * identifier up and call through it. Times are read straight from the buffer, while sorting packed
 * bytes unpacks, sorts and packs again. Offsets in the buffer are followed without verification,
 * so the caller must pass a structurally sound packet of the type the identifier names.
 */
#include "ek-types/packed_element_order.hpp"

#include "ek-types/packed_form.hpp"

#include <algorithm>
#include <array>
#include <cstring>

namespace ek::Types {

namespace {

// The reference points into the buffer and is valid only while those bytes stay in place.
template <typename T>
const detail::TableOf<T> &packedTable(const uint8_t *buffer) {
    return *flatbuffers::GetSizePrefixedRoot<detail::TableOf<T>>(buffer);
}

template <typename T>
std::optional<PackedElementTimes> timesOf(const uint8_t *buffer) {
    const auto *stored = packedTable<T>(buffer).elements();
    if (stored == nullptr || stored->size() == 0) {
        return std::nullopt;
    }
    const flatbuffers::uoffset_t size = stored->size();
    // In the usual, ordered packet the first and last elements are the span: one pass without branches compares each
    // element with the one before it (independent comparisons, which the processor runs side by side).
    const int64_t first = detail::storedTimestamp(*stored, 0);
    // The empty case has returned above, so the unsigned size - 1 cannot wrap.
    const int64_t last = detail::storedTimestamp(*stored, size - 1);
    bool stepsBack = false;
    for (flatbuffers::uoffset_t index = 1; index < size; index++) {
        // Equal neighbours count as ordered. Timestamps 10, 30, 20 set the flag at 20 < 30, and
        // the second pass then finds 10 and 30 as the span. A single element skips the loop and is
        // ordered.
        stepsBack |= detail::storedTimestamp(*stored, index) < detail::storedTimestamp(*stored, index - 1);
    }
    const bool ordered = !stepsBack;
    if (ordered) {
        return PackedElementTimes{first, last, true, size};
    }

    // Both bounds start from a real element, so no sentinel value can leak into the result.
    PackedElementTimes times{first, first, false, size};
    for (flatbuffers::uoffset_t i = 0; i < size; i++) {
        const int64_t timestamp = detail::storedTimestamp(*stored, i);
        times.lowest = std::min(times.lowest, timestamp);
        times.highest = std::max(times.highest, timestamp);
    }
    return times;
}

template <typename T>
void sortElements(const std::string_view identifier, ByteBuffer &buffer) {
    T packet;
    detail::unpack(packet, packedTable<T>(buffer.data()));
    // A stable sort keeps elements with equal timestamps in their stored order.
    std::stable_sort(packet.elements.begin(), packet.elements.end(),
                     [](const auto &a, const auto &b) { return a.timestamp < b.timestamp; });

    // Sorting neither adds nor removes anything: the packet fits as it did.
    detail::Builder builder(buffer.size());
    // The builder wants a null-terminated identifier, which a string_view does not promise.
    const std::string fileIdentifier(identifier);
    builder.FinishSizePrefixed(detail::pack(builder, packet), fileIdentifier.c_str());
    // The old bytes are replaced only once the new packet is finished, and are copied because the
    // builder frees its memory on return.
    buffer.assign(builder.GetBufferPointer(), builder.GetBufferPointer() + builder.GetSize());
}

// The void pointer carries no type, so the object must really be the T registered for the
// identifier.
template <typename T>
void sortObject(void *object) {
    auto &elements = static_cast<T *>(object)->elements;
    std::stable_sort(elements.begin(), elements.end(),
                     [](const auto &a, const auto &b) { return a.timestamp < b.timestamp; });
}

// The function pointers hide the packet type, so that entries for different packets fit in one
// array. All three must be instantiated for the same T, which the macro below ensures.
struct ElementOrder {
    std::string_view identifier;
    std::optional<PackedElementTimes> (*times)(const uint8_t *buffer);
    void (*sort)(std::string_view identifier, ByteBuffer &buffer);
    void (*sortObject)(void *object);
};

#define EK_ELEMENT_ORDER(IDENTIFIER, T)                                                                                \
    ElementOrder {                                                                                                     \
        IDENTIFIER, &timesOf<T>, &sortElements<T>, &sortObject<T>                                                      \
    }

// Only packets with a list of timestamped elements belong here; frames, depth frames and poses
// have none.
constexpr std::array orders{
    EK_ELEMENT_ORDER("EVTS", EventPacket),         EK_ELEMENT_ORDER("IMUS", IMUPacket),
    EK_ELEMENT_ORDER("TRIG", TriggerPacket),       EK_ELEMENT_ORDER("BBOX", BoundingBoxPacket),
    EK_ELEMENT_ORDER("DEVT", DepthEventPacket),    EK_ELEMENT_ORDER("LMRS", LandmarksPacket),
    EK_ELEMENT_ORDER("TKPS", TimedKeyPointPacket), EK_ELEMENT_ORDER("PWRM", PowerMeasurementPacket),
};

#undef EK_ELEMENT_ORDER

const ElementOrder *findOrder(const std::string_view identifier) noexcept {
    const auto *found = std::find_if(orders.begin(), orders.end(), [identifier](const ElementOrder &order) {
        return order.identifier == identifier;
    });
    return (found == orders.end()) ? nullptr : found;
}

} // namespace

std::optional<PackedElementTimes> packedElementTimes(const std::string_view identifier, const uint8_t *buffer,
                                                     const size_t size) {
    const ElementOrder *order = findOrder(identifier);
    // A size-prefixed buffer opens with 4 bytes of length, 4 of root offset and 4 of identifier,
    // so fewer than 12 bytes cannot hold a packet.
    if (order == nullptr || buffer == nullptr || size < 12) {
        return std::nullopt;
    }
    return order->times(buffer);
}

void sortPackedElements(const std::string_view identifier, ByteBuffer &buffer) {
    if (const ElementOrder *order = findOrder(identifier); order != nullptr && buffer.size() >= 12) {
        order->sort(identifier, buffer);
    }
}

// True means that the sort ran, not that the order changed.
bool sortObjectElements(const std::string_view identifier, void *object) {
    const ElementOrder *order = findOrder(identifier);
    if (order == nullptr || object == nullptr) {
        return false;
    }
    order->sortObject(object);
    return true;
}

} // namespace ek::Types
