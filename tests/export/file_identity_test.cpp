// Files known by what they are across the modules that read and write them: while the player or the converter reads
// a file, or the recorder or an export writes one, an export given that file under any other spelling (a link, a hard
// link, a relative link, "..", a path relative to the working directory, a dangling link) fails its start with one
// line naming the module that holds it, and the file keeps every byte. Two readers share a file.

#include "legacy_aedat_writer.hpp"
#include "module_harness.hpp"
#include "stand_in_info.hpp"
#include "synthetic_recording.hpp"
#include "temporary_directory.hpp"

#include "ek-processing/data/event.hpp"
#include "ek-sdk/quoted_path.hpp"

#include "ek-sdk/config.hpp"
#include "ek-sdk/log.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

namespace {

#if defined(EK_INPUT_FILE_MODULE) && defined(EK_OUTPUT_FILE_MODULE) && defined(EK_CONVERTER_MODULE)

namespace fs = std::filesystem;
using ek::logLevel;
using ek::test::ModuleHarness;
using namespace ek::Config;

std::string bytesOf(const fs::path &path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

class FileIdentityTest : public ::testing::Test {
protected:
    void TearDown() override { EXPECT_EQ(ModuleHarness::livePackets(), 0); }

    // A module that holds a file while it runs, and the file once it has started.
    struct Holder {
        std::string name;
        std::function<std::unique_ptr<ModuleHarness>()> start;
        std::function<fs::path(const ModuleHarness &)> file;
        bool writes;
    };

    std::unique_ptr<ModuleHarness> csvOn(const std::string &name, const fs::path &fileName) const {
        auto module = std::make_unique<ModuleHarness>(name, EK_EXPORT_CSV_MODULE);
        ek::test::describeStandIn(module->connectInput("events"), 64, 48, "camera");
        module->node().put<STRING>("fileName", fileName.string());
        return module;
    }

    fs::path recording() const {
        ek::test::SyntheticRecording file(scratch.path(), "played", ek::CompressionType::LZ4,
                                          {{0, "events", "EVTS", 64, 48}});
        ek::EventPacket events;
        events.elements.push_back(ek::Event{1000, 1, 2, true});
        file.add(0, ek::test::systemType("EVTS"), &events);
        return file.close();
    }

    std::vector<Holder> holders() {
        return {
            {"player",
             [this] {
                 auto module = std::make_unique<ModuleHarness>("first", EK_INPUT_FILE_MODULE);
                 module->node().put<STRING>("file", recording().string());
                 EXPECT_TRUE(module->start()) << testing::PrintToString(module->messages(logLevel::ERROR));
                 return module;
             },
             [](const ModuleHarness &module) { return fs::path(module.node().get<STRING>("file")); }, false},
            {"converter",
             [this] {
                 ek::test::LegacyRecording legacy = ek::test::LegacyRecording::aedat3("3.1", "1: TARIN346B");
                 legacy.packetOf(1, 8, ek::test::LegacyRecording::polarity(3, 1, true, 100));
                 legacy.write(scratch.path() / "old.aedat");
                 auto module = std::make_unique<ModuleHarness>("first", EK_CONVERTER_MODULE);
                 module->node().put<STRING>("file", (scratch.path() / "old.aedat").string());
                 EXPECT_TRUE(module->start()) << testing::PrintToString(module->messages(logLevel::ERROR));
                 return module;
             },
             [](const ModuleHarness &module) { return fs::path(module.node().get<STRING>("file")); }, false},
            {"recorder",
             [this] {
                 auto module = std::make_unique<ModuleHarness>("first", EK_OUTPUT_FILE_MODULE);
                 ek::test::describeStandIn(module->connectInput("output0"), 64, 48, "camera");
                 module->node().put<STRING>("directory", (scratch.path() / "recordings").string());
                 EXPECT_TRUE(module->start()) << testing::PrintToString(module->messages(logLevel::ERROR));
                 return module;
             },
             [](const ModuleHarness &module) { return fs::path(module.node().get<STRING>("file")); }, true},
            {"export",
             [this] {
                 auto module = csvOn("first", scratch.path() / "first.csv");
                 EXPECT_TRUE(module->start()) << testing::PrintToString(module->messages(logLevel::ERROR));
                 return module;
             },
             [](const ModuleHarness &module) { return fs::path(module.node().get<STRING>("fileName")); }, true},
        };
    }

    // Spellings of `file` that an export takes (a ".csv" name): fresh for each holder.
    std::vector<fs::path> spellings(const fs::path &file) {
        const fs::path folder = scratch.path() / ("spellings-" + std::to_string(round++));
        fs::create_directories(folder / "sub");
        fs::create_symlink(file, folder / "link.csv");
        fs::create_hard_link(file, folder / "hard.csv");
        fs::create_symlink(fs::relative(file, folder), folder / "relative-link.csv");
        return {folder / "link.csv", folder / "hard.csv", folder / "relative-link.csv",
                folder / "sub" / ".." / "link.csv", fs::relative(folder / "hard.csv", fs::current_path())};
    }

    ek::test::TemporaryDirectory scratch{"ek-file-identity"};
    int round = 0;
};

TEST_F(FileIdentityTest, AnExportIsRefusedAFileAnotherModuleReadsOrWritesInAnySpelling) {
    for (const Holder &holder : holders()) {
        SCOPED_TRACE(holder.name);
        const std::unique_ptr<ModuleHarness> first = holder.start();
        ASSERT_TRUE(first->isRunning());
        const fs::path file = fs::canonical(holder.file(*first));
        const std::string before = bytesOf(file);
        const std::string refusal =
            std::string(" is ") + (holder.writes ? "written" : "read") + " by module 'first' already";
        for (const fs::path &spelling : spellings(file)) {
            SCOPED_TRACE(spelling.string());
            const std::unique_ptr<ModuleHarness> second = csvOn("second", spelling);
            EXPECT_FALSE(second->start());
            const std::vector<std::string> errors = second->messages(logLevel::ERROR);
            ASSERT_EQ(errors.size(), 1U) << testing::PrintToString(errors);
            EXPECT_NE(errors[0].find(refusal), std::string::npos) << errors[0];
            EXPECT_EQ(bytesOf(file), before);
        }
        // A second reader shares the file with the first one.
        if (!holder.writes) {
            auto reader = std::make_unique<ModuleHarness>("reader", holder.name == "player" ? EK_INPUT_FILE_MODULE
                                                                                            : EK_CONVERTER_MODULE);
            reader->node().put<STRING>(
                "file", (file.parent_path() / ".." / file.parent_path().filename() / file.filename()).string());
            EXPECT_TRUE(reader->start()) << testing::PrintToString(reader->messages(logLevel::ERROR));
            reader->stop();
        }
        first->stop();
        const std::unique_ptr<ModuleHarness> after = csvOn("second", spellings(file).front());
        EXPECT_TRUE(after->start()) << testing::PrintToString(after->messages(logLevel::ERROR));
        after->stop();
    }
}

// An export started on a link whose file does not exist yet holds the file the link leads to: a second export of that
// file, named directly or through another link, is refused, and so is the first spelling while the second one writes.
TEST_F(FileIdentityTest, ADanglingLinkHoldsTheFileItLeadsTo) {
    const fs::path target = scratch.path() / "later.csv";
    fs::create_symlink(target, scratch.path() / "dangling.csv");
    fs::create_symlink("later.csv", scratch.path() / "relative-dangling.csv");
    const std::vector<fs::path> names{scratch.path() / "dangling.csv", target,
                                      scratch.path() / "relative-dangling.csv"};
    for (const fs::path &firstName : names) {
        for (const fs::path &secondName : names) {
            SCOPED_TRACE(firstName.string() + " and " + secondName.string());
            fs::remove(target);
            const std::unique_ptr<ModuleHarness> first = csvOn("first", firstName);
            ASSERT_TRUE(first->start()) << testing::PrintToString(first->messages(logLevel::ERROR));
            const std::unique_ptr<ModuleHarness> second = csvOn("second", secondName);
            EXPECT_FALSE(second->start());
            EXPECT_TRUE(second->contains(logLevel::ERROR, "Output file " + ek::quotedPath(target) +
                                                              " is written by module 'first' already"))
                << testing::PrintToString(second->messages(logLevel::ERROR));
            first->stop();
        }
    }
}

#endif

} // namespace
