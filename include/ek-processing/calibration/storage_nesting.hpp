#pragma once

// How deep an OpenCV file storage document (the calibration files) nests, found before the image library parses it:
// its parsers recurse once per level, and a document nested some ten thousand levels deep exhausts the stack of the
// thread that reads it. Each scan counts at least every level the library's parser descends into: it skips only
// what the library reads as text (comments, quoted strings), and counts in doubt. Calibration files are a few levels
// deep, so counting generously refuses none of them. The format is told as the library tells it.

#include "ek-sdk/xml_nesting.hpp"

#include <algorithm>
#include <cstddef>
#include <optional>
#include <string_view>
#include <vector>

namespace ek::calibration {

namespace storage_detail {

inline bool isBlank(char c) {
    return c == ' ' || c == '\t' || c == '\r';
}

// A YAML document: the levels of flow collections ('[', '{') plus, at most two for each, the block collections that
// the indentation of the lines above opens and the indicators ("- ", ": ") on the line itself. Strings and comments
// end with their line, as the library's do.
inline std::optional<size_t> yamlNestingBeyond(std::string_view text, size_t limit) {
    size_t flow = 0;
    // The columns of the block lines whose collections are still open.
    std::vector<size_t> indents;
    size_t lineStart = 0;
    while (lineStart < text.size()) {
        size_t lineEnd = text.find('\n', lineStart);
        lineEnd = (lineEnd == std::string_view::npos) ? text.size() : lineEnd;
        size_t pos = lineStart;
        while (pos < lineEnd && isBlank(text[pos])) {
            pos++;
        }
        if (pos == lineEnd || text[pos] == '#') {
            lineStart = lineEnd + 1;
            continue;
        }
        if (flow == 0) {
            const size_t column = pos - lineStart;
            while (!indents.empty() && indents.back() >= column) {
                indents.pop_back();
            }
            indents.push_back(column);
        }
        const size_t block = indents.size() - 1;
        size_t indicators = 0;
        // The last character that is not blank, for telling where a scalar starts.
        char previous = 0;
        for (; pos < lineEnd; pos++) {
            const char c = text[pos];
            const char next = (pos + 1 < lineEnd) ? text[pos + 1] : ' ';
            const bool scalarStart = previous == 0 || previous == '[' || previous == '{' || previous == ',' ||
                                     previous == ':' || previous == '-' || previous == '?';
            if (c == '#') {
                break;
            }
            if ((c == '"' || c == '\'') && scalarStart) {
                // A double-quoted string escapes with '\'; a single-quoted one ends at its next quote (a doubled
                // quote reads as two strings here, which only counts more).
                for (pos++; pos < lineEnd && text[pos] != c; pos++) {
                    pos += (c == '"' && text[pos] == '\\') ? 1 : 0;
                }
                previous = c;
                continue;
            }
            if (c == '[' || c == '{') {
                flow++;
            } else if ((c == ']' || c == '}') && flow > 0) {
                flow--;
            } else if (flow == 0 && (c == '-' || c == ':') && isBlank(next) && (c == ':' || scalarStart)) {
                indicators++;
            }
            if (2 * (block + indicators) + flow + 1 > limit) {
                return pos;
            }
            previous = isBlank(c) ? previous : c;
        }
        lineStart = lineEnd + 1;
    }
    return std::nullopt;
}

// A JSON document: the levels of arrays and objects. Strings (with '\' escapes) end with their line at the latest;
// comments run to the end of the line ("//") or to "*/".
inline std::optional<size_t> jsonNestingBeyond(std::string_view text, size_t limit) {
    size_t depth = 0;
    for (size_t pos = 0; pos < text.size(); pos++) {
        const char c = text[pos];
        const std::string_view rest = text.substr(pos);
        if (c == '"') {
            for (pos++; pos < text.size() && text[pos] != '"' && text[pos] != '\n'; pos++) {
                pos += (text[pos] == '\\') ? 1 : 0;
            }
        } else if (rest.starts_with("//")) {
            pos = std::min(text.find('\n', pos), text.size());
        } else if (rest.starts_with("/*")) {
            const size_t end = text.find("*/", pos + 2);
            pos = (end == std::string_view::npos) ? text.size() : end + 1;
        } else if (c == '[' || c == '{') {
            if (++depth > limit) {
                return pos;
            }
        } else if ((c == ']' || c == '}') && depth > 0) {
            depth--;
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
