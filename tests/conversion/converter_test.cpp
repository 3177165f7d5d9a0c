// The converter module: the version line picks the reader, a file that cannot be converted fails the start with its
// reason, the outputs describe the recording's origin and sizes, `fileSize` and `processedSize` follow the file, and
// the end of the file stops the module, after which a new start converts the whole file again; a file that ends
// inside a packet or record, or is cut short while being converted, ends with a warning that says how far it got, as
// does one that ends inside its header; no committed packet holds more elements than a player takes.

#include "converter_fixture.hpp"

#include "ek-sdk/quoted_path.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdint>
#include <filesystem>
#include <functional>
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
    // An empty first line is left out, so the file then opens with the AEChip line: this is how a
    // recording without a version line is made.
    if (!firstLine.empty()) {
        file.line(firstLine);
    }
    file.line("# AEChip: ch.unizh.QUARL128");
    // The record's time is 1000 and its row 10; the tests expect the event at time 999 and row 127
    // - 10 = 117.
    file.record(LegacyRecording::quarlEvent(5, 10, true), 1000);
    return file;
}

// One 8-byte polarity event, to be wrapped by packetOf(1, 8, ...), for the tests that need a
// single whole event behind an AEDAT 3 header.
const std::vector<uint8_t> ONE_EVENT_3 = LegacyRecording::polarity(3, 1, true, 100);

// A TARIN 346 event at x 3, row 1, behind the given version line.
LegacyRecording tarinRecording(const std::string &version) {
    LegacyRecording file = LegacyRecording::aedat3(version, "1: TARIN346B");
    // Type 1 with an event size of 8 makes a polarity packet; its single event is at time 100, x
    // 3, row 1 as stored, before a reader turns the rows round.
    file.packetOf(1, 8, LegacyRecording::polarity(3, 1, true, 100));
    return file;
}

// Runs the same event behind different version lines, so that only the choice of reader can change
// the result. The expected coordinates tell the readers apart: row 1 stays 1 under 3.1 but becomes
// 259 - 1 = 258 where rows count from the bottom.
TEST_F(ConverterTest, VersionLinePicksTheReader) {
    struct Case {
        const char *name;
        LegacyRecording file;
        // Nothing when the start must fail.
        std::vector<ek::Event> expected;
    };
    // Events are given as time, x, row and polarity. A version 3.2 line is expected to give the
    // same row 258 as 3.0, not the row 1 of 3.1.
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
        // Calling convert is fine for the failing cases too: a module that did not start is not
        // running, so the stepping loop ends before its first cycle.
        const auto module = convert(write(test.file));
        // The empty list has two jobs: it says that no events come out and that the start must
        // have failed.
        EXPECT_EQ(started, !test.expected.empty());
        EXPECT_EQ(events(*module), test.expected);
        if (test.expected.empty()) {
            // The same message is expected for 1.0 and 4.0, although both files do carry a version
            // line; a version with no reader counts as none set.
            EXPECT_TRUE(module->contains(logLevel::ERROR, "No aedat version set"));
        } else {
            EXPECT_TRUE(module->messages(logLevel::ERROR).empty());
        }
    }
}

