/*
 * Turns a module's cycle times and input rates into running figures and writes them to the
 * configuration tree at a limited pace. A measurement enters through finish or addElements,
 * becomes one sample in addAndPublish, updates the ring and the running sums in add, and reaches
 * the node through publish when the limiter agrees. Mean and variance are worked out from the sums
 * on demand and cover the newest 500 samples, while min, max and count run over the object's whole
 * life.
 */
#include "statistics.hpp"

#include <fmt/format.h>

#include <limits>

#include <time.h>

namespace ek::statistics {

template <typename T>
Stats<T>::Stats(const Config::Node &owner, const std::string_view name)
    : min(std::numeric_limits<T>::max()), max(std::numeric_limits<T>::lowest()),
      nodeName(name.ends_with('/') ? std::string(name) : fmt::format("{:s}/", name)),
      node(owner.getRelativeNode(nodeName)) {
    init();
}

template <typename T>
void Stats<T>::init() {
    // 500 zeros leave one of the ring's 501 places free, so the first real sample fills it and
    // drops the first zero from the sums.
    for (uint32_t i = 0; i < warmUpSamples; i++) {
        add(0);
    }
    current = 0;

    const auto create = [this](const std::string &key, const std::string &description) {
        node.create<Config::FLOAT>(key, 0.0F, {0.0F, std::numeric_limits<float>::max()},
                                   Config::READ_ONLY | Config::NO_EXPORT, description);
    };
    create("current", "Current value");
    create("mean", "Mean");
    create("var", "Variance");
    create("min", "Min");
    create("max", "Max");
    create("count", "Count");
}

template <typename T>
void Stats<T>::add(const T value) noexcept {
    current = value;

    // The push must come before the look at the front: on a full ring it overwrites the oldest
    // sample, and the new front is the one to subtract.
    samples.push_back(value);
    const double sample = value;
    if (samples.full()) {
        // The ring's oldest sample is the one that has just left the window.
        const double left = samples.front();
        sum += sample - left;
        sumSquares += sample * sample - left * left;
    } else {
        sum += sample;
        sumSquares += sample * sample;
    }

    min = std::min(min, value);
    max = std::max(max, value);
    count++;
}

template <typename T>
std::size_t Stats<T>::windowSize() const noexcept {
    return samples.full() ? samples.size() - 1 : samples.size();
}

template <typename T>
T Stats<T>::getMean() const noexcept {
    const std::size_t n = windowSize();
    return (n == 0) ? T{0} : static_cast<T>(sum / static_cast<double>(n));
}

template <typename T>
T Stats<T>::getVariance() const noexcept {
    const std::size_t n = windowSize();
    if (n <= 1) {
        return 0;
    }
    const double size = static_cast<double>(n);
    const double mean = sum / size;
    // One sample of 10 among 499 zeros gives sum 10 and sumSquares 100, so (0.2 - 0.0004) * 500 /
    // 499 = 0.2.
    const double variance = (sumSquares / size - mean * mean) * size / (size - 1.0);
    // Rounding of the running sums can leave a tiny negative where the true value is 0 (a
    // window of equal samples); the attribute's range would refuse it and freeze the figure.
    return static_cast<T>(std::max(variance, 0.0));
}

template <typename T>
void Stats<T>::addAndPublish(const T value) noexcept {
    add(value);
    if (publishLimiter.take()) {
        publish();
    }
}

template <typename T>
void Stats<T>::publish() noexcept {
    // Each attribute has its own try, so a write that throws does not stop the ones after it.
    const auto update = [this](const std::string &key, const float value) {
        try {
            node.updateReadOnly<Config::FLOAT>(key, value);
        } catch (...) {
            // A fatal report of the tree arrives as an exception from the runtime's error-log
            // callback; statistics are not worth ending the module's thread for.
        }
    };
    update("current", static_cast<float>(current));
    update("mean", static_cast<float>(getMean()));
    update("var", static_cast<float>(getVariance()));
    update("min", static_cast<float>(min));
    update("max", static_cast<float>(max));
    update("count", static_cast<float>(count));
}

template class Stats<float>;

int64_t coarseNanoseconds() noexcept {
    timespec now{};
    ::clock_gettime(CLOCK_MONOTONIC_COARSE, &now);
    // Widened before multiplying, so that a 32-bit time_t cannot overflow.
    return static_cast<int64_t>(now.tv_sec) * 1'000'000'000 + now.tv_nsec;
}

CycleTime::CycleTime(const Config::Node &owner) : Stats<float>(owner, "cycleTime") {}

void CycleTime::finish() noexcept {
    // Needs start() first in each cycle; otherwise the time runs from the previous start or from
    // construction.
    const auto elapsed = std::chrono::steady_clock::now() - cycleStart;
    addAndPublish(static_cast<float>(std::chrono::duration_cast<std::chrono::microseconds>(elapsed).count()));
}

Throughput::Throughput(const Config::Node &owner) : Stats<float>(owner, "throughput") {}

int64_t Throughput::steadyNanoseconds() noexcept {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

void Throughput::addElements(const int64_t elements, const int64_t now) noexcept {
    // The window length is in microseconds, the clock in nanoseconds: 10000 stands for 10 ms.
    if (now < throughputWindowStart + throughputWindowUs * 1000) {
        throughputElements += elements;
        return;
    }
    // At least 1 µs even for a zero-length window, so the rate stays finite.
    const int64_t windowUs = std::max<int64_t>((now - throughputWindowStart) / 1000, 1);
    // 500 elements counted, and a packet arriving 12.5 ms after the start: 500 * 1000000 / 12500 =
    // 40000 per second. An idle stretch lengthens the window and so lowers the rate.
    addAndPublish(static_cast<float>(throughputElements) * 1000000.0F / static_cast<float>(windowUs));
    throughputWindowStart = now;
    throughputElements = elements;
}

} // namespace ek::statistics
