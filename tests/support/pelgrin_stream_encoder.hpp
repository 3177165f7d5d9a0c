#pragma once

// Builds the USB byte stream of a Pelgrin camera word by word. The Pelgrin follows the TARIN's rules for timestamps,
// wraps, special events and IMU bytes (whose sample lists each sensor's Y axis first), so those come from the TARIN
// encoder; the Pelgrin adds column words, group address words and 8-pixel group words.

#include "tarin_stream_encoder.hpp"

#include <cstdint>

namespace ek::test {

class PelgrinStreamEncoder : public TarinStreamEncoder {
public:
    // The shared words, returning this encoder so that Pelgrin words can follow in one chain.
    PelgrinStreamEncoder &word(const uint16_t value) { return chained(TarinStreamEncoder::word(value)); }
    PelgrinStreamEncoder &special(const uint16_t code) { return chained(TarinStreamEncoder::special(code)); }
    PelgrinStreamEncoder &timestampReset() { return chained(TarinStreamEncoder::timestampReset()); }
    PelgrinStreamEncoder &timestamp(const int64_t time) { return chained(TarinStreamEncoder::timestamp(time)); }
    PelgrinStreamEncoder &wrap(const uint16_t multiplier) { return chained(TarinStreamEncoder::wrap(multiplier)); }
    PelgrinStreamEncoder &imuScale(const uint8_t value) { return chained(TarinStreamEncoder::imuScale(value)); }
    PelgrinStreamEncoder &imuByte(const uint8_t value) { return chained(TarinStreamEncoder::imuByte(value)); }

    // Column x (10 bits; 1023 selects the first column whatever the mirroring).
    PelgrinStreamEncoder &columnAddress(const uint16_t x) { return word(static_cast<uint16_t>(0x1000 | (x & 0x3FF))); }

    // Group g (the rows 8g..8g+7) and the shifted group g ± d (bit 11 makes it g − d).
    PelgrinStreamEncoder &groupAddress(const uint16_t group, const uint16_t distance, const bool negative = false) {
        return word(static_cast<uint16_t>(0x4000 | (negative ? 0x800 : 0) | ((distance & 0x1F) << 6) | (group & 0x3F)));
    }

    // The eight pixels of the group (bit j: row base + j), ON or OFF; `shifted` uses the shifted group.
    PelgrinStreamEncoder &group(const uint8_t bitmap, const bool on, const bool shifted = false) {
        return word(static_cast<uint16_t>((shifted ? 0x2000 : 0x3000) | (on ? 0 : 0x100) | bitmap));
    }

private:
    PelgrinStreamEncoder &chained(TarinStreamEncoder & /*self*/) { return *this; }
};

} // namespace ek::test
