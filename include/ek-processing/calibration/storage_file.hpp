#pragma once

// Reading an OpenCV file storage document that comes from outside (the lens and colour calibration files) without
// handing the image library anything that could hurt the reading thread: the whole file, of bounded size, is read
// first and refused where the parser would read beyond its end; the library parses it first in a process of its own
// (limited_process.hpp), so that a document on which it hangs, crashes or allocates without end costs an answer, and
// only then from memory in the process itself, on a stack sized for the document's length
// (ek-sdk/recursive_reader.hpp), so that no nesting, of whatever construct, can exhaust it; and matrices are read only
// when the size they claim is the number of values they hold. The image library's own texts are kept out of what a
// user reads, but for the parser's account of where a document goes wrong.

#include "ek-processing/limited_process.hpp"

#include "ek-sdk/recursive_reader.hpp"

#include <opencv2/core.hpp>

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <fstream>
#include <new>
#include <optional>
#include <stdexcept>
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

inline constexpr std::string_view NOT_STORAGE = "not a readable OpenCV file storage document (XML, YAML or JSON)";

// Why the parser refused a document. It gives its account, "(<line>): <what>" after what it calls the document
// (which may be some of its text), in one of the exception's texts; the rest of them (source file, function,
// assertion) means nothing to a user.
inline std::string parseFailure(const cv::Exception &exception) {
    if (exception.code != cv::Error::StsParseError) {
        return std::string(NOT_STORAGE);
    }
    for (const std::string *text : {&exception.func, &exception.err}) {
        const size_t close = text->rfind("): ");
        const size_t open = (close == std::string::npos) ? std::string::npos : text->rfind('(', close);
        if (open == std::string::npos || open + 1 == close) {
            continue;
        }
        const std::string line = text->substr(open + 1, close - open - 1);
        bool digits = true;
        for (const char c : line) {
            digits = digits && std::isdigit(static_cast<unsigned char>(c)) != 0;
        }
        if (digits) {
            return fmt::format("{:s}; the parser stops at line {:s}: {:s}", NOT_STORAGE, line, text->substr(close + 3));
        }
    }
    return std::string(NOT_STORAGE);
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

// No thread with the stack a document's parse may need could be made: what says so.
struct NoStack : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// The image library's parse of `text` on a thread with the stack it may need; its failures thrown.
inline cv::FileStorage parseOnStack(const std::string &text) {
    const size_t stack = readerStack(text.size(), STORAGE_STACK_PER_LEVEL);
    std::expected<cv::FileStorage, std::error_code> storage =
        callOnStack(stack, [&text] { return cv::FileStorage(text, cv::FileStorage::READ | cv::FileStorage::MEMORY); });
    if (!storage) {
        throw NoStack(noReaderStack(stack, storage.error()));
    }
    return std::move(*storage);
}

// The process of its own in which the library parses a document first (one per module that reads calibration files),
// on a thread with the stack the longest document may need.
inline LimitedWorker &parseWorker() {
    static LimitedWorker worker(
        [](const std::string &text) {
            try {
                (void)cv::FileStorage(text, cv::FileStorage::READ | cv::FileStorage::MEMORY);
            } catch (const cv::Exception &exception) {
                if (exception.code == cv::Error::StsNoMem) {
                    throw std::bad_alloc();
                }
            }
        },
        STORAGE_PARSE_MEMORY_MIB, readerStack(MAX_STORAGE_BYTES, STORAGE_STACK_PER_LEVEL));
    return worker;
}

// The parse of `text`, first in the worker under `apart` when given, then here.
inline std::expected<cv::FileStorage, StorageError> parse(const std::string &text, const CallLimits *apart) {
    const auto refused = [](std::string reason) { return std::unexpected(StorageError{false, std::move(reason)}); };
    if (std::optional<std::string> reason = refusedUnparsed(text)) {
        return refused(std::move(*reason));
    }
    if (apart != nullptr) {
        if (std::expected<void, std::string> ended = parseWorker().run(text, *apart); !ended) {
            return refused("cannot be read: its parse " + ended.error());
        }
    }
    try {
        cv::FileStorage storage = parseOnStack(text);
        if (!storage.isOpened()) {
            return refused(std::string(NOT_STORAGE));
        }
        return storage;
    } catch (const cv::Exception &exception) {
        return refused(parseFailure(exception));
    } catch (const NoStack &error) {
        return refused(error.what());
    } catch (const std::exception &) {
        // The parser may also fail through the standard library (a key it measures at a negative length asks for an
        // impossible string): that is a document it cannot read, whatever the library says of it.
        return refused(std::string(NOT_STORAGE));
    }
}

} // namespace storage_detail

// The document `text`, read whole, parsed; or why it cannot be. The image library parses it first in a process of its
// own under `limits`, and here only once it finished there: the parse is deterministic, so that a document on which it
// hangs, crashes or allocates without end is refused with the limit it reached ("cannot be read: its parse did not
// finish within 1 s of processor time"), and no other parse here can.
inline std::expected<cv::FileStorage, StorageError> parseStorage(const std::string &text, const CallLimits &limits) {
    return storage_detail::parse(text, &limits);
}

// The document `text` parsed as a reader does, under the limits of its length.
inline std::expected<cv::FileStorage, StorageError> parseStorage(const std::string &text) {
    return parseStorage(text, storageParseLimits(text.size()));
}

