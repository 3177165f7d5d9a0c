#pragma once

// The static glue that turns a module class into a module library: the entry record
// `ekModuleGetInfo170` returns and its five functions, which register the class's inputs and
// outputs, create its options (again when the module stops, or its start fails, so that a stopped
// module's options are as the class declares them), build and destroy the module object in the
// runtime's state block and forward run and configuration calls, and before a run the new time its
// inputs passed. The glue is an exception barrier: what module code throws is logged at ERROR with
// its reason and reported to the runtime as the module's failure (ekModuleFailed), which stops the
// module; static initialisation and init also return false. A reason the module said itself is not
// said twice: the glue's line about it is then a DEBUG line.
//
// A module library declares its one module class after the class's definition:
//     EK_REGISTER_MODULE_CLASS(MyModule)

#include "ek-sdk/config.hpp"
#include "ek-sdk/exception_name.hpp"
#include "ek-sdk/io_definitions.hpp"
#include "ek-sdk/log.hpp"
#include "ek-sdk/logged_failure.hpp"
#include "ek-sdk/module.h"
#include "ek-sdk/module_base.hpp"
#include "ek-sdk/mutex.hpp"
#include "ek-sdk/runtime_config.hpp"

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <new>
#include <string>
#include <type_traits>

namespace ek {

namespace detail {

template <typename T>
concept HasInitInputs = requires(InputDefinitionList &list) {
    T::initInputs(list);
};

template <typename T>
concept HasInitOutputs = requires(OutputDefinitionList &list) {
    T::initOutputs(list);
};

template <typename T>
concept HasAdvancedStaticInit = requires(ekModuleData moduleData) {
    T::advancedStaticInit(moduleData);
};

// What a library's module class must provide.
template <typename T>
concept ModuleClass = std::is_base_of_v<ModuleBase, T> && requires(RuntimeConfig &config) {
    { T::initDescription() } -> std::convertible_to<const char *>;
    T::initConfigOptions(config);
};

// The level of the line about a failure for `cause`: DEBUG when the module has said the reason already, by throwing a
// LoggedFailure or in its latest WARNING or ERROR (the reason stays the one line a user reads), else ERROR.
inline logLevel failureLevel(ekModuleData moduleData, const std::exception &exception, const std::string &cause) {
    const bool said = dynamic_cast<const LoggedFailure *>(&exception) != nullptr ||
                      (moduleData != nullptr && ekModuleSaidLast(moduleData, cause.c_str()));
    return said ? logLevel::DEBUG : logLevel::ERROR;
}

// One step of the static initialisation; what it throws is logged as "<failure>, exception '<reason>'."
// (at DEBUG when the module said the reason already, see failureLevel), reported as the module's failure and makes the
// step fail. A step without module data (the description) has no module to report.
template <typename Step>
bool staticStep(ekModuleData moduleData, const char *failure, Step &&step) {
    try {
        step();
        return true;
    } catch (const std::exception &exception) {
        const std::string cause = exceptionSummary(exception);
        Log(failureLevel(moduleData, exception, cause), "{:s}, exception '{:s}'.", failure, cause);
        if (moduleData != nullptr) {
            ekModuleFailed(moduleData, cause.c_str());
        }
    }
    return false;
}

// One call of module code from an entry point; what it throws is logged as "<entry>(): '<summary>', disabling
// module." (at DEBUG when the module said the reason already, see failureLevel), reported as the module's failure
// (which stops it) and makes the call fail. Only the exit path also stops exceptions of other types, since the runtime
// frees the module's memory right after it.
template <bool CatchEverything = false, typename Call>
bool moduleCall(ekModuleData moduleData, const char *entry, Call &&call) {
    std::string cause;
    logLevel level = logLevel::ERROR;
    try {
        call();
        return true;
    } catch (const std::exception &exception) {
        cause = exceptionSummary(exception);
        level = failureLevel(moduleData, exception, cause);
    } catch (...) {
        if constexpr (!CatchEverything) {
            throw;
        }
        cause = "unknown exception";
    }
    Log(level, "{:s}(): '{:s}', disabling module.", entry, cause);
    ekModuleFailed(moduleData, cause.c_str());
    return false;
}

} // namespace detail

template <typename T>
class ModuleStatics {
    static_assert(detail::ModuleClass<T>, "a module class derives from ek::ModuleBase and provides static "
                                          "initDescription() and initConfigOptions(ek::RuntimeConfig &)");
    // The runtime's state block is only as aligned as malloc's memory.
    static_assert(alignof(T) <= alignof(std::max_align_t), "a module class cannot be over-aligned");

public:
    static bool staticInit(ekModuleData moduleData) {
        if constexpr (detail::HasInitInputs<T>) {
            const bool added = detail::staticStep(moduleData, "moduleStaticInit(): failed adding inputs", [&] {
                InputDefinitionList definitions;
                T::initInputs(definitions);
                for (const InputDefinition &input : definitions.getInputs()) {
                    ekModuleRegisterInput(moduleData, input.name.c_str(), input.typeIdentifier.c_str(), input.optional);
                }
            });
            if (!added) {
                return false;
            }
        }

        if constexpr (detail::HasInitOutputs<T>) {
            const bool added = detail::staticStep(moduleData, "moduleStaticInit(): failed adding outputs", [&] {
                OutputDefinitionList definitions;
                T::initOutputs(definitions);
                for (const OutputDefinition &output : definitions.getOutputs()) {
                    ekModuleRegisterOutput(moduleData, output.name.c_str(), output.typeIdentifier.c_str());
                }
            });
            if (!added) {
                return false;
            }
        }

        // Creates the option attributes, so clients see and change them before the first start.
        const bool configured = detail::staticStep(moduleData, "moduleStaticInit(): failed static config init", [&] {
            RuntimeConfig staticConfig(moduleData->moduleNode);
            T::initConfigOptions(staticConfig);
        });
        if (!configured) {
            return false;
        }

        if constexpr (detail::HasAdvancedStaticInit<T>) {
            return detail::staticStep(moduleData, "moduleStaticInit(): failed advanced static init",
                                      [&] { T::advancedStaticInit(moduleData); });
        }
        return true;
    }

