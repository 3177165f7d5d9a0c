#pragma once

// The event noise filter: three filters applied to each event in a fixed order, hot pixels (events of listed pixels
// are dropped), refractory period (an event too close after the previous one of its pixel is dropped) and background
// activity (an event without enough recent events among its eight neighbours is dropped), and the learning of hot
// pixels by counting events per pixel over a time window.
//
// Each pixel stores its last recorded event as timestamp x 2 + polarity. Events of hot pixels are not recorded;
// events dropped by the other two filters are, so a pixel that fires too fast keeps being dropped.

#include "ek-processing/data/event.hpp"
#include "ek-processing/filters/hot_pixel_list.hpp"
#include "ek-processing/filters/pixel_array.hpp"

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <vector>

namespace ek {

// The options, read once per packet.
struct EventNoiseSettings {
    bool hotPixelEnable{false};
    bool hotPixelLearn{false};
    int32_t hotPixelTime{1'000'000};
    int32_t hotPixelCount{10'000};
    bool backgroundActivityEnable{true};
    bool backgroundActivityTwoLevels{false};
    bool backgroundActivityCheckPolarity{false};
    int32_t backgroundActivitySupportMin{1};
    int32_t backgroundActivitySupportMax{8};
    int32_t backgroundActivityTime{2000};
    bool refractoryPeriodEnable{true};
    int32_t refractoryPeriodTime{100};
};

// Dropped events by filter and polarity, since construction.
struct EventNoiseCounters {
    uint64_t hotPixelFilteredOn{0};
    uint64_t hotPixelFilteredOff{0};
    uint64_t backgroundActivityFilteredOn{0};
    uint64_t backgroundActivityFilteredOff{0};
    uint64_t refractoryPeriodFilteredOn{0};
    uint64_t refractoryPeriodFilteredOff{0};

    bool operator==(const EventNoiseCounters &) const = default;
};

// What learning did during one packet.
struct HotPixelLearningReport {
    // Timestamp of the event that opened a learning period in this packet.
    std::optional<int64_t> startedAt;
    // Timestamp of the event that ended one, and the pixels found hot then, most active first.
    std::optional<int64_t> completedAt;
    std::vector<PixelWithCount> hotPixels;
};

class EventNoiseFilter {
public:
    EventNoiseFilter(int32_t sizeX, int32_t sizeY)
        : array_(sizeX, sizeY), timestampsMap_(array_.pixels()), hotPixelMap_(array_.pixels()) {}

    // The table in list order; events are looked up in a bitmap made of it, where entries outside the array never
    // match.
    void setHotPixels(std::vector<PixelWithCount> pixels) {
        std::fill(hotPixelMap_.begin(), hotPixelMap_.end(), uint8_t{0});
        hotPixels_ = std::move(pixels);
        for (const PixelWithCount &pixel : hotPixels_) {
            const Event at{0, pixel.x, pixel.y, false, {}};
            if (array_.contains(at)) {
                hotPixelMap_[index(at)] = 1;
            }
        }
    }

    const std::vector<PixelWithCount> &hotPixels() const noexcept { return hotPixels_; }
    const EventNoiseCounters &counters() const noexcept { return counters_; }
    bool learning() const noexcept { return learningActive_; }
    PixelArray &pixelArray() noexcept { return array_; }

    // Appends the surviving events to `kept`, in order and unchanged.
    HotPixelLearningReport filter(std::span<const Event> events, const EventNoiseSettings &settings,
                                  std::vector<Event> &kept) {
        HotPixelLearningReport report;
        // Learning opens at a packet's first event, so it waits for a packet that has one.
        if (settings.hotPixelLearn && !learningActive_ && !events.empty()) {
            learningCounts_.assign(array_.pixels(), 0);
            learningActive_ = true;
            learningStart_ = events.front().timestamp;
            report.startedAt = learningStart_;
        }
        const bool hotPixelFilter = settings.hotPixelEnable && !hotPixels_.empty();

        for (const Event &event : events) {
            if (!array_.admit(event)) {
                continue;
            }
            const size_t pixel = index(event);
            if (learningActive_) {
                learn(event, pixel, settings, report);
            }
            if (hotPixelFilter && hotPixelMap_[pixel] != 0) {
                count(event, counters_.hotPixelFilteredOn, counters_.hotPixelFilteredOff);
                continue;
            }
            if (settings.refractoryPeriodEnable &&
                difference(event.timestamp, storedTime(pixel)) < settings.refractoryPeriodTime) {
                count(event, counters_.refractoryPeriodFilteredOn, counters_.refractoryPeriodFilteredOff);
            } else if (settings.backgroundActivityEnable && !backgroundActivityPasses(event, pixel, settings)) {
                count(event, counters_.backgroundActivityFilteredOn, counters_.backgroundActivityFilteredOff);
            } else {
                kept.push_back(event);
            }
            timestampsMap_[pixel] =
                static_cast<int64_t>((static_cast<uint64_t>(event.timestamp) << 1U) | (event.polarity ? 1U : 0U));
        }
        return report;
    }

