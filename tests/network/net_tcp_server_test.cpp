// The network output module in-process through the module harness, with real clients on loopback sockets. The module
// progresses (accepts, writes, notices clients leaving) only in its run cycles, which the harness gives it when a
// packet is fed: the tests feed "probe" packets (one event at time 0) until the module has done what they wait for,
// and leave probes out of what they compare.

#include "module_harness.hpp"
#include "process_runner.hpp"
#include "stream_client.hpp"

#include "net_tcp_server.hpp"

#include "ek-processing/data/event.hpp"
#include "ek-processing/data/frame.hpp"

#include "ek-sdk/type_identifiers.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace {

using ek::EventPacket;
using ek::logLevel;
using ek::test::ModuleHarness;
using ek::test::StreamClient;
using ek::test::waitUntil;
using namespace std::chrono_literals;

// Generous: a real fault never gets there, a slow machine under the sanitizers does not either.
constexpr auto TIMEOUT = 30s;

EventPacket events(const int64_t start, const size_t count) {
    EventPacket packet;
    for (size_t i = 0; i < count; i++) {
        packet.elements.push_back({start + static_cast<int64_t>(i),
                                   static_cast<int16_t>(i % 64),
                                   static_cast<int16_t>(i % 48),
                                   i % 2 == 0,
                                   {}});
    }
    return packet;
}

EventPacket probe() {
    return events(0, 1);
}

bool isProbe(const EventPacket &packet) {
    return packet.elements.size() == 1 && packet.elements.front().timestamp == 0;
}

std::vector<EventPacket> withoutProbes(std::vector<EventPacket> packets) {
    std::erase_if(packets, isProbe);
    return packets;
}

class NetTCPServerTest : public ::testing::Test {
protected:
    void SetUp() override {
        module = std::make_unique<ModuleHarness>("net", EK_NET_TCP_SERVER_MODULE);
        ASSERT_TRUE(module->staticInitSucceeded());
        module->node().put<ek::Config::STRING>("logLevel", "DEBUG");
        const ek::Config::Node info = module->connectInput("output0");
        info.create<ek::Config::INT>("sizeX", 64, {1, 65535}, ek::Config::READ_ONLY, "Width.");
        info.create<ek::Config::INT>("sizeY", 48, {1, 65535}, ek::Config::READ_ONLY, "Height.");
        info.create<ek::Config::STRING>("source", "Test camera", {0, 4096}, ek::Config::READ_ONLY, "Origin.");
    }

    void TearDown() override { module.reset(); }

    template <typename T>
    void set(const std::string &key, const T &value) {
        if constexpr (std::is_same_v<T, int>) {
            module->node().put<ek::Config::INT>(key, value);
        } else {
            module->node().put<ek::Config::STRING>(key, value);
        }
    }

    bool start() {
        if (!module->start()) {
            return false;
        }
        port = static_cast<uint16_t>(module->node().get<ek::Config::INT>("portNumber"));
        return port != 0;
    }

    NetTCPServer &server() { return *static_cast<NetTCPServer *>(module->moduleState()); }

    // Feeds one packet and takes one cycle.
    void feed(const EventPacket &packet) {
        module->feed("output0", packet, "EVTS");
        module->step();
    }

    // Feeds probes until the condition holds; false (with a failure) when it does not within the bound.
    bool pumpUntil(const std::function<bool()> &condition) {
        const bool reached = waitUntil(
            [&] {
                if (condition()) {
                    return true;
                }
                feed(probe());
                return condition();
            },
            TIMEOUT);
        EXPECT_TRUE(reached) << "condition not reached; log:\n" << logText();
        return reached;
    }

    bool acceptClients(const size_t count) {
        return pumpUntil([&] { return server().connectedClients() == count; });
    }

    int64_t statistic(const std::string &key) { return module->node().get<ek::Config::LONG>(key); }

    std::string logText() const {
        std::string text;
        for (const ek::test::HarnessLogEntry &entry : module->logs()) {
            text += entry.message + "\n";
        }
        return text;
    }

    std::unique_ptr<ModuleHarness> module;
    uint16_t port{0};
};

