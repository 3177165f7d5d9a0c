// Locks and their order: docs/locking.md.

#include "modules_discovery.hpp"

#include "button_press.hpp"
#include "elf_exports.hpp"

#include "ek-processing/home_directory.hpp"
#include "ek-sdk/config.hpp"
#include "ek-sdk/config_option.hpp"
#include "ek-sdk/exception_name.hpp"
#include "ek-sdk/log.hpp"
#include "ek-sdk/mutex.hpp"
#include "ek-sdk/portable.h"
#include "ek-sdk/sort_unique.hpp"
#include "ek-sdk/thread_annotations.hpp"

#include <algorithm>
#include <climits>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <regex>
#include <set>
#include <stdexcept>
#include <string>
#include <typeinfo>
#include <utility>
#include <variant>
#include <vector>

#include <dlfcn.h>

// Relative to the executable's folder, as the programs find libeksdk: an installation finds its own modules wherever
// it was installed.
#ifndef EK_MODULES_INSTALL_DIR
#error "EK_MODULES_INSTALL_DIR must name the installation's module directory"
#endif

namespace fs = std::filesystem;

namespace {

// A module library stays mapped after its last reference is gone: a library (or one it pulled
// in) whose static state started threads crashes the process when its code is unmapped under
// them. Each distinct file therefore costs its mapping until exit, and a file rebuilt in place
// is seen again only after a restart.
constexpr int LIBRARY_LOAD_MODE = RTLD_NOW | RTLD_LOCAL | RTLD_NODELETE;

constexpr int32_t DESCRIPTION_LENGTH_MAX = 8192;
constexpr int32_t PATH_LENGTH_MAX = ek::ConfigOption::PATH_LENGTH_MAX;
constexpr int32_t ALTERNATIVE_PATHS_LENGTH_MAX = 8 * PATH_MAX;

constexpr const char *MODULES_NODE = "/system/modules/";

struct ModuleInformationData {
    ek::Mutex moduleDataLock;
    // One file per module name, in ascending order of the name.
    std::vector<fs::path> modulePaths EK_GUARDED_BY(moduleDataLock);
    // The files of modulePaths whose library exports ekModuleGetHooks.
    std::vector<fs::path> hookModulePaths EK_GUARDED_BY(moduleDataLock);

