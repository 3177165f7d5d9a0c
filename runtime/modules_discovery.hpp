#pragma once

// The runtime's list of loadable modules: finds module libraries on disk, publishes them
// under /system/modules/, loads a module's library by name and runs hooks in hook modules.

#include "ek-sdk/config_types.h"
#include "ek-sdk/module.h"

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <system_error>

namespace ek {

// Gives one reference to a loaded library back to the loader.
struct LibraryUnloader {
    void operator()(void *handle) const noexcept;
};

// One reference to a loaded shared library; resetting or destroying it unloads the library once.
using LibraryHandle = std::unique_ptr<void, LibraryUnloader>;

// The loader refused a library file. what() is the plain text, without an error-code suffix.
class LibraryLoadError : public std::system_error {
public:
    explicit LibraryLoadError(const std::string &text) : std::system_error(std::error_code(), text), text_(text) {}

    const char *what() const noexcept override { return text_.c_str(); }

private:
    std::string text_;
};

// What loading one module library yields. Members are destroyed in reverse order: the hook
// callable goes before the library it points into.
struct ekModuleComponents {
    LibraryHandle library;
    // Never null in a returned value; valid only while `library` is loaded.
    ekModuleInfo info = nullptr;
    // Empty when the library has no ekModuleGetHooks entry.
    std::function<void *(enum ekModuleHooks)> hooks;
};

// Rebuilds the module lists and the nodes under /system/modules/ from the module files found
// in modulesSearchPath, in ek_modules/ beside the executable and in the installation's module
// directory (../lib/ek/modules/ from the executable's folder).
void ModulesUpdateInformation();

// Loads the library of the named module, as registered by the last scan.
ekModuleComponents ModulesLoadLibrary(std::string_view moduleName);

// Unloads the library if the handle holds one and leaves the handle empty.
void ModulesUnloadLibrary(LibraryHandle &library) noexcept;

// Runs the hook in every module that has hooks; a non-null result is handed to the callback
// (when there is one). A module's failure is logged, never thrown.
void ModulesExecuteHook(enum ekModuleHooks hook, const std::function<void(void *)> &callback);

// Attribute listener of /system/modules/: the button updateModulesInformation runs a scan.
void ModulesUpdateInformationListener(ekConfigNode node, void *userData, enum ekConfigAttributeEvents event,
                                      const char *changeKey, enum ekConfigAttributeType changeType,
                                      union ekConfigAttributeValue changeValue);

// The installation's module directory that scans search; a relative one is taken from the
// executable's folder. Fixed when the runtime is built; tests point it elsewhere. An empty text
// restores the built-in one.
void setModulesInstallDirectory(std::string directory);

// Where scans learn the executable's location (a malloc'd canonical path, or null), whose
// ek_modules/ folder they search. Null restores portable_get_executable_location; tests
// point it elsewhere.
using ExecutableLocator = char *(*)();
void setModulesExecutableLocator(ExecutableLocator locator);

} // namespace ek
