#pragma once

// The state of ek-runtime that belongs to the whole process rather than to the configuration
// tree: the main loop's running flag, the callback table handed to libeksdk, the type system,
// the module map and the global lock guarding the map and every change of connections (lock
// order: docs/locking.md).

#include "shared_recursive_mutex.hpp"
#include "type_system.hpp"

#include "ek-sdk/sdk_init.hpp"

#include <atomic>
#include <memory>
#include <string>
#include <unordered_map>

namespace ek {

class Module;

class MainData {
public:
    // The one instance, made by the first call (concurrent first calls wait for it); its type
    // system publishes /system/types/system/ then.
    static MainData &getGlobal();

    MainData(const MainData &) = delete;
    MainData &operator=(const MainData &) = delete;

    // True while the main loop is to run; only ever cleared.
    std::atomic_bool systemRunning{true};
    // libeksdk keeps the address of this table: filled once before any module exists.
    SDKLibFunctionPointers libFunctionPointers;
    Types::TypeSystem typeSystem;
    // The global lock: write side for changes of the module map and of connections, read side for the
    // packet path. One per process, so the thread-safety analysis names it MainData::modulesLock.
    static inline shared_recursive_mutex modulesLock;
    std::unordered_map<std::string, std::shared_ptr<Module>> modules EK_GUARDED_BY(MainData::modulesLock);

private:
    MainData() = default;
    ~MainData();
};

} // namespace ek
