/*
 * Sorts SDL's process-wide event queue into one close flag per watched window. Whichever window
 * pumps first drains the queue for all of them: a close event for another watched window is noted
 * in the shared map and found when that window pumps next. Video has to be up and the window
 * watched before its pump can report anything.
 */
#include "sdl_session.hpp"

#include <optional>
#include <string_view>
#include <vector>

namespace ek {

namespace {

// The window an event belongs to, for the events that name one.
std::optional<uint32_t> windowOf(const SDL_Event &event) {
    switch (event.type) {
    case SDL_WINDOWEVENT:
        return event.window.windowID;
    case SDL_KEYDOWN:
    case SDL_KEYUP:
        return event.key.windowID;
    case SDL_TEXTEDITING:
        return event.edit.windowID;
    case SDL_TEXTINPUT:
        return event.text.windowID;
    case SDL_MOUSEMOTION:
        return event.motion.windowID;
    case SDL_MOUSEBUTTONDOWN:
    case SDL_MOUSEBUTTONUP:
        return event.button.windowID;
    case SDL_MOUSEWHEEL:
        return event.wheel.windowID;
    case SDL_DROPFILE:
    case SDL_DROPTEXT:
    case SDL_DROPBEGIN:
    case SDL_DROPCOMPLETE:
        return event.drop.windowID;
    default:
        return std::nullopt;
    }
}

} // namespace

ek::Mutex SdlSession::mutex;
std::unordered_map<uint32_t, bool> SdlSession::closeRequests_;

bool SdlSession::initVideo() {
    // Set before the init call because SDL reads the hint when its event subsystem starts, and on
    // every call because SDL_Quit clears hints.
    SDL_SetHint(SDL_HINT_NO_SIGNAL_HANDLERS, "1");
    return SDL_InitSubSystem(SDL_INIT_VIDEO) >= 0;
}

void SdlSession::quitVideo() {
    SDL_QuitSubSystem(SDL_INIT_VIDEO);
    // Once no part of SDL is in use any more, its own leftovers (hints, its D-Bus connection) go as well.
    if (SDL_WasInit(SDL_INIT_EVERYTHING) == 0) {
        SDL_Quit();
    }
}

bool SdlSession::videoShowsWindows() {
    const char *chosen = SDL_GetHint(SDL_HINT_VIDEODRIVER);
    // An empty value counts as no choice, so the driver is then judged by its name below.
    if (chosen != nullptr && *chosen != '\0') {
        return true;
    }
    const char *driver = SDL_GetCurrentVideoDriver();
    if (driver == nullptr) {
        return false;
    }
    for (const std::string_view memoryOnly : {"offscreen", "dummy", "evdev"}) {
        // Compares the text, not the pointers; the null check above keeps this valid.
        if (memoryOnly == driver) {
            return false;
        }
    }
    return true;
}

void SdlSession::watchWindow(uint32_t windowId) {
    closeRequests_[windowId] = false;
}

void SdlSession::forgetWindow(uint32_t windowId) {
    closeRequests_.erase(windowId);
}

bool SdlSession::pumpCloseRequested(uint32_t windowId) {
    std::vector<SDL_Event> foreign;
    SDL_Event event;
    while (SDL_PollEvent(&event) != 0) {
        if (event.type == SDL_QUIT) {
            // The quit event is consumed here, so windows that pump later learn of it only through
            // their flags.
            for (auto &[id, requested] : closeRequests_) {
                requested = true;
            }
            continue;
        }
        const std::optional<uint32_t> owner = windowOf(event);
        if (!owner) {
            continue;
        }
        // Events of watched windows other than close requests are dropped here.
        const auto watched = closeRequests_.find(*owner);
        if (watched != closeRequests_.end()) {
            if (event.type == SDL_WINDOWEVENT && event.window.event == SDL_WINDOWEVENT_CLOSE) {
                watched->second = true;
            }
        } else if (SDL_GetWindowFromID(*owner) != nullptr) {
            // An event whose window is already destroyed fails the lookup and is dropped; put
            // back, it would circulate in the queue.
            foreign.push_back(event);
        }
    }
    // Put back only after the loop, which would otherwise read them again.
    for (SDL_Event &kept : foreign) {
        SDL_PushEvent(&kept);
    }

    const auto own = closeRequests_.find(windowId);
    // Reading does not clear the flag: it stays set until the window is forgotten or watched anew.
    // An unwatched id gives false.
    return own != closeRequests_.end() && own->second;
}

} // namespace ek
