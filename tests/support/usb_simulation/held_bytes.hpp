#pragma once

// What the data endpoints of the simulated cameras share: the bytes a camera made and has not handed over yet, taken
// from the front one bulk buffer at a time, and the pace that keeps device time from running ahead of the wall clock
// (device time is counted in steps of data making, never read off a clock).

#include "simulated_bus.hpp"

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <span>
#include <vector>

namespace ek::test::usb {

class EK_USB_SIMULATION_EXPORT HeldBytes {
public:
    [[nodiscard]] size_t size() const noexcept { return bytes_.size() - taken_; }

    // Little-endian words at the back.
    template <typename Word>
    void append(const std::span<const Word> words) {
        const size_t at = bytes_.size();
        bytes_.resize(at + (sizeof(Word) * words.size()));
        for (size_t i = 0; i < words.size(); ++i) {
            for (size_t b = 0; b < sizeof(Word); ++b) {
                bytes_[at + (sizeof(Word) * i) + b] = static_cast<uint8_t>(words[i] >> (8 * b));
            }
        }
    }

    void clear() noexcept {
        bytes_.clear();
        taken_ = 0;
    }

    // Up to `limit` bytes from the front into `buffer`; returns how many.
    size_t take(const std::span<uint8_t> buffer, const size_t limit) {
        const size_t length = std::min({limit, buffer.size(), size()});
        std::copy_n(bytes_.begin() + static_cast<std::ptrdiff_t>(taken_), length, buffer.begin());
        taken_ += length;
        if (taken_ == bytes_.size()) {
            clear();
        } else if (taken_ > bytes_.size() / 2) {
            bytes_.erase(bytes_.begin(), bytes_.begin() + static_cast<std::ptrdiff_t>(taken_));
            taken_ = 0;
        }
        return length;
    }

private:
    std::vector<uint8_t> bytes_;
    size_t taken_ = 0;
};

// Device time may run at most `timesWallClock` times as fast as the wall clock from its first use on (0: no limit),
// or from its last restart.
class EK_USB_SIMULATION_EXPORT WallClockPace {
public:
    explicit WallClockPace(const double timesWallClock) : pace_(timesWallClock) {}

    void set(const double timesWallClock) noexcept { pace_ = timesWallClock; }

    // The device microseconds allowed now, plus `slack`.
    int64_t limit(const int64_t slack) {
        if (pace_ <= 0) {
            return std::numeric_limits<int64_t>::max();
        }
        const Clock::time_point wall = Clock::now();
        if (!start_) {
            start_ = wall;
        }
        const auto elapsed = std::chrono::duration_cast<std::chrono::microseconds>(wall - *start_).count();
        return base_ + static_cast<int64_t>(static_cast<double>(elapsed) * pace_) + slack;
    }

    // Counts again from now, at `deviceTime` (the device microseconds made so far): a camera whose time restarts after
    // an idle spell must not make up for the wall time it spent idle in a burst of device time.
    void restart(const int64_t deviceTime) {
        start_ = Clock::now();
        base_ = deviceTime;
    }

private:
    double pace_;
    std::optional<Clock::time_point> start_;
    int64_t base_ = 0;
};

} // namespace ek::test::usb
