// One source's restart costs another nothing: every module with two or more inputs reads one player on its first
// input and another player on the rest. The first player loops, moves back, is given another recording, or ends,
// while the other plays on. Every packet the other player sends reaches the module, across the restarts. Where the
// first player ended, a module that keeps what it takes (a recorder) runs on with the other player until that one ends
// too; one that computes cannot start again, counts what waited for that start in one line, and what it took and what
// it counted are what was sent. A recorder's files hold every packet it took. Modules are found in ek_modules/, so
// that a module added later is played too.

#include "aedat4_test_reader.hpp"
#include "player_chain.hpp"
#include "temporary_directory.hpp"
#include "unprocessed_input.hpp"

#include "ek-sdk/config.hpp"
#include "ek-sdk/log.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <regex>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using ek::test::ModuleHarness;
using ek::test::moduleLibraryPath;
using ek::test::played::INTERVAL;

// Rounds of one window of each player and one step of the module; the first player's change comes in round
// `CHANGE_ROUND`, and its short recording ends within the rounds.
constexpr int ROUNDS = 10;
constexpr int CHANGE_ROUND = 4;
constexpr int SHORT_WINDOWS = 3;
constexpr int LONG_WINDOWS = 16;
// Windows the other player sends after the first one ended, before the module tries to start again.
constexpr int WINDOWS_AFTER_END = 2;
// Steps of a module to take what was sent before the test gives up.
constexpr int MODULE_STEP_LIMIT = 200;

enum class Change { LOOP, MOVE_BACK, NEW_FILE, END };

