// The configuration server's hot paths over loopback: GET round trips on one connection (target at least
// 10 000 per second) against a bare echo of the same bytes, DUMP_TREE of a tree of 10 000 attributes
// (target at most 200 ms), and a tree write with the server's tree-wide listeners installed but nobody
// subscribed against the same write without a server.

#include "summary_reporter.hpp"

#include "config_server.hpp"

#include "../tests/support/config_test_client.hpp"

#include "ek-sdk/config.hpp"

#include <benchmark/benchmark.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

#include <fmt/format.h>

#include <array>
#include <cstdio>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

using ek::ConfigAction;
using ek::net::ConfigMessageFields;

// Together they give 100 * 100 = 10 000 attributes. The attribute index doubles as its value,
// which has to stay within the range 0 to 1000 given in fillDumpTree.
constexpr int DUMP_NODES = 100;
constexpr int DUMP_ATTRIBUTES_PER_NODE = 100;

// One server for the whole program, listening on a free port.
class BenchServer {
public:
    // The address and port attributes are created before the ConfigServer is constructed. Port 0
    // lets the system choose a free port, so the real number is read back only after threadStart;
    // read earlier, the attribute would still hold the 0 it was created with.
    BenchServer() {
        const ek::Config::Node server = ek::Config::GLOBAL.getNode("/system/server/");
        server.create<ek::Config::STRING>("ipAddress", "127.0.0.1", {2, 39},
                                          ek::Config::READ_ONLY | ek::Config::NO_EXPORT, "IP address.");
        server.create<ek::Config::INT>("portNumber", 0, {0, 65535}, ek::Config::READ_ONLY | ek::Config::NO_EXPORT,
                                       "Port.");
        server_ = std::make_unique<ConfigServer>();
        server.put<ek::Config::STRING>("logLevel", "ERROR");
        server_->serviceConfigure();
        server_->threadStart();
        port_ = static_cast<uint16_t>(server.get<ek::Config::INT>("portNumber"));
    }

    // The thread has to stop before server_ is destroyed. The single instance is a function-local
    // static, so this happens at program exit.
    ~BenchServer() { server_->threadStop(); }

    uint16_t port() const { return port_; }

private:
    std::unique_ptr<ConfigServer> server_;
    uint16_t port_ = 0;
};

// Built on the first call, so a run limited to the echo baseline starts no server.
BenchServer &benchServer() {
    static BenchServer server;
    return server;
}

// Shared by BM_Get and its baseline, so that both send identical request bytes.
ConfigMessageFields getRequest() {
    ConfigMessageFields fields;
    fields.action = ConfigAction::GET;
    fields.node = "/bench/get/";
    fields.key = "value";
    return fields;
}

