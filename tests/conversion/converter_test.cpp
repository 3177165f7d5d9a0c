// The converter module: the version line picks the reader, a file that cannot be converted fails the start with its
// reason, the outputs describe the recording's origin and sizes, `fileSize` and `processedSize` follow the file, and
// the end of the file stops the module, after which a new start converts the whole file again.

#include "converter_fixture.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace {

using ek::logLevel;
using ek::test::ConverterTest;
using ek::test::LegacyRecording;

// A QUARL event at x 5, camera row 10 (row 117 once mirrored), behind the given first line.
LegacyRecording quarlRecording(const std::string &firstLine) {
    LegacyRecording file;
    if (!firstLine.empty()) {
        file.line(firstLine);
    }
    file.line("# AEChip: ch.unizh.QUARL128");
    file.record(LegacyRecording::quarlEvent(5, 10, true), 1000);
    return file;
}

// A TARIN 346 event at x 3, row 1, behind the given version line.
LegacyRecording tarinRecording(const std::string &version) {
    LegacyRecording file = LegacyRecording::aedat3(version, "1: TARIN346B");
    file.packetOf(1, 8, LegacyRecording::polarity(3, 1, true, 100));
    return file;
}

TEST_F(ConverterTest, VersionLinePicksTheReader) {
    struct Case {
        const char *name;
        LegacyRecording file;
        // Nothing when the start must fail.
        std::vector<ek::Event> expected;
    };
    const std::vector<Case> cases{
        {"AEDAT 2.0", quarlRecording("#!AER-DAT2.0"), {{999, 5, 117, true}}},
        {"no version line", quarlRecording(""), {{999, 5, 117, true}}},
        {"AEDAT 3.1", tarinRecording("3.1"), {{100, 3, 1, true}}},
        // 3.0 counts rows from the bottom.
        {"AEDAT 3.0", tarinRecording("3.0"), {{100, 3, 258, true}}},
        {"AEDAT 3.2", tarinRecording("3.2"), {{100, 3, 258, true}}},
        {"AEDAT 1.0", quarlRecording("#!AER-DAT1.0"), {}},
        {"AEDAT 4.0", tarinRecording("4.0"), {}},
    };
    for (const Case &test : cases) {
        SCOPED_TRACE(test.name);
        const auto module = convert(write(test.file));
        EXPECT_EQ(started, !test.expected.empty());
        EXPECT_EQ(events(*module), test.expected);
        if (test.expected.empty()) {
            EXPECT_TRUE(module->contains(logLevel::ERROR, "No aedat version set"));
        } else {
            EXPECT_TRUE(module->messages(logLevel::ERROR).empty());
        }
    }
}

TEST_F(ConverterTest, FilesThatCannotBeReadFailTheStart) {
    struct Case {
        const char *name;
        std::string file;
        std::string logged;
    };
    const std::vector<Case> cases{
        {"empty option", "", "File does not exist \"\""},
        {"missing file", (directory.path() / "missing.aedat").string(),
         "File does not exist \"" + (directory.path() / "missing.aedat").string() + "\""},
        // The size of a directory cannot be read.
        {"directory", directory.path().string(), "Is a directory"},
    };
    for (const Case &test : cases) {
        SCOPED_TRACE(test.name);
        const auto module = open(test.file);
        EXPECT_FALSE(started);
        EXPECT_TRUE(module->contains(logLevel::ERROR, test.logged));
        if (test.file.empty()) {
            EXPECT_TRUE(module->contains(logLevel::ERROR, "std::runtime_error :: File does not exist"));
        }
    }
}

TEST_F(ConverterTest, OutputsDescribeTheRecording) {
    // AEDAT 3: the source number everywhere.
    LegacyRecording aedat3 = LegacyRecording::aedat3("3.1", "1: TARIN640het");
    auto module = open(write(aedat3, "three.aedat"));
    ASSERT_TRUE(started);
    for (const char *output : {"events", "frames", "imu", "triggers"}) {
        EXPECT_EQ(info(*module, output, "source"), "1") << output;
    }
    EXPECT_EQ(size(*module, "events", "sizeX"), 320);
    EXPECT_EQ(size(*module, "events", "sizeY"), 240);
    EXPECT_EQ(size(*module, "frames", "sizeX"), 640);
    EXPECT_EQ(size(*module, "frames", "sizeY"), 480);

    // AEDAT 2 without a hardware line: no source name, which the status outputs replace.
    LegacyRecording aedat2;
    aedat2.line("#!AER-DAT2.0").line("# AEChip: eu.seebetter.TARIN346");
    aedat2.record(LegacyRecording::tarinEvent(1, 1, true), 0);
    module = open(write(aedat2, "two.aedat"));
    ASSERT_TRUE(started);
    EXPECT_EQ(info(*module, "events", "source"), "");
    EXPECT_EQ(info(*module, "frames", "source"), "");
    EXPECT_EQ(info(*module, "imu", "source"), "UNKNOWN SOURCE");
    EXPECT_EQ(info(*module, "triggers", "source"), "UNKNOWN SOURCE");
    EXPECT_EQ(size(*module, "frames", "sizeX"), 346);
    EXPECT_EQ(size(*module, "frames", "sizeY"), 260);

    aedat2 = LegacyRecording();
    aedat2.line("#!AER-DAT2.0").line("# HardwareInterface: TARIN346 camera 0042").line("# AEChip: eu.TARIN346");
    module = open(write(aedat2, "named.aedat"));
    ASSERT_TRUE(started);
    for (const char *output : {"events", "frames", "imu", "triggers"}) {
        EXPECT_EQ(info(*module, output, "source"), "TARIN346 camera 0042") << output;
    }
}

TEST_F(ConverterTest, SizesFollowTheFileAndTheEndStopsTheModule) {
    // Three batches of TARIN events, 10 ms apart.
    LegacyRecording file;
    file.line("#!AER-DAT2.0").line("# AEChip: eu.TARIN346").line("# DataStartTime: System.currentTimeMillis() 5");
    for (uint32_t i = 0; i < 30; i++) {
        file.record(LegacyRecording::tarinEvent(i, i, (i % 2) == 0), i * 1000);
    }
    const auto path = write(file);
    auto module = open(path);
    ASSERT_TRUE(started);
    EXPECT_EQ(module->node().get<ek::Config::LONG>("fileSize"), static_cast<int64_t>(file.size()));
    EXPECT_EQ(module->node().get<ek::Config::LONG>("processedSize"), 0);
    ASSERT_TRUE(runToEnd(*module));
    EXPECT_EQ(module->node().get<ek::Config::LONG>("processedSize"), static_cast<int64_t>(file.size()));
    EXPECT_EQ(module->node().get<ek::Config::BOOL>("running"), false);
    EXPECT_TRUE(module->messages(logLevel::ERROR).empty());
    EXPECT_TRUE(module->messages(logLevel::WARNING).empty());

    const std::vector<ek::Event> first = events(*module);
    ASSERT_EQ(first.size(), 30U);
    EXPECT_EQ(first.front(), (ek::Event{5000, 345, 259, true}));
    EXPECT_EQ(first.back(), (ek::Event{5000 + 29'000, 345 - 29, 259 - 29, false}));

    // A new start reads the file from its beginning.
    module->clearCommitted();
    ASSERT_TRUE(module->start());
    ASSERT_TRUE(runToEnd(*module));
    EXPECT_EQ(events(*module), first);
}

} // namespace
