#include "library_hooks.hpp"

#include "logger.hpp"
#include "main_data.hpp"
#include "module.hpp"

#include "ek-sdk/sdk_init.hpp"

namespace ek {

void setupLibraryHooks() {
    MainData &data = MainData::getGlobal();
    Types::TypeSystem &typeSystem = data.typeSystem;
    SDKLibFunctionPointers &table = data.libFunctionPointers;

    table.typeSystemGetInfoByIdentifier = [&typeSystem](const char *typeIdentifier, const Module *module) {
        return typeSystem.getTypeInfo(typeIdentifier, module);
    };
    table.typeSystemGetInfoByID = [&typeSystem](uint32_t typeId, const Module *module) {
        return typeSystem.getTypeInfo(typeId, module);
    };
    table.registerType = [](Module *module, ekType type) { module->registerType(type); };
    table.registerOutput = [](Module *module, std::string_view name, std::string_view typeIdentifier) {
        module->registerOutput(name, typeIdentifier);
    };
    table.registerInput = [](Module *module, std::string_view name, std::string_view typeIdentifier, bool optional) {
        module->registerInput(name, typeIdentifier, optional);
    };
    table.outputAllocate = [](Module *module, std::string_view name) { return module->outputAllocate(name); };
    table.outputCommit = [](Module *module, std::string_view name) { module->outputCommit(name); };
    table.inputGet = [](Module *module, std::string_view name) { return module->inputGet(name); };
    table.inputAdvance = [](Module *module, std::string_view name) { module->inputAdvance(name); };
    table.inputDismiss = [](Module *module, std::string_view name, const ekTypedObject *packet) {
        module->inputDismiss(name, packet);
    };
    table.outputGetInfoNode = [](Module *module, std::string_view name) { return module->outputGetInfoNode(name); };
    table.inputGetInfoNode = [](Module *module, std::string_view name) -> const Config::Node {
        return module->inputGetInfoNode(name);
    };
    table.inputIsConnected = [](Module *module, std::string_view name) { return module->inputIsConnected(name); };
    table.log = &LoggerInternal::LogInternal;
    table.moduleLog = [](Module *module, logLevel level, std::string_view message) {
        LoggerInternal::LogWithBlock(module->getLogBlock(), level, message);
    };

    SDKLibInit(&table);
}

} // namespace ek
