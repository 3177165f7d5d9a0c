// Locks and their order: docs/locking.md.

#include "module_management.hpp"

#include "logger.hpp"
#include "main_data.hpp"
#include "module.hpp"
#include "module_names.hpp"
#include "shutdown_watch.hpp"

#include "ek-sdk/config.hpp"
#include "ek-sdk/log.hpp"

#include <fmt/format.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <thread>

namespace ek {

namespace {

// Creating and destroying a module changes the calling thread's log block; the caller gets its own back.
class SavedLogBlock {
public:
    SavedLogBlock() noexcept : saved(LoggerInternal::get()) {}
    ~SavedLogBlock() { LoggerInternal::set(saved); }

    SavedLogBlock(const SavedLogBlock &) = delete;
    SavedLogBlock &operator=(const SavedLogBlock &) = delete;

private:
    const LoggerInternal::LogBlock *saved;
};

} // namespace

bool addModule(const std::string &name, const std::string &library, bool startModule) {
    MainData &data = MainData::getGlobal();
    WriteLock lock(MainData::modulesLock);
    const SavedLogBlock savedBlock;

    // A second instance would re-declare the first one's node, and its destruction remove it.
    if (data.modules.find(name) != data.modules.end()) {
        Log(logLevel::ERROR, "addModule(): 'Module '{:s}' already exists.', refusing module.", name);
        return false;
    }

    // Named by the shutdown's watch from here on: static initialisation may be what never returns.
    ShutdownWatch::moduleAdded(name);
    bool inserted = false;
    try {
        auto module = std::make_shared<Module>(name, library);
        ShutdownWatch::moduleCreated(name);
        data.modules.emplace(name, module);
        inserted = true;
        module->connectWaitingInputs();
        if (startModule) {
            module->startThread();
        }
        return true;
    } catch (const std::exception &failure) {
        Log(logLevel::ERROR, "addModule(): '{:s}', removing module.", failure.what());
        if (inserted) {
            data.modules.erase(name);
        }
        ShutdownWatch::moduleRemoved(name);
        Config::GLOBAL.getNode(modulePath(name)).removeNode();
    }
    return false;
}

void removeModule(const std::string &name) {
    MainData &data = MainData::getGlobal();
    const Config::Node node = Config::GLOBAL.getNode(modulePath(name));

    for (;;) {
        node.put<Config::BOOL>("running", false);

        while (node.get<Config::BOOL>("isRunning")) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
            // Asked to run again meanwhile: the removal still wins.
            if (node.get<Config::BOOL>("running")) {
                node.put<Config::BOOL>("running", false);
            }
        }

        WriteLock lock(MainData::modulesLock);

        // Started again (by a client) between the wait and the lock: ask again.
        if (node.get<Config::BOOL>("isRunning")) {
            continue;
        }

        const SavedLogBlock savedBlock;
        const auto entry = data.modules.find(name);
        if (entry == data.modules.end()) {
            throw std::out_of_range(fmt::format("Module '{:s}' doesn't exist.", name));
        }
        // Stopped but still holding what its other sources sent for a next start: its thread gives that up, and
        // says how much, under this lock; the removal waits for it.
        if (entry->second->holdsHeldInputs()) {
            lock.unlock();
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
            continue;
        }
        std::shared_ptr<Module> module = entry->second;
        module->stopThread();
        data.modules.erase(entry);
        module.reset();
        ShutdownWatch::moduleRemoved(name);
        return;
    }
}

} // namespace ek
