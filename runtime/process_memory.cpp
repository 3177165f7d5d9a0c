/*
 * Reads the calling process's status text whole, scans it from the top once for each field, and
 * converts kilobytes to bytes after adding. A failure at any step empties the whole result, so a
 * caller never gets one figure without the other.
 */
#include "process_memory.hpp"

#include <charconv>
#include <fstream>
#include <iterator>
#include <limits>
#include <string>

namespace ek {

namespace {

// The kB figure of the line "<field>:   <number> kB", or empty.
std::optional<int64_t> fieldKilobytes(const std::string_view text, const std::string_view field) {
    size_t lineStart = 0;
    while (lineStart < text.size()) {
        size_t lineEnd = text.find('\n', lineStart);
        if (lineEnd == std::string_view::npos) {
            lineEnd = text.size();
        }
        const std::string_view line = text.substr(lineStart, lineEnd - lineStart);
        // The colon must follow directly, so a longer name that merely starts with the field does
        // not match.
        if (line.size() > field.size() && line.substr(0, field.size()) == field && line[field.size()] == ':') {
            std::string_view rest = line.substr(field.size() + 1);
            while (!rest.empty() && (rest.front() == ' ' || rest.front() == '\t')) {
                rest.remove_prefix(1);
            }
            int64_t value = 0;
            const auto parse = std::from_chars(rest.data(), rest.data() + rest.size(), value);
            // from_chars reports a number too large for int64_t as an error; anything but exactly
            // " kB" after the digits also rejects the line.
            if (parse.ec != std::errc() || value < 0 || rest.substr(parse.ptr - rest.data()) != " kB") {
                return std::nullopt;
            }
            return value;
        }
        lineStart = lineEnd + 1;
    }
    return std::nullopt;
}

std::optional<int64_t> toBytes(const int64_t kilobytes) {
    if (kilobytes > std::numeric_limits<int64_t>::max() / 1024) {
        return std::nullopt;
    }
    return kilobytes * 1024;
}

} // namespace

std::optional<ProcessMemory> parseProcessMemory(const std::string_view statusText) {
    const auto data = fieldKilobytes(statusText, "VmData");
    const auto stack = fieldKilobytes(statusText, "VmStk");
    const auto resident = fieldKilobytes(statusText, "VmRSS");
    // Neither figure is negative here, so the subtraction cannot overflow, and it is tested before
    // the sum is formed.
    if (!data || !stack || !resident || *data > std::numeric_limits<int64_t>::max() - *stack) {
        return std::nullopt;
    }
    // With 2000 kB of data and 132 kB of stack, 2132 * 1024 gives 2183168 bytes.
    const auto privateBytes = toBytes(*data + *stack);
    const auto workingSet = toBytes(*resident);
    if (!privateBytes || !workingSet) {
        return std::nullopt;
    }
    return ProcessMemory{*privateBytes, *workingSet};
}

std::optional<ProcessMemory> readProcessMemory() {
    std::ifstream file("/proc/self/status", std::ios::binary);
    if (!file) {
        return std::nullopt;
    }
    // Read to the end of the stream, because files under /proc report a size of zero.
    const std::string text((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    return parseProcessMemory(text);
}

} // namespace ek
