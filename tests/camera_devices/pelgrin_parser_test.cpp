// The Pelgrin stream parser: one table of word sequences and what they become (events, IMU samples, triggers, error
// lines), then hostile streams (cuts at every byte offset, flipped bits, random words) under the sanitizers, whose
// events must all lie inside the pixel array.

#include "hostile_streams.hpp"
#include "pelgrin_stream_encoder.hpp"

#include "ek-processing/io/camera/parsers/pelgrin.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <random>
#include <string>
#include <vector>

namespace {

using ek::Event;
using ek::TriggerType;
using ek::io::camera::parser::ParsedData;
using ek::io::camera::parser::Pelgrin::Parser;
using ek::test::PelgrinStreamEncoder;
using Special = ek::test::TarinStreamEncoder::Special;

// Stands in for the host time in microseconds. Expected timestamps are written as H plus the
// device time, so a device time of 5 must come out as H + 5.
constexpr int64_t H = 1'700'000'000'000'000;

// Never advances, so it does not matter when the parser reads it. parse() installs it both as the
// wall clock and as the clock for error messages.
int64_t fixedClock() noexcept {
    return H;
}

// The parser's construction arguments.
struct Geometry {
    // The expected values in the tests depend on these defaults: mirrored column 3 is 640 - 1 - 3
    // = 636, and mirrored row 0 is 479.
    int32_t sizeX = 640;
    int32_t sizeY = 480;
    bool orientationFlipX = false;
    bool orientationFlipY = false;
    bool imuFlipX = false;
    bool imuFlipY = false;
    bool imuFlipZ = false;
};

// Opens up the parser's currentData, so a test can also read the elements that have not yet been
// handed to dataCommitCallback.
class TestParser : public Parser {
public:
    explicit TestParser(const Geometry &g)
        : Parser(g.sizeX, g.sizeY, g.orientationFlipX, g.orientationFlipY, g.imuFlipX, g.imuFlipY, g.imuFlipZ) {}

    // A reference into the parser, not a snapshot: its contents change with further parsing, and
    // it must not outlive the parser.
    ParsedData &pending() { return currentData; }
};

// Everything a parser produced, committed or still pending, and its error lines.
struct Output {
    std::vector<Event> events;
    std::vector<ek::IMU> imu;
    std::vector<ek::Trigger> triggers;
    std::vector<std::string> errors;
    uint64_t droppedEvents = 0;

    // Appends, so calling it for each committed batch and then once for the pending data keeps the
    // elements in stream order. It leaves errors and droppedEvents alone; parse() fills those.
    void add(const ParsedData &data) {
        events.insert(events.end(), data.events.begin(), data.events.end());
        imu.insert(imu.end(), data.imu.begin(), data.imu.end());
        triggers.insert(triggers.end(), data.triggers.begin(), data.triggers.end());
    }

