// The paths of the file exports: "~" stands for the home directory, and what one running module writes (a file, or
// for images a folder and prefix) is refused to every other module, in any spelling (a bind mount of the folder too),
// until the first one stops or fails its start.

#include "bind_mount.hpp"
#include "module_harness.hpp"
#include "scoped_home.hpp"
#include "stand_in_info.hpp"
#include "temporary_directory.hpp"

#include "ek-processing/data/frame.hpp"
#include "ek-sdk/quoted_path.hpp"

#include "ek-sdk/config.hpp"
#include "ek-sdk/log.hpp"

#include <gtest/gtest.h>
#include <opencv2/core.hpp>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace {

namespace fs = std::filesystem;
using ek::logLevel;
using ek::test::ModuleHarness;
using namespace ek::Config;

using Puts = std::vector<std::pair<std::string, std::string>>;

// Describes one export module as data, so that the same path checks run over each of them. A test
// builds a module with made(), puts value(folder) into option, and expects a refusal built from
// claimed and numbered when another module already writes there. The settings in beside are put on
// top of the same folder and must be accepted while the first module runs.
struct Export {
    std::string library;
    std::string input;
    // The option naming where the module writes, and its value for a folder.
    std::string option;
    // Turns a folder into the option's value: "~/sub" becomes "~/sub/x.csv" for the CSV module and
    // stays "~/sub" for the image output, whose option is the folder itself.
    std::function<std::string(const std::string &folder)> value;
    // What the module claims in the folder: a file, or (numbered) the files that start with a prefix.
    std::string claimed;
    // Also selects the wording of the refusal: "Output files ... are" when true, "Output file ...
    // is" when false.
    bool numbered;
    // Settings of a second module that writes beside the first one's output, not over it.
    std::vector<Puts> beside;
};

// For the images, "ek_frame_2" lengthens the claimed prefix and "ek_fram" shortens it; both must
// count as different outputs although the texts overlap. The video entry is there only in builds
// that define its module.
std::vector<Export> exports() {
    std::vector<Export> all{
        {EK_EXPORT_CSV_MODULE,
         "events",
         "fileName",
         [](const std::string &folder) { return folder + "/x.csv"; },
         "x.csv",
         false,
         {{{"fileName", "~/sub/y.csv"}}, {{"fileName", "~/sub/x.txt"}}, {{"fileName", "~/other/x.csv"}}}},
        {EK_IMAGE_OUTPUT_MODULE,
         "frames",
         "directory",
         [](const std::string &folder) { return folder; },
         "ek_frame_*",
         true,
         {{{"imageFilePrefix", "ek_frame_2"}}, {{"imageFilePrefix", "ek_fram"}}, {{"directory", "~/other"}}}},
#ifdef EK_VIDEO_OUTPUT_MODULE
        {EK_VIDEO_OUTPUT_MODULE,
         "frames",
         "fileName",
         [](const std::string &folder) { return folder + "/x.mkv"; },
         "x.mkv",
         false,
         {{{"fileName", "~/sub/y.mkv"}}, {{"fileName", "~/other/x.mkv"}}}},
#endif
    };
    return all;
}

// Lays out a home directory in which one folder, "sub", can be reached by several names: directly,
// through the symbolic link "link", and through a bind mount where mounting is permitted. Modules
// live inside the tests, so they are gone when TearDown counts the live packets.
class ExportPathsTest : public ::testing::Test {
protected:
    ExportPathsTest() {
        fs::create_directory(scratch.path() / "sub");
        fs::create_directory(scratch.path() / "other");
        fs::create_directory_symlink(scratch.path() / "sub", scratch.path() / "link");
        // Constructed here and not in its declaration, because "sub" has to exist before it can be
        // mounted; hence the std::optional.
        mounted.emplace(scratch.path() / "sub", scratch.path() / "mounted");
    }

    void TearDown() override { EXPECT_EQ(ModuleHarness::livePackets(), 0); }

    static std::unique_ptr<ModuleHarness> made(const Export &kind, const std::string &name) {
        auto module = std::make_unique<ModuleHarness>(name, kind.library);
        // Has to be EXPECT: a fatal ASSERT returns without a value, which a function with a result
        // does not allow.
        EXPECT_TRUE(module->staticInitSucceeded()) << kind.library;
        ek::test::describeStandIn(module->connectInput(kind.input), 64, 48, "camera");
        return module;
    }

