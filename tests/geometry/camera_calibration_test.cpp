// The rules the calibration readers and writers share: camera IDs from origin descriptions, and the rounding of a
// moved pixel centre into an event table.

#include "ek-processing/calibration/camera_id.hpp"
#include "ek-processing/calibration/pixel_table.hpp"
#include "ek-processing/core/vector_instructions.hpp"
#include "ek-processing/data/event.hpp"

#include "geometry_reference.hpp"

#include <gtest/gtest.h>
#include <opencv2/core.hpp>

#include <cstdint>
#include <limits>
#include <optional>
#include <random>
#include <string>
#include <vector>

namespace {

using ek::calibration::cameraID;
using ek::calibration::OUTSIDE;
using ek::calibration::tablePixel;
using ek::calibration::TablePixel;

TEST(CameraIDTest, BytesOutsideTheKeyAlphabetBecomeUnderscores) {
    const std::vector<std::pair<std::string, std::string>> cases{
        {"cam A:01", "cam_A_01"},
        {"9cam", "_9cam"},
        {"-left", "_-left"},
        {"ab_c-d", "ab_c-d"},
        // Two bytes, two underscores.
        {"\xc3\xa9", "__"},
        {"", ""},
        {"_x", "_x"},
        {"TARIN346 0001 [left]", "TARIN346_0001__left_"},
    };
    for (const auto &[origin, id] : cases) {
        EXPECT_EQ(cameraID(origin), id) << origin;
    }
    // Distinct origins can name one camera.
    EXPECT_EQ(cameraID("cam:1"), cameraID("cam/1"));
}

TEST(TablePixelTest, RoundsHalvesToEvenAndMarksWhatFallsOutside) {
    constexpr float NAN_VALUE = std::numeric_limits<float>::quiet_NaN();
    struct Case {
        cv::Point2f moved;
        int32_t width;
        TablePixel expected;
    };
    const std::vector<Case> cases{
        {{10.5f, 3.5f}, 40, {10, 4}},
        {{-0.4f, 5.2f}, 40, {0, 5}},
        {{-0.6f, 5.2f}, 40, OUTSIDE},
        // W - 0.5 rounds to W for an even width, to W - 1 for an odd one.
        {{39.5f, 0.0f}, 40, OUTSIDE},
        {{40.5f, 0.0f}, 41, {40, 0}},
        {{3.0f, 29.5f}, 40, OUTSIDE},
        {{NAN_VALUE, 1.0f}, 40, OUTSIDE},
        {{1.0f, NAN_VALUE}, 40, OUTSIDE},
        {{1e12f, 1.0f}, 40, OUTSIDE},
        {{-1e12f, 1.0f}, 40, OUTSIDE},
        {{std::numeric_limits<float>::infinity(), 1.0f}, 40, OUTSIDE},
    };
    for (const Case &test : cases) {
        const TablePixel pixel = tablePixel(test.moved, test.width, 30);
        EXPECT_EQ(pixel, test.expected) << test.moved << " in width " << test.width << ": " << pixel.x << ", "
                                        << pixel.y;
    }
}

void movesEventsAsTheTableSays(int32_t width, int32_t height, float reach, size_t entryBytes) {
    std::mt19937 random(2026);
    std::uniform_real_distribution<float> moved(-3.0f, reach);
    std::vector<cv::Point2f> centres;
    for (int32_t i = 0; i < width * height; i++) {
        centres.emplace_back(moved(random), moved(random));
    }
    const ek::calibration::PixelTable table(centres, width, height);
    ASSERT_EQ(table.entryBytes(), entryBytes);
    const auto reference = [&](const std::vector<ek::Event> &events) {
        std::vector<ek::Event> expected;
        for (const ek::Event &event : events) {
            const TablePixel pixel = tablePixel(centres[static_cast<size_t>(event.y * width + event.x)], width, height);
            if (pixel != OUTSIDE) {
                expected.push_back(ek::test::storedEvent(event.timestamp, static_cast<int16_t>(pixel.x),
                                                         static_cast<int16_t>(pixel.y), ek::isOn(event) ? 1 : 0));
            }
        }
        return expected;
    };

    std::uniform_int_distribution<int> column(0, width - 1);
    std::uniform_int_distribution<int> row(0, height - 1);
    std::uniform_int_distribution<int> polarity(0, 255);
    const std::pair<int16_t, int16_t> outside[] = {{width, 0}, {-1, 3}, {0, height}, {0, -1}, {-32768, 32767}};
    for (const size_t size : {0, 1, 15, 16, 17, 255, 256, 257, 271, 272, 273, 529, 1000, 1025, 2100}) {
        std::vector<ek::Event> events;
        for (size_t i = 0; i < size; i++) {
            events.push_back(ek::test::storedEvent(static_cast<int64_t>(i), static_cast<int16_t>(column(random)),
                                                   static_cast<int16_t>(row(random)),
                                                   static_cast<uint8_t>(polarity(random))));
        }
        const std::vector<ek::Event> expected = reference(events);
        std::vector<ek::Event> out{ek::Event{}};
        table.moveEvents(events, out);
        out.erase(out.begin());
        EXPECT_EQ(out, expected) << size << " events";

        std::vector<ek::Event> portable(size);
        EXPECT_EQ(table.moveEventsPortable(events, portable.data()), std::optional<size_t>(expected.size()));
        portable.resize(expected.size());
        EXPECT_EQ(portable, expected) << size << " events";
        if (ek::hasAvx2()) {
            std::vector<ek::Event> wide(size);
            EXPECT_EQ(table.moveEventsAvx2(events, wide.data()), std::optional<size_t>(expected.size()));
            wide.resize(expected.size());
            EXPECT_EQ(wide, expected) << size << " events";
        }
        if (ek::hasAvx512()) {
            std::vector<ek::Event> widest(size);
            EXPECT_EQ(table.moveEventsAvx512(events, widest.data()), std::optional<size_t>(expected.size()));
            widest.resize(expected.size());
            EXPECT_EQ(widest, expected) << size << " events";
        }

        // One event outside, at the start, in the middle or at the end.
        for (const size_t at : {size_t{0}, size / 2, size - 1}) {
            if (size == 0) {
                break;
            }
            for (const auto &[x, y] : outside) {
                std::vector<ek::Event> wrong = events;
                wrong[at].x = x;
                wrong[at].y = y;
                std::vector<ek::Event> kept(1);
                EXPECT_THROW(table.moveEvents(wrong, kept), std::out_of_range);
                EXPECT_EQ(kept.size(), 1U);
                std::vector<ek::Event> scratch(size);
                EXPECT_FALSE(table.moveEventsPortable(wrong, scratch.data())) << size << " at " << at;
                if (ek::hasAvx2()) {
                    EXPECT_FALSE(table.moveEventsAvx2(wrong, scratch.data())) << size << " at " << at;
                }
                if (ek::hasAvx512()) {
                    EXPECT_FALSE(table.moveEventsAvx512(wrong, scratch.data())) << size << " at " << at;
                }
            }
        }
    }
}

// The event loop reads the table a block at a time and asks for the entries of the next block while it looks up one:
// every packet size around the block and the parts a packet is appended in, in every compiled copy of the loop and
// both forms of the table (moves of at most 127 pixels in two bytes, others in four), moves each event as one
// look-up in the rounded table would, and an event anywhere outside the size fails the whole packet.
TEST(PixelTableTest, EveryPacketSizeMovesEventsAsTheTableSays) {
    struct Layout {
        int32_t width;
        int32_t height;
        // Moved centres anywhere in [-3, reach).
        float reach;
        size_t entryBytes;
    };
    for (const Layout &layout : {Layout{37, 23, 40.0f, 2}, Layout{300, 23, 300.0f, 4}}) {
        SCOPED_TRACE(layout.width);
        movesEventsAsTheTableSays(layout.width, layout.height, layout.reach, layout.entryBytes);
    }
}

// The two-byte form holds moves of up to 127 columns or rows either way, also beside pixels that go nowhere; one
// pixel moving further gives the whole table the four-byte form, and events move alike in both, in every compiled
// copy of the loop (the packet is long enough for the copies that take eight events at a time).
TEST(PixelTableTest, MovesBeyondTwoBytesTakeTheWideForm) {
    constexpr int32_t WIDTH = 300;
    struct Case {
        int32_t from;
        float to;
        size_t entryBytes;
    };
    const Case cases[] = {{0, 127.0f, 2}, {200, 73.0f, 2}, {0, 128.0f, 4}, {200, 72.0f, 4}};
    for (const Case &test : cases) {
        // Every other pixel stays.
        std::vector<cv::Point2f> centres;
        for (int32_t x = 0; x < WIDTH; x++) {
            centres.emplace_back(x == test.from ? test.to : static_cast<float>(x), 0.0f);
        }
        centres[5].x = -7.0f;
        const ek::calibration::PixelTable table(centres, WIDTH, 1);
        EXPECT_EQ(table.entryBytes(), test.entryBytes) << test.from << " to " << test.to;
        std::vector<ek::Event> events;
        std::vector<ek::Event> expected;
        for (int64_t time = 0; time < 30; time += 3) {
            events.push_back(ek::test::storedEvent(time, static_cast<int16_t>(test.from), 0, 1));
            events.push_back(ek::test::storedEvent(time + 1, 5, 0, 0));
            events.push_back(ek::test::storedEvent(time + 2, 9, 0, 7));
            expected.push_back(ek::test::storedEvent(time, static_cast<int16_t>(test.to), 0, 1));
            expected.push_back(ek::test::storedEvent(time + 2, 9, 0, 1));
        }
        std::vector<ek::Event> out;
        table.moveEvents(events, out);
        EXPECT_EQ(out, expected) << test.from << " to " << test.to;
        std::vector<ek::Event> portable(events.size());
        portable.resize(table.moveEventsPortable(events, portable.data()).value_or(0));
        EXPECT_EQ(portable, expected) << test.from << " to " << test.to;
        if (ek::hasAvx2()) {
            std::vector<ek::Event> wide(events.size());
            wide.resize(table.moveEventsAvx2(events, wide.data()).value_or(0));
            EXPECT_EQ(wide, expected) << test.from << " to " << test.to;
        }
        if (ek::hasAvx512()) {
            std::vector<ek::Event> widest(events.size());
            widest.resize(table.moveEventsAvx512(events, widest.data()).value_or(0));
            EXPECT_EQ(widest, expected) << test.from << " to " << test.to;
        }
    }
}

} // namespace
