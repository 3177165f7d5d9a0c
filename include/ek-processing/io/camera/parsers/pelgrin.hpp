#pragma once

// Decoder of the Pelgrin cameras' USB stream: 16-bit little-endian words carrying timestamps and their wraps, column
// words, group address words and 8-pixel group words whose set bits are events, IMU bytes with their scale
// configuration, and special events (timestamp reset, trigger inputs, signal generator edges, IMU start and end).
// Elements go into the parser base's current batch. Cropping, sub-sampling and flattening happen in the camera; of
// the geometry the parser applies only the flips and the fold of dual binning.
//
// Runs on the device's USB thread; the flags below are written by the device from other threads and read when used.
// The stream comes from outside: an event whose address lies outside the pixel array is dropped and counted.

#include "ek-processing/io/camera/parsers/word_stream.hpp"

#include <array>
#include <atomic>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <span>

namespace ek::io::camera::parser::Pelgrin {

class Parser : public WordStreamParser {
public:
    // `sizeX` × `sizeY` is the pixel array; the orientation flips are the camera's own (used by the dual-binning
    // fold), the IMU flips negate an axis.
    Parser(const int32_t sizeX, const int32_t sizeY, const bool orientationFlipX, const bool orientationFlipY,
           const bool imuFlipX, const bool imuFlipY, const bool imuFlipZ)
        : WordStreamParser(sizeX, sizeY, imuFormat(imuFlipX, imuFlipY, imuFlipZ)), orientationFlipX_(orientationFlipX),
          orientationFlipY_(orientationFlipY) {}

    void parseData(const std::span<const uint8_t> data, bool /*flag*/) override {
        const uint8_t *bytes = data.data();
        // An odd trailing byte forms no word and is dropped.
        const size_t words = data.size() / 2;
        for (size_t i = 0; i < words; ++i) {
            const auto word = static_cast<uint16_t>(bytes[2 * i] | (bytes[(2 * i) + 1] << 8));
            if ((word & 0x8000) != 0) {
                updateTimestamp<true>(timestampWrapBase + (word & 0x7FFF));
                continue;
            }
            const auto value = static_cast<uint16_t>(word & 0x0FFF);
            switch ((word >> 12) & 0x7) {
            case 0:
                if (!sharedSpecialEvent(value)) {
                    unhandledSpecialEvent(value);
                }
                break;
            case 1:
                column(static_cast<uint16_t>(value & 0x3FF));
                break;
            case 2:
                group(groupBaseYShifted_, value);
                break;
            case 3:
                group(groupBaseY_, value);
                break;
            case 4:
                groupAddress(value);
                break;
            case 5:
                misc8(static_cast<uint8_t>(value >> 8), static_cast<uint8_t>(value & 0xFF));
                break;
            case 6:
                log(false, "Caught event that can't be handled.");
                break;
            default:
                timestampWrap(value);
                break;
            }
        }
    }

    // Settings the device writes while the parser runs.
    std::atomic<bool> flipX{false};
    std::atomic<bool> flipY{false};
    std::atomic<bool> dualBinning{false};

    // Gyroscope scale (LSB per degree per second) of range code 0..4 (2000 down to 125 degrees per second); larger
    // codes are taken as 4, the finest range.
    static float gyroscopeScale(const uint8_t rangeCode) noexcept {
        const unsigned code = rangeCode > 4 ? 4U : rangeCode;
        return 65536.0F / static_cast<float>(250U << (4U - code));
    }

    // Accelerometer scale (LSB per g) of range code 0..3 (2 to 16 g).
    static float accelerometerScale(const uint8_t rangeCode) noexcept {
        return 65536.0F / static_cast<float>(4U << (rangeCode & 3U));
    }

private:
    static ImuFormat imuFormat(const bool flipX, const bool flipY, const bool flipZ) noexcept {
        ImuFormat format;
        format.firstAxisY = true;
        format.temperatureDivisor = 512.0F;
        format.temperatureOffset = 23.0F;
        format.flipX = flipX;
        format.flipY = flipY;
        format.flipZ = flipZ;
        return format;
    }

    // Column 1023 is the first column whatever the mirroring.
    void column(const uint16_t x) {
        if (x == 1023) {
            currentX_ = 0;
        } else {
            currentX_ = flipX.load(std::memory_order_relaxed) ? eventWidth_ - 1 - x : x;
        }
    }

