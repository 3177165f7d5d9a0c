#pragma once

// What the parse of a calibration document in a process of its own answers (storage_file.hpp): the image library's
// refusal, with its account of where the document goes wrong, or the document as its readers look at it
// (storage_node.hpp). The worker writes it from what the library made of the document; the caller reads it back as it
// reads any outside bytes, since the library ran there on a document it could not trust: every kind, length and
// count is checked before it is used, and anything else is refused as damaged.
//
// answer := "EKSA" version (1 byte, 1) outcome (1 byte): 0 and a text (the refusal), or 1 and a node (the top level)
// node   := kind (1 byte), then by kind: nothing; an integer (4 bytes); a real (8 bytes); a text; a list's length
//           (8 bytes); or a map's length (8 bytes), for a map below the top level its matrix, and the entries kept
//           (8 bytes: the length for the top level and the maps in it, else 0), each a text (its key) and a node
// matrix := 1, its type, rows and columns (4 bytes each) and its values as a text; or 0 and a text (why it is none)
// text   := a length (8 bytes), then as many bytes
// Numbers are in the machine's own order: both ends are the same program.

#include "ek-processing/calibration/storage_node.hpp"

#include <opencv2/core.hpp>

#include <fmt/format.h>

#include <cctype>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <exception>
#include <expected>
#include <memory>
#include <new>
#include <string>
#include <string_view>
#include <utility>

