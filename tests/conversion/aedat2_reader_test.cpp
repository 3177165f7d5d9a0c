// The AEDAT 2 reader inside the converter: what the header lines decide (time offset and IMU scales by their
// quality, the camera; numbers too large named with their line), the data probe when the header does not name the
// camera, timestamps going back, wrapping and saturating, frames rebuilt from reset and signal reads (also across
// batches), IMU samples cut by word count, batches of at least 10 ms (or of a bounded number of records) of which the
// last one reaches the outputs too, and floods of one warning counted instead of logged line by line.

#include "converter_fixture.hpp"

#include "ek-sdk/quoted_path.hpp"

#include <gtest/gtest.h>
#include <opencv2/core.hpp>

#include <chrono>
#include <cstdint>
#include <limits>
#include <string>
#include <utility>
#include <vector>

namespace {

using ek::logLevel;
using ek::test::ConverterTest;
using ek::test::LegacyRecording;

// An AEDAT 2 header naming the chip, then the given lines.
LegacyRecording header(const std::string &chip, std::initializer_list<std::string_view> lines = {}) {
    LegacyRecording file;
    file.line("#!AER-DAT2.0");
    if (!chip.empty()) {
        file.line("# AEChip: eu.seebetter.ek." + chip);
    }
    for (const std::string_view text : lines) {
        file.line(text);
    }
    return file;
}

constexpr const char *START_AT_ZERO = "# DataStartTime: System.currentTimeMillis() 0";

TEST_F(ConverterTest, TimeOffsetByQuality) {
    struct Case {
        const char *name;
        std::vector<std::string_view> lines;
        int64_t offset;
    };
    const std::vector<Case> cases{
        {"no time line", {}, -1},
        {"creation time", {"# Creation time: System.currentTimeMillis() 1000"}, 1'000'000},
        {"data start after creation",
         {"# Creation time: System.currentTimeMillis() 1000", "# DataStartTime: System.currentTimeMillis() 2000"},
         2'000'000},
        {"creation after data start",
         {"# DataStartTime: System.currentTimeMillis() 2000", "# Creation time: System.currentTimeMillis() 1000"},
         2'000'000},
        {"last data start",
         {"# DataStartTime: System.currentTimeMillis() 2000", "#DataStartTime: x", START_AT_ZERO},
         0},
    };
    for (const Case &test : cases) {
        SCOPED_TRACE(test.name);
        LegacyRecording file = header("TARIN346");
        for (const std::string_view text : test.lines) {
            file.line(text);
        }
        file.record(LegacyRecording::tarinEvent(1, 1, true), 10);
        const auto module = convert(write(file));
        ASSERT_TRUE(started);
        // TARIN 346: x mirrored, rows counted from the top.
        EXPECT_EQ(events(*module), (std::vector<ek::Event>{{10 + test.offset, 344, 258, true}}));
    }

    // A header number too large fails the start, with an error that names its line.
    for (const char *line : {"# Creation time: System.currentTimeMillis() 99999999999999999999",
                             // Fits as milliseconds, not as microseconds.
                             "# DataStartTime: System.currentTimeMillis() 9223372036854776",
                             R"(# <entry key="ImuGyroScale" value="GyroFullScaleDegPerSec99999999999"/>)"}) {
        SCOPED_TRACE(line);
        const auto path = write(header("TARIN346", {line}));
        const auto module = convert(path);
        EXPECT_FALSE(started);
        EXPECT_TRUE(module->contains(logLevel::ERROR, "Header line 3 of " + ek::quotedPath(path) +
                                                          " holds a number too large for its value: \"" + line +
                                                          "\"; the file is not converted."));
        EXPECT_FALSE(module->contains(logLevel::ERROR, "std::out_of_range"));
    }
}

TEST_F(ConverterTest, TimesSaturate) {
    // The largest start time that fits, and timestamps that take the sum beyond 64 bits.
    LegacyRecording file = header("QUARL128", {"# DataStartTime: System.currentTimeMillis() 9223372036854775"});
    file.record(LegacyRecording::quarlEvent(1, 1, true), 100);
    file.record(LegacyRecording::quarlEvent(2, 2, true), 1000);
    file.record(LegacyRecording::quarlEvent(3, 3, true), 4'000'000'000U);
    const auto module = convert(write(file));
    ASSERT_TRUE(started);
    constexpr int64_t LARGEST = std::numeric_limits<int64_t>::max();
    EXPECT_EQ(events(*module),
              (std::vector<ek::Event>{
                  {9'223'372'036'854'775'100, 1, 126, true}, {LARGEST, 2, 125, true}, {LARGEST, 3, 124, true}}));
}

TEST_F(ConverterTest, ImuScalesByQuality) {
    struct Case {
        const char *name;
        std::vector<std::string_view> lines;
        float accelerometerX;
        float gyroscopeX;
    };
    const std::string_view global = R"(# <entry key="ImuAccelScale" value="ImuAccelScaleG4"/>)";
    const std::string_view chip = R"(#   <entry key="TARIN346.IMU.AccelScale" value="ImuAccelScaleG16"/>)";
    const std::string_view otherChip = R"(# <entry key="TARIN240.IMU.AccelScale" value="ImuAccelScaleG16"/>)";
    const std::string_view gyro = R"(# <entry key="ImuGyroScale" value="GyroFullScaleDegPerSec2000"/>)";
    const std::vector<Case> cases{
        {"defaults", {}, 2.0F, 500.0F},
        {"global", {global, gyro}, 1.0F, 1000.0F},
        {"chip-specific, then global", {chip, global}, 4.0F, 500.0F},
        {"global, then chip-specific", {global, chip}, 4.0F, 500.0F},
        {"another chip", {otherChip}, 2.0F, 500.0F},
    };
    for (const Case &test : cases) {
        SCOPED_TRACE(test.name);
        LegacyRecording file = header("TARIN346", {START_AT_ZERO});
        for (const std::string_view text : test.lines) {
            file.line(text);
        }
        // One sample of seven words; then a seventh word alone, which stays pending.
        const int16_t values[] = {8192, 0, -4096, 340, 16384, 0, 0};
        for (uint32_t quantity = 0; quantity < 7; quantity++) {
            file.record(LegacyRecording::tarinImu(quantity, values[quantity]), 100 + quantity);
        }
        for (uint32_t word = 0; word < 6; word++) {
            file.record(LegacyRecording::tarinImu(0, 1), 200 + word);
        }
        const auto module = convert(write(file));
        ASSERT_TRUE(started);
        const std::vector<ek::IMU> samples = imu(*module);
        ASSERT_EQ(samples.size(), 1U);
        EXPECT_EQ(samples[0].timestamp, 106);
        EXPECT_FLOAT_EQ(samples[0].accelerometerX, test.accelerometerX);
        EXPECT_FLOAT_EQ(samples[0].accelerometerZ, -test.accelerometerX / 2);
        EXPECT_FLOAT_EQ(samples[0].temperature, 36.0F);
        EXPECT_FLOAT_EQ(samples[0].gyroscopeX, test.gyroscopeX);
    }
}

TEST_F(ConverterTest, DataProbe) {
    // TARIN data whose largest x is 300: a TARIN 346, whatever the header's time line said.
    LegacyRecording tarin;
    tarin.line("#!AER-DAT2.0").line("# Creation time: System.currentTimeMillis() 1000");
    tarin.record(LegacyRecording::tarinEvent(300, 5, true), 50);
    tarin.record(LegacyRecording::tarinEvent(10, 6, false), 60);
    auto module = open(write(tarin, "tarin.aedat"));
    ASSERT_TRUE(started);
    EXPECT_EQ(info(*module, "events", "source"), "TARIN");
    EXPECT_EQ(size(*module, "events", "sizeX"), 346);
    EXPECT_TRUE(module->contains(logLevel::INFO, "Data seems to come from a TARIN 346"));
    ASSERT_TRUE(runToEnd(*module));
    EXPECT_EQ(events(*module), (std::vector<ek::Event>{{50, 45, 254, true}, {60, 335, 253, false}}));

    // Fewer than 8 bytes: QUARL, with nothing to convert.
    LegacyRecording shortData;
    shortData.line("#!AER-DAT2.0").append("\x01\x02\x03\x04\x05");
    module = open(write(shortData, "short.aedat"));
    ASSERT_TRUE(started);
    EXPECT_EQ(info(*module, "events", "source"), "QUARL");
    EXPECT_EQ(size(*module, "events", "sizeY"), 128);
    ASSERT_TRUE(runToEnd(*module));
    EXPECT_TRUE(module->committedPackets("events").empty());
    EXPECT_EQ(module->node().get<ek::Config::LONG>("processedSize"), static_cast<int64_t>(shortData.size()));

    // Words whose x no camera has, that are no AEDAT 1 records either.
    LegacyRecording unknown;
    unknown.line("#!AER-DAT2.0");
    unknown.record(0x7FFFFFFFU, 1).record(0x7FFFFFFFU, 2);
    module = open(write(unknown, "unknown.aedat"));
    EXPECT_FALSE(started);
    EXPECT_TRUE(module->contains(logLevel::ERROR, "Could not figure out data type. Maybe this is not aedat data?"));
    EXPECT_TRUE(module->contains(logLevel::ERROR, "Could not determine parse parameters"));

    // The chip line decides before any probe; a cochlea is refused.
    module = open(write(header("COCHLEAAMS1C"), "cochlea.aedat"));
    EXPECT_FALSE(started);
    EXPECT_TRUE(module->contains(logLevel::ERROR, "Cochlea chip is not supported"));
}

TEST_F(ConverterTest, TimestampsGoingBackAndWrapping) {
    LegacyRecording file = header("QUARL128", {START_AT_ZERO});
    file.record(LegacyRecording::quarlEvent(1, 1, true), 1000);
    file.record(LegacyRecording::quarlEvent(2, 2, true), 999);
    file.record(LegacyRecording::quarlEvent(3, 3, true), 4'294'967'000U);
    file.record(LegacyRecording::quarlEvent(4, 4, false), 100);
    file.record(LegacyRecording::quarlTrigger(true), 200);
    file.record(LegacyRecording::quarlTrigger(false), 300);
    const auto module = convert(write(file));
    ASSERT_TRUE(started);
    const int64_t wrapped = int64_t{1} << 32;
    EXPECT_EQ(
        events(*module),
        (std::vector<ek::Event>{{1000, 1, 126, true}, {4'294'967'000, 3, 124, true}, {wrapped + 100, 4, 123, false}}));
    EXPECT_EQ(triggers(*module),
              (std::vector<ek::Trigger>{{wrapped + 200, ek::TriggerType::EXTERNAL_INPUT_RISING_EDGE},
                                        {wrapped + 300, ek::TriggerType::EXTERNAL_GENERATOR_FALLING_EDGE}}));
    EXPECT_EQ(module->messages(logLevel::WARNING),
              (std::vector<std::string>{"Non-monotonic timestamp encountered: -1 µs. 1 invalid timestamps so far."}));
}

TEST_F(ConverterTest, FramesFromResetAndSignalReads) {
    // TARIN 128: rows mirrored, x as read; the signal read of (0, 127) completes a frame.
    LegacyRecording file = header("TARIN128", {START_AT_ZERO});
    file.record(LegacyRecording::tarinAps(0, 1, 0, 200), 100);
    file.record(LegacyRecording::tarinAps(0, 2, 0, 900), 100);
    file.record(LegacyRecording::tarinAps(0, 3, 0, 300), 100);
    file.record(LegacyRecording::tarinAps(1, 1, 0, 500), 600);
    file.record(LegacyRecording::tarinAps(1, 2, 0, 100), 601);
    file.record(LegacyRecording::tarinAps(2, 5, 5, 100), 601);
    file.record(LegacyRecording::tarinAps(1, 3, 0, 900), 602);
    file.record(LegacyRecording::tarinAps(1, 0, 0, 0), 603);
    auto module = convert(write(file));
    ASSERT_TRUE(started);
    auto frames = ConverterTest::frames(*module);
    ASSERT_EQ(frames.size(), 1U);
    EXPECT_EQ(frames[0]->timestamp, 100);
    EXPECT_EQ(frames[0]->exposure, 500);
    cv::Mat expected = cv::Mat::zeros(128, 128, CV_8UC1);
    expected.at<uint8_t>(127, 0) = 255;
    expected.at<uint8_t>(127, 1) = 255;
    expected.at<uint8_t>(127, 2) = 200;
    expected.at<uint8_t>(127, 3) = 0;
    ASSERT_EQ(frames[0]->image.type(), CV_8UC1);
    EXPECT_EQ(cv::norm(frames[0]->image, expected, cv::NORM_INF), 0);
    EXPECT_EQ(module->messages(logLevel::WARNING),
              (std::vector<std::string>{"Corrupted frame encountered. 16381 reset and 16380 signal events missing."}));

    // A colour camera: demosaiced into three channels.
    LegacyRecording colour = header("TARIN346RGB", {START_AT_ZERO});
    colour.record(LegacyRecording::tarinAps(0, 0, 0, 900), 100);
    colour.record(LegacyRecording::tarinAps(1, 0, 0, 100), 200);
    module = convert(write(colour, "colour.aedat"));
    frames = ConverterTest::frames(*module);
    ASSERT_EQ(frames.size(), 1U);
    EXPECT_EQ(frames[0]->image.type(), CV_8UC3);
    EXPECT_EQ(frames[0]->image.size(), cv::Size(346, 260));
}

TEST_F(ConverterTest, FrameReadAcrossBatches) {
    LegacyRecording file = header("TARIN128", {START_AT_ZERO});
    file.record(LegacyRecording::tarinAps(0, 1, 0, 900), 10);
    file.record(LegacyRecording::tarinAps(0, 2, 0, 900), 10);
    file.record(LegacyRecording::tarinAps(1, 1, 0, 100), 1000);
    // Ends the first batch.
    file.record(LegacyRecording::tarinEvent(9, 9, true), 20'000);
    file.record(LegacyRecording::tarinAps(1, 2, 0, 500), 20'001);
    file.record(LegacyRecording::tarinAps(1, 0, 0, 0), 20'002);
    const auto module = convert(write(file));
    ASSERT_TRUE(started);
    EXPECT_EQ(module->committed<ek::EventPacket>("events").size(), 1U);
    const auto frames = ConverterTest::frames(*module);
    ASSERT_EQ(frames.size(), 1U);
    EXPECT_EQ(frames[0]->image.at<uint8_t>(127, 1), 200);
    EXPECT_EQ(frames[0]->image.at<uint8_t>(127, 2), 100);
    EXPECT_EQ(frames[0]->image.at<uint8_t>(127, 0), 255);
    EXPECT_EQ(frames[0]->exposure, 990);
}

TEST_F(ConverterTest, BatchesOfTenMilliseconds) {
    struct Case {
        std::vector<uint32_t> times;
        std::vector<size_t> packetSizes;
    };
    const std::vector<Case> cases{
        {{0, 5000, 10'000, 10'001}, {3, 1}},
        {{0, 9999, 20'000, 20'001}, {3, 1}},
        {{0, 1, 2}, {3}},
        // A recording whose time stands still still comes in packets of a bounded size.
        {std::vector<uint32_t>(200'001, 7), {100'000, 100'000, 1}},
    };
    for (const Case &test : cases) {
        LegacyRecording file = header("QUARL128", {START_AT_ZERO});
        for (const uint32_t time : test.times) {
            file.record(LegacyRecording::quarlEvent(1, 1, true), time);
        }
        const auto module = convert(write(file));
        ASSERT_TRUE(started);
        std::vector<size_t> sizes;
        for (const auto &packet : module->committed<ek::EventPacket>("events")) {
            sizes.push_back(packet->elements.size());
        }
        EXPECT_EQ(sizes, test.packetSizes);
    }

    // The last batch of a file holds events, a trigger and an IMU sample: all of them go out.
    LegacyRecording file = header("TARIN346", {START_AT_ZERO});
    file.record(LegacyRecording::tarinEvent(1, 1, false), 5);
    file.record(LegacyRecording::tarinTrigger(true), 6);
    for (uint32_t word = 0; word < 7; word++) {
        file.record(LegacyRecording::tarinImu(word, 1), 7 + word);
    }
    const auto module = convert(write(file));
    EXPECT_EQ(events(*module).size(), 1U);
    EXPECT_EQ(triggers(*module), (std::vector<ek::Trigger>{{6, ek::TriggerType::EXTERNAL_INPUT_RISING_EDGE}}));
    EXPECT_EQ(imu(*module).size(), 1U);
}

TEST_F(ConverterTest, FloodsOfOneWarningAreCounted) {
    constexpr uint32_t COUNT = 20'000;
    struct Flood {
        const char *prefix;
        std::string first;
    };
    struct Case {
        const char *name;
        LegacyRecording file;
        std::vector<Flood> floods;
        size_t events;
    };
    // One flipped bit (2^28) in the first timestamp: every later record goes back in time and is dropped.
    LegacyRecording backwards = header("QUARL128", {START_AT_ZERO});
    backwards.record(LegacyRecording::quarlEvent(1, 1, true), (1U << 28) + 1000);
    // TARIN 240 events at x 300, beyond the sensor (mirrored: -61).
    LegacyRecording outside = header("TARIN240", {START_AT_ZERO});
    // Signal reads of the pixel that ends a frame, without any reset read: every frame is corrupted and, without a
    // reset time, dropped.
    LegacyRecording frames = header("TARIN128", {START_AT_ZERO});
    for (uint32_t i = 0; i < COUNT; i++) {
        backwards.record(LegacyRecording::quarlEvent(2, 2, true), 1001 + i);
        outside.record(LegacyRecording::tarinEvent(300, 5, true), i);
        frames.record(LegacyRecording::tarinAps(1, 0, 0, 100), i);
    }
    const std::vector<Case> cases{
        {"timestamps going back",
         backwards,
         {{"Non-monotonic", "Non-monotonic timestamp encountered: -268435455 µs. 1 invalid timestamps so far."}},
         1},
        {"coordinates outside the sensor",
         outside,
         {{"Invalid coordinates", "Invalid coordinates encountered: x = -61, y = 174. 1 invalid coordinates so far."}},
         0},
        {"corrupted frames",
         frames,
         {{"Corrupted frame", "Corrupted frame encountered. 16384 reset and 16383 signal events missing."},
          {"Frame too corrupted", "Frame too corrupted to identify timestamps. Ignoring frame."}},
         0},
    };
    for (const Case &test : cases) {
        SCOPED_TRACE(test.name);
        std::chrono::steady_clock::duration elapsed{};
        const auto module = convert(write(test.file), elapsed);
        ASSERT_TRUE(started);
        EXPECT_EQ(events(*module).size(), test.events);
        for (const Flood &flood : test.floods) {
            expectCountedFlood(*module, logLevel::WARNING, flood.prefix, flood.first, COUNT, elapsed);
        }
    }
}

} // namespace