    // The two fixed places a scan searches besides the search path; a relative installation directory is taken
    // from the executable's folder.
    std::string installDirectory EK_GUARDED_BY(moduleDataLock) = EK_MODULES_INSTALL_DIR;
    ek::ExecutableLocator executableLocator EK_GUARDED_BY(moduleDataLock) = &portable_get_executable_location;
};

ModuleInformationData glModuleData;

std::string moduleNameOf(const fs::path &path) {
    return path.stem().string();
}

std::string loaderErrorText() {
    const char *text = dlerror();
    return (text == nullptr) ? std::string("unknown error") : std::string(text);
}

// The address of an exported symbol, or null with the loader's reason in `error`.
void *findSymbol(void *library, const char *name, std::string &error) {
    dlerror();
    void *symbol = dlsym(library, name);
    if (const char *text = dlerror(); text != nullptr) {
        error = text;
        return nullptr;
    }
    return symbol;
}

bool exportsSymbol(void *library, const char *name) {
    std::string ignored;
    return findSymbol(library, name, ignored) != nullptr;
}

constexpr const char *INFO_ENTRY = "ekModuleGetInfo170";
// Entries of older module interfaces: such a library is a module, only an outdated one.
constexpr const char *OUTDATED_INFO_ENTRIES[] = {"ekModuleGetInfo", "ekModuleGetInfo150"};

// A shared library without the module entry: no failure, it is just not a module.
struct NotAModule {
    std::string reason;
};

using LoadResult = std::variant<ek::ekModuleComponents, NotAModule>;

[[noreturn]] void throwLoadFailure(const std::string &pathText, const std::string &reason) {
    throw ek::LibraryLoadError(fmt::format("Failed to load library '{:s}', error: '{:s}'. If this is an outdated EK "
                                           "module, recompile it with the latest headers first.",
                                           pathText, reason));
}

// An outdated module is a failure; any other library without the entry is just not a module.
NotAModule noInfoEntry(const std::string &pathText, const std::string &lookupError, const bool outdated) {
    if (outdated) {
        throw std::runtime_error(
            fmt::format("This is an outdated EK module, please recompile it with the latest headers to make it "
                        "work again. Symbol 'ekModuleGetInfo170' not present in library '{:s}', error: '{:s}'.",
                        pathText, lookupError));
    }
    return NotAModule{fmt::format("Failed to find symbol 'ekModuleGetInfo170' in library '{:s}', error: '{:s}'.",
                                  pathText, lookupError)};
}

// Loading runs a library's constructors: a file is loaded only once its symbol table shows the module entry.
std::optional<NotAModule> checkExportsModuleEntry(const std::string &pathText) {
    const ek::ElfExports exports =
        ek::readElfExports(pathText, {INFO_ENTRY, OUTDATED_INFO_ENTRIES[0], OUTDATED_INFO_ENTRIES[1]});
    if (!exports.error.empty()) {
        throwLoadFailure(pathText, pathText + ": " + exports.error);
    }
    if (!exports.defines(INFO_ENTRY)) {
        const bool outdated = exports.defines(OUTDATED_INFO_ENTRIES[0]) || exports.defines(OUTDATED_INFO_ENTRIES[1]);
        return noInfoEntry(pathText, pathText + ": undefined symbol: " + INFO_ENTRY, outdated);
    }
    return std::nullopt;
}

LoadResult InternalLoadLibrary(const fs::path &path) {
    const std::string pathText = path.string();
    if (std::optional<NotAModule> notModule = checkExportsModuleEntry(pathText)) {
        return *notModule;
    }

    dlerror();
    ek::LibraryHandle library{dlopen(pathText.c_str(), LIBRARY_LOAD_MODE)};
    if (library == nullptr) {
        throwLoadFailure(pathText, loaderErrorText());
    }

    // The symbol table said so; the loader has the last word.
    std::string lookupError;
    void *getInfo = findSymbol(library.get(), INFO_ENTRY, lookupError);
    if (getInfo == nullptr) {
        const bool outdated = exportsSymbol(library.get(), OUTDATED_INFO_ENTRIES[0]) ||
                              exportsSymbol(library.get(), OUTDATED_INFO_ENTRIES[1]);
        library.reset();
        return noInfoEntry(pathText, lookupError, outdated);
    }

    std::function<void *(enum ekModuleHooks)> hooks;
    if (void *getHooks = findSymbol(library.get(), "ekModuleGetHooks", lookupError); getHooks != nullptr) {
        hooks = reinterpret_cast<ekModuleGetHooksFunction>(getHooks);
    }

    const ekModuleInfo info = reinterpret_cast<ekModuleGetInfo170Function>(getInfo)();
    if (info == nullptr) {
        throw std::runtime_error(fmt::format("Failed to get info from library '{:s}'.", pathText));
    }

    return ek::ekModuleComponents{std::move(library), info, std::move(hooks)};
}

// Loading a library that must be a module: anything else is an error.
ek::ekModuleComponents loadModuleLibrary(const fs::path &path) {
    LoadResult loaded = InternalLoadLibrary(path);
    if (const NotAModule *notModule = std::get_if<NotAModule>(&loaded)) {
        throw std::range_error(notModule->reason);
    }
    return std::get<ek::ekModuleComponents>(std::move(loaded));
}

// Every module file below the directory, canonical, in ascending path order. A directory that
// cannot be listed is reported and contributes nothing, so one unreadable entry of the search
// path does not leave the runtime without modules.
std::vector<fs::path> findModuleCandidates(const fs::path &directory) {
    // The stem must be a valid node name; versioned files (name.so.1) are not modules.
    static const std::regex pattern(R"(\w[\w-]*\.so)", std::regex::ECMAScript);

    std::error_code error;
    if (!fs::is_directory(directory, error)) {
        return {};
    }

    std::vector<fs::path> candidates;
    fs::recursive_directory_iterator entry(directory, fs::directory_options::skip_permission_denied, error);
    for (; !error && entry != fs::recursive_directory_iterator(); entry.increment(error)) {
        std::error_code entryError;
        // Follows a link to a regular file, as wanted; a dangling link is no candidate.
        if (!entry->is_regular_file(entryError)) {
            continue;
        }
        if (!std::regex_match(entry->path().filename().string(), pattern)) {
            continue;
        }
        fs::path canonical = fs::canonical(entry->path(), entryError);
        if (entryError) {
            // Gone since it was listed.
            continue;
        }
        candidates.push_back(std::move(canonical));
    }

    if (error) {
        ek::Log(ek::logLevel::ERROR, "Module directory '{:s}': {:s}", directory.string(), error.message());
        return {};
    }

    ek::vectorSortUnique(candidates);
    return candidates;
}

std::vector<std::string> splitSearchPath(const std::string &searchPath) {
    std::vector<std::string> entries;
    size_t start = 0;
    while (true) {
        const size_t end = searchPath.find('|', start);
        entries.push_back(searchPath.substr(start, (end == std::string::npos) ? std::string::npos : end - start));
        if (end == std::string::npos) {
            return entries;
        }
        start = end + 1;
    }
}

// Drops the entries of modulesSearchPath that name one of the fixed directories (in exactly
// this form), since those are searched anyway. Whole entries only: a longer entry that merely
// starts with the same text stays intact.
void cleanupModulesSearchPath(const ek::Config::Node &modulesNode, const std::string &directory) {
    const std::string searchPath = modulesNode.get<ek::Config::STRING>("modulesSearchPath");

    std::vector<std::string> entries = splitSearchPath(searchPath);
    const auto kept = std::remove(entries.begin(), entries.end(), directory);
    if (kept == entries.end()) {
        return;
    }
    entries.erase(kept, entries.end());

    std::string cleaned;
    for (size_t i = 0; i < entries.size(); i++) {
        if (i > 0) {
            cleaned += '|';
        }
        cleaned += entries[i];
    }
    modulesNode.put<ek::Config::STRING>("modulesSearchPath", cleaned);
}

// The checks the tree would otherwise make as fatal reports at creation; a module's faulty
// record is the module's problem, not the runtime's.
void checkModuleInfo(const ekModuleInfoS &info, const std::string &pathText) {
    if (info.version < 0) {
        throw std::out_of_range(fmt::format("Module version {:d} is negative.", info.version));
    }
    if (info.description == nullptr) {
        throw std::invalid_argument("Module description is missing.");
    }
    const size_t descriptionLength = std::char_traits<char>::length(info.description);
    if (descriptionLength < 1 || descriptionLength > static_cast<size_t>(DESCRIPTION_LENGTH_MAX)) {
        throw std::length_error(fmt::format("Module description length {:d} is outside the range 1 to {:d}.",
                                            descriptionLength, DESCRIPTION_LENGTH_MAX));
    }
    if (pathText.size() > static_cast<size_t>(PATH_LENGTH_MAX)) {
        throw std::length_error(
            fmt::format("Module file path length {:d} exceeds {:d}.", pathText.size(), PATH_LENGTH_MAX));
    }
}

void logCandidateFailure(const std::string &name, const std::exception &exception) {
    ek::Log(ek::logLevel::ERROR, "Module candidate '{:s}': {:s}", name, exception.what());
}

// Proves one candidate of a scan and publishes it, or lists it as an alternative when an
// earlier candidate took its name. A candidate that fails leaves no trace and takes no name.
void registerCandidate(const ek::Config::Node &modulesNode, const fs::path &candidate, std::set<std::string> &taken)
    EK_REQUIRES(glModuleData.moduleDataLock) {
    using namespace ek::Config;

    const std::string name = moduleNameOf(candidate);
    const std::string pathText = candidate.string();

    LoadResult loaded;
    try {
        loaded = InternalLoadLibrary(candidate);
    } catch (const std::exception &failure) {
        logCandidateFailure(name, failure);
        return;
    }
    if (const NotAModule *notModule = std::get_if<NotAModule>(&loaded)) {
        ek::Log(ek::logLevel::DEBUG, "Module candidate '{:s}': {:s} (probably not a EK module)", name,
                notModule->reason);
        return;
    }
    ek::ekModuleComponents components = std::get<ek::ekModuleComponents>(std::move(loaded));

    if (taken.contains(name)) {
        try {
            const Node node = modulesNode.getRelativeNode(name + "/");
            const std::string listed = node.get<STRING>("alternativePaths");
            node.updateReadOnly<STRING>("alternativePaths", listed.empty() ? pathText : listed + "|" + pathText);
        } catch (const std::exception &failure) {
            logCandidateFailure(name, failure);
        }
        return;
    }

    Node node;
    try {
        checkModuleInfo(*components.info, pathText);

        node = modulesNode.getRelativeNode(name + "/");
        node.create<INT>("version", components.info->version, {0, INT32_MAX}, READ_ONLY | NO_EXPORT, "Module version.");
        node.create<STRING>("description", components.info->description, {1, DESCRIPTION_LENGTH_MAX},
                            READ_ONLY | NO_EXPORT, "Module description.");
        node.create<STRING>("path", pathText, {1, PATH_LENGTH_MAX}, READ_ONLY | NO_EXPORT, "Module file full path.");
        node.create<STRING>("alternativePaths", "", {0, ALTERNATIVE_PATHS_LENGTH_MAX}, READ_ONLY | NO_EXPORT,
                            "Alternative module file paths (not loaded).");
        node.create<BOOL>("hasHooks", static_cast<bool>(components.hooks), {}, READ_ONLY | NO_EXPORT,
                          "Module has hooks interface.");
    } catch (const std::exception &failure) {
        // Whatever the tree refused (through its error-log callback) or the checks found.
        logCandidateFailure(name, failure);
        if (node != nullptr) {
            node.removeNode();
        }
        return;
    }

    taken.insert(name);
    glModuleData.modulePaths.push_back(candidate);
    if (components.hooks) {
        glModuleData.hookModulePaths.push_back(candidate);
    }
}

void appendAll(std::vector<fs::path> &to, std::vector<fs::path> &&from) {
    to.insert(to.end(), std::make_move_iterator(from.begin()), std::make_move_iterator(from.end()));
}

} // namespace

