// Streams no camera should send, fed to the parsers as a device feeds them (in transfers): a flood of one bad word
// costs a first line and a counted summary instead of a line per word, and data that no timestamp moves on stays
// within the bound of the pending batch, after which the next timestamps let data flow as before.

#include "pelgrin_m_stream_encoder.hpp"
#include "pelgrin_stream_encoder.hpp"
#include "quarl_stream_encoder.hpp"
#include "tarin_stream_encoder.hpp"

#include "ek-processing/io/camera/parsers/pelgrin.hpp"
#include "ek-processing/io/camera/parsers/quarl.hpp"
#include "ek-processing/io/camera/parsers/sx640.hpp"
#include "ek-processing/io/camera/parsers/sx960.hpp"
#include "ek-processing/io/camera/parsers/tarin.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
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

constexpr int64_t H = 1'700'000'000'000'000;
constexpr size_t TRANSFER_SIZE = 8192;
constexpr size_t MEBIBYTE = size_t{1} << 20;

// One clock for the time base and the report intervals: nothing here depends on time passing.
int64_t fixedClock() noexcept {
    return H;
}

// What a parser of any family logged and committed, fed as a device feeds it.
class Fed {
public:
    virtual ~Fed() = default;
    virtual void feed(std::span<const uint8_t> bytes) = 0;
    virtual void flush() = 0;
    virtual void setTimeInterval(std::chrono::microseconds interval) = 0;
    [[nodiscard]] virtual size_t pendingEvents() const = 0;
    [[nodiscard]] virtual uint64_t droppedPending() const = 0;
    [[nodiscard]] virtual ParserBase::PendingLimits limits() const = 0;

    std::vector<std::string> errors;
    // Events of each committed batch.
    std::vector<size_t> committed;
};

template <typename P>
class Harness final : public Fed, public P {
public:
    template <typename... A>
    explicit Harness(A &&...arguments) : P(std::forward<A>(arguments)...) {
        this->setWallClock(&fixedClock);
        this->setMessageClock(&fixedClock);
        this->logCallback = [this](const bool debug, const std::string_view text) {
            if (!debug) {
                errors.emplace_back(text);
            }
        };
        this->dataCommitCallback = [this](const ParsedData &data) { committed.push_back(data.events.size()); };
    }

    void feed(const std::span<const uint8_t> bytes) override {
        for (size_t at = 0; at < bytes.size(); at += TRANSFER_SIZE) {
            this->parseData(bytes.subspan(at, std::min(TRANSFER_SIZE, bytes.size() - at)), false);
        }
    }

    void flush() override { this->flushRepeatedErrors(); }
    void setTimeInterval(const std::chrono::microseconds interval) override { P::setTimeInterval(interval); }
    [[nodiscard]] size_t pendingEvents() const override { return this->currentData.events.size(); }
    [[nodiscard]] uint64_t droppedPending() const override { return this->droppedPendingElements(); }
    [[nodiscard]] ParserBase::PendingLimits limits() const override { return this->pendingLimits(); }
};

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
    TarinStreamEncoder stream;
    stream.timestampReset();
    for (size_t i = 0; i < count; ++i) {
        stream.word(word(i));
    }
    return stream.bytes();
}

std::string summary(const std::string &latest, const size_t total) {
    return fmt::format("{} (repeated {} times since the last report, {} in all)", latest, total - 1, total);
}

struct FloodCase {
    std::string name;
    std::function<std::unique_ptr<Fed>()> parser;
    std::vector<uint8_t> bytes;
    std::string first;
    std::string last;
    size_t count;
};

TEST(HostileStreamTest, AFloodOfBadWordsIsOneLineAndACountedSummary) {
    constexpr size_t WORDS = MEBIBYTE / 2;
    const auto code = [](const size_t i) { return static_cast<uint16_t>(18 + (i % (4096 - 18))); };
    TarinStreamEncoder noSensors;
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
            return std::count_if(fed->errors.begin(), fed->errors.end(),
                                 [&](const std::string &line) { return line.starts_with(test.first.substr(0, 20)); });
        };
        EXPECT_EQ(lines(), 1);
        EXPECT_NE(std::find(fed->errors.begin(), fed->errors.end(), test.first), fed->errors.end());
        // The count of what was not reported yet comes when the stream ends.
        fed->flush();
        EXPECT_EQ(lines(), 2);
        EXPECT_EQ(fed->errors.back(), summary(test.last, test.count));
        EXPECT_LE(fed->errors.size(), 3U);
    }
}

