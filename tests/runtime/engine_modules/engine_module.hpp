#pragma once

// Small helpers of the test-only module libraries, which are written directly against the flat module
// interface.

#include "engine_probe.hpp"

#include "ek-sdk/config_node.h"
#include "ek-sdk/module.h"

#include <chrono>
#include <thread>

#define EK_ENGINE_MODULE_EXPORT extern "C" __attribute__((visibility("default")))

namespace ek::test::engine {

inline Probe &probeOf(ekModuleData moduleData) {
    return probe(ekConfigNodeGetName(moduleData->moduleNode));
}

inline void pause(int64_t microseconds) {
    if (microseconds > 0) {
        std::this_thread::sleep_for(std::chrono::microseconds(microseconds));
    }
}

inline void noteInit(Probe &probe) {
    probe.firstCallAfterInit = 0;
    probe.initCalls++;
}

inline void noteFirstCall(Probe &probe, char call) {
    char none = 0;
    probe.firstCallAfterInit.compare_exchange_strong(none, call);
}

// Config and exit functions that only count their calls.
inline void countConfig(ekModuleData moduleData) {
    Probe &probe = probeOf(moduleData);
    probe.configCalls++;
    noteFirstCall(probe, 'c');
}

inline void countExit(ekModuleData moduleData) {
    probeOf(moduleData).exitCalls++;
}

constexpr int INFO_FLAGS = EK_CONFIG_FLAGS_READ_ONLY | EK_CONFIG_FLAGS_NO_EXPORT;

} // namespace ek::test::engine
