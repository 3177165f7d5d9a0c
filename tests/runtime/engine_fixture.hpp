#pragma once

// The module engine in-process: the runtime's callback table attached to libeksdk (with every log line
// recorded), a module scan that finds exactly the test-only engine modules, helpers to add, link, start
// and stop modules, and a tear-down that removes every module and its node again.

#include "config_fixture.hpp"
#include "deferred_requests.hpp"
#include "library_hooks.hpp"
#include "main_data.hpp"
#include "module.hpp"
#include "module_management.hpp"
#include "modules_discovery.hpp"

#include "engine_probe.hpp"

#include "ek-sdk/config.hpp"
#include "ek-sdk/log.hpp"

#include <gtest/gtest.h>

#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#ifndef EK_ENGINE_MODULES_DIR
#error "EK_ENGINE_MODULES_DIR must name the folder of the test-only engine modules"
#endif

namespace ek::test {

// Every line logged through the gateway, whatever its level, recorded before the runtime's logger filters it.
class EngineLog {
public:
    static EngineLog &instance() {
        static EngineLog log;
        return log;
    }

    void add(logLevel level, std::string_view message) {
        std::lock_guard lock(mutex_);
        entries_.emplace_back(level, std::string(message));
    }

    void clear() {
        std::lock_guard lock(mutex_);
        entries_.clear();
    }

    bool contains(logLevel level, std::string_view text) const {
        std::lock_guard lock(mutex_);
        return std::any_of(entries_.begin(), entries_.end(), [&](const auto &entry) {
            return entry.first == level && entry.second.find(text) != std::string::npos;
        });
    }

