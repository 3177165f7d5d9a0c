#pragma once

// Builds the USB byte stream of a Pelgrin M camera word by word, for its SX640 and its SX960 sensor: filler,
// millisecond reference words, time slots of columns and their pixel words, and any malformed word on request.
// Whole columns are given as groups of eight rows (index, bitmap, polarity), paired two to a pixel word. Tests,
// benchmarks and the simulated Pelgrin M camera feed the result to the parsers or the bus.

#include <cstdint>
#include <span>
#include <vector>

namespace ek::test {

// The eight rows 8 × index to 8 × index + 7 of one column: bit j of `bits` is row 8 × index + j.
struct SxGroup {
    int index = 0;
    uint8_t bits = 0;
    bool off = false;
};

// One column of a time slot: its address and its groups, each index at most once, by ascending index.
struct SxColumn {
    int x = 0;
    std::vector<SxGroup> groups;
};

// What both sensors' streams share; `Derived` is the sensor's encoder, so that calls chain.
template <typename Derived>
class SxStreamEncoder {
public:
    static constexpr uint32_t PIXEL = 0x8000'0000U;

    Derived &word(const uint32_t value) {
        words_.push_back(value);
        return self();
    }

    Derived &filler(const size_t count = 1) {
        words_.insert(words_.end(), count, 0U);
        return self();
    }

    // A control word of any code, valid or not, with the given low bits.
    Derived &control(const uint32_t code, const uint32_t bits = 0) {
        return word(((code & 0x1F) << 26) | (bits & 0x03FF'FFFF));
    }

    // The 22-bit millisecond counter.
    Derived &reference(const uint32_t value) { return control(2, value & 0x3F'FFFF); }

    // Group A (index `a`) and group B at `distance` from it, with their bitmaps and polarities. Fields are masked to
    // their widths, so indexes beyond the sensor can be sent.
    Derived &pixel(const int a, const uint8_t bitsA, const bool offA, const int distance = 0, const uint8_t bitsB = 0,
                   const bool offB = false) {
        return word(PIXEL | (static_cast<uint32_t>(distance & 0x1F) << 26) |
                    (static_cast<uint32_t>(a & Derived::GROUP_MASK) << 18) | (offB ? 1U << 17 : 0U) |
                    (offA ? 1U << 16 : 0U) | (static_cast<uint32_t>(bitsB) << 8) | bitsA);
    }

    // A column's groups two to a pixel word where the second lies at most 31 groups above the first, else alone.
    Derived &groups(const std::span<const SxGroup> column) {
        for (size_t i = 0; i < column.size(); ++i) {
            const SxGroup &a = column[i];
            if (i + 1 < column.size() && column[i + 1].index - a.index <= 31 && column[i + 1].index > a.index) {
                const SxGroup &b = column[i + 1];
                pixel(a.index, a.bits, a.off, b.index - a.index, b.bits, b.off);
                ++i;
            } else {
                pixel(a.index, a.bits, a.off);
            }
        }
        return self();
    }

    [[nodiscard]] const std::vector<uint32_t> &words() const noexcept { return words_; }

    // Little-endian, as the camera sends them.
    [[nodiscard]] std::vector<uint8_t> bytes() const {
        std::vector<uint8_t> out;
        out.reserve(words_.size() * 4);
        for (const uint32_t value : words_) {
            for (int shift = 0; shift < 32; shift += 8) {
                out.push_back(static_cast<uint8_t>(value >> shift));
            }
        }
        return out;
    }

    void clear() noexcept { words_.clear(); }

private:
    Derived &self() noexcept { return static_cast<Derived &>(*this); }

    std::vector<uint32_t> words_;
};

class Sx640StreamEncoder : public SxStreamEncoder<Sx640StreamEncoder> {
public:
    static constexpr uint32_t GROUP_MASK = 0x3F;

    // Column address and sub-time (µs within the reference millisecond); the start flag opens a time slot.
    Sx640StreamEncoder &column(const int x, const int subTime, const bool slotStart) {
        return control(1, (slotStart ? 1U << 21 : 0U) | (static_cast<uint32_t>(subTime & 0x3FF) << 11) |
                              static_cast<uint32_t>(x & 0x3FF));
    }

    // One time slot: the first column opens it, the others repeat its sub-time.
    Sx640StreamEncoder &slot(const int subTime, const std::span<const SxColumn> columns) {
        bool first = true;
        for (const SxColumn &c : columns) {
            column(c.x, subTime, first).groups(c.groups);
            first = false;
        }
        return *this;
    }
};

class Sx960StreamEncoder : public SxStreamEncoder<Sx960StreamEncoder> {
public:
    static constexpr uint32_t GROUP_MASK = 0x7F;

    Sx960StreamEncoder &subTime(const int value) {
        return control(2, (1U << 23) | static_cast<uint32_t>(value & 0x3FF));
    }

    // With `descending`, group B of this column's pixel words lies below group A.
    Sx960StreamEncoder &column(const int x, const uint8_t tag, const bool slotStart, const bool descending = false) {
        return control(1, (descending ? 1U << 23 : 0U) | (slotStart ? 1U << 21 : 0U) |
                              (static_cast<uint32_t>(tag) << 11) | static_cast<uint32_t>(x & 0x7FF));
    }

    Sx960StreamEncoder &columnEnd(const uint8_t tag) { return control(3, static_cast<uint32_t>(tag) << 11); }

    // One whole time slot: reference, sub-time, its columns under one tag, the end word.
    Sx960StreamEncoder &slot(const uint32_t referenceValue, const int sub, const uint8_t tag,
                             const std::span<const SxColumn> columns) {
        reference(referenceValue).subTime(sub);
        bool first = true;
        for (const SxColumn &c : columns) {
            column(c.x, tag, first).groups(c.groups);
            first = false;
        }
        return columnEnd(tag);
    }
};

} // namespace ek::test
