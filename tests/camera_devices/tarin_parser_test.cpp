// The TARIN stream parser on streams from the encoder: one table of word sequences and what they become (events,
// frames, IMU samples, triggers, error lines), then hostile streams (random words, cuts at every byte offset) under
// the sanitizers, whose events must all lie inside the pixel array.

#include "hostile_streams.hpp"
#include "tarin_stream_encoder.hpp"

#include "ek-processing/io/camera/parsers/tarin.hpp"

#include <gtest/gtest.h>
#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <functional>
#include <random>
#include <string>
#include <vector>

namespace {

using ek::Event;
using ek::Frame;
using ek::PixelArrangement;
using ek::TriggerType;
using ek::io::camera::parser::ParsedData;
using ek::io::camera::parser::TARIN::CameraProperties;
using ek::io::camera::parser::TARIN::Parser;
using ek::io::camera::parser::TARIN::SensorModel;
using ek::test::TarinStreamEncoder;
using Special = TarinStreamEncoder::Special;

// Drives the TARIN parser with words built by TarinStreamEncoder and checks what comes out. In the
// table test, each case encodes a stream, parse() runs it through a fresh parser with both clocks
// fixed, and the committed and pending data land in one Output that the case's check inspects. The
// timestamp reset ties device time zero to H, so an event at device time 5 is expected at H + 5.
// The hostile test builds one valid stream, lets the shared helpers damage it, and checks
// positions against the configured areas instead of exact values.
constexpr int64_t H = 1'700'000'000'000'000;

int64_t fixedClock() noexcept {
    return H;
}

// Everything a parser produced, committed or still pending, and what it logged.
struct Output {
    std::vector<Event> events;
    std::vector<Frame> frames;
    std::vector<ek::IMU> imu;
    std::vector<ek::Trigger> triggers;
    std::vector<std::string> errors;
    // Copied once from the parser's counter at the end of parse(); add() does not touch it,
    // because the count is not part of ParsedData.
    uint64_t droppedEvents = 0;

    // Appends, so calling it for each commit in turn and for the pending data last keeps the
    // elements in the order the parser produced them.
    void add(ParsedData &data) {
        events.insert(events.end(), data.events.begin(), data.events.end());
        frames.insert(frames.end(), data.frames.begin(), data.frames.end());
        imu.insert(imu.end(), data.imu.begin(), data.imu.end());
        triggers.insert(triggers.end(), data.triggers.begin(), data.triggers.end());
    }

    [[nodiscard]] std::vector<TriggerType> triggerTypes() const {
        std::vector<TriggerType> types;
        for (const ek::Trigger &trigger : triggers) {
            types.push_back(trigger.type);
        }
        return types;
    }

    // Matches a whole error line, not a part of one, so a change in the wording or in a number
    // inside the message makes the check fail.
    [[nodiscard]] bool logged(const std::string &text) const {
        return std::find(errors.begin(), errors.end(), text) != errors.end();
    }
};

// Opens the parser's currentData to the tests. Elements stay there until a commit, and a short
// stream may end before one happens.
class TestParser : public Parser {
public:
    using Parser::Parser;

