#pragma once

// How each system data type maps onto its FlatBuffers table: the table type of every
// record, the per-record pack and unpack steps, and the generic bodies of the type
// functions built from them. Included by the packing sources only.

#include "ek-types/type_functions.hpp"

#include "ek-processing/data.hpp"

#include "ek-schemas/bounding_box_generated.h"
#include "ek-schemas/depth_event_generated.h"
#include "ek-schemas/depth_frame_generated.h"
#include "ek-schemas/event_generated.h"
#include "ek-schemas/frame_generated.h"
#include "ek-schemas/imu_generated.h"
#include "ek-schemas/landmark_generated.h"
#include "ek-schemas/pose_generated.h"
#include "ek-schemas/power_measurement_generated.h"
#include "ek-schemas/timed_key_point_generated.h"
#include "ek-schemas/trigger_generated.h"

#include <flatbuffers/flatbuffers.h>

#include <cstddef>
#include <cstring>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

namespace ek::Types {

// Unpacking of one frame table into one frame; the resolver is accepted for symmetry with
// the FlatBuffers object interface and not used. Throws std::runtime_error, leaving the
// frame unchanged, for negative sizes or a pixel vector shorter than the sizes announce.
void UnPackToFrom(Frame &frame, const FrameFlatbuffer &table,
                  const flatbuffers::resolver_function_t *resolver = nullptr);
// Unpacking of one landmark table into one landmark (resolver unused).
void UnPackToFrom(Landmark &landmark, const LandmarkFlatbuffer &table,
                  const flatbuffers::resolver_function_t *resolver = nullptr);

namespace detail {

using Builder = flatbuffers::FlatBufferBuilder;

template <typename T>
struct PackedForm;

#define EK_PACKED_FORM(T, TABLE)                                                                                       \
    template <>                                                                                                        \
    struct PackedForm<T> {                                                                                             \
        using Table = TABLE;                                                                                           \
    };

EK_PACKED_FORM(EventPacket, EventPacketFlatbuffer)
EK_PACKED_FORM(DepthEventPacket, DepthEventPacketFlatbuffer)
EK_PACKED_FORM(Frame, FrameFlatbuffer)
EK_PACKED_FORM(DepthFrame, DepthFrameFlatbuffer)
EK_PACKED_FORM(Pose, PoseFlatbuffer)
EK_PACKED_FORM(IMUPacket, IMUPacketFlatbuffer)
EK_PACKED_FORM(TriggerPacket, TriggerPacketFlatbuffer)
EK_PACKED_FORM(BoundingBoxPacket, BoundingBoxPacketFlatbuffer)
EK_PACKED_FORM(LandmarksPacket, LandmarksPacketFlatbuffer)
EK_PACKED_FORM(TimedKeyPointPacket, TimedKeyPointPacketFlatbuffer)
EK_PACKED_FORM(PowerMeasurementPacket, PowerMeasurementPacketFlatbuffer)

#undef EK_PACKED_FORM

template <typename T>
using TableOf = typename PackedForm<T>::Table;

// Whole objects.
flatbuffers::Offset<EventPacketFlatbuffer> pack(Builder &builder, const EventPacket &packet);
flatbuffers::Offset<DepthEventPacketFlatbuffer> pack(Builder &builder, const DepthEventPacket &packet);
flatbuffers::Offset<FrameFlatbuffer> pack(Builder &builder, const Frame &frame);
flatbuffers::Offset<DepthFrameFlatbuffer> pack(Builder &builder, const DepthFrame &frame);
flatbuffers::Offset<PoseFlatbuffer> pack(Builder &builder, const Pose &pose);
flatbuffers::Offset<LandmarksPacketFlatbuffer> pack(Builder &builder, const LandmarksPacket &packet);

void unpack(DepthFrame &frame, const DepthFrameFlatbuffer &table);
void unpack(Pose &pose, const PoseFlatbuffer &table);
void unpack(LandmarksPacket &packet, const LandmarksPacketFlatbuffer &table);

// Elements stored as tables.
flatbuffers::Offset<IMUFlatbuffer> packElement(Builder &builder, const IMU &sample);
flatbuffers::Offset<TriggerFlatbuffer> packElement(Builder &builder, const Trigger &trigger);
flatbuffers::Offset<BoundingBoxFlatbuffer> packElement(Builder &builder, const BoundingBox &box);
flatbuffers::Offset<LandmarkFlatbuffer> packElement(Builder &builder, const Landmark &landmark);
flatbuffers::Offset<ObservationFlatbuffer> packElement(Builder &builder, const Observation &observation);
flatbuffers::Offset<TimedKeyPointFlatbuffer> packElement(Builder &builder, const TimedKeyPoint &point);
flatbuffers::Offset<PowerMeasurementFlatbuffer> packElement(Builder &builder, const PowerMeasurement &measurement);

void unpackElement(IMU &sample, const IMUFlatbuffer &table);
void unpackElement(Trigger &trigger, const TriggerFlatbuffer &table);
void unpackElement(BoundingBox &box, const BoundingBoxFlatbuffer &table);
void unpackElement(TimedKeyPoint &point, const TimedKeyPointFlatbuffer &table);
void unpackElement(PowerMeasurement &measurement, const PowerMeasurementFlatbuffer &table);
void unpackElement(Observation &observation, const ObservationFlatbuffer &table);

inline void unpackElement(Landmark &landmark, const LandmarkFlatbuffer &table) {
    UnPackToFrom(landmark, table);
}

// Elements stored as one block of structs: sets elements [at, at + count) from stored
// entries [first, first + count), as unpackElements below.
void unpackBlock(std::vector<Event> &elements, const flatbuffers::Vector<const packed::Event *> &stored,
                 flatbuffers::uoffset_t first, size_t count, size_t at);
void unpackBlock(std::vector<DepthEvent> &elements, const flatbuffers::Vector<const packed::DepthEvent *> &stored,
                 flatbuffers::uoffset_t first, size_t count, size_t at);

// Empty strings are left out of the table rather than stored empty.
inline flatbuffers::Offset<flatbuffers::String> packString(Builder &builder, const std::string &text) {
    return text.empty() ? flatbuffers::Offset<flatbuffers::String>() : builder.CreateString(text);
}

// A string field replaces the member only when present.
inline void unpackString(std::string &text, const flatbuffers::String *stored) {
    if (stored != nullptr) {
        text.assign(stored->data(), stored->size());
    }
}

// Refuses a vector that would not fit a FlatBuffers buffer (2 GiB) beside what the builder
// already holds, which the builder itself would only catch with an assertion. The slack
// leaves room for the vector's length, its alignment and the tables still to come.
inline void checkVectorFits(const Builder &builder, const size_t bytes) {
    constexpr size_t slack = 1024;
    if (bytes > FLATBUFFERS_MAX_BUFFER_SIZE - slack - builder.GetSize()) {
        throw std::length_error("Packed data exceeds the FlatBuffers buffer size limit.");
    }
}

// Sets elements [at, at + count) from stored entries [first, first + count); the array ends
// up with at + count elements.
template <typename E, typename Stored>
void unpackElements(std::vector<E> &elements, const Stored &stored, flatbuffers::uoffset_t first, size_t count,
                    size_t at) {
    if constexpr (std::is_same_v<E, Event> || std::is_same_v<E, DepthEvent>) {
        unpackBlock(elements, stored, first, count, at);
    } else {
        elements.resize(at + count);
        for (size_t i = 0; i < count; ++i) {
            unpackElement(elements[at + i], *stored.Get(static_cast<flatbuffers::uoffset_t>(first + i)));
        }
    }
}

// The offset vector of a packet of table elements; null (field left out) when empty.
template <typename E>
auto packElements(Builder &builder, const std::vector<E> &elements) {
    using ElementOffset = decltype(packElement(builder, std::declval<const E &>()));
    flatbuffers::Offset<flatbuffers::Vector<ElementOffset>> vector;
    if (!elements.empty()) {
        std::vector<ElementOffset> offsets;
        offsets.reserve(elements.size());
        for (const auto &element : elements) {
            offsets.push_back(packElement(builder, element));
        }
        vector = builder.CreateVector(offsets);
    }
    return vector;
}

// Packets whose only member is `elements`, stored as tables.
template <typename T>
flatbuffers::Offset<TableOf<T>> pack(Builder &builder, const T &packet) {
    const auto elements = packElements(builder, packet.elements);
    typename TableOf<T>::Builder table(builder);
    table.add_elements(elements);
    return table.Finish();
}

template <typename T>
void unpack(T &packet, const TableOf<T> &table) {
    if (const auto *stored = table.elements(); stored != nullptr) {
        unpackElements(packet.elements, *stored, 0, stored->size(), 0);
    }
}

inline void unpack(Frame &frame, const FrameFlatbuffer &table) {
    UnPackToFrom(frame, table);
}

// The timestamp of a stored element. Struct vectors are aligned only to 4 bytes by the
// verifier, so their int64 timestamps (first member) are read bytewise.
template <typename S>
int64_t storedTimestamp(const flatbuffers::Vector<const S *> &stored, const flatbuffers::uoffset_t index) {
    static_assert(std::is_same_v<S, packed::Event> || std::is_same_v<S, packed::DepthEvent>);
    int64_t timestamp = 0;
    std::memcpy(&timestamp, stored.Data() + size_t{index} * sizeof(S), sizeof(timestamp));
    return flatbuffers::EndianScalar(timestamp);
}

// An element table without a timestamp field reads 0.
template <typename T>
int64_t storedTimestamp(const flatbuffers::Vector<flatbuffers::Offset<T>> &stored, const flatbuffers::uoffset_t index) {
    return stored.Get(index)->timestamp();
}

template <typename T>
bool unpackPacketRange(T &packet, const TableOf<T> &table, const ekTypeTimeElementExtractor range) {
    const auto *stored = table.elements();
    if (range.numElements != -1 || stored == nullptr || stored->size() == 0) {
        return false;
    }

    // Elements are stored in time order: two bisections find the run, reading O(log n)
    // timestamps.
    const auto timestampAt = [stored](const flatbuffers::uoffset_t index) { return storedTimestamp(*stored, index); };
    const auto bisect = [&](flatbuffers::uoffset_t low, flatbuffers::uoffset_t high, auto before) {
        while (low < high) {
            const auto middle = low + (high - low) / 2;
            if (before(timestampAt(middle))) {
                low = middle + 1;
            } else {
                high = middle;
            }
        }
        return low;
    };

    const auto size = stored->size();
    const auto first = bisect(0, size, [&](const int64_t t) { return t < range.startTimestamp; });
    if (first == size) {
        return false;
    }
    const auto last = bisect(first, size, [&](const int64_t t) { return t <= range.endTimestamp; });

    unpackElements(packet.elements, *stored, first, last - first, packet.elements.size());
    return false;
}

template <typename T>
bool unpackObjectRange(T &object, const TableOf<T> &table, const ekTypeTimeElementExtractor range) {
    if (range.numElements != -1) {
        return false;
    }
    const int64_t timestamp = table.timestamp();
    if (timestamp < range.startTimestamp || timestamp > range.endTimestamp) {
        return false;
    }
    unpack(object, table);
    return true;
}

} // namespace detail

template <typename T>
uint32_t Packer(void *builder, const void *object) {
    return detail::pack(*static_cast<detail::Builder *>(builder), *static_cast<const T *>(object)).o;
}

template <typename T>
void Unpacker(void *object, const void *table) {
    detail::unpack(*static_cast<T *>(object), *static_cast<const detail::TableOf<T> *>(table));
}

template <typename T, typename E>
bool UnpackTimeElementRange(void *object, const void *table, const ekTypeTimeElementExtractor range) {
    auto &target = *static_cast<T *>(object);
    const auto &stored = *static_cast<const detail::TableOf<T> *>(table);
    if constexpr (std::is_same_v<T, E>) {
        return detail::unpackObjectRange(target, stored, range);
    } else {
        return detail::unpackPacketRange(target, stored, range);
    }
}

} // namespace ek::Types
