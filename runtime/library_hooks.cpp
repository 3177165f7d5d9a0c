/*
 * Connects the SDK's function table to the runtime. A module's call arrives at a table entry with
 * its module data, which is cast back to the runtime's Module and passed to the method of the same
 * purpose; type lookups go to the type system and log lines to the logger instead. The entries
 * catch nothing, so an exception such as the one for an unknown port name passes on to the caller.
 */
#include "library_hooks.hpp"

#include "logger.hpp"
#include "main_data.hpp"
#include "module.hpp"

#include "ek-sdk/sdk_init.hpp"

namespace ek {

namespace {

// Every module data the gateway hands on is the base of a runtime module object: modules get it only from the runtime.
Module *moduleOf(ekModuleData moduleData) noexcept {
    // The cast is unchecked: a pointer to anything but a Module is undefined behaviour, and null
    // stays null, so callers must pass real module data.
    return static_cast<Module *>(moduleData);
}

} // namespace

void setupLibraryHooks() {
    MainData &data = MainData::getGlobal();
    Types::TypeSystem &typeSystem = data.typeSystem;
    SDKLibFunctionPointers &table = data.libFunctionPointers;

    // Both lookups capture the type system by reference, so they are usable only as long as the
    // global MainData exists.
    table.typeSystemGetInfoByIdentifier = [&typeSystem](const char *typeIdentifier, ekModuleData moduleData) {
        return typeSystem.getTypeInfo(typeIdentifier, moduleData);
    };
    table.typeSystemGetInfoByID = [&typeSystem](uint32_t typeId, ekModuleData moduleData) {
        return typeSystem.getTypeInfo(typeId, moduleData);
    };
    table.registerType = [](ekModuleData moduleData, ekType type) { moduleOf(moduleData)->registerType(type); };
    table.registerOutput = [](ekModuleData moduleData, std::string_view name, std::string_view typeIdentifier) {
        moduleOf(moduleData)->registerOutput(name, typeIdentifier);
    };
    table.registerInput = [](ekModuleData moduleData, std::string_view name, std::string_view typeIdentifier,
                             bool optional) { moduleOf(moduleData)->registerInput(name, typeIdentifier, optional); };
    // Repeated calls return the same pending packet until a commit sends it.
    table.outputAllocate = [](ekModuleData moduleData, std::string_view name) {
        return moduleOf(moduleData)->outputAllocate(name);
    };
    table.outputCommit = [](ekModuleData moduleData, std::string_view name) {
        moduleOf(moduleData)->outputCommit(name);
    };
    // Each call that returns a packet also adds a hold on it, which one inputDismiss with the same
    // pointer gives up.
    table.inputGet = [](ekModuleData moduleData, std::string_view name) {
        return moduleOf(moduleData)->inputGet(name);
    };
    // An empty name advances every input of the module.
    table.inputAdvance = [](ekModuleData moduleData, std::string_view name) {
        moduleOf(moduleData)->inputAdvance(name);
    };
    table.inputDismiss = [](ekModuleData moduleData, std::string_view name, const ekTypedObject *packet) {
        moduleOf(moduleData)->inputDismiss(name, packet);
    };
    table.outputsNewTime = [](ekModuleData moduleData, uint64_t mark) { moduleOf(moduleData)->outputsNewTime(mark); };
    table.inputsNewTime = [](ekModuleData moduleData) { return moduleOf(moduleData)->inputsNewTime(); };
    table.outputGetInfoNode = [](ekModuleData moduleData, std::string_view name) {
        return moduleOf(moduleData)->outputGetInfoNode(name);
    };
    table.inputGetInfoNode = [](ekModuleData moduleData, std::string_view name) -> const Config::Node {
        return moduleOf(moduleData)->inputGetInfoNode(name);
    };
    table.inputIsConnected = [](ekModuleData moduleData, std::string_view name) {
        return moduleOf(moduleData)->inputIsConnected(name);
    };
    table.log = &LoggerInternal::logMessage;
    // Logs under the block of the module passed in, whichever block is current.
    table.moduleLog = [](ekModuleData moduleData, logLevel level, std::string_view message) {
        LoggerInternal::logWithBlock(moduleOf(moduleData)->getLogBlock(), level, message);
    };
    table.moduleFailed = [](ekModuleData moduleData, std::string_view cause) {
        moduleOf(moduleData)->moduleFailed(cause);
    };
    // Without a current log block there is no module to name, and the caller gets null.
    table.currentModule = []() -> ekModuleData {
        const LoggerInternal::LogBlock *block = LoggerInternal::get();
        return (block == nullptr) ? nullptr : block->module;
    };

    // Comes last, so that the SDK receives the table with all the entries above already set.
    SDKLibInit(&table);
}

} // namespace ek
