// The Orlith stream, as the Orlith device feeds its decoder and parser: every data transfer is one virtual frame for
// the decoder, a decoding error drops the rest of the transfer and restarts the decoder, and the end of every transfer
// bounds the parser's batch; messages of the debug endpoint carry IMU samples and power reports. The first byte
// chooses the module's settings; then each transfer is a 16-bit little-endian word (its top bit set for the debug
// endpoint, the rest the length) and its bytes.

#include "camera_fuzz.hpp"

#include "ek-processing/io/camera/imu_message.hpp"
#include "ek-processing/io/camera/orlith.hpp"
#include "ek-processing/io/camera/orlith_decoder.hpp"
#include "ek-processing/io/camera/parsers/orlith.hpp"

#include <cstddef>
#include <cstdint>
#include <exception>
#include <optional>
#include <sstream>

namespace {

using ek::io::camera::parser::Orlith::Parser;

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    ek::fuzz::InputReader input({data, size});
    const uint8_t settings = input.byte();

    Parser parser;
    parser.outputReconstruction.store((settings & 0x01) != 0);
    parser.outputIFrames.store((settings & 0x02) == 0);
    parser.outputPFrames.store((settings & 0x04) == 0);
    parser.flattenAll.store((settings & 0x08) != 0);
    // A threshold table of steps the device may load, or none (every step 1).
    if ((settings & 0x10) != 0) {
        for (size_t level = 0; level < parser.eventThresholdLut.size(); ++level) {
            parser.eventThresholdLut[level].store(static_cast<uint8_t>(level * 37));
        }
    }
    parser.setTimeInterval(ek::fuzz::timeInterval(settings >> 5));
    const bool debug = (settings & 0x80) != 0;

    ek::io::camera::SortedPacketBuffers buffers;
    parser.setWallClock(&ek::fuzz::fixedClock);
    parser.setMessageClock(&ek::fuzz::fixedClock);
    parser.logCallback = [](bool, std::string_view) {};
    parser.debugLogEnabled = [debug] { return debug; };
    parser.dataCommitCallback = [&](ek::io::camera::parser::ParsedData committed) {
        ek::fuzz::checkEvents(committed.events, Parser::WIDTH, Parser::HEIGHT);
        buffers.acceptData(std::move(committed));
    };

    std::ostringstream diagnostics;
    std::optional<orlith_decoder::Decoder<Parser>> decoder;
    decoder.emplace(parser, diagnostics);
    while (!input.empty()) {
        const uint16_t word = input.u16();
        const std::span<const uint8_t> transfer = input.take(word & 0x7FFF);
        if ((word & 0x8000) != 0) {
            if (transfer.empty()) {
                continue;
            }
            if (transfer[0] == 1) {
                if (const std::optional<ek::IMU> sample =
                        ek::io::camera::imu::decodeImuMessage(transfer, parser.currentHostTimestamp())) {
                    parser.addImu(*sample);
                }
            } else if (transfer[0] == 2) {
                for (ek::PowerMeasurement &measurement :
                     ek::io::camera::Orlith::decodePowerReport(transfer, parser.currentHostTimestamp())) {
                    parser.addPowerMeasurement(std::move(measurement));
                }
            }
            continue;
        }
        try {
            (*decoder)(transfer);
        } catch (const std::exception &) {
            decoder.emplace(parser, diagnostics);
        }
        parser.transferDone();
        diagnostics.str({});
        while (buffers.popEvents() || buffers.popFrame() || buffers.popImu() || buffers.popTriggers()) {
        }
    }
    parser.flushRepeatedErrors();
    parser.dataCommitCallback = nullptr;
    return 0;
}
