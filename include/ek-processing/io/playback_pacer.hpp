#pragma once

// `ek::PlaybackPacer`: decides when playback has fallen behind the delay asked for between its windows. The first
// window after a start or a move of the position does work the later ones share (the first reads of the file, the
// first output packets), and one slow window among quick ones is a hold-up, not a lag: only a run of slow windows
// after the first one counts, reported once until a window keeps up again.

#include <cstdint>

namespace ek {

class PlaybackPacer {
public:
    // Consecutive slow windows, the first of a run left aside, that make playback count as falling behind.
    static constexpr int SLOW_WINDOWS_REPORTED = 3;

    // Notes a window whose work took `elapsed` of the `delay` asked for (µs); `continues` says that it follows the
    // window before it. True when playback is to be reported as falling behind.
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

private:
    int slowWindows{0};
    bool reported{false};
};

} // namespace ek
