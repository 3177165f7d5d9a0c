// The player's account of every element it reads, over generated recordings: packets whose elements reach back by one,
// several or all packets, or beyond both ends of their entry; writers whose packets interleave; windows of one
// microsecond to longer than the recording; windows over their byte limit; table entries whose stream or size
// disagree with the stored packet; a seek; an end of playback before the recording's. Whatever the recording, every
// element written comes out once or is counted in the line that sums up what the stretch left out, and every stream's
// output goes forward in time.

#include "playback_fixture.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstdint>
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
enum class Damage { NONE, OTHER_STREAM, NO_STREAM, SIZE };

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
    // Where playback is moved after the first window, from the recording's first timestamp.
    std::optional<int64_t> seek;
    // Where playback ends (`seekEnd`), from the recording's first timestamp.
    std::optional<int64_t> seekEnd;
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
    const auto damage = (seeks || cut) ? Damage::NONE : static_cast<Damage>((seed / 6) % 4);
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
    if (seeks) {
        generated.seek = (packets / 2) * SLOT + SLOT / 3;
    }
    if (cut) {
        generated.seekEnd = (packets / 2) * SLOT + SLOT / 3;
    }
    generated.name = fmt::format("seed {}: shape {}, damage {}, {} packet(s), windows of {}{}{}{}", seed,
                                 static_cast<int>(shape), static_cast<int>(damage), generated.packets.size(),
                                 generated.interval, generated.windowLimit ? ", window limit" : "",
                                 generated.seek ? ", seek" : "", generated.seekEnd ? ", end" : "");
    return generated;
}

class ElementAccountTest : public ek::test::PlaybackFixture {
protected:
    void SetUp() override { player.node().put<ek::Config::LONG>("timeDelay", 0); }

    void TearDown() override {
        player.node().put<ek::Config::LONG>("timeInterval", 10'000);
        player.node().put<ek::Config::LONG>("maxWindowSize", ek::InputChecks{}.maxWindowSize);
    }

    std::filesystem::path record(const Generated &generated) {
        SyntheticRecording file(directory, "generated", ek::CompressionType::LZ4,
                                {{0, OUTPUTS[0], "EVTS", 640, 480}, {1, OUTPUTS[1], "EVTS", 640, 480}});
        const ekType type = ek::test::systemType("EVTS");
        for (const GeneratedPacket &packet : generated.packets) {
            ek::EventPacket events;
            for (const Element &element : packet.elements) {
                events.elements.push_back({element.timestamp,
                                           static_cast<int16_t>(element.id % 640),
                                           static_cast<int16_t>(element.id / 640),
                                           true,
                                           {}});
            }
            file.add(packet.stream, type, &events);
        }
        ek::FileDataTable table = file.entries();
        // The damaged entry is the middle one.
        ek::FileDataDefinition &entry = table[table.size() / 2];
        switch (generated.damage) {
        case Damage::OTHER_STREAM:
            entry.header = ek::PacketHeader(1 - entry.header.StreamID(), entry.header.Size());
            break;
        case Damage::NO_STREAM:
            entry.header = ek::PacketHeader(7, entry.header.Size());
            break;
        case Damage::SIZE:
            entry.header = ek::PacketHeader(entry.header.StreamID(), entry.header.Size() - 1);
            break;
        case Damage::NONE:
            break;
        }
        return file.closeWithTable(table);
    }

    // Every output packet of each output, in the order sent, from the windows after the seek (when there is one).
    std::map<std::string, std::vector<std::vector<ek::Event>>> play(const Generated &generated) {
        player.node().put<ek::Config::LONG>("timeInterval", generated.interval);
        player.node().put<ek::Config::LONG>("maxWindowSize",
                                            generated.windowLimit.value_or(ek::InputChecks{}.maxWindowSize));
        if (generated.seekEnd) {
            player.node().put<ek::Config::LONG>("seekEnd", *generated.seekEnd);
        }
        player.clearLogs();
        player.clearCommitted();
        std::map<std::string, std::vector<std::vector<ek::Event>>> sent;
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

    // What the line of each stream counts as played and left out in the windows from `from` on (all windows: none);
    // nothing when nothing was left out.
    std::map<std::string, std::pair<int64_t, int64_t>> accounts(const std::optional<int64_t> from) const {
        std::map<std::string, std::pair<int64_t, int64_t>> found;
        const std::regex line(R"(^Stream (\w+), windows from (-?\d+) on: (\d+) element\(s\) played, (\d+) left out: )");
        for (const std::string &message : player.messages(ek::logLevel::INFO)) {
            std::smatch match;
            if (std::regex_search(message, match, line) && (!from || std::stoll(match[2]) == *from)) {
                found[match[1]] = {std::stoll(match[3]), std::stoll(match[4])};
            }
        }
        return found;
    }
};

TEST_F(ElementAccountTest, EveryElementWrittenIsPlayedOnceInOrderOrCounted) {
    for (uint32_t seed = 0; seed < 60; seed++) {
        const Generated generated = generate(seed);
        SCOPED_TRACE(generated.name);
        setFile(record(generated));
        const auto sent = play(generated);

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
            for (const GeneratedPacket &packet : generated.packets) {
                for (const Element &element : packet.elements) {
                    if (packet.stream == stream && element.timestamp >= from && element.timestamp <= to) {
                        written[element.id] = element.timestamp;
                    }
                }
            }

            std::set<int32_t> played;
            std::optional<int64_t> last;
            const auto packets = sent.find(output);
            for (const std::vector<ek::Event> &packet :
                 (packets == sent.end()) ? decltype(packets->second){} : packets->second) {
                ASSERT_FALSE(packet.empty());
                // Forward in time, within the packet and from the last packet on.
                EXPECT_GE(packet.front().timestamp, last.value_or(packet.front().timestamp));
                for (size_t i = 1; i < packet.size(); i++) {
                    ASSERT_LE(packet[i - 1].timestamp, packet[i].timestamp) << "element " << i;
                }
                last = packet.back().timestamp;
                for (const ek::Event &event : packet) {
                    const int32_t id = event.x + 640 * event.y;
                    EXPECT_TRUE(played.insert(id).second) << "element " << id << " played twice";
                    const auto found = written.find(id);
                    ASSERT_NE(found, written.end()) << "element " << id << " was not written to this stream";
                    EXPECT_EQ(found->second, event.timestamp);
                }
            }

            const auto line = counted.find(output);
            const int64_t leftOut = (line == counted.end()) ? 0 : line->second.second;
            if (line != counted.end()) {
                EXPECT_EQ(line->second.first, static_cast<int64_t>(played.size()));
                // Lines from the start on (a damaged entry is found then).
                EXPECT_TRUE(generated.seek || !player.messages(ek::logLevel::ERROR).empty());
            }
            EXPECT_EQ(static_cast<int64_t>(written.size()), static_cast<int64_t>(played.size()) + leftOut);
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
