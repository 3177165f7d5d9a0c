// Time that goes back behind a player: every module that takes events, frames or IMU data, behind a player that is
// moved back and forth thirty times and given another recording twice while it plays. No move stops a module: each
// takes every window played after each move, in order, and starts its own time anew at each move back, so that what
// it sends goes back in time only after the mark of the new time it hands on. Only the new recordings restart it, as
// a loop's pass does. What a recorder writes plays in order: a file for each stretch of time. Modules are found in
// ek_modules/, so that a module added later is played too.

#include "player_chain.hpp"
#include "recorded_objects.hpp"
#include "temporary_directory.hpp"

#include "ek-sdk/config.hpp"
#include "ek-sdk/log.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using ek::test::HarnessLogEntry;
using ek::test::ModuleHarness;
using ek::test::moduleLibraryPath;

constexpr int MOVES = 30;
// Moves after which the player is given the other recording.
const std::set<int> NEW_FILE_AFTER{9, 19};
constexpr int WINDOWS_PER_MOVE = 3;
using ek::test::played::INTERVAL;
// Long enough that the moves below never reach its end.
constexpr int WINDOWS = 40;
// Steps of a module to take what one window brought before the test gives up.
constexpr int SETTLE_LIMIT = 200;

// Two recordings of the same streams, the second earlier in time than the first.
struct Recordings {
    ek::test::TemporaryDirectory folder{"ek-new-time-recordings"};
    fs::path first = ek::test::played::makeRecording(folder.path(), "first", 1'000'000, WINDOWS);
    fs::path second = ek::test::played::makeRecording(folder.path(), "second", 400'000, WINDOWS);
};

const Recordings &recordings() {
    static const Recordings made;
    return made;
}

// The first timestamp of a packet as its type tells it; nothing for a type that tells none.
std::optional<int64_t> startOf(const ModuleHarness::Packet &packet) {
    const ekType type = ekTypeSystemGetInfoByID(packet->typeId);
    if (type.timeElementExtractor == nullptr) {
        return std::nullopt;
    }
    const ekTypeTimeElementExtractor elements = type.timeElementExtractor(packet->object);
    if (elements.numElements <= 0) {
        return std::nullopt;
    }
    return elements.startTimestamp;
}

// The player and the module under test behind it. The inputs of a type read the player's outputs of that type in
// turn (the left camera's first), and inputs of any type one output of each type first; what the module writes goes
// into `workingFolder`, and a module that reads a calibration file is given one for the player's cameras.
class MovingPlayerChain {
public:
    MovingPlayerChain(const std::string &library, const fs::path &workingFolder)
        : player_("player", moduleLibraryPath(EK_MODULES_DIR, "ek_input_file")),
          module_("module", moduleLibraryPath(EK_MODULES_DIR, library)) {
        const ek::Config::Node playerNode = player_.node();
        playerNode.put<ek::Config::STRING>("file", recordings().first.string());
        playerNode.put<ek::Config::LONG>("timeInterval", INTERVAL);
        playerNode.put<ek::Config::LONG>("timeDelay", 0);
        links_ = ek::test::played::linkToPlayers(module_, player_, player_);
        ek::test::played::placeOutputs(module_, library, workingFolder);
    }

    ModuleHarness &player() { return player_; }
    ModuleHarness &module() { return module_; }
    // Input of the module, output of the player it reads.
    const std::map<std::string, std::string> &links() const { return links_; }
    int moduleStarts() const { return starts_; }
    // For each output of the module, how many packets it had committed at each of its starts.
    const std::map<std::string, std::vector<size_t>> &startsAt() const { return startsAt_; }

    bool start() {
        if (!player_.start() || !module_.start()) {
            return false;
        }
        starts_++;
        for (const std::string &output : module_.outputNames()) {
            startsAt_[output].push_back(0);
        }
        return true;
    }

    // Windows the module has not taken yet when the player moves next: the player's marks wait for it.
    void playWindows(int count) {
        for (int window = 0; window < count; window++) {
            player_.step();
        }
    }

    void seek(int64_t position) { player_.node().put<ek::Config::LONG>("seek", position); }

    // Another recording while playing: the player stops, and the module with it, and both start again.
    bool playFile(const fs::path &file) {
        player_.node().put<ek::Config::STRING>("file", file.string());
        player_.step();
        if (player_.isRunning()) {
            ADD_FAILURE() << "the player did not stop for its new file";
            return false;
        }
        player_.step();
        if (!player_.isRunning()) {
            ADD_FAILURE() << "the player did not start again on its new file: " << player_.lastProblem();
            return false;
        }
        return settle();
    }

