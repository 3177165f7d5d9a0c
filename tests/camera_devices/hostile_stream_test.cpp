// Streams no camera should send, fed to the parsers as a device feeds them (in transfers): a flood of one bad word
// costs a first line and a counted summary instead of a line per word, and data that no timestamp moves on stays
// within a bound of the pending batch that does not grow with the time interval, after which the next timestamps let
// data flow as before.

#include "orlith_stream_encoder.hpp"
#include "pelgrin_m_stream_encoder.hpp"
#include "pelgrin_stream_encoder.hpp"
#include "quarl_stream_encoder.hpp"
#include "tarin_stream_encoder.hpp"

#include "ek-processing/io/camera/orlith_decoder.hpp"
#include "ek-processing/io/camera/parsers/orlith.hpp"
#include "ek-processing/io/camera/parsers/pelgrin.hpp"
#include "ek-processing/io/camera/parsers/quarl.hpp"
#include "ek-processing/io/camera/parsers/sx640.hpp"
#include "ek-processing/io/camera/parsers/sx960.hpp"
#include "ek-processing/io/camera/parsers/tarin.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <ostream>
#include <span>
#include <sstream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace {

using ek::io::camera::parser::ParsedData;
using ek::io::camera::parser::ParserBase;
using ek::test::PelgrinStreamEncoder;
using ek::test::QuarlStreamEncoder;
using ek::test::Sx640StreamEncoder;
using ek::test::Sx960StreamEncoder;
using ek::test::TarinStreamEncoder;
using Special = TarinStreamEncoder::Special;

// Parsers of several stream formats are put behind one small interface, so that the same checks
// can run on all of them. Encoders build the bytes, the harness cuts them into transfers, and
// error lines and committed element counts are collected on the way out. Flood cases compare the
// number and text of the error lines before and after a flush. Bound cases first ask a parser for
// its pending limit and then send more than that, once at a single device time and once spread
// over 16. Committed and pending elements are added together, so the result does not depend on
// when a commit happens.
constexpr int64_t H = 1'700'000'000'000'000;
// An even size, so a 16-bit word is never split between two transfers.
constexpr size_t TRANSFER_SIZE = 8192;
constexpr size_t MEBIBYTE = size_t{1} << 20;

// One clock for the time base and the report intervals: nothing here depends on time passing.
int64_t fixedClock() noexcept {
    return H;
}

// Elements (events, IMU samples, triggers, power measurements) of a batch.
size_t elementsOf(const ParsedData &data) {
    // Frames are left out, so the totals below speak only of these four kinds.
    return data.events.size() + data.imu.size() + data.triggers.size() + data.powerMeasurements.size();
}

// What a parser of any family logged and committed, fed as a device feeds it.
class Fed {
public:
    virtual ~Fed() = default;
    virtual void feed(std::span<const uint8_t> bytes) = 0;
    // Reports the repeated errors that were counted but not yet logged.
    virtual void flush() = 0;
    virtual void setTimeInterval(std::chrono::microseconds interval) = 0;
    // Elements committed and pending.
    [[nodiscard]] virtual size_t elements() = 0;
    [[nodiscard]] virtual uint64_t droppedPending() const = 0;
    [[nodiscard]] virtual ParserBase::PendingLimits limits() const = 0;

    // Error lines only, in the order they came; debug lines are dropped.
    std::vector<std::string> errors;
    // Events of each committed batch.
    std::vector<size_t> committed;
};

// Derives from the parser as well as from `Fed`, so that it can look into `currentData`, the batch
// still being filled.
template <typename P>
class Harness final : public Fed, public P {
public:
    template <typename... A>
    explicit Harness(A &&...arguments) : P(std::forward<A>(arguments)...) {
        this->setWallClock(&fixedClock);
        // With a clock that stands still no report interval ever runs out, so all repeats of an
        // error stay in one count until `flush`.
        this->setMessageClock(&fixedClock);
        this->logCallback = [this](const bool debug, const std::string_view text) {
            if (!debug) {
                errors.emplace_back(text);
            }
        };
        // Keeps only counts and lets the batch go, as the bound tests send millions of elements.
        this->dataCommitCallback = [this](const ParsedData &data) {
            committed.push_back(data.events.size());
            committedElements_ += elementsOf(data);
        };
    }

