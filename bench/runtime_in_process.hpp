#pragma once

// The runtime's module engine inside a benchmark program: module discovery over given folders, modules added,
// linked, started and removed through the configuration tree as a client would, and a scratch folder for the
// runtime's files. For the benchmarks that measure packets moving between real module threads.

#include "deferred_requests.hpp"
#include "library_hooks.hpp"
#include "module_management.hpp"
#include "modules_discovery.hpp"

#include "ek-sdk/config.hpp"

#include <stdlib.h>
#include <string.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

namespace ek::bench::runtime {

inline std::filesystem::path &scratch() {
    static std::filesystem::path path;
    return path;
}

inline char *locateExecutable() {
    return ::strdup((scratch() / "bin" / "ek-runtime").c_str());
}

// Sets the runtime up in this process with modules found in `searchPath` (folders separated by '|').
inline void attachRuntime(const std::string &searchPath) {
    setupLibraryHooks();

    std::string root = (std::filesystem::temp_directory_path() / "ek-runtime-bench-XXXXXX").string();
    if (::mkdtemp(root.data()) == nullptr) {
        std::perror("mkdtemp");
        std::exit(1);
    }
    scratch() = root;
    std::filesystem::create_directories(scratch() / "bin");
    std::filesystem::create_directories(scratch() / "install");
    setModulesExecutableLocator(&locateExecutable);
    setModulesInstallDirectory((scratch() / "install").string());

    const Config::Node modules = Config::GLOBAL.getNode("/system/modules/");
    modules.create<Config::STRING>("modulesSearchPath", searchPath, {0, 64 * 4096}, Config::NORMAL,
                                   "Additional directories to search loadable modules in, separated by '|'.");
    modules.create<Config::BOOL>("updateModulesInformation", false, {}, Config::NO_EXPORT,
                                 "Update modules information.");
    ModulesUpdateInformation();
}

// Ends the deferred requests' thread and removes the scratch folder.
inline void detachRuntime() {
    DeferredRequests::shutdown();
    std::error_code ignored;
    std::filesystem::remove_all(scratch(), ignored);
}

inline Config::Node moduleNode(const std::string &name) {
    return Config::GLOBAL.getNode("/mainloop/" + name + "/");
}

inline Config::Node inputNode(const std::string &name, const std::string &input = "in") {
    return moduleNode(name).getRelativeNode("inputs/" + input + "/");
}

// Polls `condition` until it holds; false after `timeout`, which only a fault reaches.
inline bool waitUntil(const std::function<bool()> &condition,
                      std::chrono::seconds timeout = std::chrono::seconds(120)) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

// Adds an instance of `library`, its input "in" linked to `from` ("module[output]") unless that is empty.
inline void addModuleInstance(const std::string &name, const std::string &library, const std::string &from = "") {
    addModule(name, library, true);
    if (!from.empty()) {
        inputNode(name).put<Config::STRING>("from", from);
        DeferredRequests::flush();
    }
}

inline void setRunning(const std::string &name, bool running) {
    moduleNode(name).put<Config::BOOL>("running", running);
}

inline void removeModules(const std::vector<std::string> &consumersFirst) {
    for (const std::string &name : consumersFirst) {
        removeModule(name);
    }
}

} // namespace ek::bench::runtime
