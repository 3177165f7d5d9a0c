// A module that never returns from one of its calls, whatever the runtime asks: the STRING attribute `blockIn` of
// its node names the call ("init", "run", "config" or "exit"; "run" when absent). Before it blocks it logs
// "Blocked in <call>." at INFO, so that a test knows the call has begun; an init that returns logs "Started.", after
// which a stop calls exit.

#include "engine_module.hpp"

#include "ek-sdk/log.hpp"

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>

namespace {

using namespace ek::test::engine;

bool blocksIn(ekModuleData moduleData, const std::string &call) {
    if (!ekConfigNodeExistsAttribute(moduleData->moduleNode, "blockIn", EK_CONFIG_STRING)) {
        return call == "run";
    }
    char *text = ekConfigNodeGetString(moduleData->moduleNode, "blockIn");
    const bool blocks = (text != nullptr) && call == text;
    std::free(text);
    return blocks;
}

void blockIfAsked(ekModuleData moduleData, const std::string &call) {
    if (!blocksIn(moduleData, call)) {
        return;
    }
    ekLog(static_cast<int>(ek::logLevel::INFO), ("Blocked in " + call + ".").c_str());
    for (;;) {
        std::this_thread::sleep_for(std::chrono::hours(1));
    }
}

bool staticInit(ekModuleData /*moduleData*/) {
    return true;
}

bool init(ekModuleData moduleData) {
    noteInit(probeOf(moduleData));
    blockIfAsked(moduleData, "init");
    ekLog(static_cast<int>(ek::logLevel::INFO), "Started.");
    return true;
}

void run(ekModuleData moduleData) {
    probeOf(moduleData).runCalls++;
    blockIfAsked(moduleData, "run");
    pause(1000);
}

void config(ekModuleData moduleData) {
    countConfig(moduleData);
    blockIfAsked(moduleData, "config");
}

void exitModule(ekModuleData moduleData) {
    countExit(moduleData);
    blockIfAsked(moduleData, "exit");
}

const ekModuleFunctionsS functions{&staticInit, &init, &run, &config, &exitModule};

const ekModuleInfoS info{1, "Test-only module that blocks in one of its calls for ever.", 0, &functions, false};

} // namespace

EK_ENGINE_MODULE_EXPORT ekModuleInfo ekModuleGetInfo170(void) {
    return &info;
}
