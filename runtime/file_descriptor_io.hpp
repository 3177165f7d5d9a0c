#pragma once

// Whole writes and positioned reads on file descriptors that carry on after a signal interrupts them.

#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <string_view>

namespace ek {

// Writes all of `data`, continuing after partial writes; false with errno set when a write fails.
inline bool writeAll(const int fd, std::string_view data) noexcept {
    while (!data.empty()) {
        const ssize_t written = ::write(fd, data.data(), data.size());
        if (written < 0) {
            if (errno == EINTR) {
                continue;
            }
            return false;
        }
        data.remove_prefix(static_cast<size_t>(written));
    }
    return true;
}

// Up to `size` bytes from `offset`: the count read, 0 at the end, or -1 with errno set.
inline ssize_t readAt(const int fd, char *buffer, const size_t size, const off_t offset) noexcept {
    for (;;) {
        const ssize_t got = ::pread(fd, buffer, size, offset);
        if (got >= 0 || errno != EINTR) {
            return got;
        }
    }
}

} // namespace ek
