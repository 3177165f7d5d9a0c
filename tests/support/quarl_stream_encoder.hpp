#pragma once

// Builds the USB byte stream of a QUARL camera word by word: events and input edges at a device time, with the wrap
// words that time needs, timestamp resets and raw words. Tests, benchmarks and the simulated QUARL camera feed the
// result to the parser or the bus.

#include <cstdint>
#include <utility>
#include <vector>

namespace ek::test {

class QuarlStreamEncoder {
public:
    static constexpr int64_t WRAP_STEP = 0x4000;
    static constexpr uint16_t WRAP_WORD = 0x8000;
    static constexpr uint16_t RESET_WORD = 0x4000;

    // One raw word: address and timestamp word, each little-endian.
    QuarlStreamEncoder &word(const uint16_t address, const uint16_t timestamp) {
        bytes_.push_back(static_cast<uint8_t>(address & 0xFF));
        bytes_.push_back(static_cast<uint8_t>(address >> 8));
        bytes_.push_back(static_cast<uint8_t>(timestamp & 0xFF));
        bytes_.push_back(static_cast<uint8_t>(timestamp >> 8));
        return *this;
    }

    QuarlStreamEncoder &wrap() {
        wrapBase_ += WRAP_STEP;
        return word(0, WRAP_WORD);
    }

    // Device time restarts at 0.
    QuarlStreamEncoder &timestampReset() {
        wrapBase_ = 0;
        return word(0, RESET_WORD);
    }

    // An event at device time `time` (µs since the last reset, not before the current wrap base); the wrap words the
    // time needs go first.
    QuarlStreamEncoder &event(const int64_t time, const uint8_t x, const uint8_t y, const bool on) {
        return word(static_cast<uint16_t>(((y & 0x7F) << 8) | ((x & 0x7F) << 1) | (on ? 0 : 1)), wrapTo(time));
    }

    // The wrap words device time `time` needs, without an event.
    QuarlStreamEncoder &advanceTo(const int64_t time) {
        wrapTo(time);
        return *this;
    }

    // A rising edge on the camera's input at device time `time`.
    QuarlStreamEncoder &inputEdge(const int64_t time) { return word(0x8000, wrapTo(time)); }

    [[nodiscard]] int64_t wrapBase() const noexcept { return wrapBase_; }
    [[nodiscard]] const std::vector<uint8_t> &bytes() const noexcept { return bytes_; }
    std::vector<uint8_t> take() {
        std::vector<uint8_t> out = std::move(bytes_);
        bytes_.clear();
        return out;
    }

private:
    uint16_t wrapTo(const int64_t time) {
        while (time - wrapBase_ >= WRAP_STEP) {
            wrap();
        }
        return static_cast<uint16_t>(time - wrapBase_);
    }

    std::vector<uint8_t> bytes_;
    int64_t wrapBase_ = 0;
};

} // namespace ek::test