    // Every spelling of the folder "sub" of the home directory; a bind mount of it where this process may mount.
    std::vector<std::string> spellings() const {
        const std::string home = scratch.path().string();
        std::vector<std::string> all{home + "/sub",  home + "/sub/.",        home + "//sub", home + "/other/../sub",
                                     home + "/link", home + "/link/../sub/", "~/sub",        "~//sub/",
                                     "~/link/./"};
        if (mounted->mounted()) {
            // Inserted before the last entry, so that front() stays the plain absolute folder and
            // back() stays the one through "~" and the link. The refusal test takes these two as
            // the first module's folder, and its expected messages do not cover a first module
            // that holds the mounted spelling.
            all.insert(all.end() - 1, MOUNTED);
        }
        return all;
    }

    // The spelling that no resolving of the path turns into the folder's own.
    static constexpr const char *MOUNTED = "~/mounted";

    // The order matters: home and mounted are built on this directory, and members are destroyed
    // in reverse, so the mount and the changed home end before the directory does.
    ek::test::TemporaryDirectory scratch{"ek-export-paths"};
    ek::test::ScopedHome home{scratch.path()};
    std::optional<ek::test::BindMount> mounted;
};

TEST_F(ExportPathsTest, WhatOneModuleWritesIsRefusedToAnotherInAnySpellingUntilItStops) {
    for (const Export &kind : exports()) {
        const std::unique_ptr<ModuleHarness> first = made(kind, "first");
        const std::unique_ptr<ModuleHarness> second = made(kind, "second");
        // Named as the second module asked for it, and as the first one holds it where that differs.
        const auto refusal = [&](const std::string &folder) {
            // The path as the first module holds it, with link, dots and "~" resolved. For the CSV
            // module and "~/link/./" the message names sub/x.csv in the scratch directory; for the
            // mounted folder it names mounted/x.csv and adds ", as" with the path in sub.
            const fs::path held = scratch.path() / "sub" / kind.claimed;
            const bool mount = folder == MOUNTED;
            return (kind.numbered ? "Output files " : "Output file ") +
                   ek::quotedPath(mount ? scratch.path() / "mounted" / kind.claimed : held) +
                   (kind.numbered ? " are" : " is") + " written by module 'first' already" +
                   (mount ? ", as " + ek::quotedPath(held) : std::string());
        };
        // The braces copy both strings into a list that lives as long as the loop, so the
        // temporary vectors they come from may go.
        for (const std::string &firstFolder : {spellings().front(), spellings().back()}) {
            first->node().put<STRING>(kind.option, kind.value(firstFolder));
            for (const std::string &folder : spellings()) {
                SCOPED_TRACE(kind.library + ": " + firstFolder + " and " + folder);
                // Started anew for each spelling, since the round before ended with both modules
                // stopped.
                ASSERT_TRUE(first->start()) << testing::PrintToString(first->messages(logLevel::ERROR));
                second->clearLogs();
                second->node().put<STRING>(kind.option, kind.value(folder));
                EXPECT_FALSE(second->start());
                EXPECT_TRUE(second->contains(logLevel::ERROR, refusal(folder)))
                    << testing::PrintToString(second->messages(logLevel::ERROR));
                first->stop();
                // The same setting that was just refused is accepted once the first module has
                // stopped, so the refusal came from the claim and not from the spelling.
                EXPECT_TRUE(second->start()) << testing::PrintToString(second->messages(logLevel::ERROR));
                // Gives the output back, or the first module's start in the next round would be
                // refused.
                second->stop();
            }
        }

        // Beside the first module's output, a second one starts while the first runs.
        first->node().put<STRING>(kind.option, kind.value("~/sub"));
        ASSERT_TRUE(first->start());
        for (const Puts &puts : kind.beside) {
            const std::unique_ptr<ModuleHarness> beside = made(kind, "beside");
            // Set to the first module's own output before the changes are applied. Where a change
            // touches only the prefix, the folder stays shared and the prefix alone has to keep
            // the two apart.
            beside->node().put<STRING>(kind.option, kind.value("~/sub"));
            for (const auto &[key, value] : puts) {
                beside->node().put<STRING>(key, value);
            }
            EXPECT_TRUE(beside->start()) << kind.library << " " << testing::PrintToString(puts) << ": "
                                         << testing::PrintToString(beside->messages(logLevel::ERROR));
        }
        first->stop();
    }
}