    // The neighbours of pixel (x, y) at `pixel` whose last recorded event lies less than `time` before `timestamp`
    // (and has `polarity`, when checked), in the fixed order left, right, above, above left, above right, below,
    // below left, below right; their indices go to `support` when given.
    uint64_t backgroundActivityLookup(int32_t x, int32_t y, size_t pixel, int64_t timestamp, bool polarity,
                                      size_t *support, int32_t time, bool checkPolarity) const noexcept {
        const int32_t lastX = array_.sizeX() - 1;
        const int32_t lastY = array_.sizeY() - 1;
        const size_t width = static_cast<size_t>(array_.sizeX());
        uint64_t found = 0;
        const auto test = [&](size_t neighbour) {
            const int64_t stored = timestampsMap_[neighbour];
            if (difference(timestamp, stored >> 1) < time && (!checkPolarity || ((stored & 1) != 0) == polarity)) {
                if (support != nullptr) {
                    support[found] = neighbour;
                }
                found++;
            }
        };
        if (x != 0) {
            test(pixel - 1);
        }
        if (x != lastX) {
            test(pixel + 1);
        }
        if (y != 0) {
            test(pixel - width);
            if (x != 0) {
                test(pixel - width - 1);
            }
            if (x != lastX) {
                test(pixel - width + 1);
            }
        }
        if (y != lastY) {
            test(pixel + width);
            if (x != 0) {
                test(pixel + width - 1);
            }
            if (x != lastX) {
                test(pixel + width + 1);
            }
        }
        return found;
    }

private:
    size_t index(const Event &event) const noexcept {
        return static_cast<size_t>(event.y) * static_cast<size_t>(array_.sizeX()) + static_cast<size_t>(event.x);
    }

    int64_t storedTime(size_t pixel) const noexcept { return timestampsMap_[pixel] >> 1; }

    // Wraps instead of overflowing for timestamps far apart.
    static int64_t difference(int64_t later, int64_t earlier) noexcept {
        return static_cast<int64_t>(static_cast<uint64_t>(later) - static_cast<uint64_t>(earlier));
    }

    static void count(const Event &event, uint64_t &on, uint64_t &off) noexcept { ++(event.polarity ? on : off); }

    bool backgroundActivityPasses(const Event &event, size_t pixel, const EventNoiseSettings &settings) {
        const uint64_t support =
            backgroundActivityLookup(event.x, event.y, pixel, event.timestamp, event.polarity, supportIndices_.data(),
                                     settings.backgroundActivityTime, settings.backgroundActivityCheckPolarity);
        if (support < static_cast<uint64_t>(std::max(settings.backgroundActivitySupportMin, 0)) ||
            support > static_cast<uint64_t>(std::max(settings.backgroundActivitySupportMax, 0))) {
            return false;
        }
        if (!settings.backgroundActivityTwoLevels) {
            return true;
        }
        // A supporter must itself have recent neighbours (this pixel's previous event among them).
        const size_t width = static_cast<size_t>(array_.sizeX());
        for (uint64_t i = 0; i < support; i++) {
            const size_t neighbour = supportIndices_[i];
            if (backgroundActivityLookup(static_cast<int32_t>(neighbour % width),
                                         static_cast<int32_t>(neighbour / width), neighbour, event.timestamp,
                                         event.polarity, nullptr, settings.backgroundActivityTime,
                                         settings.backgroundActivityCheckPolarity) != 0) {
                return true;
            }
        }
        return false;
    }

    // Counts the event; the first event later than the period's end closes it, counted itself.
    void learn(const Event &event, size_t pixel, const EventNoiseSettings &settings, HotPixelLearningReport &report) {
        learningCounts_[pixel]++;
        // Strict: an event exactly at the period's end does not close it.
        const int64_t end =
            static_cast<int64_t>(static_cast<uint64_t>(learningStart_) + static_cast<uint64_t>(settings.hotPixelTime));
        if (!(end < event.timestamp)) {
            return;
        }
        const size_t width = static_cast<size_t>(array_.sizeX());
        std::vector<PixelWithCount> found;
        for (size_t i = 0; i < learningCounts_.size(); i++) {
            if (learningCounts_[i] >= settings.hotPixelCount) {
                found.push_back({static_cast<int16_t>(i % width), static_cast<int16_t>(i / width), learningCounts_[i]});
            }
        }
        std::stable_sort(found.begin(), found.end(),
                         [](const PixelWithCount &a, const PixelWithCount &b) { return a.count > b.count; });
        report.hotPixels = std::move(found);
        report.completedAt = event.timestamp;
        learningCounts_.clear();
        learningCounts_.shrink_to_fit();
        learningActive_ = false;
    }

    PixelArray array_;
    std::vector<int64_t> timestampsMap_;
    std::vector<PixelWithCount> hotPixels_;
    std::vector<uint8_t> hotPixelMap_;
    EventNoiseCounters counters_;
    std::array<size_t, 8> supportIndices_{};
    bool learningActive_{false};
    int64_t learningStart_{0};
    std::vector<int32_t> learningCounts_;
};

} // namespace ek
