#pragma once

// What the parsers of the cameras whose stream is 16-bit words with 15-bit timestamps (TARIN, Pelgrin) share: the
// wrap base added to every timestamp, the special events both families send (timestamp reset, trigger inputs,
// generator edges, IMU start and end), the IMU sample assembled from high and low bytes, and the count of events
// whose address lies outside the pixel array. A family parser decodes its own words and calls these.
//
// Runs on the device's USB thread, like the parser base.

#include "ek-processing/io/camera/parsers/parser.hpp"

#include "ek-sdk/rate_limiter.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <limits>
#include <span>

namespace ek::io::camera::parser {

class WordStreamParser : public ParserBase {
public:
    // Events whose address lay outside the pixel array, dropped since construction.
    [[nodiscard]] uint64_t droppedEvents() const noexcept { return droppedEvents_.load(); }

protected:
    static constexpr int64_t WRAP_STEP = 32768;

    // How a family lays out its IMU samples: accelerometer, temperature, gyroscope, high byte first, each sensor's
    // axes in the order given; temperature = raw / divisor + offset.
    struct ImuFormat {
        bool firstAxisY = false;
        float temperatureDivisor = 1.0F;
        float temperatureOffset = 0.0F;
        bool flipX = false;
        bool flipY = false;
        bool flipZ = false;
    };

    // Sizes the camera reports, within what coordinates of 16 bits can address.
    static int32_t dimension(const int32_t size) noexcept {
        return std::clamp<int32_t>(size, 0, std::numeric_limits<int16_t>::max());
    }

    // The camera sends a timestamp word at least once per wrap of its 15-bit device time.
    WordStreamParser(const int32_t width, const int32_t height, const ImuFormat &imu)
        : ParserBase(std::chrono::microseconds(WRAP_STEP)), eventWidth_(dimension(width)),
          eventHeight_(dimension(height)), imuFormat_(imu) {}

    // Every whole word of a buffer in order (an odd trailing byte forms none): timestamps and their wraps move the
    // time on here, every other word goes to `onWord(code, data)` with its code (bits 14..12, 0 to 6) and its data
    // (bits 11..0). The buffer then ends as every buffer does.
    template <typename OnWord>
    void forEachWord(const std::span<const uint8_t> data, OnWord &&onWord) {
        const BufferGuard guard(*this);
        const uint8_t *bytes = data.data();
        const size_t words = data.size() / 2;
        for (size_t i = 0; i < words; ++i) {
            const auto word = static_cast<uint16_t>(bytes[2 * i] | (bytes[(2 * i) + 1] << 8));
            if ((word & 0x8000) != 0) {
                updateTimestamp<true>(timestampWrapBase + (word & 0x7FFF));
                continue;
            }
            const auto code = static_cast<uint8_t>((word >> 12) & 0x7);
            const auto value = static_cast<uint16_t>(word & 0x0FFF);
            if (code == 7) {
                timestampWrap(value);
                continue;
            }
            onWord(code, value);
        }
    }

    // The special events of both families; false for a code the family handles itself or does not know.
    bool sharedSpecialEvent(const uint16_t code) {
        switch (code) {
        case 0:
            logError("Caught special reserved event!");
            return true;
        case 1:
            logDebug("Timestamp reset event received.");
            timestampWrapBase = 0;
            timestampInit(std::chrono::microseconds(0));
            return true;
        case 2:
            logDebug("External input (falling edge) event received.");
            trigger(TriggerType::EXTERNAL_INPUT_FALLING_EDGE);
            return true;
        case 3:
            logDebug("External input (rising edge) event received.");
            trigger(TriggerType::EXTERNAL_INPUT_RISING_EDGE);
            return true;
        case 4:
            logDebug("External input (pulse) event received.");
            trigger(TriggerType::EXTERNAL_INPUT_PULSE);
            return true;
        case 5:
            logDebug("IMU6 Start event received.");
            imuSample_ = IMU{};
            imuEnabled_ = 0;
            imuState_ = 0;
            return true;
        case 7:
            logDebug("IMU End event received.");
            imuEnd();
            return true;
        case 16:
            logDebug("External generator (falling edge) event received.");
            trigger(TriggerType::EXTERNAL_GENERATOR_FALLING_EDGE);
            return true;
        case 17:
            logDebug("External generator (rising edge) event received.");
            trigger(TriggerType::EXTERNAL_GENERATOR_RISING_EDGE);
            return true;
        default:
            return false;
        }
    }

    void unhandledSpecialEvent(const uint16_t code) {
        logError("Caught special event that can't be handled: {}.", code);
    }

    void trigger(const TriggerType type) { addTrigger(Trigger{currentTimestamp, type}); }

    void timestampWrap(const uint16_t multiplier) {
        logDebug("Timestamp wrap event received with multiplier of {}.", multiplier);
        timestampWrapBase += multiplier * WRAP_STEP;
        updateTimestamp<true>(timestampWrapBase);
    }

