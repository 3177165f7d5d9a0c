#pragma once

// Packets with made-up contents for the tests that record and play them back, the same for the same seed: random
// events over the stand-in camera's array and small random grey frames.

#include "recording_test_source.hpp"

#include "ek-processing/data/event.hpp"
#include "ek-processing/data/frame.hpp"

#include <opencv2/core.hpp>

#include <cstddef>
#include <cstdint>
#include <random>

namespace ek::test {

inline EventPacket makeEvents(const size_t count, const uint64_t seed, const int64_t start = 1'000'000) {
    std::mt19937_64 random(seed);
    EventPacket packet;
    int64_t timestamp = start;
    for (size_t i = 0; i < count; i++) {
        timestamp += static_cast<int64_t>(random() % 4);
        packet.elements.push_back({timestamp,
                                   static_cast<int16_t>(random() % RecordingTestSource::SIZE_X),
                                   static_cast<int16_t>(random() % RecordingTestSource::SIZE_Y),
                                   (random() & 1U) != 0,
                                   {}});
    }
    return packet;
}

inline Frame makeFrame(const int64_t timestamp, const uint64_t seed) {
    Frame frame;
    frame.timestamp = timestamp;
    frame.exposure = 5000;
    frame.image = cv::Mat(48, 64, CV_8UC1);
    cv::randu(frame.image, cv::Scalar(0), cv::Scalar(255 - static_cast<double>(seed % 10)));
    return frame;
}

} // namespace ek::test
