// How packets go into a recording: every system element packet is recorded in time order and in parts of a bounded
// size (the texts and arrays its elements hold included), each element exactly once; single objects and the types of
// modules go in as they are.

#include "ek-processing/io/recorded_parts.hpp"

#include "ek-sdk/type_identifiers.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <limits>
#include <string>
#include <vector>

namespace {

ekType typeNamed(const char *identifier) {
    ekType type = ek::NULL_TYPE;
    type.identifier = identifier;
    return type;
}

template <typename T>
T packetAt(const std::vector<int64_t> &timestamps) {
    T packet;
    for (const int64_t timestamp : timestamps) {
        packet.elements.emplace_back();
        packet.elements.back().timestamp = timestamp;
    }
    return packet;
}

template <typename T>
using ElementOf = typename decltype(T::elements)::value_type;

// The timestamps of every part `forEachRecordedPart` hands on, part by part.
template <typename T>
std::vector<std::vector<int64_t>> recordedParts(const char *identifier, const T &packet, const size_t maxPartBytes) {
    std::vector<std::vector<int64_t>> parts;
    using Element = ElementOf<T>;
    const bool all = ek::forEachRecordedPart(
        typeNamed(identifier), &packet,
        [&](const void *object) {
            std::vector<int64_t> times;
            for (const Element &element : static_cast<const T *>(object)->elements) {
                times.push_back(element.timestamp);
            }
            parts.push_back(times);
            return true;
        },
        maxPartBytes);
    EXPECT_TRUE(all);
    return parts;
}

template <typename T>
void expectRecordedInOrderAndParts(const char *identifier) {
    SCOPED_TRACE(identifier);
    constexpr int64_t MIN = std::numeric_limits<int64_t>::min();
    constexpr int64_t MAX = std::numeric_limits<int64_t>::max();
    struct Case {
        std::vector<int64_t> timestamps;
        size_t maxElements;
        std::vector<std::vector<int64_t>> parts;
    };
    const std::vector<Case> cases{
        {{20, 10}, 10, {{10, 20}}},
        {{7, 7, 7}, 10, {{7, 7, 7}}},
        {{-1, -5, -3}, 10, {{-5, -3, -1}}},
        {{MAX, MIN, 0}, 10, {{MIN, 0, MAX}}},
        {{1, 2, 3, 4, 5}, 2, {{1, 2}, {3, 4}, {5}}},
        {{5, 4, 3, 2, 1}, 2, {{1, 2}, {3, 4}, {5}}},
        {{}, 2, {{}}},
    };
    for (const Case &test : cases) {
        const T packet = packetAt<T>(test.timestamps);
        EXPECT_EQ(recordedParts(identifier, packet, test.maxElements * sizeof(ElementOf<T>)), test.parts);
    }

    // A packet in time order within the bound goes in as it is, without a copy.
    const T ordered = packetAt<T>({1, 2});
    std::vector<const void *> objects;
    ek::forEachRecordedPart(typeNamed(identifier), &ordered, [&](const void *object) {
        objects.push_back(object);
        return true;
    });
    EXPECT_EQ(objects, (std::vector<const void *>{&ordered}));

    // A failed write ends the recording of the packet.
    int calls = 0;
    const T large = packetAt<T>({1, 2, 3});
    EXPECT_FALSE(ek::forEachRecordedPart(
        typeNamed(identifier), &large, [&](const void *) { return ++calls < 1; }, sizeof(large.elements[0])));
    EXPECT_EQ(calls, 1);
}

TEST(RecordedParts, EveryElementPacketIsRecordedInTimeOrderAndInBoundedParts) {
    expectRecordedInOrderAndParts<ek::EventPacket>("EVTS");
    expectRecordedInOrderAndParts<ek::IMUPacket>("IMUS");
    expectRecordedInOrderAndParts<ek::TriggerPacket>("TRIG");
    expectRecordedInOrderAndParts<ek::BoundingBoxPacket>("BBOX");
    expectRecordedInOrderAndParts<ek::DepthEventPacket>("DEVT");
    expectRecordedInOrderAndParts<ek::LandmarksPacket>("LMRS");
    expectRecordedInOrderAndParts<ek::TimedKeyPointPacket>("TKPS");
    expectRecordedInOrderAndParts<ek::PowerMeasurementPacket>("PWRM");
}

// Elements that hold texts or arrays count them in a part's bytes: a part of a few large elements is as bounded as one
// of many small ones, and an element larger than the bound is a part of its own.
template <typename T>
void expectPartsCountWhatElementsHold(const char *identifier, const std::function<void(ElementOf<T> &, size_t)> &hold) {
    SCOPED_TRACE(identifier);
    using Element = ElementOf<T>;
    constexpr size_t HELD = 1000;
    T packet;
    for (int64_t timestamp = 1; timestamp <= 5; timestamp++) {
        Element element;
        element.timestamp = timestamp;
        hold(element, (timestamp == 4) ? 3 * HELD : HELD);
        packet.elements.push_back(element);
    }
    // Two of the smaller elements fit, a third does not, nor does the larger one beside another.
    const size_t bound = 2 * (sizeof(Element) + HELD) + (HELD / 2);
    EXPECT_EQ(recordedParts(identifier, packet, bound), (std::vector<std::vector<int64_t>>{{1, 2}, {3}, {4}, {5}}));
}

TEST(RecordedParts, ElementsCountTheTextsAndArraysTheyHold) {
    expectPartsCountWhatElementsHold<ek::BoundingBoxPacket>(
        "BBOX", [](ek::BoundingBox &box, const size_t bytes) { box.label.assign(bytes, 'b'); });
    expectPartsCountWhatElementsHold<ek::PowerMeasurementPacket>(
        "PWRM", [](ek::PowerMeasurement &measurement, const size_t bytes) { measurement.rail.assign(bytes, 'r'); });
    // Each of a landmark's texts and arrays, one at a time.
    const std::vector<std::function<void(ek::Landmark &, size_t)>> landmarkHolds{
        [](ek::Landmark &landmark, const size_t bytes) { landmark.descriptor.assign(bytes, 7); },
        [](ek::Landmark &landmark, const size_t bytes) { landmark.descriptorType.assign(bytes, 'd'); },
        [](ek::Landmark &landmark, const size_t bytes) { landmark.covariance.assign(bytes / sizeof(float), 1.0F); },
        [](ek::Landmark &landmark, const size_t bytes) {
            landmark.observations.assign(1, ek::Observation{1, 2, std::string(bytes, 'o'), 3});
        },
    };
    for (const auto &hold : landmarkHolds) {
        expectPartsCountWhatElementsHold<ek::LandmarksPacket>("LMRS", hold);
    }
}

TEST(RecordedParts, PartsOfLandmarksKeepTheirReferenceFrame) {
    ek::LandmarksPacket packet = packetAt<ek::LandmarksPacket>({3, 2, 1});
    packet.referenceFrame = "world";
    std::vector<std::string> frames;
    ek::forEachRecordedPart(
        typeNamed("LMRS"), &packet,
        [&](const void *object) {
            frames.push_back(static_cast<const ek::LandmarksPacket *>(object)->referenceFrame);
            return true;
        },
        2 * sizeof(ek::Landmark));
    EXPECT_EQ(frames, (std::vector<std::string>{"world", "world"}));
}

TEST(RecordedParts, OtherTypesGoInAsTheyAre) {
    // A module's own type: not even its layout is known.
    const int opaque = 0;
    for (const char *identifier : {"FRME", "POSE", "DFRM", "MYTP", ""}) {
        std::vector<const void *> objects;
        ek::forEachRecordedPart(typeNamed(identifier), &opaque, [&](const void *object) {
            objects.push_back(object);
            return true;
        });
        EXPECT_EQ(objects, (std::vector<const void *>{&opaque})) << identifier;
    }
}

} // namespace
