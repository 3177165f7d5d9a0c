#pragma once

// What an output file may be: the one check of every file opened for writing, by the modules, ek-runtime, ek-control
// and this library's own XML export. A named pipe without a reader holds whoever opens it for writing until a reader
// comes (for good, in a module's start); a socket or a block device is no file of data. These are refused, saying
// what they are, and never opened in a way that could block. A regular file is written, and so is a character device
// such as /dev/null or a terminal, which takes data without blocking. A file that is replaced whole (renamed over)
// must be a regular file: a rename would put a file in the place of a device or pipe that others use.
//
// Inline, like the library's other C++ helpers: libeksdk exports only its flat interface.

#include "ek-sdk/whole_write.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstring>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>

namespace ek {

// "it is a named pipe (FIFO), not a regular file" and the like; "" for a regular file.
inline std::string nonRegularFileReason(const mode_t mode) {
    const char *what = S_ISDIR(mode)    ? "a directory"
                       : S_ISFIFO(mode) ? "a named pipe (FIFO)"
                       : S_ISSOCK(mode) ? "a socket"
                       : S_ISCHR(mode)  ? "a character device"
                       : S_ISBLK(mode)  ? "a block device"
                       : S_ISREG(mode)  ? nullptr
                                        : "no regular file";
    return (what == nullptr) ? std::string() : std::string("it is ") + what + ", not a regular file";
}

// The same for what stands at `path`, links followed: "" when it is a regular file or nothing is there.
inline std::string nonRegularFileReason(const std::filesystem::path &path) {
    struct stat status {};
    if (::stat(path.c_str(), &status) != 0) {
        return {};
    }
    return nonRegularFileReason(status.st_mode);
}

// Why an output must not be written to a file of this type; "" for the types that take it (a directory is left to
// its open, which fails with the system's reason).
inline std::string unwritableOutputReason(const mode_t mode) {
    return (S_ISFIFO(mode) || S_ISSOCK(mode) || S_ISBLK(mode)) ? nonRegularFileReason(mode) : std::string();
}

// The same for what stands at `path`, links followed: "" when nothing is there.
inline std::string unwritableOutputReason(const std::filesystem::path &path) {
    struct stat status {};
    if (::stat(path.c_str(), &status) != 0) {
        return {};
    }
    return unwritableOutputReason(status.st_mode);
}

// `fd`, opened without blocking so that no pipe could hold the open, made to block again for its reads and writes.
inline int blockingAgain(const int fd) {
    const int fileFlags = ::fcntl(fd, F_GETFL);
    if (fileFlags >= 0) {
        (void)::fcntl(fd, F_SETFL, fileFlags & ~O_NONBLOCK);
    }
    return fd;
}

// Why an output file was not opened (or written).
struct OpenRefusal {
    // The system's error number; 0 when what stands at the path takes no output.
    int error;
    // What stands there instead, or the system's reason.
    std::string reason;
};

// Opens `path` for writing, with `flags` added (O_CREAT, O_TRUNC, O_EXCL, O_APPEND ...; O_RDWR for a file that is also
// read back), never blocking and never a named pipe, socket or block device. The descriptor (blocking again, closed on
// exec), or why not.
inline std::expected<int, OpenRefusal> openOutputFile(const std::filesystem::path &path, const int flags,
                                                      const mode_t mode = 0666) {
    const int access = ((flags & O_ACCMODE) == O_RDWR) ? O_RDWR : O_WRONLY;
    // Nothing refused is opened, so that opening it has no effect of its own.
    std::string refusal = unwritableOutputReason(path);
    if (!refusal.empty()) {
        return std::unexpected(OpenRefusal{0, std::move(refusal)});
    }
    // Non-blocking also when a pipe took the file's place since it was looked at: a pipe without a reader is refused
    // with ENXIO instead of holding the open.
    const int fd = ::open(path.c_str(), access | O_NONBLOCK | O_CLOEXEC | (flags & ~O_ACCMODE), mode);
    if (fd < 0) {
        const int error = errno;
        refusal = unwritableOutputReason(path);
        return std::unexpected(refusal.empty() ? OpenRefusal{error, std::strerror(error)}
                                               : OpenRefusal{0, std::move(refusal)});
    }
    struct stat status {};
    std::optional<OpenRefusal> failure;
    if (::fstat(fd, &status) != 0) {
        failure = OpenRefusal{errno, std::strerror(errno)};
    } else if (refusal = unwritableOutputReason(status.st_mode); !refusal.empty()) {
        failure = OpenRefusal{0, std::move(refusal)};
    }
    if (failure) {
        ::close(fd);
        return std::unexpected(std::move(*failure));
    }
    return blockingAgain(fd);
}

// Writes `bytes` as the whole file at `path`, created or emptied, opened as openOutputFile does; nothing, or why not.
// After a failed write nothing of the file remains, so that no cut-off file stays behind; what was refused (a named
// pipe, socket or block device) is left alone, and so is a device node the bytes went to.
inline std::optional<OpenRefusal> writeOutputFile(const std::filesystem::path &path,
                                                  const std::span<const std::byte> bytes) {
    const std::expected<int, OpenRefusal> opened = openOutputFile(path, O_CREAT | O_TRUNC);
    if (!opened) {
        return opened.error();
    }
    int error = writeWhole(*opened, bytes).error;
    // Some file systems report a full disk only here.
    if (::close(*opened) != 0 && error == 0) {
        error = errno;
    }
    if (error == 0) {
        return std::nullopt;
    }
    struct stat entry {};
    if (::lstat(path.c_str(), &entry) == 0 && (S_ISREG(entry.st_mode) || S_ISLNK(entry.st_mode))) {
        ::unlink(path.c_str());
    }
    return OpenRefusal{error, std::strerror(error)};
}

} // namespace ek
