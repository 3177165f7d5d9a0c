// The CSV export module in-process: the header and rows byte for byte, a million random events read back, the
// checks of the file name, the truncation at every start, and a full disk, which must be reported once and leave only
// whole rows behind.

#include "csv_events.hpp"
#include "file_text.hpp"
#include "module_harness.hpp"
#include "small_disk.hpp"
#include "stand_in_info.hpp"
#include "temporary_directory.hpp"

#include "ek-processing/data/event.hpp"
#include "ek-sdk/quoted_path.hpp"

#include "ek-sdk/config.hpp"
#include "ek-sdk/log.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <limits>
#include <memory>
#include <random>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using ek::Event;
using ek::EventPacket;
using ek::logLevel;
using ek::test::ModuleHarness;
using namespace ek::Config;

// A fixture that runs the CSV module through one full life per test: SetUp loads it and describes
// its input, startWith names the file and starts it, feed hands it one packet and runs one cycle,
// and the test reads the file back after stop(). TearDown destroys the module and then checks that
// no packet is left alive. The geometry and source name given in SetUp come back in the header
// line, so they must change together with HEADER.
class ExportCsvTest : public ::testing::Test {
protected:
    void SetUp() override {
        // A failed ASSERT here makes GoogleTest skip the test body but still run TearDown, so
        // TearDown must cope with a half-prepared module.
        module = std::make_unique<ModuleHarness>("csv", EK_EXPORT_CSV_MODULE);
        ASSERT_TRUE(module->staticInitSucceeded());
        ek::test::describeStandIn(module->connectInput("events"), 640, 480, "camera");
    }

    void TearDown() override {
        // The module goes first, because packets it still holds would otherwise count as leaked;
        // livePackets() is static and can be asked once the harness is gone.
        module.reset();
        EXPECT_EQ(ModuleHarness::livePackets(), 0);
    }

    // Hands back the result of start() instead of asserting it, since the tests of refused names
    // expect false.
    bool startWith(const fs::path &path) {
        module->node().put<STRING>("fileName", path.string());
        return module->start();
    }

    void feed(const std::vector<Event> &events) {
        EventPacket packet;
        // Copied, so that the caller keeps its vector to compare with what is read back; only the
        // packet itself is moved on.
        packet.elements = events;
        module->feed("events", std::move(packet));
        module->step();
    }

    // Declared before csv, whose initializer reads directory.path(). Reordering the two would use
    // the directory before it is constructed.
    ek::test::TemporaryDirectory directory{"ek-export-csv"};
    const fs::path csv{directory.path() / "out.csv"};
    std::unique_ptr<ModuleHarness> module;
};

// Two lines, each with its line feed. This is also the whole content of a file whose run received
// no events.
constexpr const char *HEADER = "# Input: camera sizeX: 640 sizeY: 480\ntimestamp,x,y,polarity\n";

TEST_F(ExportCsvTest, HeaderAndRowsAreWrittenByteForByte) {
    ASSERT_TRUE(startWith(csv));
    feed({Event{123, 10, 20, true}, Event{124, 10, 20, false}});
    // A cycle without a packet adds nothing.
    module->step();
    // The smallest timestamp with both coordinates at -32768 gives the longest row there can be:
    // 20 + 1 + 6 + 1 + 6 + 1 + 1 + 1 = 37 characters. It also follows later timestamps, so the
    // expected text shows that rows keep the order of feeding and are not sorted by time.
    constexpr int64_t lowest = std::numeric_limits<int64_t>::min();
    feed({Event{lowest, -32768, -32768, false}, Event{-1, 0, -1, true}});
    module->stop();

    const std::string extreme = "-9223372036854775808,-32768,-32768,0\n";
    EXPECT_EQ(extreme.size(), 37U);
    EXPECT_EQ(ek::test::readFileText(csv),
              std::string(HEADER) + "123,10,20,1\n124,10,20,0\n" + extreme + "-1,0,-1,1\n");
    EXPECT_TRUE(module->messages(logLevel::ERROR).empty());
}

