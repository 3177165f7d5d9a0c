#pragma once

// A module of the product driven through the module harness as ek-runtime drives it, for the readers that run inside
// a module. The harness lives for the whole process; what a module committed and logged goes after every input.

#include "fuzz_support.hpp"
#include "module_harness.hpp"

#include "ek-sdk/config.hpp"
#include "ek-sdk/module.h"

#include <functional>
#include <map>
#include <string>
#include <type_traits>

// The module a target drives, EK_FUZZ_MODULE. In the fuzz build its sources are compiled into the target, so that the
// fuzzer sees their coverage, with its entry record renamed (EK_FUZZ_MODULE_INFO) so that several modules can share one
// program. The replay tests load the module's library as ek-runtime does (EK_FUZZ_MODULE_PATH) instead of compiling
// its sources a second time.
#if defined(EK_FUZZ_MODULE_INFO)
extern "C" ekModuleInfo EK_FUZZ_MODULE_INFO(void);
#define EK_FUZZ_MODULE (&EK_FUZZ_MODULE_INFO)
#elif defined(EK_FUZZ_MODULE_PATH)
#define EK_FUZZ_MODULE std::string(EK_FUZZ_MODULE_PATH)
#endif

namespace ek::fuzz {

// The harness of the module `module` names (its entry record, or its library's file), made at the first call, when
// `configure` sets its options; one per module name in a program.
template <typename Module>
test::ModuleHarness &moduleHarness(const std::string &name, const Module &module,
                                   const std::function<void(Config::Node)> &configure) {
    static std::map<std::string, test::ModuleHarness *> harnesses;
    test::ModuleHarness *&harness = harnesses[name];
    if (harness == nullptr) {
        if constexpr (std::is_convertible_v<Module, std::string>) {
            harness = new test::ModuleHarness(name, std::string(module));
        } else {
            harness = new test::ModuleHarness(name, *module());
        }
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