    // Builds the module object in the zero-filled state block: a fresh object at every start. A start that fails ends
    // the run as a stop does (declareStopped).
    static bool init(ekModuleData moduleData) {
        const bool made = detail::moduleCall(moduleData, "moduleInit", [&] {
            MutexLock construction(ModuleBase::constructionMutex);
            ModuleBase::constructingDefaultConfig = &T::initConfigOptions;
            ModuleBase::constructingModuleData = moduleData;
            if (moduleData->moduleState == nullptr) {
                throw std::bad_alloc();
            }
            new (moduleData->moduleState) T();
        });
        if (!made) {
            declareStopped(moduleData, "moduleInit");
        }
        return made;
    }

    static void run(ekModuleData moduleData) {
        detail::moduleCall(moduleData, "moduleRun", [&] {
            T *module = object(moduleData);
            ekModuleInputAdvance(moduleData, "");
            if constexpr (detail::HasInitInputs<T>) {
                takeNewTimes(moduleData, *module);
            }
            module->run();
        });
    }

    static void config(ekModuleData moduleData) {
        detail::moduleCall(moduleData, "moduleConfig", [&] {
            T *module = object(moduleData);
            module->config.update();
            module->configUpdate();
        });
    }

    // Destroys the module object; the runtime frees the block. Whatever leaves the destructor is
    // logged here and disables the module, as the runtime would do. Then declareStopped.
    static void exit(ekModuleData moduleData) {
        detail::moduleCall<true>(moduleData, "moduleExit", [&] { object(moduleData)->~T(); });
        declareStopped(moduleData, "moduleExit");
    }

    // Stores the description once, when the library is loaded.
    static bool libraryLoaded() noexcept {
        static bool described = false;
        if (!described) {
            described = true;
            detail::staticStep(nullptr, "Module description failed", [] { info.description = T::initDescription(); });
        }
        return true;
    }

    static const ekModuleFunctionsS functions;
    static ekModuleInfoS info;

private:
    // Declares the options again as the class declares them for a module that does not run (with the values the tree
    // holds): what the module made of an option while it ran, read only while its camera chooses the value or kept
    // out of a save, ends with the run. A stopped module's settings are a client's to write and a save's to keep,
    // whatever the module did.
    static void declareStopped(ekModuleData moduleData, const char *entry) {
        detail::moduleCall<true>(moduleData, entry, [&] {
            RuntimeConfig declared(moduleData->moduleNode);
            T::initConfigOptions(declared);
        });
    }

    // Each new time the inputs passed: the module drops what it keeps of the time before, and the modules behind it
    // learn of it after everything the module made of that time.
    static void takeNewTimes(ekModuleData moduleData, T &module) {
        for (uint64_t mark = ekModuleInputsNewTime(moduleData); mark != 0; mark = ekModuleInputsNewTime(moduleData)) {
            module.timeStartsAnew();
            ekModuleOutputsNewTime(moduleData, mark);
        }
    }

    static T *object(ekModuleData moduleData) noexcept {
        return std::launder(static_cast<T *>(moduleData->moduleState));
    }
};

template <typename T>
const ekModuleFunctionsS ModuleStatics<T>::functions{&ModuleStatics<T>::staticInit, &ModuleStatics<T>::init,
                                                     &ModuleStatics<T>::run, &ModuleStatics<T>::config,
                                                     &ModuleStatics<T>::exit};

// The description stays empty (never null) until the library's static initialisation sets it.
template <typename T>
ekModuleInfoS ModuleStatics<T>::info{1, "", sizeof(T), &ModuleStatics<T>::functions, T::KEEPS_QUEUED_INPUT};

} // namespace ek

// Exports the library's module entry for MODULE_CLASS; one per library.
#define EK_REGISTER_MODULE_CLASS(MODULE_CLASS)                                                                         \
    extern "C" __attribute__((visibility("default"))) ekModuleInfo ekModuleGetInfo170(void) {                          \
        return &::ek::ModuleStatics<MODULE_CLASS>::info;                                                               \
    }                                                                                                                  \
    namespace {                                                                                                        \
    [[maybe_unused]] const bool ekModuleClassDescribed = ::ek::ModuleStatics<MODULE_CLASS>::libraryLoaded();           \
    }
