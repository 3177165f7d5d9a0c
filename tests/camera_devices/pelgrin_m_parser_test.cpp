// The Pelgrin M camera's SX640 and SX960 stream parsers on streams from the encoder: one table per sensor of word
// sequences and what they become (events with their host times, wraps, rollbacks, error lines), then hostile streams
// (random words, cuts at every byte offset) under the sanitizers, whose events must all lie on the sensor.

#include "pelgrin_m_stream_encoder.hpp"

#include "ek-processing/io/camera/parsers/sx640.hpp"
#include "ek-processing/io/camera/parsers/sx960.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstring>
#include <functional>
#include <ostream>
#include <random>
#include <span>
#include <string>
#include <type_traits>
#include <vector>

// Its own namespace: the program's test files are compiled as one unit.
namespace {
namespace sx {

using ek::Event;
using ek::io::camera::parser::ParsedData;
using ek::test::Sx640StreamEncoder;
using ek::test::Sx960StreamEncoder;
using ek::test::SxColumn;

// Feeds streams built word by word to the two parsers and compares the result with expected
// events, host times and log lines. A table entry fills an encoder, parse() runs the bytes through
// a Harness, and the Harness collects the results in an Output that the entry then checks. Later
// tests drive a Harness directly with random streams and odd buffer lengths. H is the one
// wall-clock value, in microseconds, that the parsers see here, so host times can be worked out
// exactly.
constexpr int64_t H = 1'700'000'000'000'000;

int64_t fixedClock() noexcept {
    return H;
}

// Host time of device time `deviceUs` when the first reference word was `firstReference`.
constexpr int64_t at(const int64_t firstReference, const int64_t deviceUs) {
    // The first reference is mapped to H, and later device times keep their distance from it. For
    // example at(1, 1005) is H - 1000 + 1005 = H + 5.
    return H - (firstReference * 1000) + deviceUs;
}

// Everything a parser produced, committed or still pending, and what it logged.
struct Output {
    std::vector<Event> events;
    std::vector<std::string> errors;
    std::vector<std::string> debug;
    // Gets one entry each time a parser sets its time base; an empty list means that no reference
    // word was accepted.
    std::vector<int64_t> offsetsAtInit;
    uint64_t droppedEvents = 0;

    [[nodiscard]] bool logged(const std::string &text) const {
        return std::find(debug.begin(), debug.end(), text) != debug.end();
    }
};

// The callbacks hold a reference to the Output and one also holds `this`, so the Output has to
// outlive the parser and a Harness must not be copied or moved. Members of the base are reached
// through `this->` because the base depends on the template parameter.
template <typename ParserType>
class Harness : public ParserType {
public:
    explicit Harness(Output &output) {
        this->setWallClock(&fixedClock);
        // Error lines of one kind are summarised, never by elapsed time here.
        this->setMessageClock(&fixedClock);
        // The text is copied into a string, since a string_view does not keep the characters alive
        // after the call.
        this->logCallback = [&output](const bool debug, const std::string_view text) {
            (debug ? output.debug : output.errors).emplace_back(text);
        };
        this->dataCommitCallback = [&output](ParsedData data) {
            output.events.insert(output.events.end(), data.events.begin(), data.events.end());
        };
        this->timestampInitCallback = [this, &output] {
            output.offsetsAtInit.push_back(this->getTimestampOffset().count());
        };
    }