namespace ek::calibration {

namespace storage_detail {

inline constexpr std::string_view ANSWER_START = "EKSA\x01";
inline constexpr uint8_t REFUSED = 0;
inline constexpr uint8_t DOCUMENT = 1;

enum class AnswerKind : uint8_t { NONE, INTEGER, REAL, TEXT, LIST, MAP };

// The levels whose maps' entries are kept: the top level and the maps in it.
inline constexpr int KEPT_LEVELS = 2;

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

// The matrix a map holds as stored; or, when its stated size is not the number of values it holds (the library would
// allocate whatever a file states before looking at the values), what it holds instead.
inline std::expected<cv::Mat, std::string> matrixOf(const cv::FileNode &map) {
    try {
        const cv::FileNode rows = map["rows"];
        const cv::FileNode cols = map["cols"];
        const cv::FileNode type = map["dt"];
        const cv::FileNode data = map["data"];
        // One value is written without a list around it.
        const bool oneValue = data.isInt() || data.isReal();
        if (!rows.isInt() || !cols.isInt() || !type.isString() || !(data.isSeq() || oneValue)) {
            return std::unexpected(std::string(MAP_NOT_MATRIX));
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
        map >> matrix;
        if (matrix.dims > 2) {
            return std::unexpected("a matrix that cannot be read");
        }
        return matrix;
    } catch (const cv::Exception &) {
        return std::unexpected("a matrix that cannot be read");
    }
}

// Writes an answer into `answer`, from its start on.
class AnswerWriter {
public:
    explicit AnswerWriter(std::string &answer) : answer_(answer) { answer_.assign(ANSWER_START); }

    template <typename T>
    void value(const T &value) {
        answer_.append(reinterpret_cast<const char *>(&value), sizeof(value));
    }

    void text(std::string_view text) {
        value(uint64_t{text.size()});
        answer_.append(text);
    }

    void kind(AnswerKind kind) { value(kind); }

    // `node`, at `level` below the top level.
    void node(const cv::FileNode &node, int level) {
        if (node.isInt()) {
            kind(AnswerKind::INTEGER);
            value(static_cast<int32_t>(static_cast<int>(node)));
        } else if (node.isReal()) {
            kind(AnswerKind::REAL);
            value(node.real());
        } else if (node.isString()) {
            kind(AnswerKind::TEXT);
            text(node.string());
        } else if (node.isSeq()) {
            kind(AnswerKind::LIST);
            value(uint64_t{node.size()});
        } else if (node.isMap()) {
            kind(AnswerKind::MAP);
            const size_t length = answer_.size();
            value(uint64_t{node.size()});
            if (level > 0) {
                matrix(matrixOf(node));
            }
            const size_t keptAt = answer_.size();
            value(uint64_t{0});
            if (level < KEPT_LEVELS) {
                uint64_t kept = 0;
                for (auto entry = node.begin(); entry != node.end(); ++entry) {
                    const cv::FileNode child = *entry;
                    text(child.name());
                    this->node(child, level + 1);
                    kept++;
                }
                // The entries as they were met.
                std::memcpy(answer_.data() + length, &kept, sizeof(kept));
                std::memcpy(answer_.data() + keptAt, &kept, sizeof(kept));
            }
        } else {
            kind(AnswerKind::NONE);
        }
    }

    void matrix(const std::expected<cv::Mat, std::string> &matrix) {
        if (!matrix) {
            value(uint8_t{0});
            text(matrix.error());
            return;
        }
        const cv::Mat values = matrix->isContinuous() ? *matrix : matrix->clone();
        value(uint8_t{1});
        value(static_cast<int32_t>(values.type()));
        value(static_cast<int32_t>(values.rows));
        value(static_cast<int32_t>(values.cols));
        text(values.empty()
                 ? std::string_view()
                 : std::string_view(reinterpret_cast<const char *>(values.data), values.total() * values.elemSize()));
    }

private:
    std::string &answer_;
};

inline std::string refusalAnswer(std::string_view reason) {
    std::string answer;
    AnswerWriter writer(answer);
    writer.value(REFUSED);
    writer.text(reason);
    return answer;
}

// The answer for a document the library has parsed.
inline std::string documentAnswer(const cv::FileStorage &storage) {
    std::string answer;
    AnswerWriter writer(answer);
    writer.value(DOCUMENT);
    writer.node(storage.root(), 0);
    return answer;
}

// Reads an answer, refusing one that is damaged.
class AnswerReader {
public:
    // `maxNodes`: the most nodes a document may have (one per byte of the longest one taken).
    AnswerReader(std::string_view answer, size_t maxNodes) : answer_(answer), maxNodes_(maxNodes) {}

    // The document; or the parser's refusal, or, for a damaged answer, where it is damaged.
    std::expected<StorageNode, std::string> read() {
        uint8_t outcome = 0;
        std::string refusal;
        StorageNode root;
        if (answer_.starts_with(ANSWER_START)) {
            at_ = ANSWER_START.size();
            if (value(outcome) && outcome == REFUSED && text(refusal) && !refusal.empty() && at_ == answer_.size()) {
                return std::unexpected(std::move(refusal));
            }
            if (outcome == DOCUMENT && node(root, 0) && at_ == answer_.size()) {
                return root;
            }
        }
        return std::unexpected(
            fmt::format("cannot be read: its parse gave an answer damaged at byte {:d} of {:d}", at_, answer_.size()));
    }

private:
    size_t left() const { return answer_.size() - at_; }

    template <typename T>
    bool value(T &value) {
        if (left() < sizeof(value)) {
            return false;
        }
        std::memcpy(&value, answer_.data() + at_, sizeof(value));
        at_ += sizeof(value);
        return true;
    }

    // A length, then as many bytes.
    bool bytes(std::string_view &bytes) {
        uint64_t length = 0;
        const size_t start = at_;
        if (!value(length) || length > left()) {
            at_ = start;
            return false;
        }
        bytes = answer_.substr(at_, static_cast<size_t>(length));
        at_ += bytes.size();
        return true;
    }

    bool text(std::string &text) {
        std::string_view read;
        if (!bytes(read)) {
            return false;
        }
        text.assign(read);
        return true;
    }

    bool node(StorageNode &node, int level) {
        using Kind = StorageNode::Kind;
        uint8_t kind = 0;
        if (++nodes_ > maxNodes_ || !value(kind)) {
            return false;
        }
        int32_t integer = 0;
        switch (static_cast<AnswerKind>(kind)) {
        case AnswerKind::NONE:
            node.kind_ = Kind::NONE;
            return true;
        case AnswerKind::INTEGER:
            node.kind_ = Kind::INTEGER;
            if (!value(integer)) {
                return false;
            }
            node.number_ = integer;
            return true;
        case AnswerKind::REAL:
            node.kind_ = Kind::REAL;
            return value(node.number_);
        case AnswerKind::TEXT:
            node.kind_ = Kind::TEXT;
            return text(node.text_);
        case AnswerKind::LIST:
            node.kind_ = Kind::LIST;
            return value(node.size_) && node.size_ <= maxNodes_;
        case AnswerKind::MAP:
            node.kind_ = Kind::MAP;
            return map(node, level);
        }
        return false;
    }

    bool map(StorageNode &map, int level) {
        // Each entry kept takes a key's length and a kind at least.
        constexpr size_t ENTRY_BYTES = sizeof(uint64_t) + sizeof(uint8_t);
        uint64_t kept = 0;
        if (!value(map.size_) || map.size_ > maxNodes_ || (level > 0 && !matrix(map)) || !value(kept) ||
            kept != ((level < KEPT_LEVELS) ? map.size_ : 0) || kept > left() / ENTRY_BYTES) {
            return false;
        }
        map.entries_.resize(static_cast<size_t>(kept));
        for (StorageNode &entry : map.entries_) {
            if (!text(entry.name_) || !node(entry, level + 1)) {
                return false;
            }
        }
        return true;
    }

    bool matrix(StorageNode &map) {
        uint8_t held = 0;
        if (!value(held) || held > 1) {
            return false;
        }
        if (held == 0) {
            std::string why;
            if (!text(why) || why.empty()) {
                return false;
            }
            map.matrix_ = std::make_shared<const std::expected<cv::Mat, std::string>>(std::unexpect, std::move(why));
            return true;
        }
        int32_t type = 0;
        int32_t rows = 0;
        int32_t cols = 0;
        std::string_view values;
        if (!value(type) || !value(rows) || !value(cols) || type < 0 || type > CV_MAT_TYPE_MASK || rows < 0 ||
            cols < 0 || !bytes(values)) {
            return false;
        }
        // Each side below 2^31: the product of the two fits, and is compared without the element's size.
        const uint64_t cells = uint64_t(rows) * uint64_t(cols);
        const auto elementBytes = static_cast<uint64_t>(CV_ELEM_SIZE(type));
        if (values.size() % elementBytes != 0 || cells != values.size() / elementBytes) {
            return false;
        }
        cv::Mat matrix(rows, cols, type);
        if (!values.empty()) {
            std::memcpy(matrix.data, values.data(), values.size());
        }
        map.matrix_ = std::make_shared<const std::expected<cv::Mat, std::string>>(std::move(matrix));
        return true;
    }

    std::string_view answer_;
    size_t at_ = 0;
    size_t nodes_ = 0;
    const size_t maxNodes_;
};

} // namespace storage_detail

// The document an answer holds; or the parser's refusal, or why the answer cannot be read. A document has at most
// `maxNodes` nodes.
inline std::expected<StorageNode, std::string> readStorageAnswer(std::string_view answer, size_t maxNodes) {
    return storage_detail::AnswerReader(answer, maxNodes).read();
}

} // namespace ek::calibration
