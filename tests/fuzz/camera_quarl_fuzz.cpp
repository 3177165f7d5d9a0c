// The QUARL stream, as the QUARL device feeds its parser. The first byte chooses the module's settings; the rest are
// the transfers.

#include "camera_fuzz.hpp"

#include "ek-processing/io/camera/parsers/quarl.hpp"

#include <cstddef>
#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    ek::fuzz::InputReader input({data, size});
    const uint8_t settings = input.byte();
    ek::io::camera::parser::QUARL::Parser parser;
    parser.flipHorizontal.store((settings & 0x01) != 0);
    parser.flipVertical.store((settings & 0x02) != 0);
    parser.flatten.store((settings & 0x04) != 0);
    parser.setTimeInterval(ek::fuzz::timeInterval(settings >> 3));
    ek::fuzz::feedAsADevice(parser, ek::fuzz::transfers(input), 128, 128, (settings & 0x80) != 0);
    return 0;
}
