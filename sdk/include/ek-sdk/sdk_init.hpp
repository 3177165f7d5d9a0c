#pragma once

// The callback table through which libeksdk's module and type gateway reaches ek-runtime,
// and its hand-over. Only ek-runtime fills a table; modules use the flat gateway.

#include "ek-sdk/log.hpp"
#include "ek-sdk/module.h"
#include "ek-sdk/rate_limiter.hpp"

#include <cstdint>
#include <functional>
#include <string_view>

namespace ek {

namespace Config {
class Node;
}

// One slot per gateway function; a slot may be empty (a call then fails like a throwing callback).
// Modules are named by the module data they hold; what stands behind it is the runtime's matter.
// Names are views over the caller's texts, valid only during the call.
struct SDKLibFunctionPointers {
    std::function<ekType(const char *typeIdentifier, ekModuleData moduleData)> typeSystemGetInfoByIdentifier;
    std::function<ekType(uint32_t typeId, ekModuleData moduleData)> typeSystemGetInfoByID;
    std::function<void(ekModuleData moduleData, ekType type)> registerType;
    std::function<void(ekModuleData moduleData, std::string_view name, std::string_view typeIdentifier)> registerOutput;
    std::function<void(ekModuleData moduleData, std::string_view name, std::string_view typeIdentifier, bool optional)>
        registerInput;
    std::function<ekTypedObject *(ekModuleData moduleData, std::string_view name)> outputAllocate;
    std::function<void(ekModuleData moduleData, std::string_view name)> outputCommit;
    std::function<const ekTypedObject *(ekModuleData moduleData, std::string_view name)> inputGet;
    std::function<void(ekModuleData moduleData, std::string_view name)> inputAdvance;
    std::function<void(ekModuleData moduleData, std::string_view name, const ekTypedObject *data)> inputDismiss;
    std::function<void(ekModuleData moduleData, uint64_t mark)> outputsNewTime;
    std::function<uint64_t(ekModuleData moduleData)> inputsNewTime;
    std::function<Config::Node(ekModuleData moduleData, std::string_view name)> outputGetInfoNode;
    std::function<const Config::Node(ekModuleData moduleData, std::string_view name)> inputGetInfoNode;
    std::function<bool(ekModuleData moduleData, std::string_view name)> inputIsConnected;
    std::function<void(logLevel level, std::string_view message)> log;
    // A message of the module's own code from any thread: its name, its log level.
    std::function<void(ekModuleData moduleData, logLevel level, std::string_view message)> moduleLog;
    // The module failed (ekModuleFailed), from any thread; `cause` is empty when the module logged no reason.
    std::function<void(ekModuleData moduleData, std::string_view cause)> moduleFailed;
    // The module whose code runs on the calling thread (so that a line given to `log` is that module's, under its
    // name), or null. An empty slot: no module's.
    std::function<ekModuleData()> currentModule;
    // The clock on which the long interval between the summaries of a module's repeated lines is measured, taken by
    // each run of repeats when it begins; null: the steady clock. Tests pass their own, so that no test waits for it.
    RateLimiter::Clock summaryClock = nullptr;
};

// Attaches the runtime: from now on the gateway forwards to this table, which must outlive
// every later gateway call. A second call replaces the table.
EK_SDK_EXPORT void SDKLibInit(const SDKLibFunctionPointers *setLibFuncPtr);

} // namespace ek