// The document `text` parsed here only, as parseStorage does once the parse apart has finished: for documents known
// to end, such as the tests of what the parser itself takes, which need no process of their own for each.
inline std::expected<cv::FileStorage, StorageError> parseStorageHere(const std::string &text) {
    return storage_detail::parse(text, nullptr);
}

// The document at `path`, parsed; or why it cannot be read.
inline std::expected<cv::FileStorage, StorageError> readStorage(const std::filesystem::path &path) {
    const auto unopened = [](std::string reason) { return std::unexpected(StorageError{true, std::move(reason)}); };
    std::error_code error;
    const std::filesystem::file_status status = std::filesystem::status(path, error);
    if (status.type() == std::filesystem::file_type::not_found) {
        return unopened("no such file");
    }
    if (error) {
        return unopened("cannot be examined (" + error.message() + ")");
    }
    if (!std::filesystem::is_regular_file(status)) {
        return unopened("not a regular file");
    }
    std::ifstream file(path, std::ios::binary);
    if (!file) {
        return unopened("cannot be opened for reading");
    }
    std::string text;
    std::vector<char> chunk(size_t{1} << 16);
    while (file) {
        file.read(chunk.data(), static_cast<std::streamsize>(chunk.size()));
        text.append(chunk.data(), static_cast<size_t>(file.gcount()));
        if (text.size() > MAX_STORAGE_BYTES) {
            // Its whole length, which the part read may fall short of.
            const uintmax_t size = std::filesystem::file_size(path, error);
            return std::unexpected(StorageError{
                false, storage_detail::tooLarge(error ? text.size() : std::max<uintmax_t>(size, text.size()))});
        }
    }
    if (file.bad()) {
        return unopened("cannot be read");
    }
    return parseStorage(text);
}

inline bool exists(const cv::FileNode &node) {
    return node.type() != cv::FileNode::NONE;
}

// An integer entry; 0 when it holds no number (the library's own conversion gives the largest integer then).
inline int readInteger(const cv::FileNode &node) {
    if (node.isInt()) {
        return static_cast<int>(node);
    }
    if (node.isReal()) {
        // Out of range and NaN give the smallest integer, without undefined behaviour.
        return cvRound(static_cast<double>(node));
    }
    return 0;
}

namespace storage_detail {

// What a node holds, for a message that says what was found where something else was expected.
inline std::string describe(const cv::FileNode &node) {
    if (node.isInt() || node.isReal()) {
        return "a number";
    }
    if (node.isString()) {
        return "a text";
    }
    if (node.isSeq()) {
        return fmt::format("a list of {:d} values", node.size());
    }
    if (node.isMap()) {
        return "a map that is not a matrix";
    }
    return "nothing";
}

} // namespace storage_detail

// A matrix as a message names its shape: "a 3 x 2 matrix", "a 1 x 24 matrix of 3 channels".
inline std::string describeMatrix(const cv::Mat &matrix) {
    const std::string channels = (matrix.channels() == 1) ? "" : fmt::format(" of {:d} channels", matrix.channels());
    return fmt::format("a {:d} x {:d} matrix{:s}", matrix.rows, matrix.cols, channels);
}

// A matrix entry as stored; or, when the entry holds none, or one whose stated size is not the number of values it
// holds (the library would allocate whatever a file states before looking at the values), what it holds instead
// ("a text", "a matrix stated as 100000 x 100000 of type 'd' but holding 1 value").
inline std::expected<cv::Mat, std::string> readMatrix(const cv::FileNode &node) {
    try {
        if (!node.isMap()) {
            return std::unexpected(storage_detail::describe(node));
        }
        const cv::FileNode rows = node["rows"];
        const cv::FileNode cols = node["cols"];
        const cv::FileNode type = node["dt"];
        const cv::FileNode data = node["data"];
        // One value is written without a list around it.
        const bool oneValue = data.isInt() || data.isReal();
        if (!rows.isInt() || !cols.isInt() || !type.isString() || !(data.isSeq() || oneValue)) {
            return std::unexpected(storage_detail::describe(node));
        }
        // A type is a channel count (1 when left out) and a letter for the depth, such as "d" or "3d".
        const std::string typeText = type.string();
        int64_t channels = 0;
        size_t letter = 0;
        for (; letter < typeText.size() && letter < 3 && std::isdigit(static_cast<unsigned char>(typeText[letter]));
             letter++) {
            channels = channels * 10 + (typeText[letter] - '0');
        }
        channels = (letter == 0) ? 1 : channels;
        const auto rowCount = static_cast<int64_t>(static_cast<int>(rows));
        const auto colCount = static_cast<int64_t>(static_cast<int>(cols));
        const auto values = oneValue ? int64_t{1} : static_cast<int64_t>(data.size());
        // Each side at most the number of values, so that the product cannot overflow.
        if (rowCount < 0 || colCount < 0 || rowCount > values || colCount > values || channels < 1 ||
            channels > CV_CN_MAX || rowCount * colCount * channels != values) {
            return std::unexpected(fmt::format("a matrix stated as {:d} x {:d} of type '{:s}' but holding {:d} {:s}",
                                               rowCount, colCount, typeText, values,
                                               (values == 1) ? "value" : "values"));
        }
        cv::Mat matrix;
        node >> matrix;
        return matrix;
    } catch (const cv::Exception &) {
        return std::unexpected("a matrix that cannot be read");
    }
}

} // namespace ek::calibration
