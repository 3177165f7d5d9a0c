// Modules that fail in one way each, chosen at build time:
//   ENGINE_FAIL_INIT    init returns false
//   ENGINE_FAIL_RUN     run throws (after taking its input's packet, if it has one)
//   ENGINE_NO_INFO      an output whose information node init leaves empty
//   ENGINE_NO_RUN       no run function
//   ENGINE_FAIL_STATIC  static initialisation registers an input, then returns false
//   ENGINE_STUCK_RUN    run never returns, whatever the runtime asks

#include "engine_module.hpp"

#include <chrono>
#include <stdexcept>
#include <thread>

namespace {

using namespace ek::test::engine;

bool staticInit(ekModuleData moduleData) {
#if defined(ENGINE_NO_INFO)
    ekModuleRegisterOutput(moduleData, "out", "EVTS");
#elif defined(ENGINE_FAIL_RUN)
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
    return false;
#else
    return true;
#endif
}

#ifndef ENGINE_NO_RUN
void run(ekModuleData moduleData) {
    Probe &probe = probeOf(moduleData);
    probe.runCalls++;
#ifdef ENGINE_FAIL_RUN
    ekModuleInputAdvance(moduleData, "");
    if (const ekTypedObject *packet = ekModuleInputGet(moduleData, "in"); packet != nullptr) {
        probe.received++;
        ekModuleInputDismiss(moduleData, "in", packet);
    }
    throw std::runtime_error("run failed on purpose");
#elif defined(ENGINE_STUCK_RUN)
    for (;;) {
        std::this_thread::sleep_for(std::chrono::hours(1));
    }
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
