#pragma once

// `ek::PacketHeader`: the 8 bytes (stream ID, data size) in front of every packet of a recording or network
// stream, written as its raw little-endian bytes.

#include <ek-schemas/packet_header_generated.h>

#include <bit>

namespace ek {

static_assert(sizeof(PacketHeader) == 8 && alignof(PacketHeader) == 4);
static_assert(std::endian::native == std::endian::little, "packet headers are written as their in-memory bytes");

} // namespace ek
