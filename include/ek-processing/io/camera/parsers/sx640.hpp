#pragma once

// Parser of the Pelgrin M camera fitted with the 640 x 480 SX640 sensor. The sensor reads its pixel array column by
// column: a column word (address, sub-time within the reference millisecond, slot-start flag) is followed by pixel
// words of up to two groups of eight rows each; a column becomes events when the next column word arrives. A time
// slot is the set of columns read at one sub-time. The flips are applied here, latched when a slot opens.
//
// Runs on the device's USB thread; only the flip requests are written from other threads.

#include "ek-processing/io/camera/parsers/column_parser.hpp"

#include <array>
#include <atomic>
#include <cstdint>
#include <span>

namespace ek::io::camera::parser::SX640 {

class Parser : public ColumnParser<640, 480> {
public:
    // Bit reversal of a nibble.
    static constexpr std::array<uint8_t, 16> REVERSE_LOOKUP_TABLE{0, 8, 4, 12, 2, 10, 6, 14, 1, 9, 5, 13, 3, 11, 7, 15};

    // Flip requests from the device; they act from the next time slot on, never within one.
    std::atomic<bool> flipHorizontal{false};
    std::atomic<bool> flipVertical{false};

    // With the flag set, a slot left open by the previous buffer is dropped first.
    void parseData(const std::span<const uint8_t> data, const bool flag) override {
        if (flag) {
            if (state_ == State::COLUMN_OPEN || state_ == State::COLUMN_WITH_PIXELS) {
                rollBack();
            }
            state_ = State::NO_REFERENCE;
        }
        forEachWord(
            data, [this](const uint32_t word) { pixelWord(word); },
            [this](const uint32_t code, const uint32_t word) { controlWord(code, word); });
    }

    using ColumnParser::aTransformPreviousColumn;
    using ColumnParser::aUpdateTimestampReference;

private:
    enum class State : uint8_t { NO_REFERENCE, REFERENCE, COLUMN_OPEN, COLUMN_WITH_PIXELS };

    static constexpr uint8_t reversed(const uint8_t byte) noexcept {
        return static_cast<uint8_t>((REVERSE_LOOKUP_TABLE[byte & 0x0F] << 4) | REVERSE_LOOKUP_TABLE[byte >> 4]);
    }

    void controlWord(const uint32_t code, const uint32_t word) {
        if (code == 1) {
            columnWord(word);
        } else if (code == 2) {
            aUpdateTimestampReference(word & 0x3F'FFFF);
            if (state_ == State::NO_REFERENCE) {
                state_ = State::REFERENCE;
            }
        } else {
            logInvalidCode(code);
        }
    }

    void columnWord(const uint32_t word) {
        const auto x = static_cast<int>(word & 0x3FF);
        const auto subTime = static_cast<int32_t>((word >> 11) & 0x3FF);
        const bool slotStart = ((word >> 21) & 1) != 0;
        switch (state_) {
        case State::NO_REFERENCE:
            return;
        case State::REFERENCE:
            if (!slotStart) {
                return;
            }
            if (x >= WIDTH) {
                rollBack();
                return;
            }
            openSlot(subTime);
            openColumnAt(x);
            return;
        case State::COLUMN_OPEN:
            rollBack();
            return;
        case State::COLUMN_WITH_PIXELS:
            break;
        }
        if (slotStart) {
            // Within one reference millisecond slots follow in time.
            if (referenceTimestamp_ == slotReference_ && subTime <= currentSubTime_) {
                rollBack();
                return;
            }
            aTransformPreviousColumn();
            if (x >= WIDTH) {
                // The slot before is complete; only the one this word would open is dropped.
                markSlotStart();
                rollBack();
                return;
            }
            openSlot(subTime);
        } else {
            if (x >= WIDTH) {
                rollBack();
                return;
            }
            // The raw address grows within a slot, whichever way the columns come out.
            const bool advances = activeFlipHorizontal_ ? (WIDTH - 1 - x) < currentColumn_ : x > currentColumn_;
            if (subTime != currentSubTime_ || !advances) {
                rollBack();
                return;
            }
            aTransformPreviousColumn();
        }
        openColumnAt(x);
    }

    void pixelWord(const uint32_t word) {
        if (state_ != State::COLUMN_OPEN && state_ != State::COLUMN_WITH_PIXELS) {
            return;
        }
        const auto a = static_cast<int>((word >> 18) & 0x3F);
        const int b = a + static_cast<int>((word >> 26) & 0x1F);
        if (!claimGroups(a, b)) {
            rollBack();
            return;
        }
        storeRows(a, static_cast<uint8_t>(word & 0xFF), ((word >> 16) & 1) != 0);
        storeRows(b, static_cast<uint8_t>((word >> 8) & 0xFF), ((word >> 17) & 1) != 0);
        state_ = State::COLUMN_WITH_PIXELS;
    }

    void storeRows(const int group, const uint8_t bits, const bool off) noexcept {
        const Polarity polarity = off ? OFF : ON;
        if (activeFlipVertical_) {
            storeGroup(polarity, GROUPS - 1 - group, reversed(bits));
        } else {
            storeGroup(polarity, group, bits);
        }
    }

    void openSlot(const int32_t subTime) {
        currentSubTime_ = subTime;
        slotReference_ = referenceTimestamp_;
        stampSlot(subTime);
        activeFlipHorizontal_ = flipHorizontal.load();
        activeFlipVertical_ = flipVertical.load();
        markSlotStart();
    }

    void openColumnAt(const int x) noexcept {
        state_ = State::COLUMN_OPEN;
        openColumn(static_cast<int16_t>(activeFlipHorizontal_ ? WIDTH - 1 - x : x));
    }

    void rollBack() noexcept {
        cutBack();
        currentSubTime_ = -1;
        slotReference_ = -1;
        state_ = State::NO_REFERENCE;
    }

    State state_ = State::NO_REFERENCE;
    bool activeFlipHorizontal_ = false;
    bool activeFlipVertical_ = false;
    int32_t currentSubTime_ = -1;
    // The reference timestamp in force when the current slot opened.
    int64_t slotReference_ = -1;
};

} // namespace ek::io::camera::parser::SX640