    // Steps the module until it has taken everything queued, starting it again when it was stopped with the player.
    bool settle() {
        for (int step = 0; step < SETTLE_LIMIT; step++) {
            const bool waiting = !module_.isRunning() && module_.node().get<ek::Config::BOOL>("running");
            const bool queued = std::any_of(links_.begin(), links_.end(),
                                            [this](const auto &link) { return module_.queued(link.first) > 0; });
            if (!queued && !waiting) {
                return true;
            }
            const bool wasRunning = module_.isRunning();
            module_.step();
            if (!wasRunning && module_.isRunning()) {
                starts_++;
                for (const std::string &output : module_.outputNames()) {
                    startsAt_[output].push_back(module_.committedPackets(output).size());
                }
            }
            if (!module_.isRunning() && !module_.node().get<ek::Config::BOOL>("running")) {
                ADD_FAILURE() << "the module stopped: " << module_.lastProblem();
                return false;
            }
        }
        ADD_FAILURE() << "the module does not take what was sent";
        return false;
    }

private:
    ModuleHarness player_;
    ModuleHarness module_;
    std::map<std::string, std::string> links_;
    int starts_ = 0;
    std::map<std::string, std::vector<size_t>> startsAt_;
};

// The recordings in `folder`, each checked to play in order.
size_t expectRecordingsInOrder(const fs::path &folder) {
    size_t files = 0;
    for (const auto &entry : fs::recursive_directory_iterator(folder)) {
        if (entry.path().extension() == ".aedat4") {
            files++;
            ek::test::expectStreamsInTimeOrder(entry.path());
        }
    }
    return files;
}

class NewTimeBehindAPlayerTest : public ::testing::TestWithParam<std::string> {
protected:
    // The frame window shows its frames without a display.
    void SetUp() override { ::setenv("SDL_VIDEODRIVER", "dummy", 1); }
};

TEST_P(NewTimeBehindAPlayerTest, EveryModuleRunsOnThroughMovesAndNewFiles) {
    const std::string library = GetParam();
    if (!ek::test::played::takesPlayedData(EK_MODULES_DIR, library)) {
        GTEST_SKIP() << "takes no events, frames or IMU data";
    }
    const ek::test::TemporaryDirectory scratch("ek-new-time");
    MovingPlayerChain chain(library, scratch.path());
    ModuleHarness &module = chain.module();
    ModuleHarness &player = chain.player();
    ASSERT_FALSE(chain.links().empty());
    ASSERT_TRUE(chain.start()) << module.lastProblem();

    int movesBack = 0;
    int64_t position = 0;
    const auto playWindows = [&] {
        position += WINDOWS_PER_MOVE * INTERVAL;
        chain.playWindows(WINDOWS_PER_MOVE);
    };
    playWindows();
    for (int move = 0; move < MOVES; move++) {
        SCOPED_TRACE("move " + std::to_string(move));
        // Back by four to seven windows, or on by a part of one, off the windows' grid.
        const bool back = (move % 2) == 0;
        position =
            back ? std::max<int64_t>(0, position - 45'000 - (move % 4) * 5'000) : position + 5'000 + (move % 3) * 1'000;
        movesBack += back ? 1 : 0;
        chain.seek(position);
        playWindows();
        if (NEW_FILE_AFTER.contains(move)) {
            const bool second = (move == *NEW_FILE_AFTER.begin());
            ASSERT_TRUE(chain.playFile(second ? recordings().second : recordings().first));
            position = 0;
            playWindows();
        }
    }
    ASSERT_TRUE(chain.settle());

    // Runs on: started once, and again for each new file only.
    EXPECT_TRUE(module.isRunning()) << module.lastProblem();
    EXPECT_EQ(chain.moduleStarts(), 1 + static_cast<int>(NEW_FILE_AFTER.size()));
    for (const HarnessLogEntry &line : module.logs()) {
        EXPECT_NE(line.level, ek::logLevel::ERROR) << line.message;
    }

    // Took every window, in order: the packets the player sent on the output each input reads.
    for (const auto &[input, output] : chain.links()) {
        const std::vector<ModuleHarness::Packet> sent = player.committedPackets(output);
        EXPECT_FALSE(sent.empty()) << output;
        EXPECT_TRUE(module.taken(input) == sent)
            << input << " took " << module.taken(input).size() << " of the " << sent.size() << " packets of " << output;
    }

    // What the module sends goes back in time only after the mark it hands on, once for each move back, or at a
    // start.
    for (const std::string &output : module.outputNames()) {
        SCOPED_TRACE("output " + output);
        const std::vector<ModuleHarness::Packet> sent = module.committedPackets(output);
        std::set<size_t> cuts;
        for (const ModuleHarness::NewTimeSent &mark : module.newTimesSent(output)) {
            cuts.insert(mark.after);
        }
        EXPECT_EQ(module.newTimesSent(output).size(), static_cast<size_t>(movesBack));
        const auto starts = chain.startsAt().find(output);
        if (starts != chain.startsAt().end()) {
            cuts.insert(starts->second.begin(), starts->second.end());
        }
        std::optional<int64_t> last;
        for (size_t index = 0; index < sent.size(); index++) {
            if (cuts.contains(index)) {
                last.reset();
            }
            const std::optional<int64_t> start = startOf(sent[index]);
            if (!start) {
                continue;
            }
            if (last) {
                EXPECT_GE(*start, *last) << "packet " << index << " goes back in time";
            }
            last = start;
        }
    }

    // A recorder writes a file for each stretch: from each start and from each move back.
    if (library == "ek_output_file") {
        chain.player().stop();
        const size_t files = expectRecordingsInOrder(scratch.path());
        EXPECT_EQ(files, static_cast<size_t>(chain.moduleStarts() + movesBack));
    }
}

INSTANTIATE_TEST_SUITE_P(Modules, NewTimeBehindAPlayerTest,
                         ::testing::ValuesIn(ek::test::moduleLibraryNames(EK_MODULES_DIR)),
                         [](const ::testing::TestParamInfo<std::string> &info) { return info.param.substr(3); });

} // namespace
