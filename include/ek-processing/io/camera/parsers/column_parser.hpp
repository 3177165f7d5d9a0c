#pragma once

// What the two Pelgrin M sensor parsers share: a stream of 32-bit little-endian words, millisecond reference words
// with 22-bit wraps, time slots stamped at reference + sub-time, and one sensor column gathered at a time in an OFF
// and an ON bitmap of groups of eight rows, emitted as events when the column is complete. A time slot's events stay
// revocable until the slot is final: a protocol fault cuts the pending events back to the slot's start.
//
// Runs on the owning device's USB thread. Group and column indexes come from outside and are checked before they
// index anything.

#include "ek-processing/data/event.hpp"
#include "ek-processing/io/camera/parsers/parser.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <bit>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <type_traits>
#include <utility>
#include <vector>

namespace ek::io::camera::parser {

// A 22-bit millisecond counter value as the reference words carry it.
using eTimestampReference = uint32_t;

template <int COLUMNS, int ROWS>
class alignas(64) ColumnParser : public ParserBase {
public:
    static constexpr int WIDTH = COLUMNS;
    static constexpr int HEIGHT = ROWS;
    static constexpr int GROUPS = ROWS / 8;
    static constexpr int BITMAP_WORDS = (ROWS + 63) / 64;
    static constexpr int BITMAP_BYTES = BITMAP_WORDS * 8;
    // The ON bitmap follows the OFF one at a power of two: a byte's place and its word's bit come from its polarity
    // and row by a shift and an or.
    static constexpr int BITMAP_STRIDE = static_cast<int>(std::bit_ceil(static_cast<unsigned>(BITMAP_BYTES)));
    static constexpr int STRIDE_WORDS = BITMAP_STRIDE / 8;
    static constexpr int64_t REFERENCE_WRAP = int64_t{1} << 22;

    static_assert(ROWS % 8 == 0, "a group is eight rows");
    static_assert(2 * STRIDE_WORDS <= 32, "the filled words are kept in 32 bits");
    static_assert(GROUPS <= 128, "the claimed groups are kept in two 64-bit words");
    static_assert(std::endian::native == std::endian::little, "bitmap bytes are read as little-endian 64-bit words");

    // A time slot lies at most a 10-bit sub-time past the millisecond reference that comes every millisecond.
    ColumnParser() : ParserBase(std::chrono::microseconds(1000 + 1024)) {
        setEventResolution(COLUMNS, ROWS);
        clearColumn();
    }

    // The size the camera reports: events at or beyond it are dropped and counted, never handed on. Set by the owner
    // before the stream starts; sizes beyond the sensor change nothing.
    void setEventResolution(const int width, const int height) noexcept {
        columnLimit_ = static_cast<int16_t>(std::clamp(width, 0, COLUMNS));
        const int rows = std::clamp(height, 0, ROWS);
        for (int k = 0; k < BITMAP_WORDS; ++k) {
            const int kept = std::clamp(rows - (64 * k), 0, 64);
            rowMask_[static_cast<size_t>(k)] = kept == 64 ? ~uint64_t{0} : ((uint64_t{1} << kept) - 1);
        }
    }

