/*
 * Holds the sensor settings as a plain record and decides whether a given set may be applied.
 * Orlith::applyConfiguration hands the record to isValid together with a string stream before its
 * first register write, and turns a false result into std::invalid_argument carrying the stream's
 * text. The helpers in detail share that one stream. The order of the tests matters, because later
 * ones rely on earlier ones: the frame rate is bounded before the frame period is divided from it.
 * The main clock plays no part here; applyConfiguration checks the cycle count derived from it
 * separately.
 */
#pragma once
// Everything about the sensor's operation that the camera may change while it runs, in one plain record, and its
// validation: `isValid` stops at the first failing test and writes why, so the text can become the error of the
// caller that was about to apply the record.

#include <fmt/ostream.h>

#include <array>
#include <bitset>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <ostream>
#include <string_view>
#include <vector>

namespace orlith_control {

// The processing mode of a frame.
enum class PeMode : int32_t {
    // The numbers matter: applyConfiguration casts the enumerator straight into the mode fields of
    // METHOD and I_FRAME.
    idle = 0,
    raw = 1,
    polarity_event = 2,
    difference_event = 3,
    intensity_event = 4,
    CSI_2_RAW8 = 5,
    wavelet = 6,
    wavelet_motion = 7,
};

// The text also becomes part of the reasons isValid writes. idle, like a value that names no
// enumerator, leaves the switch and prints "Unknown".
inline std::ostream &operator<<(std::ostream &out, PeMode mode) {
    switch (mode) {
    case PeMode::raw:
        return out << "raw";
    case PeMode::polarity_event:
        return out << "polarity_event";
    case PeMode::difference_event:
        return out << "difference_event";
    case PeMode::intensity_event:
        return out << "intensity_event";
    case PeMode::CSI_2_RAW8:
        return out << "CSI_2_RAW8";
    case PeMode::wavelet:
        return out << "wavelet";
    case PeMode::wavelet_motion:
        return out << "wavelet_motion";
    case PeMode::idle:
        break;
    }
    return out << "Unknown";
}

// A rectangle of 8 x 8-pixel macroblocks, bounds inclusive: rows 0..59, columns 0..79.
struct Roi {
    // Since bounds are inclusive, rowStart 2 with rowEnd 2 selects one row of blocks, pixel rows
    // 16 to 23.
    int32_t rowStart;
    int32_t rowEnd;
    int32_t columnStart;
    int32_t columnEnd;