    std::size_t count(logLevel level, std::string_view text) const {
        std::lock_guard lock(mutex_);
        return static_cast<std::size_t>(std::count_if(entries_.begin(), entries_.end(), [&](const auto &entry) {
            return entry.first == level && entry.second.find(text) != std::string::npos;
        }));
    }

private:
    mutable std::mutex mutex_;
    std::vector<std::pair<logLevel, std::string>> entries_;
};

// How long a step of a stress program may make no progress before it counts as stuck. The programs run side by side
// under ThreadSanitizer, on two cores in CI: a step is often slow there, and only a stuck one is a fault.
inline constexpr std::chrono::minutes STUCK_AFTER{5};

// Waits up to `timeout` for the condition, checking every millisecond.
inline bool eventually(const std::function<bool()> &condition,
                       std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!condition()) {
        if (std::chrono::steady_clock::now() >= deadline) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

// Waits until `condition` holds, however long the work takes while `progress` keeps changing: false only when
// `progress` stayed the same for `stuckAfter`, so the limit catches a deadlock without timing the work.
inline bool eventuallyWhileProgressing(const std::function<bool()> &condition, const std::function<int64_t()> &progress,
                                       std::chrono::milliseconds stuckAfter) {
    int64_t last = progress();
    auto stuckAt = std::chrono::steady_clock::now() + stuckAfter;
    while (!condition()) {
        const int64_t now = progress();
        if (now != last) {
            last = now;
            stuckAt = std::chrono::steady_clock::now() + stuckAfter;
        } else if (std::chrono::steady_clock::now() >= stuckAt) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

class EngineFixture : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        static std::once_flag attach;
        std::call_once(attach, [] {
            setupLibraryHooks();
            // Recording wrapper around the runtime's log slot; set before any module thread exists.
            SDKLibFunctionPointers &table = MainData::getGlobal().libFunctionPointers;
            table.log = [forward = table.log](logLevel level, std::string_view message) {
                EngineLog::instance().add(level, message);
                forward(level, message);
            };
            // A module's problems pass libeksdk's said-once rule and reach the log under the module's name.
            table.moduleLog = [forward = table.moduleLog](ekModuleData module, logLevel level,
                                                          std::string_view message) {
                EngineLog::instance().add(level, message);
                forward(module, level, message);
            };
        });

        std::string root = (std::filesystem::temp_directory_path() / "ek-engine-XXXXXX").string();
        ASSERT_NE(::mkdtemp(root.data()), nullptr);
        scratch() = root;
        std::filesystem::create_directories(scratch() / "bin");
        std::filesystem::create_directories(scratch() / "install");
        setModulesExecutableLocator(&locateExecutable);
        setModulesInstallDirectory((scratch() / "install").string());
    }

    static void TearDownTestSuite() {
        setModulesExecutableLocator(nullptr);
        setModulesInstallDirectory("");
        std::error_code ignored;
        std::filesystem::remove_all(scratch(), ignored);
    }

    void SetUp() override {
        // Other tests of this program attach tables of their own and detach them again.
        SDKLibInit(&MainData::getGlobal().libFunctionPointers);

        const Config::Node modules = Config::GLOBAL.getNode("/system/modules/");
        modules.create<Config::STRING>("modulesSearchPath", "", {0, 64 * 4096}, Config::NORMAL,
                                       "Additional directories to search loadable modules in, separated by '|'.");
        modules.create<Config::BOOL>("updateModulesInformation", false, {}, Config::NO_EXPORT,
                                     "Update modules information.");
        modules.put<Config::STRING>("modulesSearchPath", searchPath());
        ModulesUpdateInformation();

        EngineLog::instance().clear();
    }

    void TearDown() override {
        DeferredRequests::flush();
        removeAllModules();
        Config::GLOBAL.getNode("/mainloop/").removeNode();
        for (const std::string &name : probed_) {
            engine::probe(name).reset();
        }
        Config::GLOBAL.getNode("/system/modules/").put<Config::STRING>("modulesSearchPath", "");
        ModulesUpdateInformation();
        Config::GLOBAL.getNode("/system/modules/").removeNode();
    }

    // The engine's test modules, and the product modules a test program names in EK_ENGINE_PRODUCT_MODULES_DIR.
    static std::string searchPath() {
#ifdef EK_ENGINE_PRODUCT_MODULES_DIR
        return std::string(EK_ENGINE_MODULES_DIR) + "|" + EK_ENGINE_PRODUCT_MODULES_DIR;
#else
        return EK_ENGINE_MODULES_DIR;
#endif
    }

    // Consumers before producers, as the runtime's shutdown does.
    static void removeAllModules() {
        for (const bool withInputs : {true, false}) {
            for (const std::string &name : moduleNames()) {
                const Config::Node node = moduleNode(name);
                const bool hasInputs =
                    node.existsRelativeNode("inputs/") && !node.getRelativeNode("inputs/").getChildNames().empty();
                if (hasInputs == withInputs) {
                    removeModule(name);
                }
            }
        }
    }

    static std::vector<std::string> moduleNames() {
        MainData &data = MainData::getGlobal();
        std::unique_lock lock(data.modulesLock);
        std::vector<std::string> names;
        for (const auto &[name, module] : data.modules) {
            names.push_back(name);
        }
        return names;
    }

    static bool exists(const std::string &name) {
        MainData &data = MainData::getGlobal();
        std::unique_lock lock(data.modulesLock);
        return data.modules.find(name) != data.modules.end();
    }

    // The instance while it exists; only for calls the module's own thread does not race with.
    static Module &module(const std::string &name) {
        MainData &data = MainData::getGlobal();
        std::unique_lock lock(data.modulesLock);
        return *data.modules.at(name);
    }

    static Config::Node moduleNode(const std::string &name) {
        return Config::GLOBAL.getNode("/mainloop/" + name + "/");
    }

    static Config::Node inputNode(const std::string &name, const std::string &input = "in") {
        return moduleNode(name).getRelativeNode("inputs/" + input + "/");
    }

    // Adds a module with its thread started; `from` links its input "in".
    engine::Probe &add(const std::string &name, const std::string &library, const std::string &from = "") {
        EXPECT_TRUE(addModule(name, library, true)) << name;
        EXPECT_TRUE(exists(name)) << name;
        if (!from.empty()) {
            link(name, from);
        }
        return probe(name);
    }

    engine::Probe &probe(const std::string &name) {
        if (std::find(probed_.begin(), probed_.end(), name) == probed_.end()) {
            probed_.push_back(name);
            engine::probe(name).reset();
        }
        return engine::probe(name);
    }

    static void link(const std::string &name, const std::string &from, const std::string &input = "in") {
        inputNode(name, input).put<Config::STRING>("from", from);
        DeferredRequests::flush();
    }

    static void setRunning(const std::string &name, bool running) {
        moduleNode(name).put<Config::BOOL>("running", running);
    }

    static bool requested(const std::string &name) {
        return moduleNode(name).get<Config::BOOL>("running");
    }

    static bool isRunning(const std::string &name) {
        return moduleNode(name).get<Config::BOOL>("isRunning");
    }

    static int32_t queueLength(const std::string &name, const std::string &input = "in") {
        return inputNode(name, input).get<Config::INT>("queueLength");
    }

    static bool logged(logLevel level, std::string_view text) {
        return EngineLog::instance().contains(level, text);
    }

private:
    static std::filesystem::path &scratch() {
        static std::filesystem::path path;
        return path;
    }

    // Scans see a pretended ek-runtime in the scratch folder, whose ek_modules/ is empty.
    static char *locateExecutable() {
        return ::strdup((scratch() / "bin" / "ek-runtime").c_str());
    }

    ScopedConfigErrorLog errorLog_;
    std::vector<std::string> probed_;
};

} // namespace ek::test
