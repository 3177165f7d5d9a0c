#pragma once

// `ek::PlaybackPacer`: decides when playback has fallen behind the delay asked for between its windows. A window
// keeps up when everything between the end of the pacing after the window before it and the end of its own work took
// less than the delay: what the module and the runtime do between two windows holds playback up as much as the
// window's work does, so a window whose work alone is quick has not caught up while that time is longer than the
// delay. The first window after a start or a move of the position does work the later ones share (the first reads of
// the file, the first output packets), and one slow window among quick ones is a hold-up, not a lag: only a run of
// slow windows after the first one counts, reported once until a window keeps up again.

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <optional>

namespace ek {

class PlaybackPacer {
public:
    using Clock = std::chrono::steady_clock;

    // Consecutive slow windows, the first of a run left aside, that make playback count as falling behind.
    static constexpr int SLOW_WINDOWS_REPORTED = 3;

    // Notes a window whose work began at `start` and ended at `end`, with `delay` (µs) asked for between windows;
    // `continues` says that it follows the window before it. True when playback is to be reported as falling behind.
    bool windowTook(const Clock::time_point start, const Clock::time_point end, const int64_t delay,
                    const bool continues) noexcept {
        const Clock::time_point since = (continues && lastPaced) ? std::min(*lastPaced, start) : start;
        const int64_t elapsed = std::chrono::duration_cast<std::chrono::microseconds>(end - since).count();
        return windowTook(elapsed, delay, continues);
    }

    // The pacing after a window ended at `now` (its wait, if it had one, is over): the next window's time runs from
    // here.
    void paced(const Clock::time_point now) noexcept { lastPaced = now; }

private:
    bool windowTook(const int64_t elapsed, const int64_t delay, const bool continues) noexcept {
        if (elapsed < delay) {
            slowWindows = 0;
            reported = false;
            return false;
        }
        // With no delay asked for (play as fast as possible) there is nothing to keep up with.
        if (delay <= 0 || !continues) {
            slowWindows = 0;
            return false;
        }
        slowWindows++;
        if (slowWindows < SLOW_WINDOWS_REPORTED || reported) {
            return false;
        }
        reported = true;
        return true;
    }

    int slowWindows{0};
    bool reported{false};
    std::optional<Clock::time_point> lastPaced;
};

} // namespace ek
