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
#include <cstddef>
#include <cstdint>
#include <span>
#include <utility>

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
        const BufferGuard guard(*this);
        if (flag) {
            if (state_ == State::COLUMN_OPEN || state_ == State::COLUMN_WITH_PIXELS) {
                rollBack();
            }
            state_ = State::NO_REFERENCE;
        }
        forEachWord(
            data, [this](const uint8_t *bytes, const size_t i, const size_t words) { return pixels(bytes, i, words); },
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

    // The pixel words from index i on: in an open column, the run of them at once.
    size_t pixels(const uint8_t *bytes, const size_t i, const size_t words) {
        if (state_ == State::COLUMN_OPEN || state_ == State::COLUMN_WITH_PIXELS) {
            const auto groups = [](const uint32_t word) {
                const auto a = static_cast<int>((word >> 18) & 0x3F);
                return std::pair{a, a + static_cast<int>((word >> 26) & 0x1F)};
            };
            size_t end = 0;
            if (activeFlipVertical_) {
                end = storePixelRun(bytes, i, words, groups, [](const int group, const uint8_t bits) {
                    return std::pair{GROUPS - 1 - group, reversed(bits)};
                });
            } else {
                end = storePixelRun(bytes, i, words, groups, SAME_PLACE);
            }
            if (end != i) {
                state_ = State::COLUMN_WITH_PIXELS;
                return end;
            }
            // A group outside the sensor or claimed twice.
            rollBack();
        }
        // Pixel words outside a column are ignored.
        return i + 1;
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