struct TwoPlayerRecordings {
    ek::test::TemporaryDirectory folder{"ek-other-source-recordings"};
    fs::path shortOne = ek::test::played::makeRecording(folder.path(), "short", 1'000'000, SHORT_WINDOWS);
    fs::path longOne = ek::test::played::makeRecording(folder.path(), "long", 1'000'000, LONG_WINDOWS);
    fs::path earlier = ek::test::played::makeRecording(folder.path(), "earlier", 400'000, LONG_WINDOWS);
};

const TwoPlayerRecordings &twoPlayerRecordings() {
    static const TwoPlayerRecordings made;
    return made;
}

void setUpPlayer(ModuleHarness &player, const fs::path &file, bool loop) {
    player.node().put<ek::Config::STRING>("file", file.string());
    player.node().put<ek::Config::LONG>("timeInterval", INTERVAL);
    player.node().put<ek::Config::LONG>("timeDelay", 0);
    player.node().put<ek::Config::BOOL>("loop", loop);
}

size_t inputCount(const std::string &library) {
    const ModuleHarness probe("probe", moduleLibraryPath(EK_MODULES_DIR, library));
    return probe.inputNames().size();
}

// Packets and elements of packets, counted as a stop counts what it drops.
ek::UnprocessedInput countOf(const std::vector<ModuleHarness::Packet> &packets) {
    ek::UnprocessedInput count;
    for (const ModuleHarness::Packet &packet : packets) {
        count.add(*packet);
    }
    return count;
}

// The counts of one "Stopped with ... not processed." line, by input.
std::map<std::string, ek::UnprocessedInput> unprocessedIn(const std::string &line) {
    static const std::regex item(R"((\d+)(?: packet\(s\))? \((\d+) element\(s\)\) of input '([^']+)')");
    std::map<std::string, ek::UnprocessedInput> counts;
    for (auto match = std::sregex_iterator(line.begin(), line.end(), item); match != std::sregex_iterator(); ++match) {
        ek::UnprocessedInput &count = counts[(*match)[3].str()];
        count.input = (*match)[3].str();
        count.packets = std::stoull((*match)[1].str());
        count.elements = std::stoull((*match)[2].str());
    }
    return counts;
}

// The packets of every recording below `folder`; nothing when it holds none.
std::optional<size_t> recordedPackets(const fs::path &folder) {
    std::optional<size_t> packets;
    for (const auto &entry : fs::recursive_directory_iterator(folder)) {
        if (entry.path().extension() == ".aedat4") {
            packets = packets.value_or(0) + ek::test::readRecording(entry.path()).packets.size();
        }
    }
    return packets;
}

const char *nameOf(Change change) {
    switch (change) {
    case Change::LOOP:
        return "loop";
    case Change::MOVE_BACK:
        return "move back";
    case Change::NEW_FILE:
        return "new file";
    case Change::END:
        return "end";
    }
    return "";
}

class OtherSourceTest : public ::testing::TestWithParam<std::string> {};

TEST_P(OtherSourceTest, WhatTheOtherSourceSendsArrivesWhateverTheFirstDoes) {
    const std::string library = GetParam();
    if (!ek::test::played::takesPlayedData(EK_MODULES_DIR, library) || inputCount(library) < 2) {
        GTEST_SKIP() << "reads fewer than two played sources";
    }
    for (const Change change : {Change::LOOP, Change::MOVE_BACK, Change::NEW_FILE, Change::END}) {
        SCOPED_TRACE(nameOf(change));
        const ek::test::TemporaryDirectory scratch("ek-other-source");
        ModuleHarness first("first", moduleLibraryPath(EK_MODULES_DIR, "ek_input_file"));
        ModuleHarness other("other", moduleLibraryPath(EK_MODULES_DIR, "ek_input_file"));
        ModuleHarness module("module", moduleLibraryPath(EK_MODULES_DIR, library));
        const bool keeps = module.info().keepsQueuedInput;
        const bool endsSoon = change == Change::LOOP || change == Change::END;
        setUpPlayer(first, endsSoon ? twoPlayerRecordings().shortOne : twoPlayerRecordings().longOne,
                    change == Change::LOOP);
        setUpPlayer(other, twoPlayerRecordings().longOne, false);
        const std::map<std::string, std::string> links = ek::test::played::linkToPlayers(module, first, other);
        ASSERT_GE(links.size(), 2U) << "the module's inputs take none of the players' outputs";
        ek::test::played::placeOutputs(module, library, scratch.path());
        ASSERT_TRUE(first.start() && other.start()) << first.lastProblem() << other.lastProblem();
        ASSERT_TRUE(module.start()) << module.lastProblem();

        int starts = 1;
        const auto stepModule = [&] {
            const bool wasRunning = module.isRunning();
            module.step();
            starts += (!wasRunning && module.isRunning()) ? 1 : 0;
        };
        bool firstEnded = false;
        for (int round = 0; round < ROUNDS && !firstEnded; round++) {
            if (round == CHANGE_ROUND && change == Change::MOVE_BACK) {
                first.node().put<ek::Config::LONG>("seek", 0);
            }
            if (round == CHANGE_ROUND && change == Change::NEW_FILE) {
                first.node().put<ek::Config::STRING>("file", twoPlayerRecordings().earlier.string());
            }
            first.step();
            other.step();
            firstEnded = !first.isRunning() && !first.node().get<ek::Config::BOOL>("running");
            if (!firstEnded) {
                stepModule();
            }
        }

        std::string firstInput;
        for (const auto &[input, output] : links) {
            if (module.node()
                    .getRelativeNode("inputs/" + input + "/")
                    .get<ek::Config::STRING>("from")
                    .starts_with(first.name() + "[")) {
                firstInput = input;
            }
        }
        if (change == Change::END) {
            ASSERT_TRUE(firstEnded) << "the first player did not reach its end";
            // One that keeps what it takes waits, parked, to learn what became of the first player; others stopped.
            EXPECT_EQ(module.isRunning(), keeps);
            for (int window = 0; window < WINDOWS_AFTER_END; window++) {
                other.step();
            }
            // The first player is gone: one that keeps what it takes runs on with the other player until that one
            // ends too; another does not start again.
            module.step();
            EXPECT_EQ(module.isRunning(), keeps) << module.lastProblem();
            for (int step = 0; keeps && step < MODULE_STEP_LIMIT && other.isRunning(); step++) {
                other.step();
                module.step();
            }
            EXPECT_FALSE(keeps && module.isRunning()) << "it runs on after the other player ended too";
        } else {
            // The first player is running again once its restart is through.
            for (int step = 0; step < MODULE_STEP_LIMIT && !first.isRunning(); step++) {
                first.step();
            }
            for (int step = 0; step < MODULE_STEP_LIMIT; step++) {
                const bool queued = std::any_of(links.begin(), links.end(),
                                                [&](const auto &link) { return module.queued(link.first) > 0; });
                if (module.isRunning() && !queued) {
                    break;
                }
                stepModule();
            }
            EXPECT_TRUE(module.isRunning()) << module.lastProblem();
            // Moved back it runs on; restarted with the first player, at least once.
            if (change == Change::MOVE_BACK) {
                EXPECT_EQ(starts, 1);
            } else {
                EXPECT_GE(starts, 2);
            }
        }

        // What waited for a start that does not come: one line, counted by input.
        std::map<std::string, ek::UnprocessedInput> counted;
        for (const std::string &line : module.messages(ek::logLevel::INFO)) {
            if (line.find("not processed.") != std::string::npos) {
                EXPECT_TRUE(counted.empty()) << line;
                counted = unprocessedIn(line);
            }
        }
        // Only where a module that computes cannot start again.
        EXPECT_EQ(counted.empty(), change != Change::END || keeps);
        EXPECT_FALSE(counted.contains(firstInput));

        size_t taken = 0;
        for (const auto &[input, output] : links) {
            taken += module.taken(input).size();
            if (input == firstInput) {
                continue;
            }
            SCOPED_TRACE("input " + input + " from " + output);
            const ek::UnprocessedInput sent = countOf(other.committedPackets(output));
            const ek::UnprocessedInput took = countOf(module.taken(input));
            EXPECT_GT(sent.packets, 0U);
            const ek::UnprocessedInput &dropped = counted[input];
            EXPECT_EQ(took.packets + dropped.packets, sent.packets);
            EXPECT_EQ(took.elements + dropped.elements, sent.elements);
            if (counted.empty()) {
                EXPECT_TRUE(module.taken(input) == other.committedPackets(output))
                    << "not every packet, or not in order";
            }
        }

        // A recorder's files, complete once it stopped.
        module.stop();
        if (const std::optional<size_t> recorded = recordedPackets(scratch.path())) {
            EXPECT_EQ(*recorded, taken);
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Modules, OtherSourceTest, ::testing::ValuesIn(ek::test::moduleLibraryNames(EK_MODULES_DIR)),
                         [](const ::testing::TestParamInfo<std::string> &info) { return info.param.substr(3); });

} // namespace
