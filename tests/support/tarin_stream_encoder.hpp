#pragma once

// Builds the USB byte stream of a TARIN camera word by word: timestamps with the wraps they need, resets, events by
// row and column, frames (start, region words, reset and signal reads per column, exposure words, end), IMU samples,
// triggers and any special event, plus malformed words on request. Tests, benchmarks and the simulated TARIN
// camera feed the result to the parser or the bus.

#include <array>
#include <cstdint>
#include <functional>
#include <random>
#include <span>
#include <vector>

namespace ek::test {

class TarinStreamEncoder {
public:
    static constexpr int64_t WRAP_STEP = 32768;

    // Special event codes.
    enum Special : uint16_t {
        RESERVED = 0,
        TIMESTAMP_RESET = 1,
        INPUT_FALLING = 2,
        INPUT_RISING = 3,
        INPUT_PULSE = 4,
        IMU_START = 5,
        IMU_END = 7,
        FRAME_START_GS = 8,
        FRAME_START_RS = 9,
        FRAME_END = 10,
        RESET_COLUMN_START = 11,
        SIGNAL_COLUMN_START = 12,
        COLUMN_END = 13,
        EXPOSURE_START = 14,
        EXPOSURE_END = 15,
        GENERATOR_FALLING = 16,
        GENERATOR_RISING = 17,
    };

    TarinStreamEncoder &word(const uint16_t value) {
        words_.push_back(value);
        return *this;
    }

    TarinStreamEncoder &special(const uint16_t code) { return word(static_cast<uint16_t>(code & 0x0FFF)); }

    // The camera's timestamp reset: device time restarts at 0.
    TarinStreamEncoder &timestampReset() {
        wrapBase_ = 0;
        return special(TIMESTAMP_RESET);
    }

    // Device time `time` (µs since the last reset, not before the current wrap base): the wrap words it needs, then
    // its timestamp word. A time exactly on a wrap boundary is carried by the wrap word alone.
    TarinStreamEncoder &timestamp(const int64_t time) {
        const int64_t steps = (time - wrapBase_) / WRAP_STEP;
        for (int64_t left = steps; left > 0; left -= 4095) {
            wrap(static_cast<uint16_t>(left > 4095 ? 4095 : left));
        }
        if (steps > 0 && time == wrapBase_) {
            return *this;
        }
        return word(static_cast<uint16_t>(0x8000 | ((time - wrapBase_) & 0x7FFF)));
    }

    TarinStreamEncoder &wrap(const uint16_t multiplier) {
        wrapBase_ += static_cast<int64_t>(multiplier & 0x0FFF) * WRAP_STEP;
        return word(static_cast<uint16_t>(0x7000 | (multiplier & 0x0FFF)));
    }

    TarinStreamEncoder &row(const uint16_t y) { return word(static_cast<uint16_t>(0x1000 | (y & 0x0FFF))); }

    TarinStreamEncoder &column(const uint16_t x, const bool on) {
        return word(static_cast<uint16_t>((on ? 0x3000 : 0x2000) | (x & 0x0FFF)));
    }

    TarinStreamEncoder &event(const uint16_t x, const uint16_t y, const bool on) { return row(y).column(x, on); }

    TarinStreamEncoder &sample(const uint16_t value) { return word(static_cast<uint16_t>(0x4000 | (value & 0x0FFF))); }

    TarinStreamEncoder &misc8(const uint8_t type, const uint8_t value) {
        return word(static_cast<uint16_t>(0x5000 | ((type & 0x0F) << 8) | value));
    }

    TarinStreamEncoder &misc10(const uint16_t value) { return word(static_cast<uint16_t>(0x6000 | (value & 0x0FFF))); }

    // One region word as its high-byte and low-byte words.
    TarinStreamEncoder &regionWord(const uint16_t value) {
        return misc8(1, static_cast<uint8_t>(value >> 8)).misc8(2, static_cast<uint8_t>(value & 0xFF));
    }

    // First column and row, last column and row.
    TarinStreamEncoder &region(const uint16_t positionX, const uint16_t positionY, const uint16_t lastX,
                               const uint16_t lastY) {
        return regionWord(positionX).regionWord(positionY).regionWord(lastX).regionWord(lastY);
    }

