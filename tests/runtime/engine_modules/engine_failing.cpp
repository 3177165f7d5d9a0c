// Modules that fail in one way each, chosen at build time:
//   ENGINE_FAIL_INIT    init returns false; with ENGINE_EXPLAINED it logs why at ERROR first
//   ENGINE_FAIL_RUN     run throws (after taking its input's packet, if it has one)
//   ENGINE_STOP_RUN     run logs an error and writes its own `running` false (after taking its input's packet, if
//                       it has one), as a module does that cannot go on; with ENGINE_QUIET it logs nothing, as a
//                       module does that has done its work
//   ENGINE_NO_INFO      an output whose information node init leaves empty
//   ENGINE_NO_RUN       no run function
//   ENGINE_FAIL_STATIC  static initialisation registers an input, then returns false

#include "engine_module.hpp"

#include "ek-sdk/log.hpp"

#include <stdexcept>

namespace {

using namespace ek::test::engine;

bool staticInit(ekModuleData moduleData) {
#if defined(ENGINE_NO_INFO)
    ekModuleRegisterOutput(moduleData, "out", "EVTS");
#elif defined(ENGINE_FAIL_RUN) || defined(ENGINE_STOP_RUN)
    ekModuleRegisterInput(moduleData, "in", "EVTS", true);
#elif defined(ENGINE_FAIL_STATIC)
    ekModuleRegisterInput(moduleData, "in", "EVTS", false);
    return false;
#else
    (void)moduleData;
#endif
    return true;
}

bool init(ekModuleData moduleData) {
    noteInit(probeOf(moduleData));
#ifdef ENGINE_FAIL_INIT
#ifdef ENGINE_EXPLAINED
    ekLog(static_cast<int>(ek::logLevel::ERROR), "The device is gone.");
#endif
    return false;
#else
    return true;
#endif
}

#ifndef ENGINE_NO_RUN
void run(ekModuleData moduleData) {
    Probe &probe = probeOf(moduleData);
    probe.runCalls++;
#if defined(ENGINE_FAIL_RUN) || defined(ENGINE_STOP_RUN)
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
#ifdef ENGINE_FAIL_RUN
    throw std::runtime_error("run failed on purpose");
#else
#ifndef ENGINE_QUIET
    ekLog(static_cast<int>(ek::logLevel::ERROR), "The disk is full.");
#endif
    ekConfigNodePutAttribute(moduleData->moduleNode, "running", EK_CONFIG_BOOL,
                             ekConfigAttributeValue{.boolValue = false});
#endif
#else
    pause(1000);
#endif
}
#endif

#ifdef ENGINE_NO_RUN
const ekModuleFunctionsS functions{&staticInit, &init, nullptr, nullptr, &countExit};
#else
const ekModuleFunctionsS functions{&staticInit, &init, &run, nullptr, &countExit};
#endif

const ekModuleInfoS info{1, "Test-only failing module of the engine tests.", 0, &functions};

} // namespace

EK_ENGINE_MODULE_EXPORT ekModuleInfo ekModuleGetInfo170(void) {
    return &info;
}