    void feed(const std::span<const uint8_t> bytes) override {
        // The last slice may be shorter. One mebibyte becomes 128 calls of 8192 bytes, so limits
        // that hold per call would show up as repeated lines.
        for (size_t at = 0; at < bytes.size(); at += TRANSFER_SIZE) {
            this->parseData(bytes.subspan(at, std::min(TRANSFER_SIZE, bytes.size() - at)), false);
        }
    }

    void flush() override { this->flushRepeatedErrors(); }
    // The qualified call is needed: an unqualified one would find this override and recurse
    // without end.
    void setTimeInterval(const std::chrono::microseconds interval) override { P::setTimeInterval(interval); }
    // Reads the pending batch in place, so asking for the count does not cause a commit.
    [[nodiscard]] size_t elements() override { return committedElements_ + elementsOf(this->currentData); }
    [[nodiscard]] uint64_t droppedPending() const override { return this->droppedPendingElements(); }
    [[nodiscard]] ParserBase::PendingLimits limits() const override { return this->pendingLimits(); }

private:
    size_t committedElements_ = 0;
};

// The small sensor sets the addresses the cases may use: columns 0 to 7 and rows 0 to 5.
std::unique_ptr<Fed> tarin() {
    ek::io::camera::parser::TARIN::CameraProperties properties;
    properties.eventWidth = 8;
    properties.eventHeight = 6;
    properties.frameWidth = 8;
    properties.frameHeight = 8;
    return std::make_unique<Harness<ek::io::camera::parser::TARIN::Parser>>(properties);
}

std::unique_ptr<Fed> pelgrin() {
    return std::make_unique<Harness<ek::io::camera::parser::Pelgrin::Parser>>(640, 480, false, false, false, false,
                                                                              false);
}

std::unique_ptr<Fed> quarl() {
    return std::make_unique<Harness<ek::io::camera::parser::QUARL::Parser>>();
}

std::unique_ptr<Fed> sx640() {
    return std::make_unique<Harness<ek::io::camera::parser::SX640::Parser>>();
}

std::unique_ptr<Fed> sx960() {
    return std::make_unique<Harness<ek::io::camera::parser::SX960::Parser>>();
}

// `count` 16-bit words after a timestamp reset, word i given by `word(i)`.
std::vector<uint8_t> words(const size_t count, const std::function<uint16_t(size_t)> &word) {
    // The reset comes first so that the words arrive on a running time base. The Pelgrin case of
    // code 6 uses this function too.
    TarinStreamEncoder stream;
    stream.timestampReset();
    for (size_t i = 0; i < count; ++i) {
        stream.word(word(i));
    }
    return stream.bytes();
}

// The first occurrence was already logged on its own, so the repeats are one fewer than the total:
// for 524288 words, "repeated 524287 times" and "524288 in all".
std::string summary(const std::string &latest, const size_t total) {
    return fmt::format("{} (repeated {} times since the last report, {} in all)", latest, total - 1, total);
}

// `first` is the line logged at once and `last` the text in the summary. They differ when the
// message names a code that changes from word to word.
struct FloodCase {
    std::string name;
    std::function<std::unique_ptr<Fed>()> parser;
    std::vector<uint8_t> bytes;
    std::string first;
    std::string last;
    size_t count;
};

