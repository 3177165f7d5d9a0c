#pragma once

// How deep an OpenCV file storage document (the calibration files) nests, found before the image library parses it:
// its parsers recurse once per level, and a document nested some ten thousand levels deep exhausts the stack of the
// thread that reads it. The count never tries to know the document better than the library: whatever a scan takes
// for a comment, a quoted string or an escape, the library may read otherwise (a '#' within a plain scalar, a quote
// doubled within a quoted one), and a level hidden that way would nest unseen. So every opening bracket, brace and
// start tag counts wherever it stands, and an ending one counts only where it is sure to end a level for the library;
// a strange document is counted deeper than it is, never shallower. Calibration files are a few levels deep, so
// counting generously refuses none of them. The format is told as the library tells it.

#include "ek-sdk/xml_nesting.hpp"

#include <cstddef>
#include <optional>
#include <string_view>
#include <vector>

namespace ek::calibration {

namespace storage_detail {

inline bool isBlank(char c) {
    return c == ' ' || c == '\t' || c == '\r';
}

// The levels of YAML flow collections and of JSON arrays and objects. Every '[' and '{' opens one. A ']' closes one
// only when it ends a '[' that holds nothing but numbers, commas, blanks, line ends and such closed collections (the
// library ends a plain scalar in a sequence at ']'), and a '}' only an empty '{' (a key may hold a '}').
class FlowLevels {
public:
    size_t depth() const noexcept { return depth_; }

    void add(char c) {
        if (c == '[' || c == '{') {
            depth_++;
            plain_.push_back(c);
            return;
        }
        const char innermost = plain_.empty() ? '\0' : plain_.back();
        if ((c == ']' && innermost == '[') || (c == '}' && innermost == '{')) {
            depth_--;
            plain_.pop_back();
            return;
        }
        if (isBlank(c) || c == '\n') {
            return;
        }
        const bool number =
            (c >= '0' && c <= '9') || c == '.' || c == ',' || c == '+' || c == '-' || c == 'e' || c == 'E';
        if (!(number && innermost == '[')) {
            plain_.clear();
        }
    }

private:
    size_t depth_ = 0;
    // The kinds of the innermost open levels that hold, so far, only what may stand between their ends.
    std::vector<char> plain_;
};

// A YAML document: the flow levels plus, at most two for each, the block collections that the indentation of the
// lines above opens and the indicators ("- ", ": ") on the line itself, wherever they stand. A line takes back the
// block levels of the deeper lines above it only outside any flow collection; comment lines take back none, as for
// the library. Its tokens end with their line.
inline std::optional<size_t> yamlNestingBeyond(std::string_view text, size_t limit) {
    FlowLevels flow;
    // The columns of the block lines whose collections may still be open.
    std::vector<size_t> indents;
    size_t lineStart = 0;
    while (lineStart < text.size()) {
        size_t lineEnd = text.find('\n', lineStart);
        lineEnd = (lineEnd == std::string_view::npos) ? text.size() : lineEnd;
        size_t first = lineStart;
        while (first < lineEnd && isBlank(text[first])) {
            first++;
        }
        if (first < lineEnd && text[first] != '#') {
            const size_t column = first - lineStart;
            while (flow.depth() == 0 && !indents.empty() && indents.back() >= column) {
                indents.pop_back();
            }
            if (indents.empty() || indents.back() < column) {
                indents.push_back(column);
            }
        }
        const size_t block = indents.empty() ? 0 : indents.size() - 1;
        size_t indicators = 0;
        for (size_t pos = lineStart; pos < lineEnd; pos++) {
            const char c = text[pos];
            const char next = (pos + 1 < lineEnd) ? text[pos + 1] : ' ';
            flow.add(c);
            indicators += ((c == '-' || c == ':') && isBlank(next)) ? 1 : 0;
            if (2 * (block + indicators) + flow.depth() + 1 > limit) {
                return pos;
            }
        }
        flow.add('\n');
        lineStart = lineEnd + 1;
    }
    return std::nullopt;
}

// A JSON document: the levels of arrays and objects.
inline std::optional<size_t> jsonNestingBeyond(std::string_view text, size_t limit) {
    FlowLevels flow;
    for (size_t pos = 0; pos < text.size(); pos++) {
        flow.add(text[pos]);
        if (flow.depth() > limit) {
            return pos;
        }
    }
    return std::nullopt;
}

} // namespace storage_detail

// The format of a document as the image library tells it, by the first character after a UTF-8 byte order mark (and,
// in case a version skips it, white space): '%' (from "%YAML") YAML, '{' JSON, '<' XML. It refuses any other start.
enum class StorageFormat { XML, YAML, JSON, UNKNOWN };

inline StorageFormat storageFormat(std::string_view text) {
    if (text.starts_with("\xEF\xBB\xBF")) {
        text.remove_prefix(3);
    }
    const size_t first = text.find_first_not_of(" \t\r\n");
    switch ((first == std::string_view::npos) ? '\0' : text[first]) {
    case '%':
        return StorageFormat::YAML;
    case '{':
        return StorageFormat::JSON;
    case '<':
        return StorageFormat::XML;
    default:
        return StorageFormat::UNKNOWN;
    }
}

// The offset at which the document first nests deeper than `limit`, or nothing. Text of no known format, which the
// library refuses, is scanned in all three ways, in case it did not.
inline std::optional<size_t> storageNestingBeyond(std::string_view text, size_t limit) {
    switch (storageFormat(text)) {
    case StorageFormat::YAML:
        return storage_detail::yamlNestingBeyond(text, limit);
    case StorageFormat::JSON:
        return storage_detail::jsonNestingBeyond(text, limit);
    case StorageFormat::XML:
        return xmlNestingBeyond(text, limit);
    case StorageFormat::UNKNOWN:
        break;
    }
    std::optional<size_t> found = xmlNestingBeyond(text, limit);
    for (const std::optional<size_t> other :
         {storage_detail::yamlNestingBeyond(text, limit), storage_detail::jsonNestingBeyond(text, limit)}) {
        if (other && (!found || *other < *found)) {
            found = other;
        }
    }
    return found;
}

} // namespace ek::calibration