TEST_F(NetTCPServerTest, ClientsReceiveTheHeaderThenIdenticalRecordsOfEveryPacketWhileConnected) {
    ASSERT_TRUE(start());
    EXPECT_TRUE(module->contains(logLevel::DEBUG, "Output server ready on 127.0.0.1:" + std::to_string(port) + "."));
    EXPECT_EQ(module->node().getRelativeNode("outInfo/0/info/").get<ek::Config::INT>("sizeX"), 64);

    // Nobody connected: nothing is encoded or counted.
    for (int i = 0; i < 3; i++) {
        feed(events(1000 + i, 10));
    }
    EXPECT_EQ(server().packetsInFlight(), 0U);
    module->stop();
    EXPECT_EQ(statistic("writtenPacketsNumber"), 0);
    EXPECT_EQ(statistic("writtenDataSize"), 0);
    EXPECT_EQ(module->counters("output0").outstanding, 0U);
    ASSERT_TRUE(start());

    StreamClient first(port);
    StreamClient second(port);
    ASSERT_TRUE(acceptClients(2));
    std::vector<EventPacket> sent;
    for (int i = 0; i < 20; i++) {
        sent.push_back(events(1000 + i * 100, 50 + i));
        feed(sent.back());
    }
    module->stop();
    ASSERT_TRUE(waitUntil([&] { return first.ended() && second.ended(); }, TIMEOUT));

    // The same bytes for every packet both received (a probe may have reached the first alone).
    const ek::test::StreamLayout layout = first.layout();
    const ek::test::StreamLayout other = second.layout();
    ASSERT_TRUE(layout.header.has_value());
    EXPECT_EQ(layout.headerBytes, other.headerBytes);
    EXPECT_EQ(layout.trailing, 0U);
    EXPECT_EQ(layout.header->compression, ek::CompressionType::NONE);
    EXPECT_EQ(layout.header->dataTablePosition, -1);
    EXPECT_NE(layout.header->description.find("<attr key=\"source\" type=\"string\">Test camera</attr>"),
              std::string::npos)
        << layout.header->description;
    ASSERT_GE(other.records.size(), sent.size());
    for (size_t i = 1; i <= sent.size(); i++) {
        EXPECT_EQ(layout.records[layout.records.size() - i].data, other.records[other.records.size() - i].data);
    }
    const std::vector<EventPacket> all = ek::test::decodeRecords<EventPacket>(layout, "EVTS");
    const std::vector<EventPacket> received = withoutProbes(all);
    ASSERT_EQ(received.size(), sent.size());
    for (size_t i = 0; i < sent.size(); i++) {
        EXPECT_EQ(received[i].elements, sent[i].elements);
    }

    // Counted once per client: both streams together.
    const std::vector<EventPacket> allOther = ek::test::decodeRecords<EventPacket>(other, "EVTS");
    EXPECT_EQ(statistic("writtenPacketsNumber"), static_cast<int64_t>(all.size() + allOther.size()));
    EXPECT_EQ(statistic("writtenDataSize"), static_cast<int64_t>(first.size() + second.size()));
    int64_t elements = 0;
    for (const auto *packets : {&all, &allOther}) {
        for (const EventPacket &packet : *packets) {
            elements += static_cast<int64_t>(packet.elements.size());
        }
    }
    EXPECT_EQ(statistic("writtenPacketsElements"), elements);

    // The stop closed both, after their data; the description and the chosen port are gone.
    EXPECT_EQ(std::ranges::count_if(
                  module->messages(logLevel::DEBUG),
                  [](const std::string &line) { return line.find(": connection closed (125).") != std::string::npos; }),
              2);
    EXPECT_FALSE(module->node().existsRelativeNode("outInfo/"));
    EXPECT_EQ(module->node().get<ek::Config::INT>("portNumber"), 0);
    EXPECT_EQ(module->counters("output0").outstanding, 0U);
    EXPECT_TRUE(module->messages(logLevel::ERROR).empty()) << logText();
}

