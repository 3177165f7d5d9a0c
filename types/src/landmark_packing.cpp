// Landmark packets: landmarks with their descriptors, covariances and observations.

#include "ek-types/packed_form.hpp"

#include <cstring>

namespace ek::Types {

namespace detail {

namespace {

// Vectors of plain numbers; empty ones are left out of the table.
template <typename N>
flatbuffers::Offset<flatbuffers::Vector<N>> packNumbers(Builder &builder, const std::vector<N> &numbers) {
    // A zero offset makes the generated create function leave the field out, so the reader gets a
    // null pointer instead of a vector of length 0.
    if (numbers.empty()) {
        return 0;
    }
    return builder.CreateVector(numbers);
}

// The vector takes the stored length before the copy, so a reused one of 128 numbers shrinks to 32
// when 32 are stored. A null pointer, which is how packNumbers' empty vectors come back, leaves
// the numbers as they are.
template <typename N>
void unpackNumbers(std::vector<N> &numbers, const flatbuffers::Vector<N> *stored) {
    if (stored != nullptr) {
        numbers.resize(stored->size());
        // Byte copy: an unverified vector need not be aligned for N.
        if (!numbers.empty()) {
            std::memcpy(numbers.data(), stored->Data(), numbers.size() * sizeof(N));
        }
    }
}

} // namespace

flatbuffers::Offset<ObservationFlatbuffer> packElement(Builder &builder, const Observation &observation) {
    // The string has to be finished before the table is begun, because FlatBuffers cannot build
    // one object inside another.
    const auto name = packString(builder, observation.name);
    return CreateObservationFlatbuffer(builder, observation.firstId, observation.secondId, name, observation.timestamp);
}

void unpackElement(Observation &observation, const ObservationFlatbuffer &table) {
    observation.firstId = table.firstId();
    observation.secondId = table.secondId();
    unpackString(observation.name, table.name());
    observation.timestamp = table.timestamp();
}

// Descriptor, type, covariance and observations are written first and only their offsets go into
// the table. The point is a fixed-size struct stored inside the table itself, so it is passed by
// address and has no offset.
flatbuffers::Offset<LandmarkFlatbuffer> packElement(Builder &builder, const Landmark &landmark) {
    const auto descriptor = packNumbers(builder, landmark.descriptor);
    const auto descriptorType = packString(builder, landmark.descriptorType);
    const auto covariance = packNumbers(builder, landmark.covariance);
    const auto observations = packElements(builder, landmark.observations);
    const packed::Point3f point(landmark.point.x, landmark.point.y, landmark.point.z);
    return CreateLandmarkFlatbuffer(builder, &point, landmark.id, landmark.timestamp, descriptor, descriptorType,
                                    covariance, observations);
}

flatbuffers::Offset<LandmarksPacketFlatbuffer> pack(Builder &builder, const LandmarksPacket &packet) {
    const auto elements = packElements(builder, packet.elements);
    const auto referenceFrame = packString(builder, packet.referenceFrame);
    return CreateLandmarksPacketFlatbuffer(builder, elements, referenceFrame);
}

void unpack(LandmarksPacket &packet, const LandmarksPacketFlatbuffer &table) {
    // The accessor returns null when the table has no elements, and then the packet's own list is
    // left alone.
    if (const auto *stored = table.elements(); stored != nullptr) {
        unpackElements(packet.elements, *stored, 0, stored->size(), 0);
    }
    unpackString(packet.referenceFrame, table.referenceFrame());
}

} // namespace detail

void UnPackToFrom(Landmark &landmark, const LandmarkFlatbuffer &table, const flatbuffers::resolver_function_t *) {
    // An absent point keeps the landmark's current one, whereas an absent id or timestamp reads as
    // the schema's default and overwrites the member.
    if (const auto *point = table.point(); point != nullptr) {
        landmark.point = Point3f{point->x(), point->y(), point->z()};
    }
    landmark.id = table.id();
    landmark.timestamp = table.timestamp();
    detail::unpackNumbers(landmark.descriptor, table.descriptor());
    detail::unpackString(landmark.descriptorType, table.descriptorType());
    detail::unpackNumbers(landmark.covariance, table.covariance());
    if (const auto *stored = table.observations(); stored != nullptr) {
        detail::unpackElements(landmark.observations, *stored, 0, stored->size(), 0);
    }
}

} // namespace ek::Types
