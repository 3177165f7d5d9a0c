#pragma once

// `ek::RecordingFile`: an AEDAT 4 file being written: version line, header, packets appended in arrival order, and
// at the end the data table with the header rewritten in place to point at it.
//
// What is written stays readable whatever fails. The file is created new (an existing recording is never opened);
// a failed packet write cuts the file back to the end of the last complete packet; the header gets the data
// table's position only once the table is on disk in full, else it keeps -1 and a reader rebuilds the table by
// scanning the packets (a header pointing at a broken table would make the whole file unreadable).

#include "ek-processing/io/compression_type.hpp"
#include "ek-processing/io/io_header.hpp"
#include "ek-processing/io/packet_header.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <span>
#include <stdexcept>
#include <string>
#include <utility>

#include <fcntl.h>
#include <sys/uio.h>
#include <unistd.h>

namespace ek {

// A recording file that could not be made or started: the text names the file, the number is the system's error
// (what a module keys the failure by, since the file's name changes with every start).
class RecordingFileError : public std::runtime_error {
public:
    RecordingFileError(const int error, const std::string &text) : std::runtime_error(text), error_(error) {}

    int error() const noexcept { return error_; }

private:
    int error_;
};

class RecordingFile {
public:
    static constexpr const char *EXTENSION = ".aedat4";

    // Names tried after `stem` when it is taken: stem-1 ... stem-999.
    static constexpr int MAX_NAME_SUFFIX = 999;

    // Creates a new file `directory`/`stem`.aedat4, or `stem`-1.aedat4, `stem`-2.aedat4 ... when that name is
    // taken: never an existing file. Throws std::runtime_error naming the file and the reason.
    static RecordingFile create(const std::filesystem::path &directory, const std::string &stem) {
        for (int suffix = 0; suffix <= MAX_NAME_SUFFIX; suffix++) {
            const std::string name =
                (suffix == 0) ? stem + EXTENSION : fmt::format("{:s}-{:d}{:s}", stem, suffix, EXTENSION);
            const std::filesystem::path path = directory / name;

            const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
            if (fd >= 0) {
                return RecordingFile(fd, path.string());
            }
            if (errno != EEXIST) {
                const int error = errno;
                throw RecordingFileError(
                    error, fmt::format("Could not create file '{:s}': {:s}.", path.string(), std::strerror(error)));
            }
        }
        throw RecordingFileError(EEXIST, fmt::format("Could not create a new file in '{:s}': '{:s}{:s}' and its "
                                                     "numbered variants up to -{:d} exist already.",
                                                     directory.string(), stem, EXTENSION, MAX_NAME_SUFFIX));
    }

    RecordingFile(RecordingFile &&other) noexcept
        : fd(std::exchange(other.fd, -1)), path(std::move(other.path)), header(std::move(other.header)),
          headerPosition(other.headerPosition), headerLength(other.headerLength), end(other.end), failed(other.failed),
          consistent(other.consistent), errorText(std::move(other.errorText)), errorNumber(other.errorNumber) {}

    RecordingFile(const RecordingFile &) = delete;
    RecordingFile &operator=(const RecordingFile &) = delete;
    RecordingFile &operator=(RecordingFile &&) = delete;

    ~RecordingFile() {
        if (fd >= 0) {
            ::close(fd);
        }
    }

    const std::string &getPath() const noexcept { return path; }

    // Offset of the end of the last complete write: where the next packet goes.
    int64_t getSize() const noexcept { return end; }

    // True once a write failed; packets are refused from then on.
    bool hasFailed() const noexcept { return failed; }

    // What went wrong last, naming the file.
    const std::string &getError() const noexcept { return errorText; }
    // The system's error number of what went wrong last.
    int getErrorNumber() const noexcept { return errorNumber; }

    // Writes the version line and the header (data table position -1); returns the bytes written. On failure the
    // new file, which holds nothing recorded yet, is removed and RecordingFileError thrown.
    int64_t writeStart(const CompressionType compression, std::string description) {
        header.compression = compression;
        header.dataTablePosition = -1;
        header.description = std::move(description);

        const iovec version{const_cast<char *>(AEDAT4_VERSION_LINE.data()), AEDAT4_VERSION_LINE.size()};
        if (!writeFully(0, &version, 1)) {
            discard();
        }
        end = static_cast<int64_t>(AEDAT4_VERSION_LINE.size());

        const int64_t length = writeHeader();
        if (length < 0) {
            discard();
        }
        end += length;
        return end;
    }