    // Counts an event that lies outside the pixel array; downstream modules index arrays with the coordinates.
    void dropEvent(const int32_t x, const int32_t y) {
        const uint64_t dropped = droppedEvents_.fetch_add(1, std::memory_order_relaxed) + 1;
        if (dropLogLimiter_.take()) {
            logDebug("Dropped events outside the {}x{} pixel array: {} so far, the last at x {}, y {}.", eventWidth_,
                     eventHeight_, dropped, x, y);
        }
    }

    // One IMU data byte of the sample being received.
    void imuDataByte(const uint8_t byte) {
        logDebug("IMU Data event ({}) received.", byte);
        if (imuState_ > 13) {
            logError("Got invalid IMU update sequence.");
            if (imuState_ < std::numeric_limits<uint8_t>::max()) {
                ++imuState_;
            }
            return;
        }
        if ((imuState_ & 1) == 0) {
            imuHighByte_ = byte;
            ++imuState_;
            return;
        }
        const auto value = static_cast<int16_t>((imuHighByte_ << 8) | byte);
        switch (imuState_) {
        case 1:
        case 3:
            imuAxis(imuState_ == 1, value, accelerometerScale_, imuSample_.accelerometerX, imuSample_.accelerometerY);
            ++imuState_;
            break;
        case 5:
            imuSample_.accelerometerZ = scaled(axis(value, imuFormat_.flipZ), accelerometerScale_);
            imuState_ = (imuEnabled_ & IMU_TEMPERATURE) != 0 ? 6 : ((imuEnabled_ & IMU_GYROSCOPE) != 0 ? 8 : 14);
            break;
        case 7:
            imuSample_.temperature =
                (static_cast<float>(value) / imuFormat_.temperatureDivisor) + imuFormat_.temperatureOffset;
            imuState_ = (imuEnabled_ & IMU_GYROSCOPE) != 0 ? 8 : 14;
            break;
        case 9:
        case 11:
            imuAxis(imuState_ == 9, value, gyroscopeScale_, imuSample_.gyroscopeX, imuSample_.gyroscopeY);
            ++imuState_;
            break;
        default:
            imuSample_.gyroscopeZ = scaled(axis(value, imuFormat_.flipZ), gyroscopeScale_);
            ++imuState_;
            break;
        }
    }

    // The scale configuration of a sample: `payload` is the whole word's payload (bits 11..0), whose bits 7..5 say
    // which sensors send; the family computes the scales from its own range codes.
    void imuScaleConfiguration(const uint16_t payload, const float accelerometerScale, const float gyroscopeScale) {
        logDebug("IMU Scale Config event ({}) received.", payload);
        accelerometerScale_ = accelerometerScale;
        gyroscopeScale_ = gyroscopeScale;
        imuEnabled_ = static_cast<uint8_t>((payload >> 5) & 7U);
        if ((imuEnabled_ & IMU_ACCELEROMETER) != 0) {
            imuState_ = 0;
        } else if ((imuEnabled_ & IMU_TEMPERATURE) != 0) {
            imuState_ = 6;
        } else if (imuEnabled_ == 0) {
            imuState_ = IMU_COMPLETE;
            logError("IMU Scale Config: no IMU sensors enabled.");
        } else {
            imuState_ = 8;
        }
    }

    // Sum of the timestamp wraps since the last reset.
    int64_t timestampWrapBase = 0;
    const int32_t eventWidth_;
    const int32_t eventHeight_;

private:
    static constexpr uint8_t IMU_TEMPERATURE = 1;
    static constexpr uint8_t IMU_GYROSCOPE = 2;
    static constexpr uint8_t IMU_ACCELEROMETER = 4;
    static constexpr uint8_t IMU_COMPLETE = 14;

    void imuEnd() {
        if (imuState_ != IMU_COMPLETE) {
            logError("IMU End: failed to validate IMU sample count ({}), discarding samples.", imuState_);
            return;
        }
        imuSample_.timestamp = currentTimestamp;
        addImu(imuSample_);
    }

    // The first or second axis of a sensor, which the family's layout makes X or Y.
    void imuAxis(const bool first, const int16_t value, const float scale, float &x, float &y) const {
        const bool isX = first != imuFormat_.firstAxisY;
        (isX ? x : y) = scaled(axis(value, isX ? imuFormat_.flipX : imuFormat_.flipY), scale);
    }

    // -32768 has no negation in 16 bits; it becomes the largest value.
    static int32_t axis(const int16_t value, const bool flip) noexcept {
        if (!flip) {
            return value;
        }
        return value == std::numeric_limits<int16_t>::min() ? std::numeric_limits<int16_t>::max() : -value;
    }

    // Before any scale configuration a value has no unit: 0 rather than a division by 0.
    static float scaled(const int32_t value, const float scale) noexcept {
        return scale == 0.0F ? 0.0F : static_cast<float>(value) / scale;
    }

    const ImuFormat imuFormat_;
    std::atomic<uint64_t> droppedEvents_{0};
    RateLimiter dropLogLimiter_{0.001F, 1.0F};

    // IMU sample being assembled.
    uint8_t imuEnabled_ = 0;
    uint8_t imuState_ = 0;
    uint8_t imuHighByte_ = 0;
    float accelerometerScale_ = 0.0F;
    float gyroscopeScale_ = 0.0F;
    IMU imuSample_;
};

} // namespace ek::io::camera::parser