// Checks that a path which is no regular file is refused during the start, with one ERROR line
// that names the reason.
TEST_F(ConverterTest, FilesThatCannotBeReadFailTheStart) {
    struct Case {
        const char *name;
        std::string file;
        std::string logged;
    };
    // A pipe, as a shell's process substitution gives one: it cannot be read from its start twice.
    const std::filesystem::path pipe = directory.path() / "pipe.aedat";
    // Nothing ever writes to this pipe. A blocking open for reading would wait for a writer, so
    // the converter has to look at the kind of file first, or the test would hang inside the
    // start, where MAX_CYCLES does not help.
    ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
    // The first two messages hold the path between plain quotation marks, the other two hold it as
    // quotedPath renders it, so the expected texts are built differently.
    const std::vector<Case> cases{
        {"empty option", "", "File does not exist \"\""},
        {"missing file", (directory.path() / "missing.aedat").string(),
         "File does not exist \"" + (directory.path() / "missing.aedat").string() + "\""},
        {"directory", directory.path().string(),
         "Could not read file " + ek::quotedPath(directory.path()) +
             ": it is a directory, not a regular file; only a regular file can be converted."},
        {"pipe", pipe.string(),
         "Could not read file " + ek::quotedPath(pipe) +
             ": it is a named pipe (FIFO), not a regular file; only a regular file can be converted."},
    };
    for (const Case &test : cases) {
        SCOPED_TRACE(test.name);
        // Only opened, not converted: the start is expected to fail, so there is nothing to step.
        const auto module = open(test.file);
        EXPECT_FALSE(started);
        EXPECT_TRUE(module->contains(logLevel::ERROR, test.logged)) << module->messages(logLevel::ERROR).front();
        // This is how the text of a std::filesystem exception commonly begins; the user should get
        // the converter's own reason, not a passed-on exception.
        EXPECT_FALSE(module->contains(logLevel::ERROR, "filesystem error"));
        // The reason is the one line: the disabling line that would repeat it is DEBUG.
        EXPECT_EQ(module->messages(logLevel::ERROR).size(), 1U) << module->messages(logLevel::ERROR).back();
        EXPECT_TRUE(module->recorded(logLevel::DEBUG, "moduleInit(): '"));
    }
}

// Checks the origin and the sizes in the outputs' information nodes. These are filled only while
// the module runs, so the recordings are opened and read out before any step, not converted to
// their end.
TEST_F(ConverterTest, OutputsDescribeTheRecording) {
    // AEDAT 3: the source number everywhere.
    LegacyRecording aedat3 = LegacyRecording::aedat3("3.1", "1: TARIN640het");
    auto module = open(write(aedat3, "three.aedat"));
    ASSERT_TRUE(started);
    for (const char *output : {"events", "frames", "imu", "triggers"}) {
        EXPECT_EQ(info(*module, output, "source"), "1") << output;
    }
    // For this chip the events have half the frames' width and height, 320 x 240 against 640 x
    // 480, so the two outputs must not share one size.
    EXPECT_EQ(size(*module, "events", "sizeX"), 320);
    EXPECT_EQ(size(*module, "events", "sizeY"), 240);
    EXPECT_EQ(size(*module, "frames", "sizeX"), 640);
    EXPECT_EQ(size(*module, "frames", "sizeY"), 480);

    // AEDAT 2 without a hardware line: no source name, which the status outputs replace.
    LegacyRecording aedat2;
    aedat2.line("#!AER-DAT2.0").line("# AEChip: eu.seebetter.TARIN346");
    aedat2.record(LegacyRecording::tarinEvent(1, 1, true), 0);
    // The module is still running on the previous file here; open stops it before it chooses the
    // new one. The different names keep the earlier file from being overwritten.
    module = open(write(aedat2, "two.aedat"));
    ASSERT_TRUE(started);
    // An empty string is a real value here: info gives "(none)" for a missing key, so this also
    // proves that the attribute was written.
    EXPECT_EQ(info(*module, "events", "source"), "");
    EXPECT_EQ(info(*module, "frames", "source"), "");
    EXPECT_EQ(info(*module, "imu", "source"), "UNKNOWN SOURCE");
    EXPECT_EQ(info(*module, "triggers", "source"), "UNKNOWN SOURCE");
    EXPECT_EQ(size(*module, "frames", "sizeX"), 346);
    EXPECT_EQ(size(*module, "frames", "sizeY"), 260);

    // Starts from an empty recording because line and record append; without this the new header
    // would follow the old event record.
    aedat2 = LegacyRecording();
    aedat2.line("#!AER-DAT2.0").line("# HardwareInterface: TARIN346 camera 0042").line("# AEChip: eu.TARIN346");
    module = open(write(aedat2, "named.aedat"));
    ASSERT_TRUE(started);
    for (const char *output : {"events", "frames", "imu", "triggers"}) {
        // The source is the whole text behind "HardwareInterface: ", spaces included, and is the
        // same on the four outputs.
        EXPECT_EQ(info(*module, output, "source"), "TARIN346 camera 0042") << output;
    }
}

