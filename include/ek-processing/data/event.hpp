#pragma once

// Polarity events, the system's "EVTS" data: one record per brightness change seen by a pixel.

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

namespace ek {

// One event. Its 16 bytes are also its packed form, so packets are stored and read as
// one block: keep the layout, and keep `reserved` zero.
struct Event {
    // Microseconds.
    int64_t timestamp{0};
    // Pixel column.
    int16_t x{0};
    // Pixel row.
    int16_t y{0};
    // true for an ON event (brightness increase), false for OFF.
    bool polarity{false};
    uint8_t reserved[3]{};

    bool operator==(const Event &) const = default;
};

static_assert(sizeof(Event) == 16 && alignof(Event) == 8);
static_assert(offsetof(Event, x) == 8 && offsetof(Event, y) == 10 && offsetof(Event, polarity) == 12);
static_assert(sizeof(bool) == 1 && std::endian::native == std::endian::little,
              "events are copied to and from their little-endian packed form byte for byte");

// Whether an event is ON, from the byte it is stored in: packets copied from outside may hold any non-zero value
// there, and reading such a byte as a bool is undefined.
inline bool isOn(const Event &event) noexcept {
    uint8_t stored = 0;
    std::memcpy(&stored, &event.polarity, sizeof(stored));
    return stored != 0;
}

// "EVTS": events in non-decreasing timestamp order.
struct EventPacket {
    std::vector<Event> elements;

    bool operator==(const EventPacket &) const = default;
};

} // namespace ek