TEST_F(NetTCPServerTest, ConnectionLimitRefusesExtraClientsUntilASlotIsFree) {
    set("maxConcurrentConnections", 1);
    ASSERT_TRUE(start());

    auto first = std::make_unique<StreamClient>(port);
    ASSERT_TRUE(acceptClients(1));
    StreamClient refused(port);
    ASSERT_TRUE(pumpUntil([&] { return module->contains(logLevel::WARNING, "Maximum number of clients reached"); }));
    EXPECT_TRUE(module->contains(logLevel::WARNING, "Maximum number of clients reached, denying 127.0.0.1:"));
    ASSERT_TRUE(waitUntil([&] { return refused.ended(); }, TIMEOUT));
    EXPECT_EQ(refused.size(), 0U);

    // A client that closes its end: its slot is free once its connection has ended.
    first->finish();
    ASSERT_TRUE(acceptClients(0));
    EXPECT_TRUE(module->contains(logLevel::DEBUG, ": connection closed (2)."));
    EXPECT_TRUE(module->contains(logLevel::DEBUG, "Closing connection from client 127.0.0.1:"));
    first.reset();

    StreamClient later(port);
    ASSERT_TRUE(acceptClients(1));
    feed(events(5000, 10));
    module->stop();
    ASSERT_TRUE(waitUntil([&] { return later.ended(); }, TIMEOUT));
    EXPECT_FALSE(withoutProbes(ek::test::decodeRecords<EventPacket>(later.layout(), "EVTS")).empty());
}

// Held still: no summary comes from the time a slow machine takes.
int64_t stillClock() noexcept {
    return 0;
}

// Each client comes from a port of its own, so no two lines about clients read alike: a client denied for want of a
// slot, and one that sends data, are each said once for what fails, then counted, and the count names the latest.
TEST_F(NetTCPServerTest, EachKindOfClientFaultIsSaidOnceWhateverThePort) {
    constexpr int CLIENTS = 8;
    ModuleHarness::setSummaryClock(&stillClock);
    set("maxConcurrentConnections", 1);
    std::vector<ek::test::HarnessLogEntry> lines;
    module->keepLogsAfterRemoval(&lines);
    ASSERT_TRUE(start());
    {
        StreamClient first(port);
        ASSERT_TRUE(acceptClients(1));
        for (int client = 0; client < CLIENTS; client++) {
            StreamClient refused(port);
            ASSERT_TRUE(pumpUntil([&] { return refused.ended(); }));
        }
        first.finish();
        ASSERT_TRUE(acceptClients(0));
    }
    for (int client = 0; client < CLIENTS; client++) {
        StreamClient talker(port);
        ASSERT_TRUE(acceptClients(1));
        talker.send(42);
        ASSERT_TRUE(pumpUntil([&] { return server().connectedClients() == 0; }));
    }
    module->stop();
    module.reset();
    ModuleHarness::setSummaryClock(nullptr);

    struct Fault {
        logLevel level;
        const char *text;
    };
    for (const Fault fault :
         {Fault{logLevel::WARNING, "Maximum number of clients reached, denying 127.0.0.1:"},
          Fault{logLevel::ERROR,
                ": Detected illegal incoming data. The client sent data to an output that only sends"}}) {
        SCOPED_TRACE(fault.text);
        std::vector<std::string> said;
        for (const ek::test::HarnessLogEntry &entry : lines) {
            if (entry.level == fault.level && entry.message.find(fault.text) != std::string::npos) {
                said.push_back(entry.message);
            }
        }
        // The first, and the count at the module's removal.
        ASSERT_EQ(said.size(), 2U) << testing::PrintToString(said);
        EXPECT_TRUE(said[1].ends_with(
            fmt::format(" (repeated {:d} times since the last report, {:d} in all)", CLIENTS - 1, CLIENTS)))
            << said[1];
        EXPECT_NE(said[1].substr(0, said[1].find(" (repeated ")), said[0]) << "the count names the latest client";
    }
}

