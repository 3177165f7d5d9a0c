/*
 * Validates text byte by byte and finds the control character that alone makes a text fail. The
 * validator takes each lead byte, derives from it the number of continuation bytes and the range
 * allowed for the second, and steps over the whole sequence. The control search blanks such
 * characters in a copy and runs the validator on that, so both follow one definition of
 * well-formed.
 */
#include "utf8.hpp"

#include <cstddef>
#include <cstdint>
#include <string>

namespace {

bool inBand(uint8_t byte, uint8_t low, uint8_t high) noexcept {
    return byte >= low && byte <= high;
}

} // namespace

bool utf8_validate(std::string_view text) noexcept {
    const size_t size = text.size();
    size_t pos = 0;

    // Past the end reads as NUL, which no band admits, so a truncated sequence fails.
    auto byteAt = [&](size_t i) -> uint8_t { return (i < size) ? static_cast<uint8_t>(text[i]) : 0; };

    while (pos < size) {
        const uint8_t lead = byteAt(pos);
        if (lead == 0) {
            break;
        }

        if (lead < 0x80) {
            if (!(lead == 0x09 || lead == 0x0A || lead == 0x0D || inBand(lead, 0x20, 0x7E))) {
                return false;
            }
            pos += 1;
            continue;
        }

        // The defaults are the full continuation range; only leads E0, ED, F0 and F4 narrow the
        // second byte.
        size_t continuations = 0;
        uint8_t secondLow = 0x80;
        uint8_t secondHigh = 0xBF;

        if (inBand(lead, 0xC2, 0xDF)) {
            continuations = 1;
        } else if (lead == 0xE0) {
            continuations = 2;
            // A lower second byte would be overlong: E0 80 AF would spell '/', which fits in one
            // byte.
            secondLow = 0xA0;
        } else if (inBand(lead, 0xE1, 0xEC) || inBand(lead, 0xEE, 0xEF)) {
            continuations = 2;
        } else if (lead == 0xED) {
            continuations = 2;
            // ED A0 and up would encode the surrogates, U+D800 to U+DFFF.
            secondHigh = 0x9F;
        } else if (lead == 0xF0) {
            continuations = 3;
            // F0 80 to F0 8F would be overlong forms of code points below U+10000.
            secondLow = 0x90;
        } else if (inBand(lead, 0xF1, 0xF3)) {
            continuations = 3;
        } else if (lead == 0xF4) {
            continuations = 3;
            // F4 90 would already start at U+110000.
            secondHigh = 0x8F;
        } else {
            // Stray continuation bytes, the always overlong C0 and C1, and F5 to FF end here.
            return false;
        }

        if (!inBand(byteAt(pos + 1), secondLow, secondHigh)) {
            return false;
        }
        for (size_t i = 2; i <= continuations; i++) {
            if (!inBand(byteAt(pos + i), 0x80, 0xBF)) {
                return false;
            }
        }
        pos += continuations + 1;
    }

    return true;
}

std::optional<Utf8Control> utf8_refused_control(std::string_view text) {
    // Bytes below 0x80 are never part of a longer sequence: with each control character made a blank, what is left
    // is checked as it was.
    std::string blanked(text.substr(0, text.find('\0')));
    std::optional<Utf8Control> first;
    for (size_t offset = 0; offset < blanked.size(); offset++) {
        const auto byte = static_cast<unsigned char>(blanked[offset]);
        if ((byte < 0x20 && byte != 0x09 && byte != 0x0A && byte != 0x0D) || byte == 0x7F) {
            if (!first) {
                first = Utf8Control{byte, offset};
            }
            // One byte replaces one byte, so later offsets still match the original text.
            blanked[offset] = ' ';
        }
    }
    return (first && utf8_validate(blanked)) ? first : std::nullopt;
}
