// The module instance as a node of the tree: construction (name check, library, basic attributes, static
// initialisation), the listeners through which the tree drives the instance, and destruction.
//
// Locks and their order: docs/locking.md.

#include "module.hpp"

#include "cpu_times.hpp"
#include "logger.hpp"
#include "main_data.hpp"
#include "module_names.hpp"
#include "modules_discovery.hpp"

#include "ek-sdk/config_option.hpp"
#include "ek-sdk/exception_name.hpp"
#include "ek-sdk/log.hpp"

#include <fmt/format.h>

#include <cstdint>
#include <cstring>
#include <limits>
#include <optional>
#include <stdexcept>
#include <string>

namespace ek {

Module::Module(std::string_view moduleName, std::string_view libraryName)
    : ekModuleDataS{nullptr, nullptr}, name(moduleName), configNode(Config::GLOBAL.getNode(modulePath(moduleName))),
      cycleTime(configNode) {
    // The gateway turns the module data a module holds back into this object at the same address.
    static_assert(std::is_base_of_v<ekModuleDataS, Module>);

    // Construction and static initialisation log as the runtime; the caller restores its own block.
    LoggerInternal::set(nullptr);

    if (!isValidName(name)) {
        const std::string text = fmt::format("{:s}: invalid name.", name);
        Log(logLevel::ERROR, "{:s}", text);
        throw std::runtime_error(text);
    }

    try {
        ekModuleComponents components = ModulesLoadLibrary(libraryName);
        info = components.info;
        library = std::shared_ptr<void>(components.library.release(), LibraryUnloader{});
    } catch (const std::exception &failure) {
        const std::string text = fmt::format("{:s}: module library load failed, exception '{:s} :: {:s}'.", name,
                                             exceptionTypeName(failure), failure.what());
        Log(logLevel::ERROR, "{:s}", text);
        throw std::runtime_error(text);
    }

    if (info->functions == nullptr || info->functions->moduleRun == nullptr) {
        const std::string text = fmt::format("{:s}: moduleRun() function is not set, this is not allowed.", name);
        Log(logLevel::ERROR, "{:s}", text);
        library.reset();
        throw std::runtime_error(text);
    }

    moduleState = nullptr;
    moduleNode = configNode;
    // The lines of listeners on the module's node (the runtime's own among them) are the module's.
    ekModuleBindNode(this);

    configNode.create<Config::STRING>("moduleLibrary", std::string(libraryName), {1, ek::ConfigOption::PATH_LENGTH_MAX},
                                      Config::READ_ONLY, "Module library.");

    try {
        loggingInit();
        runningInit();
        staticInit();
    } catch (...) {
        // The listeners point into this object, which is gone once the exception leaves the constructor; the
        // node itself stays until the caller removes it.
        removeInstanceListeners();
        throw;
    }

    Log(logLevel::DEBUG, "Module initialized.");
}

Module::~Module() {
    LoggerInternal::set(nullptr);

    bool requested = false;
    {
        MutexLock lock(runMutex);
        requested = runRequested;
    }
    if (isRunning.load() || requested) {
        Log(logLevel::ERROR, "Destroying a running module. This should never happen!");
    }

    if (thread.joinable()) {
        Log(logLevel::ERROR, "Destroying a module whose thread was not stopped. This should never happen!");
        stopThread();
    }

    try {
        registerInput("ALL", "REMOVE", false);
        registerOutput("ALL", "REMOVE");
    } catch (const std::exception &failure) {
        Log(logLevel::ERROR, "Removing inputs and outputs failed: '{:s} :: {:s}'.", exceptionTypeName(failure),
            failure.what());
    }

    if (connectedInputs.load() != 0) {
        Log(logLevel::ERROR, "Connected inputs remain. This should never happen!");
    }

    configNode.removeNode();

    MainData::getGlobal().typeSystem.unregisterModuleTypes(this);

    Log(logLevel::DEBUG, "Module destroyed.");

    library.reset();
}

void Module::loggingInit() {
    logBlock.prefix = name;
    logBlock.module = this;

    LoggerInternal::createLogLevelAttribute(configNode, "Module-specific log-level.", &logBlock);
    configNode.addAttributeListener(&logBlock, &LoggerInternal::logLevelAttributeListener);
}

void Module::runningInit() {
    configNode.create<Config::BOOL>("running", false, {}, Config::NORMAL, "Module start/stop.");
    configNode.create<Config::BOOL>("isRunning", false, {}, Config::READ_ONLY | Config::NO_EXPORT,
                                    "Module running state.");

    configNode.addAttributeListener(this, &moduleRunningListener);

    // Read before taking runMutex: the running listener holds the node's lock when it takes runMutex.
    const bool requested = configNode.get<Config::BOOL>("running");
    {
        MutexLock lock(runMutex);
        runRequested = requested;
        forcedStop = false;
    }
    isRunning.store(false);
    configNode.updateReadOnly<Config::BOOL>("isRunning", false);
}

void Module::staticInit() {
    configNode.addAttributeListener(&configUpdated, &moduleConfigUpdateListener);

    if (info->functions->moduleStaticInit != nullptr) {
        try {
            // Its lines stay the runtime's, and are the module's to say once: a start that fails later for the
            // reason they gave does not repeat it.
            struct StaticInitLines {
                explicit StaticInitLines(ekModuleData module) noexcept { ekModuleStaticInitRuns(module); }
                ~StaticInitLines() { ekModuleStaticInitRuns(nullptr); }
            } lines(this);
            if (!info->functions->moduleStaticInit(this)) {
                throw std::runtime_error("Failed static module initialization");
            }
        } catch (const std::exception &failure) {
            // A module that reported its failure with the reason it logged (the class layer does) has that reason
            // carried on to whoever adds the module, and this line is only DEBUG.
            const std::optional<std::string> reason = runState.loggedReason();
            const std::string text = reason ? fmt::format("moduleStaticInit(): failed, exception '{:s}'.", *reason)
                                            : fmt::format("moduleStaticInit(): failed, exception '{:s} :: {:s}'.",
                                                          exceptionTypeName(failure), failure.what());
            Log(reason ? logLevel::DEBUG : logLevel::ERROR, "{:s}", text);

            registerInput("ALL", "REMOVE", false);
            registerOutput("ALL", "REMOVE");
            MainData::getGlobal().typeSystem.unregisterModuleTypes(this);
            library.reset();

            throw std::runtime_error(text);
        }
    }

    configNode.attributeModifierGUISupport();
    configNode.attributeModifierPriorityAttributes("running");

    configNode.create<Config::FLOAT>("cpuUsage", 0.0F, {0.0F, 100.0F}, Config::READ_ONLY | Config::NO_EXPORT,
                                     "CPU thread usage");
    configNode.create<Config::LONG>("cpuTime", 0, {0, std::numeric_limits<int64_t>::max()},
                                    Config::READ_ONLY | Config::NO_EXPORT, "CPU Time elapsed");

    previousSystemTime = 0;
    previousThreadTime = 0;
    cpuStartTime = getThreadCPUTime();
}

void Module::removeInstanceListeners() noexcept {
    configNode.removeAttributeListener(&logBlock, &LoggerInternal::logLevelAttributeListener);
    configNode.removeAttributeListener(this, &moduleRunningListener);
    configNode.removeAttributeListener(&configUpdated, &moduleConfigUpdateListener);
}

void Module::moduleRunningListener(ekConfigNode, void *userData, enum ekConfigAttributeEvents event,
                                   const char *changeKey, enum ekConfigAttributeType changeType,
                                   union ekConfigAttributeValue changeValue) {
    if (event != EK_CONFIG_ATTRIBUTE_MODIFIED || changeType != EK_CONFIG_BOOL ||
        std::strcmp(changeKey, "running") != 0) {
        return;
    }

    auto *module = static_cast<Module *>(userData);
    {
        MutexLock lock(module->runMutex);
        module->runRequested = changeValue.boolValue;
        module->runStateChanged.store(true);
    }
    module->runCond.notify_all();
    module->wakeUp();
}

void Module::moduleConfigUpdateListener(ekConfigNode, void *userData, enum ekConfigAttributeEvents event,
                                        const char *changeKey, enum ekConfigAttributeType,
                                        union ekConfigAttributeValue) {
    if (event != EK_CONFIG_ATTRIBUTE_MODIFIED) {
        return;
    }
    // The runtime's own periodic figures are not configuration.
    if (std::strcmp(changeKey, "cpuUsage") == 0 || std::strcmp(changeKey, "cpuTime") == 0 ||
        std::strstr(changeKey, "cycleTime") != nullptr) {
        return;
    }
    static_cast<std::atomic<bool> *>(userData)->store(true);
}

int64_t Module::getThreadCPUTime() {
    return threadCpuTime();
}

} // namespace ek
