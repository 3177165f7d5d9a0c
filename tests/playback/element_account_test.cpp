// The player's account of every element it reads, over generated recordings: packets whose elements reach back by one,
// several or all packets, or beyond both ends of their entry; writers whose packets interleave; windows of one
// microsecond to longer than the recording; windows over their byte limit; data tables that lie (an entry repeated in
// place of another, one pointing inside another, one calling its packet empty, one naming another stream or an unknown
// one with a wrong element count, one with a wrong size, one missing, the last ones missing, one pointing inside a
// packet at bytes that read as a header in place of that packet's); a packet stored under a stream the recording does
// not describe, with or without a table; a packet stored without its data; a file cut inside its table; a seek; an end
// of playback before the recording's; files without a table cut anywhere in their last packet. Whatever the recording,
// every element written comes out once or is counted in the line that sums up what the stretch left out (a cut packet,
// and the packets of a stream not described, are said in a line of their own; of a packet stored without its data its
// entry's count is all there is), every stream's output goes forward in time, and a damaged table is one line.

#include "playback_fixture.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <map>
#include <optional>
#include <random>
#include <regex>
#include <set>
#include <string>
#include <vector>

namespace {

using ek::test::SyntheticRecording;

constexpr int64_t T0 = 1'000'000;
constexpr int64_t SLOT = 1'000;
const std::vector<std::string> OUTPUTS{"a", "b"};

enum class Shape { PLAIN, BACK_BY_ONE, BACK_BY_SEVERAL, BACK_TO_FIRST, INTERLEAVED, BEYOND_BOTH_ENDS };
enum class Damage {
    NONE,
    OTHER_STREAM,
    NO_STREAM,
    SHORTER,
    LONGER,
    REPEATED,
    INSIDE_ANOTHER,
    EMPTIED,
    MISSING,
    MISSING_AT_THE_END,
    // Stored and listed under a stream the recording does not describe (its entry and stored header agree).
    UNDESCRIBED_STREAM,
    // An entry in place of the packet's own, pointing inside its data at bytes that read as a packet header.
    INSIDE_ITS_PACKET,
    // Stored with size 0, as the recorder stores a packet it could not compress; its entry counts its elements.
    STORED_WITHOUT_DATA,
    // The file ends inside its data table.
    TABLE_CUT,
};
constexpr uint32_t DAMAGES = 14;
// Seeds that reach every damage once the shapes and sizes are drawn (damage = seed / 6 % DAMAGES).
constexpr uint32_t SEEDS = 6 * DAMAGES;

// The stream no description holds.
constexpr int32_t UNDESCRIBED = 7;

// Damage the player reads its way around, playing every packet: what it says is one "Data table:" line when the file
// is opened.
bool mended(const Damage damage) {
    return damage != Damage::NONE && damage != Damage::OTHER_STREAM && damage != Damage::NO_STREAM &&
           damage != Damage::EMPTIED && damage != Damage::UNDESCRIBED_STREAM && damage != Damage::STORED_WITHOUT_DATA &&
           damage != Damage::TABLE_CUT;
}

struct Element {
    int64_t timestamp;
    int32_t id;
};

struct GeneratedPacket {
    int32_t stream;
    std::vector<Element> elements;
};

struct Generated {
    std::string name;
    std::vector<GeneratedPacket> packets;
    int64_t interval{SLOT};
    std::optional<int64_t> windowLimit;
    Damage damage{Damage::NONE};
    // The damaged entry: the first (0), the middle one (1) or the last (2).
    uint32_t damagedAt{1};
    // Where playback is moved after the first window, from the recording's first timestamp.
    std::optional<int64_t> seek;
    // Where playback ends (`seekEnd`), from the recording's first timestamp.
    std::optional<int64_t> seekEnd;
    // The file is left without a data table.
    bool withoutTable{false};