namespace ek {

void LibraryUnloader::operator()(void *handle) const noexcept {
    if (handle != nullptr) {
        dlclose(handle);
    }
}

void ModulesUpdateInformation() {
    ek::MutexLock lock(glModuleData.moduleDataLock);

    const Config::Node modulesNode = Config::GLOBAL.getNode(MODULES_NODE);
    modulesNode.clearSubTree(false);
    modulesNode.removeSubTree();
    glModuleData.modulePaths.clear();
    glModuleData.hookModulePaths.clear();

    const std::string searchPath = modulesNode.get<Config::STRING>("modulesSearchPath");

    std::vector<fs::path> candidates;
    for (const std::string &entry : splitSearchPath(searchPath)) {
        if (entry.empty()) {
            continue;
        }
        // A folder named from the home directory: '~' is expanded after the separators too, as no shell does.
        const std::expected<std::string, std::string> directory = expandHomeDirectory(entry);
        if (!directory) {
            Log(logLevel::WARNING, "Module search path entry not searched: {:s}", directory.error());
            continue;
        }
        appendAll(candidates, findModuleCandidates(*directory));
    }

    const MallocPointer<char> location{glModuleData.executableLocator()};
    if (location == nullptr) {
        throw std::runtime_error("Could not determine executable location.");
    }
    fs::path executableDirectory{location.get()};
    std::error_code ignored;
    if (!fs::is_directory(executableDirectory, ignored)) {
        executableDirectory = executableDirectory.parent_path();
    }
    const fs::path executableModules = executableDirectory / "ek_modules";
    appendAll(candidates, findModuleCandidates(executableModules));
    cleanupModulesSearchPath(modulesNode, executableModules.string());

    const std::string installDirectory =
        (executableDirectory / glModuleData.installDirectory).lexically_normal().string();
    appendAll(candidates, findModuleCandidates(installDirectory));
    cleanupModulesSearchPath(modulesNode, installDirectory);

    // Stable, so that files of one name keep the search order: the search path in its order,
    // then ek_modules/, then the installation directory.
    std::stable_sort(candidates.begin(), candidates.end(), [](const fs::path &lhs, const fs::path &rhs) {
        return lhs.stem().native() < rhs.stem().native();
    });

    std::set<std::string> taken;
    for (const fs::path &candidate : candidates) {
        registerCandidate(modulesNode, candidate, taken);
    }

    if (glModuleData.modulePaths.empty()) {
        Log(logLevel::ERROR, "Failed to find any modules (additional search paths = '{:s}').", searchPath);
    } else {
        Log(logLevel::DEBUG, "Found {:d} modules (additional search paths = '{:s}').", glModuleData.modulePaths.size(),
            searchPath);
    }

    glModuleData.modulePaths.shrink_to_fit();
}

ekModuleComponents ModulesLoadLibrary(std::string_view moduleName) {
    fs::path path;
    {
        ek::MutexLock lock(glModuleData.moduleDataLock);
        const auto found =
            std::find_if(glModuleData.modulePaths.begin(), glModuleData.modulePaths.end(),
                         [moduleName](const fs::path &modulePath) { return modulePath.stem().native() == moduleName; });
        if (found != glModuleData.modulePaths.end()) {
            path = *found;
        }
    }

    if (path.empty()) {
        throw std::runtime_error(fmt::format("No module library for '{:s}' found.", moduleName));
    }
    return loadModuleLibrary(path);
}

void ModulesUnloadLibrary(LibraryHandle &library) noexcept {
    library.reset();
}

void ModulesExecuteHook(enum ekModuleHooks hook, const std::function<void(void *)> &callback) {
    ek::MutexLock lock(glModuleData.moduleDataLock);

    for (const fs::path &path : glModuleData.hookModulePaths) {
        ekModuleComponents components;
        try {
            components = loadModuleLibrary(path);
        } catch (const std::exception &failure) {
            logCandidateFailure(moduleNameOf(path), failure);
            continue;
        }

        try {
            // An empty callable (the file lost its hook entry since the scan) throws here too.
            void *result = components.hooks(hook);
            if (result != nullptr && callback) {
                callback(result);
            }
        } catch (const std::exception &failure) {
            Log(logLevel::ERROR, "ek::ModulesExecuteHook(): '{:s} :: {:s}'.", exceptionTypeName(failure),
                failure.what());
        } catch (...) {
            Log(logLevel::ERROR, "ek::ModulesExecuteHook(): '{:s} :: {:s}'.", "unknown", "not a standard exception");
        }
    }
}

void ModulesUpdateInformationListener(ekConfigNode node, void * /*userData*/, enum ekConfigAttributeEvents event,
                                      const char *changeKey, enum ekConfigAttributeType changeType,
                                      union ekConfigAttributeValue changeValue) {
    onButtonPress(node, event, changeKey, changeType, changeValue, "updateModulesInformation", [] {
        try {
            ModulesUpdateInformation();
        } catch (const std::exception &failure) {
            Log(logLevel::ERROR, "ek::ModulesUpdateInformationListener(): '{:s} :: {:s}'.", exceptionTypeName(failure),
                failure.what());
        }
    });
}

void setModulesInstallDirectory(std::string directory) {
    ek::MutexLock lock(glModuleData.moduleDataLock);
    glModuleData.installDirectory = directory.empty() ? std::string(EK_MODULES_INSTALL_DIR) : std::move(directory);
}

void setModulesExecutableLocator(ExecutableLocator locator) {
    ek::MutexLock lock(glModuleData.moduleDataLock);
    glModuleData.executableLocator = (locator != nullptr) ? locator : &portable_get_executable_location;
}

} // namespace ek
