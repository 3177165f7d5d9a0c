#pragma once

// A file replaced as a whole or not at all: the new content goes into a fresh file beside the target, reaches the disk
// and is then renamed over it. A failure at any step (full disk, missing or read-only directory) leaves the earlier
// file as it was and says why. The runtime's configuration save file and the calibration files are written this way.

#include "ek-sdk/output_target.hpp"
#include "ek-sdk/whole_write.hpp"

#include <fmt/format.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <expected>
#include <filesystem>
#include <random>
#include <span>
#include <string>
#include <string_view>
#include <system_error>

namespace ek {

namespace detail {

// Opens a fresh file beside the target exclusively (no existing file or link is ever followed); created with 0666 so
// that the process's umask decides the permissions of a new file, as for any other file it creates.
inline int openTemporaryBeside(const std::filesystem::path &target, std::string &tempName) {
    static thread_local std::mt19937_64 random{std::random_device{}()};
    for (int attempt = 0; attempt < 100; attempt++) {
        tempName = target.string() + fmt::format(".tmp-{:d}-{:016x}", ::getpid(), random());
        const int fd = ::open(tempName.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        if (fd >= 0 || errno != EEXIST) {
            return fd;
        }
    }
    return -1;
}

} // namespace detail

// Replaces the file at `path` (through a link: the file the link points to) with `bytes`, keeping its permissions.
// Nothing, or the system's reason why it was not replaced (or what the path names instead of a regular file).
inline std::expected<void, std::string> replaceFile(const std::filesystem::path &path, const std::string_view bytes) {
    std::filesystem::path target(path);
    std::error_code error;
    if (std::filesystem::is_symlink(std::filesystem::symlink_status(target, error))) {
        const std::filesystem::path resolved = std::filesystem::weakly_canonical(target, error);
        if (!error) {
            target = resolved;
        }
    }
    // A rename would put a file in the place of a pipe or device, which another program uses.
    const std::string refusal = nonRegularFileReason(target);
    if (!refusal.empty()) {
        return std::unexpected(refusal);
    }

    std::string tempName;
    const int fd = detail::openTemporaryBeside(target, tempName);
    if (fd < 0) {
        return std::unexpected(std::string(std::strerror(errno)));
    }
    struct stat existing {};
    if (::stat(target.c_str(), &existing) == 0 && S_ISREG(existing.st_mode)) {
        (void)::fchmod(fd, existing.st_mode & 07777);
    }

    int failure = writeWhole(fd, std::as_bytes(std::span(bytes))).error;
    if (failure == 0 && ::fsync(fd) != 0) {
        failure = errno;
    }
    // Some file systems report a full disk only here.
    if (::close(fd) != 0 && failure == 0) {
        failure = errno;
    }
    if (failure == 0 && ::rename(tempName.c_str(), target.c_str()) != 0) {
        failure = errno;
    }
    if (failure != 0) {
        ::unlink(tempName.c_str());
        return std::unexpected(std::string(std::strerror(failure)));
    }

    // The rename itself lasts only once the directory is on disk.
    const std::filesystem::path directory = target.has_parent_path() ? target.parent_path() : ".";
    const int directoryFd = ::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (directoryFd >= 0) {
        (void)::fsync(directoryFd);
        ::close(directoryFd);
    }
    return {};
}

} // namespace ek
