#pragma once

// The process's registry of data types: the built-in system types and the user types modules
// register for themselves, each published as a read-only node under /system/types/.
//
// Locks and their order: docs/locking.md.

#include "ek-sdk/config_types.h"
#include "ek-sdk/module.h"
#include "ek-sdk/mutex.hpp"
#include "ek-sdk/thread_annotations.hpp"

#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

namespace ek {

namespace Types {

class TypeSystem {
public:
    // Registers the system types and publishes their nodes in the process-wide tree.
    TypeSystem();

    // The same in another tree (tests keep the process-wide tree untouched with this).
    explicit TypeSystem(ekConfigTree tree);

    TypeSystem(const TypeSystem &) = delete;
    TypeSystem &operator=(const TypeSystem &) = delete;

    // A null module sees every system type and the first registration of each user type; a
    // module sees the system types and its own user types. Throws std::out_of_range
    // "Type '<identifier>' not found in type system." for anything else.
    ekType getTypeInfo(uint32_t typeId, const ekModuleDataS *module) const;

    // The identifier must be exactly four characters (std::invalid_argument otherwise).
    ekType getTypeInfo(std::string_view typeIdentifier, const ekModuleDataS *module) const;
    ekType getTypeInfo(const char *typeIdentifier, const ekModuleDataS *module) const;

    // Adds a user type of the module; std::invalid_argument on a clash with a system type, with
    // the module's own registration of the id, or with the object size of other registrations.
    // The record's texts and functions must stay valid until the module unregisters.
    void registerModuleType(const ekModuleDataS *module, const ekType &type);

    // Removes every user type of the module, and the nodes of ids no module has left. Never throws.
    void unregisterModuleTypes(const ekModuleDataS *module) noexcept;

    // The four characters of an id, highest byte first, ending early at a zero byte.
    static std::string identifierOf(uint32_t typeId);

    // The id of a four-character identifier, first character in the highest byte.
    static uint32_t idOf(std::string_view typeIdentifier);

private:
    // The registrations of one user type id, earliest first, and the name of the node the
    // first of them published (taken from the record's identifier, which nothing forces to
    // match the id, so removal must not rebuild it from the id).
    struct UserType {
        std::string nodeName;
        std::vector<std::pair<const ekModuleDataS *, ekType>> registrations;
    };

    ekType findLocked(uint32_t typeId, const ekModuleDataS *module) const EK_REQUIRES(mutex_);

    ekConfigTree tree_;
    // Made by the constructor, unchanged afterwards.
    std::vector<ekType> systemTypes_;
    mutable Mutex mutex_;
    std::unordered_map<uint32_t, UserType> userTypes_ EK_GUARDED_BY(mutex_);
};

} // namespace Types
} // namespace ek
