// Validation of sensor configurations: the order of the tests and the exact reasons, one table of changes to the
// default configuration; the texts of the processing modes.

#include <orlith_control/orlith_configuration.hpp>

#include "default_configuration.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <sstream>
#include <string>
#include <vector>

namespace {

using namespace std::chrono_literals;
using namespace orlith_control;

// Runs each row on a fresh default configuration and compares both the verdict and the full text.
// Where a row breaks several rules, the expected text shows which test comes first.
TEST(OrlithConfigurationTest, ValidationReasons) {
    struct Case {
        std::string name;
        // Applied to the default configuration just before validation, so a row states just its
        // difference from a valid one.
        std::function<void(OrlithConfiguration &)> change;
        bool valid;
        // Compared as a whole, line ends included, so an extra reason from a later test would also
        // fail the row.
        std::string reason;
    };
    const std::string mixed = "CSI_2_RAW8 mode cannot work in conjunction with other modes - to use it, both I and P "
                              "frame modes must be set to CSI_2_RAW8\n";
    const std::string frameSizeRange = " - accepted size range: [12, 8192]\n";
    // Builds a change that swaps in a whole interval map. The inner lambda captures the vector by
    // value because it runs in the loop below, long after the argument is gone.
    const auto map = [](std::vector<EventThresholdInterval> intervals) {
        return [intervals](OrlithConfiguration &c) { c.eventThresholds = intervals; };
    };
    // Limits come in pairs, just inside and just outside. At 30 fps a frame is 33333us and the
    // exposure must stay below it, so 33332 passes and 33333 fails, while ulpsexit and sysclken
    // may fill a whole frame. The 1000 fps row also shortens the exposure, since the default
    // 10000us would exceed its 1000us frame. Not-a-number is refused by the lower frame rate test.
    // 8196 is a multiple of 4, so it fails by range alone; 6146 is in range and fails by its
    // remainder of 2.
    const Case cases[] = {
        {"default", [](auto &) {}, true, ""},
        {"both raw with equal regions", [](auto &c) { c.iFrameMode = c.pFrameMode = PeMode::CSI_2_RAW8; }, true, ""},
        {"both raw with other column ends",
         [](auto &c) {
             c.iFrameMode = c.pFrameMode = PeMode::CSI_2_RAW8;
             // The default end is 79, so one differing column is enough to break the equality that
             // raw mode demands.
             c.pFrameRoi.columnEnd = 78;
         },
         false, "ROI for both I and P frames must be equal in CSI_2_RAW8 mode\n"},
        {"raw P frames with wavelet I frames, all else wrong too",
         [](auto &c) {
             c.pFrameMode = PeMode::CSI_2_RAW8;
             // This and the next two changes are wrong as well, yet just the mode reason is
             // expected: the mode test runs first and ends the validation.
             c.fps = 0;
             c.pToIRatio = -1;
             c.eventThresholds.clear();
         },
         false, mixed},
        {"raw I frames alone", [](auto &c) { c.iFrameMode = PeMode::CSI_2_RAW8; }, false, mixed},
        {"fps 0.1", [](auto &c) { c.fps = 0.1; }, true, ""},
        {"fps 1000", [](auto &c) { c.fps = 1000, c.exposure = 999us; }, true, ""},
        {"fps 0.09", [](auto &c) { c.fps = 0.09; }, false, "Frame rate must be >= 0.1\n"},
        {"fps 1000.5", [](auto &c) { c.fps = 1000.5; }, false, "Frame rate must be <= 1000\n"},
        {"fps not a number", [](auto &c) { c.fps = std::nan(""); }, false, "Frame rate must be >= 0.1\n"},
        {"exposure 33332", [](auto &c) { c.exposure = 33332us; }, true, ""},
        {"exposure 33333", [](auto &c) { c.exposure = 33333us; }, false,
         "Exposure is too long for the selected frame rate\n"},
        {"exposure 4", [](auto &c) { c.exposure = 4us; }, false, "Exposure must be >= 5us\n"},
        {"exposure 5", [](auto &c) { c.exposure = 5us; }, true, ""},
        {"ulpsexit a whole frame", [](auto &c) { c.fps = 1, c.ulpsexit = 1000000us; }, true, ""},
        {"ulpsexit over a frame", [](auto &c) { c.fps = 1, c.ulpsexit = 1000001us; }, false,
         "ulpsexit is too long for the selected frame rate\n"},
        {"sysclken a whole frame", [](auto &c) { c.fps = 1, c.sysclken = 1000000us; }, true, ""},
        {"sysclken over a frame", [](auto &c) { c.fps = 1, c.sysclken = 1000001us; }, false,
         "sysclken is too long for the selected frame rate\n"},
        {"pToIRatio -1", [](auto &c) { c.pToIRatio = -1; }, false,
         "Invalid P to I frame ratio: -1 - must be in the range [0, 1023]\n"},
        {"pToIRatio 1023", [](auto &c) { c.pToIRatio = 1023; }, true, ""},
        {"startRow 8 after pToIRatio", [](auto &c) { c.startRow = 8, c.mipiVirtualChannel = 4; }, false,
         "Invalid Start row: 8 - must be in the range [0, 7]\n"},
        {"evenBias 64", [](auto &c) { c.evenBias = 64; }, false,
         "Invalid Even bias value: 64 - must be in the range [0, 63]\n"},
        {"oddBias -5", [](auto &c) { c.oddBias = -5; }, false,
         "Invalid Odd bias value: -5 - must be in the range [0, 63]\n"},
        {"mipiDataType 64", [](auto &c) { c.mipiDataType = 64; }, false,
         "Invalid MIPI data type: 64 - must be in the range [0, 63]\n"},
        {"mipiVirtualChannel 4", [](auto &c) { c.mipiVirtualChannel = 4; }, false,
         "Invalid MIPI virtual channel ID: 4 - must be in the range [0, 3]\n"},
        {"virtual frame 8192", [](auto &c) { c.virtualFrameSize = 8192; }, true, ""},
        {"virtual frame 8196", [](auto &c) { c.virtualFrameSize = 8196; }, false,
         "Invalid virtual frame size: 8196" + frameSizeRange},
        {"virtual frame 8", [](auto &c) { c.virtualFrameSize = 8; }, false,
         "Invalid virtual frame size: 8" + frameSizeRange},
        {"virtual frame 6146", [](auto &c) { c.virtualFrameSize = 6146; }, false,
         "Invalid virtual frame size: 6146 - size must currently be a multiple of 4 bytes\n"},
        {"rows 10 to 9", [](auto &c) { c.iFrameRoi.rowStart = 10, c.iFrameRoi.rowEnd = 9; }, false, "Invalid ROI\n"},
        {"P column 80", [](auto &c) { c.pFrameRoi.columnEnd = 80; }, false, "Invalid ROI\n"},
        {"negative row", [](auto &c) { c.pFrameRoi.rowStart = -1; }, false, "Invalid ROI\n"},
        {"one macroblock",
         [](auto &c) {
             // Start equals end in both directions. Bounds are inclusive, so this is a region of
             // one macroblock in the last row and column, not an empty one.
             c.iFrameRoi = {59, 59, 79, 79};
         },
         true, ""},
        {"map 0-255", map({{0, 255, 10}}), true, ""},
        {"map 0-127, 128-255", map({{0, 127, 20}, {128, 255, 30}}), true, ""},
        {"map 0-128, 128-255", map({{0, 128, 20}, {128, 255, 30}}), false,
         "Event threshold interval map contains duplicate or overlapping intervals\n"},
        {"map 0-127, 129-255", map({{0, 127, 20}, {129, 255, 30}}), false, ""},
        {"map 0-256", map({{0, 256, 20}}), false,
         "Event threshold interval map contains invalid interval boundaries\n"},
        {"map threshold 256", map({{0, 255, 256}}), false,
         "Event threshold interval map contains invalid threshold values\n"},
        {"map empty", map({}), false, "Event threshold interval map is empty\n"},
        {"map of 33", map(std::vector<EventThresholdInterval>(33, {0, 255, 300})), false,
         "Event threshold interval map exceeds maximum number of entries\n"},
        {"map of 32", map([] {
             // The largest map allowed, one interval for each of the 32 slots in the sensor's
             // threshold registers. The row of 33 above also has overlaps and thresholds of 300,
             // but the count is tested first and is the sole reason given.
             std::vector<EventThresholdInterval> intervals;
             for (int k = 0; k < 32; ++k) {
                 // Covers 0 to 255 in steps of eight: k = 0 gives 0 to 7, and k = 31 gives 248 to
                 // 255.
                 intervals.push_back({8 * k, 8 * k + 7, k});
             }
             return intervals;
         }()),
         true, ""},
        {"reversed interval", map({{0, 255, 10}, {300, 299, 5}}), false,
         "Event threshold interval map contains invalid interval boundaries\n"},
        {"coefficients",
         [](auto &c) {
             // Both coefficient sets are tested even when the first fails, so the reason appears
             // twice. It comes once per set, not per value: the two 64s here add a single line.
             c.iFrameCoefficients = {{64, 0, 0, 0, 0, 0, 64}};
             c.pFrameCoefficients = {{-1, 0, 0, 0, 0, 0, 0}};
         },
         false,
         "Threshold coefficients are limited to the interval [0, 63]\n"
         "Threshold coefficients are limited to the interval [0, 63]\n"},
        {"P coefficients", [](auto &c) { c.pFrameCoefficients.coefficients[1] = 64; }, false,
         "Threshold coefficients are limited to the interval [0, 63]\n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // Created inside the loop so that no change leaks into the next row.
        auto configuration = ek::test::defaultOrlithConfiguration();
        c.change(configuration);
        std::ostringstream reason;
        EXPECT_EQ(isValid(configuration, reason), c.valid);
        EXPECT_EQ(reason.str(), c.reason);
    }
}

// Calls the range tests directly, without the rest of the validation. They share one message form,
// so the table needs just the upper limit and the field name; the lower limit is 0 throughout.
TEST(OrlithConfigurationTest, FieldTestsNameTheirFields) {
    struct Case {
        bool (*test)(int, std::ostream &);
        int largest;
        std::string name;
    };
    const Case cases[] = {
        {detail::isValidPToIFrameRatio, 1023, "P to I frame ratio"},
        {detail::isValidStartRow, 7, "Start row"},
        {detail::isValidEvenBiasValue, 63, "Even bias value"},
        {detail::isValidOddBiasValue, 63, "Odd bias value"},
        {detail::isValidMipiDataType, 63, "MIPI data type"},
        {detail::isValidMipiVirtualChannelId, 3, "MIPI virtual channel ID"},
    };
    for (const auto &c : cases) {
        std::ostringstream reason;
        // Both ends of the range are valid and must leave the stream untouched.
        EXPECT_TRUE(c.test(0, reason) && c.test(c.largest, reason));
        EXPECT_EQ(reason.str(), "");
        EXPECT_FALSE(c.test(c.largest + 1, reason));
        // The smallest int checks the lower side at its extreme, and its digits must appear
        // unchanged in the text.
        EXPECT_FALSE(c.test(std::numeric_limits<int>::min(), reason));
        // The tests append to the stream, so the two refusals stand one after the other. For the
        // start row the first reads "Invalid Start row: 8 - must be in the range [0, 7]".
        EXPECT_EQ(reason.str(),
                  fmt::format("Invalid {0}: {1} - must be in the range [0, {2}]\nInvalid {0}: {3} - must be "
                              "in the range [0, {2}]\n",
                              c.name, c.largest + 1, c.largest, std::numeric_limits<int>::min()));
    }
}

// Covers the stream operator and the fmt formatter, which must agree on the names.
TEST(OrlithConfigurationTest, ModeTexts) {
    // The index is the numeric mode: 1 is raw and 7 is wavelet_motion. 0 and 8 lie just outside
    // the named values and give the fallback text.
    const std::vector<std::string> texts{"Unknown",         "raw",        "polarity_event", "difference_event",
                                         "intensity_event", "CSI_2_RAW8", "wavelet",        "wavelet_motion",
                                         "Unknown"};
    for (int value = 0; value < 9; ++value) {
        std::ostringstream out;
        out << static_cast<PeMode>(value);
        EXPECT_EQ(out.str(), texts[static_cast<std::size_t>(value)]);
    }
    EXPECT_EQ(fmt::format("{}", static_cast<PeMode>(-1)), "Unknown");
    // The formatter accepts the usual string options: alignment, a fill character, and a width
    // taken from an argument. CSI_2_RAW8 has ten characters, so width 12 leaves one space on each
    // side.
    EXPECT_EQ(fmt::format("[{:>9}|{:*<9}|{:^{}}]", PeMode::raw, PeMode::wavelet, PeMode::CSI_2_RAW8, 12),
              "[      raw|wavelet**| CSI_2_RAW8 ]");
}

} // namespace
