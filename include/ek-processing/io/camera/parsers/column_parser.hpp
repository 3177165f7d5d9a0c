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
    static constexpr int64_t REFERENCE_WRAP = int64_t{1} << 22;

    static_assert(ROWS % 8 == 0, "a group is eight rows");
    static_assert(std::endian::native == std::endian::little, "bitmap bytes are read as little-endian 64-bit words");

    ColumnParser() {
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
    enum Polarity : uint8_t { OFF = 0, ON = 1 };

    // Hands every non-zero whole word of the span on: pixel words (bit 31 set) to `onPixel`, control words with
    // their code (bits 30-26) to `onControl`. Trailing bytes that are not a word are not read.
    template <typename P, typename C>
    static void forEachWord(const std::span<const uint8_t> data, P &&onPixel, C &&onControl) {
        const uint8_t *bytes = data.data();
        const size_t words = data.size() / 4;
        for (size_t i = 0; i < words; ++i) {
            uint32_t word = 0;
            std::memcpy(&word, bytes + (4 * i), sizeof(word));
            if ((word & 0x8000'0000U) != 0) {
                onPixel(word);
            } else if (word != 0) {
                onControl((word >> 26) & 0x1F, word);
            }
        }
    }

    void logInvalidCode(const uint32_t code) const {
        log(false, fmt::format("Invalid event received with code: {:#05b}.", code));
    }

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

    // Drops every event of the current slot; committed events are out of reach.
    void cutBack() noexcept {
        if (currentData.events.size() > rollbackLength_) {
            currentData.events.resize(rollbackLength_);
        }
    }

    void openColumn(const int16_t column) noexcept {
        currentColumn_ = column;
        clearColumn();
    }

    // Claims groups a and b of the open column; false when either lies outside the sensor or was claimed before.
    [[nodiscard]] bool claimGroups(const int a, const int b) noexcept {
        if (a < 0 || a >= GROUPS || b < 0 || b >= GROUPS) {
            return false;
        }
        if (groupUsed_[static_cast<size_t>(a)] || groupUsed_[static_cast<size_t>(b)]) {
            return false;
        }
        groupUsed_[static_cast<size_t>(a)] = true;
        groupUsed_[static_cast<size_t>(b)] = true;
        return true;
    }

    // The eight rows of a claimed group; a zero byte writes nothing.
    void storeGroup(const Polarity polarity, const int group, const uint8_t bits) noexcept {
        if (bits != 0) {
            bitmaps_[polarity][static_cast<size_t>(group)] = bits;
        }
    }

    // The open column as events: OFF by ascending row, then ON by ascending row, at the current timestamp.
    void aTransformPreviousColumn() {
        std::array<uint64_t, 2 * BITMAP_WORDS> words{};
        std::memcpy(words.data(), bitmaps_.data(), sizeof(words));
        size_t fired = 0;
        size_t dropped = 0;
        for (size_t k = 0; k < words.size(); ++k) {
            const uint64_t mask = currentColumn_ < columnLimit_ ? rowMask_[k % BITMAP_WORDS] : 0;
            dropped += static_cast<size_t>(std::popcount(words[k] & ~mask));
            words[k] &= mask;
            fired += static_cast<size_t>(std::popcount(words[k]));
        }
        if (dropped != 0) {
            droppedEvents_.fetch_add(dropped, std::memory_order_relaxed);
        }
        if (fired == 0) {
            return;
        }
        std::vector<Event> &events = currentData.events;
        const size_t first = events.size();
        events.resize(first + fired);
        Event *out = events.data() + first;
        Event event;
        event.timestamp = currentTimestamp;
        event.x = currentColumn_;
        for (size_t k = 0; k < words.size(); ++k) {
            event.polarity = k >= BITMAP_WORDS;
            const auto base = static_cast<int>(64 * (k % BITMAP_WORDS));
            for (uint64_t bits = words[k]; bits != 0; bits &= bits - 1) {
                event.y = static_cast<int16_t>(base + std::countr_zero(bits));
                *out++ = event;
            }
        }
    }

    int16_t currentColumn_ = -1;
    // Pending events when the current slot opened, and just before the last slot timestamp.
    size_t rollbackLength_ = 0;
    size_t reserveHint_ = 0;
    int64_t referenceTimestamp_ = -1;
    uint64_t referenceWraps_ = 0;
    int64_t previousReference_ = -1;

private:
    void clearColumn() noexcept {
        groupUsed_.fill(false);
        std::memset(bitmaps_.data(), 0, sizeof(bitmaps_));
    }

    // OFF, then ON; byte g holds rows 8g to 8g + 7.
    alignas(64) std::array<std::array<uint8_t, BITMAP_BYTES>, 2> bitmaps_{};
    std::array<bool, GROUPS> groupUsed_{};
    std::array<uint64_t, BITMAP_WORDS> rowMask_{};
    int16_t columnLimit_ = COLUMNS;
    // Whether a slot was stamped since the time base started.
    bool slotStamped_ = false;
    std::atomic<uint64_t> droppedEvents_{0};
};

} // namespace ek::io::camera::parser
