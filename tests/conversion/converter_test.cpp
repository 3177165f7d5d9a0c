// The converter module: the version line picks the reader, a file that cannot be converted fails the start with its
// reason, the outputs describe the recording's origin and sizes, `fileSize` and `processedSize` follow the file, and
// the end of the file stops the module, after which a new start converts the whole file again; a file that ends
// inside a packet or record, or is cut short while being converted, ends with a warning that says how far it got.

#include "converter_fixture.hpp"

#include "ek-processing/quoted_path.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdint>
#include <filesystem>
#include <optional>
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

const std::vector<uint8_t> ONE_EVENT_3 = LegacyRecording::polarity(3, 1, true, 100);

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
    // A pipe, as a shell's process substitution gives one: it cannot be read from its start twice.
    const std::filesystem::path pipe = directory.path() / "pipe.aedat";
    ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
    const std::vector<Case> cases{
        {"empty option", "", "File does not exist \"\""},
        {"missing file", (directory.path() / "missing.aedat").string(),
         "File does not exist \"" + (directory.path() / "missing.aedat").string() + "\""},
        {"directory", directory.path().string(),
         ek::quotedPath(directory.path()) + " is a directory, not a recording file; only a regular file can be "
                                            "converted."},
        {"pipe", pipe.string(),
         ek::quotedPath(pipe) + " is a pipe, socket or device, not a recording file; only a regular file can be "
                                "converted."},
    };
    for (const Case &test : cases) {
        SCOPED_TRACE(test.name);
        const auto module = open(test.file);
        EXPECT_FALSE(started);
        EXPECT_TRUE(module->contains(logLevel::ERROR, test.logged)) << module->messages(logLevel::ERROR).front();
        EXPECT_FALSE(module->contains(logLevel::ERROR, "filesystem error"));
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

TEST_F(ConverterTest, FilesEndingEarly) {
    struct Case {
        const char *name;
        LegacyRecording file;
        // Where another program truncates the file after the first cycle; nothing for a file that ends where it
        // ends.
        std::optional<size_t> cut;
        // The warning, "{path}" standing for the quoted path.
        std::string warning;
        size_t events;
    };
    // 400 packets of 500 events; the cut takes the 101st event of packet 201 and all behind it.
    LegacyRecording aedat3 = LegacyRecording::aedat3("3.1", "1: TARIN346");
    const size_t firstPacket = aedat3.size();
    for (int32_t packet = 0; packet < 400; packet++) {
        LegacyRecording events;
        for (int32_t i = 0; i < 500; i++) {
            events.append(LegacyRecording::polarity(static_cast<uint32_t>(i % 346), 7, true, packet * 1000 + i));
        }
        aedat3.packetOf(1, 8, events.bytes());
    }
    const size_t aedat3Cut = firstPacket + 200 * (28 + 500 * 8) + 28 + 100 * 8 + 3;
    // 200 000 QUARL events, 10 µs apart: batches of 1000; the cut ends inside record 100 001.
    LegacyRecording aedat2;
    aedat2.line("#!AER-DAT2.0")
        .line("# AEChip: ch.unizh.QUARL128")
        .line("# DataStartTime: System.currentTimeMillis() 0");
    const size_t firstRecord = aedat2.size();
    for (uint32_t i = 0; i < 200'000; i++) {
        aedat2.record(LegacyRecording::quarlEvent(i % 128, 3, true), i * 10);
    }
    const size_t aedat2Cut = firstRecord + 100'000 * 8 + 5;
    const std::string cutShort = "{path} was cut short while being converted: it ended at offset {cut} of the {size} "
                                 "bytes it had when the conversion started; conversion ends here.";

    LegacyRecording strayHeader = LegacyRecording::aedat3("3.1", "1: TARIN346");
    strayHeader.packetOf(1, 8, ONE_EVENT_3).append("0123456789");
    LegacyRecording strayRecord = quarlRecording("#!AER-DAT2.0");
    strayRecord.append("abc");

    const std::vector<Case> cases{
        {"AEDAT 3 cut while converted", aedat3, aedat3Cut, cutShort, 200 * 500 + 100},
        {"AEDAT 2 cut while converted", aedat2, aedat2Cut, cutShort, 100'000},
        {"AEDAT 3 ending inside a packet header", strayHeader, std::nullopt,
         "{path} ends inside a packet header: the last 10 bytes, from offset " +
             std::to_string(strayHeader.size() - 10) + ", are no whole packet header.",
         1},
        {"AEDAT 2 ending inside a record", strayRecord, std::nullopt,
         "{path} ends inside a record: the last 3 bytes, from offset " + std::to_string(strayRecord.size() - 3) +
             ", are no whole record of 8 bytes.",
         1},
    };
    for (const Case &test : cases) {
        SCOPED_TRACE(test.name);
        const auto path = write(test.file);
        ek::test::ModuleHarness *module = open(path);
        ASSERT_TRUE(started);
        if (test.cut) {
            module->step();
            std::filesystem::resize_file(path, *test.cut);
        }
        ASSERT_TRUE(runToEnd(*module));
        EXPECT_EQ(events(*module).size(), test.events);

        std::string warning = test.warning;
        const auto replace = [&](const std::string &field, const std::string &value) {
            const size_t at = warning.find(field);
            if (at != std::string::npos) {
                warning.replace(at, field.size(), value);
            }
        };
        replace("{path}", ek::quotedPath(path));
        replace("{cut}", std::to_string(test.cut.value_or(0)));
        replace("{size}", std::to_string(test.file.size()));
        EXPECT_EQ(module->messages(logLevel::WARNING), (std::vector<std::string>{warning}));
        EXPECT_TRUE(module->messages(logLevel::ERROR).empty());
    }
}

} // namespace
