#pragma once

// The hot-pixel list as text, the value a user saves, edits and learns: "<origin>:x,y|x,y|...", the origin being the
// description of the camera the list was learned on. Lists written by hand may leave out the origin (no check then),
// the final bar or put spaces before the numbers.

#include <boost/tokenizer.hpp>
#include <fmt/format.h>

#include <cstdint>
#include <limits>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

namespace ek {

struct PixelWithCount {
    int16_t x{0};
    int16_t y{0};
    int32_t count{0};

    bool operator==(const PixelWithCount &) const = default;
};

struct HotPixelListText {
    // Nothing when the text holds no colon.
    std::optional<std::string> origin;
    std::string entries;
};

// Split at the last colon: an origin may itself hold colons, the entries never do.
inline HotPixelListText splitHotPixelList(const std::string &text) {
    const size_t colon = text.rfind(':');
    if (colon == std::string::npos) {
        return {std::nullopt, text};
    }
    return {text.substr(0, colon), text.substr(colon + 1)};
}

// A decimal number of the 32-bit signed range, read as std::stol reads it where long has 32 bits: leading white
// space skipped, reading stops at the first character that is not part of the number. Throws
// std::invalid_argument("stol") without a number and std::out_of_range("stol") outside the range.
inline int32_t parseHotPixelCoordinate(const std::string &text) {
    const long value = std::stol(text);
    if (value < std::numeric_limits<int32_t>::min() || value > std::numeric_limits<int32_t>::max()) {
        throw std::out_of_range("stol");
    }
    return static_cast<int32_t>(value);
}

// The pixels of the entries, in list order with count 0; coordinates are kept in 16 bits (70000 becomes 4464).
// Pieces without a comma are skipped. Throws as parseHotPixelCoordinate does.
inline std::vector<PixelWithCount> parseHotPixelEntries(const std::string &entries) {
    std::vector<PixelWithCount> pixels;
    const boost::char_separator<char> bars("|");
    for (const std::string &piece : boost::tokenizer<boost::char_separator<char>>(entries, bars)) {
        const size_t comma = piece.find(',');
        if (comma == std::string::npos) {
            continue;
        }
        const int32_t x = parseHotPixelCoordinate(piece.substr(0, comma));
        const int32_t y = parseHotPixelCoordinate(piece.substr(comma + 1));
        pixels.push_back({static_cast<int16_t>(x), static_cast<int16_t>(y), 0});
    }
    return pixels;
}

// The list as the module writes it; no pixels give the empty text, without origin.
inline std::string formatHotPixelList(const std::string &origin, std::span<const PixelWithCount> pixels) {
    if (pixels.empty()) {
        return {};
    }
    std::string text = origin + ":";
    for (const PixelWithCount &pixel : pixels) {
        text += fmt::format("{:d},{:d}|", pixel.x, pixel.y);
    }
    return text;
}

} // namespace ek
