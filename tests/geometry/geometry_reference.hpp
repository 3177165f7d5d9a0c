#pragma once

// What the geometry modules must produce, written out plainly from their formulas in single precision (libm's
// sinf and cosf), independent of the modules' own code; and the module harness set up as a camera feeds it.

#include "frame_module_fixture.hpp"
#include "module_harness.hpp"

#include "ek-processing/data/event.hpp"
#include "ek-processing/data/frame.hpp"

#include "ek-sdk/config.hpp"

#include <gtest/gtest.h>
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

namespace ek {

inline std::ostream &operator<<(std::ostream &out, const Event &event) {
    return out << "{t " << event.timestamp << ", " << event.x << ", " << event.y << ", " << isOn(event) << "}";
}

} // namespace ek

namespace ek::test {

// An event whose polarity byte holds `polarity` as stored, any value.
inline Event storedEvent(int64_t timestamp, int16_t x, int16_t y, uint8_t polarity = 1) {
    Event event{timestamp, x, y, false, {}};
    std::memcpy(&event.polarity, &polarity, sizeof(polarity));
    return event;
}

struct CropScaleSettings {
    int32_t offsetX;
    int32_t offsetY;
    // Already clamped to the input.
    int32_t width;
    int32_t height;
    bool resize;
    int32_t resizeWidth;
    int32_t resizeHeight;
};

inline std::optional<Event> referenceCropScale(const Event &event, const CropScaleSettings &settings) {
    const int x = event.x;
    const int y = event.y;
    if (x < settings.offsetX || x >= settings.offsetX + settings.width || y < settings.offsetY ||
        y >= settings.offsetY + settings.height) {
        return std::nullopt;
    }
    float newX = static_cast<float>(x - settings.offsetX);
    float newY = static_cast<float>(y - settings.offsetY);
    if (settings.resize) {
        const float ratioX = newX / static_cast<float>(settings.width);
        const float ratioY = newY / static_cast<float>(settings.height);
        newX = std::trunc(ratioX * static_cast<float>(settings.resizeWidth));
        newY = std::trunc(ratioY * static_cast<float>(settings.resizeHeight));
    }
    return Event{event.timestamp, static_cast<int16_t>(newX), static_cast<int16_t>(newY), isOn(event), {}};
}

struct FlipRotateSettings {
    int32_t width;
    int32_t height;
    bool flipHorizontally;
    bool flipVertically;
    float angle;
};

inline std::optional<Event> referenceFlipRotate(const Event &event, const FlipRotateSettings &settings) {
    int16_t x = event.x;
    int16_t y = event.y;
    if (settings.flipHorizontally) {
        x = static_cast<int16_t>(settings.width - 1 - x);
    }
    if (settings.flipVertically) {
        y = static_cast<int16_t>(settings.height - 1 - y);
    }
    if (settings.angle != 0.0f) {
        const float radians = settings.angle * 3.1415927f / 180.0f;
        const float c = ::cosf(radians);
        const float s = ::sinf(radians);
        const float cx = static_cast<float>(settings.width) * 0.5f;
        const float cy = static_cast<float>(settings.height) * 0.5f;
        const float fx = static_cast<float>(x);
        const float fy = static_cast<float>(y);
        const float newX = c * (fx - cx) - s * (fy - cy) + cx;
        const float newY = s * (fx - cx) + c * (fy - cy) + cy;
        // Truncated toward zero, a coordinate is a pixel of the area exactly when it lies in (-1, size).
        if (!(newX > -1.0f && newX < static_cast<float>(settings.width) && newY > -1.0f &&
              newY < static_cast<float>(settings.height))) {
            return std::nullopt;
        }
        x = static_cast<int16_t>(std::trunc(newX));
        y = static_cast<int16_t>(std::trunc(newY));
    }
    return Event{event.timestamp, x, y, isOn(event), {}};
}

// The frame path of the flip-and-rotate module on an image covering the whole area, by OpenCV's calls.
inline cv::Mat referenceFlipRotateImage(const cv::Mat &image, bool vertically, bool horizontally, float angle) {
    cv::Mat result = image.clone();
    if (vertically || horizontally) {
        cv::flip(image, result, (vertically && horizontally) ? -1 : (vertically ? 0 : 1));
    }
    if (angle != 0.0f) {
        const cv::Mat matrix = cv::getRotationMatrix2D(
            cv::Point2f(static_cast<float>(image.cols) * 0.5f, static_cast<float>(image.rows) * 0.5f),
            -static_cast<double>(angle), 1.0);
        cv::Mat rotated;
        cv::warpAffine(result, rotated, matrix, image.size(), cv::INTER_LINEAR, cv::BORDER_CONSTANT,
                       cv::Scalar::all(0));
        result = rotated;
    }
    return result;
}

// One geometry module in the harness, fed events as well as frames.
class GeometryModuleTest : public FrameModuleTest {
protected:
    using FrameModuleTest::process;

    // Every event committed since the last clear, in order.
    std::vector<Event> committedEvents() const {
        std::vector<Event> events;
        for (const auto &packet : module->committed<EventPacket>("events")) {
            events.insert(events.end(), packet->elements.begin(), packet->elements.end());
        }
        return events;
    }

    // Feeds one packet of events and runs one cycle.
    void process(const std::vector<Event> &events) {
        module->feed("events", EventPacket{events});
        module->step();
    }
};

} // namespace ek::test
