// ek_input_file -> ek_output_net_tcp_server inside the real ek-runtime, one server per compression, each on a port the
// system chose, each with a test client: every client decodes exactly the recording's packets.
//
// A server takes up a client only in its run cycles, that is when packets arrive. The player starts paused; while
// the clients wait for their stream headers, the test seeks the player through warm-up windows (one single-event
// packet each, left out of the comparison), and plays the data once every client is served.

#include "recorded_objects.hpp"
#include "runtime_graph_fixture.hpp"
#include "stream_client.hpp"
#include "synthetic_recording.hpp"

#include "ek-processing/data/event.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace {

using ek::EventPacket;
using ek::test::waitUntil;
using namespace std::chrono_literals;

// The warm-up events run from 1,000,000 to 1,000,000 + 99 * 10,000 = 1,990,000, well below
// DATA_START. The filter at the end tells the two kinds apart by that gap alone.
constexpr int64_t WARM_UP = 1'000'000;
constexpr int64_t WARM_UP_PACKETS = 100;
// The distance between packets and also the step of each seek. The largest data packet spans only
// 177 time units, so neighbouring packets do not overlap.
constexpr int64_t WINDOW = 10'000;
constexpr int64_t DATA_START = 3'000'000;
constexpr int DATA_PACKETS = 12;

class NetTCPServerChainTest : public ek::test::RuntimeGraphTest {};

TEST_F(NetTCPServerChainTest, EveryCompressionStreamsExactlyThePlayedPackets) {
    // The recording is LZ4 whatever the servers use, so the streams have to be encoded anew in
    // each server's own compression.
    ek::test::SyntheticRecording original(home.path(), "camera", ek::CompressionType::LZ4,
                                          {{0, "events", "EVTS", 64, 48, "Synthetic camera"}});
    const ekType type = ek::test::systemType("EVTS");
    for (int64_t i = 0; i < WARM_UP_PACKETS; i++) {
        EventPacket warmUp;
        warmUp.elements.push_back({WARM_UP + i * WINDOW, 1, 1, true, {}});
        original.add(0, type, &warmUp);
    }
    std::vector<EventPacket> played;
    for (int i = 0; i < DATA_PACKETS; i++) {
        EventPacket packet;
        // Sizes grow from 100 to 177 events, so a lost, repeated or swapped packet shows up in the
        // comparison.
        for (int e = 0; e < 100 + i * 7; e++) {
            // The modulo keeps the coordinates inside the 64 by 48 stream: event 100 lies at x =
            // 36, y = 700 % 48 = 28.
            packet.elements.push_back({DATA_START + i * WINDOW + e,
                                       static_cast<int16_t>(e % 64),
                                       static_cast<int16_t>((e * 7) % 48),
                                       e % 2 == 0,
                                       {}});
        }
        original.add(0, type, &packet);
        played.push_back(packet);
    }
    const std::filesystem::path source = original.close();

    const std::vector<std::string> compressions{"NONE", "LZ4", "LZ4_HIGH", "ZSTD", "ZSTD_HIGH"};
    std::vector<ek::test::GraphModule> graph{{"player",
                                              "ek_input_file",
                                              {{"running", "bool", "true"},
                                               {"pause", "bool", "true"},
                                               {"timeDelay", "long", "0"},
                                               {"file", "string", source.string()}},
                                              {}}};
    for (const std::string &compression : compressions) {
        // All servers hang on the same player output. A backlog of -1 sets no limit on held
        // packets, since a packet dropped for a slow client would break the exact comparison.
        graph.push_back({"net_" + compression,
                         "ek_output_net_tcp_server",
                         {{"running", "bool", "true"},
                          {"compression", "string", compression},
                          {"portNumber", "int", "0"},
                          {"maxDataBacklog", "int", "-1"}},
                         {{"output0", "player[events]"}}});
    }
    ASSERT_TRUE(start(graph));

    std::vector<std::unique_ptr<ek::test::StreamClient>> clients;
    for (const std::string &compression : compressions) {
        const std::string node = "/mainloop/net_" + compression + "/";
        // The chosen port can be read only once the server runs; before that the option still
        // holds the configured 0.
        ASSERT_TRUE(waitUntil([&] { return get(node, "isRunning") == "true"; }, TIMEOUT)) << log();
        const int port = std::stoi(get(node, "portNumber"));
        ASSERT_GT(port, 0);
        // Added in the order of compressions, so that one index serves both lists in the checks
        // below.
        clients.push_back(std::make_unique<ek::test::StreamClient>(static_cast<uint16_t>(port)));
    }

    // A stream header at the client proves that its server has accepted it and is sending.
    const auto allServed = [&] {
        for (const auto &client : clients) {
            if (!client->layout().header) {
                return false;
            }
        }
        return true;
    };
    for (int64_t window = 0; !allServed(); window++) {
        // Ends the test before the seeks leave the warm-up part; otherwise data packets could be
        // played while some client is not yet served.
        ASSERT_LT(window, WARM_UP_PACKETS) << log();
        put("/mainloop/player/", "seek", ek::ConfigType::LONG, std::to_string(window * WINDOW));
        // The result is ignored because the loop condition asks again; the wait only gives the
        // servers time to act on this window before the next seek.
        waitUntil(allServed, 2s);
    }
    // Must come after every client is served, as a client taken up later would miss the first data
    // packets.
    put("/mainloop/player/", "pause", ek::ConfigType::BOOL, "false");
    ASSERT_TRUE(waitForLog("player: End of File reached, shutting down."));

    // The servers stop with their source and close their clients after the last packet.
    for (size_t c = 0; c < compressions.size(); c++) {
        SCOPED_TRACE(compressions[c]);
        ASSERT_TRUE(waitUntil([&] { return clients[c]->ended(); }, TIMEOUT)) << log();
        const ek::test::StreamLayout layout = clients[c]->layout();
        ASSERT_TRUE(layout.header.has_value());
        EXPECT_EQ(layout.trailing, 0U);
        const ek::CompressionType expected = ek::parseCompressionTypeFromString(compressions[c]);
        // The stream header states LZ4 for LZ4_HIGH too, while the description checked next keeps
        // the full name, so only the two checks together tell these servers apart.
        EXPECT_EQ(layout.header->compression,
                  expected == ek::CompressionType::LZ4_HIGH ? ek::CompressionType::LZ4 : expected);
        EXPECT_NE(
            layout.header->description.find("<attr key=\"compression\" type=\"string\">" + compressions[c] + "</attr>"),
            std::string::npos)
            << layout.header->description;

        std::vector<EventPacket> received = ek::test::decodeRecords<EventPacket>(layout, "EVTS");
        // Drops the warm-up packets, whose number differs from client to client. Empty packets are
        // kept, so an unexpected one makes the count below fail.
        std::erase_if(received, [](const EventPacket &packet) {
            return !packet.elements.empty() && packet.elements.front().timestamp < DATA_START;
        });
        // Has to be an ASSERT, since the loop indexes received by the size of played.
        ASSERT_EQ(received.size(), played.size());
        for (size_t i = 0; i < played.size(); i++) {
            EXPECT_EQ(received[i].elements, played[i].elements);
        }
    }

    stop();
    // Read after the stop, so errors logged while shutting down count as well.
    EXPECT_TRUE(logLines(": ERROR: ").empty()) << log();
}

} // namespace