    [[nodiscard]] bool logged(const std::string &text) const {
        return std::find(errors.begin(), errors.end(), text) != errors.end();
    }
};

Output parse(const Geometry &geometry, const std::vector<std::vector<uint8_t>> &blocks,
             const std::function<void(Parser &)> &configure = {}) {
    // Declared before the parser because the callbacks hold a reference to it; being destroyed in
    // reverse order, the parser goes first.
    Output output;
    TestParser parser(geometry);
    parser.setWallClock(&fixedClock);
    // Error lines of one kind are summarised, never by elapsed time here.
    parser.setMessageClock(&fixedClock);
    parser.logCallback = [&output](bool debug, std::string_view text) {
        if (!debug) {
            output.errors.emplace_back(text);
        }
    };
    parser.dataCommitCallback = [&output](const ParsedData &data) { output.add(data); };
    // Runs after the callbacks are set, so a test can wrap dataCommitCallback instead of having
    // its own overwritten. An empty std::function tests false here; calling it would throw.
    if (configure) {
        configure(parser);
    }
    for (const std::vector<uint8_t> &block : blocks) {
        parser.parseData(block, false);
    }
    // With the message clock standing still, repeats of an error are held back until this call,
    // which logs them as "(repeated ...)" lines. That is why these lines come last in the expected
    // error lists.
    parser.flushRepeatedErrors();
    // A short stream may end before any batch is committed; without this line its elements would
    // be missing from the output.
    output.add(parser.pending());
    output.droppedEvents = parser.droppedEvents();
    return output;
}

// 7 raw values (first axis Y) as the IMU bytes of a sample with the given scale configuration.
void imuSample(PelgrinStreamEncoder &s, const uint8_t configuration, const std::vector<int16_t> &values) {
    // The number of values is deliberately not checked against the configuration, so cases can
    // build samples that are too short or too long.
    s.special(Special::IMU_START).imuScale(configuration);
    for (const int16_t value : values) {
        // High byte first. The cast to unsigned keeps the shift free of sign extension: -512 is
        // 0xFE00 and goes out as 0xFE, then 0x00.
        s.imuByte(static_cast<uint8_t>(static_cast<uint16_t>(value) >> 8)).imuByte(static_cast<uint8_t>(value & 0xFF));
    }
    s.special(Special::IMU_END);
}

// One row of the table: encode writes the words, configure (optional) sets parser options after
// construction, and check inspects everything that came out.
struct Case {
    std::string name;
    Geometry geometry;
    std::function<void(PelgrinStreamEncoder &)> encode;
    std::function<void(const Output &)> check;
    std::function<void(Parser &)> configure = {};
};

TEST(PelgrinParserTest, WordsBecomeElements) {
    // Written as raw words: the low ten bits of 0x13FF are 1023, and 0x3001 sets bit 0 of an ON
    // bitmap. No group address is sent, so the row is expected to be 0.
    const auto column1023 = [](PelgrinStreamEncoder &s) {
        s.timestampReset().timestamp(5);
        s.word(0x13FF).word(0x3001);
    };
    Geometry orientedX;
    orientedX.orientationFlipX = true;
    Geometry flippedImu;
    flippedImu.imuFlipY = true;
    const auto column500 = [](PelgrinStreamEncoder &s) {
        s.timestampReset().timestamp(1).columnAddress(500).group(0x01, true);
    };

    const std::vector<Case> cases{
        {"column 1023 is x 0",
         {},
         column1023,
         [](const Output &o) {
             EXPECT_EQ(o.events, (std::vector<Event>{{H + 5, 0, 0, true}}));
         }},
        {"column 1023 is x 0 also when mirrored",
         {},
         column1023,
         [](const Output &o) {
             // Mirroring is not applied on top of the replacement: the event stays at x 0 and does
             // not move to 639.
             EXPECT_EQ(o.events, (std::vector<Event>{{H + 5, 0, 0, true}}));
         },
         [](Parser &p) { p.flipX = true; }},
        {"mirrored column",
         {},
         [](PelgrinStreamEncoder &s) { s.timestampReset().timestamp(1).columnAddress(3).group(0x01, true); },
         [](const Output &o) {
             EXPECT_EQ(o.events, (std::vector<Event>{{H + 1, 636, 0, true}}));
         },
         [](Parser &p) { p.flipX = true; }},
        {"group address 0x40C2: bases 16 and 40",
         {},
         [](PelgrinStreamEncoder &s) {
             // The low six bits of 0xC2 hold 2 and the bits above them 3, which gives the bases 2
             // * 8 = 16 and (2 + 3) * 8 = 40. The third argument of group() selects the second
             // base.
             s.timestampReset().timestamp(1).columnAddress(3).word(0x40C2).group(0x01, true).group(0x01, true, true);
         },
         [](const Output &o) {
             EXPECT_EQ(o.events, (std::vector<Event>{{H + 1, 3, 16, true}, {H + 1, 3, 40, true}}));
         }},
        {"group address 0x48C2: shifted base 65528, its events dropped and counted",
         {},
         [](PelgrinStreamEncoder &s) {
             // Compared with 0x40C2, bit 11 is set and the shift goes down: (2 - 3) * 8 = -8,
             // which is 65528 in 16 unsigned bits. Both bits of 0x03 fall on that base, hence two
             // dropped events, while the first base, 16, stays usable.
             s.timestampReset().timestamp(1).columnAddress(3).word(0x48C2).group(0x03, true, true).group(0x01, false);
         },
         [](const Output &o) {
             EXPECT_EQ(o.events, (std::vector<Event>{{H + 1, 3, 16, false}}));
             EXPECT_EQ(o.droppedEvents, 2U);
         }},
        {"bitmap 0x81: ON at base and base + 7, 0x181 OFF",
         {},
         [](PelgrinStreamEncoder &s) {
             // Group 1 starts at row 8, so bits 0 and 7 of 0x81 are rows 8 and 15. Bit 8 of the
             // word carries the polarity: 0x3081 is ON and 0x3181 is OFF.
             s.timestampReset().timestamp(2).columnAddress(9).groupAddress(1, 0).word(0x3081).word(0x3181);
         },
         [](const Output &o) {
             EXPECT_EQ(o.events,
                       (std::vector<Event>{
                           {H + 2, 9, 8, true}, {H + 2, 9, 15, true}, {H + 2, 9, 8, false}, {H + 2, 9, 15, false}}));
         }},
        {"mirrored rows: 479 - j",
         {},
         [](PelgrinStreamEncoder &s) { s.timestampReset().timestamp(1).columnAddress(0).group(0xA1, true); },
         [](const Output &o) {
             // 0xA1 has bits 0, 5 and 7 set. Events keep the order of the bits, so mirrored rows
             // come out descending.
             EXPECT_EQ(o.events,
                       (std::vector<Event>{{H + 1, 0, 479, true}, {H + 1, 0, 474, true}, {H + 1, 0, 472, true}}));
         },
         [](Parser &p) { p.flipY = true; }},
        {"dual binning folds x 500 to 180 when the camera mirrors X", orientedX, column500,
         [](const Output &o) {
             // 500 - 320 = 180, where 320 is half the default width. The fold needs both the
             // orientation flag and dualBinning; the next two cases each take one of them away and
             // expect 500.
             EXPECT_EQ(o.events, (std::vector<Event>{{H + 1, 180, 0, true}}));
         },
         [](Parser &p) { p.dualBinning = true; }},
        {"dual binning keeps x 500 when the camera does not mirror X",
         {},
         column500,
         [](const Output &o) {
             EXPECT_EQ(o.events, (std::vector<Event>{{H + 1, 500, 0, true}}));
         },
         [](Parser &p) { p.dualBinning = true; }},
        {"without dual binning no fold", orientedX, column500,
         [](const Output &o) {
             // The orientation flag by itself does not mirror the column either: that would give
             // 639 - 500 = 139.
             EXPECT_EQ(o.events, (std::vector<Event>{{H + 1, 500, 0, true}}));
         }},
        {"wrap 0x7002 then 0x8005: device time 65541",
         {},
         [](PelgrinStreamEncoder &s) { s.timestampReset().word(0x7002).word(0x8005).special(Special::INPUT_RISING); },
         [](const Output &o) {
             EXPECT_EQ(o.triggers, (std::vector<ek::Trigger>{{H + 65541, TriggerType::EXTERNAL_INPUT_RISING_EDGE}}));
         }},
        {"triggers 1 to 5",
         {},
         [](PelgrinStreamEncoder &s) {
             s.timestampReset().timestamp(3);
             for (const uint16_t code : {3, 2, 4, 17, 16}) {
                 s.special(code);
             }
         },
         [](const Output &o) {
             std::vector<TriggerType> types;
             for (const ek::Trigger &trigger : o.triggers) {
                 EXPECT_EQ(trigger.timestamp, H + 3);
                 types.push_back(trigger.type);
             }
             // Also catches missing triggers, since the loop above passes without a single check
             // when the list is empty.
             EXPECT_EQ(types, (std::vector<TriggerType>{
                                  TriggerType::EXTERNAL_INPUT_RISING_EDGE, TriggerType::EXTERNAL_INPUT_FALLING_EDGE,
                                  TriggerType::EXTERNAL_INPUT_PULSE, TriggerType::EXTERNAL_GENERATOR_RISING_EDGE,
                                  TriggerType::EXTERNAL_GENERATOR_FALLING_EDGE}));
         }},
        {"scale 0x3CA: 8192 LSB/g, 65.536 LSB/°/s, 12 bytes, Y axis first",
         {},
         [](PelgrinStreamEncoder &s) {
             s.timestampReset().timestamp(7);
             // 0xCA is 1100 1010 in binary: accelerometer and gyroscope on, temperature off,
             // accelerometer range code 1 (8192 LSB/g) and gyroscope range code 2 (65.536). Six
             // values of two bytes make the 12 bytes.
             imuSample(s, 0xCA, {8192, -16384, 4096, 6554, -13107, 655});
         },
         [](const Output &o) {
             // Must be an ASSERT, as front() on an empty vector is undefined. It returns only from
             // this lambda, so the remaining cases still run.
             ASSERT_EQ(o.imu.size(), 1U);
             // The message is evaluated only on failure, so front() is not called when the list is
             // empty.
             EXPECT_TRUE(o.errors.empty()) << o.errors.front();
             const ek::IMU &sample = o.imu.front();
             EXPECT_EQ(sample.timestamp, H + 7);
             EXPECT_FLOAT_EQ(sample.accelerometerY, 1.0F);
             EXPECT_FLOAT_EQ(sample.accelerometerX, -2.0F);
             EXPECT_FLOAT_EQ(sample.accelerometerZ, 0.5F);
             EXPECT_FLOAT_EQ(sample.temperature, 0.0F);
             EXPECT_FLOAT_EQ(sample.gyroscopeY, 6554.0F / 65.536F);
             EXPECT_FLOAT_EQ(sample.gyroscopeX, -13107.0F / 65.536F);
             EXPECT_FLOAT_EQ(sample.gyroscopeZ, 655.0F / 65.536F);
         }},
        {"scale 0x300: nothing enabled, an all-zero sample",
         {},
         [](PelgrinStreamEncoder &s) { s.timestampReset().timestamp(4).word(0x5300).special(Special::IMU_END); },
         [](const Output &o) {
             EXPECT_EQ(o.errors, (std::vector<std::string>{"IMU Scale Config: no IMU sensors enabled."}));
             EXPECT_EQ(o.imu, (std::vector<ek::IMU>{ek::IMU{H + 4}}));
         }},
        {"0x8000 on a flipped axis is +32767", flippedImu,
         [](PelgrinStreamEncoder &s) {
             s.timestampReset();
             // Negating -32768 gives 32768, which does not fit in 16 signed bits, so the flipped Y
             // axis saturates at 32767. X is not flipped and keeps the full -32768.
             imuSample(s, 0x88, {-32768, -32768, 0});
         },
         [](const Output &o) {
             ASSERT_EQ(o.imu.size(), 1U);
             EXPECT_FLOAT_EQ(o.imu.front().accelerometerY, 32767.0F / 8192.0F);
             EXPECT_FLOAT_EQ(o.imu.front().accelerometerX, -32768.0F / 8192.0F);
         }},
        {"temperature +512 and -512: 24 and 22 °C",
         {},
         [](PelgrinStreamEncoder &s) {
             s.timestampReset();
             // 0x20 enables the temperature alone, so one value completes a sample. The expected
             // results follow raw / 512 + 23: 512 gives 24 and -512 gives 22.
             imuSample(s, 0x20, {512});
             imuSample(s, 0x20, {-512});
         },
         [](const Output &o) {
             ASSERT_EQ(o.imu.size(), 2U);
             EXPECT_FLOAT_EQ(o.imu[0].temperature, 24.0F);
             EXPECT_FLOAT_EQ(o.imu[1].temperature, 22.0F);
         }},
        {"a short sample is discarded, extra bytes are reported",
         {},
         [](PelgrinStreamEncoder &s) {
             s.timestampReset();
             // One value is expected, so both bytes of the 7 are surplus and each is reported,
             // making "2 in all". The following empty sample is the short one.
             imuSample(s, 0x20, {1000, 7});
             imuSample(s, 0x20, {});
         },
         [](const Output &o) {
             EXPECT_TRUE(o.imu.empty());
             // Repeats are grouped by kind of message, not by exact text: the summary shows the
             // latest count, 6, although the first report said 16.
             EXPECT_EQ(o.errors,
                       (std::vector<std::string>{
                           "Got invalid IMU update sequence.",
                           "IMU End: failed to validate IMU sample count (16), discarding samples.",
                           "Got invalid IMU update sequence. (repeated 1 times since the last report, 2 in all)",
                           "IMU End: failed to validate IMU sample count (6), discarding samples. (repeated 1 times "
                           "since the last report, 2 in all)"}));
         }},
        {"IMU bytes before any scale configuration are 0",
         {},
         [](PelgrinStreamEncoder &s) {
             s.timestampReset().timestamp(1).special(Special::IMU_START);
             // With no sensor bits the accelerometer's three values complete the sample.
             for (int i = 0; i < 6; ++i) {
                 // Deliberately not zero, so a result of 0 comes from the unset scale and not from
                 // the data.
                 s.imuByte(0x40);
             }
             s.special(Special::IMU_END);
         },
         [](const Output &o) {
             ASSERT_EQ(o.imu.size(), 1U);
             EXPECT_FLOAT_EQ(o.imu.front().accelerometerY, 0.0F);
             EXPECT_FLOAT_EQ(o.imu.front().accelerometerZ, 0.0F);
         }},
        {"unhandled words are reported and skipped",
         {},
         [](PelgrinStreamEncoder &s) {
             s.timestampReset().word(0x0000).word(0x0006).word(0x0FFF).word(0x6123).word(0x5100);
         },
         [](const Output &o) {
             // 4095 is the same kind of error as 6, so it appears only in the summary at the end,
             // after errors that came later in the stream.
             EXPECT_EQ(o.errors, (std::vector<std::string>{
                                     "Caught special reserved event!", "Caught special event that can't be handled: 6.",
                                     "Caught event that can't be handled.", "Caught Misc8 event that can't be handled.",
                                     "Caught special event that can't be handled: 4095. "
                                     "(repeated 1 times since the last report, 2 in all)"}));
         }},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Each case has its own encoder, and parse() builds a new parser, so no time base, address
        // or scale carries over from one case to the next.
        PelgrinStreamEncoder stream;
        c.encode(stream);
        c.check(parse(c.geometry, {stream.bytes()}, c.configure));
    }
}

TEST(PelgrinParserTest, GyroscopeScalesAndClampedRangeCodes) {
    // The scale doubles from 16.384 up to code 4; codes 5 to 7 are clamped to the value of code 4.
    const std::vector<float> expected{16.384F, 32.768F, 65.536F, 131.072F, 262.144F, 262.144F, 262.144F, 262.144F};
    for (uint8_t code = 0; code < 8; ++code) {
        // int{code} makes a failure print the number; a uint8_t would be streamed as a character.
        EXPECT_FLOAT_EQ(Parser::gyroscopeScale(code), expected[code]) << int{code};
    }
    EXPECT_FLOAT_EQ(Parser::accelerometerScale(0), 16384.0F);
    EXPECT_FLOAT_EQ(Parser::accelerometerScale(3), 2048.0F);
}

TEST(PelgrinParserTest, WordsSpanBlocksAndAnOddByteIsDropped) {
    PelgrinStreamEncoder s;
    s.timestampReset().timestamp(9).columnAddress(4).groupAddress(3, 0).group(0x02, false);
    const std::vector<uint8_t> bytes = s.bytes();
    // Column, group address and group word each in a block of its own; the first block ends with a stray byte.
    std::vector<uint8_t> first(bytes.begin(), bytes.end() - 4);
    // Makes the block's length odd. If this byte were paired with the first byte of the next
    // block, every later word would be shifted by one byte.
    first.push_back(0x55);
    const std::vector<uint8_t> second(bytes.end() - 4, bytes.end() - 2);
    const std::vector<uint8_t> third(bytes.end() - 2, bytes.end());
    const Output output = parse({}, {first, second, third});
    // Group 3 starts at row 24 and bit 1 adds one, giving 25. Time, column and group address all
    // have to survive the block boundaries for this event to be right.
    EXPECT_EQ(output.events, (std::vector<Event>{{H + 9, 4, 25, false}}));
    EXPECT_TRUE(output.errors.empty());
}

// Full, sparse and empty groups over the whole array for 40 ms, in buffers that end inside a column: every event of
// every batch in order, none lost or doubled where a batch or a buffer ends, mirrored or not.
TEST(PelgrinParserTest, DenseColumnsAcrossBuffersAndBatches) {
    for (const bool mirrorY : {false, true}) {
        SCOPED_TRACE(mirrorY ? "rows mirrored" : "rows as read");
        PelgrinStreamEncoder s;
        s.timestampReset();
        std::vector<Event> expected;
        // A fixed seed, renewed for each pass, gives both passes the same groups, so they differ
        // only in the mirroring.
        std::mt19937 random(27);
        for (int64_t time = 250; time <= 40000; time += 250) {
            const auto x = static_cast<uint16_t>(time % 640);
            s.timestamp(time).columnAddress(x);
            for (uint16_t g = 0; g < 60; ++g) {
                const uint32_t draw = random();
                // Separate bits of one draw are used: bits 0 and 1 make about a quarter of the
                // groups full, bit 2 is the polarity and bits 8 to 15 are the bitmap, which may be
                // empty and then adds no event.
                const auto bits = static_cast<uint8_t>((draw & 3) == 0 ? 0xFF : (draw >> 8) & 0xFF);
                const bool on = (draw & 4) != 0;
                s.groupAddress(g, 0).group(bits, on);
                for (int j = 0; j < 8; ++j) {
                    if ((bits & (1U << j)) != 0) {
                        const int row = mirrorY ? 479 - (8 * g) - j : (8 * g) + j;
                        // Pushed by ascending bit, mirrored or not, because the comparison below
                        // is sensitive to order.
                        expected.push_back(Event{H + time, static_cast<int16_t>(x), static_cast<int16_t>(row), on});
                    }
                }
            }
        }
        const std::vector<uint8_t> bytes = s.bytes();
        std::vector<std::vector<uint8_t>> blocks;
        // 998 is even, so a cut falls between two words; a cut inside a word would lose its odd
        // byte.
        for (size_t offset = 0; offset < bytes.size(); offset += 998) {
            blocks.emplace_back(bytes.begin() + static_cast<std::ptrdiff_t>(offset),
                                bytes.begin() + static_cast<std::ptrdiff_t>(std::min(offset + 998, bytes.size())));
        }
        size_t batches = 0;
        const Output output = parse({}, blocks, [&batches, mirrorY](Parser &p) {
            p.flipY = mirrorY;
            // The callback parse() installed is kept and called from the wrapper; replacing it
            // outright would lose every committed batch from the output.
            const auto forward = p.dataCommitCallback;
            p.dataCommitCallback = [&batches, forward](ek::io::camera::parser::ParsedData data) {
                ++batches;
                forward(std::move(data));
            };
        });
        // Counts commits only; the tail that parse() reads through pending() bypasses the
        // callback.
        EXPECT_EQ(batches, 4U);
        ASSERT_EQ(output.events.size(), expected.size());
        EXPECT_EQ(output.events, expected);
        EXPECT_TRUE(output.errors.empty());
    }
}

// Every kind of word, for the hostile-input loop.
std::vector<uint8_t> everyKindOfWord() {
    PelgrinStreamEncoder s;
    s.timestampReset();
    int64_t time = 1;
    for (uint16_t i = 0; i < 4; ++i) {
        // Columns 0 to 15 fit the 20-column array of the hostile test, but rows of the higher
        // groups pass its height of 12, so even the unaltered stream contains events to drop.
        s.timestamp(time += 700).columnAddress(static_cast<uint16_t>(i * 5)).groupAddress(i, 1, (i & 1) != 0);
        s.group(0xFF, true).group(0x5A, false, true);
        // 0xFF enables all three sensors, which takes seven values: three accelerations, the
        // temperature and three rotation rates.
        imuSample(s, 0xFF, {100, -200, 300, 400, -500, 600, -700});
        s.special(Special::INPUT_PULSE).special(Special::GENERATOR_RISING);
        s.timestamp(time += 40000).wrap(1);
        // Continues from the encoder's base after the wrap, so the next timestamp, 700 later, does
        // not run backwards.
        time = s.wrapBase();
    }
    return s.bytes();
}

// Parses `buffers` one after the other as the device would; a time running backwards ends only its buffer.
void parseHostile(const Geometry &geometry, const std::vector<std::span<const uint8_t>> &buffers, const int flags) {
    TestParser parser(geometry);
    // flags packs three independent options, so the values 0 to 7 cover every combination.
    parser.flipX = (flags & 1) != 0;
    parser.flipY = (flags & 2) != 0;
    parser.dualBinning = (flags & 4) != 0;
    const auto check = [&](const ParsedData &data) {
        for (const Event &event : data.events) {
            // Checked against the geometry the parser was built with, mirrored or not. A failure
            // leaves only this callback, not the whole test.
            ASSERT_TRUE(event.x >= 0 && event.x < geometry.sizeX && event.y >= 0 && event.y < geometry.sizeY)
                << event.x << "," << event.y;
        }
    };
    // The explicit return type matters: without it the lambda would return a copy of the pending
    // data.
    ek::test::parseAsADevice(parser, buffers, check, [&parser]() -> const ParsedData & { return parser.pending(); });
}

TEST(PelgrinParserTest, HostileStreamsStayInsideThePixelArray) {
    Geometry geometry;
    geometry.sizeX = 20;
    // 12 is not a multiple of 8, so the group at rows 8 to 15 straddles the edge and has to be cut
    // bit by bit, not as a whole.
    geometry.sizeY = 12;
    geometry.orientationFlipX = true;
    geometry.orientationFlipY = true;

    ek::test::forEachHostileStream(everyKindOfWord(), 25, [&](const ek::test::HostileStream &stream) {
        Geometry variant = geometry;
        // Cut streams keep the small array with both orientation flips. The others take X
        // orientation and height from index bits 3 and 4, independent of the flags in bits 0 to 2:
        // index 21 (16 + 4 + 1) means height 480, no X orientation flip, flipX and dualBinning.
        if (!stream.cut) {
            variant.orientationFlipX = (stream.index & 8) != 0;
            variant.sizeY = (stream.index & 16) != 0 ? 480 : 12;
        }
        parseHostile(variant, stream.buffers, static_cast<int>(stream.index % 8));
    });
}

} // namespace
