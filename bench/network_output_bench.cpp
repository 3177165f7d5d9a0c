// The network stream output: encoding a packet of 10 000 random events (pack, compress, packet header) with the
// stream encoder against the raw codec on the same packed buffers in the same run (targets: >= 0.8x for LZ4 and ZSTD,
// NONE >= 0.5x of a memcpy of the packed bytes), and the module serving four loopback clients without compression
// against four plain blocking writers of the same bytes (target >= 0.5x). The ratios are printed after the runs.

#include "event_packet_pool.hpp"
#include "summary_reporter.hpp"

#include "type_system.hpp"

#include "ek-processing/data/event.hpp"
#include "ek-processing/io/stream_writer.hpp"
#include "ek-types/type_functions.hpp"

#include <benchmark/benchmark.h>
#include <lz4frame.h>
#include <zstd.h>

#if defined(EK_NET_TCP_SERVER_MODULE)
#include "module_harness.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

#include <atomic>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace {

using ek::bench::EVENT_COUNT;
using ek::bench::eventType;

void BM_MemcpyPacked(benchmark::State &state) {
    const auto &pool = ek::bench::packedEventPackets();
    std::vector<uint8_t> output(pool[0].size() * 2);
    size_t next = 0;
    for (auto _ : state) {
        const std::vector<uint8_t> &input = pool[next++ % pool.size()];
        std::memcpy(output.data(), input.data(), input.size());
        benchmark::DoNotOptimize(output.data());
        benchmark::ClobberMemory();
    }
}

// One frame per packet with the stream's preferences (independent 64 KB blocks), in one call.
void BM_LZ4Codec(benchmark::State &state) {
    const auto &pool = ek::bench::packedEventPackets();
    const LZ4F_preferences_t preferences = ek::io::compression::Lz4CompressionSupport::streamPreferences(0);
    std::vector<uint8_t> output(LZ4F_compressFrameBound(pool[0].size() * 2, &preferences));
    size_t next = 0;
    for (auto _ : state) {
        const std::vector<uint8_t> &input = pool[next++ % pool.size()];
        benchmark::DoNotOptimize(
            LZ4F_compressFrame(output.data(), output.size(), input.data(), input.size(), &preferences));
    }
}

void BM_ZstdCodec(benchmark::State &state) {
    const auto &pool = ek::bench::packedEventPackets();
    const std::unique_ptr<ZSTD_CCtx, size_t (*)(ZSTD_CCtx *)> context(ZSTD_createCCtx(), &ZSTD_freeCCtx);
    std::vector<uint8_t> output(ZSTD_compressBound(pool[0].size() * 2));
    size_t next = 0;
    for (auto _ : state) {
        const std::vector<uint8_t> &input = pool[next++ % pool.size()];
        benchmark::DoNotOptimize(ZSTD_compressCCtx(context.get(), output.data(), output.size(), input.data(),
                                                   input.size(), ek::zstdCompressionLevel));
    }
}

void encode(benchmark::State &state, const ek::CompressionType compression) {
    ek::io::Writer writer(compression, nullptr);
    const auto &pool = ek::bench::eventPackets();
    size_t next = 0;
    for (auto _ : state) {
        writer.writePacket(eventType(), &pool[next++ % pool.size()],
                           [](const std::shared_ptr<const ek::io::support::IODataBuffer> &data) {
                               benchmark::DoNotOptimize(data->getData().data());
                           });
    }
}

void BM_EncodeNone(benchmark::State &state) {
    encode(state, ek::CompressionType::NONE);
}

void BM_EncodeLZ4(benchmark::State &state) {
    encode(state, ek::CompressionType::LZ4);
}

void BM_EncodeZstd(benchmark::State &state) {
    encode(state, ek::CompressionType::ZSTD);
}

#define EK_NETWORK_BENCHMARK(function)                                                                                 \
    BENCHMARK(function)->Repetitions(5)->ComputeStatistics("min", ek::bench::minimum)->DisplayAggregatesOnly(true)

EK_NETWORK_BENCHMARK(BM_MemcpyPacked);
EK_NETWORK_BENCHMARK(BM_LZ4Codec);
EK_NETWORK_BENCHMARK(BM_ZstdCodec);
EK_NETWORK_BENCHMARK(BM_EncodeNone);
EK_NETWORK_BENCHMARK(BM_EncodeLZ4);
EK_NETWORK_BENCHMARK(BM_EncodeZstd);

#if defined(EK_NET_TCP_SERVER_MODULE)

constexpr int CLIENTS = 4;
// Packets per batch: each batch connects the clients, sends and waits until every client has every byte.
constexpr int BATCH = 200;

// A loopback client that drains its socket until the other side closes.
class Drain {
public:
    explicit Drain(const uint16_t port) : descriptor(::socket(AF_INET, SOCK_STREAM, 0)) {
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(port);
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::connect(descriptor, reinterpret_cast<const sockaddr *>(&address), sizeof(address)) != 0) {
            throw std::runtime_error("no connection");
        }
        reader = std::thread([this] {
            std::vector<uint8_t> chunk(1 << 20);
            for (;;) {
                const ssize_t got = ::recv(descriptor, chunk.data(), chunk.size(), 0);
                if (got <= 0) {
                    break;
                }
                bytes += static_cast<size_t>(got);
            }
        });
    }

    ~Drain() {
        reader.join();
        ::close(descriptor);
    }

    std::atomic<size_t> bytes{0};

