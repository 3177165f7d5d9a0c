#pragma once

// Events carrying depth, the system's "DEVT" data.

#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace ek {

// One depth event. Like ek::Event its 16 bytes are its packed form.
struct DepthEvent {
    // Microseconds.
    int64_t timestamp{0};
    // Opaque to the system: carried unchanged from producer to consumers.
    std::array<uint8_t, 8> payload{};

    bool operator==(const DepthEvent &) const = default;
};

static_assert(sizeof(DepthEvent) == 16 && alignof(DepthEvent) == 8 && offsetof(DepthEvent, payload) == 8);
static_assert(std::endian::native == std::endian::little,
              "depth events are copied to and from their little-endian packed form byte for byte");

// "DEVT": depth events in non-decreasing timestamp order.
struct DepthEventPacket {
    std::vector<DepthEvent> elements;

    bool operator==(const DepthEventPacket &) const = default;
};

} // namespace ek
