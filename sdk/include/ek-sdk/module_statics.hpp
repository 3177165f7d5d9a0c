#pragma once

// The static glue that turns a module class into a module library: the entry record
// `ekModuleGetInfo170` returns and its five functions, which register the class's inputs and
// outputs, create its options, build and destroy the module object in the runtime's state block
// and forward run and configuration calls. The glue is an exception barrier: what module code
// throws is logged at ERROR and reported as a false result (static initialisation, init) or by
// setting the module's own `running` to false (run, config, exit).
//
// A module library declares its one module class after the class's definition:
//     EK_REGISTER_MODULE_CLASS(MyModule)

#include "ek-processing/exception.hpp"

#include "ek-sdk/config.hpp"
#include "ek-sdk/io_definitions.hpp"
#include "ek-sdk/log.hpp"
#include "ek-sdk/module.h"
#include "ek-sdk/module_base.hpp"
#include "ek-sdk/runtime_config.hpp"

#include <boost/core/demangle.hpp>

#include <concepts>
#include <cstddef>
#include <exception>
#include <new>
#include <string>
#include <type_traits>
#include <typeinfo>

namespace ek {

namespace detail {

// The demangled name of the exception's dynamic type ("std::out_of_range").
inline std::string exceptionTypeName(const std::exception &exception) {
    const char *name = typeid(exception).name();
    if (*name == '*') {
        name++;
    }
    return boost::core::demangle(name);
}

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

// A failing run, config or exit stops the module through its own `running` attribute. Nothing may
// leave the glue from here; a tree error was reported by the tree already.
inline void disableModule(ekModuleData moduleData) noexcept {
    try {
        Config::Node(moduleData->moduleNode).put<Config::BOOL>("running", false);
    } catch (...) {
    }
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
            try {
                InputDefinitionList definitions;
                T::initInputs(definitions);
                for (const InputDefinition &input : definitions.getInputs()) {
                    ekModuleRegisterInput(moduleData, input.name.c_str(), input.typeIdentifier.c_str(), input.optional);
                }
            } catch (const std::exception &exception) {
                Log(logLevel::ERROR, "moduleStaticInit(): failed adding inputs, exception '{:s} :: {:s}'.",
                    detail::exceptionTypeName(exception), exception.what());
                return false;
            }
        }

        if constexpr (detail::HasInitOutputs<T>) {
            try {
                OutputDefinitionList definitions;
                T::initOutputs(definitions);
                for (const OutputDefinition &output : definitions.getOutputs()) {
                    ekModuleRegisterOutput(moduleData, output.name.c_str(), output.typeIdentifier.c_str());
                }
            } catch (const std::exception &exception) {
                Log(logLevel::ERROR, "moduleStaticInit(): failed adding outputs, exception '{:s} :: {:s}'.",
                    detail::exceptionTypeName(exception), exception.what());
                return false;
            }
        }

        // Creates the option attributes, so clients see and change them before the first start.
        try {
            ModuleBase::__getDefaultConfig = &T::initConfigOptions;
            RuntimeConfig staticConfig(moduleData->moduleNode);
            T::initConfigOptions(staticConfig);
        } catch (const std::exception &exception) {
            Log(logLevel::ERROR, "moduleStaticInit(): failed static config init, exception '{:s} :: {:s}'.",
                detail::exceptionTypeName(exception), exception.what());
            return false;
        }

        if constexpr (detail::HasAdvancedStaticInit<T>) {
            try {
                T::advancedStaticInit(moduleData);
            } catch (const std::exception &exception) {
                Log(logLevel::ERROR, "moduleStaticInit(): failed advanced static init, exception '{:s} :: {:s}'.",
                    detail::exceptionTypeName(exception), exception.what());
                return false;
            }
        }

        return true;
    }