    // The packet the damage concerns.
    size_t damagedPacket() const {
        return (damagedAt == 0) ? 0 : (damagedAt == 1) ? packets.size() / 2 : packets.size() - 1;
    }
};

// One recording of the class `shape`, its sizes drawn from `seed`.
Generated generate(const uint32_t seed) {
    std::mt19937 random(seed);
    const auto pick = [&random](const int64_t low, const int64_t high) {
        return low + static_cast<int64_t>(random() % static_cast<uint32_t>(high - low + 1));
    };
    auto shape = static_cast<Shape>(seed % 6);
    Generated generated;
    const bool crowded = seed % 5 == 4;
    // A packet that cannot be played is counted whole, also its elements before a seek: seeks go without damage.
    const bool seeks = !crowded && seed % 7 == 3;
    // So is an end before the recording's: a damaged packet beyond it would be counted whole. Past the end only the
    // neighbouring packets are read: what a packet further out holds before the end is neither played nor counted, so
    // an end goes with packets reaching back by one instead of several.
    const bool cut = !crowded && seed % 7 == 5;
    if (cut && shape == Shape::BACK_BY_SEVERAL) {
        shape = Shape::BACK_BY_ONE;
    }
    const auto damage = (seeks || cut) ? Damage::NONE : static_cast<Damage>((seed / 6) % DAMAGES);
    const std::vector<int64_t> intervals{1, 7, 333, SLOT, 2'500, 100'000};
    generated.interval = crowded ? 4 * SLOT : intervals[static_cast<size_t>(pick(0, 5))];
    if (seeks || cut) {
        // Windows that leave the seek or the end inside the recording.
        generated.interval = intervals[static_cast<size_t>(pick(2, 4))];
    }
    // Windows of a microsecond or a few: a shorter recording keeps their number small.
    // An end inside a recording of more packets than are read at its ends when it is opened, so that those beyond
    // the end are not known before playback reaches them; the packet after the end reaches back by one.
    const int64_t packets = cut                                  ? pick(42, 43)
                            : (generated.interval < 10 || seeks) ? pick(4, 6)
                                                                 : pick(6, crowded ? 10 : 24);
    const int64_t perPacket = crowded ? 2'000 : pick(5, 120);
    if (crowded) {
        generated.windowLimit = 65'536;
    }
    generated.damage = damage;
    generated.damagedAt = seed % 3;
    const int32_t streams = (damage == Damage::NONE && seed % 3 != 0) ? 1 : 2;

    int32_t id = 0;
    for (int64_t k = 0; k < packets; k++) {
        for (int32_t stream = 0; stream < streams; stream++) {
            GeneratedPacket packet{stream, {}};
            // The other writer's slots lie half a slot later, over the first writer's.
            const int64_t slot = T0 + k * SLOT + ((shape == Shape::INTERLEAVED && stream == 1) ? SLOT / 2 : 0);
            for (int64_t i = 0; i < perPacket; i++) {
                packet.elements.push_back({slot + i * (SLOT - 1) / std::max<int64_t>(perPacket - 1, 1), id++});
            }
            // Elements inside the packet (its first and last stay, and so does its entry) moved elsewhere in time.
            const auto move = [&](const int64_t from, const int64_t to) {
                for (size_t i = 1; i + 1 < packet.elements.size(); i += 3) {
                    packet.elements[i].timestamp = pick(from, to);
                }
            };
            switch (shape) {
            case Shape::BACK_BY_ONE:
                if (k > 0 && k % 3 == 1) {
                    move(slot - SLOT, slot - 1);
                }
                break;
            case Shape::BACK_BY_SEVERAL:
                if (k >= 3 && k % 4 == 3) {
                    move(slot - 3 * SLOT, slot - 2 * SLOT);
                }
                break;
            case Shape::BACK_TO_FIRST:
                if (k == packets - 1) {
                    move(T0, slot - 1);
                }
                break;
            case Shape::BEYOND_BOTH_ENDS:
                move(slot - SLOT, slot + 2 * SLOT);
                break;
            case Shape::PLAIN:
            case Shape::INTERLEAVED:
                break;
            }
            generated.packets.push_back(std::move(packet));
        }
    }
    if (damage == Damage::UNDESCRIBED_STREAM) {
        generated.packets[generated.damagedPacket()].stream = UNDESCRIBED;
        generated.withoutTable = seed % 2 == 1;
    }
    if (seeks) {
        generated.seek = (packets / 2) * SLOT + SLOT / 3;
    }
    if (cut) {
        generated.seekEnd = (packets / 2) * SLOT + SLOT / 3;
    }
    generated.name =
        fmt::format("seed {}: shape {}, damage {} at {}, {} packet(s), windows of {}{}{}{}{}", seed,
                    static_cast<int>(shape), static_cast<int>(damage), generated.damagedAt, generated.packets.size(),
                    generated.interval, generated.windowLimit ? ", window limit" : "", generated.seek ? ", seek" : "",
                    generated.seekEnd ? ", end" : "", generated.withoutTable ? ", no table" : "");
    return generated;
}

using Sent = std::map<std::string, std::vector<std::vector<ek::Event>>>;

class ElementAccountTest : public ek::test::PlaybackFixture {
protected:
    void SetUp() override { player.node().put<ek::Config::LONG>("timeDelay", 0); }

