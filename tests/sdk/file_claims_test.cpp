// The process-wide claims of the files modules read and write: a file is known whatever the spelling of its path
// (links, hard links, a dangling link, "..", a relative path), a write is refused while another module reads or writes
// the file, two readers share it, and the file is free again once released, also when many modules claim at once.
// The numbered files of a folder are claimed by the folder's identity (a bind mount too) together with their prefix.

#include "bind_mount.hpp"
#include "config_fixture.hpp"
#include "temporary_directory.hpp"

#include "ek-sdk/c_memory.hpp"
#include "ek-sdk/file_claims.h"
#include "ek-sdk/module.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace fs = std::filesystem;

class FileClaimsTest : public ek::test::ConfigFixture {
protected:
    ekModuleDataS module(const std::string &name) {
        return ekModuleDataS{node(("/mainloop/" + name + "/").c_str()), nullptr};
    }

    struct Refusal {
        uint64_t claim = 0;
        std::string holder;
        std::string holderPath;
        bool holderWrites = false;
    };

    Refusal claim(const std::string &name, const fs::path &path, const ekFileAccess access) {
        ekModuleDataS data = module(name);
        Refusal result;
        char *holder = nullptr;
        char *holderPath = nullptr;
        result.claim =
            ekModuleClaimFile(&data, path.c_str(), access, nullptr, &holder, &holderPath, &result.holderWrites);
        result.holder = ek::takeText(holder);
        result.holderPath = ek::takeText(holderPath);
        return result;
    }

    // A claim on the files of `folder` that start with `prefix`.
    Refusal claimFamily(const std::string &name, const fs::path &folder, const std::string &prefix) {
        ekModuleDataS data = module(name);
        Refusal result;
        char *holder = nullptr;
        char *holderPath = nullptr;
        result.claim = ekModuleClaimFiles(&data, folder.c_str(), prefix.c_str(), EK_FILE_WRITE, nullptr, &holder,
                                          &holderPath, &result.holderWrites);
        result.holder = ek::takeText(holder);
        result.holderPath = ek::takeText(holderPath);
        return result;
    }

    static void touch(const fs::path &path) { std::ofstream(path) << "x"; }

    const ek::test::TemporaryDirectory scratch{"ek-file-claims"};
};

TEST_F(FileClaimsTest, OneHolderAmongModulesClaimingAtOnce) {
    constexpr int MODULES = 8;
    std::vector<ekModuleDataS> modules;
    for (int i = 0; i < MODULES; i++) {
        modules.push_back(module("m" + std::to_string(i)));
    }
    for (int round = 0; round < 20; round++) {
        // Each module its own spelling of one file.
        std::vector<uint64_t> claims(MODULES);
        std::vector<std::string> holders(MODULES);
        std::vector<std::thread> threads;
        for (int i = 0; i < MODULES; i++) {
            threads.emplace_back([&, i] {
                std::string path = scratch.path().string() + "/";
                for (int step = 0; step < i; step++) {
                    path += "./";
                }
                path += "x.csv";
                char *holder = nullptr;
                claims[static_cast<size_t>(i)] = ekModuleClaimFile(&modules[static_cast<size_t>(i)], path.c_str(),
                                                                   EK_FILE_WRITE, nullptr, &holder, nullptr, nullptr);
                holders[static_cast<size_t>(i)] = ek::takeText(holder);
            });
        }
        for (std::thread &thread : threads) {
            thread.join();
        }
        ASSERT_EQ(std::count_if(claims.begin(), claims.end(), [](uint64_t claim) { return claim != 0; }), 1);
        const size_t winner = static_cast<size_t>(
            std::find_if(claims.begin(), claims.end(), [](uint64_t claim) { return claim != 0; }) - claims.begin());
        for (size_t i = 0; i < claims.size(); i++) {
            EXPECT_EQ(holders[i], (i == winner) ? "" : "m" + std::to_string(winner));
        }
        ekModuleReleaseFile(claims[winner]);
    }
}

