// The file output module through the module harness: the byte layout of what it writes, read back by hand, for
// every compression; the stream description; statistics against the file; empty recordings; file naming.

#include "recording_fixture.hpp"
#include "scoped_home.hpp"

#include "ek-processing/io/compression_type.hpp"
#include "ek-processing/io/io_header.hpp"

#include <fmt/chrono.h>
#include <fmt/format.h>

#include <chrono>
#include <ctime>
#include <fstream>
#include <regex>
#include <thread>

namespace {

using ek::CompressionType;
using ek::test::readRecording;
using ek::test::RecorderFixture;
using ek::test::RecordingLayout;
using ek::test::systemType;
using ek::test::UnpackedPacket;

// The header as first written (position -1) differs from the final one in the 8 bytes of the position only.
void expectHeaderRewrittenInPlace(const RecordingLayout &layout) {
    const flatbuffers::DetachedBuffer open =
        ek::packIOHeader({layout.header.compression, -1, layout.header.description});
    ASSERT_EQ(open.size(), layout.headerLength + 4U);
    size_t first = open.size();
    size_t last = 0;
    for (size_t i = 0; i < open.size(); i++) {
        if (open.data()[i] != layout.bytes[14 + i]) {
            first = std::min(first, i);
            last = i;
        }
    }
    if (layout.header.dataTablePosition >= 0) {
        ASSERT_LT(first, open.size());
        EXPECT_LT(last - first, 8U);
    } else {
        EXPECT_EQ(first, open.size());
    }
}

// The stream description, imported back into a scratch node.
ek::Config::Node importDescription(const std::string &xml) {
    const ek::Config::Node scratch = ek::Config::GLOBAL.getNode("/recordingTests/description/");
    scratch.removeSubTree();
    EXPECT_TRUE(scratch.importSubTreeFromXMLString(xml, false)) << xml;
    return scratch;
}

class RecordingRoundTrip : public RecorderFixture, public ::testing::WithParamInterface<const char *> {};

TEST_P(RecordingRoundTrip, FileHoldsEveryPacketAsFedWithAnExactIndex) {
    const std::string compressionText = GetParam();
    // A name in other letter case or with blanks around it stands for that name; any other text for NONE.
    const size_t first = compressionText.find_first_not_of(" \t\r\n");
    const size_t last = compressionText.find_last_not_of(" \t\r\n");
    const CompressionType compression = ek::parseCompressionTypeFromString(
        (first == std::string::npos) ? std::string() : compressionText.substr(first, last - first + 1));
    recorder.node().put<ek::Config::STRING>("compression", compressionText);
    link(0, "events");
    link(2, "frames");

    ASSERT_TRUE(recorder.start());
    const std::filesystem::path path = recordedFile();
    EXPECT_TRUE(
        std::regex_match(path.filename().string(), std::regex(R"(ekTest-\d{4}_\d{2}_\d{2}_\d{2}_\d{2}_\d{2}\.aedat4)")))
        << path;
    EXPECT_EQ(path.parent_path(), directory);
    EXPECT_TRUE(recorder.node().existsRelativeNode("outInfo/0/"));

    // Two event packets around an empty one; frames arrive in between.
    const std::vector<ek::EventPacket> events{ek::test::makeEvents(3000, 1, 1'000'000), ek::EventPacket{},
                                              ek::test::makeEvents(500, 2, 2'000'000)};
    const std::vector<ek::Frame> frames{ek::test::makeFrame(1'500'000, 3), ek::test::makeFrame(1'600'000, 4)};
    for (const ek::EventPacket &packet : events) {
        recorder.feed<ek::EventPacket>("output0", packet, "EVTS");
    }
    for (const ek::Frame &frame : frames) {
        recorder.feed<ek::Frame>("output2", frame, "FRME");
    }
    drain();
    recorder.stop();
    EXPECT_FALSE(recorder.node().existsRelativeNode("outInfo/"));
    EXPECT_EQ(recorder.counters("output0").dismissals, recorder.counters("output0").gets);

    const RecordingLayout layout = readRecording(path);
    EXPECT_EQ(layout.header.compression, compression);
    EXPECT_TRUE(layout.packetsComplete);
    expectHeaderRewrittenInPlace(layout);

    // One packet of each stream per cycle, in arrival order.
    ASSERT_EQ(layout.packets.size(), 5U);
    const std::vector<int32_t> streams{0, 2, 0, 2, 0};
    for (size_t i = 0; i < layout.packets.size(); i++) {
        EXPECT_EQ(layout.packets[i].header.StreamID(), streams[i]) << "packet " << i;
    }

    // The data table ends the file and indexes every packet.
    ASSERT_TRUE(layout.table.has_value());
    ASSERT_EQ(layout.table->size(), layout.packets.size());
    EXPECT_EQ(layout.header.dataTablePosition, layout.packets.back().offset + 8 + layout.packets.back().header.Size());
    size_t eventIndex = 0;
    size_t frameIndex = 0;
    for (size_t i = 0; i < layout.packets.size(); i++) {
        const ek::test::RecordedPacket &packet = layout.packets[i];
        const ek::FileDataDefinition &entry = (*layout.table)[i];
        EXPECT_EQ(entry.dataOffset, packet.offset + 8);
        EXPECT_EQ(entry.header.StreamID(), packet.header.StreamID());
        EXPECT_EQ(entry.header.Size(), packet.header.Size());

        const std::vector<uint8_t> data = ek::test::decompress(compression, packet.data);
        if (packet.header.StreamID() == 0) {
            const ek::EventPacket &fed = events[eventIndex++];
            EXPECT_EQ(UnpackedPacket(systemType("EVTS"), data).as<ek::EventPacket>(), fed);
            EXPECT_EQ(entry.numElements, static_cast<int64_t>(fed.elements.size()));
            EXPECT_EQ(entry.timestampStart, fed.elements.empty() ? -1 : fed.elements.front().timestamp);
            EXPECT_EQ(entry.timestampEnd, fed.elements.empty() ? -1 : fed.elements.back().timestamp);
        } else {
            const ek::Frame &fed = frames[frameIndex++];
            const UnpackedPacket unpacked(systemType("FRME"), data);
            const ek::Frame &written = unpacked.as<ek::Frame>();
            EXPECT_EQ(written.timestamp, fed.timestamp);
            EXPECT_EQ(cv::norm(written.image, fed.image, cv::NORM_INF), 0.0);
            EXPECT_EQ(entry.numElements, 1);
            EXPECT_EQ(entry.timestampStart, fed.timestamp);
        }
    }

    // Statistics match the file.
    EXPECT_EQ(statistic("writtenDataSize"), static_cast<int64_t>(layout.bytes.size()));
    EXPECT_EQ(statistic("writtenPacketsNumber"), 5);
    EXPECT_EQ(statistic("writtenPacketsElements"), 3500 + 2);

    // Streams only for the connected inputs, with the producer's description and the name of the compression used,
    // whatever the option's text.
    const ek::Config::Node description = importDescription(layout.header.description);
    EXPECT_EQ(description.getChildNames(), (std::vector<std::string>{"0", "2"}));
    const ek::Config::Node eventStream = description.getRelativeNode("0/");
    EXPECT_EQ(eventStream.get<ek::Config::STRING>("typeIdentifier"), "EVTS");
    EXPECT_EQ(eventStream.get<ek::Config::STRING>("compression"), ek::EnumNameCompressionType(compression));
    EXPECT_EQ(eventStream.get<ek::Config::STRING>("originalModuleName"), "camera");
    EXPECT_EQ(eventStream.get<ek::Config::STRING>("originalOutputName"), "events");
    EXPECT_EQ(eventStream.getRelativeNode("info/").get<ek::Config::INT>("sizeX"), 640);
    EXPECT_EQ(eventStream.getRelativeNode("info/").get<ek::Config::STRING>("source"), "Test camera");
    EXPECT_EQ(description.getRelativeNode("2/").get<ek::Config::STRING>("typeIdentifier"), "FRME");
}

// Option texts as users set them: exact names, other cases, names with blanks around them, and texts that name no
// compression (one longer than the description takes of any text).
const std::string LONG_TEXT(5000, 'x');
INSTANTIATE_TEST_SUITE_P(Compressions, RecordingRoundTrip,
                         ::testing::Values("NONE", "LZ4", "LZ4_HIGH", "zstd", "ZSTD_HIGH", "gzip", " none ",
                                           "LZ4_HIGH\n", LONG_TEXT.c_str()));

TEST_F(RecorderFixture, EmptyRecordingIsAValidClosedFile) {
    link(0, "events");
    ASSERT_TRUE(recorder.start());
    recorder.stop();

    const RecordingLayout layout = readRecording(recordedFile());
    EXPECT_EQ(layout.header.compression, CompressionType::LZ4);
    EXPECT_TRUE(layout.packets.empty());
    EXPECT_EQ(layout.header.dataTablePosition, 18 + static_cast<int64_t>(layout.headerLength));
    ASSERT_TRUE(layout.table.has_value());
    EXPECT_TRUE(layout.table->empty());
    EXPECT_EQ(statistic("writtenDataSize"), static_cast<int64_t>(layout.bytes.size()));
    EXPECT_EQ(statistic("writtenPacketsNumber"), 0);
}

TEST_F(RecorderFixture, StartsWithinOneSecondNeverReuseAFile) {
    // Every name the next starts can pick from the clock exists already, holding someone's recording.
    const std::time_t now = std::time(nullptr);
    std::vector<std::filesystem::path> existing;
    for (std::time_t second = now - 1; second <= now + 5; second++) {
        existing.push_back(directory / fmt::format("ekTest-{:%Y_%m_%d_%H_%M_%S}.aedat4", fmt::localtime(second)));
        std::ofstream(existing.back()) << "earlier recording";
    }

    link(0, "events");
    std::vector<std::filesystem::path> recorded;
    for (int run = 0; run < 3; run++) {
        ASSERT_TRUE(recorder.start());
        recorder.feed<ek::EventPacket>("output0", ek::test::makeEvents(10, static_cast<uint64_t>(run)), "EVTS");
        drain();
        recorder.stop();
        recorded.push_back(recordedFile());
    }

    for (const std::filesystem::path &file : existing) {
        const std::vector<uint8_t> bytes = ek::test::readBytes(file);
        EXPECT_EQ(std::string(bytes.begin(), bytes.end()), "earlier recording") << file;
    }
    EXPECT_NE(recorded[0], recorded[1]);
    EXPECT_NE(recorded[1], recorded[2]);
    EXPECT_NE(recorded[0], recorded[2]);
    for (const std::filesystem::path &file : recorded) {
        EXPECT_TRUE(std::regex_match(file.filename().string(), std::regex(R"(ekTest-[0-9_]+-\d\.aedat4)"))) << file;
        const RecordingLayout layout = readRecording(file);
        EXPECT_EQ(layout.packets.size(), 1U);
        EXPECT_TRUE(layout.table.has_value());
    }
}

TEST_F(RecorderFixture, TimeoutStopsTheRecordingOnceDataFlows) {
    constexpr auto TIMEOUT = std::chrono::milliseconds(20);
    recorder.node().put<ek::Config::LONG>("timeout", TIMEOUT.count());
    link(0, "events");
    // The recorder's clock starts after this, at its start or at the first packet.
    const auto beforeStart = std::chrono::steady_clock::now();
    ASSERT_TRUE(recorder.start());

    recorder.feed<ek::EventPacket>("output0", ek::test::makeEvents(10, 1), "EVTS");
    drain();
    // Only a machine slower than the timeout for one packet gets here too late to see it still recording.
    const bool stillRecording = recorder.node().get<ek::Config::BOOL>("running");
    if (std::chrono::steady_clock::now() - beforeStart < TIMEOUT) {
        EXPECT_TRUE(stillRecording);
    }

    // The timeout is the condition: the recorder's clock, started by now, has passed it once ours has.
    std::this_thread::sleep_until(std::chrono::steady_clock::now() + TIMEOUT + std::chrono::milliseconds(1));
    recorder.feed<ek::EventPacket>("output0", ek::test::makeEvents(10, 2), "EVTS");
    recorder.feed<ek::EventPacket>("output0", ek::test::makeEvents(10, 3), "EVTS");
    recorder.step();
    EXPECT_FALSE(recorder.node().get<ek::Config::BOOL>("running"));
    recorder.step();
    EXPECT_FALSE(recorder.isRunning());

    EXPECT_EQ(recorder.messages(ek::logLevel::WARNING),
              (std::vector<std::string>{"File output timeout elapsed, terminating recording."}));
    // What was queued behind the packet in hand when the timeout was noticed is recorded too, whichever packet's cycle
    // noticed it: the recorder keeps what it was sent.
    EXPECT_FALSE(recorder.recorded(ek::logLevel::INFO, "not processed."));
    const RecordingLayout layout = readRecording(recordedFile());
    EXPECT_EQ(layout.packets.size(), 3U);
    EXPECT_TRUE(layout.table.has_value());
}

TEST_F(RecorderFixture, PrefixMustStayInsideTheDirectory) {
    link(0, "events");
    for (const char *prefix : {"../escape", "sub/name", ".", ".."}) {
        recorder.clearLogs();
        recorder.node().put<ek::Config::STRING>("prefix", prefix);
        EXPECT_FALSE(recorder.start()) << prefix;
        EXPECT_TRUE(recorder.contains(ek::logLevel::ERROR, fmt::format("Invalid prefix '{:s}'", prefix))) << prefix;
        EXPECT_FALSE(recorder.node().existsRelativeNode("outInfo/"));
    }
    EXPECT_TRUE(filesInDirectory().empty());
    for (const auto &entry : std::filesystem::directory_iterator(directory.parent_path())) {
        EXPECT_NE(entry.path().filename().string().rfind("escape-", 0), 0U) << entry.path();
    }

    // An empty prefix is allowed: the name starts with the dash.
    recorder.node().put<ek::Config::STRING>("prefix", "");
    ASSERT_TRUE(recorder.start());
    recorder.stop();
    EXPECT_EQ(recordedFile().filename().string().front(), '-');
}

// The directory of the example: "~/recs" is a folder of the home directory, made at the start, never one named "~".
TEST_F(RecorderFixture, TildeInTheDirectoryIsTheHomeDirectory) {
    link(0, "events");
    const ek::test::ScopedHome home(directory);
    const struct {
        std::string option;
        std::filesystem::path folder;
    } cases[] = {
        {"~/recs", directory / "recs"}, {"~", directory}, {"~//recs/./deeper/", directory / "recs" / "deeper"}};
    for (const auto &[option, folder] : cases) {
        recorder.node().put<ek::Config::STRING>("directory", option);
        ASSERT_TRUE(recorder.start()) << option;
        recorder.stop();
        EXPECT_EQ(std::filesystem::canonical(recordedFile().parent_path()), folder) << option;
    }

    recorder.clearLogs();
    recorder.node().put<ek::Config::STRING>("directory", "~bob/recs");
    EXPECT_FALSE(recorder.start());
    EXPECT_TRUE(recorder.contains(ek::logLevel::ERROR, "Path '~bob/recs' starts with '~bob'"))
        << testing::PrintToString(recorder.messages(ek::logLevel::ERROR));
    EXPECT_FALSE(std::filesystem::exists(std::filesystem::current_path() / "~"));
    EXPECT_FALSE(std::filesystem::exists(std::filesystem::current_path() / "~bob"));
}

} // namespace
