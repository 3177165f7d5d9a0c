// The event arithmetic of both geometry modules against the formulas written out plainly in single precision, on
// random areas, regions, scales and angles, with events inside, on the edges of and outside the area.

#include "crop_scale_events.hpp"
#include "flip_rotate_events.hpp"
#include "geometry_reference.hpp"

#include "ek-processing/core/transform_events.hpp"
#include "ek-processing/core/vector_instructions.hpp"
#include "ek-processing/data/event.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <limits>
#include <optional>
#include <random>
#include <vector>

namespace {

using ek::Event;

constexpr int ROUNDS = 400;
constexpr int EVENTS = 500;

// Mostly in the area, some on its edges and beyond it, and a few anywhere a coordinate can be.
std::vector<Event> randomEvents(std::mt19937 &random, int32_t width, int32_t height) {
    std::uniform_int_distribution<int> inside(-2, 2 + std::max(width, height));
    std::uniform_int_distribution<int> anywhere(std::numeric_limits<int16_t>::min(),
                                                std::numeric_limits<int16_t>::max());
    std::uniform_int_distribution<int> polarity(0, 255);
    std::vector<Event> events;
    for (int i = 0; i < EVENTS; i++) {
        const bool wild = i % 50 == 0;
        events.push_back(ek::test::storedEvent(i, static_cast<int16_t>(wild ? anywhere(random) : inside(random)),
                                               static_cast<int16_t>(wild ? anywhere(random) : inside(random)),
                                               static_cast<uint8_t>(polarity(random))));
    }
    return events;
}

template <typename Reference>
std::vector<Event> expectedOf(const std::vector<Event> &events, Reference reference) {
    std::vector<Event> expected;
    for (const Event &event : events) {
        if (const std::optional<Event> result = reference(event)) {
            expected.push_back(*result);
        }
    }
    return expected;
}

TEST(GeometryEventsTest, CropAndScaleMatchTheReference) {
    std::mt19937 random(20261214);
    for (int round = 0; round < ROUNDS; round++) {
        const int32_t width = std::uniform_int_distribution<int32_t>(1, 1280)(random);
        const int32_t height = std::uniform_int_distribution<int32_t>(1, 960)(random);
        ek::test::CropScaleSettings settings{};
        settings.offsetX = std::uniform_int_distribution<int32_t>(0, width - 1)(random);
        settings.offsetY = std::uniform_int_distribution<int32_t>(0, height - 1)(random);
        settings.width = std::uniform_int_distribution<int32_t>(1, width - settings.offsetX)(random);
        settings.height = std::uniform_int_distribution<int32_t>(1, height - settings.offsetY)(random);
        settings.resize = round % 4 != 0;
        settings.resizeWidth = std::uniform_int_distribution<int32_t>(1, width)(random);
        settings.resizeHeight = std::uniform_int_distribution<int32_t>(1, height)(random);

        const ek::geometry::CropScaleArea area{settings.offsetX,     settings.offsetY, settings.width,
                                               settings.height,      settings.resize,  settings.resizeWidth,
                                               settings.resizeHeight};
        const std::vector<Event> events = randomEvents(random, width, height);
        std::vector<Event> out;
        ek::geometry::cropScaleEvents(events, area, out);
        ASSERT_EQ(out,
                  expectedOf(events, [&](const Event &event) { return ek::test::referenceCropScale(event, settings); }))
            << "round " << round;
    }
}

TEST(GeometryEventsTest, FlipAndRotationMatchTheReference) {
    std::mt19937 random(14122026);
    std::uniform_real_distribution<float> angles(-180.0f, 180.0f);
    const float exactAngles[] = {0.0f, 90.0f, -90.0f, 180.0f, -180.0f, 45.0f};
    for (int round = 0; round < ROUNDS; round++) {
        ek::test::FlipRotateSettings settings{};
        settings.width = std::uniform_int_distribution<int32_t>(1, 1280)(random);
        settings.height = std::uniform_int_distribution<int32_t>(1, 960)(random);
        settings.flipHorizontally = (round & 1) != 0;
        settings.flipVertically = (round & 2) != 0;
        settings.angle = (round % 5 == 0) ? exactAngles[(round / 5) % 6] : angles(random);

        const ek::geometry::FlipRotation transform(settings.width, settings.height, settings.flipHorizontally,
                                                   settings.flipVertically, settings.angle);
        const std::vector<Event> events = randomEvents(random, settings.width, settings.height);
        std::vector<Event> out;
        ek::geometry::flipRotateEvents(events, transform, out);
        ASSERT_EQ(
            out, expectedOf(events, [&](const Event &event) { return ek::test::referenceFlipRotate(event, settings); }))
            << "round " << round << ", angle " << settings.angle;
    }
}

// Every coordinate the rotation can produce from a NaN or an infinite sine and cosine is dropped, without a
// conversion the language leaves undefined (checked by the sanitizer build).
TEST(GeometryEventsTest, NonFiniteRotationDropsEveryEvent) {
    std::mt19937 random(7);
    const std::vector<Event> events = randomEvents(random, 640, 480);
    for (const float angle : {std::numeric_limits<float>::quiet_NaN(), std::numeric_limits<float>::infinity()}) {
        ek::geometry::FlipRotation transform(640, 480, true, false, angle);
        std::vector<Event> out;
        ek::geometry::flipRotateEvents(events, transform, out);
        EXPECT_TRUE(out.empty()) << angle;

        // Huge but finite coordinates, beyond every integer type: only the centre stays where it is.
        transform.cosine = 1e30f;
        transform.sine = -1e30f;
        ek::geometry::flipRotateEvents(events, transform, out);
        for (const Event &event : out) {
            EXPECT_TRUE(event.x == 320 && event.y == 240) << event;
        }
    }
}

// The event loop under both modules works a block at a time: every packet size around the block, in both compiled
// copies of the loop, keeps exactly the events placed as kept, in order, with their new coordinates narrowed to 16
// bits, their timestamps, their polarity as 0 or 1 and zero reserved bytes whatever the packet held there.
TEST(GeometryEventsTest, EveryPacketSizePlacesEventsInBothCopiesOfTheLoop) {
    std::mt19937 random(3);
    const auto place = [](int16_t x, int16_t y) {
        return ek::EventPlace{y * 3 - 70000, x + 5, static_cast<int32_t>(((x ^ y) & 3) != 0)};
    };
    for (const size_t size : {0, 1, 7, 8, 9, 255, 256, 257, 513, 1000, 1025, 2100}) {
        std::vector<Event> some;
        while (some.size() < size) {
            const std::vector<Event> more = randomEvents(random, 300, 200);
            some.insert(some.end(), more.begin(),
                        more.begin() + static_cast<std::ptrdiff_t>(std::min(more.size(), size - some.size())));
        }
        for (Event &event : some) {
            event.reserved[0] = 0xAB;
            event.reserved[2] = static_cast<uint8_t>(event.timestamp);
        }
        std::vector<Event> expected;
        for (const Event &event : some) {
            const ek::EventPlace placed = place(event.x, event.y);
            if (placed.kept != 0) {
                expected.push_back(ek::test::storedEvent(event.timestamp, static_cast<int16_t>(placed.x),
                                                         static_cast<int16_t>(placed.y), ek::isOn(event) ? 1 : 0));
            }
        }
        std::vector<Event> out{Event{}};
        ek::placeEvents(some, out, place);
        out.erase(out.begin());
        EXPECT_EQ(out, expected) << size << " events";

        auto copy = place;
        std::vector<Event> portable(size);
        portable.resize(ek::detail::placeEventsPortable(some, portable.data(), copy));
        EXPECT_EQ(portable, expected) << size << " events";
        if (ek::hasAvx2()) {
            std::vector<Event> wide(size);
            wide.resize(ek::detail::placeEventsAvx2(some, wide.data(), copy));
            EXPECT_EQ(wide, expected) << size << " events";
        }
    }
}

} // namespace
