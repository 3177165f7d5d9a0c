// Passes every event packet on unchanged, as a new packet of its own output, and describes its output with a
// copy of its input's information node. A positive `delayUs` of its probe makes it pause that long per packet.

#include "engine_module.hpp"

#include "ek-processing/data/event.hpp"

namespace {

using namespace ek::test::engine;

bool staticInit(ekModuleData moduleData) {
    ekModuleRegisterInput(moduleData, "in", "EVTS", false);
    ekModuleRegisterOutput(moduleData, "out", "EVTS");
    return true;
}

bool init(ekModuleData moduleData) {
    noteInit(probeOf(moduleData));
    const ekConfigNode input = ekModuleInputGetInfoNode(moduleData, "in");
    if (input == nullptr) {
        return false;
    }
    ekConfigNodeCopy(input, ekModuleOutputGetInfoNode(moduleData, "out"));
    return true;
}

void run(ekModuleData moduleData) {
    Probe &probe = probeOf(moduleData);
    probe.runCalls++;

    ekModuleInputAdvance(moduleData, "");
    const ekTypedObject *packet = ekModuleInputGet(moduleData, "in");
    if (packet == nullptr) {
        return;
    }

    ekTypedObject *copy = ekModuleOutputAllocate(moduleData, "out");
    if (copy != nullptr) {
        static_cast<ek::EventPacket *>(copy->object)->elements =
            static_cast<const ek::EventPacket *>(packet->object)->elements;
        ekModuleOutputCommit(moduleData, "out");
        probe.sent++;
    }
    probe.received++;
    if (const int64_t delay = probe.delayUs.load(); delay > 0) {
        pause(delay);
    }

    ekModuleInputDismiss(moduleData, "in", packet);
}

const ekModuleFunctionsS functions{&staticInit, &init, &run, nullptr, nullptr};

const ekModuleInfoS info{1, "Test-only pass-through of the engine tests.", 0, &functions, false};

} // namespace

EK_ENGINE_MODULE_EXPORT ekModuleInfo ekModuleGetInfo170(void) {
    return &info;
}
