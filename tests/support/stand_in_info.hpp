#pragma once

// Test support for modules fed by a stand-in producer: the information a camera's output gives its consumers.

#include "ek-sdk/config.hpp"

#include <cstdint>
#include <string>

namespace ek::test {

// Declares data of sizeX x sizeY from `source` on a stand-in's information node (ModuleHarness::connectInput).
inline void describeStandIn(const Config::Node &info, const int32_t sizeX, const int32_t sizeY,
                            const std::string &source) {
    info.create<Config::INT>("sizeX", sizeX, {sizeX, sizeX}, Config::READ_ONLY | Config::NO_EXPORT, "Width.");
    info.create<Config::INT>("sizeY", sizeY, {sizeY, sizeY}, Config::READ_ONLY | Config::NO_EXPORT, "Height.");
    info.create<Config::STRING>("source", source, {0, 8192}, Config::READ_ONLY | Config::NO_EXPORT, "Origin.");
}

} // namespace ek::test
