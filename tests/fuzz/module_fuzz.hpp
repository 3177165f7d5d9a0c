#pragma once

// A module of the product driven through the module harness as ek-runtime drives it, for the readers that run inside
// a module: its source is compiled into the fuzz target, its entry record renamed (EK_FUZZ_MODULE_INFO) so that
// several modules can share one program. The harness lives for the whole process; what a module committed and logged
// goes after every input.

#include "fuzz_support.hpp"
#include "module_harness.hpp"

#include "ek-sdk/config.hpp"
#include "ek-sdk/module.h"

#include <functional>
#include <map>
#include <string>

namespace ek::fuzz {

// The harness of the module whose entry record `info` gives, made at the first call, when `configure` sets its
// options; one per module in a program.
inline test::ModuleHarness &moduleHarness(const std::string &name, ekModuleInfo (*info)(),
                                          const std::function<void(Config::Node)> &configure) {
    static std::map<ekModuleInfo (*)(), test::ModuleHarness *> harnesses;
    test::ModuleHarness *&harness = harnesses[info];
    if (harness == nullptr) {
        harness = new test::ModuleHarness(name, *info());
        // The harness turns the tree's fatal reports into exceptions, which the module would take for bad input.
        ekConfigTreeErrorLogCallbackSet(&treeErrorReport);
        configure(harness->node());
    }
    return *harness;
}

// Starts the module and steps it until it stops itself, at most `cycles` times; then stops it.
inline void runModule(test::ModuleHarness &module, const int cycles) {
    if (module.start()) {
        for (int cycle = 0; cycle < cycles && module.isRunning(); cycle++) {
            module.step();
        }
        if (module.isRunning()) {
            module.stop();
        }
    }
    module.clearCommitted();
    module.clearLogs();
}

} // namespace ek::fuzz
