#pragma once

// A whole write to a file descriptor, carried on after partial writes and interrupting signals: the export modules and
// the XML export write their files with it, so that a full disk or an I/O error is known with the system's reason and
// with how far the file got.

#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <span>

namespace ek {

struct WholeWrite {
    // The bytes that reached the file.
    size_t written = 0;
    // 0 when all of them did, else the system's error number of the write that failed (EIO for one that took
    // nothing).
    int error = 0;
};

inline WholeWrite writeWhole(const int fd, const std::span<const std::byte> bytes) noexcept {
    WholeWrite result;
    while (result.written < bytes.size()) {
        const ssize_t done = ::write(fd, bytes.data() + result.written, bytes.size() - result.written);
        if (done < 0 && errno == EINTR) {
            continue;
        }
        if (done <= 0) {
            result.error = (done < 0) ? errno : EIO;
            break;
        }
        result.written += static_cast<size_t>(done);
    }
    return result;
}

} // namespace ek
