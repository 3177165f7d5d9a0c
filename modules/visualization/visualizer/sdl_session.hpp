#pragma once

// The process's one way into SDL. SDL's video subsystem and event queue are process-wide and not thread-safe,
// while every frame window runs on its own module thread: so every SDL call of every window is made under one
// lock, and the event queue is emptied in one place, which hands each window the close requests meant for it.
//
// Lock order: the session's lock only; nothing is logged while it is held.

#include "ek-sdk/mutex.hpp"

#include <SDL.h>

#include <cstdint>
#include <unordered_map>

namespace ek {

class SdlSession {
public:
    // Held around every SDL call (`ek::MutexLock guard(ek::SdlSession::mutex);`); the functions below need it.
    static ek::Mutex mutex;

    // Brings up the video subsystem (counted by SDL, so every successful call is paired with quitVideo; the last
    // quitVideo of the process shuts SDL down).
    // SDL installs no signal handlers: the host program owns SIGINT and SIGTERM.
    static bool initVideo() EK_REQUIRES(mutex);
    static void quitVideo() EK_REQUIRES(mutex);
    // Whether the video driver in use can show windows to someone. A driver named in SDL_VIDEODRIVER counts as
    // chosen on purpose (tests draw into memory that way); one that SDL fell back to must be able to display.
    static bool videoShowsWindows() EK_REQUIRES(mutex);

    // Close requests for the window are kept from now on until forgetWindow.
    static void watchWindow(uint32_t windowId) EK_REQUIRES(mutex);
    static void forgetWindow(uint32_t windowId) EK_REQUIRES(mutex);

    // Empties SDL's event queue, routing what it finds, and tells whether the window has been asked to close:
    // its own close event or SDL_QUIT, which concerns every window. Events of a window that still exists but
    // is watched by no one are put back for their owner; the rest are of no use to a frame window.
    static bool pumpCloseRequested(uint32_t windowId) EK_REQUIRES(mutex);

private:
    // Watched window id -> close requested.
    static std::unordered_map<uint32_t, bool> closeRequests_ EK_GUARDED_BY(mutex);
};

} // namespace ek