// Follows one conversion from its start to its end through the configuration node, then starts the
// same module again to show that no reading position or other state is carried over.
TEST_F(ConverterTest, SizesFollowTheFileAndTheEndStopsTheModule) {
    // Three batches of TARIN events, 10 ms apart.
    LegacyRecording file;
    file.line("#!AER-DAT2.0").line("# AEChip: eu.TARIN346").line("# DataStartTime: System.currentTimeMillis() 5");
    // The events are 1 ms apart, so a batch of 10 ms takes ten of them. Column, row and polarity
    // all depend on i, which lets the first and last event show mirroring and order.
    for (uint32_t i = 0; i < 30; i++) {
        file.record(LegacyRecording::tarinEvent(i, i, (i % 2) == 0), i * 1000);
    }
    const auto path = write(file);
    auto module = open(path);
    ASSERT_TRUE(started);
    // Both sizes count bytes of the whole file, header included, so they can be compared with the
    // size of the recording as written.
    EXPECT_EQ(module->node().get<ek::Config::LONG>("fileSize"), static_cast<int64_t>(file.size()));
    // Starting alone reports no progress, although the header has to be read to describe the
    // outputs; the value moves only once the module is stepped.
    EXPECT_EQ(module->node().get<ek::Config::LONG>("processedSize"), 0);
    ASSERT_TRUE(runToEnd(*module));
    EXPECT_EQ(module->node().get<ek::Config::LONG>("processedSize"), static_cast<int64_t>(file.size()));
    // The module has switched off its own running option, which is what a user sees when the file
    // is done.
    EXPECT_EQ(module->node().get<ek::Config::BOOL>("running"), false);
    EXPECT_TRUE(module->messages(logLevel::ERROR).empty());
    EXPECT_TRUE(module->messages(logLevel::WARNING).empty());

    const std::vector<ek::Event> first = events(*module);
    ASSERT_EQ(first.size(), 30U);
    // The start time of 5 ms becomes 5000 µs and is added to the record times. Both axes are
    // mirrored in 346 x 260, so event 0 at (0, 0) lands at (345, 259).
    EXPECT_EQ(first.front(), (ek::Event{5000, 345, 259, true}));
    // Event 29 has time 5000 + 29 000 = 34 000, x 345 - 29 = 316 and row 259 - 29 = 230; 29 is
    // odd, so its polarity is false.
    EXPECT_EQ(first.back(), (ek::Event{5000 + 29'000, 345 - 29, 259 - 29, false}));

    // A new start reads the file from its beginning.
    module->clearCommitted();
    // Started directly and not through open, so the file option is left untouched and the restart
    // alone must rewind the file.
    ASSERT_TRUE(module->start());
    ASSERT_TRUE(runToEnd(*module));
    EXPECT_EQ(events(*module), first);
}

// Covers two kinds of early end: a file that shrinks while it is read, and one that already ends
// in stray bytes. In both, what was whole before the end is still delivered, and exactly one
// warning tells where it ended.
TEST_F(ConverterTest, FilesEndingEarly) {
    struct Case {
        const char *name;
        LegacyRecording file;
        // Where another program truncates the file after the first cycle; nothing for a file that ends where it
        // ends.
        std::optional<size_t> cut;
        // The warning, "{path}" standing for the quoted path.
        std::string warning;
        // Events that must still come out: those that lie whole before the end of the file.
        size_t events;
    };
    // 400 packets of 500 events; the cut takes the 101st event of packet 201 and all behind it.
    LegacyRecording aedat3 = LegacyRecording::aedat3("3.1", "1: TARIN346");
    // The size so far is the header's length, and so the offset of the first packet, from which
    // the cut is counted.
    const size_t firstPacket = aedat3.size();
    for (int32_t packet = 0; packet < 400; packet++) {
        LegacyRecording events;
        for (int32_t i = 0; i < 500; i++) {
            // The modulo keeps x inside the 346 columns, and times rise through the file: packet 0
            // covers 0 to 499, packet 1 covers 1000 to 1499.
            events.append(LegacyRecording::polarity(static_cast<uint32_t>(i % 346), 7, true, packet * 1000 + i));
        }
        aedat3.packetOf(1, 8, events.bytes());
    }
    // A packet takes 28 header bytes and 500 * 8 event bytes, 4028 in all. The cut keeps 200 of
    // them (805 600 bytes), then one header, 100 events and 3 bytes of the next event: 806 431
    // bytes behind the file's header, which leaves 200 * 500 + 100 = 100 100 whole events.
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
    // Keeps 100 000 whole records of 8 bytes and 5 bytes of the next, which must be dropped and
    // not read as an event.
    const size_t aedat2Cut = firstRecord + 100'000 * 8 + 5;
    const std::string cutShort = "{path} was cut short while being converted: it ended at offset {cut} of the {size} "
                                 "bytes it had when the conversion started; conversion ends here.";

    LegacyRecording strayHeader = LegacyRecording::aedat3("3.1", "1: TARIN346");
    // Ten bytes are too few for a 28-byte packet header, so the reader can tell that they are no
    // further packet; the event before them must still be converted.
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
            // One cycle gets the conversion going with the full size on record. The files are
            // large enough for the cut to lie still ahead of the reader; otherwise more events
            // than expected would already be out.
            module->step();
            // Shortens the same file in place, so the module, which already has it in use, meets
            // the new end.
            std::filesystem::resize_file(path, *test.cut);
        }
        ASSERT_TRUE(runToEnd(*module));
        EXPECT_EQ(events(*module).size(), test.events);

        std::string warning = test.warning;
        // Fills in the first occurrence of a field and does nothing where the field is absent, so
        // one set of calls serves all the cases.
        const auto replace = [&](const std::string &field, const std::string &value) {
            const size_t at = warning.find(field);
            if (at != std::string::npos) {
                warning.replace(at, field.size(), value);
            }
        };
        replace("{path}", ek::quotedPath(path));
        // The cases without a cut have no {cut} in their warning, so the 0 is never seen.
        replace("{cut}", std::to_string(test.cut.value_or(0)));
        // This is the size from before the cut, as the warning must name the size the file had
        // when the conversion started.
        replace("{size}", std::to_string(test.file.size()));
        // Comparing the whole list, not searching it, also rules out a second warning about the
        // same end.
        EXPECT_EQ(module->messages(logLevel::WARNING), (std::vector<std::string>{warning}));
        EXPECT_TRUE(module->messages(logLevel::ERROR).empty());
    }
}

// Elements a committed packet holds at most (the converter's bound).
constexpr size_t BOUND = 100'000;

// Gives each case one element more than a packet may hold. As the elements share a timestamp,
// splitting by time cannot separate them, and only the bound on the element count can.
TEST_F(ConverterTest, EveryOutputPacketIsBoundedWhateverItsFormatAndType) {
    struct Case {
        const char *name;
        LegacyRecording file;
        // The output's committed packets' sizes.
        std::function<std::vector<size_t>(const ek::test::ModuleHarness &)> sizes;
    };
    // The argument is used for its type alone: it picks the packet type to fetch, and through that
    // the name of the output.
    const auto sizesOf = [](auto packet) {
        using Packet = decltype(packet);
        return [](const ek::test::ModuleHarness &module) {
            // The last name is the fallback for whatever is neither an event nor an IMU packet, so
            // a further packet type needs its own branch here.
            const char *output = std::is_same_v<Packet, ek::EventPacket> ? "events"
                                 : std::is_same_v<Packet, ek::IMUPacket> ? "imu"
                                                                         : "triggers";
            std::vector<size_t> sizes;
            for (const auto &committed : module.committed<Packet>(output)) {
                sizes.push_back(committed->elements.size());
            }
            return sizes;
        };
    };
    // One file packet of BOUND + 1 elements, all at one timestamp.
    const auto aedat3 = [](const char *version, const int16_t type, const int32_t size,
                           const std::vector<uint8_t> &element) {
        LegacyRecording file = LegacyRecording::aedat3(version, "1: TARIN346");
        std::vector<uint8_t> payload;
        payload.reserve(element.size() * (BOUND + 1));
        // Running up to and including BOUND gives 100 001 elements; with 8-byte events that is a
        // payload of 800 008 bytes in a single file packet.
        for (size_t i = 0; i <= BOUND; i++) {
            payload.insert(payload.end(), element.begin(), element.end());
        }
        file.packetOf(type, size, payload);
        return file;
    };
    // BOUND + 1 elements of `words` records each, all at one timestamp.
    const auto aedat2 = [](const char *chip, const std::vector<uint32_t> &words) {
        LegacyRecording file;
        file.line("#!AER-DAT2.0").line(std::string("# AEChip: ") + chip);
        for (size_t i = 0; i <= BOUND; i++) {
            // An element's records are written together before the next element begins, as an IMU
            // sample is only complete with all its words.
            for (const uint32_t word : words) {
                file.record(word, 7);
            }
        }
        return file;
    };
    // One TARIN IMU sample is spread over seven records, one per quantity, so this case writes 700
    // 007 records for its 100 001 samples.
    std::vector<uint32_t> imuWords;
    for (uint32_t quantity = 0; quantity < 7; quantity++) {
        imuWords.push_back(LegacyRecording::tarinImu(quantity, 1));
    }
    const std::vector<Case> cases{
        {"AEDAT 3.1 events", aedat3("3.1", 1, 8, LegacyRecording::polarity(3, 1, true, 5)), sizesOf(ek::EventPacket{})},
        {"AEDAT 3.0 events", aedat3("3.0", 1, 8, LegacyRecording::polarity(3, 1, true, 5)), sizesOf(ek::EventPacket{})},
        {"AEDAT 3.1 triggers", aedat3("3.1", 0, 8, LegacyRecording::special(2, 5)), sizesOf(ek::TriggerPacket{})},
        {"AEDAT 3.0 IMU", aedat3("3.0", 3, 36, LegacyRecording::imu6(5, {0, 0, 0, 0, 0, 0, 0})),
         sizesOf(ek::IMUPacket{})},
        {"AEDAT 2 TARIN events", aedat2("ch.TARIN346", {LegacyRecording::tarinEvent(1, 1, true)}),
         sizesOf(ek::EventPacket{})},
        {"AEDAT 2 QUARL events", aedat2("ch.QUARL128", {LegacyRecording::quarlEvent(1, 1, true)}),
         sizesOf(ek::EventPacket{})},
        {"AEDAT 2 TARIN triggers", aedat2("ch.TARIN346", {LegacyRecording::tarinTrigger(true)}),
         sizesOf(ek::TriggerPacket{})},
        {"AEDAT 2 QUARL triggers", aedat2("ch.QUARL128", {LegacyRecording::quarlTrigger(true)}),
         sizesOf(ek::TriggerPacket{})},
        {"AEDAT 2 TARIN IMU", aedat2("ch.TARIN346", imuWords), sizesOf(ek::IMUPacket{})},
    };
    for (const Case &test : cases) {
        SCOPED_TRACE(test.name);
        const auto module = convert(write(test.file));
        ASSERT_TRUE(started);
        const std::vector<size_t> sizes = test.sizes(*module);
        size_t total = 0;
        for (const size_t size : sizes) {
            EXPECT_LE(size, BOUND);
            total += size;
        }
        // The sum shows that splitting neither loses nor repeats an element; together with the
        // bound it means that at least two packets were committed.
        EXPECT_EQ(total, BOUND + 1);
        // The message is only built when the check fails, and then the list has a first entry to
        // show.
        EXPECT_TRUE(module->messages(logLevel::WARNING).empty()) << module->messages(logLevel::WARNING).front();
        EXPECT_TRUE(module->messages(logLevel::ERROR).empty()) << module->messages(logLevel::ERROR).front();
    }
}

// Cuts three headers at each length short of the whole, and expects no events and exactly one
// warning that names the offset, whether the start succeeds or not.
TEST_F(ConverterTest, FilesCutInsideTheirHeaderSaySoAtEveryOffset) {
    LegacyRecording aedat2;
    aedat2.line("#!AER-DAT2.0")
        .line("# AEChip: ch.unizh.QUARL128")
        .line("# DataStartTime: System.currentTimeMillis() 0");
    LegacyRecording aedat30 =
        LegacyRecording::aedat3("3.0", "1: TARIN346", {"#Start-Time: 2017-08-03 11:37:51 (TZ+0200)"});
    LegacyRecording aedat31 =
        LegacyRecording::aedat3("3.1", "1: TARIN346", {"#Start-Time: 2017-08-03 11:37:51 (TZ+0200)"});
    // Pointers, because the loop adds an event to the recordings themselves and tells the AEDAT 2
    // one from the others by its address.
    for (LegacyRecording *file : {&aedat2, &aedat30, &aedat31}) {
        // Taken before the event is added, so it is the length of the header alone and the limit
        // for the cuts.
        const size_t header = file->size();
        // The first twelve characters are the version line without its line end, such as
        // "#!AER-DAT2.0", and name the format in a failure.
        SCOPED_TRACE(std::string(file->bytes().begin(), file->bytes().begin() + 12));
        if (file == &aedat2) {
            file->record(LegacyRecording::quarlEvent(1, 1, true), 10);
        } else {
            file->packetOf(1, 8, ONE_EVENT_3);
        }
        // Stops one byte short of the full header: a cut at exactly its length would leave a whole
        // header with no data behind it, which is another case.
        for (size_t length = 0; length < header; length++) {
            SCOPED_TRACE(length);
            LegacyRecording cut;
            cut.append(
                std::vector<uint8_t>(file->bytes().begin(), file->bytes().begin() + static_cast<ptrdiff_t>(length)));
            const auto path = write(cut);
            const auto module = open(path);
            // Both outcomes of the start are allowed, but a module that did start must also stop
            // by itself before its output is judged.
            if (started) {
                ASSERT_TRUE(runToEnd(*module));
            }
            EXPECT_TRUE(events(*module).empty());
            const std::vector<std::string> warnings = module->messages(logLevel::WARNING);
            ASSERT_EQ(warnings.size(), 1U);
            // The space after the number matters: without it, a warning about offset 19 would pass
            // for a cut at offset 1.
            EXPECT_TRUE(warnings[0].starts_with(ek::quotedPath(path) + " ends inside its header, at offset " +
                                                std::to_string(length) + " "))
                << warnings[0];
        }
        // Whole, the header says nothing.
        const auto module = convert(write(*file));
        EXPECT_EQ(events(*module).size(), 1U);
        EXPECT_TRUE(module->messages(logLevel::WARNING).empty());
    }

    // How far the header got: inside a line, or after its last whole line.
    const auto path = directory.path() / "recording.aedat";
    const std::vector<uint8_t> &bytes = aedat31.bytes();
    LegacyRecording::writeBytes(path, {bytes.begin(), bytes.begin() + 14 + 5});
    EXPECT_TRUE(open(path)->contains(logLevel::WARNING, ek::quotedPath(path) + " ends inside its header, at offset 19 "
                                                                               "inside header line 2; there is "
                                                                               "nothing to convert."));
    LegacyRecording::writeBytes(path, {bytes.begin(), bytes.begin() + 14});
    EXPECT_TRUE(open(path)->contains(logLevel::WARNING, ek::quotedPath(path) + " ends inside its header, at offset 14 "
                                                                               "after header line 1; there is nothing "
                                                                               "to convert."));
    LegacyRecording::writeBytes(path, {});
    EXPECT_TRUE(open(path)->contains(logLevel::WARNING, ek::quotedPath(path) + " ends inside its header, at offset 0 "
                                                                               "before its first line; there is "
                                                                               "nothing to convert."));
}

} // namespace
