#pragma once

// The packets the AEDAT 4 writing benchmarks encode: distinct packets of 10 000 random 640 x 480 events, cycled
// through so that neither the codec nor the caches see the same bytes every time; their size-prefixed packed buffers
// (the codec baselines' input); and the system type's record as the runtime's type system publishes it.

#include "type_system.hpp"

#include "ek-processing/data/event.hpp"
#include "ek-sdk/config.hpp"
#include "ek-types/type_functions.hpp"

#include <flatbuffers/flatbuffers.h>

#include <cstdint>
#include <random>
#include <vector>

namespace ek::bench {

inline constexpr size_t EVENT_COUNT = 10'000;
inline constexpr size_t PACKET_POOL = 16;

inline const std::vector<EventPacket> &eventPackets() {
    static const std::vector<EventPacket> pool = [] {
        std::mt19937_64 random(1);
        std::vector<EventPacket> made(PACKET_POOL);
        int64_t timestamp = 1'700'000'000'000'000;
        for (EventPacket &packet : made) {
            packet.elements.resize(EVENT_COUNT);
            for (Event &event : packet.elements) {
                timestamp += static_cast<int64_t>(random() % 20);
                event = Event{timestamp, static_cast<int16_t>(random() % 640), static_cast<int16_t>(random() % 480),
                              (random() & 1) != 0};
            }
        }
        return made;
    }();
    return pool;
}

inline const std::vector<std::vector<uint8_t>> &packedEventPackets() {
    static const std::vector<std::vector<uint8_t>> pool = [] {
        std::vector<std::vector<uint8_t>> made;
        for (const EventPacket &packet : eventPackets()) {
            flatbuffers::FlatBufferBuilder builder;
            builder.FinishSizePrefixed(flatbuffers::Offset<void>(Types::Packer<EventPacket>(&builder, &packet)),
                                       "EVTS");
            made.emplace_back(builder.GetBufferPointer(), builder.GetBufferPointer() + builder.GetSize());
        }
        return made;
    }();
    return pool;
}

// From a scratch tree.
inline const ekType &eventType() {
    static Types::TypeSystem types(ekConfigTreeNew());
    static const ekType type = types.getTypeInfo("EVTS", nullptr);
    return type;
}

} // namespace ek::bench
