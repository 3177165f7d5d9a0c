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
#include <cstring>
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
        forEachWord(data, [this](const uint8_t code, const uint16_t value) {
            switch (code) {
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
            default:
                logError("Caught event that can't be handled.");
                break;
            }
        });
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
        const uint32_t bits = value & 0xFFU;
        if (bits == 0) {
            return;
        }
        const uint64_t on = (value & 0x100) == 0 ? 1U : 0U;
        const int32_t x = currentX_;
        // Without the fold, a column inside the array and a group whose rows all lie inside it take no check per
        // event: rows run up from the base, or down from its mirror.
        if (!dualBinning.load(std::memory_order_relaxed) &&
            static_cast<uint32_t>(x) < static_cast<uint32_t>(eventWidth_) && base + 7 < eventHeight_) [[likely]] {
            Event *const out = eventRoom(8);
            const int64_t timestamp = currentTimestamp;
            const uint64_t tail = static_cast<uint64_t>(x) | (on << 32);
            if (!flipY.load(std::memory_order_relaxed)) {
                const uint64_t start = tail | (uint64_t{base} << 16);
                writeRows(out, timestamp, bits, [start](const uint64_t j) { return start + (j << 16); });
            } else {
                const uint64_t start = tail | (static_cast<uint64_t>(eventHeight_ - 1 - base) << 16);
                writeRows(out, timestamp, bits, [start](const uint64_t j) { return start - (j << 16); });
            }
            claimEvents(PIXELS_IN_BYTE[bits]);
            return;
        }
        checkedGroup(base, bits, on != 0);
    }

    // A group with the fold, or with rows or a column that may lie outside the array: every event is checked.
    [[gnu::noinline]] void checkedGroup(const uint16_t base, uint32_t bits, const bool on) {
        const bool mirrorY = flipY.load(std::memory_order_relaxed);
        const bool fold = dualBinning.load(std::memory_order_relaxed);
        int32_t x = currentX_;
        if (fold && orientationFlipX_ && x >= eventWidth_ / 2) {
            x -= eventWidth_ / 2;
        }
        const bool foldY = fold && orientationFlipY_;
        const bool xInside = x >= 0 && x < eventWidth_;
        Event *const first = eventRoom(8);
        const int64_t timestamp = currentTimestamp;
        const uint64_t tail = static_cast<uint64_t>(static_cast<uint16_t>(x)) | (uint64_t{on ? 1U : 0U} << 32);
        Event *out = first;
        do {
            const int32_t y = rowOf(base, std::countr_zero(bits), mirrorY, foldY);
            bits &= bits - 1;
            if (!xInside || y < 0 || y >= eventHeight_) [[unlikely]] {
                dropEvent(x, y);
                continue;
            }
            writeEvent(out++, timestamp, tail | (static_cast<uint64_t>(y) << 16));
        } while (bits != 0);
        claimEvents(static_cast<size_t>(out - first));
    }

    // Written in place, two stores per event (an event built aside and copied whole stalls on its narrow stores):
    // the timestamp, then x, y, polarity and the zero reserved bytes as one little-endian word.
    static void writeEvent(Event *const out, const int64_t timestamp, const uint64_t fields) noexcept {
        std::memcpy(reinterpret_cast<unsigned char *>(out) + offsetof(Event, timestamp), &timestamp, sizeof(timestamp));
        std::memcpy(reinterpret_cast<unsigned char *>(out) + offsetof(Event, x), &fields, sizeof(fields));
    }

    // The events of the set bits of a group, by ascending bit, into room for eight: the places after the last event
    // are written too, with the group's first row, and left unclaimed. With no branch and no dependency from event to
    // event, the count of set bits costs no misprediction.
    template <typename F>
    static void writeRows(Event *const out, const int64_t timestamp, const uint32_t bits, F &&fieldsOfBit) noexcept {
        const std::array<uint8_t, 8> &rows = SET_BITS[bits];
        for (size_t k = 0; k < rows.size(); ++k) {
            writeEvent(out + k, timestamp, fieldsOfBit(uint64_t{rows[k]}));
        }
    }

    // Of every byte, the count of set bits and their indexes by ascending bit, 0 after the last.
    static constexpr std::array<uint8_t, 256> PIXELS_IN_BYTE = [] {
        std::array<uint8_t, 256> counts{};
        for (size_t i = 0; i < counts.size(); ++i) {
            counts[i] = static_cast<uint8_t>(std::popcount(i));
        }
        return counts;
    }();
    static constexpr std::array<std::array<uint8_t, 8>, 256> SET_BITS = [] {
        std::array<std::array<uint8_t, 8>, 256> indexes{};
        for (size_t i = 0; i < indexes.size(); ++i) {
            size_t k = 0;
            for (uint8_t j = 0; j < 8; ++j) {
                if ((i & (1U << j)) != 0) {
                    indexes[i][k++] = j;
                }
            }
        }
        return indexes;
    }();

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
            logError("Caught Misc8 event that can't be handled.");
            break;
        }
    }

    const bool orientationFlipX_;
    const bool orientationFlipY_;
    // Column being read out, after mirroring: outside the array when the camera sent an address beyond it.
    int32_t currentX_ = 0;
    uint16_t groupBaseY_ = 0;
    uint16_t groupBaseYShifted_ = 0;
};

} // namespace ek::io::camera::parser::Pelgrin