    // Camera clock cycles, as three 10-bit words.
    TarinStreamEncoder &exposure(const uint32_t cycles) {
        return misc10(cycles & 0x3FF).misc10((cycles >> 10) & 0x3FF).misc10((cycles >> 20) & 0x3FF);
    }

    // One column of one read: start, the samples in readout order, end.
    TarinStreamEncoder &columnRead(const bool signal, const std::span<const uint16_t> samples) {
        special(signal ? SIGNAL_COLUMN_START : RESET_COLUMN_START);
        for (const uint16_t value : samples) {
            sample(value);
        }
        return special(COLUMN_END);
    }

    // A whole frame whose columns each get a reset and a signal read; `reset` and `signal` give the raw sample of
    // (column, row in readout order). `resetColumns` below the width leaves columns of the reset read out.
    struct FrameSpec {
        bool rollingShutter = false;
        uint16_t positionX = 0;
        uint16_t positionY = 0;
        uint16_t width = 1;
        uint16_t height = 1;
        uint32_t exposure = 0;
        std::function<uint16_t(int column, int row)> reset = [](int, int) { return uint16_t{0}; };
        std::function<uint16_t(int column, int row)> signal = [](int, int) { return uint16_t{0}; };
        int resetColumns = -1;
        // The CTARIN reads the signal first.
        bool signalFirst = false;
    };

    TarinStreamEncoder &frame(const FrameSpec &spec) {
        special(spec.rollingShutter ? FRAME_START_RS : FRAME_START_GS);
        region(spec.positionX, spec.positionY, static_cast<uint16_t>(spec.positionX + spec.width - 1),
               static_cast<uint16_t>(spec.positionY + spec.height - 1));
        const int resetColumns = spec.resetColumns < 0 ? spec.width : spec.resetColumns;
        std::vector<uint16_t> samples(spec.height);
        const auto read = [&](const bool signal, const int columns) {
            for (int column = 0; column < columns; ++column) {
                for (int row = 0; row < spec.height; ++row) {
                    samples[static_cast<size_t>(row)] = signal ? spec.signal(column, row) : spec.reset(column, row);
                }
                columnRead(signal, samples);
            }
        };
        read(spec.signalFirst, spec.signalFirst ? spec.width : resetColumns);
        read(!spec.signalFirst, spec.signalFirst ? resetColumns : spec.width);
        exposure(spec.exposure);
        return special(FRAME_END);
    }

    TarinStreamEncoder &imuScale(const uint8_t configuration) { return misc8(3, configuration); }
    TarinStreamEncoder &imuByte(const uint8_t value) { return misc8(0, value); }

    // Accelerometer X, Y, Z, temperature, gyroscope X, Y, Z as the chip's raw 16-bit values, all sensors enabled.
    TarinStreamEncoder &imuSample(const std::array<int16_t, 7> &values, const uint8_t configuration = 0xE0) {
        special(IMU_START).imuScale(configuration);
        for (const int16_t value : values) {
            imuByte(static_cast<uint8_t>(static_cast<uint16_t>(value) >> 8))
                .imuByte(static_cast<uint8_t>(value & 0xFF));
        }
        return special(IMU_END);
    }

    // Words of every kind at random, for hostile-input tests.
    TarinStreamEncoder &randomWords(const size_t count, std::mt19937 &random) {
        std::uniform_int_distribution<uint32_t> any(0, 0xFFFF);
        for (size_t i = 0; i < count; ++i) {
            word(static_cast<uint16_t>(any(random)));
        }
        return *this;
    }

    [[nodiscard]] const std::vector<uint16_t> &words() const noexcept { return words_; }
    [[nodiscard]] int64_t wrapBase() const noexcept { return wrapBase_; }

    // Little-endian, as the camera sends them.
    [[nodiscard]] std::vector<uint8_t> bytes() const {
        std::vector<uint8_t> out;
        out.reserve(words_.size() * 2);
        for (const uint16_t value : words_) {
            out.push_back(static_cast<uint8_t>(value & 0xFF));
            out.push_back(static_cast<uint8_t>(value >> 8));
        }
        return out;
    }

    void clear() {
        words_.clear();
        wrapBase_ = 0;
    }

private:
    std::vector<uint16_t> words_;
    int64_t wrapBase_ = 0;
};

} // namespace ek::test
