#pragma once

// Depth maps, the system's "DFRM" data.

#include <cstdint>
#include <vector>

namespace ek {

// One depth map. The producer sets the sizes and the three 16-bit values; nothing in the
// system checks `depth` against sizeX × sizeY.
struct DepthFrame {
    // Microseconds.
    int64_t timestamp{0};
    int16_t sizeX{0};
    int16_t sizeY{0};
    uint16_t minDepth{0};
    uint16_t maxDepth{65535};
    uint16_t step{1};
    // Row after row.
    std::vector<uint16_t> depth;

    bool operator==(const DepthFrame &) const = default;
};

} // namespace ek
