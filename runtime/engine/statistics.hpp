#pragma once

// Sliding-window statistics of one measured quantity of a module (the duration of its run
// cycles, the throughput of an input), published as six read-only FLOAT attributes of a node
// of their own, at most once per 300 ms. All updates of one object come from one thread, the
// module's own, so it has no lock.

#include "ek-sdk/config.hpp"
#include "ek-sdk/rate_limiter.hpp"

#include <boost/circular_buffer.hpp>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace ek {

namespace statistics {

// Nanoseconds of the coarse monotonic clock, at the resolution of the scheduler tick (1 to 10 ms). Reading it costs
// a few nanoseconds where the precise clock can cost a system call (on some virtual machines): the clock of the
// limiters that grant a statistic a few writes per second, so that deciding costs less than the write it saves.
int64_t coarseNanoseconds() noexcept;

// Window over the newest WINDOW samples; the ring holds one more, the sample that has just
// left the window, so that the running sums can drop it.
template <typename T>
class Stats {
public:
    static constexpr std::size_t WINDOW = 500;

    // Creates (or finds) the node `name` below `owner` ('/' appended when missing) with its
    // attributes, and fills the window with zero samples. Throws std::out_of_range
    // "Invalid relative node path." for a name that cannot name a node.
    Stats(const Config::Node &owner, std::string_view name);

    virtual ~Stats() = default;

    Stats(const Stats &) = default;
    Stats(Stats &&) = default;
    Stats &operator=(const Stats &) = default;
    Stats &operator=(Stats &&) = default;

    // Adds one sample: constant time, no allocation.
    void add(T value) noexcept;

    // add, then publish when the limiter grants it.
    void addAndPublish(T value) noexcept;

    // Writes the six attributes; a write the tree refuses is skipped. Never throws.
    void publish() noexcept;

    // The limiter of publish(), for callers that add and publish separately.
    RateLimiter &limiter() noexcept { return publishLimiter; }

    T getCurrent() const noexcept { return current; }
    T getMin() const noexcept { return min; }
    T getMax() const noexcept { return max; }
    uint64_t getCount() const noexcept { return count; }
    // Over the window; 0 while it is empty.
    T getMean() const noexcept;
    // Unbiased sample variance over the window; 0 for fewer than two samples, never negative.
    T getVariance() const noexcept;

    Config::Node getNode() const noexcept { return node; }

private:
    // Adds the warm-up samples and creates the six attributes.
    void init();

    // Samples in the window: the ring less its oldest sample once it is full.
    std::size_t windowSize() const noexcept;

    boost::circular_buffer<T> samples{WINDOW + 1};
    // Running sums in double: float sums updated by subtract-and-add drift over millions of
    // samples until the variance turns negative.
    double sum = 0.0;
    double sumSquares = 0.0;
    T min;
    T max;
    uint64_t count = 0;
    T current = 0;
    uint32_t warmUpSamples = WINDOW;
    RateLimiter publishLimiter{1.0F / 300.0F, 1.0F, &coarseNanoseconds};
    std::string nodeName;
    Config::Node node;
};

extern template class Stats<float>;

// Durations of a module's run cycles in microseconds, under "cycleTime".
class CycleTime : public Stats<float> {
public:
    explicit CycleTime(const Config::Node &owner);

    // Marks the start of a run cycle.
    void start() noexcept { cycleStart = std::chrono::steady_clock::now(); }

    // Adds the time since start() in whole microseconds and publishes when the limiter grants.
    void finish() noexcept;

    std::chrono::steady_clock::time_point cycleStart = std::chrono::steady_clock::now();
};

// Elements per second arriving on an input, under "throughput", measured over windows of at
// least `throughputWindowUs`.
class Throughput : public Stats<float> {
public:
    explicit Throughput(const Config::Node &owner);

    // Counts the elements of one packet taken at `now` (steady clock, ns). The first packet
    // after the window's end closes it: the rate of the elements counted before it becomes a
    // sample (published when the limiter grants), and the packet opens the next window.
    void addElements(int64_t elements, int64_t now) noexcept;

    // Steady-clock nanoseconds now, the time base of the window.
    static int64_t steadyNanoseconds() noexcept;

    int64_t throughputWindowStart = steadyNanoseconds();
    int64_t throughputElements = 0;
    int64_t throughputWindowUs = 10000;
};

} // namespace statistics
} // namespace ek