    ParsedData &pending() { return currentData; }
};

// Parses the bytes in one buffer (or in buffers of `chunk` bytes) and gathers the result.
Output parse(const CameraProperties &properties, const std::vector<uint8_t> &bytes,
             const std::function<void(Parser &)> &configure = {}) {
    // Declared before the parser because the parser's callbacks hold references to it: locals are
    // destroyed in reverse order, so it outlives them.
    Output output;
    TestParser parser(properties);
    // Both clocks are replaced before any bytes are parsed, since host times are derived from
    // them. With the real clocks the H + n expectations could not hold.
    parser.setWallClock(&fixedClock);
    parser.setMessageClock(&fixedClock);
    parser.logCallback = [&output](bool debug, std::string_view text) {
        // Debug lines are left out, so a case can compare the complete error list or require it to
        // be empty.
        if (!debug) {
            output.errors.emplace_back(text);
        }
    };
    parser.dataCommitCallback = [&output](ParsedData data) { output.add(data); };
    // An empty std::function tests false, so cases without extra settings skip this. It runs
    // before parseData() because the members it sets, such as eventFlipX or frameColorMode, must
    // be in place when the words are decoded.
    if (configure) {
        configure(parser);
    }
    parser.parseData(bytes, false);
    // Collects what was decoded but never committed. Without it, elements after the last commit
    // would be absent from the result and the checks would see too few.
    output.add(parser.pending());
    output.droppedEvents = parser.droppedEvents();
    return output;
}

// The small, unequal event sides make mistakes visible: with 8 by 6 pixels, a mix-up of width and
// height changes the flipped addresses and the range limits.
CameraProperties camera(const SensorModel model = SensorModel::TARIN346) {
    CameraProperties properties;
    properties.sensorModel = model;
    properties.eventWidth = 8;
    properties.eventHeight = 6;
    properties.frameWidth = 8;
    properties.frameHeight = 8;
    return properties;
}

// A frame of one row in readout order: reset and signal samples per column, values as the sensor's ADC gives them.
TarinStreamEncoder &rowFrame(TarinStreamEncoder &stream, const std::vector<uint16_t> &resets,
                             const std::vector<uint16_t> &signals) {
    TarinStreamEncoder::FrameSpec spec;
    // The width comes from the resets alone, so signals needs at least as many entries; a shorter
    // vector would be read past its end.
    spec.width = static_cast<uint16_t>(resets.size());
    spec.height = 1;
    // The vectors are captured by value, so the spec does not depend on the caller's temporaries.
    // The row argument is ignored because the frame has a single row.
    spec.reset = [resets](int column, int) { return resets[static_cast<size_t>(column)]; };
    spec.signal = [signals](int column, int) { return signals[static_cast<size_t>(column)]; };
    return stream.frame(spec);
}

cv::Mat row(const std::vector<uint8_t> &values) {
    // The Mat constructor takes a non-const pointer and only wraps the memory, hence the cast. The
    // clone then gives the result its own pixels; without it the image would point into a vector
    // that is often a temporary and gone after the call.
    return cv::Mat(1, static_cast<int>(values.size()), CV_8UC1, const_cast<uint8_t *>(values.data())).clone();
}

bool sameImage(const cv::Mat &a, const cv::Mat &b) {
    // Size and type are compared first because cv::norm needs matching arrays, and the && stops
    // before it otherwise. A maximum difference of zero means that all pixels are equal.
    return a.size() == b.size() && a.type() == b.type() && cv::norm(a, b, cv::NORM_INF) == 0.0;
}

// A raw mosaic whose colours are told apart by every Bayer conversion.
cv::Mat mosaic(const int rows, const int columns) {
    cv::Mat image(rows, columns, CV_8UC1);
    for (int r = 0; r < rows; ++r) {
        for (int c = 0; c < columns; ++c) {
            // The parities of row and column select one of four levels 50 apart, and r + c adds a
            // small gradient so that neighbouring cells differ too. Pixel (1, 0) is 20 + 2 * 50 +
            // 1 = 121; the largest value in a 4 by 4 image is 176, so the cast loses nothing.
            image.at<uint8_t>(r, c) = static_cast<uint8_t>(20 + (((r & 1) * 2) + (c & 1)) * 50 + r + c);
        }
    }
    return image;
}

// Encodes a frame whose combined image is `image` (reset 255 everywhere, signal 255 − value).
TarinStreamEncoder::FrameSpec frameOf(const cv::Mat &image, const uint16_t positionX, const uint16_t positionY) {
    TarinStreamEncoder::FrameSpec spec;
    spec.positionX = positionX;
    spec.positionY = positionY;
    spec.width = static_cast<uint16_t>(image.cols);
    spec.height = static_cast<uint16_t>(image.rows);
    spec.reset = [](int, int) { return uint16_t{1020}; };
    spec.signal = [image](int column, int row) {
        // Multiplying by 4 undoes the parser's scaling to 8 bits. For a pixel of 121 the signal is
        // 134 * 4 = 536, which becomes 134 again, and 255 - 134 gives 121. Capturing the Mat by
        // value shares its pixels and keeps them alive as long as the spec.
        return static_cast<uint16_t>((255 - image.at<uint8_t>(row, column)) * 4);
    };
    return spec;
}

struct VectorCase {
    std::string name;
    CameraProperties properties;
    std::function<void(TarinStreamEncoder &)> encode;
    std::function<void(const Output &)> check;
    // Has a default so that a table entry can leave it out; it comes last because aggregate
    // initialisation can only omit trailing members.
    std::function<void(Parser &)> configure = {};
};

TEST(TarinParserTest, WordsBecomeElements) {
    // The column word completes the event: it takes the row and the timestamp sent before it. Four
    // cases share this stream, so their differing results come from the settings alone.
    const auto offEventAtFive = [](TarinStreamEncoder &s) { s.timestampReset().row(2).timestamp(5).column(3, false); };
    CameraProperties inverted = camera();
    inverted.eventInvertXY = true;
    CameraProperties flippedImu = camera();
    flippedImu.imuFlipX = true;
    CameraProperties colour = camera();
    colour.framePattern = PixelArrangement::RGBG;
    const cv::Mat raw = mosaic(4, 4);
    const cv::Mat odd = mosaic(3, 3);

    const std::vector<VectorCase> cases{
        {"an OFF event at the host time of device time 5", camera(), offEventAtFive,
         [](const Output &o) {
             EXPECT_EQ(o.events, (std::vector<Event>{{H + 5, 3, 2, false}}));
         }},
        {"exchanged axes", inverted, offEventAtFive,
         [](const Output &o) {
             EXPECT_EQ(o.events, (std::vector<Event>{{H + 5, 2, 3, false}}));
         }},
        {"flattened polarity", camera(), offEventAtFive,
         [](const Output &o) {
             EXPECT_EQ(o.events, (std::vector<Event>{{H + 5, 3, 2, true}}));
         },
         [](Parser &p) { p.flatten = true; }},
        {"flipped addresses", camera(), offEventAtFive,
         [](const Output &o) {
             // A flip mirrors within the pixel array: x becomes 8 - 1 - 3 = 4 and y becomes 6 - 1
             // - 2 = 3.
             EXPECT_EQ(o.events, (std::vector<Event>{{H + 5, 4, 3, false}}));
         },
         [](Parser &p) {
             p.eventFlipX = true;
             p.eventFlipY = true;
         }},
        {"wraps extend the device time", camera(),
         [](TarinStreamEncoder &s) {
             // Each wrap adds 32768, so two of them put the first event at 65536, whatever the
             // earlier timestamp was. The raw word 0x8001 is a timestamp with value 1 in its low
             // 15 bits, which gives 65537 for the second event.
             s.timestampReset().timestamp(32767).wrap(2).event(1, 1, true).word(0x8001).event(2, 1, true);
         },
         [](const Output &o) {
             EXPECT_EQ(o.events, (std::vector<Event>{{H + 65536, 1, 1, true}, {H + 65537, 2, 1, true}}));
         }},
        {"addresses outside the pixel array are dropped and counted", camera(),
         [](TarinStreamEncoder &s) {
             // The array is 8 wide and 6 high, so column 8 is the first one outside and column 7
             // the last one inside. Drops are counted per column word and not per row word: column
             // 8, column 1 in row 6 and column 0 in row 4095 make three.
             s.timestampReset().timestamp(1).row(2).column(8, true).column(7, true).row(6).column(1, true).row(4095);
             s.column(0, true);
         },
         [](const Output &o) {
             EXPECT_EQ(o.events, (std::vector<Event>{{H + 1, 7, 2, true}}));
             EXPECT_EQ(o.droppedEvents, 3U);
         }},
        {"the 240 family doubles samples, the others scale them down", camera(SensorModel::TARIN240A),
         [](TarinStreamEncoder &s) { rowFrame(s.timestampReset().timestamp(1), {600}, {110}); },
         [](const Output &o) {
             ASSERT_EQ(o.frames.size(), 1U);
             // Doubling 600 gives 1200, which exceeds the 10-bit range and saturates to 255 in the
             // 8-bit image. The signal is 110 * 2 / 4 = 55, so the pixel is 200.
             EXPECT_TRUE(sameImage(o.frames[0].image, row({255 - 55})));
         }},
        {"a TARIN346 sample of 600 is 150", camera(),
         [](TarinStreamEncoder &s) { rowFrame(s.timestampReset().timestamp(1), {600}, {220}); },
         [](const Output &o) {
             ASSERT_EQ(o.frames.size(), 1U);
             EXPECT_TRUE(sameImage(o.frames[0].image, row({150 - 55})));
         }},
        {"reset and signal combine", camera(),
         [](TarinStreamEncoder &s) {
             // Divided by 4, the resets are 200, 90, 200, 40, 100 and the signals 50, 10, 0, 60,
             // 120. The first pixel is the plain difference, 150. The low resets 90 and 40 and the
             // signal of 0 give white instead of their differences 80, -20 and 200. The last
             // difference, also -20, is held at 0.
             rowFrame(s.timestampReset().timestamp(1), {800, 360, 800, 160, 400}, {200, 40, 0, 240, 480});
         },
         [](const Output &o) {
             ASSERT_EQ(o.frames.size(), 1U);
             EXPECT_TRUE(sameImage(o.frames[0].image, row({150, 255, 255, 255, 0})));
         }},
        {"a global shutter frame with its triggers", camera(),
         [](TarinStreamEncoder &s) {
             // The region is start column, start row, end column, end row, with both ends
             // included: columns 2 to 3 and rows 3 to 4 make a 2 by 2 image at (2, 3).
             s.timestampReset().timestamp(10).special(Special::FRAME_START_GS).region(2, 3, 3, 4);
             s.timestamp(20).special(Special::EXPOSURE_START);
             const std::vector<uint16_t> resets{1020, 1020};
             s.columnRead(false, resets).columnRead(false, resets);
             // Samples arrive column by column, while the expected matrix is written row by row.
             // The first signal column is 10 and 20 after scaling, giving 255 - 10 = 245 and 235
             // down the left side; the second gives 225 and 215 down the right.
             s.columnRead(true, std::vector<uint16_t>{40, 80}).columnRead(true, std::vector<uint16_t>{120, 160});
             s.exposure(0x12345).timestamp(30).special(Special::FRAME_END);
         },
         [](const Output &o) {
             EXPECT_EQ(o.triggerTypes(),
                       (std::vector{TriggerType::FRAME_START, TriggerType::EXPOSURE_START, TriggerType::FRAME_END}));
             EXPECT_EQ(o.triggers.back().timestamp, H + 30);
             ASSERT_EQ(o.frames.size(), 1U);
             const Frame &frame = o.frames[0];
             // The frame carries the time of the exposure start, 20, and neither the frame start
             // at 10 nor the frame end at 30.
             EXPECT_EQ(frame.timestamp, H + 20);
             EXPECT_EQ(frame.positionX, 2);
             EXPECT_EQ(frame.positionY, 3);
             EXPECT_EQ(frame.exposure, 0x12345);
             EXPECT_EQ(frame.source, ek::FrameSource::SENSOR);
             EXPECT_TRUE(sameImage(frame.image, (cv::Mat_<uint8_t>(2, 2) << 245, 225, 235, 215)));
         }},
        {"region words after the fourth move no frame", camera(),
         [](TarinStreamEncoder &s) {
             s.timestampReset().timestamp(1).special(Special::FRAME_START_GS).region(2, 3, 3, 4);
             // The extra words hold values far outside the sensor, so the position or the size
             // would change visibly if one of them were stored.
             s.regionWord(40000).regionWord(300).regionWord(40001).regionWord(301);
             const std::vector<uint16_t> samples{1020, 1020};
             s.columnRead(false, samples).columnRead(false, samples).columnRead(true, samples);
             s.columnRead(true, samples).special(Special::FRAME_END);
         },
         [](const Output &o) {
             ASSERT_EQ(o.frames.size(), 1U);
             EXPECT_EQ(o.frames[0].positionX, 2);
             EXPECT_EQ(o.frames[0].positionY, 3);
             EXPECT_EQ(o.frames[0].image.size(), cv::Size(2, 2));
             EXPECT_TRUE(o.logged("ROI word 5 ignored: a frame's region is its first four words."));
         }},
        {"a reset read one column short gives no frame", camera(),
         [](TarinStreamEncoder &s) {
             TarinStreamEncoder::FrameSpec spec;
             spec.width = 2;
             spec.height = 2;
             spec.resetColumns = 1;
             s.timestampReset().timestamp(1).frame(spec);
         },
         [](const Output &o) {
             EXPECT_TRUE(o.frames.empty());
             // Both triggers are still expected: a frame that is discarded does not suppress its
             // start and end.
             EXPECT_EQ(o.triggerTypes(), (std::vector{TriggerType::FRAME_START, TriggerType::FRAME_END}));
             EXPECT_TRUE(o.logged("APS Frame End - 0: wrong column count 1 detected, expected 2."));
         }},
        {"a frame end without region words gives no frame", camera(),
         [](TarinStreamEncoder &s) {
             s.timestampReset().timestamp(1).special(Special::FRAME_START_RS).sample(5).special(Special::FRAME_END);
         },
         [](const Output &o) {
             EXPECT_TRUE(o.frames.empty());
             EXPECT_EQ(o.triggerTypes(), (std::vector{TriggerType::FRAME_START, TriggerType::FRAME_END}));
             EXPECT_TRUE(o.logged("APS Frame End: no region of interest received, frame dropped."));
         }},
        {"the CTARIN reads every second row up, then the others down", camera(SensorModel::CTARIN),
         [](TarinStreamEncoder &s) {
             TarinStreamEncoder::FrameSpec spec;
             spec.positionY = 1;
             spec.height = 6;
             spec.signalFirst = true;
             spec.reset = [](int, int) { return uint16_t{1020}; };
             // Scaled, the six readouts are 10 to 60, so the pixels in reading order are 245, 235,
             // 225, 215, 205, 195. The first three fill rows 0, 2 and 4, the rest rows 5, 3 and 1,
             // which gives the interleaved column expected below.
             spec.signal = [](int, int readout) { return static_cast<uint16_t>(40 * (readout + 1)); };
             s.timestampReset().timestamp(1).frame(spec);
         },
         [](const Output &o) {
             ASSERT_EQ(o.frames.size(), 1U);
             EXPECT_TRUE(sameImage(o.frames[0].image, row({245, 195, 235, 205, 225, 215}).t()));
         }},
        {"grayscale RGBG starting at column 1 converts with key 2", colour,
         [raw](TarinStreamEncoder &s) { s.timestampReset().timestamp(1).frame(frameOf(raw, 1, 0)); },
         [raw](const Output &o) {
             ASSERT_EQ(o.frames.size(), 1U);
             cv::Mat expected;
             cv::cvtColor(raw, expected, cv::COLOR_BayerGB2GRAY);
             cv::Mat other;
             cv::cvtColor(raw, other, cv::COLOR_BayerBG2GRAY);
             EXPECT_EQ(cv::COLOR_BayerGB2GRAY, 87);
             EXPECT_TRUE(sameImage(o.frames[0].image, expected));
             // Shows that the two conversions differ on this mosaic; otherwise the check above
             // would also pass with the position ignored.
             EXPECT_FALSE(sameImage(o.frames[0].image, other));
         },
         [](Parser &p) { p.frameColorMode = Parser::COLOR_GRAYSCALE; }},
        {"default colour demosaics", colour,
         [raw](TarinStreamEncoder &s) { s.timestampReset().timestamp(1).frame(frameOf(raw, 0, 0)); },
         [raw](const Output &o) {
             ASSERT_EQ(o.frames.size(), 1U);
             cv::Mat expected;
             cv::cvtColor(raw, expected, cv::COLOR_BayerBG2BGR_EA);
             EXPECT_TRUE(sameImage(o.frames[0].image, expected));
         }},
        {"odd sizes split into quadrants with the larger halves first", colour,
         [odd](TarinStreamEncoder &s) { s.timestampReset().timestamp(1).frame(frameOf(odd, 0, 0)); },
         [odd](const Output &o) {
             ASSERT_EQ(o.frames.size(), 1U);
             const auto at = [&odd](int r, int c) { return odd.at<uint8_t>(r, c); };
             // Even rows and columns come before odd ones. Of three indices, 0 and 2 are even and
             // 1 is odd, so the first quadrant is 2 by 2 and the last a single pixel.
             const cv::Mat expected = (cv::Mat_<uint8_t>(3, 3) << at(0, 0), at(0, 2), at(0, 1), //
                                       at(2, 0), at(2, 2), at(2, 1),                            //
                                       at(1, 0), at(1, 2), at(1, 1));
             EXPECT_TRUE(sameImage(o.frames[0].image, expected));
         },
         [](Parser &p) { p.frameColorMode = Parser::COLOR_SPLIT_ORIGINAL; }},
        {"an IMU sample", camera(),
         [](TarinStreamEncoder &s) {
             // With this configuration byte 8192 counts are one unit of acceleration and 65.536
             // counts one unit of rotation, so 4096 reads as 0.5.
             s.timestampReset().timestamp(7).imuSample({8192, -8192, 4096, 340, 131, 0, -655}, 0xE5);
         },
         [](const Output &o) {
             ASSERT_EQ(o.imu.size(), 1U);
             const ek::IMU &sample = o.imu[0];
             EXPECT_EQ(sample.timestamp, H + 7);
             EXPECT_FLOAT_EQ(sample.accelerometerX, 1.0F);
             EXPECT_FLOAT_EQ(sample.accelerometerY, -1.0F);
             EXPECT_FLOAT_EQ(sample.accelerometerZ, 0.5F);
             EXPECT_FLOAT_EQ(sample.temperature, 36.0F);
             EXPECT_FLOAT_EQ(sample.gyroscopeX, 131.0F / 65.536F);
             EXPECT_FLOAT_EQ(sample.gyroscopeZ, -655.0F / 65.536F);
             EXPECT_TRUE(o.errors.empty());
         }},
        {"the most negative value on a flipped axis", flippedImu,
         [](TarinStreamEncoder &s) {
             s.timestampReset().timestamp(7).imuSample({-32768, 0, 0, 0, 0, 0, 0});
         },
         [](const Output &o) {
             ASSERT_EQ(o.imu.size(), 1U);
             // Negating -32768 gives 32768, which does not fit into 16 bits. The result must stop
             // at 32767 and not wrap back to a negative value.
             EXPECT_FLOAT_EQ(o.imu[0].accelerometerX, 32767.0F / 16384.0F);
         }},
        {"no sensor enabled, and values before any scale", camera(),
         [](TarinStreamEncoder &s) {
             s.timestampReset().timestamp(7).special(Special::IMU_START);
             // These bytes come without a scale word, so nothing says how to convert them. A
             // sample is still expected, with its timestamp and no values.
             for (int i = 0; i < 6; ++i) {
                 s.imuByte(0x40);
             }
             s.special(Special::IMU_END);
             s.special(Special::IMU_START).imuScale(0x00).special(Special::IMU_END);
         },
         [](const Output &o) {
             EXPECT_TRUE(o.logged("IMU Scale Config: no IMU sensors enabled."));
             ASSERT_EQ(o.imu.size(), 2U);
             EXPECT_EQ(o.imu[0], (ek::IMU{.timestamp = H + 7}));
             EXPECT_EQ(o.imu[1], (ek::IMU{.timestamp = H + 7}));
         }},
        {"malformed words are reported and skipped", camera(),
         [](TarinStreamEncoder &s) {
             s.timestampReset().timestamp(1).special(6).special(0).misc8(9, 0).misc10(0xC00).special(Special::IMU_END);
             s.event(1, 1, true);
         },
         [](const Output &o) {
             // Compares the whole list, so the order counts and an additional error fails the
             // case. The event sent afterwards must still arrive, which shows that decoding goes
             // on after each bad word.
             EXPECT_EQ(o.errors,
                       (std::vector<std::string>{
                           "Caught special event that can't be handled: 6.", "Caught special reserved event!",
                           "Caught Misc8 event that can't be handled.", "Caught Misc10 event that can't be handled.",
                           "IMU End: failed to validate IMU sample count (0), discarding samples."}));
             EXPECT_EQ(o.events.size(), 1U);
         }},
        {"external triggers", camera(),
         [](TarinStreamEncoder &s) {
             s.timestampReset().timestamp(1).special(Special::INPUT_RISING).special(Special::INPUT_FALLING);
             s.special(Special::INPUT_PULSE).special(Special::GENERATOR_RISING).special(Special::GENERATOR_FALLING);
             s.special(Special::EXPOSURE_END);
         },
         [](const Output &o) {
             EXPECT_EQ(o.triggerTypes(),
                       (std::vector{TriggerType::EXTERNAL_INPUT_RISING_EDGE, TriggerType::EXTERNAL_INPUT_FALLING_EDGE,
                                    TriggerType::EXTERNAL_INPUT_PULSE, TriggerType::EXTERNAL_GENERATOR_RISING_EDGE,
                                    TriggerType::EXTERNAL_GENERATOR_FALLING_EDGE, TriggerType::EXPOSURE_END}));
         }},
        {"nothing before the first timestamp reset", camera(),
         [](TarinStreamEncoder &s) {
             s.timestamp(5).event(1, 1, true).special(Special::INPUT_RISING).timestamp(90000);
         },
         [](const Output &o) {
             EXPECT_TRUE(o.events.empty());
             EXPECT_TRUE(o.triggers.empty());
         }},
    };

    for (const VectorCase &test : cases) {
        SCOPED_TRACE(test.name);
        // A new encoder here and a new parser inside parse() keep wrap counts, rows and settings
        // from leaking between cases. A failed ASSERT in a check leaves only that lambda, so the
        // remaining cases still run.
        TarinStreamEncoder stream;
        test.encode(stream);
        test.check(parse(test.properties, stream.bytes(), test.configure));
    }
}

TEST(TarinParserTest, CtarinFixCopiesWithinCompleteCellsOnly) {
    Frame frame;
    frame.image = (cv::Mat_<uint8_t>(3, 3) << 1, 2, 3, 4, 5, 6, 7, 8, 9);
    Parser::frameFixCTarin(frame, PixelArrangement::RGBG);
    // Key 1: (1, 0) takes (0, 1); the third row and column belong to no complete cell.
    EXPECT_TRUE(sameImage(frame.image, (cv::Mat_<uint8_t>(3, 3) << 1, 2, 3, 2, 5, 6, 7, 8, 9)));
}

TEST(TarinParserTest, TextForms) {
    EXPECT_EQ(fmt::format("{}", SensorModel::CTARIN), "CTARIN");
    EXPECT_EQ(fmt::format("{}", SensorModel::TARIN240B), "TARIN240B");
    // A value without a name is expected to format as empty text and not to throw.
    EXPECT_EQ(fmt::format("{}", static_cast<SensorModel>(3)), "");
}

// Every kind of word, for the hostile-input loop.
std::vector<uint8_t> everyKindOfWord() {
    TarinStreamEncoder s;
    s.timestampReset();
    int64_t time = 1;
    for (int i = 0; i < 4; ++i) {
        // The second column word reuses row 2, so a single timestamp and row carry two events of
        // opposite polarity.
        s.timestamp(time += 700).event(static_cast<uint16_t>(i), 2, true).column(5, false);
        s.imuSample({100, -200, 300, 400, -500, 600, -700});
        TarinStreamEncoder::FrameSpec spec;
        spec.positionX = static_cast<uint16_t>(i);
        spec.positionY = static_cast<uint16_t>(i & 1);
        spec.width = 3;
        spec.height = 4;
        spec.signal = [](int column, int row) { return static_cast<uint16_t>(column * 100 + row * 10); };
        spec.reset = [](int, int) { return uint16_t{1000}; };
        s.special(Special::EXPOSURE_START).frame(spec).special(Special::INPUT_PULSE);
        s.timestamp(time += 40000).wrap(1);
        // Continues from the encoder's wrap base, because the explicit wrap has moved the device
        // time beyond the local counter. Adding to the old value could ask for a timestamp that
        // lies before the base.
        time = s.wrapBase();
    }
    return s.bytes();
}

struct Bounds {
    int width;
    int height;
};

// Parses `buffers` one after the other as the device would, a monotonic-time error ending only its buffer.
void parseHostile(const CameraProperties &properties, const std::vector<std::span<const uint8_t>> &buffers,
                  const int colorMode) {
    TestParser parser(properties);
    parser.frameColorMode = colorMode;
    // Exchanged axes swap the limits as well: x then runs up to the sensor's height and y up to
    // its width.
    const Bounds bounds = properties.eventInvertXY ? Bounds{properties.eventHeight, properties.eventWidth}
                                                   : Bounds{properties.eventWidth, properties.eventHeight};
    const auto check = [&](const ParsedData &data) {
        for (const Event &event : data.events) {
            // ASSERT returns from the lambda at the first bad event, which keeps a broken stream
            // from flooding the log with one failure per event.
            ASSERT_TRUE(event.x >= 0 && event.x < bounds.width && event.y >= 0 && event.y < bounds.height)
                << event.x << "," << event.y;
        }
        // Modules place frames on the camera's frame area: every frame lies inside it.
        const Bounds area = properties.frameInvertXY ? Bounds{properties.frameHeight, properties.frameWidth}
                                                     : Bounds{properties.frameWidth, properties.frameHeight};
        for (const Frame &frame : data.frames) {
            ASSERT_FALSE(frame.image.empty());
            ASSERT_TRUE(frame.positionX >= 0 && frame.positionY >= 0 &&
                        frame.positionX + frame.image.cols <= area.width &&
                        frame.positionY + frame.image.rows <= area.height)
                << frame.image.cols << "x" << frame.image.rows << " at " << frame.positionX << "," << frame.positionY;
        }
    };
    // The explicit return type is needed: without it the lambda would return a copy of the pending
    // data instead of a reference to the parser's own.
    ek::test::parseAsADevice(parser, buffers, check, [&parser]() -> const ParsedData & { return parser.pending(); });
}

TEST(TarinParserTest, HostileStreamsStayInsideThePixelArray) {
    CameraProperties properties;
    properties.sensorModel = SensorModel::CTARIN;
    properties.eventWidth = 16;
    properties.eventHeight = 8;
    properties.frameWidth = 16;
    properties.frameHeight = 12;
    properties.framePattern = PixelArrangement::GBGR;
    properties.imuModel = ek::io::camera::imu::ImuModel::INVENSENSE_6500_9250;

    ek::test::forEachHostileStream(everyKindOfWord(), 21, [&](const ek::test::HostileStream &stream) {
        CameraProperties variant = properties;
        // Cut streams keep the base settings, apart from the colour mode. Others take their
        // variant from the index, so a failing index reproduces it: 6 gives the TARIN240C with
        // frame axes exchanged, frame x flipped, event axes unchanged and colour mode 2.
        if (!stream.cut) {
            variant.sensorModel = stream.index % 3 == 0 ? SensorModel::TARIN240C : SensorModel::CTARIN;
            variant.eventInvertXY = (stream.index & 1) != 0;
            variant.frameInvertXY = (stream.index & 2) != 0;
            variant.frameFlipX = (stream.index & 4) != 0;
        }
        parseHostile(variant, stream.buffers, static_cast<int>(stream.index % 4));
    });
}

} // namespace