TEST(HostileStreamTest, AFloodOfBadWordsIsOneLineAndACountedSummary) {
    // Two bytes per word, so 524288 words fill one mebibyte, the size of the zero-word cases.
    constexpr size_t WORDS = MEBIBYTE / 2;
    // Runs through the codes 18 to 4095 and starts over after 4078 words. The last index, 524287,
    // leaves 2303 and gives code 2321, which the summary must name as the latest one.
    const auto code = [](const size_t i) { return static_cast<uint16_t>(18 + (i % (4096 - 18))); };
    TarinStreamEncoder noSensors;
    // A scale configuration of 0 enables no sensor, so each of the IMU bytes that follow is an
    // error.
    noSensors.timestampReset().special(Special::IMU_START).imuScale(0);
    for (size_t i = 0; i < WORDS; ++i) {
        noSensors.imuByte(static_cast<uint8_t>(i));
    }
    Sx640StreamEncoder invalidCodes;
    for (size_t i = 0; i < MEBIBYTE / 4; ++i) {
        invalidCodes.control(0, 1);
    }

    const std::vector<FloodCase> cases{
        {"TARIN zero words", tarin, std::vector<uint8_t>(MEBIBYTE, 0), "Caught special reserved event!",
         "Caught special reserved event!", WORDS},
        {"Pelgrin zero words", pelgrin, std::vector<uint8_t>(MEBIBYTE, 0), "Caught special reserved event!",
         "Caught special reserved event!", WORDS},
        {"special events no camera defines", tarin, words(WORDS, code),
         "Caught special event that can't be handled: 18.",
         fmt::format("Caught special event that can't be handled: {}.", code(WORDS - 1)), WORDS},
        {"misc8 types no camera defines", tarin, words(WORDS, [](size_t) { return uint16_t{0x5F00}; }),
         "Caught Misc8 event that can't be handled.", "Caught Misc8 event that can't be handled.", WORDS},
        {"misc10 words with their top bits set", tarin, words(WORDS, [](size_t) { return uint16_t{0x6C00}; }),
         "Caught Misc10 event that can't be handled.", "Caught Misc10 event that can't be handled.", WORDS},
        {"IMU bytes with no sensor enabled", tarin, noSensors.bytes(), "Got invalid IMU update sequence.",
         "Got invalid IMU update sequence.", WORDS},
        {"Pelgrin words of code 6", pelgrin, words(WORDS, [](size_t) { return uint16_t{0x6123}; }),
         "Caught event that can't be handled.", "Caught event that can't be handled.", WORDS},
        {"SX640 control words of code 0", sx640, invalidCodes.bytes(), "Invalid event received with code: 0b000.",
         "Invalid event received with code: 0b000.", MEBIBYTE / 4},
    };
    for (const FloodCase &test : cases) {
        SCOPED_TRACE(test.name);
        const std::unique_ptr<Fed> fed = test.parser();
        fed->feed(test.bytes);
        const auto lines = [&] {
            // Compares only the first 20 characters, so that the summary and lines naming other
            // codes are counted as well. A new line for each new code would therefore be noticed.
            return std::count_if(fed->errors.begin(), fed->errors.end(),
                                 [&](const std::string &line) { return line.starts_with(test.first.substr(0, 20)); });
        };
        // A single line before the flush, although the flood came in many transfers and, in one
        // case, with thousands of different codes.
        EXPECT_EQ(lines(), 1);
        EXPECT_NE(std::find(fed->errors.begin(), fed->errors.end(), test.first), fed->errors.end());
        // The count of what was not reported yet comes when the stream ends.
        fed->flush();
        EXPECT_EQ(lines(), 2);
        EXPECT_EQ(fed->errors.back(), summary(test.last, test.count));
        // Leaves room for one error line of another kind besides the first line and the summary.
        EXPECT_LE(fed->errors.size(), 3U);
    }
}

// The Orlith parser behind its decoder, fed as its device feeds it: frames through the decoder, each transfer ending
// with the bound, and IMU samples from the debug endpoint between them.
class OrlithFed final : public Fed {
public:
    OrlithFed() {
        parser_.setWallClock(&fixedClock);
        parser_.setMessageClock(&fixedClock);
        parser_.logCallback = [this](const bool debug, const std::string_view text) {
            if (!debug) {
                errors.emplace_back(text);
            }
        };
        parser_.dataCommitCallback = [this](const ParsedData &data) {
            committed.push_back(data.events.size());
            committedElements_ += elementsOf(data);
        };
    }