TEST_F(ExportPathsTest, AStartThatFailsGivesTheFileBack) {
    const fs::path csv = scratch.path() / "sub" / "x.csv";
    const struct {
        std::string library;
        std::string input;
        std::string fileName;
        // Makes the start fail after the file was claimed; the returned function undoes it.
        std::function<std::function<void(ModuleHarness &)>(ModuleHarness &)> breakStart;
    } cases[] = {
        {EK_EXPORT_CSV_MODULE, "events", csv.string(),
         [&](ModuleHarness &) {
             // Clears the file left by the previous module's successful start; in the first round
             // there is nothing to remove, which is no error. The directory put in its place makes
             // opening fail while the name itself stays valid.
             fs::remove(csv);
             fs::create_directory(csv);
             return [&](ModuleHarness &) { fs::remove(csv); };
         }},
#ifdef EK_VIDEO_OUTPUT_MODULE
        {EK_VIDEO_OUTPUT_MODULE, "frames", "~/sub/x.mkv",
         [](ModuleHarness &module) {
             const std::string codec = module.node().get<STRING>("codec");
             module.node().put<STRING>("codec", "FFV1_[none]");
             // Captures the codec by value, because this function is called after the one that
             // read the setting has returned.
             return [codec](ModuleHarness &failed) { failed.node().put<STRING>("codec", codec); };
         }},
#endif
    };
    for (const auto &testCase : cases) {
        // made() reads only the library and the input, so the remaining fields can stay empty.
        const Export kind{testCase.library, testCase.input, "fileName", {}, {}, false, {}};
        // The path must be free again both for the same module right after its failed start and
        // for a new module once the first is gone.
        for (const char *name : {"first", "second"}) {
            const std::unique_ptr<ModuleHarness> module = made(kind, name);
            module->node().put<STRING>("fileName", testCase.fileName);
            const auto undo = testCase.breakStart(*module);
            EXPECT_FALSE(module->start()) << testCase.library;
            undo(*module);
            // Nothing but the cause of the failure has changed since the refused start, so a claim
            // left behind by it would show here.
            EXPECT_TRUE(module->start()) << testCase.library << " "
                                         << testing::PrintToString(module->messages(logLevel::ERROR));
            module->stop();
        }
    }
}

TEST_F(ExportPathsTest, HomeIsExpandedAndOtherAccountsAreRefused) {
    for (const Export &kind : exports()) {
        const std::unique_ptr<ModuleHarness> module = made(kind, "export");
        module->node().put<STRING>(kind.option, kind.value("~/sub"));
        ASSERT_TRUE(module->start()) << kind.library << " "
                                     << testing::PrintToString(module->messages(logLevel::ERROR));
        // The image output needs a frame to write its first file. The CSV file appears without
        // events, as its header is written anyway.
        if (kind.input == "frames") {
            ek::Frame frame;
            frame.image = cv::Mat(48, 64, CV_8UC1, cv::Scalar(7));
            module->feed("frames", frame);
            module->step();
        }
        module->stop();
        EXPECT_TRUE(module->messages(logLevel::ERROR).empty())
            << kind.library << " " << testing::PrintToString(module->messages(logLevel::ERROR));

        // With and without a folder behind the name: the CSV module gets "~bob/sub/x.csv" and
        // "~bob/x.csv", the image output "~bob/sub" and a bare "~bob".
        for (const std::string &folder : {std::string("~bob/sub"), std::string("~bob")}) {
            const std::string value = kind.value(folder);
            module->clearLogs();
            module->node().put<STRING>(kind.option, value);
            EXPECT_FALSE(module->start()) << value;
            EXPECT_TRUE(module->contains(logLevel::ERROR, "Path '" + value + "' starts with '~bob': only '~' and '~/'"))
                << testing::PrintToString(module->messages(logLevel::ERROR));
        }
    }
    std::vector<std::string> written;
    for (const fs::directory_entry &entry : fs::directory_iterator(scratch.path() / "sub")) {
        written.push_back(entry.path().filename().string());
    }
    std::sort(written.begin(), written.end());
    // Kept in sorted order to match the sorted listing; "x.mkv" sorts after "x.csv", so it can be
    // appended. An exact match also shows that the refused starts left nothing in this folder.
    std::vector<std::string> expected{"ek_frame_0000000001.png", "x.csv"};
#ifdef EK_VIDEO_OUTPUT_MODULE
    expected.push_back("x.mkv");
#endif
    EXPECT_EQ(written, expected);
    // Taken literally, "~bob" would be a relative path, and a folder of that name would appear in
    // the working directory.
    EXPECT_FALSE(fs::exists(fs::current_path() / "~bob"));
}

} // namespace
