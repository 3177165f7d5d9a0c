// The AEDAT 3.0 and 3.1 readers inside the converter: header lines (format words, source names and key texts, start
// times with their zones, the header errors, a header without the event sensor's size), and packets of every kind
// with the differences of the two versions, the start time added to every element, events outside the sensor
// dropped, frame positions kept inside the frame area, packets that cannot be trusted ending the conversion after what
// came before them, and floods of one message counted instead of logged line by line.

#include "converter_fixture.hpp"

#include "ek-sdk/quoted_path.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <opencv2/core.hpp>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

namespace {

using ek::logLevel;
using ek::test::ConverterTest;
using ek::test::LegacyRecording;

// Takes a UTC calendar date and time and gives the microseconds since 1970-01-01 00:00:00,
// negative for times before that. 2020-01-01 00:00:00 gives 1'577'836'800 seconds times 1'000'000.
// A time with a zone has to be turned into UTC by the caller, as the cases of StartTimeZones do by
// hand.
int64_t utcMicroseconds(const int year, const unsigned month, const unsigned day, const int hour, const int minute,
                        const int second) {
    using namespace std::chrono;
    // sys_days is a day without a time of day, so hours, minutes and seconds are added to it as
    // durations; the sum then has a precision of seconds.
    const sys_seconds time = sys_days{std::chrono::year{year} / std::chrono::month{month} / std::chrono::day{day}} +
                             hours{hour} + minutes{minute} + seconds{second};
    return duration_cast<microseconds>(time.time_since_epoch()).count();
}

// x 3, y 1, polarity on, time 100. Several tests put it behind a doubtful packet: if it comes out,
// the reader went on past that packet; if it is missing, the conversion ended there.
const std::vector<uint8_t> ONE_EVENT = LegacyRecording::polarity(3, 1, true, 100);

// Converts a file of one event per header line and reads the start time back twice: from the
// event's timestamp and from the INFO message.
TEST_F(ConverterTest, StartTimeZones) {
    struct Case {
        const char *line;
        // Nothing logged when no start time counts.
        int64_t expected;
    };
    // The clock time of the header lines taken as UTC, which is the result when the zone is Z,
    // missing or without usable characters.
    const int64_t utc = utcMicroseconds(2017, 8, 3, 11, 37, 51);
    // The offset of a zone is subtracted to reach UTC: 11:37:51 at +0200 is 09:37:51, and at
    // -05:30 it is 17:07:51. Minutes may follow the hours with a colon, without one, or not at
    // all.
    const std::vector<Case> cases{
        {"#Start-Time: 2017-08-03 11:37:51 (TZ+0200)", utcMicroseconds(2017, 8, 3, 9, 37, 51)},
        {"#Start-Time: 2017-08-03 11:37:51 (TZ-05:30)", utcMicroseconds(2017, 8, 3, 17, 7, 51)},
        {"#Start-Time: 2017-08-03 11:37:51 (TZ+02)", utcMicroseconds(2017, 8, 3, 9, 37, 51)},
        {"#Start-Time: 2017-08-03 11:37:51 (TZZ)", utc},
        {"#Start-Time: 2017-08-03 11:37:51", utc},
        {"#Start-Time: 2017-08-03 11:37:51 UTC", utc},
        // No zone: ',' and '.' are no zone characters.
        {"#Start-Time: 2017-08-03 11:37:51 (TZ+,.)", utc},
        // Before 1970: no start time.
        {"#Start-Time: 1969-12-31 23:59:59", 0},
    };
    for (const Case &test : cases) {
        SCOPED_TRACE(test.line);
        LegacyRecording file = LegacyRecording::aedat3("3.1", "1: TARIN346B", {test.line});
        file.packetOf(1, 8, ONE_EVENT);
        const auto module = convert(write(file));
        ASSERT_TRUE(started);
        // An event is written here as time, x, y, polarity. The start time is added to the event's
        // own 100, so a line that gives no start time leaves 100.
        EXPECT_EQ(events(*module), (std::vector<ek::Event>{{100 + test.expected, 3, 1, true}}));
        // For an expected 0 the text looked for is "Start time is: 0", which must not be logged.
        EXPECT_EQ(module->contains(logLevel::INFO, "Start time is: " + std::to_string(test.expected)),
                  test.expected != 0);
        // The start time line stands behind the source line in the header; neither may keep the
        // other from being read.
        EXPECT_TRUE(module->contains(logLevel::INFO, "Source is: TARIN346B"));
    }
}

// The module is opened but not stepped through the file: the output sizes and the header errors
// are known as soon as the start has succeeded or failed.
TEST_F(ConverterTest, HeaderSourcesAndErrors) {
    struct Case {
        const char *name;
        LegacyRecording file;
        // Sizes of events and frames; nothing checked when the start fails.
        std::array<int32_t, 4> sizes;
        // ERROR of a failing start.
        std::string error;
    };
    // 70'001 characters with the '#', beyond the 65536 that the expected error gives as the limit.
    const std::string longLine = "#" + std::string(70'000, 'x');
    // The errors quote the path of the file being read, so this has to be the path that write()
    // gives the recording.
    const std::string quoted = ek::quotedPath(directory.path() / "recording.aedat");
    LegacyRecording noSourceLine;
    noSourceLine.line("#!AER-DAT3.1").line("#Format: RAW").packetOf(1, 8, ONE_EVENT);
    const std::vector<Case> cases{
        {"format words",
         LegacyRecording::aedat3("3.1", "1: TARIN346", {}, "SerializedTS,PNGFrames"),
         {346, 260, 346, 260},
         ""},
        {"het", LegacyRecording::aedat3("3.1", "2: TARIN640het"), {320, 240, 640, 480}, ""},
        {"QUARL", LegacyRecording::aedat3("3.1", "1: QUARL"), {128, 128, 0, 0}, ""},
        {"key text",
         LegacyRecording::aedat3("3.0", "1: File,eksSizeX=128,eksSizeY=64,apsSizeX=0,apsSizeY=0"),
         {128, 64, 0, 0},
         ""},
        {"key text cut short",
         LegacyRecording::aedat3("3.1", "1: Network,eksSizeX=20,eksSizeY=10,apsSize"),
         {20, 10, 0, 0},
         ""},
        {"no format word",
         LegacyRecording::aedat3("3.1", "1: TARIN346", {}, ""),
         {},
         "No valid format string found. Line is: #Format: \\x0D"},
        {"unknown format", LegacyRecording::aedat3("3.1", "1: TARIN346", {}, "RAWX"), {}, "No valid format ID found."},
        {"no source",
         LegacyRecording::aedat3("3.1", "TARIN346"),
         {},
         "No valid device name found. Format could not be identified"},
        {"unknown source", LegacyRecording::aedat3("3.1", "1: TARIN999"), {}, "No valid source found."},
        {"huge key size",
         LegacyRecording::aedat3("3.1", "1: File,eksSizeX=99999999999,eksSizeY=1"),
         {},
         "Sensor sizes of the source line are beyond 32767"},
        {"long line",
         LegacyRecording::aedat3("3.1", "1: TARIN346", {longLine}),
         {},
         "is longer than 65536 characters."},
        {"zone without digits",
         LegacyRecording::aedat3("3.1", "1: TARIN346", {"#Start-Time: 2017-08-03 11:37:51 (TZ+ZZ)"}),
         {},
         "The start time in header line 4 of " + quoted + " has a zone without hours or minutes: \"+ZZ\""},
        // Events without a size to be placed in: refused rather than published as 0 x 0.
        {"key text without sizes",
         LegacyRecording::aedat3("3.1", "1: File,"),
         {},
         "The source line of " + quoted + " gives no size of the event sensor (events 0 x 0)"},
        {"sizes 0",
         LegacyRecording::aedat3("3.0", "1: Processor,eksSizeX=0,eksSizeY=0,apsSizeX=0,apsSizeY=0"),
         {},
         "gives no size of the event sensor (events 0 x 0)"},
        {"height 0", LegacyRecording::aedat3("3.1", "1: File,eksSizeX=128"), {}, "(events 128 x 0)"},
        {"VESPRA", LegacyRecording::aedat3("3.1", "1: VESPRA"), {}, "gives no size of the event sensor"},
        {"no source line", noSourceLine, {}, "The header of " + quoted + " ends in line 2 without a source line"},
    };
    for (const Case &test : cases) {
        SCOPED_TRACE(test.name);
        const auto module = open(write(test.file));
        // An empty error text doubles as the expectation that the start succeeds.
        EXPECT_EQ(started, test.error.empty());
        if (!test.error.empty()) {
            EXPECT_TRUE(module->contains(logLevel::ERROR, test.error)) << module->messages(logLevel::ERROR).front();
            // A number that cannot be parsed has to be reported in the reader's own words, not
            // with the name of the C++ exception behind it.
            EXPECT_FALSE(module->contains(logLevel::ERROR, "std::invalid_argument"));
            continue;
        }
        // A failed start has left the loop body above, so the sizes are read from a running module
        // only.
        EXPECT_EQ(size(*module, "events", "sizeX"), test.sizes[0]);
        EXPECT_EQ(size(*module, "events", "sizeY"), test.sizes[1]);
        EXPECT_EQ(size(*module, "frames", "sizeX"), test.sizes[2]);
        EXPECT_EQ(size(*module, "frames", "sizeY"), test.sizes[3]);
    }

    // The texts of the header errors are followed by the line they were found in.
    const auto module = open(write(LegacyRecording::aedat3("3.1", "1: TARIN999")));
    // The second ERROR: the first, at index 0, gives the cause, "No valid source found.", and this
    // one the place. The source line is the third of the header.
    EXPECT_EQ(module->messages(logLevel::ERROR).at(1),
              "The header of " + quoted + " is not usable (line 3 of " + quoted + "); the file is not converted.");
}

// Runs the same packets through both versions. What differs is the row order, of events and of
// images, and the number of channels read from a frame; times, triggers and IMU samples have to be
// equal.
TEST_F(ConverterTest, PacketsOfEveryKind) {
    for (const char *version : {"3.1", "3.0"}) {
        SCOPED_TRACE(version);
        // 3.0 counts rows from the bottom, so a row y of the 260 rows comes out as 259 - y.
        const bool bottomUp = std::string(version) == "3.0";
        LegacyRecording file = LegacyRecording::aedat3(version, "1: TARIN346B");
        // The size before the first packet is added is that packet's offset in the file, which the
        // warning below names.
        const size_t firstPacket = file.size();
        // Type 1 with 8 bytes per event and, as the last argument, overflow 0. The second event is
        // marked invalid and must be left out, also from the check of time order: the step
        // reported below is 5 - 100 = -95, not 5 - 101 = -96.
        file.packetOf(1, 8,
                      LegacyRecording::concat({ONE_EVENT, LegacyRecording::polarity(4, 2, false, 101, false),
                                               LegacyRecording::polarity(5, 3, false, 5)}),
                      0);
        // Overflow 1 puts a timestamp of 5 at 2^31 + 5.
        file.packetOf(1, 8, LegacyRecording::polarity(6, 7, true, 5), 1);
        // All invalid: nothing committed.
        file.packetOf(1, 8, LegacyRecording::polarity(6, 7, true, 6, false), 1);
        // Specials 2, 12, 17 and an unmapped 5.
        file.packetOf(0, 8,
                      LegacyRecording::concat({LegacyRecording::special(2, 10), LegacyRecording::special(5, 11),
                                               LegacyRecording::special(12, 12), LegacyRecording::special(17, 13)}));
        // Type 3, 36 bytes per sample. The seventh value, 30.5, is stored last here but comes
        // right behind the timestamp in ek::IMU.
        file.packetOf(3, 36, LegacyRecording::imu6(20, {0.5F, -1.0F, 9.81F, 10.0F, 20.0F, 30.0F, 30.5F}));
        // A 2 x 2 frame, RGB for 3.1 (channel code 3), exposed from 1000 to 3000.
        const std::vector<uint16_t> samples{256, 512, 768, 1024, 1280, 1536, 1792, 2048, 2304, 2560, 2816, 65535};
        // The event size is 36 bytes ahead of the samples plus 12 samples of 2 bytes. At y = 258
        // the two rows of the frame just fit into the 260 rows of the area, so the position is
        // kept without a warning.
        file.packetOf(2, 36 + 24, LegacyRecording::frame(3, 1000, 3000, 2, 2, samples, 7, 258));

        const auto module = convert(write(file));
        ASSERT_TRUE(started);
        EXPECT_TRUE(module->messages(logLevel::ERROR).empty());
        // The first packet's time goes back from 100 to 5: its events are committed in time order.
        EXPECT_EQ(module->messages(logLevel::WARNING),
                  (std::vector<std::string>{"Non-monotonic timestamp encountered: -95 µs in the packet at offset " +
                                            std::to_string(firstPacket) +
                                            "; its events are put in time order. "
                                            "1 timestamps out of order so far."}));
        // 259 - 1 = 258, 259 - 3 = 256 and 259 - 7 = 252 for the version that counts from the
        // bottom.
        const int16_t row1 = bottomUp ? 258 : 1;
        const int16_t row3 = bottomUp ? 256 : 3;
        const int16_t row7 = bottomUp ? 252 : 7;
        // The event at 5 was stored after the one at 100 and is expected before it. int64_t{1}
        // makes the shift a 64-bit one; in a 32-bit int, bit 31 is the sign.
        EXPECT_EQ(events(*module),
                  (std::vector<ek::Event>{
                      {5, 5, row3, false}, {100, 3, row1, true}, {(int64_t{1} << 31) + 5, 6, row7, true}}));
        // Three event packets went in, two come out: the one with nothing but an invalid event
        // must not be committed as an empty packet.
        EXPECT_EQ(module->committed<ek::EventPacket>("events").size(), 2U);
        // The special 5 at time 11 is missing without any message, as the exact checks of errors
        // and warnings above show.
        EXPECT_EQ(triggers(*module), (std::vector<ek::Trigger>{{10, ek::TriggerType::EXTERNAL_INPUT_RISING_EDGE},
                                                               {12, ek::TriggerType::EXTERNAL_GENERATOR_RISING_EDGE},
                                                               {13, ek::TriggerType::EXPOSURE_END}}));
        const std::vector<ek::IMU> samplesRead = imu(*module);
        ASSERT_EQ(samplesRead.size(), 1U);
        // The last three fields have no value in a sample of this type and stay 0.
        EXPECT_EQ(samplesRead[0], (ek::IMU{20, 30.5F, 0.5F, -1.0F, 9.81F, 10.0F, 20.0F, 30.0F, 0, 0, 0}));

        // The qualified name is needed: the variable being declared hides the fixture's method of
        // the same name, even in its own initializer.
        const auto frames = ConverterTest::frames(*module);
        ASSERT_EQ(frames.size(), 1U);
        const ek::Frame &frame = *frames[0];
        // The timestamp is the start of the exposure, and the exposure is end minus start: 3000 -
        // 1000 = 2000.
        EXPECT_EQ(frame.timestamp, 1000);
        EXPECT_EQ(frame.exposure, 2000);
        EXPECT_EQ(frame.positionX, 7);
        // Expected for both versions: in 3.0 the rows of the image are turned over, but the
        // position is taken as stored.
        EXPECT_EQ(frame.positionY, 258);
        EXPECT_EQ(frame.source, ek::FrameSource::UNDEFINED);
        if (bottomUp) {
            // One channel of the first four samples, upside down.
            ASSERT_EQ(frame.image.type(), CV_8UC1);
            // A 16-bit sample becomes 8 bits by dividing by 256: 256, 512, 768, 1024 give 1, 2, 3,
            // 4. With the rows exchanged, 3 and 4 come first.
            const cv::Mat expected = (cv::Mat_<uint8_t>(2, 2) << 3, 4, 1, 2);
            EXPECT_EQ(cv::norm(frame.image, expected, cv::NORM_INF), 0);
        } else {
            ASSERT_EQ(frame.image.type(), CV_8UC3);
            // Stored as red, green, blue and expected in OpenCV's order of blue, green, red:
            // samples 1, 2, 3 become (3, 2, 1).
            EXPECT_EQ(frame.image.at<cv::Vec3b>(0, 0), cv::Vec3b(3, 2, 1));
            EXPECT_EQ(frame.image.at<cv::Vec3b>(0, 1), cv::Vec3b(6, 5, 4));
            EXPECT_EQ(frame.image.at<cv::Vec3b>(1, 0), cv::Vec3b(9, 8, 7));
            // 2560, 2816 and 65535 give 10, 11 and 255: the largest sample has to stay at 255 and
            // not wrap round to 0.
            EXPECT_EQ(frame.image.at<cv::Vec3b>(1, 1), cv::Vec3b(255, 11, 10));
        }
    }
}

// One element of each kind, all stored at time 100, so that a kind left without the start time
// shows at once.
TEST_F(ConverterTest, StartTimeOnEveryElement) {
    LegacyRecording file = LegacyRecording::aedat3("3.1", "1: TARIN346B", {"#Start-Time: 2020-01-01 00:00:00 (TZZ)"});
    file.packetOf(1, 8, ONE_EVENT);
    file.packetOf(0, 8, LegacyRecording::special(2, 100));
    file.packetOf(3, 36, LegacyRecording::imu6(100, {0, 0, 0, 0, 0, 0, 20}));
    // Four channels (RGBA) of one pixel; the exposure, a duration, stays as it is.
    file.packetOf(2, 36 + 8, LegacyRecording::frame(4, 100, 2100, 1, 1, {256, 512, 768, 1024}));
    const auto module = convert(write(file));
    ASSERT_TRUE(started);
    const int64_t start = utcMicroseconds(2020, 1, 1, 0, 0, 0);
    ASSERT_EQ(events(*module).size(), 1U);
    EXPECT_EQ(events(*module)[0].timestamp, start + 100);
    ASSERT_EQ(triggers(*module).size(), 1U);
    EXPECT_EQ(triggers(*module)[0].timestamp, start + 100);
    ASSERT_EQ(imu(*module).size(), 1U);
    EXPECT_EQ(imu(*module)[0].timestamp, start + 100);
    ASSERT_EQ(frames(*module).size(), 1U);
    EXPECT_EQ(frames(*module)[0]->timestamp, start + 100);
    // 2100 - 100. Had the start time been added to one end of the exposure only, it would show up
    // here.
    EXPECT_EQ(frames(*module)[0]->exposure, 2000);
    // Red and blue change places, while alpha stays last: 1, 2, 3, 4 become (3, 2, 1, 4).
    EXPECT_EQ(frames(*module)[0]->image.at<cv::Vec4b>(0, 0), cv::Vec4b(3, 2, 1, 4));
}

// Column 346 and row 260 are the first ones beyond a 346 x 260 sensor, and (345, 259) is its last
// pixel: the limits are tested from both sides.
TEST_F(ConverterTest, EventsOutsideTheSensorAreDropped) {
    for (const char *version : {"3.1", "3.0"}) {
        SCOPED_TRACE(version);
        const bool bottomUp = std::string(version) == "3.0";
        LegacyRecording file = LegacyRecording::aedat3(version, "1: TARIN346");
        file.packetOf(1, 8,
                      LegacyRecording::concat({LegacyRecording::polarity(346, 1, true, 1),
                                               LegacyRecording::polarity(2, 260, true, 2),
                                               LegacyRecording::polarity(345, 259, true, 3)}));
        const auto module = convert(write(file));
        ASSERT_TRUE(started);
        // Only the corner pixel is left; counted from the bottom, its row 259 becomes 259 - 259 =
        // 0.
        EXPECT_EQ(events(*module), (std::vector<ek::Event>{{3, 345, static_cast<int16_t>(bottomUp ? 0 : 259), true}}));
        // The warning names rows after they are turned over: 259 - 1 = 258, and 259 - 260 = -1. In
        // 3.0 a row that is too large thus turns up below 0, so the lower limit has to be checked
        // as well.
        const std::string firstRow = bottomUp ? "258" : "1";
        const std::string secondRow = bottomUp ? "-1" : "260";
        EXPECT_EQ(module->messages(logLevel::WARNING),
                  (std::vector<std::string>{
                      "Invalid coordinates encountered: x = 346, y = " + firstRow + ". 1 invalid coordinates so far.",
                      // The second one comes with the count, at the end of the file at the latest.
                      "Invalid coordinates encountered: x = 2, y = " + secondRow +
                          ". 2 invalid coordinates so far. (repeated 1 times since the last report, 2 in all)"}));
    }
}

// Converts three files in turn, because a frame that is refused ends the conversion and nothing
// behind it could be tested in the same file.
TEST_F(ConverterTest, FrameShapes) {
    LegacyRecording file = LegacyRecording::aedat3("3.1", "1: TARIN346");
    // Channel code 2 reads as one channel; a frame of width 0 is no frame.
    file.packetOf(2, 36 + 4, LegacyRecording::frame(2, 0, 10, 2, 1, {512, 1024}));
    // Width 0 is passed over without an error and reading goes on, unlike the negative width in
    // the second file below.
    file.packetOf(2, 36, LegacyRecording::frame(1, 0, 10, 0, 5, {}));
    // A frame larger than its event ends the conversion: the events before it stay, those after it never come.
    file.packetOf(1, 8, ONE_EVENT);
    // 2 x 2 samples need 8 bytes, but the event has room for 4 behind its first 36.
    file.packetOf(2, 36 + 4, LegacyRecording::frame(1, 0, 10, 2, 2, {1, 2}));
    file.packetOf(1, 8, LegacyRecording::polarity(9, 9, true, 200));
    auto module = convert(write(file));
    ASSERT_TRUE(started);
    const auto frames = ConverterTest::frames(*module);
    ASSERT_EQ(frames.size(), 1U);
    EXPECT_EQ(frames[0]->image.type(), CV_8UC1);
    // 1024 / 256 = 4, the second of the two samples.
    EXPECT_EQ(frames[0]->image.at<uint8_t>(0, 1), 4);
    EXPECT_EQ(events(*module), (std::vector<ek::Event>{{100, 3, 1, true}}));
    EXPECT_EQ(module->messages(logLevel::ERROR).size(), 1U);
    EXPECT_TRUE(module->contains(logLevel::ERROR, "frame of 2 x 2 pixels with 1 channels does not fit its event"));

    // A negative width as well.
    file = LegacyRecording::aedat3("3.1", "1: TARIN346");
    // Equal to the offset of the first packet, which the error has to name.
    const size_t headerEnd = file.size();
    file.packetOf(2, 36, LegacyRecording::frame(1, 0, 10, -2, 1, {}));
    file.packetOf(1, 8, ONE_EVENT);
    module = convert(write(file));
    EXPECT_TRUE(events(*module).empty());
    EXPECT_TRUE(module->contains(logLevel::ERROR, "Packet at offset " + std::to_string(headerEnd) +
                                                      ": frame of -2 x 1 pixels; conversion ends here."));

    // A frame wider than the header's frame size: the error names its packet, the frames before it stay.
    file = LegacyRecording::aedat3("3.1", "1: TARIN346");
    file.packetOf(2, 36 + 2, LegacyRecording::frame(1, 0, 10, 1, 1, {256}));
    const size_t wideFrame = file.size();
    // 347 columns are one more than the 346 of the source. The event size matches the samples, so
    // that the width is the one thing to object to.
    file.packetOf(2, 36 + 2 * 347, LegacyRecording::frame(1, 0, 10, 347, 1, std::vector<uint16_t>(347, 256)));
    file.packetOf(1, 8, ONE_EVENT);
    module = convert(write(file));
    EXPECT_EQ(ConverterTest::frames(*module).size(), 1U);
    EXPECT_TRUE(events(*module).empty());
    EXPECT_EQ(module->messages(logLevel::ERROR),
              (std::vector<std::string>{"Packet at offset " + std::to_string(wideFrame) +
                                        ": frame of 347 x 1 pixels is larger than the 346 x 260 of the frames output; "
                                        "conversion ends here."}));
}

// A frame that does not fit at its stored position is moved, not dropped, and each axis is limited
// by itself: (-1, 5) becomes (0, 5).
TEST_F(ConverterTest, FramePositionsStayInsideTheArea) {
    // Positions are stored with 32 bits and published with 16, so they have to be limited before
    // they are narrowed.
    struct Case {
        int32_t x;
        int32_t y;
        int16_t placedX;
        int16_t placedY;
    };
    constexpr int32_t MIN = std::numeric_limits<int32_t>::min();
    constexpr int32_t MAX = std::numeric_limits<int32_t>::max();
    // For a 2 x 2 frame the largest position is 346 - 2 = 344 and 260 - 2 = 258. MIN and MAX are
    // there for the arithmetic: MAX plus the width does not fit into 32 bits and would look like a
    // position far to the left.
    const std::vector<Case> cases{
        {0, 0, 0, 0}, {344, 258, 344, 258}, {-1, 5, 0, 5}, {345, 259, 344, 258}, {MAX, MIN, 344, 0}, {MIN, MAX, 0, 258},
    };
    for (const Case &test : cases) {
        SCOPED_TRACE(std::to_string(test.x) + ", " + std::to_string(test.y));
        LegacyRecording file = LegacyRecording::aedat3("3.1", "1: TARIN346");
        const size_t packet = file.size();
        file.packetOf(2, 36 + 8, LegacyRecording::frame(1, 0, 10, 2, 2, {1, 2, 3, 4}, test.x, test.y));
        const auto module = convert(write(file));
        ASSERT_TRUE(started);
        const auto frames = ConverterTest::frames(*module);
        ASSERT_EQ(frames.size(), 1U);
        EXPECT_EQ(frames[0]->positionX, test.placedX);
        EXPECT_EQ(frames[0]->positionY, test.placedY);
        // A frame that is placed where it was stored must give no warning at all, which the
        // comparison with an empty list checks.
        const bool moved = test.x != test.placedX || test.y != test.placedY;
        EXPECT_EQ(module->messages(logLevel::WARNING),
                  moved ? std::vector<std::string>{fmt::format(
                              "Packet at offset {:d}: a frame of 2 x 2 pixels at ({:d}, {:d}) lies outside the 346 x "
                              "260 frame area; placed at ({:d}, {:d}).",
                              packet, test.x, test.y, test.placedX, test.placedY)}
                        : std::vector<std::string>{});
    }
}

// Types 4 and 12 are known but not converted, 77 is unknown. The reader has to step over their
// contents by the sizes in the packet header; the event behind them comes out only if it lands
// exactly on the next packet.
TEST_F(ConverterTest, RefusedPacketsArePassedOver) {
    LegacyRecording file = LegacyRecording::aedat3("3.1", "1: TARIN346");
    file.packetOf(4, 48, std::vector<uint8_t>(96, 0xAB));
    file.packetOf(12, 8, std::vector<uint8_t>(16, 0x01));
    file.packetOf(77, 4, std::vector<uint8_t>(12, 0x02));
    file.packetOf(1, 8, ONE_EVENT);
    const auto module = convert(write(file));
    ASSERT_TRUE(started);
    EXPECT_EQ(module->messages(logLevel::ERROR),
              (std::vector<std::string>{"IMU 9 Event not supported.", "Event type Spike not supported.",
                                        "Wrong event type in packet header, could not parse packet."}));
    EXPECT_EQ(events(*module), (std::vector<ek::Event>{{100, 3, 1, true}}));
}

TEST_F(ConverterTest, PacketCutShortKeepsItsCompleteEvents) {
    LegacyRecording file = LegacyRecording::aedat3("3.1", "1: TARIN346");
    // The number of events is given by hand: 3 are announced, or 24 bytes, while 8 + 8 + 3 = 19
    // follow. The two complete ones are kept, and the loss is a warning.
    file.packet(1, 8, 3, LegacyRecording::concat({ONE_EVENT, LegacyRecording::polarity(4, 4, false, 101), {1, 2, 3}}));
    const auto module = convert(write(file));
    ASSERT_TRUE(started);
    EXPECT_EQ(events(*module), (std::vector<ek::Event>{{100, 3, 1, true}, {101, 4, 4, false}}));
    EXPECT_TRUE(module->contains(logLevel::WARNING, "2 of 3 events complete"));
}

TEST_F(ConverterTest, FloodsOfOneMessageAreCounted) {
    // `first` is the full text of the first message, `prefix` the start shared by all messages of
    // the flood, and `count` how often the message arises.
    struct Case {
        const char *name;
        LegacyRecording file;
        logLevel level;
        const char *prefix;
        std::string first;
        uint64_t count;
    };
    // Empty packets of an unknown type; events beyond the sensor; frames placed outside the frame area.
    LegacyRecording unknownTypes = LegacyRecording::aedat3("3.1", "1: TARIN346");
    // Packets without events, so that 50'000 messages come from a small file.
    for (int i = 0; i < 50'000; i++) {
        unknownTypes.packet(77, 8, 0, {});
    }
    // Used as a plain collector of bytes, without a header; its contents become the data of one
    // packet. The 20'000 messages of this case therefore arise within a single packet, those of
    // the other two across many.
    LegacyRecording outside;
    for (int32_t i = 0; i < 20'000; i++) {
        // Column 400 is beyond the 346 columns. The times rise with i, so no warnings about time
        // order mix into the flood.
        outside.append(LegacyRecording::polarity(400, 1, true, i));
    }
    LegacyRecording outsideEvents = LegacyRecording::aedat3("3.1", "1: TARIN346");
    outsideEvents.packetOf(1, 8, outside.bytes());
    LegacyRecording misplacedFrames = LegacyRecording::aedat3("3.1", "1: TARIN346");
    const size_t firstFrame = misplacedFrames.size();
    for (int i = 0; i < 2'000; i++) {
        // Each packet has another offset and so another message text: the messages have to be
        // counted by their kind, not by comparing texts.
        misplacedFrames.packetOf(2, 36 + 2, LegacyRecording::frame(1, i, i + 1, 1, 1, {256}, -1, -1));
    }
    const std::vector<Case> cases{
        {"unknown packet types", unknownTypes, logLevel::ERROR, "Wrong event type",
         "Wrong event type in packet header, could not parse packet.", 50'000},
        {"events outside the sensor", outsideEvents, logLevel::WARNING, "Invalid coordinates",
         "Invalid coordinates encountered: x = 400, y = 1. 1 invalid coordinates so far.", 20'000},
        {"frames outside the area", misplacedFrames, logLevel::WARNING, "Packet at offset",
         "Packet at offset " + std::to_string(firstFrame) +
             ": a frame of 1 x 1 pixels at (-1, -1) lies outside the 346 x 260 frame area; placed at (0, 0).",
         2'000},
    };
    for (const Case &test : cases) {
        SCOPED_TRACE(test.name);
        // Filled by convert with the time the conversion took, which the check of the flood is
        // given as well.
        std::chrono::steady_clock::duration elapsed{};
        const auto module = convert(write(test.file), elapsed);
        ASSERT_TRUE(started);
        expectCountedFlood(*module, test.level, test.prefix, test.first, test.count, elapsed);
    }

    // A module stopped before the end of the file still reports what it counted: a restart goes on counting, and
    // its removal sums up.
    std::vector<ek::test::HarnessLogEntry> removed;
    ek::test::ModuleHarness *const module = open(write(unknownTypes));
    ASSERT_TRUE(started);
    // 100 steps are expected to handle 100 of the 50'000 packets, one each, which gives the "100
    // in all" below.
    for (int packet = 0; packet < 100; packet++) {
        module->step();
    }
    // The module is stopped first and then removed; the log entries are read from `removed`
    // afterwards, and `module` is not used again.
    module->stop();
    removeModule(removed);
    // Searched from the end, because the summary is the last ERROR to be logged. The result is a
    // reverse iterator, hence the comparison with rend() before it is dereferenced.
    const auto last = std::find_if(removed.rbegin(), removed.rend(), [](const ek::test::HarnessLogEntry &entry) {
        return entry.level == logLevel::ERROR;
    });
    ASSERT_NE(last, removed.rend());
    EXPECT_TRUE(last->message.ends_with(", 100 in all)")) << last->message;
}

} // namespace