TEST_F(NetTCPServerTest, MisbehavingClientsAreLoggedAndLeaveWithoutHarmingTheModule) {
    set("maxDataBacklog", 0);
    ASSERT_TRUE(start());

    // Sends a byte: its reading ends with the illegal-data ERROR, and then the connection.
    {
        StreamClient talker(port);
        ASSERT_TRUE(acceptClients(1));
        talker.send(42);
        ASSERT_TRUE(pumpUntil([&] { return server().connectedClients() == 0; }));
        EXPECT_TRUE(module->contains(
            logLevel::ERROR, ": Detected illegal incoming data. The client sent data to an output that only sends"))
            << logText();
        EXPECT_TRUE(waitUntil([&] { return talker.ended(); }, TIMEOUT));
    }

    // Resets right after connecting, an ordinary way to leave: either its endpoints cannot be read any more when it
    // is accepted, or its reading ends with the reset.
    {
        StreamClient quitter(port, false);
        quitter.reset();
        ASSERT_TRUE(pumpUntil([&] {
            return module->contains(logLevel::DEBUG, "Client left before its connection was set up (") ||
                   module->contains(logLevel::DEBUG, ": connection closed (104).");
        }));
        EXPECT_TRUE(acceptClients(0));
    }

    // Resets while packets are queued to it: its writes fail, and its slot and packets are freed at once.
    {
        StreamClient failing(port, false);
        ASSERT_TRUE(acceptClients(1));
        failing.reset();
        ASSERT_TRUE(pumpUntil([&] { return server().connectedClients() == 0; }));
        EXPECT_EQ(server().packetsInFlight(), 0U);
    }
    // Only the client that sent a byte misbehaved.
    EXPECT_EQ(module->messages(logLevel::ERROR).size(), 1U) << logText();

    EXPECT_TRUE(module->isRunning());
    StreamClient good(port);
    ASSERT_TRUE(acceptClients(1));
    feed(events(7000, 10));
    module->stop();
    ASSERT_TRUE(waitUntil([&] { return good.ended(); }, TIMEOUT));
    EXPECT_EQ(withoutProbes(ek::test::decodeRecords<EventPacket>(good.layout(), "EVTS")).size(), 1U);
    EXPECT_EQ(module->counters("output0").outstanding, 0U);
}

// A client that does not read holds packets; beyond maxDataBacklog + 1 of them new packets are dropped.
TEST_F(NetTCPServerTest, DataBacklogBoundsThePacketsHeldForAStalledClient) {
    const EventPacket large = events(1000, 60000);
    constexpr int PACKETS = 30;
    for (const int backlog : {0, 5, -1}) {
        SCOPED_TRACE(backlog);
        set("maxDataBacklog", backlog);
        ASSERT_TRUE(start());
        {
            StreamClient stalled(port, false, AF_INET, 4096);
            ASSERT_TRUE(acceptClients(1));
            uint64_t most = 0;
            for (int i = 0; i < PACKETS; i++) {
                feed(large);
                most = std::max(most, server().packetsInFlight());
            }
            if (backlog >= 0) {
                EXPECT_EQ(most, static_cast<uint64_t>(backlog) + 1);
            } else {
                EXPECT_GT(most, 6U);
            }
            EXPECT_EQ(module->counters("output0").outstanding, 0U);
            stalled.reset();
            module->stop();
        }
        EXPECT_EQ(module->counters("output0").outstanding, 0U);
    }
}

