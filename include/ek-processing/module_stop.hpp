#pragma once

// Whether a module is asked to stop, for work of its own that waits on something else (a file parsed in a process of
// its own) and is to end at once when the module's `running` turns false, instead of delaying the stop until it is
// done.

#include "ek-sdk/config.hpp"

#include <functional>

namespace ek {

// True once the module of `moduleNode` is asked to stop: by a client, by the module itself or by the runtime.
inline std::function<bool()> moduleStopAsked(const Config::Node moduleNode) {
    return [moduleNode] { return !moduleNode.get<Config::BOOL>("running"); };
}

} // namespace ek