    // Events dropped for lying outside the reported size.
    [[nodiscard]] uint64_t droppedEvents() const noexcept { return droppedEvents_.load(std::memory_order_relaxed); }

protected:
    // Hands every non-zero whole word of the span on: pixel words (bit 31 set) to `onPixels`, control words with
    // their code (bits 30-26) to `onControl`. `onPixels(bytes, i, words)` takes the pixel word at word index i and
    // may take the pixel words after it as well; it returns the index of the first word it left. Trailing bytes that
    // are not a word are not read.
    template <typename P, typename C>
    static void forEachWord(const std::span<const uint8_t> data, P &&onPixels, C &&onControl) {
        const uint8_t *bytes = data.data();
        const size_t words = data.size() / 4;
        for (size_t i = 0; i < words;) {
            const uint32_t word = wordAt(bytes, i);
            if ((word & 0x8000'0000U) != 0) {
                i = onPixels(bytes, i, words);
            } else {
                if (word != 0) {
                    onControl((word >> 26) & 0x1F, word);
                }
                ++i;
            }
        }
    }

    static uint32_t wordAt(const uint8_t *bytes, const size_t index) noexcept {
        uint32_t word = 0;
        std::memcpy(&word, bytes + (4 * index), sizeof(word));
        return word;
    }

    // The run of pixel words of the open column from word index i on, stored while each claims two groups of the
    // sensor not claimed before in the column (A and B may be the same group; B's byte then replaces A's).
    // `groups(word)` gives a word's groups A and B, and `place(group, bits)` the group and bits it is stored as; a
    // zero byte stores nothing. Returns the index of the first word that is no pixel word or fails the claim (the
    // caller ends the slot on it). The column's bookkeeping stays in registers for the run: the bitmap byte stores
    // could otherwise alias it. Groups stored where they are read mark the bitmap words of their claims as filled once
    // for the run, rather than per byte: words of one polarity that received no byte are then read as zero.
    // Groups stored where they are read, with their bits as they are.
    static constexpr auto SAME_PLACE = [](const int group, const uint8_t bits) noexcept {
        return std::pair{group, bits};
    };

    template <typename G, typename L>
    size_t storePixelRun(const uint8_t *bytes, size_t i, const size_t words, G &&groups, L &&place) noexcept {
        constexpr bool samePlace = std::is_same_v<std::decay_t<L>, std::decay_t<decltype(SAME_PLACE)>>;
        uint64_t usedLow = groupsUsedLow_;
        uint64_t usedHigh = groupsUsedHigh_;
        uint32_t filled = filledWords_;
        size_t stored = storedPixels_;
        for (; i < words; ++i) {
            const uint32_t word = wordAt(bytes, i);
            if ((word & 0x8000'0000U) == 0) {
                break;
            }
            const auto [a, b] = groups(word);
            if (a < 0 || a >= GROUPS || b < 0 || b >= GROUPS) {
                break;
            }
            const auto [lowA, highA] = groupBit(a);
            const auto [lowB, highB] = groupBit(b);
            if (((usedLow & (lowA | lowB)) | (usedHigh & (highA | highB))) != 0) {
                break;
            }
            usedLow |= lowA | lowB;
            usedHigh |= highA | highB;
            const auto store = [&](const unsigned polarityOffset, const int group, const uint8_t raw) {
                if (raw != 0) {
                    const auto [row, bits] = place(group, raw);
                    const unsigned at = polarityOffset | static_cast<unsigned>(row);
                    bitmaps_[at] = bits;
                    if constexpr (!samePlace) {
                        filled |= uint32_t{1} << (at / 8);
                    }
                    stored += static_cast<size_t>(PIXELS_IN_BYTE[bits]);
                }
            };
            // A set polarity bit is OFF.
            store(((word >> 16) & 1) != 0 ? 0U : BITMAP_STRIDE, a, static_cast<uint8_t>(word & 0xFF));
            store(((word >> 17) & 1) != 0 ? 0U : BITMAP_STRIDE, b, static_cast<uint8_t>((word >> 8) & 0xFF));
        }
        if constexpr (samePlace) {
            const uint32_t claimed = nonZeroBytes(usedLow) | (nonZeroBytes(usedHigh) << 8);
            filled |= claimed | (claimed << STRIDE_WORDS);
        }
        groupsUsedLow_ = usedLow;
        groupsUsedHigh_ = usedHigh;
        filledWords_ = filled;
        storedPixels_ = stored;
        return i;
    }

    void logInvalidCode(const uint32_t code) { logError("Invalid event received with code: {:#05b}.", code); }

    // A reference word's 22-bit millisecond counter: a value below the previous one is a wrap; the first one starts
    // the time base.
    void aUpdateTimestampReference(const eTimestampReference reference) {
        const auto value = static_cast<int64_t>(reference);
        if (value < previousReference_) {
            ++referenceWraps_;
            logDebug("Reference timestamp overflow detected; new value is [{}], previous [{}]", value,
                     previousReference_);
        }
        referenceTimestamp_ = ((static_cast<int64_t>(referenceWraps_) * REFERENCE_WRAP) + value) * 1000;
        if (previousReference_ == -1) {
            timestampInit(std::chrono::microseconds(referenceTimestamp_));
            slotStamped_ = false;
        }
        previousReference_ = value;
    }

    // Stamps a new time slot at reference + sub-time. The first slot after the time base started may lie exactly on
    // the reference that started it (sub-time 0): the base already stands there, and a second update with the same
    // time would be refused, stopping the camera.
    void stampSlot(const int64_t subTime) {
        const int64_t deviceTime = referenceTimestamp_ + subTime;
        reserveHint_ = currentData.events.size();
        if (slotStamped_ || deviceTime != lastTimestamp) {
            updateTimestamp<true>(deviceTime);
        }
        slotStamped_ = true;
        if (currentData.events.capacity() < reserveHint_) {
            currentData.events.reserve(reserveHint_);
        }
    }

    void markSlotStart() noexcept { rollbackLength_ = currentData.events.size(); }

    // A slot's start cannot lie beyond what the bound of the batch left of it.
    void pendingTrimmed() noexcept override {
        rollbackLength_ = std::min(rollbackLength_, currentData.events.size());
        reserveHint_ = std::min(reserveHint_, currentData.events.size());
    }

    // Drops every event of the current slot; committed events are out of reach.
    void cutBack() noexcept {
        if (currentData.events.size() > rollbackLength_) {
            countCutEvents(currentData.events.size() - rollbackLength_);
            currentData.events.resize(rollbackLength_);
        }
    }

    void openColumn(const int16_t column) noexcept {
        currentColumn_ = column;
        clearColumn();
    }

    // The open column as events: OFF by ascending row, then ON by ascending row, at the current timestamp. Only the
    // 64-row words that received a byte are read.
    void aTransformPreviousColumn() {
        std::vector<Event> &events = currentData.events;
        const size_t first = events.size();
        // Room for every stored pixel, trimmed to what was written afterwards: one size check per column.
        events.resize(first + storedPixels_);
        Event *out = events.data() + first;
        const bool inside = currentColumn_ < columnLimit_;
        // Locals: the event stores could otherwise alias the members, which would be read again for every event.
        const int64_t timestamp = currentTimestamp;
        const int16_t column = currentColumn_;
        for (uint32_t filled = filledWords_; filled != 0; filled &= filled - 1) {
            const auto index = static_cast<size_t>(std::countr_zero(filled));
            const size_t k = index % STRIDE_WORDS;
            const uint64_t bits = bitmapWord(index);
            uint64_t kept = inside ? bits & rowMask_[k] : 0;
            if (kept != bits) [[unlikely]] {
                droppedEvents_.fetch_add(static_cast<uint64_t>(std::popcount(bits & ~kept)), std::memory_order_relaxed);
            }
            // x, y, polarity and the zero reserved bytes of an event as one little-endian word, y added per event.
            const uint64_t tail = static_cast<uint64_t>(static_cast<uint16_t>(column)) |
                                  (uint64_t{index >= STRIDE_WORDS ? 1U : 0U} << 32) | ((64 * uint64_t{k}) << 16);
            for (; kept != 0; kept &= kept - 1) {
                // Two stores in place: an event built aside and copied whole stalls on its narrow stores.
                out->timestamp = timestamp;
                const uint64_t fields = tail + (static_cast<uint64_t>(std::countr_zero(kept)) << 16);
                std::memcpy(reinterpret_cast<unsigned char *>(out) + offsetof(Event, x), &fields, sizeof(fields));
                ++out;
            }
        }
        events.resize(static_cast<size_t>(out - events.data()));
        countWrittenEvents(events.size() - first);
    }

    int16_t currentColumn_ = -1;
    // Pending events when the current slot opened, and just before the last slot timestamp.
    size_t rollbackLength_ = 0;
    size_t reserveHint_ = 0;
    int64_t referenceTimestamp_ = -1;
    uint64_t referenceWraps_ = 0;
    int64_t previousReference_ = -1;

private:
    static constexpr std::array<uint8_t, 256> PIXELS_IN_BYTE = [] {
        std::array<uint8_t, 256> counts{};
        for (size_t i = 0; i < counts.size(); ++i) {
            counts[i] = static_cast<uint8_t>(std::popcount(i));
        }
        return counts;
    }();

    // The bit of group g (0-127) in the low and the high word of a set of groups, without indexing memory: the set
    // stays in registers.
    static std::pair<uint64_t, uint64_t> groupBit(const int group) noexcept {
        const uint64_t bit = uint64_t{1} << (static_cast<unsigned>(group) % 64);
        return group < 64 ? std::pair{bit, uint64_t{0}} : std::pair{uint64_t{0}, bit};
    }

    // Bit i set for each non-zero byte i of x.
    static uint32_t nonZeroBytes(uint64_t x) noexcept {
        x |= x >> 4;
        x |= x >> 2;
        x |= x >> 1;
        x &= 0x0101'0101'0101'0101U;
        return static_cast<uint32_t>((x * 0x0102'0408'1020'4080U) >> 56);
    }

    // Bitmap word `index`: OFF words first, then ON words from STRIDE_WORDS on; word k of each holds rows 64k to
    // 64k + 63.
    [[nodiscard]] uint64_t bitmapWord(const size_t index) const noexcept {
        uint64_t word = 0;
        std::memcpy(&word, bitmaps_.data() + (8 * index), sizeof(word));
        return word;
    }

    // Only the words that received a byte hold any.
    void clearColumn() noexcept {
        for (uint32_t filled = filledWords_; filled != 0; filled &= filled - 1) {
            const auto index = static_cast<size_t>(std::countr_zero(filled));
            std::memset(bitmaps_.data() + (8 * index), 0, 8);
        }
        filledWords_ = 0;
        groupsUsedLow_ = 0;
        groupsUsedHigh_ = 0;
        storedPixels_ = 0;
    }

    // OFF, then ON at BITMAP_STRIDE; byte g of each holds rows 8g to 8g + 7.
    alignas(64) std::array<uint8_t, 2 * BITMAP_STRIDE> bitmaps_{};
    // One bit per group of the open column: groups 0-63, then 64-127.
    uint64_t groupsUsedLow_ = 0;
    uint64_t groupsUsedHigh_ = 0;
    // One bit per bitmap word holding a byte, OFF words first.
    uint32_t filledWords_ = 0;
    // Pixels of the bytes stored in the open column; more than it holds when a byte replaced another.
    size_t storedPixels_ = 0;
    std::array<uint64_t, BITMAP_WORDS> rowMask_{};
    int16_t columnLimit_ = COLUMNS;
    // Whether a slot was stamped since the time base started.
    bool slotStamped_ = false;
    std::atomic<uint64_t> droppedEvents_{0};
};

} // namespace ek::io::camera::parser
