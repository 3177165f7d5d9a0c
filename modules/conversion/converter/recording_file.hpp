#pragma once

// A recording as one of the readers reads it: its stream, its name for the messages and its size when it was opened.
// A recording can change under the converter (another program truncating it): an end met before that size is
// reported as a file cut short while it was being converted.

#include "ek-sdk/logger.hpp"

#include <cstdint>
#include <fstream>
#include <string>

namespace ek::converter {

class RecordingFile {
public:
    // Opens the file for binary reading; a failed open shows at the first read.
    explicit RecordingFile(const std::string &path);

    std::ifstream &stream() noexcept { return stream_; }
    // The path in double quotes.
    const std::string &name() const noexcept { return name_; }
    int64_t size() const noexcept { return size_; }

    // Whether a read that ended at offset `reached` stopped before the size the file had when it was opened; if so,
    // a WARNING says that the file was cut short and how far the conversion got.
    bool reportCutShort(Logger &logger, int64_t reached) const;

private:
    std::ifstream stream_;
    std::string name_;
    int64_t size_{0};
};

} // namespace ek::converter
