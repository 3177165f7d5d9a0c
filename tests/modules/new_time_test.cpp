// Time that goes back behind a player: every module that takes events, frames or IMU data, behind a player that is
// moved back and forth thirty times and given another recording twice while it plays. No move stops a module: each
// takes every window played after each move, in order, and starts its own time anew at each move back, so that what
// it sends goes back in time only after the mark of the new time it hands on. Only the new recordings restart it, as
// a loop's pass does. What a recorder writes plays in order: a file for each stretch of time. Modules are found in
// ek_modules/, so that a module added later is played too.

#include "module_harness.hpp"
#include "module_libraries.hpp"
#include "module_targets.hpp"
#include "recorded_objects.hpp"
#include "rectification_fixture.hpp"
#include "synthetic_recording.hpp"
#include "temporary_directory.hpp"

#include "ek-processing/data/event.hpp"
#include "ek-processing/data/frame.hpp"
#include "ek-processing/data/imu.hpp"

#include "ek-sdk/config.hpp"
#include "ek-sdk/log.hpp"

#include <gtest/gtest.h>
#include <opencv2/core.hpp>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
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
constexpr int64_t INTERVAL = 10'000;
// Long enough that the moves below never reach its end.
constexpr int WINDOWS = 40;
constexpr int16_t WIDTH = 64;
constexpr int16_t HEIGHT = 48;
// Steps of a module to take what one window brought before the test gives up.
constexpr int SETTLE_LIMIT = 200;

// In every window of `INTERVAL` from `origin` on, events and IMU samples, and frames (two in every other window, so
// that the outputs send at different rates) of a camera "left", and events and a frame of a camera "right".
fs::path makeRecording(const fs::path &folder, const std::string &stem, int64_t origin) {
    ek::test::SyntheticRecording recording(folder, stem, ek::CompressionType::LZ4,
                                           {{0, "events", "EVTS", WIDTH, HEIGHT, "left"},
                                            {1, "frames", "FRME", WIDTH, HEIGHT, "left"},
                                            {2, "imu", "IMUS", 0, 0, "left"},
                                            {3, "events_right", "EVTS", WIDTH, HEIGHT, "right"},
                                            {4, "frames_right", "FRME", WIDTH, HEIGHT, "right"}});
    const auto frameAt = [](int64_t timestamp, int window) {
        ek::Frame frame;
        frame.timestamp = timestamp;
        frame.source = ek::FrameSource::SENSOR;
        frame.image = cv::Mat(HEIGHT, WIDTH, CV_8UC3, cv::Scalar(window * 6, 255 - window * 6, 128));
        return frame;
    };
    for (int window = 0; window < WINDOWS; window++) {
        const int64_t start = origin + window * INTERVAL;
        for (const int32_t stream : {0, 3}) {
            ek::EventPacket events;
            for (int i = 0; i < 10; i++) {
                events.elements.push_back({start + i * 1000,
                                           static_cast<int16_t>((window * 7 + i * 3 + stream) % WIDTH),
                                           static_cast<int16_t>((window * 5 + i) % HEIGHT),
                                           i % 2 == 0,
                                           {}});
            }
            recording.add(stream, ek::test::systemType("EVTS"), &events);
        }
        for (const int64_t at : (window % 2 == 0) ? std::vector<int64_t>{start + 5000}
                                                  : std::vector<int64_t>{start + 2000, start + 7000}) {
            const ek::Frame frame = frameAt(at, window);
            recording.add(1, ek::test::systemType("FRME"), &frame);
        }
        const ek::Frame right = frameAt(start + 5000, window);
        recording.add(4, ek::test::systemType("FRME"), &right);
        ek::IMUPacket imu;
        for (const int64_t at : {start + 2000, start + 7000}) {
            ek::IMU sample;
            sample.timestamp = at;
            sample.accelerometerZ = 1.0F;
            imu.elements.push_back(sample);
        }
        recording.add(2, ek::test::systemType("IMUS"), &imu);
    }
    return recording.close();
}

// Two recordings of the same streams, the second earlier in time than the first.
struct Recordings {
    ek::test::TemporaryDirectory folder{"ek-new-time-recordings"};
    fs::path first = makeRecording(folder.path(), "first", 1'000'000);
    fs::path second = makeRecording(folder.path(), "second", 400'000);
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

        // Outputs by type in name order, and for any type the first output of each type before the others.
        std::map<std::string, std::vector<std::string>> outputsByType;
        std::vector<std::string> anyType;
        std::vector<std::string> anyTypeLater;
        for (const std::string &output : player_.outputNames()) {
            std::vector<std::string> &ofType = outputsByType[typeOf(player_.node(), "outputs/" + output + "/")];
            (ofType.empty() ? anyType : anyTypeLater).push_back(output);
            ofType.push_back(output);
        }
        anyType.insert(anyType.end(), anyTypeLater.begin(), anyTypeLater.end());
        outputsByType["ANYT"] = anyType;
        std::map<std::string, size_t> taken;
        for (const std::string &input : module_.inputNames()) {
            const std::string type = typeOf(module_.node(), "inputs/" + input + "/");
            const std::vector<std::string> &candidates = outputsByType[type];
            const size_t next = taken[type]++;
            if (next < candidates.size()) {
                module_.connectInput(input, player_, candidates[next]);
                module_.keepTaken(input);
                links_.emplace(input, candidates[next]);
            }
        }

        for (const ek::test::Target &target : ek::test::targetsOf(module_.node())) {
            const std::string place = ek::test::placeIn(workingFolder, target);
            if (target.directory) {
                fs::create_directories(place);
            }
            module_.node().put<ek::Config::STRING>(target.key, place);
        }
        if (module_.node().exists<ek::Config::STRING>("calibrationFile")) {
            const fs::path file = workingFolder / "calibration.xml";
            const cv::Size size(WIDTH, HEIGHT);
            if (library.find("stereo") != std::string::npos) {
                ek::test::writeStereoFile(file, {"left", "right"}, ek::test::stereoRig(size));
            } else {
                ek::test::writeCameraFile(file, "left", ek::test::pinholeCamera(size));
            }
            module_.node().put<ek::Config::STRING>("calibrationFile", file.string());
        }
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
    static std::string typeOf(const ek::Config::Node &node, const std::string &path) {
        return node.getRelativeNode(path).get<ek::Config::STRING>("typeIdentifier");
    }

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

// Cameras and players are sources: nothing plays into them.
bool takesPlayedData(const std::string &library) {
    const ModuleHarness probe("probe", moduleLibraryPath(EK_MODULES_DIR, library));
    for (const std::string &input : probe.inputNames()) {
        const std::string type =
            probe.node().getRelativeNode("inputs/" + input + "/").get<ek::Config::STRING>("typeIdentifier");
        if (type == "EVTS" || type == "FRME" || type == "IMUS" || type == "ANYT") {
            return true;
        }
    }
    return false;
}

class NewTimeBehindAPlayerTest : public ::testing::TestWithParam<std::string> {
protected:
    // The frame window shows its frames without a display.
    void SetUp() override { ::setenv("SDL_VIDEODRIVER", "dummy", 1); }
};

TEST_P(NewTimeBehindAPlayerTest, EveryModuleRunsOnThroughMovesAndNewFiles) {
    const std::string library = GetParam();
    if (!takesPlayedData(library)) {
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
