/*
 * Hands out the '#' lines at the front of a recording one by one, counting bytes itself so that
 * messages can give offsets and the last line can be put back. After a cut line, passOverRest must
 * run before next, which would otherwise look for '#' in mid-line.
 */
#include "header_lines.hpp"

#include <fmt/format.h>

#include <streambuf>

namespace ek::converter {

HeaderLines::HeaderLines(RecordingFile &file) : file_(file) {}

std::optional<HeaderLines::Line> HeaderLines::next(const size_t maxLength) {
    std::streambuf *buffer = file_.stream().rdbuf();
    // Only peeks, so the first byte after the header stays in the stream.
    if (buffer->sgetc() != '#') {
        return std::nullopt;
    }
    number_++;
    offset_ = end_;
    Line line;
    for (int c = buffer->sbumpc(); c != std::char_traits<char>::eof(); c = buffer->sbumpc()) {
        end_++;
        if (c == '\n') {
            line.complete = true;
            break;
        }
        // Tested after the newline, so a line of exactly maxLength characters still completes.
        // With maxLength 4, "#abcd" yields "#abc"; the 'd' is consumed and counted, but dropped.
        if (line.text.size() == maxLength) {
            line.cut = true;
            break;
        }
        line.text.push_back(static_cast<char>(c));
    }
    return line;
}

bool HeaderLines::passOverRest() {
    std::streambuf *buffer = file_.stream().rdbuf();
    for (int c = buffer->sbumpc(); c != std::char_traits<char>::eof(); c = buffer->sbumpc()) {
        end_++;
        if (c == '\n') {
            return true;
        }
    }
    return false;
}

// Goes back one line only: a second call would lower number_ without moving.
void HeaderLines::unread() {
    // A seek does nothing while the stream's fail bit is set.
    file_.stream().clear();
    file_.stream().seekg(offset_);
    end_ = offset_;
    number_--;
}

std::string HeaderLines::where() const {
    return fmt::format("line {:d} of {:s}", number_, file_.name());
}

bool HeaderLines::atEndOfFile() const {
    return file_.stream().rdbuf()->sgetc() == std::char_traits<char>::eof();
}

void HeaderLines::reportCut(Logger &logger, const bool lastComplete) const {
    if (number_ == 0) {
        logger.warning.format("{:s} ends inside its header, at offset {:d} before its first line; there is nothing to "
                              "convert.",
                              file_.name(), end_);
        return;
    }
    logger.warning.format("{:s} ends inside its header, at offset {:d} {:s} header line {:d}; there is nothing to "
                          "convert.",
                          file_.name(), end_, lastComplete ? "after" : "inside", number_);
}

} // namespace ek::converter
