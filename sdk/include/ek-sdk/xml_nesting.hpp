#pragma once

// How deep an XML document nests its elements, found without parsing it. XML readers recurse once per level of
// element nesting, so a crafted document could exhaust the stack of the thread that reads it; readers of documents
// from outside check it first.

#include <cstddef>
#include <optional>
#include <string_view>

namespace ek {

// The offset of the '<' of the first element that lies deeper than `limit`, or nothing when none does. Steps over
// what readers step over (comments, CDATA, processing instructions, DOCTYPE with its bracketed subset, quoted
// attribute values), so nothing inside them can hide a level; malformed text is left for the reader to refuse.
inline std::optional<size_t> xmlNestingBeyond(std::string_view text, size_t limit) {
    size_t depth = 0;
    size_t pos = 0;

    auto skipPast = [&](std::string_view end) {
        const size_t found = text.find(end, pos);
        pos = (found == std::string_view::npos) ? text.size() : found + end.size();
    };

    while ((pos = text.find('<', pos)) != std::string_view::npos) {
        const std::string_view rest = text.substr(pos);

        if (rest.starts_with("<!--")) {
            pos += 4;
            skipPast("-->");
        } else if (rest.starts_with("<![CDATA[")) {
            pos += 9;
            skipPast("]]>");
        } else if (rest.starts_with("<?")) {
            pos += 2;
            skipPast("?>");
        } else if (rest.starts_with("<!DOCTYPE")) {
            size_t brackets = 0;
            for (pos += 9; pos < text.size() && (text[pos] != '>' || brackets > 0); pos++) {
                if (text[pos] == '[') {
                    brackets++;
                } else if (text[pos] == ']' && brackets > 0) {
                    brackets--;
                }
            }
            pos++;
        } else if (rest.starts_with("<!")) {
            pos += 2;
            skipPast(">");
        } else if (rest.starts_with("</")) {
            depth -= (depth > 0) ? 1 : 0;
            pos += 2;
            skipPast(">");
        } else {
            const size_t start = pos;
            char quote = 0;
            for (pos++; pos < text.size(); pos++) {
                const char c = text[pos];
                if (quote != 0) {
                    quote = (c == quote) ? 0 : quote;
                } else if (c == '"' || c == '\'') {
                    quote = c;
                } else if (c == '>') {
                    break;
                }
            }
            if (pos >= text.size()) {
                return std::nullopt;
            }
            if (text[pos - 1] != '/' && ++depth > limit) {
                return start;
            }
            pos++;
        }
    }
    return std::nullopt;
}

} // namespace ek
