#pragma once

// Decoder of the QUARL camera's USB stream: 4-byte words of a 16-bit address and a 16-bit timestamp word (both
// little-endian). The timestamp word's bit 15 marks a wrap of the 14-bit device time, bit 14 a timestamp reset; any
// other word is an event (x in address bits 7-1, y in bits 14-8, inverted polarity in bit 0) or, with address bit 15,
// a rising edge on the camera's input. Equal device timestamps are normal here: many events share one microsecond.
//
// Runs on the device's USB thread; the flip and flatten flags are atomics the device writes from other threads.

#include "ek-processing/data/event.hpp"
#include "ek-processing/data/trigger.hpp"
#include "ek-processing/io/camera/parsers/parser.hpp"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <span>

namespace ek::io::camera::parser::QUARL {

class Parser : public ParserBase {
public:
    static constexpr int64_t WRAP_STEP = 0x4000;
    static constexpr int16_t MAX_COORDINATE = 127;

    // Every word carries the 14-bit device time or a wrap of it.
    Parser() : ParserBase(std::chrono::microseconds(WRAP_STEP)) {}

    void parseData(const std::span<const uint8_t> data, bool /*flag*/) override {
        const BufferGuard guard(*this);
        const uint8_t *bytes = data.data();
        // Trailing bytes that form no whole word are ignored: the camera only sends whole words.
        const size_t words = data.size() / 4;
        for (size_t i = 0; i < words; ++i) {
            const uint8_t *word = bytes + (4 * i);
            if ((word[3] & 0x80) != 0) {
                logDebug("Timestamp wrap event received.");
                timestampWrapBase += WRAP_STEP;
                updateTimestamp<false>(timestampWrapBase);
                continue;
            }
            if ((word[3] & 0x40) != 0) {
                logDebug("Timestamp reset event received.");
                timestampWrapBase = 0;
                // Device time 0 is now: the host clock becomes the offset and the owner hears of the reset.
                timestampInit(std::chrono::microseconds(0));
                continue;
            }
            const auto address = static_cast<uint16_t>(word[0] | (word[1] << 8));
            const auto timestamp = static_cast<uint16_t>(word[2] | (word[3] << 8));
            // First, so that an interval this timestamp ends is committed before the element joins the next one.
            updateTimestamp<false>(timestampWrapBase + timestamp);
            if ((address & 0x8000) != 0) {
                logDebug("External input (rising edge) event received.");
                addTrigger(Trigger{currentTimestamp, TriggerType::EXTERNAL_INPUT_RISING_EDGE});
                continue;
            }
            auto x = static_cast<int16_t>((address >> 1) & 0x7F);
            auto y = static_cast<int16_t>(address >> 8);
            if (flipHorizontal.load(std::memory_order_relaxed)) {
                x = static_cast<int16_t>(MAX_COORDINATE - x);
            }
            if (flipVertical.load(std::memory_order_relaxed)) {
                y = static_cast<int16_t>(MAX_COORDINATE - y);
            }
            const bool polarity = (address & 0x1) == 0 || flatten.load(std::memory_order_relaxed);
            addEvent(Event{currentTimestamp, x, y, polarity});
        }
    }

    // Set: the raw coordinate is mirrored (the device stores the negation of the user's choice).
    std::atomic<bool> flipHorizontal{false};
    std::atomic<bool> flipVertical{false};
    // Set: every event is reported ON.
    std::atomic<bool> flatten{false};

protected:
    // Added to every 14-bit device timestamp; grows by one wrap step per wrap word.
    int64_t timestampWrapBase = 0;
};

} // namespace ek::io::camera::parser::QUARL