    // This parser gets no raw bytes; the cases call `frame` and `imu` instead.
    void feed(std::span<const uint8_t> /*bytes*/) override {}
    void flush() override { parser_.flushRepeatedErrors(); }
    void setTimeInterval(const std::chrono::microseconds interval) override {
        parser_.setTimeInterval(interval);
        // Kept because `elements` has to know how far ahead its committing frame must lie.
        interval_ = interval.count();
    }
    [[nodiscard]] uint64_t droppedPending() const override { return parser_.droppedPendingElements(); }
    [[nodiscard]] ParserBase::PendingLimits limits() const override { return parser_.pendingLimits(); }

    // The pending batch is measured by committing it: an empty frame two intervals on.
    [[nodiscard]] size_t elements() override {
        // Unlike the harness, this changes the stream: device time moves on by two intervals and
        // the pending batch is gone. Something must be pending at the call, or the expected single
        // commit does not come.
        const size_t before = committed.size();
        frame(time_ + (2 * interval_));
        EXPECT_EQ(committed.size(), before + 1);
        return committedElements_;
    }

    // An empty frame (no output) at device time `time` µs.
    void frame(const int64_t time) {
        using ek::test::OrlithStreamEncoder;
        // The device time is cut to 32 bits, so times from 2^32 µs on would wrap around.
        const OrlithStreamEncoder::RealFrame empty{static_cast<uint32_t>(time), 0, 0, 0, 0, 0, 0, {}};
        // One frame is sent as several virtual frames under a shared id. The id is an 8-bit
        // counter and returns to 0 after 255.
        for (const auto &virtualFrame : OrlithStreamEncoder::split(OrlithStreamEncoder::encode(empty), realId_++)) {
            decoder_(virtualFrame);
            // Called after each virtual frame, because the end of a transfer is where this
            // parser's pending bound is applied.
            parser_.transferDone();
        }
        time_ = time;
    }

    void imu(const size_t count) {
        for (size_t i = 0; i < count; ++i) {
            // All samples between two frames get the same timestamp, since only a frame moves the
            // parser's time. That makes them data no timestamp moves on.
            parser_.addImu(ek::IMU{parser_.currentHostTimestamp(), 25.0F, 0.0F, 0.0F, 1.0F, 0.0F, 0.0F, 0.0F});
        }
    }

private:
    ek::io::camera::parser::Orlith::Parser parser_;
    std::ostringstream diagnostics_;
    // Declared after the parser and the stream it is built from, as members are initialized in the
    // order of their declaration.
    orlith_decoder::Decoder<ek::io::camera::parser::Orlith::Parser> decoder_{parser_, diagnostics_};
    uint8_t realId_ = 0;
    int64_t time_ = 0;
    int64_t interval_ = 1;
    size_t committedElements_ = 0;
};

std::unique_ptr<Fed> orlith() {
    return std::make_unique<OrlithFed>();
}

// One way to overfill a parser's pending batch. `send` reports the exact number of elements,
// because whole groups or columns seldom add up to `count`; `resume` must add exactly one element.
struct BoundCase {
    std::string name;
    std::function<std::unique_ptr<Fed>()> parser;
    // About `count` elements at `times` device times one after the other (1: all of them at one time), fed to the
    // parser; returns how many it sent.
    std::function<size_t(Fed &, size_t count, size_t times)> send;
    // A later timestamp and one element at it.
    std::function<void(Fed &)> resume;
    // Whether the format can carry more than the bound at one device time at all.
    bool floods = true;
};

