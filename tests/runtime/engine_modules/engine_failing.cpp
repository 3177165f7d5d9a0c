// Modules that fail, chosen at build time:
//   (none)              fails or stops as its probe says (failIn, failHow): in static initialisation, init, config
//                       or run; its optional input "in" takes one packet per run
//   ENGINE_NO_INFO      an output whose information node init leaves empty
//   ENGINE_NO_RUN       no run function
//   ENGINE_FAIL_STATIC  static initialisation registers an input, then returns false
//   ENGINE_KEEPS        as (none), but declares that it keeps what it takes: every stop passes it its whole queue

#include "engine_module.hpp"

#include "ek-sdk/log.hpp"

#include <stdexcept>

namespace {

using namespace ek::test::engine;

// Fails as the probe says when `where` is the function it names. False when the function is to return failure.
bool failHere(ekModuleData moduleData, FailIn where) {
    Probe &probe = probeOf(moduleData);
    if (probe.failIn.load() != where) {
        return true;
    }
    const auto log = [](ek::logLevel level, const char *text) { ekLog(static_cast<int>(level), text); };
    const char *reason = "The disk is full.";
    switch (probe.failHow.load()) {
    case FailHow::THROW:
        throw std::runtime_error("failed on purpose");
    case FailHow::REPORT_ERROR:
        log(ek::logLevel::ERROR, reason);
        ekModuleFailed(moduleData, reason);
        break;
    case FailHow::REPORT_WARNING:
        log(ek::logLevel::WARNING, reason);
        ekModuleFailed(moduleData, reason);
        break;
    case FailHow::REPORT_SILENT:
        ekModuleFailed(moduleData, nullptr);
        break;
    case FailHow::LOG_AND_STOP:
        log(ek::logLevel::ERROR, "Something unrelated went wrong.");
        [[fallthrough]];
    case FailHow::STOP:
        // An init that returns false has said enough; `running` is then the runtime's to write.
        if (where != FailIn::INIT) {
            ekConfigNodePutAttribute(moduleData->moduleNode, "running", EK_CONFIG_BOOL,
                                     ekConfigAttributeValue{.boolValue = false});
        }
        break;
    }
    return false;
}

bool staticInit(ekModuleData moduleData) {
#if defined(ENGINE_NO_INFO)
    ekModuleRegisterOutput(moduleData, "out", "EVTS");
#elif defined(ENGINE_FAIL_STATIC)
    ekModuleRegisterInput(moduleData, "in", "EVTS", false);
    return false;
#elif !defined(ENGINE_NO_RUN)
    ekModuleRegisterInput(moduleData, "in", "EVTS", true);
    return failHere(moduleData, FailIn::STATIC_INIT);
#else
    (void)moduleData;
#endif
    return true;
}

bool init(ekModuleData moduleData) {
    noteInit(probeOf(moduleData));
    return failHere(moduleData, FailIn::INIT);
}

void config(ekModuleData moduleData) {
    countConfig(moduleData);
    failHere(moduleData, FailIn::CONFIG);
}

#ifndef ENGINE_NO_RUN
void run(ekModuleData moduleData) {
    Probe &probe = probeOf(moduleData);
    probe.runCalls++;
    ekModuleInputAdvance(moduleData, "");
    if (const ekTypedObject *packet = ekModuleInputGet(moduleData, "in"); packet != nullptr) {
        probe.received++;
        ekModuleInputDismiss(moduleData, "in", packet);
    }
    // While `hold` is set, the failure waits (so that tests can let packets queue up behind it).
    if (probe.hold.load()) {
        probe.holding = true;
        while (probe.hold.load()) {
            pause(100);
        }
        probe.holding = false;
    }
    // Only one run fails or stops: what the runtime does afterwards is what the tests look at.
    if (probe.runCalls.load() == probe.failAtRun.load()) {
        failHere(moduleData, FailIn::RUN);
    }
    pause(100);
}
#endif

#ifdef ENGINE_NO_RUN
const ekModuleFunctionsS functions{&staticInit, &init, nullptr, &config, &countExit};
#else
const ekModuleFunctionsS functions{&staticInit, &init, &run, &config, &countExit};
#endif

#ifdef ENGINE_KEEPS
constexpr bool KEEPS_QUEUED_INPUT = true;
#else
constexpr bool KEEPS_QUEUED_INPUT = false;
#endif

const ekModuleInfoS info{1, "Test-only failing module of the engine tests.", 0, &functions, KEEPS_QUEUED_INPUT};

} // namespace

EK_ENGINE_MODULE_EXPORT ekModuleInfo ekModuleGetInfo170(void) {
    return &info;
}