TEST_F(ExportCsvTest, MillionRandomEventsReadBackEqual) {
    std::mt19937_64 random(37);
    // With one argument the upper bound defaults to the type's maximum, so the whole int64_t range
    // is drawn, negative values included.
    std::uniform_int_distribution<int64_t> timestamp(std::numeric_limits<int64_t>::min());
    // Drawn as int but bounded to the range of int16_t, so the casts below lose nothing.
    std::uniform_int_distribution<int> coordinate(std::numeric_limits<int16_t>::min(),
                                                  std::numeric_limits<int16_t>::max());
    std::vector<Event> all;
    ASSERT_TRUE(startWith(csv));
    for (int packet = 0; packet < 100; packet++) {
        std::vector<Event> events(10'000);
        for (Event &event : events) {
            event = Event{timestamp(random), static_cast<int16_t>(coordinate(random)),
                          static_cast<int16_t>(coordinate(random)), (random() & 1) != 0};
        }
        feed(events);
        all.insert(all.end(), events.begin(), events.end());
    }
    module->stop();

    const ek::test::CsvEvents read = ek::test::readCsvEvents(csv);
    EXPECT_EQ(read.firstLine, "# Input: camera sizeX: 640 sizeY: 480");
    EXPECT_EQ(read.columnsLine, "timestamp,x,y,polarity");
    // Sizes come first and are fatal, so lost or doubled rows show up as a plain count; the
    // comparison after it covers values and order.
    ASSERT_EQ(read.events.size(), all.size());
    EXPECT_TRUE(read.events == all);
}

TEST_F(ExportCsvTest, UnusableFileNamesKeepTheModuleFromStartingAndCreateNothing) {
    const fs::path notADirectory = directory.path() / "file.txt";
    std::ofstream(notADirectory).close();
    // A directory with a valid extension passes the checks of the name, so that only opening it
    // can fail, with the system's reason in the message.
    const fs::path notAFile = directory.path() / "folder.csv";
    fs::create_directory(notAFile);
    const struct {
        std::string fileName;
        std::string error;
        // A line beside the error, when more must be said.
        std::string beside;
    } cases[] = {
        {"", "Output file path not specified.", ""},
        // One line: what is wrong and what to give instead.
        {"out.csv",
         "Output file path 'out.csv' has no directory: give the file's absolute path, such as '/home/me/out.csv'.", ""},
        {(directory.path() / "").string(), "Output file path not specified.", ""},
        {(directory.path() / "out").string(), "File extension not specified.", ""},
        {(directory.path() / "out.CSV").string(), "File extension is not CSV/TXT, given wrong extension is: .CSV", ""},
        {(directory.path() / "out.csv.gz").string(), "File extension is not CSV/TXT, given wrong extension is: .gz",
         ""},
        {(directory.path() / "out.").string(), "File extension is not CSV/TXT, given wrong extension is: .", ""},
        {(directory.path() / "missing" / "out.csv").string(),
         "Output directory doesn't exist or is not a directory: " + (directory.path() / "missing").string(), ""},
        {(notADirectory / "out.csv").string(),
         "Output directory doesn't exist or is not a directory: " + notADirectory.string(), ""},
        {notAFile.string(), "Could not open output file " + ek::quotedPath(notAFile) + ": Is a directory.", ""},
    };
    for (const auto &[fileName, error, beside] : cases) {
        // Cleared for each case, because the number of errors is checked too and must not include
        // those of the case before.
        module->clearLogs();
        EXPECT_FALSE(startWith(fileName)) << fileName;
        // The quotes around the text pin both of its ends, so a message with extra words inside
        // the quotes does not match.
        EXPECT_TRUE(module->contains(logLevel::ERROR, "'" + error + "'"))
            << fileName << ": " << testing::PrintToString(module->messages(logLevel::ERROR));
        EXPECT_EQ(module->messages(logLevel::ERROR).size(), beside.empty() ? 1U : 2U) << fileName;
        if (!beside.empty()) {
            EXPECT_TRUE(module->contains(logLevel::ERROR, beside))
                << fileName << ": " << testing::PrintToString(module->messages(logLevel::ERROR));
        }
    }
    std::vector<fs::path> created;
    for (const fs::directory_entry &entry : fs::directory_iterator(directory.path())) {
        created.push_back(entry.path());
    }
    // Directory iteration has no defined order. Only the two entries made above may be there: a
    // refused start creates neither the file nor the missing directory.
    std::sort(created.begin(), created.end());
    EXPECT_EQ(created, (std::vector<fs::path>{notADirectory, notAFile}));

    // Both extensions in lower case are taken, also as the whole name: the extension starts at the last dot.
    for (const std::string name : {"out.txt", ".csv", "events.2024.csv"}) {
        // For ".csv" std::filesystem reports an empty extension, so this name fails if the
        // module's check is replaced by a plain path::extension().
        EXPECT_TRUE(startWith(directory.path() / name)) << name;
        module->stop();
        EXPECT_EQ(ek::test::readFileText(directory.path() / name), HEADER) << name;
    }
}

TEST_F(ExportCsvTest, EveryStartReplacesTheFileAndANewNameWaitsForIt) {
    std::ofstream(csv) << "an earlier export, much longer than what the next one writes\n";
    ASSERT_TRUE(startWith(csv));
    feed({Event{1, 1, 1, true}, Event{2, 2, 2, true}});
    module->stop();
    ASSERT_TRUE(module->start());
    feed({Event{3, 3, 3, false}});
    // Taken at the next start only.
    const fs::path other = directory.path() / "other.csv";
    // Changed while the module runs: event 4 must still land in the first file, and the other one
    // must not exist until the start after this run.
    module->node().put<STRING>("fileName", other.string());
    feed({Event{4, 4, 4, false}});
    module->stop();

    EXPECT_EQ(ek::test::readFileText(csv), std::string(HEADER) + "3,3,3,0\n4,4,4,0\n");
    EXPECT_FALSE(fs::exists(other));
    ASSERT_TRUE(module->start());
    module->stop();
    EXPECT_EQ(ek::test::readFileText(other), HEADER);
}

// The module is made to run again after it asked to be stopped, as a runtime may before it stops it.
TEST_F(ExportCsvTest, FullDiskStopsTheModuleWithOneErrorNamingFileAndReason) {
    if (!fs::exists("/dev/full")) {
        GTEST_SKIP() << "this system has no /dev/full";
    }
    // Writes to /dev/full fail with "No space left on device". The link gives the device a name
    // with a valid extension in an existing directory, and the error is expected to name the link,
    // not its target.
    fs::create_symlink("/dev/full", csv);
    ASSERT_TRUE(startWith(csv));
    // Each row takes 27 bytes, so the packet makes 270,000 bytes; the error is expected within
    // this one step, before stop().
    feed(std::vector<Event>(10'000, Event{1'700'000'000'000'000, 345, 259, true}));
    const std::string failure = "Could not write to output file " + ek::quotedPath(csv) + ": No space left on device.";
    EXPECT_EQ(module->messages(logLevel::ERROR),
              std::vector<std::string>{"moduleRun(): '" + failure + "', disabling module."});
    EXPECT_FALSE(module->node().get<BOOL>("running"));

    // The module cleared this setting itself when it failed. Setting it again gives the second
    // packet and the stop a chance to report the same failure twice, which the count of one below
    // rules out.
    module->node().put<BOOL>("running", true);
    feed(std::vector<Event>(10'000, Event{1'700'000'000'000'001, 345, 259, true}));
    module->stop();
    EXPECT_FALSE(module->isRunning());
    EXPECT_EQ(module->messages(logLevel::ERROR).size(), 1U)
        << testing::PrintToString(module->messages(logLevel::ERROR));
}