    // Appends one packet header and its data. False when the file failed now or before; a failed write is cut
    // off again, so the file ends with the last complete packet.
    bool appendPacket(const PacketHeader &packetHeader, std::span<const uint8_t> data) {
        if (failed) {
            return false;
        }

        const iovec parts[2]{
            {const_cast<PacketHeader *>(&packetHeader), sizeof(PacketHeader)},
            {const_cast<uint8_t *>(data.data()), data.size()},
        };
        if (!writeFully(end, parts, data.empty() ? 1 : 2)) {
            failed = true;
            cutBackToEnd();
            return false;
        }

        end += static_cast<int64_t>(sizeof(PacketHeader) + data.size());
        return true;
    }

    // Appends the (compressed) data table, makes it durable, then points the header at it. False when any step
    // failed: the table is cut off again and the header keeps -1, so the packets stay readable by scanning.
    bool writeDataTable(std::span<const uint8_t> table) {
        if (failed && !consistent) {
            // The end of the file is unknown: a table placed there could not be trusted.
            return false;
        }

        const int64_t tablePosition = end;
        const iovec part{const_cast<uint8_t *>(table.data()), table.size()};
        if (!writeFully(tablePosition, &part, 1)) {
            cutBackToEnd();
            return false;
        }
        // The header must never reach the disk before the table it points to.
        if (::fdatasync(fd) != 0) {
            setError(errno);
            cutBackToEnd();
            return false;
        }

        header.dataTablePosition = tablePosition;
        if (writeHeader() < 0) {
            // Only the position differs between the two headers: put -1 back, whatever part made it.
            header.dataTablePosition = -1;
            writeHeader();
            cutBackToEnd();
            return false;
        }

        end += static_cast<int64_t>(table.size());
        return true;
    }

    // Closes the file; false (with the error) when the system reports a failure on close.
    bool close() {
        if (fd < 0) {
            return true;
        }
        const int result = ::close(std::exchange(fd, -1));
        if (result != 0) {
            setError(errno);
            return false;
        }
        return true;
    }

private:
    RecordingFile(const int fd, std::string path) : fd(fd), path(std::move(path)) {}

    // Writes or rewrites the header at its first position; its length, which depends on the description only, must
    // not change, or the packets after it would be overwritten. The length, or -1 on failure.
    int64_t writeHeader() {
        const flatbuffers::DetachedBuffer buffer = packIOHeader(header);
        const auto length = static_cast<int64_t>(buffer.size());

        if (headerLength == 0) {
            headerPosition = end;
            headerLength = length;
        } else if (length != headerLength) {
            errorText = fmt::format("Could not rewrite the header of file '{:s}': its length changed.", path);
            errorNumber = EIO;
            return -1;
        }

        const iovec part{const_cast<uint8_t *>(buffer.data()), buffer.size()};
        if (!writeFully(headerPosition, &part, 1)) {
            return -1;
        }
        return length;
    }

    // Writes all bytes of the (at most two) parts at the offset, continuing after partial writes; false with the
    // error set.
    bool writeFully(int64_t offset, const iovec *parts, int count) {
        iovec current[2];
        std::copy(parts, parts + count, current);
        iovec *next = current;
        // An empty part would read as a write that made no progress.
        while (count > 0 && next->iov_len == 0) {
            next++;
            count--;
        }

        while (count > 0) {
            const ssize_t written = ::pwritev(fd, next, count, offset);
            if (written < 0) {
                if (errno == EINTR) {
                    continue;
                }
                setError(errno);
                return false;
            }
            if (written == 0) {
                setError(EIO);
                return false;
            }

            offset += written;
            auto remaining = static_cast<size_t>(written);
            while (count > 0 && remaining >= next->iov_len) {
                remaining -= next->iov_len;
                next++;
                count--;
            }
            if (count > 0) {
                next->iov_base = static_cast<uint8_t *>(next->iov_base) + remaining;
                next->iov_len -= remaining;
            }
        }
        return true;
    }

    // Drops whatever a failed write left after the last complete write.
    void cutBackToEnd() {
        while (::ftruncate(fd, end) != 0) {
            if (errno != EINTR) {
                consistent = false;
                errorText +=
                    fmt::format(" Could not cut it back to its last complete packet: {:s}.", std::strerror(errno));
                return;
            }
        }
    }

    [[noreturn]] void discard() {
        const std::string error = errorText;
        ::close(std::exchange(fd, -1));
        ::unlink(path.c_str());
        throw RecordingFileError(errorNumber, error);
    }

    void setError(const int error) {
        errorNumber = error;
        errorText = fmt::format("Could not write to file '{:s}': {:s}.", path, std::strerror(error));
    }

    int fd{-1};
    std::string path;
    IOHeader header;
    int64_t headerPosition{0};
    int64_t headerLength{0};
    int64_t end{0};
    bool failed{false};
    // False when a failed write could not be cut off: the file's real end is unknown.
    bool consistent{true};
    std::string errorText;
    int errorNumber{0};
};

} // namespace ek
