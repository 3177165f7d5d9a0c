/*
 * Stresses the type registry with four threads that register and unregister module types while two
 * others look types up by identifier. Each thread adds its mismatches to one atomic counter, which
 * the main thread checks after joining them all. The lookup threads run until every module thread
 * is done, so lookups overlap with the whole churn. At the end the registry must have left no user
 * type in the config tree.
 */
#include "type_system.hpp"

#include "config_fixture.hpp"

#include "ek-sdk/config.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace {

using ek::Types::TypeSystem;

class TypeSystemStress : public ek::test::ConfigFixture {};

// Modules come and go (registering and unregistering their types) while other threads look
// types up, as module threads do through the gateway.
TEST_F(TypeSystemStress, LookupsDuringRegistrationsSeeWholeRecords) {
    constexpr int MODULES = 4;
    constexpr int ROUNDS = 300;
    TypeSystem types(tree());
    // Each module is told apart by the address of its slot; the test never fills the contents.
    static ekModuleDataS moduleSlots[MODULES];
    // Shared by all modules: one type registered by many, and one type of each module.
    static const char *const ownIdentifiers[MODULES] = {"OWN0", "OWN1", "OWN2", "OWN3"};

    std::atomic<bool> stop{false};
    std::atomic<int> wrong{0};
    std::vector<std::thread> lookups;
    for (int t = 0; t < 2; t++) {
        lookups.emplace_back([&] {
            while (!stop) {
                // The id is the four characters as bytes, the first one highest: E, V, T, S are
                // 45, 56, 54, 53 in hex. The test never registers this type, so the lookup must
                // always succeed; an exception here would end the process.
                wrong += (types.getTypeInfo("EVTS", nullptr).id == 0x45565453U) ? 0 : 1;
                try {
                    const ekType shared = types.getTypeInfo("SHRD", nullptr);
                    wrong += (shared.sizeOfType == 16 && std::string(shared.identifier) == "SHRD") ? 0 : 1;
                } catch (const std::out_of_range &) {
                    // Between the last unregistration and the next registration.
                }
            }
        });
    }

    std::vector<std::thread> modules;
    for (int m = 0; m < MODULES; m++) {
        modules.emplace_back([&, m] {
            const ekModuleDataS *module = &moduleSlots[m];
            const ekType shared{
                TypeSystem::idOf("SHRD"), "SHRD", "Shared.", 16, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};
            const ekType own{TypeSystem::idOf(ownIdentifiers[m]),
                             ownIdentifiers[m],
                             "Own.",
                             8,
                             nullptr,
                             nullptr,
                             nullptr,
                             nullptr,
                             nullptr,
                             nullptr};
            for (int round = 0; round < ROUNDS; round++) {
                types.registerModuleType(module, shared);
                types.registerModuleType(module, own);
                // Only this module registers its own type, so between the two calls the lookup
                // must find it, whatever the other modules do.
                wrong += (types.getTypeInfo(own.id, module).identifier == own.identifier) ? 0 : 1;
                types.unregisterModuleTypes(module);
            }
        });
    }
    for (std::thread &module : modules) {
        module.join();
    }
    // Set only after the modules have been joined; set earlier, it would let later rounds run
    // without any lookups beside them.
    stop = true;
    for (std::thread &lookup : lookups) {
        lookup.join();
    }

    EXPECT_EQ(wrong, 0);
    // After 1200 rounds of registering and unregistering, a child left here would be a type whose
    // removal was lost.
    EXPECT_TRUE(ek::Config::Node(node("/system/types/user/")).getChildNames().empty());
}

} // namespace
