#pragma once

// The text file the CSV export writes: created or emptied at start, then whole lines appended. A write that fails
// (full disk, I/O error) is cut back to the end of the last complete line, so that the file never ends in part of a
// row, and the file takes nothing more.

#include "ek-sdk/output_target.hpp"
#include "ek-sdk/quoted_path.hpp"
#include "ek-sdk/whole_write.hpp"

#include <fmt/format.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <expected>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include <fcntl.h>
#include <unistd.h>

class CsvFile {
public:
    // Creates the file, or empties an existing one; or why it cannot be opened, naming the file and the system's
    // reason. A named pipe, socket or block device is refused, and nothing is opened in a way that blocks.
    static std::expected<CsvFile, std::string> open(const std::filesystem::path &path) {
        const std::expected<int, ek::OpenRefusal> fd = ek::openOutputFile(path, O_CREAT | O_TRUNC);
        if (!fd) {
            return std::unexpected(
                fmt::format("Could not open output file {:s}: {:s}.", ek::quotedPath(path), fd.error().reason));
        }
        return CsvFile(*fd, path);
    }

    CsvFile(CsvFile &&other) noexcept
        : fd_(std::exchange(other.fd_, -1)), path_(std::move(other.path_)), end_(other.end_), failed_(other.failed_),
          error_(std::move(other.error_)) {}

    CsvFile(const CsvFile &) = delete;
    CsvFile &operator=(const CsvFile &) = delete;
    CsvFile &operator=(CsvFile &&) = delete;

    ~CsvFile() {
        if (fd_ >= 0) {
            ::close(fd_);
        }
    }

    // True once a write failed: the file takes nothing more.
    bool failed() const noexcept { return failed_; }

    // What went wrong, naming the file and the system's reason.
    const std::string &error() const noexcept { return error_; }

    // Appends `lines`, each ended by a line feed. False when the file failed now or before.
    bool append(const std::string_view lines) {
        if (failed_) {
            return false;
        }
        const ek::WholeWrite written = ek::writeWhole(fd_, std::as_bytes(std::span(lines)));
        if (written.error != 0) {
            fail(written.error, lines.substr(0, written.written));
            return false;
        }
        end_ += static_cast<int64_t>(lines.size());
        return true;
    }

    // Closes the file. False, with the error, when the system reports that what was written may not have reached
    // the disk.
    bool close() {
        if (fd_ < 0) {
            return !failed_;
        }
        if (::close(std::exchange(fd_, -1)) != 0 && !failed_) {
            failed_ = true;
            error_ = fmt::format("Closing output file {:s} failed: {:s}; rows written last may be missing.",
                                 ek::quotedPath(path_), std::strerror(errno));
            return false;
        }
        return !failed_;
    }

private:
    CsvFile(const int fd, std::filesystem::path path) : fd_(fd), path_(std::move(path)) {}

    // `written`: the part of the failed append that reached the file; what follows its last line feed is cut off.
    void fail(const int error, const std::string_view written) {
        failed_ = true;
        error_ = fmt::format("Could not write to output file {:s}: {:s}.", ek::quotedPath(path_), std::strerror(error));
        const size_t lastLine = written.rfind('\n');
        const int64_t complete = end_ + ((lastLine == std::string_view::npos) ? 0 : static_cast<int64_t>(lastLine + 1));
        if (complete == end_ + static_cast<int64_t>(written.size())) {
            return;
        }
        while (::ftruncate(fd_, complete) != 0) {
            if (errno != EINTR) {
                error_ +=
                    fmt::format(" The file ends in part of a row: cutting it back failed: {:s}.", std::strerror(errno));
                return;
            }
        }
    }

    int fd_;
    std::filesystem::path path_;
    // Bytes of complete lines in the file.
    int64_t end_{0};
    bool failed_{false};
    std::string error_;
};
