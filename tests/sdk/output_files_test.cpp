// The process-wide claims of output files: one holder per file whatever the spelling, even when modules on many
// threads claim at once, and the file free again once released.

#include "config_fixture.hpp"
#include "temporary_directory.hpp"

#include "ek-sdk/c_memory.hpp"
#include "ek-sdk/module.h"
#include "ek-sdk/output_files.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace fs = std::filesystem;

class OutputFilesTest : public ek::test::ConfigFixture {};

TEST_F(OutputFilesTest, OneHolderAmongModulesClaimingAtOnce) {
    const ek::test::TemporaryDirectory scratch("ek-output-files");
    constexpr int MODULES = 8;
    std::vector<ekModuleDataS> modules(MODULES);
    for (int i = 0; i < MODULES; i++) {
        // Each module gets its own node, since the node's name is what a refused claimant is told:
        // "m3" for /mainloop/m3/.
        modules[static_cast<size_t>(i)].moduleNode = node(("/mainloop/m" + std::to_string(i) + "/").c_str());
    }
    for (int round = 0; round < 20; round++) {
        // Each module its own spelling of one file.
        std::vector<uint64_t> claims(MODULES);
        std::vector<std::string> holders(MODULES);
        std::vector<std::thread> threads;
        for (int i = 0; i < MODULES; i++) {
            threads.emplace_back([&, i] {
                // Module 0 asks for <scratch>/x.csv, module 2 for <scratch>/././x.csv. A
                // comparison of the plain strings would let all eight claim the file.
                std::string path = scratch.path().string() + "/";
                for (int step = 0; step < i; step++) {
                    path += "./";
                }
                path += "x.csv";
                char *holder = nullptr;
                // Each thread writes just its own element of the two vectors, which were sized
                // beforehand, so no lock is needed.
                claims[static_cast<size_t>(i)] =
                    ekModuleClaimOutputFile(&modules[static_cast<size_t>(i)], path.c_str(), nullptr, &holder);
                holders[static_cast<size_t>(i)] = ek::takeText(holder);
            });
        }
        for (std::thread &thread : threads) {
            thread.join();
        }
        // A claim of 0 means refused. This has to be an ASSERT: without a winner, the index below
        // would point past the end.
        ASSERT_EQ(std::count_if(claims.begin(), claims.end(), [](uint64_t claim) { return claim != 0; }), 1);
        const size_t winner = static_cast<size_t>(
            std::find_if(claims.begin(), claims.end(), [](uint64_t claim) { return claim != 0; }) - claims.begin());
        for (size_t i = 0; i < claims.size(); i++) {
            EXPECT_EQ(holders[i], (i == winner) ? "" : "m" + std::to_string(winner));
        }
        // Without the release, the next round would find the file taken and have no winner.
        ekModuleReleaseOutputFile(claims[winner]);
    }
}

TEST_F(OutputFilesTest, ClaimedPathIsCanonicalAndFreeAfterRelease) {
    const ek::test::TemporaryDirectory scratch("ek-output-files");
    fs::create_directory(scratch.path() / "a");
    ekModuleDataS module{node("/mainloop/csv/"), nullptr};
    char *claimed = nullptr;
    // The test creates "a" but not "b", so the path must be resolved although its last directory
    // is missing.
    const uint64_t claim = ekModuleClaimOutputFile(&module, (scratch.path() / "a" / ".." / "b" / "." / "x.csv").c_str(),
                                                   &claimed, nullptr);
    ASSERT_NE(claim, 0U);
    EXPECT_EQ(ek::takeText(claimed), (scratch.path() / "b" / "x.csv").string());
    ekModuleReleaseOutputFile(claim);
    // Released twice, or never claimed: nothing happens.
    ekModuleReleaseOutputFile(claim);
    ekModuleReleaseOutputFile(0);

    const uint64_t again = ekModuleClaimOutputFile(&module, (scratch.path() / "b" / "x.csv").c_str(), nullptr, nullptr);
    EXPECT_NE(again, 0U);
    // A fresh number protects the new claim: if the old one were reused, a late second release of
    // the first claim would free the file under its new holder.
    EXPECT_NE(again, claim);
    ekModuleReleaseOutputFile(again);
}

} // namespace
