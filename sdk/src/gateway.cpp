// The module and type gateway: every flat export forwards to one slot of the runtime's
// callback table and turns a standard exception of the runtime into an ERROR log line and
// a neutral result, so that no runtime error reaches a module as an exception.

#include "ek-sdk/config.hpp"
#include "ek-sdk/exception_name.hpp"
#include "ek-sdk/log.hpp"
#include "ek-sdk/module.h"
#include "ek-sdk/sdk_init.hpp"
#include "ek-sdk/type_identifiers.hpp"
#include "repeated_reports.hpp"

#include <fmt/format.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <exception>
#include <functional>
#include <stdexcept>
#include <string_view>
#include <type_traits>
#include <typeinfo>

namespace ek {
namespace {

// The runtime's table (not a copy). Null until SDKLibInit; ek-runtime sets it once before
// any other thread exists, but a later replacement must not tear a concurrent read.
std::atomic<const SDKLibFunctionPointers *> glLibFuncPtr{nullptr};

// A program that never attaches a runtime (ek-control) still gets its messages on the
// console, with the runtime's default threshold (INFO).
constexpr int DETACHED_LOG_THRESHOLD = static_cast<int>(logLevel::INFO);

const SDKLibFunctionPointers &attachedTable() {
    const SDKLibFunctionPointers *table = glLibFuncPtr.load(std::memory_order_acquire);
    if (table == nullptr) {
        // Before SDKLibInit every slot counts as empty.
        throw std::bad_function_call();
    }
    return *table;
}

// A view over the caller's text, no copy. A null text is refused like a failing callback
// instead of crashing the runtime on a module's mistake.
std::string_view textView(const char *text) {
    if (text == nullptr) {
        throw std::invalid_argument("Name or identifier must not be null.");
    }
    return text;
}

void logException(const char *exportName, const std::exception &exception) {
    Log(logLevel::ERROR, "{:s}(): '{:s} :: {:s}'.", exportName, exceptionTypeName(exception), exception.what());
}

// Runs one forwarding call; a standard exception is logged under the export's name and gives
// the value-initialised result (nothing, null or false). Other exceptions pass through.
template <typename Call>
std::invoke_result_t<Call> guarded(const char *exportName, Call &&call) {
    try {
        return call();
    } catch (const std::exception &exception) {
        logException(exportName, exception);
    }

    if constexpr (!std::is_void_v<std::invoke_result_t<Call>>) {
        return {};
    }
}

// After a failed lookup: the "NULL" record, asked of the type system outside the guard, so
// that an empty or failing id lookup reaches the caller.
ekType nullTypeAfterFailure() {
    const SDKLibFunctionPointers *table = glLibFuncPtr.load(std::memory_order_acquire);
    if (table == nullptr) {
        return NULL_TYPE;
    }
    return table->typeSystemGetInfoByID(NULL_TYPE.id, nullptr);
}

// Level names as the runtime's log line shows them.
const char *levelName(const int level) noexcept {
    if (level >= 0 && level <= 3) {
        return "ERROR";
    }
    if (level == 4) {
        return "WARNING";
    }
    if (level == 7) {
        return "DEBUG";
    }
    return "INFO";
}

} // namespace

void SDKLibInit(const SDKLibFunctionPointers *setLibFuncPtr) {
    glLibFuncPtr.store(setLibFuncPtr, std::memory_order_release);
}

void hostLog(int level, std::string_view message) {
    const SDKLibFunctionPointers *table = glLibFuncPtr.load(std::memory_order_acquire);
    if (table == nullptr) {
        if (level <= DETACHED_LOG_THRESHOLD) {
            fmt::print(stderr, "{:s}: {:s}\n", levelName(level), message);
        }
        return;
    }
    table->log(static_cast<logLevel>(level), message);
}

void hostModuleLog(ekModuleData moduleData, int level, std::string_view message) {
    const SDKLibFunctionPointers *table = glLibFuncPtr.load(std::memory_order_acquire);
    if (moduleData == nullptr || table == nullptr || !table->moduleLog) {
        hostLog(level, message);
        return;
    }
    table->moduleLog(moduleData, static_cast<logLevel>(level), message);
}

ekModuleData hostCurrentModule() {
    if (const ekModuleData listening = listenerModule()) {
        return listening;
    }
    const SDKLibFunctionPointers *table = glLibFuncPtr.load(std::memory_order_acquire);
    return (table == nullptr || !table->currentModule) ? nullptr : table->currentModule();
}

RateLimiter::Clock hostSummaryClock() noexcept {
    const SDKLibFunctionPointers *table = glLibFuncPtr.load(std::memory_order_acquire);
    return (table == nullptr || table->summaryClock == nullptr) ? &RateLimiter::steadyNanoseconds : table->summaryClock;
}

} // namespace ek

using ek::attachedTable;
using ek::guarded;
using ek::textView;

