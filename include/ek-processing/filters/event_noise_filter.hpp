#pragma once

// The event noise filter: three filters applied to each event in a fixed order, hot pixels (events of listed pixels
// are dropped), refractory period (an event too close after the previous one of its pixel is dropped) and background
// activity (an event without enough recent events among its eight neighbours is dropped), and the learning of hot
// pixels by counting events per pixel over a time window.
//
// Each pixel stores its last recorded event as timestamp x 2 + polarity, in 32 bits relative to a base that moves
// with the stream (64 bits once a stream's times do not fit). Events of hot pixels are not recorded; events dropped
// by the other two filters are, so a pixel that fires too fast keeps being dropped.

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
#include <type_traits>
#include <utility>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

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
        : array_(sizeX, sizeY), timestampsMap_(array_.pixels() + 1 + NARROW_PADDING),
          hotPixelMap_((array_.pixels() + 63) / 64) {}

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

    // Time starts anew (a player moved back): no pixel has a recorded event, as after construction, and a learning
    // period under way starts over at the next event. Hot pixels, counters and the pixel array stay.
    void startAnew() {
        timestampsMap_.assign(array_.pixels() + 1 + NARROW_PADDING, 0);
        wideTimestamps_.clear();
        wide_ = false;
        timeBase_ = 0;
        learningActive_ = false;
        learningCounts_.clear();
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
        if (!wide_ && longestTime(settings) > LONGEST_NARROW_TIME) {
            widen();
        }
        // The narrow map hands over to the wide one at the first event it cannot hold.
        size_t done = 0;
        if (!wide_) {
            done = filterWith<int32_t>(events, settings, kept, report);
        }
        if (done < events.size()) {
            filterWith<int64_t>(events.subspan(done), settings, kept, report);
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
            const int64_t stored = recorded(neighbour);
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

    // Whether the times are held in 64 bits each, as a stream whose times the narrow map cannot hold leaves them.
    bool wide() const noexcept { return wide_; }

private:
    // The narrow map holds each pixel's last recorded event in 32 bits as (t - timeBase_) x 2 + polarity, which
    // halves the memory a neighbourhood test reads. A relative time of NARROW_OLDEST marks a pixel recorded so long
    // before the base that no test can find it recent; its full value waits in wideTimestamps_ for a move of the
    // base or a switch to the wide map. The window of relative times an event may have keeps every difference the
    // tests take within 32 bits and every marked pixel more than the longest time old.
    static constexpr int32_t NARROW_OLDEST = -(int32_t{1} << 30);
    static constexpr int32_t NARROW_NEWEST = (int32_t{1} << 30) - 1;
    // Elements after the narrow map's last pixel and its element for hot pixels: a row of the two-level square around
    // an interior pixel is read four pixels at a time, up to three past the array's last pixel.
    static constexpr size_t NARROW_PADDING = 3;
    // Longer times (the module allows up to 10 s) leave the window too short and go to the wide map.
    static constexpr int64_t LONGEST_NARROW_TIME = int64_t{1} << 28;
    // Times farther from zero go to the wide map, where differences wrap as they do between 64-bit times; within it
    // none does.
    static constexpr int64_t FARTHEST_NARROW_BASE = int64_t{1} << 61;

    static int64_t longestTime(const EventNoiseSettings &settings) noexcept {
        return std::max({int64_t{settings.backgroundActivityTime}, int64_t{settings.refractoryPeriodTime}, int64_t{0}});
    }

    template <typename Stored>
    static Stored encode(Stored time, bool polarity) noexcept {
        using Bits = std::make_unsigned_t<Stored>;
        return static_cast<Stored>(static_cast<Bits>(static_cast<Bits>(time) << 1U) | (polarity ? 1U : 0U));
    }

    // Whether a pixel's last recorded event lies less than `limit` before `time`: in 64 bits the difference wraps
    // for times far apart, in the narrow window it never leaves 32 bits.
    template <typename Stored>
    static bool within(Stored stored, Stored time, Stored limit) noexcept {
        if constexpr (sizeof(Stored) == sizeof(int64_t)) {
            return difference(time, stored >> 1) < limit;
        } else {
            return time - (stored >> 1) < limit;
        }
    }

    // A pixel's last recorded event as timestamp x 2 + polarity, whichever map holds it.
    int64_t recorded(size_t pixel) const noexcept {
        if (wide_) {
            return wideTimestamps_[pixel];
        }
        const int32_t stored = timestampsMap_[pixel];
        if ((stored >> 1) == NARROW_OLDEST) {
            return wideTimestamps_[pixel];
        }
        return encode<int64_t>(timeBase_ + (stored >> 1), (stored & 1) != 0);
    }

    // Moves the base so that `timestamp` lies in the middle of the window, or as far in it as the newest recorded
    // time allows, and recodes every pixel. False, with the times moved to the wide map, when no base holds both.
    [[gnu::noinline]] bool rebase(int64_t timestamp, int64_t windowLow) {
        const size_t pixels = array_.pixels();
        int64_t base = timestamp - (windowLow + (NARROW_NEWEST - windowLow) / 2);
        if (timestamp < -FARTHEST_NARROW_BASE || timestamp > FARTHEST_NARROW_BASE) {
            widen();
            return false;
        }
        for (size_t i = 0; i < pixels; i++) {
            base = std::max(base, (recorded(i) >> 1) - NARROW_NEWEST);
        }
        if (timestamp - base < windowLow || base < -FARTHEST_NARROW_BASE || base > FARTHEST_NARROW_BASE) {
            widen();
            return false;
        }
        if (wideTimestamps_.empty()) {
            wideTimestamps_.resize(pixels + 1);
        }
        for (size_t i = 0; i < pixels; i++) {
            const int64_t full = recorded(i);
            const int64_t relative = (full >> 1) - base;
            const bool polarity = (full & 1) != 0;
            if (relative > NARROW_OLDEST) {
                timestampsMap_[i] = encode(static_cast<int32_t>(relative), polarity);
            } else {
                wideTimestamps_[i] = full;
                timestampsMap_[i] = encode(NARROW_OLDEST, polarity);
            }
        }
        timeBase_ = base;
        return true;
    }

    // For good: a stream that left the narrow window once may do so again.
    [[gnu::noinline]] void widen() {
        std::vector<int64_t> wide(array_.pixels() + 1);
        for (size_t i = 0; i < array_.pixels(); i++) {
            wide[i] = recorded(i);
        }
        wideTimestamps_ = std::move(wide);
        timestampsMap_.clear();
        timestampsMap_.shrink_to_fit();
        wide_ = true;
    }

    // The events up to the first that the map of `Stored` cannot hold; how many were filtered.
    template <typename Stored>
    size_t filterWith(std::span<const Event> events, const EventNoiseSettings &settings, std::vector<Event> &kept,
                      HotPixelLearningReport &report) {
        // The neighbourhood a pixel's background activity test reads: none, one ring, or two for two levels.
        const bool checkPolarity = settings.backgroundActivityCheckPolarity;
        if (!settings.backgroundActivityEnable) {
            return filterEvents<Stored, 0, false>(events, settings, kept, report);
        }
        if (!settings.backgroundActivityTwoLevels) {
            return checkPolarity ? filterEvents<Stored, 1, true>(events, settings, kept, report)
                                 : filterEvents<Stored, 1, false>(events, settings, kept, report);
        }
        return checkPolarity ? filterEvents<Stored, 2, true>(events, settings, kept, report)
                             : filterEvents<Stored, 2, false>(events, settings, kept, report);
    }

    // Whether an event is dropped is close to random for every filter, so the loop decides without a branch on the
    // data where it can; an event outside the array and the background activity test at the border take the slow
    // way.
    template <typename Stored, int reach, bool checkPolarity>
    size_t filterEvents(std::span<const Event> events, const EventNoiseSettings &settings, std::vector<Event> &kept,
                        HotPixelLearningReport &report) {
        constexpr bool narrow = sizeof(Stored) < sizeof(int64_t);
        // Locals, so that the stores to the map do not make the compiler reload them for every event.
        const PixelArray::Bounds inside = array_.bounds();
        const Neighbourhood<Stored, checkPolarity> around{static_cast<size_t>(inside.sizeX),
                                                          static_cast<Stored>(settings.backgroundActivityTime)};
        // Interior pixels, whose neighbours (and their neighbours, for two levels) all lie within the array.
        const uint32_t interiorX = inside.sizeX > 2 * reach ? inside.sizeX - 2 * reach : 0;
        const uint32_t interiorY = inside.sizeY > 2 * reach ? inside.sizeY - 2 * reach : 0;
        const uint64_t hotMask = (settings.hotPixelEnable && !hotPixels_.empty()) ? ~uint64_t{0} : 0;
        const uint64_t *hotPixelMap = hotPixelMap_.data();
        Stored *timestampsMap = nullptr;
        if constexpr (narrow) {
            timestampsMap = timestampsMap_.data();
        } else {
            timestampsMap = wideTimestamps_.data();
        }
        // The wide map's times are absolute.
        int64_t base = narrow ? timeBase_ : 0;
        // The relative times an event may have in the narrow map: a marked pixel, NARROW_OLDEST, is then more than
        // the longest time old.
        const int64_t windowLow = NARROW_OLDEST + 1 + longestTime(settings);
        const uint64_t windowSpan = static_cast<uint64_t>(NARROW_NEWEST - windowLow);
        // Where the events of hot pixels are written instead of being recorded: the map's element after the last
        // pixel, which no lookup reads.
        const size_t unrecorded = array_.pixels();
        const bool refractoryEnable = settings.refractoryPeriodEnable;
        const Stored refractoryTime = static_cast<Stored>(settings.refractoryPeriodTime);
        const uint64_t supportMin = static_cast<uint64_t>(std::max(settings.backgroundActivitySupportMin, 0));
        const uint64_t supportMax = static_cast<uint64_t>(std::max(settings.backgroundActivitySupportMax, 0));
        // Dropped events by filter, all and ON.
        uint64_t hotPixelDrops = 0;
        uint64_t hotPixelDropsOn = 0;
        uint64_t refractoryDrops = 0;
        uint64_t refractoryDropsOn = 0;
        uint64_t backgroundDrops = 0;
        uint64_t backgroundDropsOn = 0;

        PendingStores pending;
        KeptEvents output(kept, events.size());
        size_t next = 0;
        for (; next < events.size(); next++) {
            if (next + LOOKAHEAD < events.size()) {
                fetch<reach>(timestampsMap, events[next + LOOKAHEAD]);
            }
            const Event &event = events[next];
            if (!inside.contains(event) && !array_.admit(event)) {
                continue;
            }
            int64_t relative = difference(event.timestamp, base);
            if constexpr (narrow) {
                if (static_cast<uint64_t>(relative) - static_cast<uint64_t>(windowLow) > windowSpan) {
                    if (!rebase(event.timestamp, windowLow)) {
                        break;
                    }
                    base = timeBase_;
                    relative = difference(event.timestamp, base);
                }
            }
            const Stored time = static_cast<Stored>(relative);
            const size_t pixel = index(event);
            if (learningActive_) {
                learn(event, pixel, settings, report);
            }
            const bool polarity = event.polarity;
            const bool hot = ((hotPixelMap[pixel / 64] & hotMask) >> (pixel % 64) & 1U) != 0;
            const Stored stored = refractoryEnable ? timestampsMap[pixel] : 0;
            const bool refractory = refractoryEnable & within(stored, time, refractoryTime);
            bool background = false;
            if constexpr (reach > 0) {
                const uint32_t x = static_cast<uint32_t>(event.x) - reach;
                const uint32_t y = static_cast<uint32_t>(event.y) - reach;
                bool passes = false;
                if (x < interiorX && y < interiorY) {
                    if constexpr (narrow && reach == 2 && Neighbourhood<Stored, checkPolarity>::BY_VECTORS) {
                        passes =
                            pending.near(pixel, around.width)
                                ? around.passesTwoLevels(timestampsMap + pixel, time, polarity, supportMin, supportMax)
                                : around.passesTwoLevelsByVectors(timestampsMap + pixel, time, polarity, supportMin,
                                                                  supportMax);
                    } else if constexpr (reach == 1) {
                        passes = around.passes(timestampsMap + pixel, time, polarity, supportMin, supportMax);
                    } else {
                        passes = around.passesTwoLevels(timestampsMap + pixel, time, polarity, supportMin, supportMax);
                    }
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
            timestampsMap[recordAt] = encode(time, polarity);
            if constexpr (narrow && reach == 2) {
                pending.push(pixel);
            }
        }
        counters_.hotPixelFilteredOn += hotPixelDropsOn;
        counters_.hotPixelFilteredOff += hotPixelDrops - hotPixelDropsOn;
        counters_.refractoryPeriodFilteredOn += refractoryDropsOn;
        counters_.refractoryPeriodFilteredOff += refractoryDrops - refractoryDropsOn;
        counters_.backgroundActivityFilteredOn += backgroundDropsOn;
        counters_.backgroundActivityFilteredOff += backgroundDrops - backgroundDropsOn;
        return next;
    }

    // The map is larger than the closer caches and events of a noisy stream land anywhere on it: the loop asks for
    // what a later event will read while it judges the current one.
    // Always inlined: a function that only prefetches counts as one without effect, and the compiler drops its
    // calls.
    template <int reach, typename Stored>
    [[gnu::always_inline]] void fetch(const Stored *timestampsMap, const Event &later) const noexcept {
        // Addresses only: for an event outside the array they point anywhere, and a prefetch never faults.
        const intptr_t width = array_.sizeX();
        const uintptr_t centre =
            reinterpret_cast<uintptr_t>(timestampsMap) +
            static_cast<uintptr_t>(static_cast<intptr_t>(later.y) * width + later.x) * sizeof(Stored);
        for (int row = -reach; row <= reach; row++) {
            const uintptr_t middle = centre + static_cast<uintptr_t>(row * width) * sizeof(Stored);
            __builtin_prefetch(reinterpret_cast<const void *>(middle - reach * sizeof(Stored)));
            __builtin_prefetch(reinterpret_cast<const void *>(middle + reach * sizeof(Stored)));
        }
    }

    // The pixels of the last few events, whose stores to the map may still be on their way to the cache: a load of
    // four pixels that takes in one of them waits until the store has arrived, which holds up the events after it.
    // Near them the neighbourhood is read pixel by pixel, as each such load is served from the store itself.
    struct PendingStores {
        static constexpr size_t DEPTH = 2;
        // Far from every pixel at first.
        std::array<size_t, DEPTH> pixels{SIZE_MAX / 2, SIZE_MAX / 2};

        // Whether one of them lies between the first and the last element that passesTwoLevelsByVectors() reads
        // around `pixel` (so in its rows, or in the ends of the rows between).
        bool near(size_t pixel, size_t width) const noexcept {
            const size_t first = pixel - 2 * width - 2;
            const size_t span = 4 * width + 7;
            bool found = false;
            for (const size_t pending : pixels) {
                found |= pending - first <= span;
            }
            return found;
        }

        void push(size_t pixel) noexcept {
            for (size_t i = DEPTH - 1; i > 0; i--) {
                pixels[i] = pixels[i - 1];
            }
            pixels[0] = pixel;
        }
    };

    // The background activity test of an interior pixel, whose neighbours all lie within the array, by value.
    template <typename Stored, bool checkPolarity>
    struct Neighbourhood {
        size_t width;
        Stored time;

        // Whether a pixel's last recorded event lies less than `time` before `at`, with the polarity when checked.
        bool recent(Stored stored, Stored at, uint64_t polarity) const noexcept {
            const bool inTime = within(stored, at, time);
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
        Recent recentAround(const Stored *centre, Stored at, bool polarity) const noexcept {
            constexpr int reach = cells == OUTER ? 2 : 1;
            const uint64_t on = polarity ? 1 : 0;
            Recent found{0, 0};
            for (int dy = -reach; dy <= reach; dy++) {
                const Stored *row = centre + static_cast<ptrdiff_t>(dy) * static_cast<ptrdiff_t>(width);
                for (int dx = -reach; dx <= reach; dx++) {
                    const bool inner = dx >= -1 && dx <= 1 && dy >= -1 && dy <= 1;
                    const bool ring = inner && (dx != 0 || dy != 0);
                    if ((cells == OUTER && inner) || (cells == RING && !ring)) {
                        continue;
                    }
                    const uint64_t flag = recent(row[dx], at, on) ? 1 : 0;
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

        bool passes(const Stored *centre, Stored at, bool polarity, uint64_t supportMin,
                    uint64_t supportMax) const noexcept {
            return supported(recentAround<RING>(centre, at, polarity).count, supportMin, supportMax);
        }

        // The set bits of `mask` counted, without the population count instruction that not every x86-64 has.
        static uint64_t ones(uint64_t mask) noexcept {
            mask -= (mask >> 1) & 0x5555555555555555U;
            mask = (mask & 0x3333333333333333U) + ((mask >> 2) & 0x3333333333333333U);
            mask = (mask + (mask >> 4)) & 0x0F0F0F0F0F0F0F0FU;
            return (mask * 0x0101010101010101U) >> 56;
        }

#if defined(__SSE2__)
        static constexpr bool BY_VECTORS = sizeof(Stored) == sizeof(int32_t);

        // The two-level test on the narrow map by four pixels at a time and without a branch, the 5 x 5 square
        // around the event's pixel in one mask: whether the first level passes and whether a supporter has a recent
        // neighbour depend on the data alone, so branches on them would be mispredicted half the time.
        bool passesTwoLevelsByVectors(const int32_t *centre, int32_t at, bool polarity, uint64_t supportMin,
                                      uint64_t supportMax) const noexcept {
            // at - (stored >> 1) < time exactly when stored > 2 (at - time) + 1, with polarity in the last bit. A
            // negative time may push at - time past the newest time the map holds, where nothing is recent.
            const int64_t older = std::min(int64_t{at} - int64_t{time}, int64_t{NARROW_NEWEST});
            const __m128i bound = _mm_set1_epi32(static_cast<int32_t>(2 * older + 1));
            const __m128i wanted = _mm_set1_epi32(polarity ? 1 : 0);
            const __m128i one = _mm_set1_epi32(1);
            // Bit i for the pixel i to the right of `from`.
            const auto recentFrom = [&](const int32_t *from) {
                const __m128i stored = _mm_loadu_si128(reinterpret_cast<const __m128i *>(from));
                __m128i recent = _mm_cmpgt_epi32(stored, bound);
                if constexpr (checkPolarity) {
                    recent = _mm_and_si128(recent, _mm_cmpeq_epi32(_mm_and_si128(stored, one), wanted));
                }
                return static_cast<uint64_t>(_mm_movemask_ps(_mm_castsi128_ps(recent)));
            };
            uint64_t mask = 0;
            for (int dy = -2; dy <= 2; dy++) {
                const int32_t *row = centre + static_cast<ptrdiff_t>(dy) * static_cast<ptrdiff_t>(width) - 2;
                mask |= ((recentFrom(row) | (recentFrom(row + 4) << 4)) & 0x1FU) << (8 * (dy + 2));
            }
            const uint64_t supporters = mask & RING_BITS;
            // Both halves are computed, without a branch on the pixels' data.
            return (static_cast<unsigned>(supported(ones(supporters), supportMin, supportMax)) &
                    static_cast<unsigned>((supporters & withRecentNeighbour(mask)) != 0)) != 0;
        }
#else
        static constexpr bool BY_VECTORS = false;
#endif

        // Two levels: a supporter must itself have a recent neighbour, this pixel's previous event included. The
        // outer pixels are read only when the first level passes and no supporter has a recent neighbour within
        // the ring or at the centre.
        bool passesTwoLevels(const Stored *centre, Stored at, bool polarity, uint64_t supportMin,
                             uint64_t supportMax) const noexcept {
            const Recent inner = recentAround<RING_AND_CENTRE>(centre, at, polarity);
            if (!supported(inner.count, supportMin, supportMax)) {
                return false;
            }
            const uint64_t supporters = inner.mask & RING_BITS;
            if ((supporters & withRecentNeighbour(inner.mask)) != 0) {
                return true;
            }
            return (supporters & withRecentNeighbour(recentAround<OUTER>(centre, at, polarity).mask)) != 0;
        }
    };

    size_t index(const Event &event) const noexcept {
        return static_cast<size_t>(event.y) * static_cast<size_t>(array_.sizeX()) + static_cast<size_t>(event.x);
    }

    // Wraps instead of overflowing for timestamps far apart.
    static int64_t difference(int64_t later, int64_t earlier) noexcept {
        return static_cast<int64_t>(static_cast<uint64_t>(later) - static_cast<uint64_t>(earlier));
    }

    static void count(const Event &event, uint64_t &on, uint64_t &off) noexcept {
        ++(event.polarity ? on : off);
    }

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
    std::vector<int32_t> timestampsMap_;
    // Relative to which the narrow map holds its times.
    int64_t timeBase_{0};
    // The marked pixels' times while the narrow map is in use, every pixel's after it.
    std::vector<int64_t> wideTimestamps_;
    bool wide_{false};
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
