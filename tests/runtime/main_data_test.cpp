/*
 * Races two threads to obtain the global runtime data, then checks that both got the same, already
 * initialised object.
 */
#include "main_data.hpp"

#include "ek-sdk/config.hpp"

#include <gtest/gtest.h>

#include <future>

namespace {

TEST(MainDataTest, ConcurrentFirstCallsShareOneInstanceWithTheSystemTypesPublished) {
    // Without std::launch::async the calls could be deferred and run one after the other inside
    // get().
    auto first = std::async(std::launch::async, [] { return &ek::MainData::getGlobal(); });
    auto second = std::async(std::launch::async, [] { return &ek::MainData::getGlobal(); });
    ek::MainData *const data = first.get();
    EXPECT_EQ(data, second.get());
    EXPECT_EQ(data, &ek::MainData::getGlobal());

    EXPECT_TRUE(data->systemRunning);
    EXPECT_TRUE(data->modules.empty());
    // The id holds the name's ASCII codes, first character highest: E 0x45, V 0x56, T 0x54, S
    // 0x53.
    EXPECT_EQ(data->typeSystem.getTypeInfo("EVTS", nullptr).id, 0x45565453U);
    EXPECT_EQ(ek::Config::GLOBAL.getNode("/system/types/system/").getChildNames().size(), 13U);
}

} // namespace
