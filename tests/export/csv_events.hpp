#pragma once

// A CSV file written by ek_export_csv read back strictly: the two header lines, then events from rows of exactly
// four plain decimal fields, every line ended by a line feed. Anything else is an error naming the line.

#include "ek-processing/data/event.hpp"

#include "file_text.hpp"

#include <charconv>
#include <cstdint>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

namespace ek::test {

struct CsvEvents {
    std::string firstLine;
    std::string columnsLine;
    std::vector<Event> events;
};

namespace detail {

// One field up to `end` (a separator), which must follow it; parsing continues after the separator.
template <typename T>
T csvField(std::string_view &rest, const char end, const size_t line) {
    T value{};
    const auto [next, error] = std::from_chars(rest.data(), rest.data() + rest.size(), value);
    if (error != std::errc() || next == rest.data() + rest.size() || *next != end) {
        throw std::runtime_error("malformed row at line " + std::to_string(line));
    }
    rest.remove_prefix(static_cast<size_t>(next - rest.data()) + 1);
    return value;
}

} // namespace detail

inline CsvEvents readCsvEvents(const std::filesystem::path &path) {
    const std::string text = readFileText(path);
    if (!text.empty() && text.back() != '\n') {
        throw std::runtime_error("the last line has no line feed");
    }

    CsvEvents csv;
    std::string_view rest(text);
    size_t line = 0;
    const auto nextLine = [&] {
        const size_t end = rest.find('\n');
        const std::string_view found = rest.substr(0, end);
        rest.remove_prefix(end + 1);
        line++;
        return found;
    };
    if (rest.empty()) {
        throw std::runtime_error("no header");
    }
    csv.firstLine = nextLine();
    if (rest.empty()) {
        throw std::runtime_error("no column line");
    }
    csv.columnsLine = nextLine();

    while (!rest.empty()) {
        line++;
        Event event;
        event.timestamp = detail::csvField<int64_t>(rest, ',', line);
        event.x = detail::csvField<int16_t>(rest, ',', line);
        event.y = detail::csvField<int16_t>(rest, ',', line);
        const int polarity = detail::csvField<int>(rest, '\n', line);
        if (polarity != 0 && polarity != 1) {
            throw std::runtime_error("polarity other than 0 or 1 at line " + std::to_string(line));
        }
        event.polarity = (polarity == 1);
        csv.events.push_back(event);
    }
    return csv;
}

} // namespace ek::test