    void TearDown() override {
        player.node().put<ek::Config::LONG>("timeInterval", 10'000);
        player.node().put<ek::Config::LONG>("maxWindowSize", ek::InputChecks{}.maxWindowSize);
    }

    // The recorder's description of the two streams.
    static std::vector<SyntheticRecording::Stream> streams() {
        return {{0, OUTPUTS[0], "EVTS", 640, 480}, {1, OUTPUTS[1], "EVTS", 640, 480}};
    }

    // Writes the packets; a packet stored without its data gets the entry the recorder makes for it, which the table
    // the file is closed with holds in its place.
    static ek::FileDataTable addPackets(SyntheticRecording &file, const Generated &generated) {
        const ekType type = ek::test::systemType("EVTS");
        ek::FileDataTable table;
        for (size_t index = 0; index < generated.packets.size(); index++) {
            const GeneratedPacket &packet = generated.packets[index];
            if (generated.damage == Damage::STORED_WITHOUT_DATA && index == generated.damagedPacket()) {
                const ek::PacketHeader header(packet.stream, 0);
                table.push_back({file.size() + 8, header, static_cast<int64_t>(packet.elements.size()),
                                 packet.elements.front().timestamp, packet.elements.back().timestamp});
                file.addRaw(header, {});
                continue;
            }
            ek::EventPacket events;
            for (const Element &element : packet.elements) {
                events.elements.push_back({element.timestamp,
                                           static_cast<int16_t>(element.id % 640),
                                           static_cast<int16_t>(element.id / 640),
                                           true,
                                           {}});
            }
            file.add(packet.stream, type, &events);
            table.push_back(file.entries().back());
        }
        return table;
    }

    // An entry of the packet that the damaged entry stands for, pointing inside the packet's data at bytes that read
    // as a packet header of a size the packets hold, with the counts of the packet's own entry. The file's bytes are
    // those of an uncompressed recording, whose events hold such bytes.
    std::optional<ek::FileDataDefinition> entryInside(const Generated &generated) {
        SyntheticRecording probe(directory, "probe", ek::CompressionType::NONE, streams());
        const ek::FileDataTable entries = addPackets(probe, generated);
        const int64_t tableAt = probe.size();
        const std::vector<uint8_t> bytes = ek::test::readBytes(probe.close());
        const ek::FileDataDefinition &own = entries[generated.damagedPacket()];
        for (int64_t header = own.dataOffset; header + 8 <= own.dataOffset + own.header.Size(); header++) {
            ek::PacketHeader stored(0, 0);
            std::memcpy(&stored, bytes.data() + header, sizeof(stored));
            if (stored.Size() > 0 && stored.Size() <= tableAt - (header + 8)) {
                ek::FileDataDefinition entry = own;
                entry.dataOffset = header + 8;
                entry.header = stored;
                return entry;
            }
        }
        return std::nullopt;
    }

    std::filesystem::path record(const Generated &generated) {
        std::optional<ek::FileDataDefinition> inside;
        if (generated.damage == Damage::INSIDE_ITS_PACKET) {
            inside = entryInside(generated);
            EXPECT_TRUE(inside.has_value()) << "no bytes inside the packet read as a header";
        }
        SyntheticRecording file(directory, "generated", inside ? ek::CompressionType::NONE : ek::CompressionType::LZ4,
                                streams());
        ek::FileDataTable table = addPackets(file, generated);
        if (generated.withoutTable) {
            return file.close(false);
        }
        // The elements an entry claims are a lie as well; a damaged entry repeats its neighbour before it (after it
        // for the first).
        const size_t at = generated.damagedPacket();
        const size_t middle = table.size() / 2;
        const size_t neighbour = (at > 0) ? at - 1 : at + 1;
        ek::FileDataDefinition &entry = table[at];
        switch (generated.damage) {
        case Damage::OTHER_STREAM:
            entry.header = ek::PacketHeader(1 - entry.header.StreamID(), entry.header.Size());
            entry.numElements = 7;
            break;
        case Damage::NO_STREAM:
            entry.header = ek::PacketHeader(7, entry.header.Size());
            entry.numElements = 7;
            break;
        case Damage::SHORTER:
            entry.header = ek::PacketHeader(entry.header.StreamID(), entry.header.Size() - 1);
            break;
        case Damage::LONGER:
            entry.header = ek::PacketHeader(entry.header.StreamID(), entry.header.Size() + 9);
            break;
        case Damage::REPEATED:
            entry = table[neighbour];
            break;
        case Damage::INSIDE_ANOTHER:
            entry = table[neighbour];
            entry.dataOffset += 4;
            break;
        case Damage::EMPTIED:
            entry.numElements = 0;
            entry.timestampStart = -1;
            entry.timestampEnd = -1;
            break;
        case Damage::MISSING:
            table.erase(table.begin() + static_cast<ptrdiff_t>(at));
            break;
        case Damage::MISSING_AT_THE_END:
            table.resize(middle);
            break;
        case Damage::INSIDE_ITS_PACKET:
            if (inside) {
                entry = *inside;
            }
            break;
        case Damage::TABLE_CUT: {
            const int64_t tableAt = file.size();
            const std::filesystem::path path = file.closeWithTable(table);
            const auto tableSize = static_cast<int64_t>(std::filesystem::file_size(path)) - tableAt;
            // Anywhere from its first byte to its last.
            std::filesystem::resize_file(
                path,
                static_cast<uintmax_t>(tableAt + static_cast<int64_t>(generated.damagedAt) * (tableSize - 1) / 2));
            return path;
        }
        case Damage::UNDESCRIBED_STREAM:
        case Damage::STORED_WITHOUT_DATA:
        case Damage::NONE:
            break;
        }
        return file.closeWithTable(table);
    }

    // Every output packet of each output, in the order sent, from the windows after the seek (when there is one). The
    // lines logged since the file was chosen stay, unless there is a seek.
    Sent play(const Generated &generated) {
        player.node().put<ek::Config::LONG>("timeInterval", generated.interval);
        player.node().put<ek::Config::LONG>("maxWindowSize",
                                            generated.windowLimit.value_or(ek::InputChecks{}.maxWindowSize));
        if (generated.seekEnd) {
            player.node().put<ek::Config::LONG>("seekEnd", *generated.seekEnd);
        }
        player.clearCommitted();
        Sent sent;
        if (!player.start()) {
            ADD_FAILURE() << "the player did not start";
            return sent;
        }
        if (generated.seek) {
            player.step();
            player.clearCommitted();
            player.clearLogs();
            player.node().put<ek::Config::LONG>("seek", *generated.seek);
        }
        // Bounded by the windows the recording has, with room for the seek.
        for (int i = 0; i < 200'000 && player.isRunning(); i++) {
            player.step();
            for (const std::string &output : OUTPUTS) {
                for (const ek::test::ModuleHarness::Packet &packet : player.committedPackets(output)) {
                    sent[output].push_back(static_cast<const ek::EventPacket *>(packet->object)->elements);
                }
            }
            player.clearCommitted();
        }
        EXPECT_FALSE(player.isRunning());
        return sent;
    }

    // What the line of each stream counts in the windows from `from` on (all windows: none); nothing when nothing
    // was left out.
    struct Account {
        int64_t played;
        int64_t leftOut;
        int64_t ofDamagedEntries;
    };
    std::map<std::string, Account> accounts(const std::optional<int64_t> from) const {
        std::map<std::string, Account> found;
        const std::regex line(
            R"(^Stream (\w+), windows from (-?\d+) on: (\d+) element\(s\) played, (\d+) left out: .* (\d+) of damaged table entries\.$)");
        for (const std::string &message : player.messages(ek::logLevel::INFO)) {
            std::smatch match;
            if (std::regex_search(message, match, line) && (!from || std::stoll(match[2]) == *from)) {
                found[match[1]] = {std::stoll(match[3]), std::stoll(match[4]), std::stoll(match[5])};
            }
        }
        return found;
    }

    // That every element `generated` wrote to each stream, besides those of the packets `unstored`, was sent once, in
    // time order, or counted in the stream's line. What the lines of each stream count.
    std::map<std::string, Account> expectEveryElementAccountedFor(const Generated &generated, const Sent &sent,
                                                                  const std::set<size_t> &unstored = {}) {
        int64_t first = std::numeric_limits<int64_t>::max();
        for (const GeneratedPacket &packet : generated.packets) {
            for (const Element &element : packet.elements) {
                first = std::min(first, element.timestamp);
            }
        }
        const int64_t from = generated.seek ? first + *generated.seek : std::numeric_limits<int64_t>::min();
        const int64_t to = generated.seekEnd ? first + *generated.seekEnd : std::numeric_limits<int64_t>::max();
        const auto counted =
            accounts(generated.seek ? std::optional<int64_t>(from) : std::optional<int64_t>(std::nullopt));

        for (int32_t stream = 0; stream < 2; stream++) {
            const std::string &output = OUTPUTS[static_cast<size_t>(stream)];
            SCOPED_TRACE("stream " + output);
            std::map<int32_t, int64_t> written;
            for (size_t index = 0; index < generated.packets.size(); index++) {
                const GeneratedPacket &packet = generated.packets[index];
                for (const Element &element : packet.elements) {
                    if (packet.stream == stream && !unstored.contains(index) && element.timestamp >= from &&
                        element.timestamp <= to) {
                        written[element.id] = element.timestamp;
                    }
                }
            }

            std::set<int32_t> played;
            std::optional<int64_t> last;
            const auto packets = sent.find(output);
            for (const std::vector<ek::Event> &packet :
                 (packets == sent.end()) ? decltype(packets->second){} : packets->second) {
                EXPECT_FALSE(packet.empty());
                if (packet.empty()) {
                    continue;
                }
                // Forward in time, within the packet and from the last packet on.
                EXPECT_GE(packet.front().timestamp, last.value_or(packet.front().timestamp));
                for (size_t i = 1; i < packet.size(); i++) {
                    EXPECT_LE(packet[i - 1].timestamp, packet[i].timestamp) << "element " << i;
                }
                last = packet.back().timestamp;
                for (const ek::Event &event : packet) {
                    const int32_t id = event.x + 640 * event.y;
                    EXPECT_TRUE(played.insert(id).second) << "element " << id << " played twice";
                    const auto found = written.find(id);
                    EXPECT_NE(found, written.end()) << "element " << id << " was not written to this stream";
                    if (found != written.end()) {
                        EXPECT_EQ(found->second, event.timestamp);
                    }
                }
            }

            const auto line = counted.find(output);
            const int64_t leftOut = (line == counted.end()) ? 0 : line->second.leftOut;
            if (line != counted.end()) {
                EXPECT_EQ(line->second.played, static_cast<int64_t>(played.size()));
                // Lines from the start on (a damaged entry is found then).
                EXPECT_TRUE(generated.seek || !player.messages(ek::logLevel::ERROR).empty());
            }
            EXPECT_EQ(static_cast<int64_t>(written.size()), static_cast<int64_t>(played.size()) + leftOut);
        }
        return counted;
    }

    // The WARNING lines that begin with `start`.
    size_t warnings(const std::string &start) const {
        const std::vector<std::string> all = player.messages(ek::logLevel::WARNING);
        return static_cast<size_t>(
            std::count_if(all.begin(), all.end(), [&](const std::string &line) { return line.starts_with(start); }));
    }
};

TEST_F(ElementAccountTest, EveryElementWrittenIsPlayedOnceInOrderOrCounted) {
    for (uint32_t seed = 0; seed < SEEDS; seed++) {
        const Generated generated = generate(seed);
        SCOPED_TRACE(generated.name);
        player.clearLogs();
        setFile(record(generated));
        const auto sent = play(generated);
        const auto counted = expectEveryElementAccountedFor(generated, sent);

        if (mended(generated.damage)) {
            for (const auto &[output, account] : counted) {
                EXPECT_EQ(account.ofDamagedEntries, 0) << output;
            }
        }
        // From choosing the file to the end of its playback.
        if (!generated.seek) {
            EXPECT_EQ(warnings("Data table:"), mended(generated.damage) ? 1U : 0U)
                << testing::PrintToString(player.messages(ek::logLevel::WARNING));
            EXPECT_EQ(warnings("Data table at offset "), (generated.damage == Damage::TABLE_CUT) ? 1U : 0U)
                << testing::PrintToString(player.messages(ek::logLevel::WARNING));
        }
        switch (generated.damage) {
        case Damage::UNDESCRIBED_STREAM: {
            // Played by no output, counted from what is stored.
            const GeneratedPacket &packet = generated.packets[generated.damagedPacket()];
            const std::string start = fmt::format(
                "Stream {:d} is not described by the recording: its 1 packet(s), from offset ", UNDESCRIBED);
            const std::string end = fmt::format(" are skipped with their {:d} element(s).", packet.elements.size());
            const std::vector<std::string> all = player.messages(ek::logLevel::WARNING);
            EXPECT_EQ(
                std::count_if(all.begin(), all.end(), [&](const std::string &line) { return line.starts_with(start); }),
                1)
                << testing::PrintToString(all);
            EXPECT_EQ(
                std::count_if(all.begin(), all.end(),
                              [&](const std::string &line) { return line.starts_with(start) && line.ends_with(end); }),
                1)
                << testing::PrintToString(all);
            break;
        }
        case Damage::STORED_WITHOUT_DATA: {
            const GeneratedPacket &packet = generated.packets[generated.damagedPacket()];
            const std::string reason = fmt::format(
                "was stored without its data (it could not be compressed when it was recorded), skipped with the {:d} "
                "elements its data table entry counts.",
                packet.elements.size());
            EXPECT_TRUE(player.contains(ek::logLevel::ERROR, reason))
                << testing::PrintToString(player.messages(ek::logLevel::ERROR));
            break;
        }
        default:
            break;
        }
    }
}

// A file without a data table that ends inside its last packet, as a writer stopped mid-write leaves it, wherever in
// the packet it ends: every complete packet plays, and the cut one is one line naming its stream, offset and the bytes
// stored of those it declares.
TEST_F(ElementAccountTest, AFileCutInsideItsLastPacketPlaysTheRestAndSaysTheCutOnce) {
    for (const uint32_t seed : {0U, 7U, 13U}) {
        Generated generated = generate(seed);
        generated.damage = Damage::NONE;
        generated.seek.reset();
        generated.seekEnd.reset();
        SyntheticRecording file(directory, "whole", ek::CompressionType::LZ4, streams());
        addPackets(file, generated);
        const ek::FileDataDefinition lastEntry = file.entries().back();
        const int64_t lastStart = lastEntry.dataOffset - 8;
        const int32_t size = lastEntry.header.Size();
        const std::vector<uint8_t> whole = ek::test::readBytes(file.close(false));

        // Into its header, to the end of its header, into its data and to one byte short of its end.
        for (const int64_t stored : {int64_t{1}, int64_t{3}, int64_t{4}, int64_t{7}, int64_t{8}, int64_t{9},
                                     int64_t{8} + size / 2, int64_t{7} + size}) {
            SCOPED_TRACE(fmt::format("{:s}, {:d} bytes of the last packet stored", generated.name, stored));
            const std::filesystem::path path = directory / fmt::format("cut-{:d}-{:d}.aedat4", seed, stored);
            ek::test::writeBytes(path, {whole.begin(), whole.begin() + static_cast<ptrdiff_t>(lastStart + stored)});
            player.clearLogs();
            setFile(path);
            const auto sent = play(generated);
            expectEveryElementAccountedFor(generated, sent, {generated.packets.size() - 1});

            const std::string line =
                (stored < 8) ? fmt::format("Packet at offset {:d}{:s} is cut short by the end of the file: {:d} of "
                                           "its 8 header bytes are stored, nothing of it can be played.",
                                           lastStart,
                                           (stored >= 4) ? fmt::format(" of stream {:d}", lastEntry.header.StreamID())
                                                         : std::string(),
                                           stored)
                             : fmt::format("Packet at offset {:d} of stream {:d} is cut short by the end of the file: "
                                           "{:d} of its {:d} bytes are stored, none of its elements can be played.",
                                           lastStart, lastEntry.header.StreamID(), stored - 8, size);
            EXPECT_EQ(warnings("Packet at offset"), 1U)
                << testing::PrintToString(player.messages(ek::logLevel::WARNING));
            EXPECT_TRUE(player.contains(ek::logLevel::WARNING, line))
                << line << "\n"
                << testing::PrintToString(player.messages(ek::logLevel::WARNING));
        }
    }
}

// The examples that started this: a packet read ahead of its window whose elements reach back before what was sent,
// and a window limit a packet spanning many windows reaches in each.
TEST_F(ElementAccountTest, ReadAheadElementsBeforeWhatWasSentAreCountedAndTheLimitCountsEachElementOnce) {
    SyntheticRecording file(directory, "ahead", ek::CompressionType::LZ4, {{0, "a", "EVTS", 640, 480}});
    const ekType type = ek::test::systemType("EVTS");
    for (int64_t k = 0; k < 81; k++) {
        ek::EventPacket packet = ek::test::eventRun(k * 100, 100);
        if (k == 40) {
            packet.elements[1].timestamp = 150;
            packet.elements[2].timestamp = 250;
        }
        file.add(0, type, &packet);
    }
    setFile(file.close());
    player.node().put<ek::Config::LONG>("timeInterval", 100);
    player.clearLogs();
    const std::vector<ek::test::PlayedWindow> windows = playToEnd();
    size_t played = 0;
    for (const ek::test::PlayedWindow &window : windows) {
        for (const ek::EventPacket *packet : objects<ek::EventPacket>(window, "a")) {
            played += packet->elements.size();
        }
    }
    EXPECT_EQ(played, 8'098U);
    EXPECT_TRUE(
        player.contains(ek::logLevel::ERROR, "holds 2 element(s) from 150 on, earlier than the last element sent"))
        << testing::PrintToString(player.messages(ek::logLevel::ERROR));
    EXPECT_TRUE(player.contains(ek::logLevel::INFO,
                                "Stream a, windows from 0 on: 8098 element(s) played, 2 left out: 2 "
                                "earlier than"));

    // Packets of 1 000 events spanning all 10 windows, 16 000 bytes each, 8 of them against a 65 536-byte limit: the
    // limit leaves out each element once, not each packet once a window.
    SyntheticRecording crowded(directory, "crowded", ek::CompressionType::LZ4, {{0, "a", "EVTS", 640, 480}});
    for (int k = 0; k < 8; k++) {
        const ek::EventPacket packet = ek::test::eventRun(k, 1'000, 10);
        crowded.add(0, type, &packet);
    }
    setFile(crowded.close());
    player.node().put<ek::Config::LONG>("timeInterval", 1'000);
    player.node().put<ek::Config::LONG>("maxWindowSize", 65'536);
    player.clearLogs();
    played = 0;
    for (const ek::test::PlayedWindow &window : playToEnd()) {
        for (const ek::EventPacket *packet : objects<ek::EventPacket>(window, "a")) {
            played += packet->elements.size();
        }
    }
    const std::regex summary(
        R"(^Stream a, windows from 0 on: (\d+) element\(s\) played, (\d+) left out: 0 earlier than the last one sent, (\d+) over the window limit)");
    std::smatch match;
    const std::vector<std::string> info = player.messages(ek::logLevel::INFO);
    const auto line = std::find_if(info.begin(), info.end(),
                                   [&](const std::string &text) { return std::regex_search(text, match, summary); });
    ASSERT_NE(line, info.end()) << testing::PrintToString(info);
    std::regex_search(*line, match, summary);
    EXPECT_EQ(std::stoul(match[1]), played);
    EXPECT_EQ(std::stoul(match[1]) + std::stoul(match[2]), 8'000U);
    EXPECT_EQ(match[2], match[3]);
}

// A window limit changed while the file plays holds from the next window on, and a line says so.
TEST_F(ElementAccountTest, AWindowLimitChangedWhilePlayingHoldsFromTheNextWindow) {
    SyntheticRecording file(directory, "limit", ek::CompressionType::LZ4, {{0, "a", "EVTS", 640, 480}});
    for (int k = 0; k < 8; k++) {
        const ek::EventPacket packet = ek::test::eventRun(k, 1'000, 10);
        file.add(0, ek::test::systemType("EVTS"), &packet);
    }
    setFile(file.close());
    player.node().put<ek::Config::LONG>("timeInterval", 1'000);
    ASSERT_TRUE(player.start());
    player.step();
    EXPECT_EQ(player.committedPackets("a").size(), 1U);
    player.clearCommitted();
    player.node().put<ek::Config::LONG>("maxWindowSize", 65'536);
    player.step();
    EXPECT_TRUE(player.contains(ek::logLevel::INFO, "Windows gather at most 65536 bytes of packets"));
    EXPECT_TRUE(player.contains(ek::logLevel::ERROR, "reached its limit of 65536 bytes of packets"));
    player.stop();
}

} // namespace
