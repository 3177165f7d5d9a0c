// The two sensor streams of the Pelgrin M cameras (SX640 and SX960), as the Pelgrin M device feeds its parser. The
// first byte chooses the sensor and the module's settings; the rest are the transfers.

#include "camera_fuzz.hpp"

#include "ek-processing/io/camera/parsers/sx640.hpp"
#include "ek-processing/io/camera/parsers/sx960.hpp"

#include <cstddef>
#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    ek::fuzz::InputReader input({data, size});
    const uint8_t settings = input.byte();
    const bool debug = (settings & 0x80) != 0;
    if ((settings & 0x01) == 0) {
        ek::io::camera::parser::SX640::Parser parser;
        parser.flipHorizontal.store((settings & 0x02) != 0);
        parser.flipVertical.store((settings & 0x04) != 0);
        parser.setTimeInterval(ek::fuzz::timeInterval(settings >> 3));
        ek::fuzz::feedAsADevice(parser, ek::fuzz::transfers(input), 640, 480, debug);
    } else {
        ek::io::camera::parser::SX960::Parser parser;
        parser.setTimeInterval(ek::fuzz::timeInterval(settings >> 3));
        ek::fuzz::feedAsADevice(parser, ek::fuzz::transfers(input), 960, 720, debug);
    }
    return 0;
}