    void groupAddress(const uint16_t value) {
        const auto group = static_cast<uint16_t>(value & 0x3F);
        const auto distance = static_cast<uint16_t>((value >> 6) & 0x1F);
        groupBaseY_ = static_cast<uint16_t>(8 * group);
        groupBaseYShifted_ = static_cast<uint16_t>(8 * ((value & 0x800) != 0 ? group - distance : group + distance));
    }

    void group(const uint16_t base, const uint16_t value) {
        uint32_t bits = value & 0xFFU;
        if (bits == 0) {
            return;
        }
        const bool on = (value & 0x100) == 0;
        const bool mirrorY = flipY.load(std::memory_order_relaxed);
        const bool fold = dualBinning.load(std::memory_order_relaxed);
        int32_t x = currentX_;
        if (fold && orientationFlipX_ && x >= eventWidth_ / 2) {
            x -= eventWidth_ / 2;
        }
        const bool foldY = fold && orientationFlipY_;
        const bool xInside = x >= 0 && x < eventWidth_;
        auto &events = currentData.events;
        // A lone pixel, as in sparse scenes, goes straight into the batch.
        if ((bits & (bits - 1)) == 0) {
            const int32_t y = rowOf(base, std::countr_zero(bits), mirrorY, foldY);
            if (!xInside || y < 0 || y >= eventHeight_) [[unlikely]] {
                dropEvent(x, y);
                return;
            }
            events.push_back(Event{currentTimestamp, static_cast<int16_t>(x), static_cast<int16_t>(y), on});
            return;
        }
        // Several gather on the stack and join the batch in one insert: one growth check and one size update per
        // group rather than per event. The insert always copies all eight places, a copy of fixed size the compiler
        // makes inline rather than a call per group, and the batch is then cut back to the events gathered.
        std::array<Event, 8> gathered;
        size_t count = 0;
        if (xInside && base + 7 < eventHeight_) {
            // Every row of the group lies inside the array, whatever the mirroring and the fold.
            do {
                const int32_t y = rowOf(base, std::countr_zero(bits), mirrorY, foldY);
                bits &= bits - 1;
                gathered[count++] = Event{currentTimestamp, static_cast<int16_t>(x), static_cast<int16_t>(y), on};
            } while (bits != 0);
        } else {
            do {
                const int32_t y = rowOf(base, std::countr_zero(bits), mirrorY, foldY);
                bits &= bits - 1;
                if (!xInside || y < 0 || y >= eventHeight_) [[unlikely]] {
                    dropEvent(x, y);
                    continue;
                }
                gathered[count++] = Event{currentTimestamp, static_cast<int16_t>(x), static_cast<int16_t>(y), on};
            } while (bits != 0);
        }
        const size_t size = events.size();
        // Dense scenes fill a batch far larger than the core's caches; fetching the memory a few groups ahead of the
        // writes keeps them from waiting for each line in turn.
        if (events.capacity() - size > WRITE_AHEAD + gathered.size()) {
            __builtin_prefetch(events.data() + size + WRITE_AHEAD, 1, 3);
        }
        events.insert(events.end(), gathered.begin(), gathered.end());
        events.resize(size + count);
    }

    // Row of bit j of a group at `base`, mirrored and folded as set.
    [[nodiscard]] int32_t rowOf(const uint16_t base, const int j, const bool mirrorY, const bool foldY) const {
        int32_t y = mirrorY ? eventHeight_ - 1 - base - j : base + j;
        if (foldY && y >= eventHeight_ / 2) {
            y -= eventHeight_ / 2;
        }
        return y;
    }

    void misc8(const uint8_t kind, const uint8_t value) {
        switch (kind) {
        case 0:
            imuDataByte(value);
            break;
        case 3:
            imuScaleConfiguration(static_cast<uint16_t>((kind << 8) | value),
                                  accelerometerScale(static_cast<uint8_t>((value >> 3) & 3U)),
                                  gyroscopeScale(static_cast<uint8_t>(value & 7U)));
            break;
        default:
            log(false, "Caught Misc8 event that can't be handled.");
            break;
        }
    }

    // Events ahead of the end of the batch whose memory a group fetches before writing (4 KB).
    static constexpr size_t WRITE_AHEAD = 256;

    const bool orientationFlipX_;
    const bool orientationFlipY_;
    // Column being read out, after mirroring: outside the array when the camera sent an address beyond it.
    int32_t currentX_ = 0;
    uint16_t groupBaseY_ = 0;
    uint16_t groupBaseYShifted_ = 0;
};

} // namespace ek::io::camera::parser::Pelgrin
