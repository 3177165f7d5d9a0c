/*
 * Fills data objects with values drawn from a generator the caller owns, and compares images and
 * frames by content. An overload of randomize exists per type: compound types call the overloads
 * of their parts, and packets go through randomizePacket, which sizes the element vector, fills
 * each element by its own overload and then sorts. The generator is the only state carried from
 * call to call, so adding or moving a draw changes the values that follow it. Fields are drawn
 * independently of each other, so an object can be stored and compared but need not make sense as
 * a measurement.
 */
#pragma once

// Random contents for every system data type, for round-trip tests of packing and of
// anything that stores or sends packets. Packet elements come out in time order.

#include "ek-processing/data.hpp"

#include <opencv2/core.hpp>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <type_traits>
#include <vector>

namespace ek::test {

using Random = std::mt19937_64;

// Both ends are inclusive, and low must not exceed high. Callers draw in int64_t and cast down,
// because the standard distribution is not defined for 8-bit types.
inline int64_t randomInt(Random &random, const int64_t low, const int64_t high) {
    return std::uniform_int_distribution<int64_t>(low, high)(random);
}

// Finite values only: packed floats compare by value after a round trip.
inline float randomFloat(Random &random) {
    return std::uniform_real_distribution<float>(-1.0e6F, 1.0e6F)(random);
}

inline int64_t randomTimestamp(Random &random) {
    return randomInt(random, -1'000'000, 2'000'000'000'000'000);
}

// Empty in about one case of four, so absent strings are exercised too.
inline std::string randomText(Random &random) {
    // Of the 16 equally likely draws from -3 to 12, the four from -3 to 0 give length 0. A draw of
    // 5 gives five characters.
    std::string text(static_cast<size_t>(std::max<int64_t>(0, randomInt(random, -3, 12))), ' ');
    for (auto &c : text) {
        // Printable ASCII only, so the text holds no zero byte that would end it early as a C
        // string.
        c = static_cast<char>(randomInt(random, 0x20, 0x7E));
    }
    return text;
}

// Gives 0 to maximumCount values, both included. The limits of an integer N must fit in int64_t,
// which rules out uint64_t.
template <typename N>
std::vector<N> randomNumbers(Random &random, const int64_t maximumCount) {
    std::vector<N> numbers(static_cast<size_t>(randomInt(random, 0, maximumCount)));
    for (auto &n : numbers) {
        // The integer branch must not be used for floating-point types: their numeric_limits min()
        // is the smallest positive normal value, not the lowest one, and max() does not fit in
        // int64_t.
        if constexpr (std::is_floating_point_v<N>) {
            n = randomFloat(random);
        } else {
            n = static_cast<N>(randomInt(random, std::numeric_limits<N>::min(), std::numeric_limits<N>::max()));
        }
    }
    return numbers;
}

inline void randomize(Event &event, Random &random) {
    event.timestamp = randomTimestamp(random);
    event.x = static_cast<int16_t>(randomInt(random, INT16_MIN, INT16_MAX));
    event.y = static_cast<int16_t>(randomInt(random, INT16_MIN, INT16_MAX));
    event.polarity = randomInt(random, 0, 1) == 1;
}

inline void randomize(DepthEvent &event, Random &random) {
    event.timestamp = randomTimestamp(random);
    for (auto &byte : event.payload) {
        byte = static_cast<uint8_t>(randomInt(random, 0, 255));
    }
}

inline void randomize(IMU &sample, Random &random) {
    sample.timestamp = randomTimestamp(random);
    // A float field missing from this list keeps the value it had before the call.
    for (float *value : {&sample.temperature, &sample.accelerometerX, &sample.accelerometerY, &sample.accelerometerZ,
                         &sample.gyroscopeX, &sample.gyroscopeY, &sample.gyroscopeZ, &sample.auxiliary1,
                         &sample.auxiliary2, &sample.auxiliary3}) {
        *value = randomFloat(random);
    }
}

inline void randomize(Trigger &trigger, Random &random) {
    trigger.timestamp = randomTimestamp(random);
    // Takes the whole int8_t range, whether or not a value has a named enumerator.
    trigger.type = static_cast<TriggerType>(randomInt(random, INT8_MIN, INT8_MAX));
}

inline void randomize(BoundingBox &box, Random &random) {
    box.timestamp = randomTimestamp(random);
    box.coordinate1 = randomFloat(random);
    box.coordinate2 = randomFloat(random);
    box.coordinate3 = randomFloat(random);
    box.coordinate4 = randomFloat(random);
    box.extraValue = randomFloat(random);
    box.label = randomText(random);
}

inline void randomize(Point3f &point, Random &random) {
    // Braces evaluate their arguments from left to right, so the three draws reach the coordinates
    // in a fixed order; parentheses would leave that order open.
    point = Point3f{randomFloat(random), randomFloat(random), randomFloat(random)};
}

inline void randomize(Observation &observation, Random &random) {
    observation.firstId = static_cast<int32_t>(randomInt(random, INT32_MIN, INT32_MAX));
    observation.secondId = static_cast<int32_t>(randomInt(random, INT32_MIN, INT32_MAX));
    observation.name = randomText(random);
    observation.timestamp = randomTimestamp(random);
}

inline void randomize(Landmark &landmark, Random &random) {
    randomize(landmark.point, random);
    landmark.id = randomInt(random, INT64_MIN, INT64_MAX);
    landmark.timestamp = randomTimestamp(random);
    landmark.descriptor = randomNumbers<uint8_t>(random, 16);
    landmark.descriptorType = randomText(random);
    // The length is drawn too, so this may be any 0 to 9 floats rather than a full matrix.
    landmark.covariance = randomNumbers<float>(random, 9);
    landmark.observations.resize(static_cast<size_t>(randomInt(random, 0, 3)));
    for (auto &observation : landmark.observations) {
        randomize(observation, random);
    }
}

inline void randomize(TimedKeyPoint &point, Random &random) {
    point.point = Point2f{randomFloat(random), randomFloat(random)};
    point.size = randomFloat(random);
    point.angle = randomFloat(random);
    point.response = randomFloat(random);
    point.octave = static_cast<int32_t>(randomInt(random, INT32_MIN, INT32_MAX));
    point.classId = static_cast<int32_t>(randomInt(random, INT32_MIN, INT32_MAX));
    point.timestamp = randomTimestamp(random);
}

inline void randomize(PowerMeasurement &measurement, Random &random) {
    measurement.timestamp = randomTimestamp(random);
    measurement.rail = randomText(random);
    measurement.reading1 = static_cast<int32_t>(randomInt(random, INT32_MIN, INT32_MAX));
    measurement.reading2 = static_cast<int32_t>(randomInt(random, INT32_MIN, INT32_MAX));
    measurement.reading3 = static_cast<int32_t>(randomInt(random, INT32_MIN, INT32_MAX));
}

// Packets: 0 to maximumCount elements in non-decreasing timestamp order.
template <typename Packet>
void randomizePacket(Packet &packet, Random &random, const int64_t maximumCount = 20) {
    packet.elements.resize(static_cast<size_t>(randomInt(random, 0, maximumCount)));
    for (auto &element : packet.elements) {
        // Overloads for element types must be declared above this template. One declared further
        // down would be found only if the element type itself belonged to ek::test.
        randomize(element, random);
    }
    // Elements draw their timestamps independently, so order has to be made afterwards: 50, 10, 30
    // becomes 10, 30, 50. Elements with equal timestamps stay in the order they were generated.
    std::stable_sort(packet.elements.begin(), packet.elements.end(),
                     [](const auto &a, const auto &b) { return a.timestamp < b.timestamp; });
}

inline void randomize(EventPacket &packet, Random &random) {
    randomizePacket(packet, random, 200);
}
inline void randomize(DepthEventPacket &packet, Random &random) {
    randomizePacket(packet, random, 200);
}
inline void randomize(IMUPacket &packet, Random &random) {
    randomizePacket(packet, random);
}
inline void randomize(TriggerPacket &packet, Random &random) {
    randomizePacket(packet, random);
}
inline void randomize(BoundingBoxPacket &packet, Random &random) {
    randomizePacket(packet, random);
}
inline void randomize(TimedKeyPointPacket &packet, Random &random) {
    randomizePacket(packet, random);
}
inline void randomize(PowerMeasurementPacket &packet, Random &random) {
    randomizePacket(packet, random);
}
inline void randomize(LandmarksPacket &packet, Random &random) {
    // With at most 6 landmarks of up to 3 observations each, a packet holds no more than 18
    // observations.
    randomizePacket(packet, random, 6);
    packet.referenceFrame = randomText(random);
}

// Any supported depth and channel count; empty in about one case of ten (an empty image
// has no pixels to carry its type, so it is left as default-constructed).
inline void randomize(Frame &frame, Random &random) {
    frame.timestamp = randomTimestamp(random);
    frame.positionX = static_cast<int16_t>(randomInt(random, INT16_MIN, INT16_MAX));
    frame.positionY = static_cast<int16_t>(randomInt(random, INT16_MIN, INT16_MAX));
    frame.exposure = randomInt(random, 0, 1'000'000);
    frame.source = static_cast<FrameSource>(randomInt(random, 0, 255));
    // Drops the old image first. Otherwise create() would keep a buffer of the same size and type,
    // and the byte loop would write into pixels that another cv::Mat may share.
    frame.image = cv::Mat();
    if (randomInt(random, 0, 9) != 0) {
        const int type =
            CV_MAKETYPE(static_cast<int>(randomInt(random, CV_8U, CV_16F)), static_cast<int>(randomInt(random, 1, 4)));
        frame.image.create(static_cast<int>(randomInt(random, 1, 24)), static_cast<int>(randomInt(random, 1, 24)),
                           type);
        // Raw bytes: float images may hold any bit pattern, and packing copies bytes.
        for (size_t i = 0; i < frame.image.total() * frame.image.elemSize(); ++i) {
            // The flat index is valid because a matrix just allocated by create() has no gaps
            // between rows. For example, 10 x 20 pixels of three 4-byte channels are 200 * 12 =
            // 2400 bytes.
            frame.image.data[i] = static_cast<uint8_t>(randomInt(random, 0, 255));
        }
    }
}

inline void randomize(DepthFrame &frame, Random &random) {
    frame.timestamp = randomTimestamp(random);
    frame.sizeX = static_cast<int16_t>(randomInt(random, 0, 64));
    frame.sizeY = static_cast<int16_t>(randomInt(random, 0, 64));
    // Defaults now and then, so left-out fields are exercised.
    frame.minDepth = static_cast<uint16_t>(randomInt(random, 0, 1) * randomInt(random, 0, 65535));
    // Drawn without regard to minDepth, so the minimum may exceed the maximum.
    frame.maxDepth = randomInt(random, 0, 1) ? uint16_t{65535} : static_cast<uint16_t>(randomInt(random, 0, 65535));
    frame.step = randomInt(random, 0, 1) ? uint16_t{1} : static_cast<uint16_t>(randomInt(random, 0, 65535));
    // The count does not follow sizeX and sizeY: a 64 x 64 frame would need 4096 values, but at
    // most 200 are drawn.
    frame.depth = randomNumbers<uint16_t>(random, 200);
}

inline void randomize(Pose &pose, Random &random) {
    pose.timestamp = randomTimestamp(random);
    randomize(pose.position, random);
    // Not normalised, so this is not a usable rotation.
    pose.orientation = Quaternion{randomFloat(random), randomFloat(random), randomFloat(random), randomFloat(random)};
    pose.referenceFrame = randomText(random);
    pose.targetFrame = randomText(random);
}

// Same type, same size and the same pixel bytes.
inline bool imagesEqual(const cv::Mat &a, const cv::Mat &b) {
    // Two empty images are equal whatever their types, and no empty image gets as far as the byte
    // comparison.
    if (a.empty() || b.empty()) {
        return a.empty() && b.empty();
    }
    if (a.type() != b.type() || a.size() != b.size()) {
        return false;
    }
    // An image cut out of a larger one has foreign bytes between its rows; clone() packs the rows
    // together. A continuous image is only referenced, not copied.
    const cv::Mat ac = a.isContinuous() ? a : a.clone();
    const cv::Mat bc = b.isContinuous() ? b : b.clone();
    // Comparing bytes makes a NaN equal to its exact copy, which a float comparison would not, and
    // the random float images can contain NaNs. It also tells 0.0 from -0.0.
    return std::memcmp(ac.data, bc.data, ac.total() * ac.elemSize()) == 0;
}

// Covers the fields that randomize sets on a Frame; a field added there needs adding here, or a
// difference in it goes unnoticed.
inline bool framesEqual(const Frame &a, const Frame &b) {
    return a.timestamp == b.timestamp && a.positionX == b.positionX && a.positionY == b.positionY &&
           a.exposure == b.exposure && a.source == b.source && imagesEqual(a.image, b.image);
}

} // namespace ek::test