private:
    int descriptor;
    std::thread reader;
};

// A listening socket on a free loopback port.
int listener(uint16_t &port) {
    const int descriptor = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(descriptor, reinterpret_cast<const sockaddr *>(&address), sizeof(address));
    ::listen(descriptor, CLIENTS);
    socklen_t length = sizeof(address);
    ::getsockname(descriptor, reinterpret_cast<sockaddr *>(&address), &length);
    port = ntohs(address.sin_port);
    return descriptor;
}

// Baseline: one thread writes every packet's 8 header bytes and its packed bytes to each of four sockets in turn.
void BM_FanOutBlockingWriters(benchmark::State &state) {
    const auto &pool = ek::bench::packedEventPackets();
    for (auto _ : state) {
        state.PauseTiming();
        uint16_t port = 0;
        const int listening = listener(port);
        std::vector<std::unique_ptr<Drain>> clients;
        std::vector<int> sockets;
        for (int c = 0; c < CLIENTS; c++) {
            clients.push_back(std::make_unique<Drain>(port));
            sockets.push_back(::accept(listening, nullptr, nullptr));
        }
        state.ResumeTiming();

        for (int i = 0; i < BATCH; i++) {
            const std::vector<uint8_t> &packed = pool[static_cast<size_t>(i) % pool.size()];
            const ek::PacketHeader header(0, static_cast<int32_t>(packed.size()));
            for (const int socket : sockets) {
                ::send(socket, &header, sizeof(header), MSG_NOSIGNAL);
                for (size_t sent = 0; sent < packed.size();) {
                    sent += static_cast<size_t>(
                        std::max<ssize_t>(0, ::send(socket, packed.data() + sent, packed.size() - sent, MSG_NOSIGNAL)));
                }
            }
        }
        for (const int socket : sockets) {
            ::close(socket);
        }
        clients.clear();
        ::close(listening);
    }
}

// The module with four clients: each packet fed is encoded once and queued to all four; a batch ends when the module
// has stopped and every client has its whole stream.
void BM_FanOutModule(benchmark::State &state) {
    ek::test::ModuleHarness module("bench_net", EK_NET_TCP_SERVER_MODULE);
    const ek::Config::Node info = module.connectInput("output0");
    info.create<ek::Config::STRING>("source", "Bench", {0, 100}, ek::Config::READ_ONLY, "Origin.");
    module.node().put<ek::Config::INT>("maxDataBacklog", -1);
    const auto &pool = ek::bench::eventPackets();
    for (auto _ : state) {
        state.PauseTiming();
        if (!module.start()) {
            state.SkipWithError("the module does not start");
            return;
        }
        const auto port = static_cast<uint16_t>(module.node().get<ek::Config::INT>("portNumber"));
        std::vector<std::unique_ptr<Drain>> clients;
        for (int c = 0; c < CLIENTS; c++) {
            clients.push_back(std::make_unique<Drain>(port));
        }
        // Taken up in the module's cycles: probes until every client has its header.
        while (std::any_of(clients.begin(), clients.end(), [](const auto &client) { return client->bytes == 0; })) {
            module.feed("output0", ek::EventPacket{}, "EVTS");
            module.step();
        }
        std::vector<ek::EventPacket> batch;
        for (int i = 0; i < BATCH; i++) {
            batch.push_back(pool[static_cast<size_t>(i) % pool.size()]);
        }
        state.ResumeTiming();

        for (ek::EventPacket &packet : batch) {
            module.feed("output0", std::move(packet), "EVTS");
            module.step();
        }
        module.stop();
        clients.clear();
    }
}

BENCHMARK(BM_FanOutBlockingWriters)
    ->Unit(benchmark::kMillisecond)
    ->Repetitions(5)
    ->ComputeStatistics("min", ek::bench::minimum)
    ->DisplayAggregatesOnly(true);
BENCHMARK(BM_FanOutModule)
    ->Unit(benchmark::kMillisecond)
    ->Repetitions(5)
    ->ComputeStatistics("min", ek::bench::minimum)
    ->DisplayAggregatesOnly(true);

#endif

void printRatio(const std::map<std::string, double> &times, const std::string &path, const std::string &baseline,
                const double target) {
    const auto pathTime = times.find(path);
    const auto baselineTime = times.find(baseline);
    if (pathTime != times.end() && baselineTime != times.end()) {
        std::printf("  %-18s %5.2fx of %-26s (target >= %.1f)\n", path.c_str(), baselineTime->second / pathTime->second,
                    baseline.c_str(), target);
    }
}

void printRatios(const ek::bench::SummaryReporter &reporter) {
    const std::map<std::string, double> &times = reporter.nanoseconds;
    std::printf("\nStream encoder and module against their baselines (packets of %zu events):\n", EVENT_COUNT);
    printRatio(times, "BM_EncodeLZ4", "BM_LZ4Codec", 0.8);
    printRatio(times, "BM_EncodeZstd", "BM_ZstdCodec", 0.8);
    printRatio(times, "BM_EncodeNone", "BM_MemcpyPacked", 0.5);
    printRatio(times, "BM_FanOutModule", "BM_FanOutBlockingWriters", 0.5);
}

} // namespace

int main(int argc, char **argv) {
    return ek::bench::runBenchmarks(argc, argv, &printRatios);
}
