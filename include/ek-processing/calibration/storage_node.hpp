#pragma once

// A calibration document as its readers look at it, once the image library has parsed it in a process of its own
// (storage_file.hpp): the top-level entries and those of the maps among them, each a number, a text, a list or a map
// with its length, and for every map below the top level the matrix it holds or what keeps it from being one. No
// reader looks deeper: a matrix comes with its values, and a list is told by its length.

#include <opencv2/core.hpp>

#include <fmt/format.h>

#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace ek::calibration {

namespace storage_detail {

class AnswerReader;

inline constexpr std::string_view MAP_NOT_MATRIX = "a map that is not a matrix";

} // namespace storage_detail

class StorageNode {
public:
    // A node that is not there.
    StorageNode() = default;

    bool isNone() const noexcept { return kind_ == Kind::NONE; }
    bool isInt() const noexcept { return kind_ == Kind::INTEGER; }
    bool isReal() const noexcept { return kind_ == Kind::REAL; }
    bool isString() const noexcept { return kind_ == Kind::TEXT; }
    bool isSeq() const noexcept { return kind_ == Kind::LIST; }
    bool isMap() const noexcept { return kind_ == Kind::MAP; }

    // Its key in the map that holds it.
    const std::string &name() const noexcept { return name_; }
    // The values of a list or the entries of a map, kept or not.
    uint64_t size() const noexcept { return size_; }
    // An integer's value.
    int integer() const noexcept { return isInt() ? static_cast<int>(number_) : 0; }
    // A number's value, an integer's too.
    double real() const noexcept { return (isInt() || isReal()) ? number_ : 0.0; }
    // A text.
    const std::string &string() const noexcept { return text_; }

    // The entry `key` of a map whose entries are kept (the first of that key); a node that is not there otherwise.
    const StorageNode &operator[](std::string_view key) const noexcept {
        for (const StorageNode &entry : entries_) {
            if (entry.name_ == key) {
                return entry;
            }
        }
        return none();
    }

    // The keys of the entries kept, in the document's order.
    std::vector<std::string> keys() const {
        std::vector<std::string> keys;
        keys.reserve(entries_.size());
        for (const StorageNode &entry : entries_) {
            keys.push_back(entry.name_);
        }
        return keys;
    }

    // For a map below the top level, the matrix it holds as stored, or why it holds none ("a matrix stated as 3 x 3
    // of type 'd' but holding 8 values").
    const std::expected<cv::Mat, std::string> &matrix() const {
        static const std::expected<cv::Mat, std::string> notMatrix{std::unexpect, storage_detail::MAP_NOT_MATRIX};
        return matrix_ ? *matrix_ : notMatrix;
    }

private:
    friend class storage_detail::AnswerReader;

    enum class Kind : uint8_t { NONE, INTEGER, REAL, TEXT, LIST, MAP };

    static const StorageNode &none() noexcept {
        static const StorageNode nothing;
        return nothing;
    }

    Kind kind_ = Kind::NONE;
    std::string name_;
    uint64_t size_ = 0;
    double number_ = 0.0;
    std::string text_;
    std::vector<StorageNode> entries_;
    std::shared_ptr<const std::expected<cv::Mat, std::string>> matrix_;
};

inline bool exists(const StorageNode &node) {
    return !node.isNone();
}

// An integer entry; 0 when it holds no number.
inline int readInteger(const StorageNode &node) {
    if (node.isInt()) {
        return node.integer();
    }
    if (node.isReal()) {
        // Out of range and NaN give the smallest integer, without undefined behaviour.
        return cvRound(node.real());
    }
    return 0;
}

namespace storage_detail {

// What a node holds, for a message that says what was found where something else was expected.
inline std::string describe(const StorageNode &node) {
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
        return std::string(MAP_NOT_MATRIX);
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
inline std::expected<cv::Mat, std::string> readMatrix(const StorageNode &node) {
    if (!node.isMap()) {
        return std::unexpected(storage_detail::describe(node));
    }
    // A copy of its own: a reader may change what it is given.
    const std::expected<cv::Mat, std::string> &matrix = node.matrix();
    if (!matrix) {
        return std::unexpected(matrix.error());
    }
    return matrix->clone();
}

} // namespace ek::calibration
