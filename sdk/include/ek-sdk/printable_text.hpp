#pragma once

// Outside text made safe for a log line or a terminal: control characters (NUL and the rest of C0, DEL, C1) and bytes
// that are not well-formed UTF-8 become "\xNN", so that the text can neither break a record into several lines, nor
// start a terminal sequence, nor make the configuration tree refuse it, nor end early where it passes as a C string.

#include <boost/locale/utf.hpp>
#include <fmt/format.h>

#include <iterator>
#include <string>
#include <string_view>

namespace ek {

inline void appendPrintable(std::string &out, const std::string_view text) {
    using Utf = boost::locale::utf::utf_traits<char>;
    const char *position = text.data();
    const char *const end = position + text.size();
    while (position != end) {
        const auto byte = static_cast<unsigned char>(*position);
        if (byte >= 0x20 && byte < 0x7F) {
            out += *position++;
            continue;
        }
        if (byte >= 0x80) {
            const char *next = position;
            const auto codePoint = Utf::decode(next, end);
            if (codePoint != boost::locale::utf::illegal && codePoint != boost::locale::utf::incomplete) {
                if (codePoint > 0x9F) {
                    out.append(position, next);
                    position = next;
                    continue;
                }
                // A C1 control (NEL breaks lines, CSI starts terminal sequences): every byte escaped.
                for (; position != next; ++position) {
                    fmt::format_to(std::back_inserter(out), "\\x{:02X}", static_cast<unsigned char>(*position));
                }
                continue;
            }
        }
        fmt::format_to(std::back_inserter(out), "\\x{:02X}", byte);
        ++position;
    }
}

inline std::string printable(const std::string_view text) {
    std::string out;
    out.reserve(text.size());
    appendPrintable(out, text);
    return out;
}

} // namespace ek
