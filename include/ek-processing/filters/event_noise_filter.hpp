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
#include "ek-processing/filters/kept_events.hpp"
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
        : array_(sizeX, sizeY), timestampsMap_(array_.pixels() + 1), hotPixelMap_((array_.pixels() + 63) / 64) {}

    // The table in list order; events are looked up in a bitmap made of it, where entries outside the array never
    // match.
    void setHotPixels(std::vector<PixelWithCount> pixels) {
        std::fill(hotPixelMap_.begin(), hotPixelMap_.end(), uint64_t{0});
        hotPixels_ = std::move(pixels);
        for (const PixelWithCount &pixel : hotPixels_) {
            const Event at{0, pixel.x, pixel.y, false, {}};
            if (array_.contains(at)) {
                const size_t bit = index(at);
                hotPixelMap_[bit / 64] |= uint64_t{1} << (bit % 64);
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
        // The neighbourhood a pixel's background activity test reads: none, one ring, or two for two levels.
        const bool checkPolarity = settings.backgroundActivityCheckPolarity;
        if (!settings.backgroundActivityEnable) {
            filterEvents<0, false>(events, settings, kept, report);
        } else if (!settings.backgroundActivityTwoLevels) {
            checkPolarity ? filterEvents<1, true>(events, settings, kept, report)
                          : filterEvents<1, false>(events, settings, kept, report);
        } else {
            checkPolarity ? filterEvents<2, true>(events, settings, kept, report)
                          : filterEvents<2, false>(events, settings, kept, report);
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
    // Whether an event is dropped is close to random for every filter, so the loop decides without a branch on the
    // data where it can; an event outside the array and the background activity test at the border take the slow
    // way.
    template <int reach, bool checkPolarity>
    void filterEvents(std::span<const Event> events, const EventNoiseSettings &settings, std::vector<Event> &kept,
                      HotPixelLearningReport &report) {
        // Locals, so that the stores to the map do not make the compiler reload them for every event.
        const PixelArray::Bounds inside = array_.bounds();
        const Neighbourhood<checkPolarity> around{static_cast<size_t>(inside.sizeX), settings.backgroundActivityTime};
        // Interior pixels, whose neighbours (and their neighbours, for two levels) all lie within the array.
        const uint32_t interiorX = inside.sizeX > 2 * reach ? inside.sizeX - 2 * reach : 0;
        const uint32_t interiorY = inside.sizeY > 2 * reach ? inside.sizeY - 2 * reach : 0;
        const uint64_t hotMask = (settings.hotPixelEnable && !hotPixels_.empty()) ? ~uint64_t{0} : 0;
        const uint64_t *hotPixelMap = hotPixelMap_.data();
        int64_t *timestampsMap = timestampsMap_.data();
        // Where the events of hot pixels are written instead of being recorded: the map's element after the last
        // pixel, which no lookup reads.
        const size_t unrecorded = array_.pixels();
        const bool refractoryEnable = settings.refractoryPeriodEnable;
        const int64_t refractoryTime = settings.refractoryPeriodTime;
        const uint64_t supportMin = static_cast<uint64_t>(std::max(settings.backgroundActivitySupportMin, 0));
        const uint64_t supportMax = static_cast<uint64_t>(std::max(settings.backgroundActivitySupportMax, 0));
        // Dropped events by filter, all and ON.
        uint64_t hotPixelDrops = 0;
        uint64_t hotPixelDropsOn = 0;
        uint64_t refractoryDrops = 0;
        uint64_t refractoryDropsOn = 0;
        uint64_t backgroundDrops = 0;
        uint64_t backgroundDropsOn = 0;

        KeptEvents output(kept, events.size());
        for (size_t next = 0; next < events.size(); next++) {
            if (next + LOOKAHEAD < events.size()) {
                fetch<reach>(events[next + LOOKAHEAD]);
            }
            const Event &event = events[next];
            if (!inside.contains(event) && !array_.admit(event)) {
                continue;
            }
            const size_t pixel = index(event);
            if (learningActive_) {
                learn(event, pixel, settings, report);
            }
            const bool polarity = event.polarity;
            const bool hot = ((hotPixelMap[pixel / 64] & hotMask) >> (pixel % 64) & 1U) != 0;
            const int64_t stored = refractoryEnable ? timestampsMap[pixel] : 0;
            const bool refractory = refractoryEnable & (difference(event.timestamp, stored >> 1) < refractoryTime);
            bool background = false;
            if constexpr (reach > 0) {
                const uint32_t x = static_cast<uint32_t>(event.x) - reach;
                const uint32_t y = static_cast<uint32_t>(event.y) - reach;
                bool passes = false;
                if (x < interiorX && y < interiorY) {
                    passes = reach == 1 ? around.passes(timestampsMap + pixel, event, supportMin, supportMax)
                                        : around.passesTwoLevels(timestampsMap + pixel, event, supportMin, supportMax);
                } else {
                    passes = backgroundActivityPasses(event, pixel, settings);
                }
                background = !passes;
            }
            // The filter that drops the event, the first in their order, in arithmetic: compilers turn a chain of
            // conditions into branches.
            const uint64_t on = polarity ? 1 : 0;
            const uint64_t isHot = hot ? 1 : 0;
            const uint64_t isRefractory = (refractory ? 1 : 0) & (isHot ^ 1U);
            const uint64_t isBackground = (background ? 1 : 0) & ((isHot | isRefractory) ^ 1U);
            hotPixelDrops += isHot;
            hotPixelDropsOn += isHot & on;
            refractoryDrops += isRefractory;
            refractoryDropsOn += isRefractory & on;
            backgroundDrops += isBackground;
            backgroundDropsOn += isBackground & on;
            output.offer(event, (isHot | isRefractory | isBackground) == 0);
            const size_t recordAt = pixel ^ ((pixel ^ unrecorded) & (size_t{0} - isHot));
            timestampsMap[recordAt] =
                static_cast<int64_t>((static_cast<uint64_t>(event.timestamp) << 1U) | (polarity ? 1U : 0U));
        }
        counters_.hotPixelFilteredOn += hotPixelDropsOn;
        counters_.hotPixelFilteredOff += hotPixelDrops - hotPixelDropsOn;
        counters_.refractoryPeriodFilteredOn += refractoryDropsOn;
        counters_.refractoryPeriodFilteredOff += refractoryDrops - refractoryDropsOn;
        counters_.backgroundActivityFilteredOn += backgroundDropsOn;
        counters_.backgroundActivityFilteredOff += backgroundDrops - backgroundDropsOn;
    }

    // The map is larger than the closer caches and events of a noisy stream land anywhere on it: the loop asks for
    // what a later event will read while it judges the current one.
    // Always inlined: a function that only prefetches counts as one without effect, and the compiler drops its
    // calls.
    template <int reach>
    [[gnu::always_inline]] void fetch(const Event &later) const noexcept {
        // Addresses only: for an event outside the array they point anywhere, and a prefetch never faults.
        const intptr_t width = array_.sizeX();
        const uintptr_t centre =
            reinterpret_cast<uintptr_t>(timestampsMap_.data()) +
            static_cast<uintptr_t>(static_cast<intptr_t>(later.y) * width + later.x) * sizeof(int64_t);
        for (int row = -reach; row <= reach; row++) {
            const uintptr_t middle = centre + static_cast<uintptr_t>(row * width) * sizeof(int64_t);
            __builtin_prefetch(reinterpret_cast<const void *>(middle - reach * sizeof(int64_t)));
            __builtin_prefetch(reinterpret_cast<const void *>(middle + reach * sizeof(int64_t)));
        }
    }

    // The background activity test of an interior pixel, whose neighbours all lie within the array, by value.
    template <bool checkPolarity>
    struct Neighbourhood {
        size_t width;
        int64_t time;

        // Whether a pixel's last recorded event lies less than `time` before `timestamp`, with the polarity when
        // checked.
        bool recent(int64_t stored, int64_t timestamp, uint64_t polarity) const noexcept {
            const bool inTime = difference(timestamp, stored >> 1) < time;
            if constexpr (checkPolarity) {
                return inTime & ((static_cast<uint64_t>(stored) & 1U) == polarity);
            }
            return inTime;
        }

        struct Recent {
            // 5 x 5 bits, 8 bits per row: bit 8 x (dy + 2) + (dx + 2) for the pixel at offset (dx, dy).
            uint64_t mask;
            // How many of the cells looked at are recent.
            uint64_t count;
        };

        // Which pixels recentAround() looks at.
        enum Cells { RING, RING_AND_CENTRE, OUTER };

        // The recent pixels among the eight neighbours of the one at `centre` (the ring), the ring and the centre
        // itself (a neighbour of its neighbours), or the sixteen pixels around the ring. Only the ring's pixels
        // are counted.
        template <Cells cells>
        Recent recentAround(const int64_t *centre, const Event &event) const noexcept {
            constexpr int reach = cells == OUTER ? 2 : 1;
            const uint64_t polarity = event.polarity ? 1 : 0;
            Recent found{0, 0};
            for (int dy = -reach; dy <= reach; dy++) {
                const int64_t *row = centre + static_cast<ptrdiff_t>(dy) * static_cast<ptrdiff_t>(width);
                for (int dx = -reach; dx <= reach; dx++) {
                    const bool inner = dx >= -1 && dx <= 1 && dy >= -1 && dy <= 1;
                    const bool ring = inner && (dx != 0 || dy != 0);
                    if ((cells == OUTER && inner) || (cells == RING && !ring)) {
                        continue;
                    }
                    const uint64_t flag = recent(row[dx], event.timestamp, polarity) ? 1 : 0;
                    found.mask |= flag << (8 * (dy + 2) + dx + 2);
                    found.count += ring ? flag : 0;
                }
            }
            return found;
        }

        // The ring's bits in Recent::mask.
        static constexpr uint64_t RING_BITS = (uint64_t{7} << 9) | (uint64_t{5} << 17) | (uint64_t{7} << 25);

        // Every bit of `mask` whose pixel has a recent neighbour in it: the mask shifted by each of the eight
        // offsets. Rows have three spare bits, so no shift carries a bit into the ring from the wrong side.
        static uint64_t withRecentNeighbour(uint64_t mask) noexcept {
            return (mask << 1) | (mask >> 1) | (mask << 8) | (mask >> 8) | (mask << 7) | (mask >> 7) | (mask << 9) |
                   (mask >> 9);
        }

        static bool supported(uint64_t support, uint64_t supportMin, uint64_t supportMax) noexcept {
            return (support >= supportMin) & (support <= supportMax);
        }

        bool passes(const int64_t *centre, const Event &event, uint64_t supportMin,
                    uint64_t supportMax) const noexcept {
            return supported(recentAround<RING>(centre, event).count, supportMin, supportMax);
        }

        // Two levels: a supporter must itself have a recent neighbour, this pixel's previous event included. The
        // outer pixels are read only when the first level passes and no supporter has a recent neighbour within
        // the ring or at the centre.
        bool passesTwoLevels(const int64_t *centre, const Event &event, uint64_t supportMin,
                             uint64_t supportMax) const noexcept {
            const Recent inner = recentAround<RING_AND_CENTRE>(centre, event);
            if (!supported(inner.count, supportMin, supportMax)) {
                return false;
            }
            const uint64_t supporters = inner.mask & RING_BITS;
            if ((supporters & withRecentNeighbour(inner.mask)) != 0) {
                return true;
            }
            return (supporters & withRecentNeighbour(recentAround<OUTER>(centre, event).mask)) != 0;
        }
    };

    size_t index(const Event &event) const noexcept {
        return static_cast<size_t>(event.y) * static_cast<size_t>(array_.sizeX()) + static_cast<size_t>(event.x);
    }

    int64_t storedTime(size_t pixel) const noexcept { return timestampsMap_[pixel] >> 1; }

    // Wraps instead of overflowing for timestamps far apart.
    static int64_t difference(int64_t later, int64_t earlier) noexcept {
        return static_cast<int64_t>(static_cast<uint64_t>(later) - static_cast<uint64_t>(earlier));
    }

    static void count(const Event &event, uint64_t &on, uint64_t &off) noexcept { ++(event.polarity ? on : off); }

    // Out of line: the pixels at the border are few, and inlined the general lookup would crowd the loop.
    [[gnu::noinline]] bool backgroundActivityPasses(const Event &event, size_t pixel,
                                                    const EventNoiseSettings &settings) {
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
        if (end < event.timestamp) {
            completeLearning(event, settings, report);
        }
    }

    // Out of line, as it runs once per learning period.
    [[gnu::noinline]] void completeLearning(const Event &event, const EventNoiseSettings &settings,
                                            HotPixelLearningReport &report) {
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

    // How many events ahead the map is fetched.
    static constexpr size_t LOOKAHEAD = 16;

    PixelArray array_;
    std::vector<int64_t> timestampsMap_;
    std::vector<PixelWithCount> hotPixels_;
    // One bit per pixel, so the map stays in the closest cache whatever the list's length.
    std::vector<uint64_t> hotPixelMap_;
    EventNoiseCounters counters_;
    std::array<size_t, 8> supportIndices_{};
    bool learningActive_{false};
    int64_t learningStart_{0};
    std::vector<int32_t> learningCounts_;
};

} // namespace ek
