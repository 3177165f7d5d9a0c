/*
 * Takes a recording's size once by seeking to its end, then rewinds, so a reader's final offset
 * can later be compared with it.
 */
#include "recording_file.hpp"

#include "ek-sdk/quoted_path.hpp"

#include <algorithm>

namespace ek::converter {

RecordingFile::RecordingFile(const std::string &path) : stream_(path, std::ios::binary), name_(quotedPath(path)) {
    if (stream_.seekg(0, std::ios::end)) {
        // A failed tellg gives -1; the size 0 stored instead keeps reportCutShort silent.
        size_ = std::max<int64_t>(0, static_cast<int64_t>(stream_.tellg()));
    }
    // Hides no failed open: the seek below fails again and sets failbit.
    stream_.clear();
    stream_.seekg(0, std::ios::beg);
}

bool RecordingFile::reportCutShort(Logger &logger, const int64_t reached) const {
    if (reached >= size_) {
        return false;
    }
    logger.warning.format("{:s} was cut short while being converted: it ended at offset {:d} of the {:d} bytes it had "
                          "when the conversion started; conversion ends here.",
                          name_, reached, size_);
    return true;
}

} // namespace ek::converter