    // Events that were decoded but not yet passed to the commit callback. Without them a short
    // stream could look as if it had produced nothing.
    [[nodiscard]] const std::vector<Event> &pending() const { return this->currentData.events; }
};

// Parses `first`, applies `midway`, parses `second`, and gathers the committed and the pending events.
template <typename ParserType>
Output parse(const std::vector<uint8_t> &first, const std::function<void(ParserType &)> &configure = {},
             const std::vector<uint8_t> &second = {}, const std::function<void(ParserType &)> &midway = {}) {
    // Declared before the parser so that it is destroyed after it; the callbacks write into it.
    Output output;
    Harness<ParserType> parser(output);
    if (configure) {
        configure(parser);
    }
    parser.parseData(first, false);
    if (midway) {
        midway(parser);
    }
    // Runs even when `second` is empty, so each case also passes an empty buffer unless it
    // supplies a second stream.
    parser.parseData(second, false);
    // Repeated errors are held back as a count. This call turns the count into the summary line
    // that the tables expect.
    parser.flushRepeatedErrors();
    // Pending events are newer than the committed ones, so appending them last keeps the order of
    // decoding.
    output.events.insert(output.events.end(), parser.pending().begin(), parser.pending().end());
    output.droppedEvents = parser.droppedEvents();
    return output;
}

// ---- SX640 ----

using Sx640 = ek::io::camera::parser::SX640::Parser;

// Entries are filled by position. An entry that needs only `encodeAfter` and `midway` still has to
// pass {} for `configure`. `encodeAfter` builds the second buffer, and `midway` runs between the
// two buffers.
struct Sx640Case {
    std::string name;
    std::function<void(Sx640StreamEncoder &)> encode;
    std::function<void(const Output &)> check;
    std::function<void(Sx640 &)> configure = {};
    std::function<void(Sx640StreamEncoder &)> encodeAfter = {};
    std::function<void(Sx640 &)> midway = {};
};

// The pixel word of bitmaps 0x01 (group 0, ON) and 0x80 (group 1, OFF).
Sx640StreamEncoder &samplePixels(Sx640StreamEncoder &s) {
    // A row is group x 8 + bit, so group 0 with 0x01 is row 0. The fourth argument is an offset
    // from the first group: 0 + 1 = 1, and 0x80 there is row 8 + 7 = 15. A true flag means OFF.
    return s.pixel(0, 0x01, false, 1, 0x80, true);
}

TEST(Sx640ParserTest, WordsBecomeEvents) {
    const std::vector<Sx640Case> cases{
        {"zero words change nothing", [](Sx640StreamEncoder &s) { s.filler(64); },
         [](const Output &o) {
             EXPECT_TRUE(o.events.empty());
             EXPECT_TRUE(o.errors.empty());
             EXPECT_TRUE(o.offsetsAtInit.empty());
         }},
        {"words before the first reference give nothing",
         [](Sx640StreamEncoder &s) { samplePixels(s.column(5, 10, true)).column(6, 10, false).column(7, 20, true); },
         [](const Output &o) {
             // The flagged word for column 7 would normally complete the slot of columns 5 and 6,
             // but without a reference there is no time to give its events.
             EXPECT_TRUE(o.events.empty());
             EXPECT_TRUE(o.offsetsAtInit.empty());
         }},
        {"the first reference starts the time base at reference x 1000 us",
         [](Sx640StreamEncoder &s) { s.reference(7).reference(8); },
         [](const Output &o) { EXPECT_EQ(o.offsetsAtInit, (std::vector<int64_t>{H - 7000})); }},
        {"the sample pixel word in column 5: OFF (5,15), then ON (5,0), at the next column word",
         [](Sx640StreamEncoder &s) { samplePixels(s.reference(1).column(5, 10, true)).column(6, 10, false); },
         [](const Output &o) {
             // Reference 1 gives 1000 us and the sub-time adds 10. Within one pixel word the OFF
             // event comes out before the ON event, although its row is higher.
             EXPECT_EQ(o.events, (std::vector<Event>{{at(1, 1010), 5, 15, false}, {at(1, 1010), 5, 0, true}}));
         }},
        {"the last column stays until a column word follows",
         [](Sx640StreamEncoder &s) { samplePixels(s.reference(1).column(5, 10, true)).reference(2); },
         [](const Output &o) { EXPECT_TRUE(o.events.empty()); }},
        {"both flips: OFF (634,464), ON (634,479)",
         [](Sx640StreamEncoder &s) { samplePixels(s.reference(1).column(5, 10, true)).column(6, 10, false); },
         [](const Output &o) {
             // Mirrored about the last column and row: 639 - 5 = 634, 479 - 15 = 464 and 479 - 0 =
             // 479.
             EXPECT_EQ(o.events, (std::vector<Event>{{at(1, 1010), 634, 464, false}, {at(1, 1010), 634, 479, true}}));
         },
         [](Sx640 &p) {
             p.flipHorizontal = true;
             p.flipVertical = true;
         }},
        {"a wrap: 4194303 then 0 advances by 4194304000 us",
         [](Sx640StreamEncoder &s) {
             // 4194303 is 2^22 - 1, the largest reference value. The 0 after it counts as 4194304,
             // so sub-time 2 becomes 4194304000 + 2 us.
             s.reference(4194303).reference(0).column(3, 2, true).pixel(0, 0x01, false).column(4, 2, false);
         },
         [](const Output &o) {
             EXPECT_EQ(o.events, (std::vector<Event>{{at(4194303, 4194304002), 3, 0, true}}));
             EXPECT_TRUE(o.logged("Reference timestamp overflow detected; new value is [0], previous [4194303]"));
             EXPECT_EQ(o.debug.size(), 1U);
         }},
        {"slots of one millisecond and of the next one",
         [](Sx640StreamEncoder &s) {
             // Column 9 may be followed by column 1 because the start flag opens a new slot.
             // Sub-time 7 may come again after reference 2 because it then belongs to the next
             // millisecond.
             s.reference(1).column(3, 5, true).pixel(2, 0x10, true).column(9, 5, false).pixel(3, 0x01, false);
             s.column(1, 7, true).pixel(0, 0x02, false).reference(2).column(2, 7, true).column(4, 7, false);
         },
         [](const Output &o) {
             EXPECT_EQ(o.events,
                       (std::vector<Event>{
                           {at(1, 1005), 3, 20, false}, {at(1, 1005), 9, 24, true}, {at(1, 1007), 1, 1, true}}));
         }},
        {"a group twice in one column rolls the slot back",
         [](Sx640StreamEncoder &s) {
             // The word with group 7 and offset 2 claims groups 7 and 9, so the next word claims
             // group 9 a second time. The slot at sub-time 20 is well formed, but no reference
             // precedes it, so it is skipped too.
             s.reference(1).column(3, 5, true).pixel(2, 0x10, true).column(1, 9, true).pixel(4, 0x01, false);
             s.column(2, 9, false).pixel(7, 0x01, false, 2, 0x01, false).pixel(9, 0x01, false);
             s.column(5, 9, false).column(1, 20, true).pixel(0, 0x01, false).column(2, 20, false);
         },
         [](const Output &o) {
             // Slot 5 stays; slot 9 is gone, and so is everything up to the next reference.
             EXPECT_EQ(o.events, (std::vector<Event>{{at(1, 1005), 3, 20, false}}));
         }},
        {"a column word right after a column start rolls back",
         [](Sx640StreamEncoder &s) {
             // Column 4 has no pixel word, which takes column 3 of the same slot down with it.
             // Reference 2 then lets decoding resume.
             s.reference(1).column(3, 5, true).pixel(2, 0x10, true).column(4, 5, false).column(5, 5, false);
             s.reference(2).column(1, 0, true).pixel(0, 0x01, true).column(2, 0, false);
         },
         [](const Output &o) {
             EXPECT_EQ(o.events, (std::vector<Event>{{at(1, 2000), 1, 0, false}}));
         }},
        {"a column address that does not advance rolls back",
         [](Sx640StreamEncoder &s) { s.reference(1).column(3, 5, true).pixel(2, 0x10, true).column(3, 5, false); },
         [](const Output &o) { EXPECT_TRUE(o.events.empty()); }},
        {"a sub-time change without start flag rolls back",
         [](Sx640StreamEncoder &s) { s.reference(1).column(3, 5, true).pixel(2, 0x10, true).column(4, 6, false); },
         [](const Output &o) { EXPECT_TRUE(o.events.empty()); }},
        {"a non-increasing sub-time in one millisecond rolls back; after a new reference it is accepted",
         [](Sx640StreamEncoder &s) {
             // A second slot at sub-time 5 within millisecond 1 also costs the first one, so
             // nothing at 1005 us is expected. In milliseconds 2 and 3 the same sub-time 5 is
             // accepted, because a reference word came in between.
             s.reference(1).column(3, 5, true).pixel(0, 0x01, false).column(4, 5, true).pixel(0, 0x01, false);
             s.reference(2).column(3, 5, true).pixel(0, 0x01, false).column(4, 5, false).pixel(0, 0x02, false);
             s.reference(3).column(5, 5, true).pixel(0, 0x04, false).column(6, 5, false);
         },
         [](const Output &o) {
             EXPECT_EQ(o.events, (std::vector<Event>{
                                     {at(1, 2005), 3, 0, true}, {at(1, 2005), 4, 1, true}, {at(1, 3005), 5, 2, true}}));
         }},
        {"a flip request within a slot acts from the next slot on",
         [](Sx640StreamEncoder &s) { s.reference(1).column(3, 5, true).pixel(0, 0x01, false); },
         [](const Output &o) {
             // Column 4 arrives after the request but belongs to the slot opened by column 3, so
             // it stays unflipped. The slot at sub-time 6 is the first one mirrored: column 7
             // becomes 632 and row 0 becomes 479.
             EXPECT_EQ(o.events,
                       (std::vector<Event>{
                           {at(1, 1005), 3, 0, true}, {at(1, 1005), 4, 0, true}, {at(1, 1006), 639 - 7, 479, true}}));
         },
         {},
         [](Sx640StreamEncoder &s) {
             s.column(4, 5, false).pixel(0, 0x01, false).column(7, 6, true).pixel(0, 0x01, false).column(8, 6, false);
         },
         [](Sx640 &p) {
             p.flipHorizontal = true;
             p.flipVertical = true;
         }},
        {"invalid codes are logged and change nothing",
         [](Sx640StreamEncoder &s) {
             // Three invalid words: the first is reported at once, the other two are folded into
             // one summary that shows the code of the last. Code 0 with a payload counts as
             // invalid, unlike the all-zero filler word.
             s.reference(1).column(3, 5, true).control(3, 0x123).control(0, 1).pixel(0, 0x01, false);
             s.control(31).column(4, 5, false);
         },
         [](const Output &o) {
             EXPECT_EQ(o.errors, (std::vector<std::string>{"Invalid event received with code: 0b011.",
                                                           "Invalid event received with code: 0b11111. (repeated 2 "
                                                           "times since the last report, 3 in all)"}));
             EXPECT_EQ(o.events, (std::vector<Event>{{at(1, 1005), 3, 0, true}}));
         }},
        {"a first slot at sub-time 0 keeps streaming",
         [](Sx640StreamEncoder &s) {
             // The rule that sub-times increase must not reject the very first slot just because
             // its sub-time is 0.
             s.reference(1).column(5, 0, true).pixel(0, 0x01, false).column(6, 0, false).pixel(0, 0x01, false);
             s.column(1, 1, true).pixel(0, 0x01, false).column(2, 1, false);
         },
         [](const Output &o) {
             EXPECT_EQ(o.events, (std::vector<Event>{
                                     {at(1, 1000), 5, 0, true}, {at(1, 1000), 6, 0, true}, {at(1, 1001), 1, 0, true}}));
         }},
        {"out-of-sensor group A rolls back",
         [](Sx640StreamEncoder &s) {
             // The sensor has 480 / 8 = 60 groups, numbered 0 to 59. Group 60 is the first one
             // outside, and it also removes the valid event of column 3.
             s.reference(1).column(3, 5, true).pixel(0, 0x01, false).column(4, 5, false).pixel(60, 0xFF, false);
             s.column(5, 5, false);
         },
         [](const Output &o) { EXPECT_TRUE(o.events.empty()); }},
        {"out-of-sensor group B rolls back",
         [](Sx640StreamEncoder &s) {
             // Each number is harmless alone, but the second group is 50 + 10 = 60, just past the
             // last valid group.
             s.reference(1).column(3, 5, true).pixel(50, 0x01, false, 10, 0x01, false).column(4, 5, false);
         },
         [](const Output &o) { EXPECT_TRUE(o.events.empty()); }},
        {"out-of-sensor columns roll back",
         [](Sx640StreamEncoder &s) {
             // Three positions of a bad column: opening the first slot, inside a running slot, and
             // opening a slot after a complete one. Column 640 is the first address off the
             // sensor, and 1023 is the largest used here.
             s.reference(1).column(640, 5, true).pixel(0, 0x01, false).column(641, 5, false);
             s.reference(2).column(3, 5, true).pixel(0, 0x01, false).column(700, 5, false).column(1, 9, true);
             s.reference(3).column(3, 5, true).pixel(0, 0x01, false).column(1023, 6, true).pixel(0, 0x01, false);
             s.column(2, 7, true);
         },
         // The third slot is complete when the column outside the sensor would open the next one.
         [](const Output &o) {
             EXPECT_EQ(o.events, (std::vector<Event>{{at(1, 3005), 3, 0, true}}));
         }},
        {"an out-of-sensor column opening a slot drops that slot only",
         [](Sx640StreamEncoder &s) {
             // The flagged word for column 640 closes the slot at sub-time 5 before its own
             // address is refused, so both events of that slot survive.
             s.reference(1).column(3, 5, true).pixel(0, 0x01, false).column(4, 5, false).pixel(1, 0x01, false);
             s.column(640, 6, true).pixel(0, 0x01, false).column(641, 6, false).column(1, 7, true);
         },
         [](const Output &o) {
             EXPECT_EQ(o.events, (std::vector<Event>{{at(1, 1005), 3, 0, true}, {at(1, 1005), 4, 8, true}}));
         }},
        {"events beyond the reported size are dropped and counted",
         [](Sx640StreamEncoder &s) {
             // Rows 472 and 479 come from group 59 with bits 0 and 7. With a reported size of 600
             // x 476, row 479 and column 605 are dropped. Unlike addresses off the sensor, they do
             // not roll the slot back.
             s.reference(1).column(5, 5, true).pixel(59, 0x81, false).column(605, 5, false).pixel(0, 0x01, false);
             s.column(1, 6, true);
         },
         [](const Output &o) {
             EXPECT_EQ(o.events, (std::vector<Event>{{at(1, 1005), 5, 472, true}}));
             EXPECT_EQ(o.droppedEvents, 2U);
         },
         [](Sx640 &p) { p.setEventResolution(600, 476); }},
        {"trailing bytes that are not a word are not read", [](Sx640StreamEncoder &s) { s.reference(1); },
         [](const Output &o) { EXPECT_EQ(o.offsetsAtInit.size(), 1U); }},
    };
    for (const Sx640Case &c : cases) {
        SCOPED_TRACE(c.name);
        Sx640StreamEncoder first;
        c.encode(first);
        Sx640StreamEncoder second;
        // Most entries leave this empty, and calling an empty std::function would throw.
        if (c.encodeAfter) {
            c.encodeAfter(second);
        }
        std::vector<uint8_t> bytes = first.bytes();
        // The entry's name selects this step, so renaming that entry would silently turn off the
        // cut-off word.
        if (c.name.starts_with("trailing")) {
            // A cut-off column word: read, it would open a slot.
            Sx640StreamEncoder cut;
            cut.column(3, 5, true);
            const std::vector<uint8_t> word = cut.bytes();
            // Three of the four bytes of a word: too few to be decoded.
            bytes.insert(bytes.end(), word.begin(), word.begin() + 3);
        }
        c.check(parse<Sx640>(bytes, c.configure, second.bytes(), c.midway));
    }
}

TEST(Sx640ParserTest, RefusesTimeGoingBackAndNegativeIntervals) {
    Output output;
    Harness<Sx640> parser(output);
    Sx640StreamEncoder s;
    // Repeating reference 1 restarts the sub-time check within the same millisecond, so sub-time
    // 100 is not merely rolled back. It is a real step back in device time, from 1500 to 1100 us,
    // and that has to throw.
    s.reference(1).column(3, 500, true).pixel(0, 0x01, false).reference(1).column(4, 500, true);
    s.reference(1).column(1, 100, true);
    EXPECT_THROW(parser.parseData(s.bytes(), false), ek::exceptions::Exception);
    EXPECT_THROW(parser.setTimeInterval(std::chrono::microseconds(-1)), ek::exceptions::Exception);
    // No valid interval was ever set on this parser, so 10000 us is its initial value, and the
    // refused -1 must leave it in place.
    EXPECT_EQ(parser.getTimeInterval(), std::chrono::microseconds(10000));
}

// ---- SX960 ----

using Sx960 = ek::io::camera::parser::SX960::Parser;

struct Sx960Case {
    std::string name;
    std::function<void(Sx960StreamEncoder &)> encode;
    std::function<void(const Output &)> check;
    std::function<void(Sx960 &)> configure = {};
};

// The sample slot: reference 1, sub-time 5, column 10 of tag 7 with group 2 = 0x01 ON, end of tag 7.
Sx960StreamEncoder &sampleSlot(Sx960StreamEncoder &s, const uint32_t reference = 1) {
    // Unlike an SX640 slot, this one carries its own reference and a separate sub-time word, and
    // it ends with an explicit end word whose tag must match that of its columns. Group 2 with
    // 0x01 is row 2 x 8 = 16.
    return s.reference(reference).subTime(5).column(10, 7, true).pixel(2, 0x01, false).columnEnd(7);
}

TEST(Sx960ParserTest, WordsBecomeEvents) {
    const std::vector<Sx960Case> cases{
        {"the sample slot: ON (10,16) at device time 1005 us", [](Sx960StreamEncoder &s) { sampleSlot(s); },
         [](const Output &o) {
             // The end word alone completes the slot; no following column or reference is needed.
             EXPECT_EQ(o.events, (std::vector<Event>{{at(1, 1005), 10, 16, true}}));
             EXPECT_EQ(o.offsetsAtInit, (std::vector<int64_t>{H - 1000}));
         }},
        {"nothing before the end word",
         [](Sx960StreamEncoder &s) { s.reference(1).subTime(5).column(10, 7, true).pixel(2, 0x01, false); },
         [](const Output &o) { EXPECT_TRUE(o.events.empty()); }},
        {"columns of a slot share its time; OFF before ON per column",
         [](Sx960StreamEncoder &s) {
             // The second group of the first word is 2 + 1 = 3, so 0x80 there is row 31. Column 3
             // may follow column 10, because column addresses need not increase on this sensor.
             // Group 89 with 0x80 is the last row, 719.
             s.reference(1).subTime(5).column(10, 7, true).pixel(2, 0x01, false, 1, 0x80, true);
             s.column(3, 7, false).pixel(89, 0x80, true).columnEnd(7);
         },
         [](const Output &o) {
             EXPECT_EQ(o.events,
                       (std::vector<Event>{
                           {at(1, 1005), 10, 31, false}, {at(1, 1005), 10, 16, true}, {at(1, 1005), 3, 719, false}}));
         }},
        {"the direction bit puts group B below A: row 57",
         [](Sx960StreamEncoder &s) {
             // The second group is 10 - 3 = 7 and bit 1 gives row 57. The first bitmap is 0, so
             // group 10 is claimed without giving an event.
             s.reference(1).subTime(5).column(10, 7, true, true).pixel(10, 0, false, 3, 0x02, false).columnEnd(7);
         },
         [](const Output &o) {
             EXPECT_EQ(o.events, (std::vector<Event>{{at(1, 1005), 10, 57, true}}));
         }},
        {"an end word of another tag removes the whole slot",
         [](Sx960StreamEncoder &s) {
             // The first slot was completed by its own end word and is kept. The second loses both
             // columns, although each was well formed.
             sampleSlot(s).reference(2).subTime(5).column(10, 7, true).pixel(2, 0x01, false);
             s.column(11, 7, false).pixel(3, 0x01, false).columnEnd(8);
         },
         [](const Output &o) {
             EXPECT_EQ(o.events, (std::vector<Event>{{at(1, 1005), 10, 16, true}}));
         }},
        {"a column word of another tag removes the whole slot",
         [](Sx960StreamEncoder &s) {
             // The end word carries the newer tag 8, but the slot was opened with tag 7, so the
             // match comes too late.
             s.reference(2).subTime(5).column(10, 7, true).pixel(2, 0x01, false).column(11, 8, false);
             s.pixel(3, 0x01, false).columnEnd(8);
         },
         [](const Output &o) { EXPECT_TRUE(o.events.empty()); }},
        {"two references in a row: the slot is skipped",
         [](Sx960StreamEncoder &s) {
             // The skipped slot still leaves its mark on the time base: the first reference, 1,
             // set it, which is why the event is expected at at(1, 3005) and not relative to 3.
             s.reference(1).reference(2).subTime(5).column(10, 7, true).pixel(2, 0x01, false).columnEnd(7);
             sampleSlot(s, 3);
         },
         [](const Output &o) {
             EXPECT_EQ(o.events, (std::vector<Event>{{at(1, 3005), 10, 16, true}}));
         }},
        {"a pixel word before a column resets",
         [](Sx960StreamEncoder &s) {
             // After the reset the rest of the slot is skipped too, so the valid column that
             // follows gives nothing.
             s.reference(1).subTime(5).pixel(2, 0x01, false).column(10, 7, true).pixel(2, 0x01, false).columnEnd(7);
         },
         [](const Output &o) { EXPECT_TRUE(o.events.empty()); }},
        {"a column start without flag resets",
         [](Sx960StreamEncoder &s) {
             // The first column of a slot has to carry the start flag. Here it is false, so the
             // matching end word has nothing to complete.
             s.reference(1).subTime(5).column(10, 7, false).pixel(2, 0x01, false).columnEnd(7);
         },
         [](const Output &o) { EXPECT_TRUE(o.events.empty()); }},
        {"a column without pixel word rolls back at the next word",
         [](Sx960StreamEncoder &s) {
             // The empty column 11 also removes the event already decoded for column 10.
             s.reference(1).subTime(5).column(10, 7, true).pixel(2, 0x01, false).column(11, 7, false).columnEnd(7);
         },
         [](const Output &o) { EXPECT_TRUE(o.events.empty()); }},
        {"a group twice in one column rolls back",
         [](Sx960StreamEncoder &s) {
             // The first word claims groups 2 and 2 + 4 = 6, so the next word claims group 6
             // again.
             s.reference(1).subTime(5).column(10, 7, true).pixel(2, 0x01, false, 4, 0x01, false);
             s.pixel(6, 0x01, false).columnEnd(7);
         },
         [](const Output &o) { EXPECT_TRUE(o.events.empty()); }},
        {"a wrap: 4194303 then 0 advances by 4194304000 us",
         [](Sx960StreamEncoder &s) { sampleSlot(sampleSlot(s, 4194303), 0); },
         [](const Output &o) {
             // The first slot is at 4194303 x 1000 + 5 us. After the wrap reference 0 counts as
             // 4194304, exactly one millisecond later.
             EXPECT_EQ(o.events, (std::vector<Event>{{at(4194303, 4194303005), 10, 16, true},
                                                     {at(4194303, 4194304005), 10, 16, true}}));
             EXPECT_TRUE(o.logged("Reference timestamp overflow detected; new value is [0], previous [4194303]"));
         }},
        {"invalid codes are logged and change nothing",
         [](Sx960StreamEncoder &s) {
             // Both invalid words sit inside an open slot, one before and one after its pixel
             // word, and neither may disturb it.
             s.reference(1).subTime(5).column(10, 7, true).control(4).pixel(2, 0x01, false).control(0, 5);
             s.columnEnd(7);
         },
         [](const Output &o) {
             EXPECT_EQ(o.errors, (std::vector<std::string>{"Invalid event received with code: 0b100.",
                                                           "Invalid event received with code: 0b000. (repeated 1 "
                                                           "times since the last report, 2 in all)"}));
             EXPECT_EQ(o.events, (std::vector<Event>{{at(1, 1005), 10, 16, true}}));
         }},
        {"a first slot at sub-time 0 keeps streaming",
         [](Sx960StreamEncoder &s) {
             // The two slots repeat reference 1, which is neither a wrap nor an error: each slot
             // names its own millisecond, and only the sub-time moves from 0 to 1.
             s.reference(1).subTime(0).column(10, 7, true).pixel(2, 0x01, false).columnEnd(7);
             s.reference(1).subTime(1).column(10, 8, true).pixel(2, 0x01, false).columnEnd(8);
         },
         [](const Output &o) {
             EXPECT_EQ(o.events, (std::vector<Event>{{at(1, 1000), 10, 16, true}, {at(1, 1001), 10, 16, true}}));
         }},
        {"out-of-sensor group A rolls back",
         [](Sx960StreamEncoder &s) {
             // The sensor has 720 / 8 = 90 groups, numbered 0 to 89, so group 90 is the first one
             // outside.
             s.reference(1).subTime(5).column(10, 7, true).pixel(2, 0x01, false).column(11, 7, false);
             s.pixel(90, 0x01, false).columnEnd(7);
         },
         [](const Output &o) { EXPECT_TRUE(o.events.empty()); }},
        {"group B below 0 rolls back",
         [](Sx960StreamEncoder &s) {
             // The direction bit subtracts the offset: 2 - 3 = -1.
             s.reference(1).subTime(5).column(10, 7, true, true).pixel(2, 0x01, false, 3, 0x01, false).columnEnd(7);
         },
         [](const Output &o) { EXPECT_TRUE(o.events.empty()); }},
        {"group B above 89 rolls back",
         [](Sx960StreamEncoder &s) {
             // Without the direction bit the offset is added: 80 + 10 = 90, one past the last
             // group.
             s.reference(1).subTime(5).column(10, 7, true).pixel(80, 0x01, false, 10, 0x01, false).columnEnd(7);
         },
         [](const Output &o) { EXPECT_TRUE(o.events.empty()); }},
        {"out-of-sensor columns roll back",
         [](Sx960StreamEncoder &s) {
             // 960 is the first column off the sensor and opens a slot here. 2047 comes in the
             // middle of another slot, so the valid column 10 is lost with it.
             s.reference(1).subTime(5).column(960, 7, true).pixel(2, 0x01, false).columnEnd(7);
             s.reference(2).subTime(5).column(10, 7, true).pixel(2, 0x01, false).column(2047, 7, false);
             s.pixel(2, 0x01, false).columnEnd(7);
         },
         [](const Output &o) { EXPECT_TRUE(o.events.empty()); }},
        {"events beyond the reported size are dropped and counted",
         [](Sx960StreamEncoder &s) {
             // With a reported size of 900 x 700, row 719 (group 88 + 1, bit 7) and column 900 are
             // dropped and counted, while row 0 of column 10 is kept.
             s.reference(1).subTime(5).column(10, 7, true).pixel(0, 0x01, false).pixel(88, 0, false, 1, 0x80, false);
             s.column(900, 7, false).pixel(2, 0x01, false).columnEnd(7);
         },
         [](const Output &o) {
             EXPECT_EQ(o.events, (std::vector<Event>{{at(1, 1005), 10, 0, true}}));
             EXPECT_EQ(o.droppedEvents, 2U);
         },
         [](Sx960 &p) { p.setEventResolution(900, 700); }},
    };
    for (const Sx960Case &c : cases) {
        SCOPED_TRACE(c.name);
        Sx960StreamEncoder stream;
        c.encode(stream);
        c.check(parse<Sx960>(stream.bytes(), c.configure));
    }
}

// ---- Hostile streams ----

// Words of every kind, weighted towards valid control and pixel words so that the state machines are exercised.
template <typename Encoder>
std::vector<uint8_t> randomStream(std::mt19937 &random, const size_t words) {
    Encoder encoder;
    std::uniform_int_distribution<uint32_t> any;
    std::uniform_int_distribution<int> kind(0, 9);
    uint32_t reference = 0;
    for (size_t i = 0; i < words; ++i) {
        const uint32_t bits = any(random);
        switch (kind(random)) {
        case 0:
            // Steps of 0, 1 or 2 mix repeated, consecutive and skipped milliseconds without ever
            // going back. References that go back can still come from the unrestricted words
            // below.
            encoder.reference(reference += bits % 3);
            break;
        case 1:
        case 2:
            encoder.control(1, bits);
            break;
        case 3:
            encoder.control(2 + (bits & 1), bits >> 1);
            break;
        case 4:
            encoder.word(bits);
            break;
        default:
            // Half of all words take this branch: the pixel flag is forced on and the remaining
            // bits stay random.
            encoder.word(bits | Encoder::PIXEL);
            break;
        }
    }
    return encoder.bytes();
}

template <typename ParserType, typename Encoder>
void parseHostile(const int seed) {
    std::mt19937 random(static_cast<uint32_t>(seed));
    const std::vector<uint8_t> bytes = randomStream<Encoder>(random, 20000);
    // Lives outside the inner block because the parser's callbacks write into it and it is read
    // after the parser is gone.
    Output output;
    {
        Harness<ParserType> parser(output);
        parser.setTimeInterval(std::chrono::microseconds(100));
        // Lengths run from 1 to 333 bytes and need not be multiples of four, so buffers begin and
        // end inside words.
        for (size_t offset = 0; offset < bytes.size();) {
            const size_t length = std::min<size_t>(bytes.size() - offset, 1 + (random() % 333));
            try {
                parser.parseData(std::span(bytes).subspan(offset, length), (random() % 7) == 0);
            } catch (const ek::exceptions::Exception &) {
                // Time running backwards stops the camera; the parser itself stays usable.
            }
            // Advances after an exception as well; otherwise the same bytes would be offered
            // again. The next buffer then shows that the parser can still be used.
            offset += length;
        }
        output.events.insert(output.events.end(), parser.pending().begin(), parser.pending().end());
    }
    for (const Event &event : output.events) {
        // A fatal check needs a function returning void, and it leaves only this helper, so the
        // caller still goes on to the remaining seeds and the other parser.
        ASSERT_TRUE(event.x >= 0 && event.x < ParserType::WIDTH && event.y >= 0 && event.y < ParserType::HEIGHT)
            << event.x << "," << event.y;
    }
}

TEST(PelgrinMParserTest, HostileStreamsStayOnTheSensor) {
    for (int seed = 1; seed <= 4; ++seed) {
        parseHostile<Sx640, Sx640StreamEncoder>(seed);
        parseHostile<Sx960, Sx960StreamEncoder>(seed);
    }
}

TEST(PelgrinMParserTest, BufferBoundariesChangeNothing) {
    Sx960StreamEncoder stream;
    for (uint32_t reference = 1; reference <= 4; ++reference) {
        // Twelve events per slot: 0x11 has two bits set, 0x80 and 0x01 one each, and 0xFF eight.
        const std::vector<SxColumn> columns{{3, {{0, 0x11, false}, {5, 0x80, true}, {89, 0x01, false}}},
                                            {700, {{44, 0xFF, true}}}};
        stream.slot(reference, static_cast<int>(reference * 7), static_cast<uint8_t>(reference), columns);
    }
    const std::vector<uint8_t> bytes = stream.bytes();
    const Output whole = parse<Sx960>(bytes);
    // Guards the comparison below: without it, two empty results would also count as equal.
    ASSERT_EQ(whole.events.size(), 4U * 12U);
    // Buffers hold whole words: a slot split anywhere between them decodes as in one buffer.
    for (size_t cut = 4; cut < bytes.size(); cut += 4) {
        SCOPED_TRACE(cut);
        const std::vector<uint8_t> first(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(cut));
        const std::vector<uint8_t> rest(bytes.begin() + static_cast<std::ptrdiff_t>(cut), bytes.end());
        EXPECT_EQ(parse<Sx960>(first, {}, rest).events, whole.events);
    }
}

// ---- Recorded results ----

// Slots from the encoder with random columns (some out of the sensor, some groups claimed twice or beyond it, zero
// bytes) and now and then random words between them; for the SX640, a reference word after them.
template <typename Encoder>
std::vector<uint8_t> slotStream(std::mt19937 &random, const int width, const int groups) {
    constexpr bool SX640_STREAM = std::is_same_v<Encoder, Sx640StreamEncoder>;
    Encoder encoder;
    uint32_t reference = 1;
    int subTime = 0;
    if constexpr (SX640_STREAM) {
        encoder.reference(reference);
    }
    for (int slot = 0; slot < 1500; ++slot) {
        std::vector<SxColumn> columns;
        // Starts in the left half. At most 11 steps of at most 3 follow, so x itself stays on the
        // sensor, and columns outside it come only from the 1 in 50 branch below.
        auto x = static_cast<int>(random() % static_cast<uint32_t>(width / 2));
        const auto columnCount = static_cast<int>(1 + (random() % 12));
        for (int c = 0; c < columnCount; ++c) {
            SxColumn column;
            column.x = (random() % 50) == 0 ? width + static_cast<int>(random() % 5) : x;
            // Always moves on by at least 1, because the SX640 parser rolls back a column address
            // that does not increase.
            x += static_cast<int>(1 + (random() % 3));
            const auto groupCount = static_cast<int>(random() % 14);
            for (int g = 0; g < groupCount; ++g) {
                // The usual branch gives distinct groups, since g x 3 plus 0 to 2 never overlaps
                // for different g and stays below 39. Repeated groups and groups past the end come
                // only from the 1 in 30 branch, which reaches up to groups + 3.
                const int group = (random() % 30) == 0 ? static_cast<int>(random() % static_cast<uint32_t>(groups + 4))
                                                       : ((g * 3) + static_cast<int>(random() % 3)) % groups;
                const auto bits = static_cast<uint8_t>((random() % 4) == 0 ? 0 : random());
                column.groups.push_back(ek::test::SxGroup{group, bits, (random() & 1) != 0});
            }
            columns.push_back(column);
        }
        // Steps of at least 1 keep sub-times increasing within a millisecond. Reaching 1000 starts
        // the next one at 0 to 4, so the value passed on is always below 1000.
        subTime += static_cast<int>(1 + (random() % 40));
        if (subTime >= 1000) {
            subTime = static_cast<int>(random() % 5);
            ++reference;
            if constexpr (SX640_STREAM) {
                encoder.reference(reference);
            }
        }
        if constexpr (SX640_STREAM) {
            encoder.slot(subTime, columns);
        } else {
            // Here the reference goes out with every slot; the SX640 stream gets one only when the
            // millisecond changes or after junk.
            encoder.slot(reference, subTime, static_cast<uint8_t>(random()), columns);
        }
        if ((random() % 10) == 0) {
            const auto junk = 1 + (random() % 4);
            for (uint32_t j = 0; j < junk; ++j) {
                encoder.word(static_cast<uint32_t>(random()) | ((random() % 2) != 0 ? Encoder::PIXEL : 0U));
            }
            if constexpr (SX640_STREAM) {
                // Junk can make the SX640 parser skip everything up to the next reference. Sending
                // the current one again keeps the following slots from being lost for the rest of
                // the millisecond.
                encoder.reference(reference);
            }
        }
    }
    return encoder.bytes();
}

struct Digest {
    size_t events = 0;
    uint64_t dropped = 0;
    uint64_t hash = 0;

