#pragma once

// How deep an XML document nests its elements, found without parsing it. XML readers recurse once per level of
// element nesting, so a crafted document could exhaust the stack of the thread that reads it; readers of documents
// from outside check it first.
//
// The count never tries to know the document better than its reader: any scan that decides what is a comment, CDATA,
// an attribute value or a quoted text can disagree with a reader that decides otherwise, and a start tag hidden that
// way would nest unseen. So every '<' that is not an end tag, a comment, CDATA, a declaration or a processing
// instruction opens a level, wherever it stands. An end tag closes a level only when it is sure to close one for any
// reader: it ends an element whose start tag has the plain form (a name, then name="value" attributes without '<' or
// '>' in the value) and whose content is nothing but text free of quotes and such closed elements. Anything else
// leaves its levels open, so a strange document can only be counted deeper than it is, never shallower.

#include <cstddef>
#include <optional>
#include <string_view>

namespace ek {

namespace xml_nesting_detail {

inline bool isSpace(char c) {
    return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

inline bool isNameStart(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_';
}

inline bool isNameChar(char c) {
    return isNameStart(c) || (c >= '0' && c <= '9') || c == '.' || c == '-' || c == ':';
}

// The offset after a name at `pos`, or `pos` when none starts there.
inline size_t skipName(std::string_view text, size_t pos) {
    if (pos >= text.size() || !isNameStart(text[pos])) {
        return pos;
    }
    for (pos++; pos < text.size() && isNameChar(text[pos]); pos++) {
    }
    return pos;
}

inline size_t skipSpaces(std::string_view text, size_t pos) {
    while (pos < text.size() && isSpace(text[pos])) {
        pos++;
    }
    return pos;
}

// A tag in the plain form that every reader reads alike.
struct PlainTag {
    // The offset after its '>'.
    size_t end;
    // "<name/>": an element that opens no level.
    bool closesItself;
};

// The start tag at `pos` (its '<'), when it has the plain form.
inline std::optional<PlainTag> plainStartTag(std::string_view text, size_t pos) {
    size_t at = skipName(text, pos + 1);
    if (at == pos + 1) {
        return std::nullopt;
    }
    while (true) {
        const size_t afterSpaces = skipSpaces(text, at);
        if (afterSpaces < text.size() && text[afterSpaces] == '>') {
            return PlainTag{afterSpaces + 1, false};
        }
        if (text.substr(afterSpaces).starts_with("/>")) {
            return PlainTag{afterSpaces + 2, true};
        }
        // An attribute needs a blank before its name.
        const size_t nameEnd = skipName(text, afterSpaces);
        if (afterSpaces == at || nameEnd == afterSpaces) {
            return std::nullopt;
        }
        at = skipSpaces(text, nameEnd);
        if (at >= text.size() || text[at] != '=') {
            return std::nullopt;
        }
        at = skipSpaces(text, at + 1);
        if (at >= text.size() || (text[at] != '"' && text[at] != '\'')) {
            return std::nullopt;
        }
        const char quote = text[at];
        for (at++; at < text.size() && text[at] != quote; at++) {
            if (text[at] == '<' || text[at] == '>') {
                return std::nullopt;
            }
        }
        if (at >= text.size()) {
            return std::nullopt;
        }
        at++;
    }
}

// The offset after the end tag at `pos` (its "</"), when it has the plain form "</name>".
inline std::optional<size_t> plainEndTag(std::string_view text, size_t pos) {
    const size_t nameEnd = skipName(text, pos + 2);
    const size_t at = skipSpaces(text, nameEnd);
    if (nameEnd == pos + 2 || at >= text.size() || text[at] != '>') {
        return std::nullopt;
    }
    return at + 1;
}

} // namespace xml_nesting_detail

// The offset of the '<' of the first element that may lie deeper than `limit`, or nothing when none can.
inline std::optional<size_t> xmlNestingBeyond(std::string_view text, size_t limit) {
    namespace detail = xml_nesting_detail;
    size_t depth = 0;
    // How many of the innermost open levels hold, so far, only what is sure to be text or closed elements.
    size_t plain = 0;
    size_t pos = 0;
    while ((pos = text.find_first_of("<\"'", pos)) != std::string_view::npos) {
        const std::string_view rest = text.substr(pos);
        if (text[pos] != '<') {
            // A reader may take a quote in content for the start of a string.
            plain = 0;
            pos++;
        } else if (rest.starts_with("</")) {
            const std::optional<size_t> end = detail::plainEndTag(text, pos);
            if (plain > 0 && end) {
                depth--;
                plain--;
                pos = *end;
            } else {
                plain = 0;
                pos += 2;
            }
        } else if (rest.starts_with("<!") || rest.starts_with("<?")) {
            plain = 0;
            pos += 2;
        } else {
            if (++depth > limit) {
                return pos;
            }
            const std::optional<detail::PlainTag> tag = detail::plainStartTag(text, pos);
            if (!tag) {
                // Whatever the tag holds is read on: a '<' within it counts as well.
                plain = 0;
                pos++;
            } else if (tag->closesItself) {
                depth--;
                pos = tag->end;
            } else {
                plain++;
                pos = tag->end;
            }
        }
    }
    return std::nullopt;
}

} // namespace ek