struct BoundCase {
    std::string name;
    std::function<std::unique_ptr<Fed>()> parser;
    // Data stamped with one device time, `count` events of it.
    std::function<std::vector<uint8_t>(size_t count)> flood;
    // A later timestamp, one event, and one more timestamp to commit it.
    std::vector<uint8_t> resume;
};

TEST(HostileStreamTest, DataNoTimestampMovesOnStaysWithinThePendingBound) {
    // At an interval of 1 ms the bound is its floor, a few full pixel arrays.
    constexpr std::chrono::microseconds INTERVAL{1000};
    const size_t limit = ParserBase::MIN_PENDING_ELEMENTS;
    const size_t count = limit + 100'000;

    TarinStreamEncoder tarinResume;
    tarinResume.timestamp(20000).event(1, 1, true).timestamp(40000);
    PelgrinStreamEncoder pelgrinResume;
    pelgrinResume.timestamp(20000).columnAddress(3).groupAddress(0, 0).group(0x01, true).timestamp(40000);
    QuarlStreamEncoder quarlResume;
    quarlResume.event(20000, 1, 1, true).event(40000, 1, 1, true);
    Sx960StreamEncoder sx960Resume;
    sx960Resume.reference(30).subTime(0).column(10, 8, true).pixel(0, 0x01, false).columnEnd(8);
    sx960Resume.reference(60).subTime(0).column(10, 9, true).pixel(0, 0x01, false).columnEnd(9);

    const std::vector<BoundCase> cases{
        {"TARIN events of one row", tarin,
         [](const size_t n) {
             TarinStreamEncoder s;
             s.timestampReset().timestamp(1).row(2);
             for (size_t i = 0; i < n; ++i) {
                 s.column(static_cast<uint16_t>(i % 8), true);
             }
             return s.bytes();
         },
         tarinResume.bytes()},
        {"Pelgrin groups of one column", pelgrin,
         [](const size_t n) {
             PelgrinStreamEncoder s;
             s.timestampReset().timestamp(1).columnAddress(5).groupAddress(1, 0);
             for (size_t i = 0; i < n / 8; ++i) {
                 s.group(0xFF, true);
             }
             return s.bytes();
         },
         pelgrinResume.bytes()},
        {"QUARL events that all share one time", quarl,
         [](const size_t n) {
             QuarlStreamEncoder s;
             s.timestampReset();
             for (size_t i = 0; i < n; ++i) {
                 s.event(1, static_cast<uint8_t>(i % 128), 3, true);
             }
             return s.bytes();
         },
         quarlResume.bytes()},
        {"SX960 columns repeated within one slot", sx960,
         [](const size_t n) {
             Sx960StreamEncoder s;
             s.reference(1).subTime(5).column(10, 7, true).pixel(0, 0xFF, false, 1, 0xFF, true);
             for (size_t i = 0; i < n / 16; ++i) {
                 s.column(10, 7, false).pixel(0, 0xFF, false, 1, 0xFF, true);
             }
             return s.columnEnd(7).bytes();
         },
         sx960Resume.bytes()},
    };
    for (const BoundCase &test : cases) {
        SCOPED_TRACE(test.name);
        const std::unique_ptr<Fed> fed = test.parser();
        fed->setTimeInterval(INTERVAL);
        ASSERT_EQ(fed->limits().elements, limit);
        fed->feed(test.flood(count));
        EXPECT_EQ(fed->pendingEvents(), limit);
        EXPECT_GE(fed->droppedPending(), count - limit - 16);
        EXPECT_TRUE(fed->committed.empty());
        ASSERT_FALSE(fed->errors.empty());
        EXPECT_TRUE(fed->errors.front().starts_with(
            fmt::format("Camera data dropped: no timestamp moved the pending batch on, which keeps at most {} "
                        "elements and",
                        limit)))
            << fed->errors.front();
        EXPECT_EQ(fed->errors.size(), 1U) << "one line however many transfers";

        const uint64_t dropped = fed->droppedPending();
        fed->feed(test.resume);
        EXPECT_EQ(fed->committed, (std::vector<size_t>{limit, 1}));
        EXPECT_EQ(fed->droppedPending(), dropped);
    }
}

} // namespace
