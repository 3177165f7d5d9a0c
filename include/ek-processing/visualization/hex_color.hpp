#pragma once

// Colours of the visualisation modules' options: six hexadecimal digits RRGGBB without '#', turned into the
// blue, green, red bytes of the three-channel images the modules draw.

#include "ek-sdk/printable_text.hpp"

#include <fmt/format.h>

#include <cstdint>
#include <optional>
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
// accepted and the digits end at the first other character; nothing without any digit. Values outside a byte (only
// reachable with a sign, as "-1") become 0.
inline std::optional<uint8_t> parseHexChannel(std::string_view pair) {
    int value = 0;
    try {
        value = std::stoi(std::string(pair), nullptr, 16);
    } catch (const std::invalid_argument &) {
        return std::nullopt;
    }
    return (value < 0 || value > 255) ? uint8_t{0} : static_cast<uint8_t>(value);
}

} // namespace detail

// The value of the colour option `option`. Blue is read first, then green, then red. The configuration tree only
// lets six-character values through; anything else is refused here rather than read past its end. A value that
// cannot be read raises std::invalid_argument naming the option and the value.
inline ColorBGR parseHexColor(std::string_view option, std::string_view text) {
    const auto refuse = [&] {
        return std::invalid_argument(fmt::format("Option {:s}: cannot read '{:s}' as a colour (six hexadecimal digits "
                                                 "RRGGBB are needed).",
                                                 option, printable(text)));
    };
    if (text.size() != 6) {
        throw refuse();
    }
    const std::optional<uint8_t> blue = detail::parseHexChannel(text.substr(4, 2));
    const std::optional<uint8_t> green = detail::parseHexChannel(text.substr(2, 2));
    const std::optional<uint8_t> red = detail::parseHexChannel(text.substr(0, 2));
    if (!blue || !green || !red) {
        throw refuse();
    }
    return {*blue, *green, *red};
}

} // namespace ek
