#pragma once

// The hot-pixel list as text, the value a user saves, edits and learns: "<origin>:x,y|x,y|...", the origin being the
// description of the camera the list was learned on. Lists written by hand may leave out the origin (no check then),
// the final bar or put spaces before the numbers.

#include "ek-sdk/printable_text.hpp"

#include <boost/tokenizer.hpp>
#include <fmt/format.h>

#include <cstddef>
#include <cstdint>
#include <iterator>
#include <limits>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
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

// A coordinate of the list that could not be read.
struct HotPixelListError {
    // The coordinate's text and the entry ("x,y") it stands in.
    std::string text;
    std::string entry;
    // A number outside the 32-bit signed range rather than no number at all.
    bool outOfRange{false};
};

// The error for a coordinate that could not be read, as a module raises it: "Option <option>: cannot read '<text>' in
// the entry '<entry>' as a coordinate (<why>).", std::out_of_range for a number outside the range, else
// std::invalid_argument.
[[noreturn]] inline void throwHotPixelListError(const std::string_view option, const HotPixelListError &error) {
    const std::string text =
        fmt::format("Option {:s}: cannot read '{:s}' in the entry '{:s}' as a coordinate ({:s}).", option,
                    printable(error.text), printable(error.entry),
                    error.outOfRange ? "a number from -2147483648 to 2147483647 is needed" : "not a number");
    if (error.outOfRange) {
        throw std::out_of_range(text);
    }
    throw std::invalid_argument(text);
}

struct HotPixelEntries {
    // In list order, up to the first coordinate that could not be read.
    std::vector<PixelWithCount> pixels;
    std::optional<HotPixelListError> error;
    // Pieces without a comma, which name no pixel and are skipped, and the first of them.
    size_t skipped{0};
    std::string firstSkipped;
};

// The pixels of the entries, in list order with count 0; coordinates are kept in 16 bits (70000 becomes 4464).
// Reading stops at the first coordinate that is not a number of the 32-bit signed range.
inline HotPixelEntries parseHotPixelEntries(const std::string &entries) {
    HotPixelEntries result;
    const boost::char_separator<char> bars("|");
    for (const std::string &piece : boost::tokenizer<boost::char_separator<char>>(entries, bars)) {
        const size_t comma = piece.find(',');
        if (comma == std::string::npos) {
            if (result.skipped++ == 0) {
                result.firstSkipped = piece;
            }
            continue;
        }
        int32_t coordinates[2] = {0, 0};
        const std::string texts[2] = {piece.substr(0, comma), piece.substr(comma + 1)};
        for (size_t i = 0; i < 2; i++) {
            try {
                coordinates[i] = parseHotPixelCoordinate(texts[i]);
            } catch (const std::out_of_range &) {
                result.error = HotPixelListError{texts[i], piece, true};
                return result;
            } catch (const std::invalid_argument &) {
                result.error = HotPixelListError{texts[i], piece, false};
                return result;
            }
        }
        result.pixels.push_back({static_cast<int16_t>(coordinates[0]), static_cast<int16_t>(coordinates[1]), 0});
    }
    return result;
}

// The configuration protocol carries messages of at most this many bytes. A client reads and edits the list in one
// of them, which also holds the module's node path, the key, the option's description and range, and the fields
// and padding of the message itself (at most CONFIG_MESSAGE_FRAMING bytes).
constexpr size_t CONFIG_MESSAGE_LIMIT = 8192;
constexpr size_t CONFIG_MESSAGE_FRAMING = 256;

// The longest list text that fits into one message beside `otherTexts` bytes of other texts.
inline size_t hotPixelListLimit(const size_t otherTexts) {
    const size_t taken = CONFIG_MESSAGE_FRAMING + otherTexts;
    return (taken < CONFIG_MESSAGE_LIMIT) ? CONFIG_MESSAGE_LIMIT - taken : 0;
}

struct FormattedHotPixelList {
    std::string text;
    // The pixels written, the first ones of those given.
    size_t pixels{0};
};

// The list as the module writes it, with as many pixels, from the first on, as fit into `limit` bytes; no pixels
// give the empty text, without origin.
inline FormattedHotPixelList formatHotPixelList(const std::string &origin, std::span<const PixelWithCount> pixels,
                                                const size_t limit = std::numeric_limits<size_t>::max()) {
    FormattedHotPixelList list;
    std::string text = origin + ":";
    for (const PixelWithCount &pixel : pixels) {
        const size_t before = text.size();
        fmt::format_to(std::back_inserter(text), "{:d},{:d}|", pixel.x, pixel.y);
        if (text.size() > limit) {
            text.resize(before);
            break;
        }
        list.pixels++;
    }
    if (list.pixels > 0) {
        list.text = std::move(text);
    }
    return list;
}

} // namespace ek
