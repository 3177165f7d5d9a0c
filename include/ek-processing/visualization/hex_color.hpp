#pragma once

// Colours of the visualisation modules' options: six hexadecimal digits RRGGBB without '#', turned into the
// blue, green, red bytes of the three-channel images the modules draw.

#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>

namespace ek {

struct ColorBGR {
    uint8_t blue{0};
    uint8_t green{0};
    uint8_t red{0};

    bool operator==(const ColorBGR &) const = default;
};

namespace detail {

// One channel with the standard string-to-integer conversion in base 16, so leading white space and a sign are
// accepted and the digits end at the first other character; without any digit std::invalid_argument "stoi"
// leaves here. Values outside a byte (only reachable with a sign, as "-1") become 0.
inline uint8_t parseHexChannel(std::string_view pair) {
    const int value = std::stoi(std::string(pair), nullptr, 16);
    return (value < 0 || value > 255) ? uint8_t{0} : static_cast<uint8_t>(value);
}

} // namespace detail

// Blue is read first, then green, then red. The configuration tree only lets six-character values through;
// anything else is refused here rather than read past its end.
inline ColorBGR parseHexColor(std::string_view text) {
    if (text.size() != 6) {
        throw std::invalid_argument("Color must be six hexadecimal digits RRGGBB.");
    }
    ColorBGR color;
    color.blue = detail::parseHexChannel(text.substr(4, 2));
    color.green = detail::parseHexChannel(text.substr(2, 2));
    color.red = detail::parseHexChannel(text.substr(0, 2));
    return color;
}

} // namespace ek