    // Builds the module object in the zero-filled state block: a fresh object at every start.
    static bool init(ekModuleData moduleData) {
        try {
            ModuleBase::__getDefaultConfig = &T::initConfigOptions;
            ModuleBase::__moduleData = moduleData;
            if (moduleData->moduleState == nullptr) {
                throw std::bad_alloc();
            }
            new (moduleData->moduleState) T();
            return true;
        } catch (const exceptions::Exception &exception) {
            Log(logLevel::ERROR, "moduleInit(): '{:s}', disabling module.", exception.shortInfo);
        } catch (const std::exception &exception) {
            Log(logLevel::ERROR, "moduleInit(): '{:s} :: {:s}', disabling module.",
                detail::exceptionTypeName(exception), exception.what());
        }
        return false;
    }

    static void run(ekModuleData moduleData) {
        try {
            T *module = object(moduleData);
            ekModuleInputAdvance(moduleData, "");
            module->run();
        } catch (const exceptions::Exception &exception) {
            Log(logLevel::ERROR, "moduleRun(): '{:s}', disabling module.", exception.shortInfo);
            detail::disableModule(moduleData);
        } catch (const std::exception &exception) {
            Log(logLevel::ERROR, "moduleRun(): '{:s} :: {:s}', disabling module.", detail::exceptionTypeName(exception),
                exception.what());
            detail::disableModule(moduleData);
        }
    }

    static void config(ekModuleData moduleData) {
        try {
            T *module = object(moduleData);
            module->config.update();
            module->configUpdate();
        } catch (const exceptions::Exception &exception) {
            Log(logLevel::ERROR, "moduleConfig(): '{:s}', disabling module.", exception.shortInfo);
            detail::disableModule(moduleData);
        } catch (const std::exception &exception) {
            Log(logLevel::ERROR, "moduleConfig(): '{:s} :: {:s}', disabling module.",
                detail::exceptionTypeName(exception), exception.what());
            detail::disableModule(moduleData);
        }
    }

    // Destroys the module object; the runtime frees the block. Whatever leaves the destructor is
    // logged here and disables the module, as the runtime would do.
    static void exit(ekModuleData moduleData) {
        try {
            object(moduleData)->~T();
        } catch (const exceptions::Exception &exception) {
            Log(logLevel::ERROR, "moduleExit(): '{:s}', disabling module.", exception.shortInfo);
            detail::disableModule(moduleData);
        } catch (const std::exception &exception) {
            Log(logLevel::ERROR, "moduleExit(): '{:s} :: {:s}', disabling module.",
                detail::exceptionTypeName(exception), exception.what());
            detail::disableModule(moduleData);
        } catch (...) {
            Log(logLevel::ERROR, "moduleExit(): 'unknown exception', disabling module.");
            detail::disableModule(moduleData);
        }
    }

    // Stores the description once, when the library is loaded.
    static bool libraryLoaded() noexcept {
        static bool described = false;
        if (!described) {
            described = true;
            try {
                info.description = T::initDescription();
            } catch (const std::exception &exception) {
                Log(logLevel::ERROR, "Module description failed, exception '{:s} :: {:s}'.",
                    detail::exceptionTypeName(exception), exception.what());
            }
        }
        return true;
    }

    static const ekModuleFunctionsS functions;
    static ekModuleInfoS info;

private:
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
ekModuleInfoS ModuleStatics<T>::info{1, "", sizeof(T), &ModuleStatics<T>::functions};

} // namespace ek

// Exports the library's module entry for MODULE_CLASS; one per library.
#define EK_REGISTER_MODULE_CLASS(MODULE_CLASS)                                                                         \
    extern "C" __attribute__((visibility("default"))) ekModuleInfo ekModuleGetInfo170(void) {                          \
        return &::ek::ModuleStatics<MODULE_CLASS>::info;                                                               \
    }                                                                                                                  \
    namespace {                                                                                                        \
    [[maybe_unused]] const bool ekModuleClassDescribed = ::ek::ModuleStatics<MODULE_CLASS>::libraryLoaded();           \
    }