    friend bool operator==(const Roi &, const Roi &) = default;
};

// The event threshold for the 8-bit values lowerBound..upperBound.
struct EventThresholdInterval {
    // An interval's position in the vector is its slot number in programEventThreshold. Only the
    // last interval's upperBound is programmed, and only to fill unused slots.
    int32_t lowerBound;
    int32_t upperBound;
    int32_t threshold;
};

// Wavelet threshold coefficients 0 to 6, each 0..63.
struct ThresholdCoefficients {
    std::array<int32_t, 7> coefficients;
};

// A plain aggregate that checks nothing itself. A value-initialised record is not yet applicable:
// its fps of 0 fails the lower limit of 0.1.
struct OrlithConfiguration {
    int32_t methodSelect;
    Roi iFrameRoi;
    Roi pFrameRoi;
    PeMode iFrameMode;
    PeMode pFrameMode;
    int32_t pToIRatio;
    int32_t methodParameter;
    std::vector<EventThresholdInterval> eventThresholds;
    ThresholdCoefficients iFrameCoefficients;
    ThresholdCoefficients pFrameCoefficients;
    double fps;
    std::chrono::microseconds exposure;
    int32_t startRow;
    int32_t dataMuxSelect0;
    int32_t dataMuxSelect1;
    int32_t evenBias;
    int32_t oddBias;
    int32_t mipiDataType;
    int32_t mipiVirtualChannel;
    int32_t virtualFrameSize;
    // globalTiming negates ulpsexit and sysclken and converts them to nanoseconds, as it does with
    // the exposure, so they count back from time 0 of the waveform.
    std::chrono::microseconds ulpsexit;
    std::chrono::microseconds sysclken;
};

inline constexpr std::chrono::microseconds ORLITH_MIN_EXPOSURE{5};

namespace detail {

// Compared as unsigned, so a negative value fails the range that starts at 0.
inline bool isInRange(int32_t value, uint32_t largest) {
    // For example, -1 converts to 4294967295 and exceeds every limit used here.
    return static_cast<uint32_t>(value) <= largest;
}

// Writes to `reason` only on failure, so a passing field leaves the caller's text untouched. The
// lower limit is fixed at 0.
inline bool isValidField(std::string_view name, int32_t value, uint32_t largest, std::ostream &reason) {
    if (isInRange(value, largest)) {
        return true;
    }
    reason << "Invalid " << name << ": " << value << " - must be in the range [0, " << largest << "]\n";
    return false;
}

inline bool isValidPToIFrameRatio(int value, std::ostream &reason) {
    return isValidField("P to I frame ratio", value, 1023, reason);
}
inline bool isValidStartRow(int value, std::ostream &reason) {
    return isValidField("Start row", value, 7, reason);
}
inline bool isValidEvenBiasValue(int value, std::ostream &reason) {
    return isValidField("Even bias value", value, 63, reason);
}
inline bool isValidOddBiasValue(int value, std::ostream &reason) {
    return isValidField("Odd bias value", value, 63, reason);
}
inline bool isValidMipiDataType(int value, std::ostream &reason) {
    return isValidField("MIPI data type", value, 63, reason);
}
inline bool isValidMipiVirtualChannelId(int value, std::ostream &reason) {
    return isValidField("MIPI virtual channel ID", value, 3, reason);
}

// Gives no reason itself; isValid writes one line for both rectangles. Equal start and end pass,
// as they select a single row or column of blocks.
inline bool isValidRoi(const Roi &roi) {
    return isInRange(roi.rowStart, 59) && isInRange(roi.rowEnd, 59) && isInRange(roi.columnStart, 79) &&
           isInRange(roi.columnEnd, 79) && roi.rowEnd >= roi.rowStart && roi.columnEnd >= roi.columnStart;
}

// The map must cover every 8-bit value exactly once; a gap fails without a reason.
inline bool isValidEventThresholds(const std::vector<EventThresholdInterval> &intervals, std::ostream &reason) {
    // The sensor has 32 slots, and programEventThreshold would silently leave out any interval
    // beyond them.
    if (intervals.size() > 32) {
        reason << "Event threshold interval map exceeds maximum number of entries\n";
        return false;
    }
    if (intervals.empty()) {
        reason << "Event threshold interval map is empty\n";
        return false;
    }
    // One bit per 8-bit value, set once an interval has claimed it.
    std::bitset<256> covered;
    for (const EventThresholdInterval &interval : intervals) {
        // A reversed interval covers nothing, yet its bounds would still be programmed into a slot.
        if (interval.upperBound < interval.lowerBound) {
            reason << "Event threshold interval map contains invalid interval boundaries\n";
            return false;
        }
        // A huge interval costs little, because the loop returns at the first value outside
        // 0..255: 0..1000000 stops at 256.
        for (int64_t value = interval.lowerBound; value <= interval.upperBound; ++value) {
            // The range is tested before the bit, since std::bitset::test throws for a position of
            // 256 or more.
            if (value >= 0 && value <= 255 && covered.test(static_cast<std::size_t>(value))) {
                reason << "Event threshold interval map contains duplicate or overlapping intervals\n";
                return false;
            }
            if (value < 0 || value > 255) {
                reason << "Event threshold interval map contains invalid interval boundaries\n";
                return false;
            }
            // Reversed intervals were refused above, so the loop body runs at least once per
            // interval and no threshold goes unchecked.
            if (!isInRange(interval.threshold, 255)) {
                reason << "Event threshold interval map contains invalid threshold values\n";
                return false;
            }
            covered.set(static_cast<std::size_t>(value));
        }
    }
    // Intervals 0..99 and 100..255 set all 256 bits and pass; 0..99 and 101..255 leave bit 100
    // clear.
    return covered.all();
}

} // namespace detail

// One line per coefficient outside 0..63.
inline bool isValid(const ThresholdCoefficients &coefficients, std::ostream &reason) {
    bool valid = true;
    // Visits all seven indices without stopping at a failure. The messages are identical, so the
    // order does not show in the text.
    for (const std::size_t index : {6, 5, 4, 3, 2, 0, 1}) {
        if (!detail::isInRange(coefficients.coefficients[index], 63)) {
            reason << "Threshold coefficients are limited to the interval [0, 63]\n";
            valid = false;
        }
    }
    return valid;
}

inline bool isValid(const OrlithConfiguration &configuration, std::ostream &reason) {
    const auto &c = configuration;
    if ((c.iFrameMode == PeMode::CSI_2_RAW8) != (c.pFrameMode == PeMode::CSI_2_RAW8)) {
        reason << PeMode::CSI_2_RAW8
               << " mode cannot work in conjunction with other modes - to use it, both I and P frame modes must be set "
                  "to "
               << PeMode::CSI_2_RAW8 << "\n";
        return false;
    }
    if (c.iFrameMode == PeMode::CSI_2_RAW8 && c.iFrameRoi != c.pFrameRoi) {
        reason << "ROI for both I and P frames must be equal in " << PeMode::CSI_2_RAW8 << " mode\n";
        return false;
    }
    // Written so that a frame rate that is not a number fails too.
    if (!(c.fps >= 0.1)) {
        reason << "Frame rate must be >= " << 0.1 << "\n";
        return false;
    }
    // Positive infinity passes the lower limit and is stopped here.
    if (c.fps > 1000) {
        reason << "Frame rate must be <= " << 1000 << "\n";
        return false;
    }
    if (c.exposure < ORLITH_MIN_EXPOSURE) {
        reason << "Exposure must be >= " << ORLITH_MIN_EXPOSURE.count() << "us\n";
        return false;
    }
    // In microseconds; the limits on fps keep it between about 1000 and 10000000 and rule out a
    // division by zero.
    const double framePeriod = 1.0 / c.fps * 1000000;
    // The exposure must leave at least 1 us of the frame free: at 1000 fps the period is 1000 us,
    // so 999 passes and 1000 fails.
    if (static_cast<double>(c.exposure.count()) + 1 > framePeriod) {
        reason << "Exposure is too long for the selected frame rate\n";
        return false;
    }
    if (static_cast<double>(c.ulpsexit.count()) > framePeriod) {
        reason << "ulpsexit is too long for the selected frame rate\n";
        return false;
    }
    if (static_cast<double>(c.sysclken.count()) > framePeriod) {
        reason << "sysclken is too long for the selected frame rate\n";
        return false;
    }
    // Evaluation stops at the first bad field, so only that one is reported.
    if (!detail::isValidPToIFrameRatio(c.pToIRatio, reason) || !detail::isValidStartRow(c.startRow, reason) ||
        !detail::isValidEvenBiasValue(c.evenBias, reason) || !detail::isValidOddBiasValue(c.oddBias, reason) ||
        !detail::isValidMipiDataType(c.mipiDataType, reason) ||
        !detail::isValidMipiVirtualChannelId(c.mipiVirtualChannel, reason)) {
        return false;
    }
    // Compared directly because isValidField can only express ranges that start at 0.
    if (c.virtualFrameSize < 12 || c.virtualFrameSize > 8192) {
        reason << "Invalid virtual frame size: " << c.virtualFrameSize << " - accepted size range: [" << 12 << ", "
               << 8192 << "]\n";
        return false;
    }
    if (c.virtualFrameSize % 4 != 0) {
        reason << "Invalid virtual frame size: " << c.virtualFrameSize
               << " - size must currently be a multiple of 4 bytes\n";
        return false;
    }
    if (!detail::isValidRoi(c.iFrameRoi) || !detail::isValidRoi(c.pFrameRoi)) {
        reason << "Invalid ROI\n";
        return false;
    }
    if (!detail::isValidEventThresholds(c.eventThresholds, reason)) {
        return false;
    }
    return isValid(c.iFrameCoefficients, reason) && isValid(c.pFrameCoefficients, reason);
}

} // namespace orlith_control

// Formats through the stream operator, so width, fill and alignment apply to the text.
template <>
struct fmt::formatter<orlith_control::PeMode> : fmt::ostream_formatter {};