TEST_F(FileClaimsTest, ClaimedPathIsResolvedAndFreeAfterRelease) {
    fs::create_directory(scratch.path() / "a");
    ekModuleDataS csv = module("csv");
    char *claimed = nullptr;
    const uint64_t claim = ekModuleClaimFile(&csv, (scratch.path() / "a" / ".." / "b" / "." / "x.csv").c_str(),
                                             EK_FILE_WRITE, &claimed, nullptr, nullptr, nullptr);
    ASSERT_NE(claim, 0U);
    EXPECT_EQ(ek::takeText(claimed), (scratch.path() / "b" / "x.csv").string());
    ekModuleReleaseFile(claim);
    // Released twice, or never claimed: nothing happens.
    ekModuleReleaseFile(claim);
    ekModuleReleaseFile(0);

    const uint64_t again = ekModuleClaimFile(&csv, (scratch.path() / "b" / "x.csv").c_str(), EK_FILE_WRITE, nullptr,
                                             nullptr, nullptr, nullptr);
    EXPECT_NE(again, 0U);
    EXPECT_NE(again, claim);
    ekModuleReleaseFile(again);
    EXPECT_EQ(ekModuleClaimFile(&csv, nullptr, EK_FILE_READ, nullptr, nullptr, nullptr, nullptr), 0U);
}

// Every spelling of one file, by the first module and by the second, for each way of using it: a write is refused
// while the other one reads or writes, a read never is. Spellings of other files are never refused.
TEST_F(FileClaimsTest, OneFileInEverySpellingForReadersAndWriters) {
    const fs::path folder = scratch.path() / "data";
    fs::create_directory(folder);
    fs::create_directory(scratch.path() / "other");
    const fs::path file = folder / "rec.aedat4";
    touch(file);
    fs::create_symlink(file, scratch.path() / "link.csv");
    fs::create_symlink("data/rec.aedat4", scratch.path() / "relative-link.csv");
    fs::create_symlink(scratch.path() / "relative-link.csv", scratch.path() / "chain.csv");
    fs::create_directory_symlink(folder, scratch.path() / "folder-link");
    fs::create_hard_link(file, scratch.path() / "other" / "hard.csv");
    const fs::path relative = fs::relative(file, fs::current_path());
    ASSERT_TRUE(relative.is_relative());

    // A file not there yet, named directly and through dangling links.
    const fs::path future = folder / "future.csv";
    fs::create_symlink(future, scratch.path() / "dangling.csv");
    fs::create_symlink("future.csv", folder / "relative-dangling.csv");

    const std::vector<std::vector<fs::path>> files{
        {file, scratch.path() / "link.csv", scratch.path() / "relative-link.csv", scratch.path() / "chain.csv",
         scratch.path() / "folder-link" / "rec.aedat4", scratch.path() / "other" / "hard.csv",
         folder / ".." / "data" / "." / "rec.aedat4", relative},
        {future, scratch.path() / "dangling.csv", folder / "relative-dangling.csv",
         scratch.path() / "folder-link" / "future.csv", scratch.path() / "other" / ".." / "data" / "future.csv"},
    };
    const std::vector<fs::path> others{folder / "rec.aedat", folder / "Rec.aedat4", scratch.path() / "rec.aedat4",
                                       scratch.path() / "other" / "future.csv"};

    for (const std::vector<fs::path> &spellings : files) {
        for (const fs::path &first : spellings) {
            for (const ekFileAccess held : {EK_FILE_READ, EK_FILE_WRITE}) {
                const Refusal holder = claim("first", first, held);
                ASSERT_NE(holder.claim, 0U) << first;
                for (const fs::path &second : spellings) {
                    SCOPED_TRACE(first.string() + (held == EK_FILE_WRITE ? " written" : " read") + ", then " +
                                 second.string());
                    const Refusal reader = claim("reader", second, EK_FILE_READ);
                    EXPECT_NE(reader.claim, 0U);
                    ekModuleReleaseFile(reader.claim);

                    const Refusal writer = claim("writer", second, EK_FILE_WRITE);
                    EXPECT_EQ(writer.claim, 0U);
                    EXPECT_EQ(writer.holder, "first");
                    EXPECT_EQ(writer.holderWrites, held == EK_FILE_WRITE);
                    ekModuleReleaseFile(writer.claim);
                }
                for (const fs::path &other : others) {
                    const Refusal writer = claim("writer", other, EK_FILE_WRITE);
                    EXPECT_NE(writer.claim, 0U) << first << " and " << other;
                    ekModuleReleaseFile(writer.claim);
                }
                ekModuleReleaseFile(holder.claim);
            }
        }
    }
}