extern "C" {

ekType ekTypeSystemGetInfoByIdentifier(const char *typeIdentifier) {
    try {
        if (typeIdentifier == nullptr) {
            throw std::invalid_argument("Identifier must not be null.");
        }
        return attachedTable().typeSystemGetInfoByIdentifier(typeIdentifier, nullptr);
    } catch (const std::exception &exception) {
        ek::logException("ekTypeSystemGetInfoByIdentifier", exception);
    }
    return ek::nullTypeAfterFailure();
}

ekType ekTypeSystemGetInfoByID(uint32_t typeId) {
    try {
        return attachedTable().typeSystemGetInfoByID(typeId, nullptr);
    } catch (const std::exception &exception) {
        ek::logException("ekTypeSystemGetInfoByID", exception);
    }
    return ek::nullTypeAfterFailure();
}

void ekModuleRegisterType(ekModuleData moduleData, ekType type) {
    guarded("ekModuleRegisterType", [&] { attachedTable().registerType(moduleData, type); });
}

void ekModuleRegisterOutput(ekModuleData moduleData, const char *name, const char *typeName) {
    guarded("ekModuleRegisterOutput",
            [&] { attachedTable().registerOutput(moduleData, textView(name), textView(typeName)); });
}

void ekModuleRegisterInput(ekModuleData moduleData, const char *name, const char *typeName, bool optional) {
    guarded("ekModuleRegisterInput",
            [&] { attachedTable().registerInput(moduleData, textView(name), textView(typeName), optional); });
}

ekTypedObject *ekModuleOutputAllocate(ekModuleData moduleData, const char *name) {
    return guarded("ekModuleOutputAllocate",
                   [&] { return attachedTable().outputAllocate(moduleData, textView(name)); });
}

void ekModuleOutputCommit(ekModuleData moduleData, const char *name) {
    guarded("ekModuleOutputCommit", [&] { attachedTable().outputCommit(moduleData, textView(name)); });
}

const ekTypedObject *ekModuleInputGet(ekModuleData moduleData, const char *name) {
    return guarded("ekModuleInputGet", [&] { return attachedTable().inputGet(moduleData, textView(name)); });
}

void ekModuleInputAdvance(ekModuleData moduleData, const char *name) {
    guarded("ekModuleInputAdvance", [&] { attachedTable().inputAdvance(moduleData, textView(name)); });
}

void ekModuleInputDismiss(ekModuleData moduleData, const char *name, const ekTypedObject *data) {
    guarded("ekModuleInputDismiss", [&] { attachedTable().inputDismiss(moduleData, textView(name), data); });
}

void ekModuleOutputsNewTime(ekModuleData moduleData, uint64_t mark) {
    guarded("ekModuleOutputsNewTime", [&] { attachedTable().outputsNewTime(moduleData, mark); });
}

uint64_t ekModuleInputsNewTime(ekModuleData moduleData) {
    return guarded("ekModuleInputsNewTime", [&] { return attachedTable().inputsNewTime(moduleData); });
}

uint64_t ekModuleNewTimeMark(void) {
    static std::atomic<uint64_t> lastMark{0};
    return lastMark.fetch_add(1) + 1;
}

ekConfigNode ekModuleOutputGetInfoNode(ekModuleData moduleData, const char *name) {
    return guarded("ekModuleOutputGetInfoNode",
                   [&]() -> ekConfigNode { return attachedTable().outputGetInfoNode(moduleData, textView(name)); });
}

ekConfigNode ekModuleInputGetInfoNode(ekModuleData moduleData, const char *name) {
    return guarded("ekModuleInputGetInfoNode",
                   [&]() -> ekConfigNode { return attachedTable().inputGetInfoNode(moduleData, textView(name)); });
}

bool ekModuleInputIsConnected(ekModuleData moduleData, const char *name) {
    return guarded("ekModuleInputIsConnected",
                   [&] { return attachedTable().inputIsConnected(moduleData, textView(name)); });
}

// Not guarded: an empty log slot or a failing logger reaches the caller. A WARNING or ERROR that a module's code (or
// a listener on its node) logs is that module's, and is said once (repeated_reports.hpp); so is one its static
// initialisation logs, which stays the runtime's line.
void ekLog(int level, const char *message) {
    const std::string_view text = (message == nullptr) ? std::string_view{} : std::string_view{message};
    if (ek::isProblemLevel(level)) {
        if (const ekModuleData module = ek::hostCurrentModule()) {
            ek::moduleSays(module, level, text);
            return;
        }
        if (const ekModuleData module = ek::staticInitModule()) {
            ek::moduleSaysInStaticInit(module, level, text);
            return;
        }
    }
    ek::hostLog(level, text);
}

void ekModuleLog(ekModuleData moduleData, int level, const char *message) {
    const std::string_view text = (message == nullptr) ? std::string_view{} : std::string_view{message};
    if (moduleData != nullptr && ek::isProblemLevel(level)) {
        ek::moduleSays(moduleData, level, text);
        return;
    }
    ek::hostModuleLog(moduleData, level, text);
}

void ekModuleLogChange(ekModuleData moduleData, int level, const char *message) {
    const std::string_view text = (message == nullptr) ? std::string_view{} : std::string_view{message};
    if (moduleData == nullptr) {
        ek::hostLog(level, text);
        return;
    }
    ek::moduleChanges(moduleData, level, text);
}

void ekModuleFailed(ekModuleData moduleData, const char *cause) {
    // The module stops for the reason it logged last: said it must be, even when it was said before.
    if (moduleData != nullptr && cause != nullptr && *cause != '\0') {
        guarded("ekModuleFailed", [&] { ek::moduleFailsAsSaid(moduleData); });
    }
    const ek::SDKLibFunctionPointers *table = ek::glLibFuncPtr.load(std::memory_order_acquire);
    if (table != nullptr && table->moduleFailed) {
        const std::string_view text = (cause == nullptr) ? std::string_view{} : std::string_view{cause};
        guarded("ekModuleFailed", [&] { table->moduleFailed(moduleData, text); });
        return;
    }

    // Without a runtime to tell, the module still stops.
    if (moduleData != nullptr) {
        guarded("ekModuleFailed",
                [&] { ek::Config::Node(moduleData->moduleNode).put<ek::Config::BOOL>("running", false); });
    }
}

bool ekModuleSaidLast(ekModuleData moduleData, const char *text) {
    if (moduleData == nullptr || text == nullptr) {
        return false;
    }
    return guarded("ekModuleSaidLast", [&] { return ek::moduleSaidLast(moduleData, text); });
}

} // extern "C"
