#pragma once
// The sensor's two hardware sequencers step through tables of status words, each word holding the levels of their
// control signals and how many clock cycles those levels hold: the global sequencer (5 signals, up to 20 words from
// register 31, main clock) and the readout sequencer (11 signals, up to 128 words from register 51, PBCU clock).
// Callers describe the waveform in time; the tables are computed for the clock in question.

#include <orlith_control/digital_access.hpp>
#include <orlith_control/frequency.hpp>
#include <orlith_control/register_images.hpp>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <stdexcept>
#include <vector>

namespace orlith_control {

// One signal: active from `start` for `duration`; a negative duration is the interval that ends at `start`, a zero
// duration keeps the signal idle (the inverse of its active level) throughout.
struct SignalTiming {
    std::chrono::nanoseconds start;
    std::chrono::nanoseconds duration;
    bool activeLevel;
};

struct ReadoutSequencerConfig {
    std::array<SignalTiming, 11> signals;
    std::chrono::nanoseconds leadTime;
    std::chrono::nanoseconds tailTime;
};

struct GlobalSequencerConfig {
    std::array<SignalTiming, 5> signals;
    std::chrono::nanoseconds leadTime;
    std::chrono::nanoseconds tailTime;
};

namespace detail {

template <std::size_t signalCount>
using Levels = std::array<bool, signalCount>;

// Clock cycles of a span (never negative), rounded to the nearest count with halves going up. Counted in integers:
// in floating point a half such as 60 ns at 25 MHz comes out just below 1.5 and would round down. A count too large
// for any register field stays too large.
inline uint32_t cycles(std::chrono::nanoseconds span, Frequency clock) {
    constexpr uint64_t nanosecondsPerSecond = 1000000000;
    constexpr uint64_t saturated = std::numeric_limits<uint32_t>::max();
    const auto nanoseconds = static_cast<uint64_t>(span.count());
    const auto hertz = static_cast<uint64_t>(clock.hertz());
    const uint64_t seconds = nanoseconds / nanosecondsPerSecond;
    if (seconds > saturated / hertz) {
        return saturated;
    }
    const uint64_t count = seconds * hertz + ((nanoseconds % nanosecondsPerSecond) * hertz + nanosecondsPerSecond / 2) /
                                                 nanosecondsPerSecond;
    return static_cast<uint32_t>(std::min(count, saturated));
}

template <std::size_t signalCount>
Levels<signalCount> idleLevels(const std::array<SignalTiming, signalCount> &signals) {
    Levels<signalCount> levels{};
    for (std::size_t k = 0; k < signalCount; ++k) {
        levels[k] = !signals[k].activeLevel;
    }
    return levels;
}

// Calls emit(levels, span) for every pair of consecutive edge times, the levels holding from the first of the two.
template <std::size_t signalCount, typename Emit>
void walkEdges(std::array<SignalTiming, signalCount> signals, Emit &&emit) {
    for (SignalTiming &signal : signals) {
        if (signal.duration.count() < 0) {
            signal.start += signal.duration;
            signal.duration = -signal.duration;
        }
    }
    auto earliest = signals[0].start;
    for (const SignalTiming &signal : signals) {
        earliest = std::min(earliest, signal.start);
    }
    std::map<std::chrono::nanoseconds, std::array<std::optional<bool>, signalCount>> edges;
    for (std::size_t k = 0; k < signalCount; ++k) {
        const SignalTiming &signal = signals[k];
        edges[std::chrono::nanoseconds(0)][k] = !signal.activeLevel;
        if (signal.duration.count() != 0) {
            const auto start = signal.start - earliest;
            edges[start][k] = signal.activeLevel;
            edges[start + signal.duration][k] = !signal.activeLevel;
        }
    }
    Levels<signalCount> current{};
    for (auto entry = edges.begin(); entry != edges.end(); ++entry) {
        for (std::size_t k = 0; k < signalCount; ++k) {
            if (entry->second[k]) {
                current[k] = *entry->second[k];
            }
        }
        if (const auto next = std::next(entry); next != edges.end()) {
            emit(current, next->first - entry->first);
        }
    }
}

inline std::chrono::nanoseconds magnitude(std::chrono::nanoseconds span) {
    return span.count() < 0 ? -span : span;
}

// Signals 0 and 1 at bits 0 and 1, signal 2 at bit 2 (first half) or 3 (second half), signal k >= 3 at bit k + 1.
inline uint32_t readoutWord(const Levels<11> &levels, std::chrono::nanoseconds span, Frequency clock, bool secondHalf) {
    uint32_t flags = (levels[0] ? 1u : 0) | (levels[1] ? 2u : 0) | (levels[2] ? (secondHalf ? 8u : 4u) : 0);
    for (std::size_t k = 3; k < 11; ++k) {
        flags |= levels[k] ? 1u << (k + 1) : 0;
    }
    READOUT_STATUS0 word;
    word.duration = cycles(span, clock);
    word.flags = flags;
    return word.value;
}

// Signal k at bit k.
inline uint32_t globalWord(const Levels<5> &levels, std::chrono::nanoseconds span, Frequency clock) {
    uint32_t flags = 0;
    for (std::size_t k = 0; k < 5; ++k) {
        flags |= levels[k] ? 1u << k : 0;
    }
    GLOBAL_STATUS0 word;
    word.duration = cycles(span, clock);
    word.flags = flags;
    return word.value;
}

// The first half of the table, then the second; both the same length.
inline std::vector<uint32_t> calculateReadoutStatuses(const ReadoutSequencerConfig &config, Frequency pbcuClock) {
    std::vector<uint32_t> first;
    std::vector<uint32_t> second;
    const auto add = [&](const Levels<11> &levels, std::chrono::nanoseconds span) {
        first.push_back(readoutWord(levels, span, pbcuClock, false));
        second.push_back(readoutWord(levels, span, pbcuClock, true));
    };
    const auto idle = idleLevels(config.signals);
    if (config.leadTime.count() != 0) {
        add(idle, magnitude(config.leadTime));
    }
    walkEdges(config.signals, add);
    add(idle, magnitude(config.tailTime));
    first.insert(first.end(), second.begin(), second.end());
    return first;
}

inline std::vector<uint32_t> calculateGlobalStatuses(const GlobalSequencerConfig &config, Frequency mainClock) {
    std::vector<uint32_t> words;
    const auto add = [&](const Levels<5> &levels, std::chrono::nanoseconds span) {
        words.push_back(globalWord(levels, span, mainClock));
    };
    const auto idle = idleLevels(config.signals);
    if (config.leadTime.count() > 0) {
        add(idle, config.leadTime);
    }
    walkEdges(config.signals, add);
    add(idle, magnitude(config.tailTime));
    return words;
}

// A table shorter than its registers ends with a word 0; the whole table goes out in one write.
template <typename Table>
void writeStatusTable(DigitalAccess &access, std::vector<uint32_t> words, const char *tooLong) {
    if (words.size() > Table::tableSize) {
        throw std::invalid_argument(tooLong);
    }
    if (words.size() < Table::tableSize) {
        words.push_back(0);
    }
    access.writeRegister(Table::index, words);
}

} // namespace detail

class Sequencer {
public:
    explicit Sequencer(DigitalAccess *access) : access_(access) {}

    void setMainClock(Frequency clock) { mainClock_ = clock; }
    void setPbcuClock(Frequency clock) { pbcuClock_ = clock; }
    const std::optional<Frequency> &mainClock() const { return mainClock_; }
    const std::optional<Frequency> &pbcuClock() const { return pbcuClock_; }

    void setReadoutConfig(const ReadoutSequencerConfig &config) {
        if (!pbcuClock_) {
            throw std::runtime_error("PBCU clock frequency is not set");
        }
        detail::writeStatusTable<READOUT_STATUS0>(*access_, detail::calculateReadoutStatuses(config, *pbcuClock_),
                                                  "Readout sequencer config produces too many status entries");
    }

    void setGlobalConfig(const GlobalSequencerConfig &config) {
        if (!mainClock_) {
            throw std::runtime_error("Main clock frequency is not set");
        }
        detail::writeStatusTable<GLOBAL_STATUS0>(*access_, detail::calculateGlobalStatuses(config, *mainClock_),
                                                 "Global sequencer config produces too many status entries");
    }

private:
    DigitalAccess *access_;
    std::optional<Frequency> mainClock_;
    std::optional<Frequency> pbcuClock_;
};

} // namespace orlith_control
