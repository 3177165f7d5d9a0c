#pragma once

// The time order of the elements of packed system packets (events, IMU samples, triggers, ...): readers of recordings
// index a packet by its first and last timestamps, which describe its span only when its elements are in time order,
// as every recorder now stores them but earlier recorders and other writers did not.

#include "ek-processing/io/byte_buffer.hpp"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

namespace ek::Types {

struct PackedElementTimes {
    int64_t lowest{0};
    int64_t highest{0};
    bool ordered{true};
    // How many elements the packet holds.
    int64_t count{0};
};

// The span of the elements' timestamps of a verified, size-prefixed buffer of a system packet type with elements, and
// whether they are in time order; nothing for a packet without elements, a single object (frames, poses) and any
// other identifier.
std::optional<PackedElementTimes> packedElementTimes(std::string_view identifier, const uint8_t *buffer, size_t size);

// Replaces `buffer` (verified, size-prefixed, of a system packet type with elements) by the same packet with its
// elements in time order, equal timestamps in their stored order. Other buffers stay as they are.
void sortPackedElements(std::string_view identifier, ByteBuffer &buffer);

// Puts the elements of `object` (an unpacked packet of the system type `identifier`, made by its construct function) in
// time order, equal timestamps in their order; false for a type without elements in time, left as it was.
bool sortObjectElements(std::string_view identifier, void *object);

} // namespace ek::Types
