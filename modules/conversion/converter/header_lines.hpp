#pragma once

// The text header of a recording, read one line at a time from the start of the file: header lines begin with '#'
// and end with a line feed. It keeps where each line stands, so that a message about a line can name it.

#include "recording_file.hpp"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

namespace ek::converter {

class HeaderLines {
public:
    struct Line {
        // Without the line feed; a carriage return stays.
        std::string text;
        // The line is longer than asked for: `text` holds its beginning, and the stream stands inside the line.
        bool cut{false};
        // The line ended with its line feed (not with the end of the file).
        bool complete{false};
    };

    // Reads from the stream's current position, which is the start of the file.
    explicit HeaderLines(RecordingFile &file);

    // The next line, when it begins with '#'; at most `maxLength` characters of it are read. Nothing when the next
    // line begins with anything else or the file ends: the stream then stays at that line's start.
    std::optional<Line> next(size_t maxLength);

    // After a line that was cut: reads on to its end, so that the next line can follow. Whether the line ended with
    // its line feed.
    bool passOverRest();

    // Back to the start of the line read last, which turned out to be no header line.
    void unread();

    // Of the line read last: its number (the file's first line is 1) and offset.
    int64_t number() const noexcept { return number_; }
    int64_t offset() const noexcept { return offset_; }
    // Offset behind the line read last: where the data start once the header ends.
    int64_t end() const noexcept { return end_; }

    // "line 3 of "/data/old.aedat"": the line read last, for messages.
    std::string where() const;

    // Whether the file ends where the stream stands, which is inside the header while it is being read.
    bool atEndOfFile() const;

    // The WARNING of a file that ends inside its header: nothing of it can be converted. `lastComplete`: the line read
    // last ended with its line feed.
    void reportCut(Logger &logger, bool lastComplete) const;

private:
    RecordingFile &file_;
    int64_t number_{0};
    int64_t offset_{0};
    int64_t end_{0};
};

} // namespace ek::converter
