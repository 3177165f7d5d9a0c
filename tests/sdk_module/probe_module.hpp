#pragma once

// A module class linked into the tests, whose declarations and behaviour each test supplies
// through hooks, so that the glue, the base class and the typed inputs and outputs run as inside
// a module library. Run it with ek::test::ModuleHarness("name", ek::ModuleStatics<ProbeModule>::info).

#include "module_harness.hpp"

#include "ek-processing/module.hpp"

#include <gtest/gtest.h>

#include <functional>

namespace ek::test {

class ProbeModule;

struct ProbeHooks {
    std::function<void(InputDefinitionList &)> inputs;
    std::function<void(OutputDefinitionList &)> outputs;
    std::function<void(RuntimeConfig &)> options;
    std::function<void(ProbeModule &)> construct;
    std::function<void(ProbeModule &)> configUpdate;
    std::function<void(ProbeModule &)> run;
    std::function<void(ProbeModule &)> timeStartsAnew;
    std::function<void(ProbeModule &)> destroy;
};

inline ProbeHooks &probeHooks() {
    static ProbeHooks hooks;
    return hooks;
}

class ProbeModule : public ModuleBase {
public:
    static const char *initDescription() { return "Probe module of the tests."; }

    static void initInputs(InputDefinitionList &inputs) {
        if (probeHooks().inputs) {
            probeHooks().inputs(inputs);
        }
    }

    static void initOutputs(OutputDefinitionList &outputs) {
        if (probeHooks().outputs) {
            probeHooks().outputs(outputs);
        }
    }

    static void initConfigOptions(RuntimeConfig &config) {
        if (probeHooks().options) {
            probeHooks().options(config);
        }
    }

    ProbeModule() {
        if (probeHooks().construct) {
            probeHooks().construct(*this);
        }
    }

    ~ProbeModule() override {
        if (probeHooks().destroy) {
            probeHooks().destroy(*this);
        }
    }

    void configUpdate() override {
        if (probeHooks().configUpdate) {
            probeHooks().configUpdate(*this);
        }
    }

    void run() override {
        runs++;
        if (probeHooks().run) {
            probeHooks().run(*this);
        }
    }

    void timeStartsAnew() override {
        if (probeHooks().timeStartsAnew) {
            probeHooks().timeStartsAnew(*this);
        }
    }

    int runs = 0;
    // Never written by the class: shows what the state block held before construction.
    unsigned char untouched[32];
};

// Resets the hooks around each test.
class ProbeTest : public ::testing::Test {
protected:
    void SetUp() override { probeHooks() = ProbeHooks{}; }
    void TearDown() override { probeHooks() = ProbeHooks{}; }

    static const ekModuleInfoS &probeInfo() { return ModuleStatics<ProbeModule>::info; }

    static ProbeModule &probe(ModuleHarness &harness) { return *static_cast<ProbeModule *>(harness.moduleState()); }
};

} // namespace ek::test
