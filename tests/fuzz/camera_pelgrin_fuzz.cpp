// The Pelgrin word stream, as the Pelgrin device feeds its parser. The first bytes choose the camera (its pixel
// array and orientation) and the module's settings; the rest are the transfers.

#include "camera_fuzz.hpp"

#include "ek-processing/io/camera/parsers/pelgrin.hpp"

#include <array>
#include <cstddef>
#include <cstdint>
#include <utility>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    ek::fuzz::InputReader input({data, size});
    const uint8_t camera = input.byte();
    const uint8_t module = input.byte();

    // The camera there is, and arrays small enough that most addresses reach past them.
    static constexpr std::array<std::pair<int32_t, int32_t>, 4> SIZES{{{640, 480}, {320, 240}, {8, 6}, {0, 0}}};
    const auto [width, height] = SIZES[camera % SIZES.size()];
    ek::io::camera::parser::Pelgrin::Parser parser(width, height, (camera & 0x04) != 0, (camera & 0x08) != 0,
                                                   (camera & 0x10) != 0, (camera & 0x20) != 0, (camera & 0x40) != 0);
    parser.flipX.store((module & 0x01) != 0);
    parser.flipY.store((module & 0x02) != 0);
    parser.dualBinning.store((module & 0x04) != 0);
    parser.setTimeInterval(ek::fuzz::timeInterval(module >> 3));

    ek::fuzz::feedAsADevice(parser, ek::fuzz::transfers(input), width, height, (module & 0x80) != 0);
    return 0;
}