// The attribute exists before the first request, and the client connects outside the loop, so the
// timed part is the round trip and the check of its reply.
void BM_Get(benchmark::State &state) {
    ek::Config::GLOBAL.getNode("/bench/get/")
        .create<ek::Config::INT>("value", 42, {0, 100}, ek::Config::NORMAL, "Benchmark value.");
    ek::test::ConfigTestClient client(benchServer().port());
    const ConfigMessageFields fields = getRequest();

    for (auto _ : state) {
        const ek::test::ConfigReply reply = client.request(fields);
        if (reply.valueText() != "42") {
            // SkipWithError does not leave the loop by itself, so the break is needed.
            state.SkipWithError("wrong reply");
            break;
        }
    }
    state.counters["requests/s"] =
        benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
// The server answers on its own thread, so wall time is measured; the CPU time of this thread
// would leave out the waiting.
BENCHMARK(BM_Get)->UseRealTime()->MinTime(1.0);

// Baseline: the same request and a reply of the same size echoed by a thread that does nothing else.
void BM_BaselineGet(benchmark::State &state) {
    namespace asio = boost::asio;
    // No handler is ever queued and run() is never called: every socket operation here blocks.
    asio::io_context io;
    // The constructor already binds and listens, so the client can connect even if the echo thread
    // has not yet reached accept.
    asio::ip::tcp::acceptor acceptor(io, {asio::ip::make_address("127.0.0.1"), 0});

    // These fields mirror the attribute that BM_Get creates: value 42, range 0 to 100 and the same
    // description. Changing one without the other would make the replies differ in size.
    ConfigMessageFields replyFields = getRequest();
    replyFields.value = "42";
    replyFields.type = ek::ConfigType::INT;
    replyFields.ranges = "0|100";
    replyFields.description = "Benchmark value.";
    const std::vector<uint8_t> request = ek::test::ConfigTestClient::encode(getRequest());
    const std::vector<uint8_t> reply = ek::test::ConfigTestClient::encode(replyFields);

    // The thread uses the locals by reference, so it has to be joined before they go out of scope.
    std::thread echo([&] {
        asio::ip::tcp::socket socket(io);
        acceptor.accept(socket);
        socket.set_option(asio::ip::tcp::no_delay(true));
        std::vector<uint8_t> incoming(request.size());
        boost::system::error_code error;
        // A full request continues the loop. Once the client closes, the read comes back short
        // with an error set instead of throwing, and the thread ends.
        while (asio::read(socket, asio::buffer(incoming), error) == incoming.size()) {
            asio::write(socket, asio::buffer(reply), error);
        }
    });

    {
        // This inner scope closes the client socket before the join. Without it the echo thread
        // would stay blocked in its read and join would never return.
        asio::ip::tcp::socket client(io);
        client.connect(acceptor.local_endpoint());
        client.set_option(asio::ip::tcp::no_delay(true));
        std::vector<uint8_t> incoming(reply.size());
        for (auto _ : state) {
            asio::write(client, asio::buffer(request));
            asio::read(client, asio::buffer(incoming));
        }
        state.counters["requests/s"] =
            benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
    }
    echo.join();
}
BENCHMARK(BM_BaselineGet)->UseRealTime()->MinTime(1.0);

// The library may call a benchmark function several times while it settles the iteration count;
// the flag makes the tree be filled once.
void fillDumpTree() {
    static bool filled = false;
    if (filled) {
        return;
    }
    filled = true;
    for (int n = 0; n < DUMP_NODES; n++) {
        const ek::Config::Node node = ek::Config::GLOBAL.getNode(fmt::format("/bench/dump/node{:03d}/", n));
        for (int a = 0; a < DUMP_ATTRIBUTES_PER_NODE; a++) {
            node.create<ek::Config::INT>(fmt::format("attribute{:03d}", a), a, {0, 1000}, ek::Config::NORMAL,
                                         "A benchmark attribute with a description of ordinary length.");
        }
    }
}

// Reads the stream in large pieces and checks every frame, so that the figure is the server's and not a
// message-at-a-time client's.
void BM_DumpTree(benchmark::State &state) {
    namespace asio = boost::asio;
    fillDumpTree();
    asio::io_context io;
    asio::ip::tcp::socket socket(io);
    socket.connect({asio::ip::make_address("127.0.0.1"), benchServer().port()});
    socket.set_option(asio::ip::tcp::no_delay(true));

    ConfigMessageFields dump;
    dump.action = ConfigAction::DUMP_TREE;
    const std::vector<uint8_t> bytes = ek::test::ConfigTestClient::encode(dump);

    // Both buffers live outside the loop, so their capacity is reused from one dump to the next.
    std::vector<uint8_t> stream;
    std::vector<uint8_t> frame;
    size_t messages = 0;
    for (auto _ : state) {
        asio::write(socket, asio::buffer(bytes));
        stream.clear();
        messages = 0;
        size_t parsed = 0;
        bool ended = false;
        while (!ended) {
            // Grows by 64 KiB, then shrinks to what arrived: with 1000 bytes held and 500 read,
            // the size goes to 66536 and back to 1500.
            const size_t old = stream.size();
            stream.resize(old + 65536);
            stream.resize(old + socket.read_some(asio::buffer(stream.data() + old, 65536)));
            // A frame is a 4-byte length followed by that many bytes. With a length of 100 and
            // only 60 bytes left, 104 are needed, so parsing stops and resumes at the same offset
            // after the next read.
            while (stream.size() - parsed >= 4) {
                const size_t length = ek::net::decodeConfigMessageLength(stream.data() + parsed);
                if (stream.size() - parsed < 4 + length) {
                    break;
                }
                // Copied to an aligned block, as a receiver does.
                frame.assign(stream.begin() + static_cast<long>(parsed),
                             stream.begin() + static_cast<long>(parsed + 4 + length));
                const ek::ConfigActionDataFlatbuffer *message =
                    ek::net::verifyConfigMessage(frame.data(), frame.size());
                if (message == nullptr) {
                    state.SkipWithError("message does not verify");
                    return;
                }
                messages++;
                parsed += 4 + length;
                // The server's closing message carries the action DUMP_TREE. Reading on after it
                // would block, as no further request has been sent.
                ended = message->action() == ConfigAction::DUMP_TREE;
            }
        }
    }
    // The count is reset for each dump, so this is the size of the last one and not a sum.
    state.counters["messages"] = static_cast<double>(messages);
}
BENCHMARK(BM_DumpTree)->UseRealTime()->Unit(benchmark::kMillisecond)->MinTime(1.0);

// A tree write while the server runs and nobody subscribed: the listener only reads two atomics.
void BM_Put(benchmark::State &state) {
    // Called for its effect alone: the server has to be running before the writes are timed.
    benchServer();
    const ek::Config::Node node = ek::Config::GLOBAL.getNode("/bench/put/");
    node.create<ek::Config::INT>("value", 0, {0, 1 << 30}, ek::Config::NORMAL, "Benchmark value.");
    // Counting up makes each write in the loop store a different value, and the upper limit of
    // 2^30 leaves room for long runs.
    int32_t value = 0;
    for (auto _ : state) {
        node.put<ek::Config::INT>("value", ++value);
    }
}
BENCHMARK(BM_Put);

// Baseline: the same write in a private tree, which has no tree-wide listener.
void BM_BaselinePut(benchmark::State &state) {
    // This function owns the tree and deletes it after the last write; the node must not be used
    // past that point.
    const ekConfigTree tree = ekConfigTreeNew();
    const ek::Config::Node node = ek::Config::Tree(tree).getNode("/bench/put/");
    node.create<ek::Config::INT>("value", 0, {0, 1 << 30}, ek::Config::NORMAL, "Benchmark value.");
    int32_t value = 0;
    for (auto _ : state) {
        node.put<ek::Config::INT>("value", ++value);
    }
    ekConfigTreeDelete(tree);
}
BENCHMARK(BM_BaselinePut);

// Prints each figure beside its baseline of the same run, and the targets.
void printSummary(const ek::bench::SummaryReporter &reporter) {
    const std::map<std::string, double> &nanoseconds = reporter.nanoseconds;
    std::printf("\n%-10s %14s %14s %8s\n", "path", "ns/op", "baseline", "ratio");
    for (const char *name : {"Get", "Put"}) {
        const auto measured = nanoseconds.find(std::string("BM_") + name);
        const auto baseline = nanoseconds.find(std::string("BM_Baseline") + name);
        if (measured != nanoseconds.end() && baseline != nanoseconds.end()) {
            std::printf("%-10s %14.1f %14.1f %8.2f\n", name, measured->second, baseline->second,
                        measured->second / baseline->second);
        }
    }
    if (const auto get = nanoseconds.find("BM_Get"); get != nanoseconds.end()) {
        const auto echo = nanoseconds.find("BM_BaselineGet");
        // Here the ratio is inverted to compare rates. With 50 000 ns per GET and 25 000 ns per
        // echo, this prints 20000 requests/s and 0.50x, while the table above shows 2.00.
        std::printf("GET: %.0f requests/s (target at least 10000), %.2fx the round trips of a bare loopback echo of "
                    "the same bytes\n",
                    1e9 / get->second, echo != nanoseconds.end() ? echo->second / get->second : 0.0);
    }
    if (const auto dump = nanoseconds.find("BM_DumpTree"); dump != nanoseconds.end()) {
        std::printf("DUMP_TREE of %d attributes: %.1f ms (target at most 200)\n", DUMP_NODES * DUMP_ATTRIBUTES_PER_NODE,
                    dump->second / 1e6);
    }
}

} // namespace

int main(int argc, char **argv) {
    return ek::bench::runBenchmarks(argc, argv, &printSummary);
}