std::vector<BoundCase> boundCases() {
    // Turns an encoding function into a `send`: it divides the count among the device times, feeds
    // the bytes in one go and passes on the number the encoder reports.
    const auto bytesOf = [](auto &&encode) {
        return [encode](Fed &fed, const size_t count, const size_t times) {
            const size_t each = count / times;
            const auto [bytes, sent] = encode(each, times);
            fed.feed(bytes);
            return sent;
        };
    };
    // The bytes are copied into the function, so it can outlive the encoder that made them.
    const auto resumeWith = [](const std::vector<uint8_t> &bytes) { return [bytes](Fed &fed) { fed.feed(bytes); }; };
    using Sent = std::pair<std::vector<uint8_t>, size_t>;

    TarinStreamEncoder tarinResume;
    // Later than device times 1 to 16, which the senders use, so the parser sees time move
    // forward.
    tarinResume.timestamp(20000).event(1, 1, true);
    PelgrinStreamEncoder pelgrinResume;
    // One bit set in the mask means one event, as the check for `limit + 1` needs.
    pelgrinResume.timestamp(20000).columnAddress(3).groupAddress(0, 0).group(0x01, true);
    QuarlStreamEncoder quarlResume;
    quarlResume.event(20000, 1, 1, true);
    Sx960StreamEncoder sx960Resume;
    sx960Resume.reference(900).subTime(0).column(10, 8, true).pixel(0, 0x01, false).columnEnd(8);

    return {
        {"TARIN events of one row", tarin, bytesOf([](const size_t each, const size_t times) {
             TarinStreamEncoder s;
             s.timestampReset();
             for (size_t t = 0; t < times; ++t) {
                 // Time and row are sent once per step; after that, each column word alone makes
                 // an event, the densest form this format has.
                 s.timestamp(static_cast<int64_t>(1 + t)).row(2);
                 for (size_t i = 0; i < each; ++i) {
                     s.column(static_cast<uint16_t>(i % 8), true);
                 }
             }
             return Sent{s.bytes(), each * times};
         }),
         resumeWith(tarinResume.bytes())},
        {"TARIN external input triggers", tarin, bytesOf([](const size_t each, const size_t times) {
             TarinStreamEncoder s;
             s.timestampReset();
             for (size_t t = 0; t < times; ++t) {
                 s.timestamp(static_cast<int64_t>(1 + t));
                 for (size_t i = 0; i < each; ++i) {
                     s.special(Special::INPUT_RISING);
                 }
             }
             return Sent{s.bytes(), each * times};
         }),
         resumeWith(tarinResume.bytes())},
        {"Pelgrin groups of one column", pelgrin, bytesOf([](const size_t each, const size_t times) {
             PelgrinStreamEncoder s;
             s.timestampReset();
             for (size_t t = 0; t < times; ++t) {
                 s.timestamp(static_cast<int64_t>(1 + t)).columnAddress(5).groupAddress(1, 0);
                 // A full mask is eight events, so the count is rounded down: 1001 wanted events
                 // become 125 groups and 1000 events.
                 for (size_t i = 0; i < each / 8; ++i) {
                     s.group(0xFF, true);
                 }
             }
             return Sent{s.bytes(), (each / 8) * 8 * times};
         }),
         resumeWith(pelgrinResume.bytes())},
        {"QUARL events that share their time", quarl, bytesOf([](const size_t each, const size_t times) {
             QuarlStreamEncoder s;
             s.timestampReset();
             for (size_t t = 0; t < times; ++t) {
                 for (size_t i = 0; i < each; ++i) {
                     // The address cycles to stay in range; the time is what the events share.
                     s.event(static_cast<int64_t>(1 + t), static_cast<uint8_t>(i % 128), 3, true);
                 }
             }
             return Sent{s.bytes(), each * times};
         }),
         resumeWith(quarlResume.bytes())},
        {"SX960 columns repeated within a slot", sx960, bytesOf([](const size_t each, const size_t times) {
             Sx960StreamEncoder s;
             for (size_t t = 0; t < times; ++t) {
                 const auto tag = static_cast<uint8_t>(t);
                 s.reference(static_cast<uint32_t>(1 + t)).subTime(5).column(10, tag, true);
                 s.pixel(0, 0xFF, false, 1, 0xFF, true);
                 // Starts at 1 because the column above already carried its pixels. Two full masks
                 // make 16 events per column, and the number returned is rounded down accordingly.
                 for (size_t i = 1; i < each / 16; ++i) {
                     s.column(10, tag, false).pixel(0, 0xFF, false, 1, 0xFF, true);
                 }
                 // Closes the last column, which has no following column to do so.
                 s.columnEnd(tag);
             }
             return Sent{s.bytes(), (each / 16) * 16 * times};
         }),
         resumeWith(sx960Resume.bytes())},
        // A slot holds each column once: no more than the sensor's pixels at one time.
        {"SX640 slots of whole columns",
         sx640,
         bytesOf([](const size_t each, const size_t times) {
             Sx640StreamEncoder s;
             // Rounded up, so that at least `each` events are sent: 1000 wanted events take 3
             // columns and give 1440. The cap of 640 is the sensor's width and limits one slot to
             // 307200 events.
             const size_t columns = std::min<size_t>((each + 479) / 480, 640);
             std::vector<ek::test::SxGroup> groups;
             // 60 groups of eight pixels cover all 480 rows of a column.
             for (int g = 0; g < 60; ++g) {
                 groups.push_back({g, 0xFF, false});
             }
             for (size_t t = 0; t < times; ++t) {
                 s.reference(static_cast<uint32_t>(1 + t));
                 for (size_t x = 0; x < columns; ++x) {
                     // The flag is set for the first column of a slot only; the later columns join
                     // the same slot.
                     s.column(static_cast<int>(x), 5, x == 0).groups(groups);
                 }
             }
             // The last column becomes events when the next slot opens.
             s.reference(static_cast<uint32_t>(1 + times)).column(0, 5, true);
             return Sent{s.bytes(), columns * 480 * times};
         }),
         {},
         false},
        {"Orlith IMU samples between frames", orlith,
         [](Fed &fed, const size_t count, const size_t times) {
             // A cast to a reference throws if this case is ever paired with another parser.
             auto &orlith = dynamic_cast<OrlithFed &>(fed);
             for (size_t t = 0; t < times; ++t) {
                 orlith.frame(static_cast<int64_t>(1000 + (10 * t)));
                 orlith.imu(count / times);
             }
             return (count / times) * times;
         },
         [](Fed &fed) {
             auto &orlith = dynamic_cast<OrlithFed &>(fed);
             // Gives 705032704, which fits the 32-bit device time. It must lie beyond the frame
             // `elements` has already sent: at a 120 s interval that one is at 240001000.
             orlith.frame(5'000'000'000 % (int64_t{1} << 32));
             orlith.imu(1);
         }},
    };
}

// Holds an index instead of the case itself, so the test builds its case anew and the parameter
// stays small and printable.
struct BoundParameter {
    size_t index;
    std::string name;
    std::chrono::seconds interval;
};

// Found by the test framework through the argument's namespace; it prints the name where the raw
// bytes of the structure would appear otherwise.
void PrintTo(const BoundParameter &parameter, std::ostream *out) {
    *out << parameter.name;
}

// Each case at a 1 s and at a 120 s interval; every run feeds millions of elements, so each is a test of its own.
std::vector<BoundParameter> boundParameters() {
    std::vector<BoundParameter> parameters;
    const std::vector<BoundCase> cases = boundCases();
    for (const std::chrono::seconds interval : {std::chrono::seconds(1), std::chrono::seconds(120)}) {
        for (size_t index = 0; index < cases.size(); ++index) {
            // "TARIN events of one row" is "TARINEventsOfOneRow".
            std::string name;
            bool wordStart = true;
            for (const char c : cases[index].name) {
                // `std::isalnum` and `std::toupper` are undefined for negative values, which a
                // plain `char` can have.
                const auto byte = static_cast<unsigned char>(c);
                // Test names may not contain spaces, so such characters are dropped and the next
                // letter is made upper case to keep the words apart.
                if (std::isalnum(byte) == 0) {
                    wordStart = true;
                    continue;
                }
                name += wordStart ? static_cast<char>(std::toupper(byte)) : c;
                wordStart = false;
            }
            // The interval becomes part of the name, as in "TARINEventsOfOneRowAt120s", because
            // the names within a suite must be unique.
            parameters.push_back({index, fmt::format("{}At{}s", name, interval.count()), interval});
        }
    }
    return parameters;
}

class HostileStreamBoundTest : public ::testing::TestWithParam<BoundParameter> {};

// At any interval, however long: data that no timestamp moves on stays within a bound that does not grow with the
// interval, a counted line says what went, and the next timestamps let data flow as before; a dense stream whose
// timestamps move on loses nothing, however much the interval holds.
TEST_P(HostileStreamBoundTest, DataNoTimestampMovesOnStaysBoundedAtAnyInterval) {
    // Copied, because the list it comes from is a temporary that is gone after this statement.
    const BoundCase test = boundCases().at(GetParam().index);
    const std::chrono::microseconds interval = GetParam().interval;
    // Serves only to read the limit; the two runs below use fresh parsers.
    const std::unique_ptr<Fed> probe = test.parser();
    const size_t limit = probe->limits().elements;
    ASSERT_GE(limit, ParserBase::MIN_PENDING_ELEMENTS);
    ASSERT_LE(limit, size_t{4} << 20) << "independent of the interval";
    // The surplus of 100'000 outweighs what the senders lose by rounding down to whole groups and
    // equal shares, so the number sent stays above the limit.
    const size_t count = limit + 100'000;

    if (test.floods) {
        const std::unique_ptr<Fed> fed = test.parser();
        fed->setTimeInterval(interval);
        const size_t sent = test.send(*fed, count, 1);
        // Without more elements than the limit allows, the checks below would prove nothing about
        // the bound.
        ASSERT_GT(sent, limit);
        // Filled exactly to the limit: neither is the whole batch thrown away nor does the last
        // transfer push it over.
        EXPECT_EQ(fed->elements(), limit);
        // The counter may lie up to 16 below the exact difference between what was sent and what
        // is left.
        EXPECT_GE(fed->droppedPending(), sent - limit - 16);
        ASSERT_FALSE(fed->errors.empty());
        EXPECT_TRUE(
            fed->errors.front().starts_with(fmt::format("Camera data dropped: more than {} elements or ", limit)))
            << fed->errors.front();
        EXPECT_EQ(fed->errors.size(), 1U) << "one line however many transfers";

        // Taken before the stream resumes, to show that the late element costs no further loss.
        const uint64_t dropped = fed->droppedPending();
        test.resume(*fed);
        // The elements held back are still there, and the one at the later timestamp was accepted
        // in addition.
        EXPECT_EQ(fed->elements(), limit + 1);
        EXPECT_EQ(fed->droppedPending(), dropped);
    }

    // The same amount spread over 16 device times, so that each holds about a sixteenth. The total
    // exceeds the limit and still nothing may be dropped, which shows that the bound applies to
    // data at a standing time and not to the size of an interval.
    const std::unique_ptr<Fed> dense = test.parser();
    dense->setTimeInterval(interval);
    const size_t sent = test.send(*dense, count, 16);
    ASSERT_GT(sent, limit);
    EXPECT_EQ(dense->elements(), sent);
    EXPECT_EQ(dense->droppedPending(), 0U);
    // The message is evaluated only when the check fails, so `front` is not called on an empty
    // list.
    EXPECT_TRUE(dense->errors.empty()) << dense->errors.front();
}

// The name generator is needed because the framework would otherwise number the cases, and a
// failure would not tell the format or the interval.
INSTANTIATE_TEST_SUITE_P(Cases, HostileStreamBoundTest, ::testing::ValuesIn(boundParameters()),
                         [](const ::testing::TestParamInfo<BoundParameter> &info) { return info.param.name; });

} // namespace
