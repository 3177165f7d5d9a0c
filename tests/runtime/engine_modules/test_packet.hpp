#pragma once

// The test data type "UTST": a packet with a sequence number, the producer's commit time and a block of
// events. Registered by the typed source module, whose construct and destruct count into the probe library.

#include "ek-processing/data/event.hpp"

#include <cstdint>
#include <vector>

namespace ek::test::engine {

struct TestPacket {
    int64_t seq = 0;
    int64_t stampNs = 0;
    std::vector<ek::Event> events;
};

inline constexpr uint32_t TEST_TYPE_ID = 0x55545354; // "UTST"

} // namespace ek::test::engine
