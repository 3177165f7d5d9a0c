#pragma once

// Files that modules write are regular files. A named pipe without a reader holds whoever opens it for writing until a
// reader comes, for good in a module's start; a pipe with a reader, a device or a socket takes the data without
// keeping it; a directory cannot be written at all. Such a target is refused, saying what it is, and never opened in a
// way that could block.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>

namespace ek {

// Why a file of this type cannot take a module's output; "" for a regular file.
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

// The same for the file at `path`, links followed: "" when it is a regular file or does not exist.
inline std::string nonRegularFileReason(const std::filesystem::path &path) {
    struct stat status {};
    if (::stat(path.c_str(), &status) != 0) {
        return {};
    }
    return nonRegularFileReason(status.st_mode);
}

// Why a file was not opened.
struct OpenRefusal {
    // The system's error number; 0 when the path names something else than a regular file.
    int error;
    // What the file is instead, or the system's reason.
    std::string reason;
};

// Opens `path` for writing, with `flags` added (O_CREAT, O_TRUNC, O_EXCL ...), never blocking and only as a regular
// file. The descriptor (blocking again, closed on exec), or why not.
inline std::expected<int, OpenRefusal> openRegularFileForWriting(const std::filesystem::path &path, const int flags,
                                                                 const mode_t mode = 0666) {
    // Nothing that is not a regular file is opened, so that opening a device has no effect of its own.
    std::string refusal = nonRegularFileReason(path);
    if (!refusal.empty()) {
        return std::unexpected(OpenRefusal{0, std::move(refusal)});
    }
    // Non-blocking also when the file turned into a pipe since it was looked at: a pipe without a reader is refused
    // with ENXIO instead of holding the open.
    const int fd = ::open(path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC | flags, mode);
    if (fd < 0) {
        const int error = errno;
        refusal = nonRegularFileReason(path);
        return std::unexpected(refusal.empty() ? OpenRefusal{error, std::strerror(error)}
                                               : OpenRefusal{0, std::move(refusal)});
    }
    struct stat status {};
    std::optional<OpenRefusal> failure;
    if (::fstat(fd, &status) != 0) {
        failure = OpenRefusal{errno, std::strerror(errno)};
    } else if (!S_ISREG(status.st_mode)) {
        failure = OpenRefusal{0, nonRegularFileReason(status.st_mode)};
    }
    if (failure) {
        ::close(fd);
        return std::unexpected(std::move(*failure));
    }
    const int fileFlags = ::fcntl(fd, F_GETFL);
    if (fileFlags >= 0) {
        (void)::fcntl(fd, F_SETFL, fileFlags & ~O_NONBLOCK);
    }
    return fd;
}

} // namespace ek
