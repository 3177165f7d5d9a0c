// Every kind of frame a recording can carry through the frame window (on SDL's dummy video driver): each is shown or
// skipped saying so once, and the window goes on; stopped with large frames queued, it shows the one in hand alone.

#include "frame_kinds.hpp"

#include <gtest/gtest.h>

#include <cstdlib>

namespace {

TEST(VisualizerFrameKindsTest, EveryKindIsShownOrSkippedAndTheWindowGoesOn) {
    ::setenv("SDL_VIDEODRIVER", "dummy", 1);
    ::setenv("SDL_RENDER_DRIVER", "software", 1);
    ek::test::expectEveryFrameKindTaken({"frame window", EK_VISUALIZER_MODULE, "frames"});
}

TEST(VisualizerFrameKindsTest, StopEndsWithTheFrameInHand) {
    ::setenv("SDL_VIDEODRIVER", "dummy", 1);
    ::setenv("SDL_RENDER_DRIVER", "software", 1);
    ek::test::expectStopDropsQueuedFrames({"frame window", EK_VISUALIZER_MODULE, "frames"});
}

} // namespace
