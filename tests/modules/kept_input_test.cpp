// Every module that keeps what it takes (ekModuleInfoS::keepsQueuedInput: a recorder, an export) writes its whole queue
// at a stop: a module stopped with packets still queued writes exactly what one that took them all before its stop
// writes, in every compression it offers. Modules are found in ek_modules/, so that one declared later is tried too.

#include "list_option_mistakes.hpp"
#include "module_harness.hpp"
#include "module_libraries.hpp"
#include "module_targets.hpp"
#include "temporary_directory.hpp"
#include "test_packets.hpp"

#include "ek-processing/data/event.hpp"
#include "ek-processing/data/frame.hpp"

#include "ek-sdk/config.hpp"
#include "ek-sdk/log.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using ek::test::ModuleHarness;
using ek::test::moduleLibraryPath;

// Fewer than an input queues: all of them wait in front of the stopped module.
constexpr int QUEUED_PACKETS = 12;
constexpr int32_t SENSOR_WIDTH = 640;
constexpr int32_t SENSOR_HEIGHT = 480;

// The bytes of every file the module wrote below `folder`, by name relative to it.
std::map<std::string, uintmax_t> writtenSizes(const fs::path &folder) {
    std::map<std::string, uintmax_t> sizes;
    for (const auto &entry : fs::recursive_directory_iterator(folder)) {
        if (entry.is_regular_file()) {
            sizes[fs::relative(entry.path(), folder).string()] = entry.file_size();
        }
    }
    return sizes;
}

// One instance of the module, writing into a folder of its own, every input fed by a stand-in camera.
class KeepingModule {
public:
    KeepingModule(const std::string &library, const std::string &name, const std::string &compression)
        : folder_("ek-kept"), module_(name, moduleLibraryPath(EK_MODULES_DIR, library)) {
        for (const std::string &input : module_.inputNames()) {
            const ek::Config::Node info = module_.connectInput(input);
            info.create<ek::Config::INT>("sizeX", SENSOR_WIDTH, {SENSOR_WIDTH, SENSOR_WIDTH}, ek::Config::READ_ONLY,
                                         "Width.");
            info.create<ek::Config::INT>("sizeY", SENSOR_HEIGHT, {SENSOR_HEIGHT, SENSOR_HEIGHT}, ek::Config::READ_ONLY,
                                         "Height.");
            info.create<ek::Config::STRING>("source", "camera", {0, 100}, ek::Config::READ_ONLY, "Source.");
        }
        for (const ek::test::Target &target : ek::test::targetsOf(module_.node())) {
            const std::string place = ek::test::placeIn(folder_.path() / "out", target);
            fs::create_directories(target.directory ? fs::path(place) : fs::path(place).parent_path());
            module_.node().put<ek::Config::STRING>(target.key, place);
        }
        if (!compression.empty()) {
            module_.node().put<ek::Config::STRING>("compression", compression);
        }
    }

    ModuleHarness &module() { return module_; }
    std::map<std::string, uintmax_t> written() const { return writtenSizes(folder_.path() / "out"); }

    // The same packets every time, on every input, in the type the input takes.
    void feedAll() {
        for (const std::string &input : module_.inputNames()) {
            const std::string type =
                module_.node().getRelativeNode("inputs/" + input + "/").get<ek::Config::STRING>("typeIdentifier");
            for (int packet = 0; packet < QUEUED_PACKETS; packet++) {
                const int64_t start = 1'000'000 + packet * 10'000;
                if (type == "FRME") {
                    module_.feed(input, ek::test::makeFrame(start, static_cast<uint64_t>(packet)));
                } else {
                    module_.feed(input, ek::test::makeEvents(300, static_cast<uint64_t>(packet), start), "EVTS");
                }
            }
        }
    }

private:
    const ek::test::TemporaryDirectory folder_;
    ModuleHarness module_;
};

// The choices of the module's `compression`, or one run without it.
std::vector<std::string> compressionsOf(const std::string &library) {
    const ModuleHarness probe("probe", moduleLibraryPath(EK_MODULES_DIR, library));
    for (const ek::test::ListOption &option : ek::test::listOptionsOf(probe.node())) {
        if (option.key == "compression") {
            return option.choices;
        }
    }
    return {""};
}

bool keepsWhatItTakes(const std::string &library) {
    const ModuleHarness probe("probe", moduleLibraryPath(EK_MODULES_DIR, library));
    return probe.info().keepsQueuedInput;
}

class KeptInputTest : public ::testing::TestWithParam<std::string> {};

TEST_P(KeptInputTest, StopWritesEveryQueuedPacket) {
    const std::string library = GetParam();
    if (!keepsWhatItTakes(library)) {
        GTEST_SKIP() << "computes: a stop drops what is queued";
    }
    for (const std::string &compression : compressionsOf(library)) {
        SCOPED_TRACE(compression);
        // Under one name (the files describe their writer), first one that takes everything before its stop.
        std::vector<uintmax_t> referenceSizes;
        std::string referenceProblem;
        {
            KeepingModule reference(library, "keeping", compression);
            ASSERT_TRUE(reference.module().start()) << reference.module().lastProblem();
            reference.feedAll();
            for (int step = 0; step < QUEUED_PACKETS; step++) {
                reference.module().step();
            }
            reference.module().stop();
            // File names carry the time of the start: compared by what they hold, in name order.
            for (const auto &[name, size] : reference.written()) {
                referenceSizes.push_back(size);
            }
            referenceProblem = reference.module().lastProblem();
        }

        // Then one stopped with everything still queued.
        KeepingModule stopped(library, "keeping", compression);
        ModuleHarness &module = stopped.module();
        ASSERT_TRUE(module.start()) << module.lastProblem();
        stopped.feedAll();
        module.stop();

        EXPECT_FALSE(module.isRunning());
        EXPECT_FALSE(module.recorded(ek::logLevel::INFO, "not processed."));
        for (const std::string &input : module.inputNames()) {
            EXPECT_EQ(module.counters(input).packetsRead, static_cast<uint64_t>(QUEUED_PACKETS)) << input;
            EXPECT_EQ(module.queued(input), 0U) << input;
        }
        std::vector<uintmax_t> sizes;
        for (const auto &[name, size] : stopped.written()) {
            sizes.push_back(size);
        }
        EXPECT_FALSE(sizes.empty());
        EXPECT_EQ(sizes, referenceSizes);
        EXPECT_EQ(module.lastProblem(), referenceProblem);
    }
}

INSTANTIATE_TEST_SUITE_P(Modules, KeptInputTest, ::testing::ValuesIn(ek::test::moduleLibraryNames(EK_MODULES_DIR)),
                         [](const ::testing::TestParamInfo<std::string> &info) { return info.param.substr(3); });

} // namespace