TEST_F(ExportCsvTest, FullDiskLeavesOnlyWholeRows) {
    ek::test::SmallDisk disk(directory.path() / "disk", 64 * 1024);
    if (!disk.mounted()) {
        GTEST_SKIP() << "no permission to mount a small file system";
    }
    const fs::path file = disk.path() / "out.csv";
    ASSERT_TRUE(startWith(file));
    std::vector<Event> fed;
    // Rows here have 23 to 27 bytes, so 20 packets of 1000 would need at least 460,000 bytes, far
    // more than the 64 * 1024 of the disk. The loop ends early once the module has switched itself
    // off.
    for (int64_t packet = 0; packet < 20 && module->node().get<BOOL>("running"); packet++) {
        std::vector<Event> events;
        for (int64_t i = 0; i < 1000; i++) {
            // Timestamps rise by one across packets (packet 2, row 5 adds 2005), so a row lost or
            // written twice in the middle breaks the comparison with the fed events.
            events.push_back(Event{1'700'000'000'000'000 + packet * 1000 + i, static_cast<int16_t>(i % 640),
                                   static_cast<int16_t>(i % 480), (i & 1) != 0});
        }
        feed(events);
        fed.insert(fed.end(), events.begin(), events.end());
    }
    // Stopped here because disk leaves scope at the end of the test, before TearDown destroys the
    // module.
    module->stop();
    EXPECT_EQ(module->messages(logLevel::ERROR),
              std::vector<std::string>{"moduleRun(): 'Could not write to output file " + ek::quotedPath(file) +
                                       ": No space left on device.', disabling module."});

    const std::string text = ek::test::readFileText(file);
    ASSERT_GT(text.size(), std::string(HEADER).size());
    EXPECT_EQ(text.back(), '\n');
    const ek::test::CsvEvents read = ek::test::readCsvEvents(file);
    // Strictly fewer events prove that the disk did fill up, and keep the three-iterator
    // std::equal below inside fed.
    ASSERT_LT(read.events.size(), fed.size());
    EXPECT_TRUE(std::equal(read.events.begin(), read.events.end(), fed.begin()));
}

} // namespace