TEST_F(NetTCPServerTest, StopSendsWhatWasCommittedBeforeIt) {
    set("maxDataBacklog", -1);
    ASSERT_TRUE(start());
    StreamClient client(port);
    ASSERT_TRUE(acceptClients(1));

    // A burst through the module at once, more than the system's socket buffers hold: its last writes are still
    // queued when the stop closes the module.
    std::vector<EventPacket> burst;
    for (int i = 0; i < 16; i++) {
        burst.push_back(events(100'000 + i * 100'000, 60'000));
        feed(burst.back());
    }
    module->stop();
    ASSERT_TRUE(waitUntil([&] { return client.ended(); }, TIMEOUT));
    const std::vector<EventPacket> received =
        withoutProbes(ek::test::decodeRecords<EventPacket>(client.layout(), "EVTS"));
    ASSERT_EQ(received.size(), burst.size());
    EXPECT_EQ(received.back().elements, burst.back().elements);
}

// A client that takes nothing does not hold the stop up: it is closed with its data still queued.
TEST_F(NetTCPServerTest, StopClosesAClientThatTakesNothing) {
    set("maxDataBacklog", -1);
    ASSERT_TRUE(start());
    StreamClient stalled(port, false, AF_INET, 4096);
    ASSERT_TRUE(acceptClients(1));
    for (int i = 0; i < 30; i++) {
        feed(events(1000, 60000));
    }
    EXPECT_GT(server().packetsInFlight(), 0U);
    module->stop();
    EXPECT_EQ(module->counters("output0").outstanding, 0U);
}

TEST_F(NetTCPServerTest, OptionsChooseCompressionAddressAndTimeout) {
    // The description names the compression the packets are sent with, whatever the option's text: a name in any
    // case or with blanks around it is that compression, any other text (a long one too) sends uncompressed.
    for (const auto &[text, used] : std::vector<std::pair<std::string, std::string>>{
             {" none ", "NONE"}, {"zstd", "ZSTD"}, {"LZ4_HIGH\n", "LZ4_HIGH"}, {std::string(5000, 'x'), "NONE"}}) {
        set("compression", text);
        ASSERT_TRUE(start()) << testing::PrintToString(module->messages(ek::logLevel::ERROR));
        EXPECT_EQ(module->node().getRelativeNode("outInfo/0/").get<ek::Config::STRING>("compression"), used);
        module->stop();
    }
    set("compression", std::string("lz4"));
    ASSERT_TRUE(start());
    EXPECT_EQ(module->node().getRelativeNode("outInfo/0/").get<ek::Config::STRING>("compression"), "LZ4");
    {
        StreamClient client(port);
        ASSERT_TRUE(acceptClients(1));
        feed(events(1000, 500));
        module->stop();
        ASSERT_TRUE(waitUntil([&] { return client.ended(); }, TIMEOUT));
        const ek::test::StreamLayout layout = client.layout();
        ASSERT_TRUE(layout.header.has_value());
        EXPECT_EQ(layout.header->compression, ek::CompressionType::LZ4);
        EXPECT_EQ(withoutProbes(ek::test::decodeRecords<EventPacket>(layout, "EVTS")).size(), 1U);
    }

    // A port in use: the start fails at the bind and leaves no description behind.
    const int occupant = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(occupant, reinterpret_cast<const sockaddr *>(&address), sizeof(address)), 0);
    ASSERT_EQ(::listen(occupant, 1), 0);
    socklen_t length = sizeof(address);
    ::getsockname(occupant, reinterpret_cast<sockaddr *>(&address), &length);
    set("portNumber", static_cast<int>(ntohs(address.sin_port)));
    module->clearLogs();
    EXPECT_FALSE(module->start());
    ::close(occupant);
    EXPECT_EQ(module->messages(logLevel::ERROR),
              std::vector<std::string>{fmt::format("moduleInit(): 'bind: Address already in use "
                                                   "(ipAddress '127.0.0.1', portNumber {:d}).', disabling module.",
                                                   ntohs(address.sin_port))});
    EXPECT_FALSE(module->node().existsRelativeNode("outInfo/"));
    module->stop();
    set("portNumber", 0);

    // IPv6 loopback, where the system has it.
    const int probeSocket = ::socket(AF_INET6, SOCK_STREAM, 0);
    sockaddr_in6 loopback6{};
    loopback6.sin6_family = AF_INET6;
    loopback6.sin6_addr = in6addr_loopback;
    const bool ipv6 =
        probeSocket >= 0 && ::bind(probeSocket, reinterpret_cast<const sockaddr *>(&loopback6), sizeof(loopback6)) == 0;
    if (probeSocket >= 0) {
        ::close(probeSocket);
    }
    if (ipv6) {
        set("ipAddress", std::string("::1"));
        ASSERT_TRUE(start());
        StreamClient client(port, true, AF_INET6);
        ASSERT_TRUE(acceptClients(1));
        EXPECT_TRUE(module->contains(logLevel::DEBUG, "New connection from client ::1:"));
        module->stop();
        set("ipAddress", std::string("127.0.0.1"));
    }

    // The timeout counts from the end of the start and stops the module through `running`.
    module->node().put<ek::Config::LONG>("timeout", 2000);
    const auto started = std::chrono::steady_clock::now();
    ASSERT_TRUE(start());
    ASSERT_TRUE(waitUntil(
        [&] {
            feed(probe());
            std::this_thread::sleep_for(10ms);
            return !module->isRunning();
        },
        TIMEOUT));
    EXPECT_GE(std::chrono::steady_clock::now() - started, 2000ms);
    EXPECT_TRUE(module->contains(logLevel::WARNING,
                                 "TCP network output timeout elapsed, terminating data transmission server."));
}

TEST_F(NetTCPServerTest, UnusableAddressesNameTheOptionAndTheSystemsMessage) {
    const std::string noAddress = "' is neither an IPv4 nor an IPv6 address: Invalid argument.";
    const struct {
        std::string address;
        std::string error;
    } cases[] = {
        {"localhost", "Option ipAddress 'localhost" + noAddress},
        {"", "Option ipAddress '" + noAddress},
        {"256.1.1.1", "Option ipAddress '256.1.1.1" + noAddress},
        {"127.0.0.1:4040", "Option ipAddress '127.0.0.1:4040" + noAddress},
        // An address of no interface of this machine (reserved for documentation).
        {"192.0.2.1", "bind: Cannot assign requested address (ipAddress '192.0.2.1', portNumber 0)."},
    };
    for (const auto &[address, error] : cases) {
        module->clearLogs();
        set("ipAddress", address);
        EXPECT_FALSE(module->start()) << address;
        EXPECT_EQ(module->messages(logLevel::ERROR),
                  std::vector<std::string>{"moduleInit(): '" + error + "', disabling module."});
        EXPECT_FALSE(module->node().existsRelativeNode("outInfo/"));
        module->stop();
    }
}

// A packet that cannot be packed (a frame of five channels) is given back and stops the module.
TEST_F(NetTCPServerTest, PacketThatFailsToEncodeIsDismissedAndDisablesTheModule) {
    ASSERT_TRUE(start());
    StreamClient client(port);
    ASSERT_TRUE(acceptClients(1));

    ek::Frame frame;
    frame.timestamp = 5;
    frame.image = cv::Mat(4, 4, CV_8UC(5));
    std::memset(frame.image.data, 1, frame.image.total() * frame.image.elemSize());
    module->feed("output0", frame, "FRME");
    module->step();
    module->step();
    EXPECT_FALSE(module->isRunning());
    EXPECT_EQ(module->counters("output0").outstanding, 0U);
    // Only what reached the client counts (the probes).
    ASSERT_TRUE(waitUntil([&] { return client.ended(); }, TIMEOUT));
    EXPECT_EQ(statistic("writtenPacketsNumber"), static_cast<int64_t>(client.layout().records.size()));
}

// Packets of a type without a stream form (here one the type system does not know) are given back unsent, with one
// WARNING per start.
TEST_F(NetTCPServerTest, PacketsWithoutAStreamFormAreDroppedWithOneWarning) {
    ASSERT_TRUE(start());
    StreamClient client(port);
    ASSERT_TRUE(acceptClients(1));

    ekType foreign{};
    foreign.id = ek::typeIdOf("XTST");
    foreign.identifier = "XTST";
    foreign.sizeOfType = sizeof(int64_t);
    foreign.construct = [](uint64_t size) -> void * { return std::calloc(1, size); };
    foreign.destruct = [](void *object) { std::free(object); };
    for (int i = 0; i < 3; i++) {
        module->feedPacket("output0", ModuleHarness::makePacket(foreign));
        module->step();
    }
    EXPECT_EQ(module->counters("output0").outstanding, 0U);
    EXPECT_EQ(module->messages(logLevel::WARNING).size(), 1U);
    EXPECT_TRUE(module->contains(logLevel::WARNING, "have no stream form and are not sent."));
    EXPECT_TRUE(module->isRunning());
    module->stop();
    ASSERT_TRUE(waitUntil([&] { return client.ended(); }, TIMEOUT));
    EXPECT_EQ(ek::test::decodeRecords<EventPacket>(client.layout(), "EVTS").size(),
              static_cast<size_t>(statistic("writtenPacketsNumber")));
}

} // namespace
