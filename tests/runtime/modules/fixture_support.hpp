#pragma once

// Shared by the test-only module libraries: tests copy one library under several file names
// and steer each copy through environment variables keyed by the copy's file stem.

#include <dlfcn.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

#define EK_FIXTURE_EXPORT extern "C" __attribute__((visibility("default")))

namespace ek::fixture {

// The stem of the file this library was loaded from.
inline std::string ownStem() {
    static const int anchor = 0;
    Dl_info info{};
    if (dladdr(&anchor, &info) == 0 || info.dli_fname == nullptr) {
        return {};
    }
    return std::filesystem::path(info.dli_fname).stem().string();
}

// The variable "<prefix>_<stem>", if set.
inline std::optional<std::string> steering(const char *prefix) {
    const char *value = std::getenv((std::string(prefix) + "_" + ownStem()).c_str());
    return (value == nullptr) ? std::nullopt : std::optional<std::string>(value);
}

// Leaves "EK_FIXTURE_LOADED_<stem>" set in the environment: a scan must never load a library that is no module,
// since loading alone runs code like this.
#define EK_FIXTURE_MARK_LOADED                                                                                         \
    __attribute__((constructor)) static void ekFixtureMarkLoaded() {                                                   \
        ::setenv(("EK_FIXTURE_LOADED_" + ek::fixture::ownStem()).c_str(), "1", 1);                                     \
    }

} // namespace ek::fixture