    // Compares all three members, so equal event counts with a different order or different
    // contents still fail through the hash.
    bool operator==(const Digest &) const = default;
};

// Prints a digest in the layout of the tables below, so that a failed comparison can be read
// against them directly. std::dec undoes std::hex, which would otherwise stay set on the caller's
// stream.
std::ostream &operator<<(std::ostream &out, const Digest &digest) {
    return out << "{" << digest.events << ", " << digest.dropped << ", 0x" << std::hex << digest.hash << std::dec
               << "}";
}

// The committed events of a slot stream in random buffers, with random flags, flips, interval and reported size.
template <typename ParserType, typename Encoder>
Digest digestOf(const int seed) {
    std::mt19937 random(static_cast<uint32_t>(seed));
    // The stream is drawn first, then the settings and cuts from the same generator, so a seed
    // fixes the whole run. HEIGHT / 8 is the number of pixel groups, 60 for the SX640 and 90 for
    // the SX960.
    const std::vector<uint8_t> bytes = slotStream<Encoder>(random, ParserType::WIDTH, ParserType::HEIGHT / 8);
    Output output;
    Harness<ParserType> parser(output);
    parser.setTimeInterval(std::chrono::microseconds(1 + (random() % 300)));
    if ((random() % 2) != 0) {
        // Slightly smaller than the sensor, for example 633 x 475 on the SX640, so that events on
        // the far edges are dropped and counted.
        parser.setEventResolution(ParserType::WIDTH - 7, ParserType::HEIGHT - 5);
    }
    for (size_t offset = 0; offset < bytes.size();) {
        const size_t length = std::min<size_t>(bytes.size() - offset, 1 + (random() % 2000));
        // Flips change between buffers, which may be in the middle of a slot, so the recorded
        // values also cover flip requests that have to wait for the next slot.
        if constexpr (std::is_same_v<ParserType, Sx640>) {
            if ((random() % 5) == 0) {
                parser.flipHorizontal = !parser.flipHorizontal;
            }
            if ((random() % 5) == 0) {
                parser.flipVertical = !parser.flipVertical;
            }
        }
        try {
            parser.parseData(std::span(bytes).subspan(offset, length), (random() % 50) == 0);
        } catch (const ek::exceptions::Exception &) {
            // Time running backwards stops the camera; the parser itself stays usable.
        }
        offset += length;
    }
    // Pending events are left out, unlike in parse(), so the digest also depends on when the
    // parser commits. The start value is part of the recorded hashes and must stay as it is.
    Digest digest{output.events.size(), parser.droppedEvents(), 1469598103934665603ULL};
    for (const Event &event : output.events) {
        std::array<uint8_t, sizeof(Event)> raw{};
        // The hash runs over the object bytes of the event, so a change to the layout of Event
        // changes the recorded hashes even if the decoding stays the same.
        std::memcpy(raw.data(), &event, sizeof(Event));
        for (const uint8_t byte : raw) {
            digest.hash = (digest.hash ^ byte) * 1099511628211ULL;
        }
    }
    return digest;
}

// Events, drops and an FNV-1a hash of the events' bytes, recorded from the decoder that handled one pixel word at a
// time: decoding pixel words in runs must change none of them.
TEST(PelgrinMParserTest, SlotStreamsDecodeAsRecorded) {
    // Entry i belongs to seed i + 1, so the order of the entries matters.
    const std::vector<Digest> sx640{Digest{7159, 0, 0x9aa6371e1b709cd1U}, Digest{4566, 0, 0xbc5f7902d3c2884bU},
                                    Digest{4509, 230, 0xfa3a8f5bbf284a19U}, Digest{5753, 151, 0x7315fe9a0c15649cU}};
    const std::vector<Digest> sx960{Digest{19398, 0, 0xd0dfd8ea6d508fe8U}, Digest{19083, 6, 0xa7562811a28b4768U},
                                    Digest{18031, 15, 0xbe2ee354af04883eU}, Digest{20422, 2, 0xcbd7e47beb1a7b10U}};
    for (int seed = 1; seed <= 4; ++seed) {
        SCOPED_TRACE(seed);
        // The extra parentheses keep the preprocessor from splitting the macro argument at the
        // comma between the template arguments.
        EXPECT_EQ((digestOf<Sx640, Sx640StreamEncoder>(seed)), sx640.at(static_cast<size_t>(seed - 1)));
        EXPECT_EQ((digestOf<Sx960, Sx960StreamEncoder>(seed)), sx960.at(static_cast<size_t>(seed - 1)));
    }
}

} // namespace sx
} // namespace
