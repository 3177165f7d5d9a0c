// The QUARL stream parser on streams from the encoder: one table of word sequences and what they become (events,
// triggers, offsets, commits, error lines), then random streams under the sanitizers, whose events must all lie inside
// the 128 × 128 array.

#include "quarl_stream_encoder.hpp"

#include "ek-processing/io/camera/parsers/quarl.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <random>
#include <string>
#include <vector>

namespace quarl_parser_test {

using ek::Event;
using ek::Trigger;
using ek::TriggerType;
using ek::io::camera::parser::ParsedData;
using ek::io::camera::parser::QUARL::Parser;
using ek::test::QuarlStreamEncoder;

// A fixed host time in microseconds in place of the real clock, which makes the timestamps after a
// reset exact: device time 5 becomes HOST + 5.
constexpr int64_t HOST = 1'700'000'000'000'000;
// Length of a commit interval in microseconds. The tests do not set it on the parser, so it has to
// agree with the parser's own default.
constexpr int64_t INTERVAL = 10000;

int64_t hostClock() noexcept {
    return HOST;
}

// Opens the parser's protected state to the tests: data not yet committed, the end of the current
// interval and the time added by wraps.
class TestParser : public Parser {
public:
    ParsedData &pending() { return currentData; }
    [[nodiscard]] int64_t nextCommit() const { return nextCommitTimestamp; }
    [[nodiscard]] int64_t wrapBase() const { return timestampWrapBase; }
};

// What a parser committed, what it still holds, and what it reported.
struct Parsed {
    std::vector<ParsedData> commits;
    std::vector<Event> pendingEvents;
    std::vector<Trigger> pendingTriggers;
    // Debug messages only; lines of other levels are discarded by the log callback.
    std::vector<std::string> debugLines;
    int resets = 0;
    // Summary of the exception that ended parsing, empty when the buffer was read to its end.
    std::string error;
    int64_t nextCommit = 0;
    int64_t wrapBase = 0;
    int64_t offset = 0;
};

struct Flags {
    bool flipHorizontal = false;
    bool flipVertical = false;
    bool flatten = false;
};

// Runs one fresh parser over the whole buffer. Clock, callbacks and flags are set first and
// `before` runs last, so it can override them. An exception is kept as text, and the parser's
// state is read afterwards in either case.
Parsed parse(const std::vector<uint8_t> &bytes, const Flags flags = {},
             const std::function<void(TestParser &)> &before = {}) {
    Parsed run;
    TestParser parser;
    parser.setWallClock(&hostClock);
    parser.logCallback = [&run](const bool debug, const std::string_view text) {
        if (debug) {
            run.debugLines.emplace_back(text);
        }
    };
    parser.dataCommitCallback = [&run](ParsedData data) { run.commits.push_back(std::move(data)); };
    parser.timestampInitCallback = [&run] { ++run.resets; };
    parser.flipHorizontal = flags.flipHorizontal;
    parser.flipVertical = flags.flipVertical;
    parser.flatten = flags.flatten;
    // An empty std::function must not be called, as that throws std::bad_function_call.
    if (before) {
        before(parser);
    }
    try {
        parser.parseData(bytes, false);
    } catch (const ek::exceptions::Exception &error) {
        run.error = error.summary();
    }
    // Copied out because the parser is destroyed on return.
    run.pendingEvents = parser.pending().events;
    run.pendingTriggers = parser.pending().triggers;
    run.nextCommit = parser.nextCommit();
    run.wrapBase = parser.wrapBase();
    run.offset = parser.getTimestampOffset().count();
    return run;
}

std::vector<uint8_t> raw(std::initializer_list<uint8_t> bytes) {
    return bytes;
}

TEST(QuarlParserTest, WordsBecomeEventsAndTriggers) {
    struct Case {
        const char *name;
        std::vector<uint8_t> bytes;
        Flags flags;
        std::vector<Event> events;
        std::vector<Trigger> triggers;
    };
    // A word is four bytes, address before timestamp, each low byte first. Bit 0 of the address
    // set means OFF, so an ON event at (5,100) has address 0x640A: 100 in the upper byte, 5
    // shifted by one in the lower. With both flips it becomes (127 - 5, 127 - 100) = (122, 27).
    // With bit 15 set, as in 0x8123, the word yields a trigger and no event.
    const std::vector<Case> cases{
        {"wrap then timestamp 5",
         [] {
             QuarlStreamEncoder stream;
             stream.timestampReset();
             auto bytes = stream.take();
             // One wrap word, spelled out in bytes. It advances the time base by 16384, so
             // timestamp 5 behind it stands for HOST + 16384 + 5.
             const auto wrap = raw({0x00, 0x00, 0x00, 0x80});
             bytes.insert(bytes.end(), wrap.begin(), wrap.end());
             QuarlStreamEncoder data;
             data.word(0x0000, 5);
             bytes.insert(bytes.end(), data.bytes().begin(), data.bytes().end());
             return bytes;
         }(),
         {},
         {{HOST + 16384 + 5, 0, 0, true}},
         {}},
        {"address 1 is OFF at (0,0), 0 is ON",
         QuarlStreamEncoder().timestampReset().word(0x0001, 1).word(0x0000, 2).take(),
         {},
         {{HOST + 1, 0, 0, false}, {HOST + 2, 0, 0, true}},
         {}},
        {"x from bits 7-1, y from bits 14-8",
         QuarlStreamEncoder().timestampReset().event(3, 5, 100, true).event(4, 127, 127, false).take(),
         {},
         {{HOST + 3, 5, 100, true}, {HOST + 4, 127, 127, false}},
         {}},
        {"both flips mirror",
         QuarlStreamEncoder().timestampReset().word(0x0000, 1).event(2, 5, 100, true).take(),
         {true, true, false},
         {{HOST + 1, 127, 127, true}, {HOST + 2, 122, 27, true}},
         {}},
        {"flatten makes every event ON",
         QuarlStreamEncoder().timestampReset().word(0x0001, 1).event(2, 3, 4, false).take(),
         {false, false, true},
         {{HOST + 1, 0, 0, true}, {HOST + 2, 3, 4, true}},
         {}},
        {"address bit 15 is an input edge",
         QuarlStreamEncoder().timestampReset().word(0x8123, 7).take(),
         {},
         {},
         {{HOST + 7, TriggerType::EXTERNAL_INPUT_RISING_EDGE}}},
        {"equal timestamps are accepted",
         QuarlStreamEncoder().timestampReset().event(9, 1, 1, true).event(9, 2, 2, true).inputEdge(9).take(),
         {},
         {{HOST + 9, 1, 1, true}, {HOST + 9, 2, 2, true}},
         {{HOST + 9, TriggerType::EXTERNAL_INPUT_RISING_EDGE}}},
        {"trailing bytes form no word",
         [] {
             auto bytes = QuarlStreamEncoder().timestampReset().event(1, 1, 1, true).take();
             // Three bytes fall short of a word, so nothing may be made of them although they
             // already hold a full address.
             bytes.insert(bytes.end(), {0x02, 0x00, 0x05});
             return bytes;
         }(),
         {},
         {{HOST + 1, 1, 1, true}},
         {}},
        {"nothing before the first reset",
         QuarlStreamEncoder().event(1, 1, 1, true).event(30000, 2, 2, true).take(),
         {},
         // Dropped at the next timestamp, never committed.
         {{30000, 2, 2, true}},
         {}},
        {"empty span", {}, {}, {}, {}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const Parsed run = parse(c.bytes, c.flags);
        EXPECT_TRUE(run.error.empty()) << run.error;
        // After a reset, no case has data in an interval that a later timestamp ends, so
        // everything is still pending. In the stream without a reset an interval does end, but its
        // data is dropped instead of committed.
        EXPECT_TRUE(run.commits.empty());
        EXPECT_EQ(run.pendingEvents, c.events);
        EXPECT_EQ(run.pendingTriggers, c.triggers);
    }
}

TEST(QuarlParserTest, ResetRestartsTheTimeBaseFromTheHostClock) {
    QuarlStreamEncoder stream;
    // 40000 is two wraps and 7232, which leaves a wrap base of 32768 for the second reset to
    // clear. Without that, the event at 0 would be stamped 32768 too late.
    stream.timestampReset().event(40000, 1, 1, true).timestampReset().event(0, 2, 3, false);
    const Parsed run = parse(stream.bytes(), {}, [](TestParser &parser) {
        // An earlier offset the reset replaces.
        parser.setSystemOffset(std::chrono::microseconds(5));
    });
    EXPECT_TRUE(run.error.empty()) << run.error;
    EXPECT_EQ(run.resets, 2);
    EXPECT_EQ(run.wrapBase, 0);
    EXPECT_EQ(run.offset, HOST);
    // The event before the second reset is dropped with its unfinished interval.
    EXPECT_EQ(run.commits.size(), 0U);
    EXPECT_EQ(run.pendingEvents, (std::vector<Event>{{HOST, 2, 3, false}}));
    // The stored limit is the last microsecond of the interval, not the first of the next: HOST +
    // 9999.
    EXPECT_EQ(run.nextCommit, HOST + INTERVAL - 1);
    EXPECT_EQ(std::count(run.debugLines.begin(), run.debugLines.end(), "Timestamp reset event received."), 2);
    EXPECT_EQ(std::count(run.debugLines.begin(), run.debugLines.end(), "Timestamp wrap event received."), 2);
}

TEST(QuarlParserTest, SmallerTimestampIsRefusedWithTheThreeNumbers) {
    // Repeating 7 is allowed, stepping back to 5 is not. The message gives device timestamps
    // without the host offset, and the two events before the step remain pending.
    const Parsed run =
        parse(QuarlStreamEncoder().timestampReset().event(7, 1, 1, true).event(7, 1, 1, true).word(2, 5).take());
    EXPECT_EQ(
        run.error,
        "RuntimeError: non monotonic device timestamp detected: lastTimestamp=7, currentTimestamp=5, difference=2");
    EXPECT_EQ(run.pendingEvents.size(), 2U);
}

TEST(QuarlParserTest, IntervalsCommitOnTheGridOfTheLastRestart) {
    // 9999 is the last microsecond of the first interval, so it is committed together with 100
    // once 35000 arrives. The limit then jumps over the empty intervals to 39999, keeping to
    // multiples of 10000 from the reset, and no empty commits are made.
    const Parsed run = parse(QuarlStreamEncoder()
                                 .timestampReset()
                                 .event(100, 1, 1, true)
                                 .event(9999, 2, 2, true)
                                 .event(35000, 3, 3, true)
                                 .take());
    ASSERT_EQ(run.commits.size(), 1U);
    EXPECT_EQ(run.commits[0].events, (std::vector<Event>{{HOST + 100, 1, 1, true}, {HOST + 9999, 2, 2, true}}));
    EXPECT_EQ(run.pendingEvents, (std::vector<Event>{{HOST + 35000, 3, 3, true}}));
    EXPECT_EQ(run.nextCommit, HOST + 39999);

    // An offset set by the owner restarts the base on the next timestamp, without the callback.
    const Parsed owner = parse(QuarlStreamEncoder().event(100, 1, 1, true).event(10100, 2, 2, true).take(), {},
                               [](TestParser &parser) { parser.setSystemOffset(std::chrono::microseconds(1000)); });
    EXPECT_EQ(owner.resets, 0);
    ASSERT_EQ(owner.commits.size(), 1U);
    EXPECT_EQ(owner.commits[0].events, (std::vector<Event>{{1000 + 100, 1, 1, true}}));
}

TEST(QuarlParserTest, RandomStreamsStayInsideTheArray) {
    // The constant seed gives the same streams on each run with a given standard library, so a
    // failing round can be repeated.
    std::mt19937 random(26);
    std::uniform_int_distribution<int> byte(0, 255);
    for (int round = 0; round < 200; ++round) {
        // The leading reset matters: data before the first reset is never committed, and events
        // from finished intervals would escape the check.
        std::vector<uint8_t> bytes = QuarlStreamEncoder().timestampReset().take();
        // Up to 255 words and 0 to 3 extra bytes, at most 1023 bytes, so buffers that end in the
        // middle of a word are covered too.
        const size_t length = static_cast<size_t>(byte(random)) * 4 + static_cast<size_t>(byte(random) % 4);
        for (size_t i = 0; i < length; ++i) {
            bytes.push_back(static_cast<uint8_t>(byte(random)));
        }
        std::vector<Event> seen;
        TestParser parser;
        parser.setWallClock(&hostClock);
        parser.logCallback = [](bool, std::string_view) {};
        parser.dataCommitCallback = [&seen](ParsedData data) {
            seen.insert(seen.end(), data.events.begin(), data.events.end());
        };
        // The two lowest bits of the round number go through the four flip combinations: 0 none, 1
        // horizontal, 2 vertical, 3 both.
        parser.flipHorizontal = (round & 1) != 0;
        parser.flipVertical = (round & 2) != 0;
        try {
            parser.parseData(bytes, false);
        } catch (const ek::exceptions::Exception &) {
            // A decreasing timestamp ends the buffer; what came before stays.
        }
        // Adds the unfinished interval, so events that were parsed but not committed are checked
        // as well.
        seen.insert(seen.end(), parser.pending().events.begin(), parser.pending().events.end());
        for (const Event &event : seen) {
            ASSERT_GE(event.x, 0);
            ASSERT_LE(event.x, 127);
            ASSERT_GE(event.y, 0);
            ASSERT_LE(event.y, 127);
        }
    }
}

} // namespace quarl_parser_test
