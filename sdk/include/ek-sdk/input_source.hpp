#pragma once

// What an input file may be: the one check of every file a module opens for reading (a recording it plays or
// converts, a calibration file). Only a regular file is read: a named pipe holds whoever opens it for reading until a
// writer comes (for good, in a module's start), and a pipe, socket or device has no length and cannot be read from
// its start again. What is refused is named as the check of files opened for writing names it (output_target.hpp),
// and never opened in a way that could block; a file that cannot be opened gives the system's reason.
//
// Inline, like the library's other C++ helpers: libeksdk exports only its flat interface.

#include "ek-sdk/output_target.hpp"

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

// Why an input file was not opened.
struct ReadRefusal {
    // The system's error number; 0 when what stands at the path is no regular file.
    int error;
    // Nothing stands at the path (no file, no link): the reason is "no such file".
    bool missing;
    // What stands there instead, or why it cannot be read: "no such file", "it is a directory, not a regular file",
    // "it is a symbolic link whose target does not exist", "it cannot be opened for reading: Permission denied".
    std::string reason;
};

namespace input_detail {

inline ReadRefusal unexamined(const int error) {
    return {error, false, std::string("it cannot be examined: ") + std::strerror(error)};
}

inline ReadRefusal statFailure(const std::filesystem::path &path, const int error) {
    if (error == ENOENT) {
        struct stat link {};
        if (::lstat(path.c_str(), &link) == 0 && S_ISLNK(link.st_mode)) {
            return {error, false, "it is a symbolic link whose target does not exist"};
        }
        return {error, true, "no such file"};
    }
    return unexamined(error);
}

} // namespace input_detail

// Opens `path` for reading, never blocking and only when it is a regular file (links followed). The descriptor
// (blocking again, closed on exec), or why not.
inline std::expected<int, ReadRefusal> openInputFile(const std::filesystem::path &path) {
    struct stat status {};
    if (::stat(path.c_str(), &status) != 0) {
        return std::unexpected(input_detail::statFailure(path, errno));
    }
    // Nothing refused is opened, so that opening it has no effect of its own.
    if (!S_ISREG(status.st_mode)) {
        return std::unexpected(ReadRefusal{0, false, nonRegularFileReason(status.st_mode)});
    }
    // Non-blocking also when a pipe took the file's place since it was looked at.
    const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) {
        const int error = errno;
        return std::unexpected(
            ReadRefusal{error, false, std::string("it cannot be opened for reading: ") + std::strerror(error)});
    }
    if (::fstat(fd, &status) != 0) {
        const int error = errno;
        ::close(fd);
        return std::unexpected(input_detail::unexamined(error));
    }
    if (!S_ISREG(status.st_mode)) {
        ::close(fd);
        return std::unexpected(ReadRefusal{0, false, nonRegularFileReason(status.st_mode)});
    }
    return blockingAgain(fd);
}

// Whether `path` may be opened for reading: nothing, or why not (openInputFile's answer, the file closed again). For
// readers that open the file through a stream of their own.
inline std::optional<ReadRefusal> inputFileRefusal(const std::filesystem::path &path) {
    const std::expected<int, ReadRefusal> opened = openInputFile(path);
    if (!opened) {
        return opened.error();
    }
    ::close(*opened);
    return std::nullopt;
}

} // namespace ek
