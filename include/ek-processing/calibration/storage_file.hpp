#pragma once

// Reading an OpenCV file storage document that comes from outside (the lens and colour calibration files) without
// handing the image library anything that could hurt the reading process: the whole file, of bounded size, is read
// first and refused where the parser would read beyond its end; the library parses it once, in a process of its own
// (limited_process.hpp), so that a document on which it hangs, crashes or allocates without end costs an answer, and
// the readers take what it read there (storage_answer.hpp): the entries they look at, and matrices only where the
// size they claim is the number of values they hold. The image library's own texts are kept out of what a user
// reads, but for the parser's account of where a document goes wrong.

#include "ek-processing/calibration/storage_answer.hpp"
#include "ek-processing/calibration/storage_node.hpp"
#include "ek-processing/limited_process.hpp"

#include "ek-sdk/input_source.hpp"
#include "ek-sdk/recursive_reader.hpp"

#include <opencv2/core.hpp>

#include <fmt/format.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <exception>
#include <expected>
#include <filesystem>
#include <functional>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

namespace ek::calibration {

// The largest document the reader takes. Calibration files are a few kilobytes (files of 200 matrices some 80 KiB);
// the stack a document of this length may need, at the parser's use per level below, is some 512 MiB of address
// space, of which a document touches only what its nesting uses (a file of this length nested as deep as it can be,
// some 256 MiB, for as long as it is parsed).
inline constexpr size_t MAX_STORAGE_BYTES = size_t{1} << 20;

// The most stack the image library's parsers use per level of nesting, with room to spare: the library's XML parser
// uses 400 bytes per element, its YAML parser 256 and its JSON parser 160 per collection (version 4.6, measured by
// the tests).
inline constexpr size_t STORAGE_STACK_PER_LEVEL = 512;

// What the parse of a document may cost in its own process: processor time by its length, 1 s and 1 s more per
// 128 KiB, where a calibration file of a few kilobytes parses in milliseconds, one of 200 matrices (80 KiB) in some
// 50 ms and the longest document the reader takes, nested one level per byte, in some 2.5 s under the sanitizers (and
// the fuzz target, which reads each input twice, still answers within its 30 s); the page faults of a machine short
// of memory count too, which rules out a tighter bound for small files. And memory, where such a parse adds a few
// megabytes. Both are far beyond what a parse that ends takes, so that only one that would never end, or never stop
// allocating, reaches them.
inline constexpr std::chrono::milliseconds STORAGE_PARSE_TIME_PER_128_KIB{1000};
inline constexpr size_t STORAGE_PARSE_MEMORY_MIB = 1024;

inline CallLimits storageParseLimits(size_t bytes) {
    const std::chrono::milliseconds time = STORAGE_PARSE_TIME_PER_128_KIB * static_cast<int64_t>(1 + (bytes >> 17));
    return {time, std::chrono::ceil<std::chrono::seconds>(4 * time) + std::chrono::seconds(10)};
}

// The format of a document as the image library tells it, by the first character after a UTF-8 byte order mark (and,
// in case a version skips it, white space): '%' (from "%YAML") YAML, '{' JSON, '<' XML. It refuses any other start.
enum class StorageFormat { XML, YAML, JSON, UNKNOWN };

inline StorageFormat storageFormat(std::string_view text) {
    if (text.starts_with("\xEF\xBB\xBF")) {
        text.remove_prefix(3);
    }
    const size_t first = text.find_first_not_of(" \t\r\n");
    switch ((first == std::string_view::npos) ? '\0' : text[first]) {
    case '%':
        return StorageFormat::YAML;
    case '{':
        return StorageFormat::JSON;
    case '<':
        return StorageFormat::XML;
    default:
        return StorageFormat::UNKNOWN;
    }
}

namespace storage_detail {

// The line of an offset, from 1.
inline size_t lineAt(std::string_view text, size_t offset) {
    size_t line = 1;
    for (size_t pos = 0; pos < offset && pos < text.size(); pos++) {
        line += (text[pos] == '\n') ? 1 : 0;
    }
    return line;
}

// Where an XML document that ends within a tag, right after an attribute's '=' (white space aside), ends: the parser
// reads beyond the end of such a document.
inline std::optional<size_t> endsAfterAttributeSign(std::string_view text) {
    const StorageFormat format = storageFormat(text);
    const size_t last = text.find_last_not_of(" \t\r\n");
    if (format == StorageFormat::YAML || format == StorageFormat::JSON || last == std::string_view::npos ||
        text[last] != '=') {
        return std::nullopt;
    }
    return last;
}

// What a document beyond the size the reader takes is told.
inline std::string tooLarge(uintmax_t bytes) {
    return fmt::format("{:d} bytes, larger than the reader takes ({:d} MiB)", bytes, MAX_STORAGE_BYTES >> 20);
}

} // namespace storage_detail

// Why a document could not be read.
struct StorageError {
    // The file itself could not be opened (missing, not a regular file, not readable), as opposed to its content
    // refused.
    bool unopened;
    // A phrase such as "no such file" or "a NUL byte at line 3", for a message that names the file.
    std::string reason;
};

namespace storage_detail {

// Why `text` is refused before the parser sees it; nothing when it may be parsed. Past a NUL byte and past an '=' at
// the end the parser reads beyond the text; a process of its own would not show it, since reading what lies there
// raises no fault, so these two are told by their bytes.
inline std::optional<std::string> refusedUnparsed(const std::string &text) {
    if (text.size() > MAX_STORAGE_BYTES) {
        return tooLarge(text.size());
    }
    // It takes a NUL byte for the end of the text, and then reads on as it does after a document's end.
    if (const size_t nul = text.find('\0'); nul != std::string::npos) {
        return fmt::format("a NUL byte at line {:d}", lineAt(text, nul));
    }
    if (const std::optional<size_t> end = endsAfterAttributeSign(text)) {
        return fmt::format("cut short within a tag at line {:d}", lineAt(text, *end));
    }
    return std::nullopt;
}

// The image library's parse of `text`, as the worker answers it: the document or the parser's refusal; std::bad_alloc
// when the library runs out of memory.
inline std::string parseAnswer(const std::string &text) {
    try {
        const cv::FileStorage storage(text, cv::FileStorage::READ | cv::FileStorage::MEMORY);
        return storage.isOpened() ? documentAnswer(storage) : refusalAnswer(NOT_STORAGE);
    } catch (const cv::Exception &exception) {
        if (exception.code == cv::Error::StsNoMem) {
            throw std::bad_alloc();
        }
        return refusalAnswer(parseFailure(exception));
    } catch (const std::bad_alloc &) {
        throw;
    } catch (const std::exception &) {
        // The parser may also fail through the standard library (a key it measures at a negative length asks for an
        // impossible string): that is a document it cannot read, whatever the library says of it.
        return refusalAnswer(NOT_STORAGE);
    }
}

// The longest answer the worker may give: what a document the reader takes can hold, with room to spare. Each entry
// kept costs the answer a kind and a key's length beyond the few bytes it takes in the document, and each value of a
// matrix 8 bytes at most for the 2 it takes there at least.
inline constexpr size_t MAX_STORAGE_ANSWER_BYTES = 32 * MAX_STORAGE_BYTES;

// The processes of their own in which the library parses documents (those of every module of one library that reads
// calibration files), each on a thread with the stack the longest document may need.
inline LimitedWorker &parseWorker() {
    static LimitedWorker worker(parseAnswer, STORAGE_PARSE_MEMORY_MIB,
                                readerStack(MAX_STORAGE_BYTES, STORAGE_STACK_PER_LEVEL), MAX_STORAGE_ANSWER_BYTES);
    return worker;
}

// The parse of `text`, in the worker under `apart` when given, else here.
inline std::expected<StorageNode, StorageError> parse(const std::string &text, const CallLimits *apart) {
    const auto refused = [](std::string reason) { return std::unexpected(StorageError{false, std::move(reason)}); };
    if (std::optional<std::string> reason = refusedUnparsed(text)) {
        return refused(std::move(*reason));
    }
    std::string answer;
    if (apart != nullptr) {
        std::expected<std::string, std::string> answered = parseWorker().run(text, *apart);
        if (!answered) {
            return refused("cannot be read: its parse " + answered.error());
        }
        answer = std::move(*answered);
    } else {
        const size_t stack = readerStack(text.size(), STORAGE_STACK_PER_LEVEL);
        try {
            std::expected<std::string, std::error_code> here =
                callOnStack(stack, [&text] { return parseAnswer(text); });
            if (!here) {
                return refused(noReaderStack(stack, here.error()));
            }
            answer = std::move(*here);
        } catch (const std::bad_alloc &) {
            return refused(std::string(NOT_STORAGE));
        }
    }
    std::expected<StorageNode, std::string> document = readStorageAnswer(answer, MAX_STORAGE_BYTES);
    if (!document) {
        return refused(std::move(document.error()));
    }
    return std::move(*document);
}

} // namespace storage_detail

// The document `text`, read whole, parsed; or why it cannot be. The image library parses it in a process of its own
// under `limits`, so that a document on which it hangs, crashes or allocates without end is refused with the limit it
// reached ("cannot be read: its parse did not finish within 1 s of processor time"); what it read there is the
// document.
inline std::expected<StorageNode, StorageError> parseStorage(const std::string &text, const CallLimits &limits) {
    return storage_detail::parse(text, &limits);
}

// The document `text` parsed as a reader does, under the limits of its length.
inline std::expected<StorageNode, StorageError> parseStorage(const std::string &text) {
    return parseStorage(text, storageParseLimits(text.size()));
}

// The document `text` parsed here, to the answer the parse apart gives: for documents known to end, such as the tests
// of what the parser itself takes, which need no process of their own for each.
inline std::expected<StorageNode, StorageError> parseStorageHere(const std::string &text) {
    return storage_detail::parse(text, nullptr);
}

// The document at `path`, parsed; or why it cannot be read. The file is opened as every input file is
// (openInputFile): a path that names no readable regular file is refused, naming what stands there. `stopAsked`, when
// given, tells that the module reading it is asked to stop, which ends the parse at once ("cannot be read: its parse
// was ended: the module is stopping").
inline std::expected<StorageNode, StorageError> readStorage(const std::filesystem::path &path,
                                                            const std::function<bool()> &stopAsked = {}) {
    const std::expected<int, ReadRefusal> opened = openInputFile(path);
    if (!opened) {
        return std::unexpected(StorageError{true, opened.error().reason});
    }
    const int fd = *opened;
    std::string text;
    std::vector<char> chunk(size_t{1} << 16);
    int readError = 0;
    while (text.size() <= MAX_STORAGE_BYTES) {
        const ssize_t count = ::read(fd, chunk.data(), chunk.size());
        if (count < 0 && errno == EINTR) {
            continue;
        }
        if (count <= 0) {
            readError = (count < 0) ? errno : 0;
            break;
        }
        text.append(chunk.data(), static_cast<size_t>(count));
    }
    struct stat status {};
    const bool sized = ::fstat(fd, &status) == 0;
    ::close(fd);
    if (readError != 0) {
        return std::unexpected(StorageError{true, std::string("it cannot be read: ") + std::strerror(readError)});
    }
    if (text.size() > MAX_STORAGE_BYTES) {
        // Its whole length, which the part read may fall short of.
        const auto size = sized ? static_cast<uintmax_t>(std::max<off_t>(status.st_size, 0)) : uintmax_t{0};
        return std::unexpected(StorageError{false, storage_detail::tooLarge(std::max<uintmax_t>(size, text.size()))});
    }
    CallLimits limits = storageParseLimits(text.size());
    limits.stopAsked = stopAsked;
    return parseStorage(text, limits);
}

} // namespace ek::calibration
