#pragma once

// The six functions the type system registers for every system data type: construct,
// destruct and time-element extraction of the in-memory records, and pack, unpack and
// time-range unpacking of their FlatBuffers tables. They are plain function templates
// whose instances for the eleven system types live in ektypes, so that their addresses
// fill ekType records directly, e.g. &ek::Types::Packer<ek::EventPacket>.

#include "ek-sdk/module.h"

#include <cstdint>

namespace ek {
struct Event;
struct EventPacket;
struct Frame;
struct IMU;
struct IMUPacket;
struct Trigger;
struct TriggerPacket;
struct BoundingBox;
struct BoundingBoxPacket;
struct DepthEvent;
struct DepthEventPacket;
struct DepthFrame;
struct Landmark;
struct LandmarksPacket;
struct Pose;
struct TimedKeyPoint;
struct TimedKeyPointPacket;
struct PowerMeasurement;
struct PowerMeasurementPacket;
} // namespace ek

namespace ek::Types {

// Allocates `size` bytes with malloc (the record's sizeOfType) and default-constructs a T
// there. Throws std::bad_alloc.
template <typename T>
void *Constructor(uint64_t size);

// Destroys an object made by Constructor<T> and frees its memory.
template <typename T>
void Destructor(void *object);

// Empties a packet made by Constructor<T> and keeps the memory of its elements, so that the packet can be
// handed out again as a new one without growing into fresh memory. Only for packets (T != E).
template <typename T>
void Clearer(void *object);

// Empties a recycled object; see Clearer.
using ClearFunction = void (*)(void *object);

// The Clearer of the system packet type whose records `construct` makes; null for single objects (nothing
// to keep) and for every other construct function, user types included: their objects are not recycled.
ClearFunction clearerFor(ekTypeConstructFunction construct) noexcept;

// First and last element's timestamps and the element count; -1, -1, 0 for an empty
// packet. A single object (T = E) is one element at its own timestamp.
template <typename T, typename E>
ekTypeTimeElementExtractor TimeElementExtractor(const void *object);

// Writes the object's table (and what it points to) into the flatbuffers::FlatBufferBuilder
// `builder` and returns the table's offset; the buffer is left unfinished.
template <typename T>
uint32_t Packer(void *builder, const void *object);

// Fills an object made by Constructor<T> from its table (not the buffer: the caller
// resolves the root). Trusts the table: outside bytes must pass the type's verifier
// (packed_type_verifier.hpp) first.
template <typename T>
void Unpacker(void *object, const void *table);

// For a time range (range.numElements == -1): a packet appends the stored elements with
// startTimestamp <= timestamp <= endTimestamp and returns false; a single object is
// unpacked whole and true returned when its timestamp lies in the range. Otherwise nothing
// changes and the result is false.
template <typename T, typename E>
bool UnpackTimeElementRange(void *object, const void *table, ekTypeTimeElementExtractor range);

// Applies X(T, E) to the record class T and element class E of each system type: the one list
// from which both the declarations below and the instances in type_functions.cpp are made.
#define EK_FOR_EACH_SYSTEM_TYPE(X)                                                                                     \
    X(EventPacket, Event)                                                                                              \
    X(Frame, Frame)                                                                                                    \
    X(IMUPacket, IMU)                                                                                                  \
    X(TriggerPacket, Trigger)                                                                                          \
    X(BoundingBoxPacket, BoundingBox)                                                                                  \
    X(DepthEventPacket, DepthEvent)                                                                                    \
    X(DepthFrame, DepthFrame)                                                                                          \
    X(LandmarksPacket, Landmark)                                                                                       \
    X(Pose, Pose)                                                                                                      \
    X(TimedKeyPointPacket, TimedKeyPoint)                                                                              \
    X(PowerMeasurementPacket, PowerMeasurement)

// The instances that exist, one set per system type.
#define EK_SYSTEM_TYPE_FUNCTIONS(T, E)                                                                                 \
    extern template void *Constructor<T>(uint64_t);                                                                    \
    extern template void Destructor<T>(void *);                                                                        \
    extern template ekTypeTimeElementExtractor TimeElementExtractor<T, E>(const void *);                               \
    extern template uint32_t Packer<T>(void *, const void *);                                                          \
    extern template void Unpacker<T>(void *, const void *);                                                            \
    extern template bool UnpackTimeElementRange<T, E>(void *, const void *, ekTypeTimeElementExtractor);

EK_FOR_EACH_SYSTEM_TYPE(EK_SYSTEM_TYPE_FUNCTIONS)

#undef EK_SYSTEM_TYPE_FUNCTIONS

} // namespace ek::Types
