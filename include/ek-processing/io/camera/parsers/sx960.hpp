#pragma once

// Parser of the Pelgrin M camera fitted with the 960 x 720 SX960 sensor. A time slot is a reference word, a sub-time
// word, a column word with the slot-start flag and its pixel words, further column words of the same slot tag with
// theirs, and a column end word of that tag; every column of the slot carries the slot's timestamp. The slot's
// events are final only at its end word: any fault before removes them all. Flips act in the camera, not here.
//
// Runs on the device's USB thread only.

#include "ek-processing/io/camera/parsers/column_parser.hpp"

#include <cstddef>
#include <cstdint>
#include <span>
#include <utility>

namespace ek::io::camera::parser::SX960 {

class Parser : public ColumnParser<960, 720> {
public:
    // With the flag set, a slot left open by the previous buffer is dropped first.
    void parseData(const std::span<const uint8_t> data, const bool flag) override {
        const BufferGuard guard(*this);
        if (flag) {
            if (state_ == State::COLUMN_OPEN || state_ == State::COLUMN_WITH_PIXELS) {
                cutBack();
            }
            state_ = State::WAIT_REFERENCE;
        }
        forEachWord(
            data, [this](const uint8_t *bytes, const size_t i, const size_t words) { return pixels(bytes, i, words); },
            [this](const uint32_t code, const uint32_t word) { controlWord(code, word); });
    }

private:
    enum class State : uint8_t { WAIT_REFERENCE, WAIT_SUB_TIME, WAIT_COLUMN_START, COLUMN_OPEN, COLUMN_WITH_PIXELS };

    [[nodiscard]] bool columnOpen() const noexcept {
        return state_ == State::COLUMN_OPEN || state_ == State::COLUMN_WITH_PIXELS;
    }

    static uint8_t slotTag(const uint32_t word) noexcept { return static_cast<uint8_t>((word >> 11) & 0xFF); }

    void controlWord(const uint32_t code, const uint32_t word) {
        if (code == 1) {
            columnWord(word);
        } else if (code == 2) {
            if ((word & (1U << 23)) != 0) {
                subTimeWord(word);
            } else {
                referenceWord(word);
            }
        } else if (code == 3) {
            endWord(word);
        } else {
            logInvalidCode(code);
        }
    }

    void referenceWord(const uint32_t word) {
        if (state_ == State::WAIT_REFERENCE) {
            aUpdateTimestampReference(word & 0x3F'FFFF);
            state_ = State::WAIT_SUB_TIME;
        } else {
            endOfSlot();
        }
    }

    void subTimeWord(const uint32_t word) {
        if (state_ != State::WAIT_SUB_TIME) {
            endOfSlot();
            return;
        }
        stampSlot(static_cast<int64_t>(word & 0x3FF));
        state_ = State::WAIT_COLUMN_START;
    }

    void columnWord(const uint32_t word) {
        const auto x = static_cast<int>(word & 0x7FF);
        const bool slotStart = ((word >> 21) & 1) != 0;
        if (state_ == State::WAIT_COLUMN_START) {
            if (!slotStart || x >= WIDTH) {
                state_ = State::WAIT_REFERENCE;
                return;
            }
            slotTag_ = slotTag(word);
            markSlotStart();
            openColumnAt(x, word);
            return;
        }
        if (state_ != State::COLUMN_WITH_PIXELS || slotTag(word) != slotTag_ || x >= WIDTH) {
            endOfSlot();
            return;
        }
        aTransformPreviousColumn();
        openColumnAt(x, word);
    }

    void endWord(const uint32_t word) {
        if (state_ != State::COLUMN_WITH_PIXELS || slotTag(word) != slotTag_) {
            endOfSlot();
            return;
        }
        aTransformPreviousColumn();
        state_ = State::WAIT_REFERENCE;
    }

    // The pixel words from index i on: in an open column, the run of them at once.
    size_t pixels(const uint8_t *bytes, const size_t i, const size_t words) {
        if (columnOpen()) {
            const bool descending = descending_;
            const size_t end = storePixelRun(
                bytes, i, words,
                [descending](const uint32_t word) {
                    const auto a = static_cast<int>((word >> 18) & 0x7F);
                    const auto distance = static_cast<int>((word >> 26) & 0x1F);
                    return std::pair{a, descending ? a - distance : a + distance};
                },
                SAME_PLACE);
            if (end != i) {
                state_ = State::COLUMN_WITH_PIXELS;
                return end;
            }
            // A group outside the sensor or claimed twice.
            endOfSlot();
            return i + 1;
        }
        // A pixel word outside a column.
        state_ = State::WAIT_REFERENCE;
        return i + 1;
    }

    void openColumnAt(const int x, const uint32_t word) noexcept {
        descending_ = ((word >> 23) & 1) != 0;
        openColumn(static_cast<int16_t>(x));
        state_ = State::COLUMN_OPEN;
    }

    // A word out of order ends the slot: with a column open, everything of the slot goes; before that nothing of
    // it was emitted.
    void endOfSlot() noexcept {
        if (columnOpen()) {
            cutBack();
        }
        state_ = State::WAIT_REFERENCE;
    }

    State state_ = State::WAIT_REFERENCE;
    uint8_t slotTag_ = 0;
    // Group B lies below group A in the open column.
    bool descending_ = false;
};

} // namespace ek::io::camera::parser::SX960