// A claim made through a dangling link, before the file existed, still knows the file once it is written: a hard link
// made to it afterwards names the same file.
TEST_F(FileClaimsTest, AClaimBeforeTheFileExistsKnowsTheFileItBecomes) {
    const fs::path target = scratch.path() / "events.csv";
    fs::create_symlink(target, scratch.path() / "link.csv");
    const Refusal holder = claim("first", scratch.path() / "link.csv", EK_FILE_WRITE);
    ASSERT_NE(holder.claim, 0U);

    touch(scratch.path() / "link.csv");
    ASSERT_TRUE(fs::is_regular_file(target));
    fs::create_hard_link(target, scratch.path() / "hard.csv");
    const Refusal writer = claim("second", scratch.path() / "hard.csv", EK_FILE_WRITE);
    EXPECT_EQ(writer.claim, 0U);
    EXPECT_EQ(writer.holder, "first");
    EXPECT_EQ(writer.holderPath, target.string());
    ekModuleReleaseFile(holder.claim);

    const Refusal after = claim("second", scratch.path() / "hard.csv", EK_FILE_WRITE);
    EXPECT_NE(after.claim, 0U);
    ekModuleReleaseFile(after.claim);
}

// Numbered files are claimed by their folder, known whatever its spelling, and their prefix: the same prefix in the
// same folder is refused, and so is a file of the folder whose name starts with it, to writers and (for a file held)
// to readers alike; another prefix, another file or a reader of one numbered file are not.
TEST_F(FileClaimsTest, NumberedFilesAreClaimedByTheirFolderAndPrefix) {
    const fs::path folder = scratch.path() / "images";
    fs::create_directory(folder);
    fs::create_directory(scratch.path() / "other");
    fs::create_directory_symlink(folder, scratch.path() / "link");
    const std::optional<ek::test::BindMount> mounted(std::in_place, folder, scratch.path() / "mounted");
    std::vector<fs::path> spellings{folder, scratch.path() / "link", scratch.path() / "other" / ".." / "images" / ".",
                                    fs::relative(folder, fs::current_path())};
    if (mounted->mounted()) {
        spellings.push_back(mounted->path());
    }

    for (const fs::path &first : {spellings.front(), spellings.back()}) {
        const Refusal holder = claimFamily("first", first, "ek_");
        ASSERT_NE(holder.claim, 0U) << first;
        for (const fs::path &second : spellings) {
            SCOPED_TRACE(first.string() + ", then " + second.string());
            const Refusal family = claimFamily("second", second, "ek_");
            EXPECT_EQ(family.claim, 0U);
            EXPECT_EQ(family.holder, "first");
            EXPECT_EQ(family.holderPath, (fs::weakly_canonical(first) / "ek_*").string());
            EXPECT_TRUE(family.holderWrites);

            const Refusal numbered = claim("second", second / "ek_0000000001.png", EK_FILE_WRITE);
            EXPECT_EQ(numbered.claim, 0U);
            EXPECT_EQ(numbered.holder, "first");

            for (const Refusal &taken : {claimFamily("second", second, "ek_0_"), claimFamily("second", second, "e"),
                                         claimFamily("second", scratch.path() / "other", "ek_"),
                                         claim("second", second / "other_0000000001.png", EK_FILE_WRITE),
                                         claim("second", second / "ek_0000000001.png", EK_FILE_READ)}) {
                EXPECT_NE(taken.claim, 0U) << taken.holder;
                ekModuleReleaseFile(taken.claim);
            }
        }
        ekModuleReleaseFile(holder.claim);
    }

    // A numbered file that a module reads or writes keeps every other module from claiming its prefix there.
    for (const ekFileAccess held : {EK_FILE_READ, EK_FILE_WRITE}) {
        const Refusal holder = claim("first", folder / "ek_0000000007.png", held);
        ASSERT_NE(holder.claim, 0U);
        for (const fs::path &second : spellings) {
            const Refusal family = claimFamily("second", second, "ek_");
            EXPECT_EQ(family.claim, 0U) << second;
            EXPECT_EQ(family.holderPath, (fs::weakly_canonical(folder) / "ek_0000000007.png").string());
            EXPECT_EQ(family.holderWrites, held == EK_FILE_WRITE);
        }
        ekModuleReleaseFile(holder.claim);
    }
    const Refusal free = claimFamily("second", spellings.back(), "ek_");
    EXPECT_NE(free.claim, 0U);
    ekModuleReleaseFile(free.claim);
}

} // namespace
