// Recording a stream of events into an AEDAT 4 file: packing, compressing and writing packets of 10 000 random
// 640 x 480 events on one thread, against the codec alone (LZ4_compress_default, ZSTD_compress) on the same packed
// buffers in the same run. The whole path should reach 0.7x of the codec's own throughput for LZ4 and ZSTD, and
// 30 M events/s without compression; the ratios are printed after the runs.

#include "summary_reporter.hpp"

#include "ek-types/type_functions.hpp"
#include "type_system.hpp"

#include "ek-processing/data/event.hpp"
#include "ek-processing/io/output_encoder.hpp"
#include "ek-processing/io/recording_file.hpp"

#include "ek-sdk/config.hpp"
#include "ek-sdk/config_option.hpp"
#include "ek-sdk/logger.hpp"
#include "ek-sdk/runtime_config.hpp"
#include "ek-sdk/sdk_init.hpp"

#include <benchmark/benchmark.h>
#include <lz4.h>
#include <zstd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <vector>

namespace {

constexpr size_t EVENT_COUNT = 10'000;
// Distinct packets cycled through, so that neither the codec nor the caches see the same bytes every time.
constexpr size_t PACKET_POOL = 16;
// A file is replaced once it grows past this, so a long run does not fill the disk.
constexpr int64_t FILE_ROTATION = 256LL << 20;

const std::vector<ek::EventPacket> &packets() {
    static const std::vector<ek::EventPacket> pool = [] {
        std::mt19937_64 random(1);
        std::vector<ek::EventPacket> made(PACKET_POOL);
        int64_t timestamp = 1'700'000'000'000'000;
        for (ek::EventPacket &packet : made) {
            packet.elements.resize(EVENT_COUNT);
            for (ek::Event &event : packet.elements) {
                timestamp += static_cast<int64_t>(random() % 20);
                event = ek::Event{timestamp, static_cast<int16_t>(random() % 640), static_cast<int16_t>(random() % 480),
                                  (random() & 1) != 0};
            }
        }
        return made;
    }();
    return pool;
}

// The size-prefixed buffers a recorder compresses: the codec baselines' input.
const std::vector<std::vector<uint8_t>> &packedPackets() {
    static const std::vector<std::vector<uint8_t>> pool = [] {
        std::vector<std::vector<uint8_t>> made;
        for (const ek::EventPacket &packet : packets()) {
            flatbuffers::FlatBufferBuilder builder;
            builder.FinishSizePrefixed(flatbuffers::Offset<void>(ek::Types::Packer<ek::EventPacket>(&builder, &packet)),
                                       "EVTS");
            made.emplace_back(builder.GetBufferPointer(), builder.GetBufferPointer() + builder.GetSize());
        }
        return made;
    }();
    return pool;
}

// The system type's record as the runtime's type system publishes it, from a scratch tree.
const ekType &eventType() {
    static ek::Types::TypeSystem types(ekConfigTreeNew());
    static const ekType type = types.getTypeInfo("EVTS", nullptr);
    return type;
}

void setCounters(benchmark::State &state) {
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * EVENT_COUNT));
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * EVENT_COUNT * sizeof(ek::Event)));
}

void BM_LZ4Codec(benchmark::State &state) {
    const auto &pool = packedPackets();
    std::vector<char> output(static_cast<size_t>(LZ4_compressBound(static_cast<int>(pool[0].size()))) + 1024);
    size_t next = 0;
    for (auto _ : state) {
        const std::vector<uint8_t> &input = pool[next++ % pool.size()];
        const int size = LZ4_compress_default(reinterpret_cast<const char *>(input.data()), output.data(),
                                              static_cast<int>(input.size()), static_cast<int>(output.size()));
        benchmark::DoNotOptimize(size);
    }
    setCounters(state);
}

void BM_ZstdCodec(benchmark::State &state) {
    const auto &pool = packedPackets();
    std::vector<uint8_t> output(ZSTD_compressBound(pool[0].size()) + 1024);
    size_t next = 0;
    for (auto _ : state) {
        const std::vector<uint8_t> &input = pool[next++ % pool.size()];
        const size_t size =
            ZSTD_compress(output.data(), output.size(), input.data(), input.size(), ek::zstdCompressionLevel);
        benchmark::DoNotOptimize(size);
    }
    setCounters(state);
}

// What the file output module does with each packet: encode (pack, compress, header), append to the file, count
// and index it, publish the statistics.
void recordPackets(benchmark::State &state, const ek::CompressionType compression) {
    const std::filesystem::path directory = std::filesystem::temp_directory_path();
    const ek::Config::Node node = ek::Config::GLOBAL.getNode("/bench/recording/");
    ek::RuntimeConfig config(node);
    for (const char *key :
         {"writtenPacketsNumber", "writtenPacketsElements", "writtenPacketsSize", "writtenDataSize"}) {
        config.add(key, ek::ConfigOption::statisticOption("Counter."));
    }
    ek::Logger log;
    ek::OutputEncoder encoder(config, log);
    encoder.setCompressionType(compression);
    encoder.keepDataTable = true;

    std::optional<ek::RecordingFile> file;
    auto openFile = [&] {
        if (file) {
            const std::string path = file->getPath();
            file.reset();
            std::filesystem::remove(path);
        }
        file.emplace(ek::RecordingFile::create(directory, "ek-recording-bench"));
        file->writeStart(compression, "<ek version=\"2.0\"/>");
        encoder.dataTable.clear();
    };
    openFile();

    const auto &pool = packets();
    size_t next = 0;
    for (auto _ : state) {
        ek::EventPacket &packet = const_cast<ek::EventPacket &>(pool[next++ % pool.size()]);
        const ekTypedObject object{eventType().id, sizeof(packet), &packet};
        const auto data = encoder.processPacket(eventType(), object, 0, file->getSize());
        if (!file->appendPacket(data->header, data->getData())) {
            state.SkipWithError(file->getError().c_str());
            break;
        }
        encoder.packetWritten(*data);

        if (file->getSize() > FILE_ROTATION) {
            state.PauseTiming();
            openFile();
            state.ResumeTiming();
        }
    }

    const std::string path = file->getPath();
    file.reset();
    std::filesystem::remove(path);
    node.removeNode();
    setCounters(state);
}

void BM_RecordNone(benchmark::State &state) {
    recordPackets(state, ek::CompressionType::NONE);
}

void BM_RecordLZ4(benchmark::State &state) {
    recordPackets(state, ek::CompressionType::LZ4);
}

void BM_RecordLZ4High(benchmark::State &state) {
    recordPackets(state, ek::CompressionType::LZ4_HIGH);
}

void BM_RecordZstd(benchmark::State &state) {
    recordPackets(state, ek::CompressionType::ZSTD);
}

void BM_RecordZstdHigh(benchmark::State &state) {
    recordPackets(state, ek::CompressionType::ZSTD_HIGH);
}

#define EK_RECORDING_BENCHMARK(function)                                                                               \
    BENCHMARK(function)->Repetitions(5)->ComputeStatistics("min", ek::bench::minimum)->DisplayAggregatesOnly(true)

EK_RECORDING_BENCHMARK(BM_LZ4Codec);
EK_RECORDING_BENCHMARK(BM_ZstdCodec);
EK_RECORDING_BENCHMARK(BM_RecordNone);
EK_RECORDING_BENCHMARK(BM_RecordLZ4);
EK_RECORDING_BENCHMARK(BM_RecordZstd);
EK_RECORDING_BENCHMARK(BM_RecordLZ4High);
// Far from real time at the library's top level: measured once, for the record.
BENCHMARK(BM_RecordZstdHigh)->Iterations(20);

double mevents(const double nanosecondsPerPacket) {
    return static_cast<double>(EVENT_COUNT) / nanosecondsPerPacket * 1e3;
}

void printRatio(const std::map<std::string, double> &times, const std::string &path, const std::string &codec) {
    const auto pathTime = times.find(path);
    const auto codecTime = times.find(codec);
    if (pathTime != times.end() && codecTime != times.end()) {
        std::printf("  %-16s %5.2fx of %s\n", path.c_str(), codecTime->second / pathTime->second, codec.c_str());
    }
}

void printRatios(const ek::bench::SummaryReporter &reporter) {
    const std::map<std::string, double> &times = reporter.nanoseconds;
    std::printf("\nEvents per second (packets of %zu events):\n", EVENT_COUNT);
    for (const auto &[name, time] : times) {
        std::printf("  %-20s %8.1f Mevents/s\n", name.c_str(), mevents(time));
    }
    std::printf("\nWhole path against the codec alone on the same packed bytes (target >= 0.7):\n");
    printRatio(times, "BM_RecordLZ4", "BM_LZ4Codec");
    printRatio(times, "BM_RecordZstd", "BM_ZstdCodec");
    const auto none = times.find("BM_RecordNone");
    if (none != times.end()) {
        std::printf("\nUncompressed recording (target >= 30 Mevents/s): %.1f Mevents/s\n", mevents(none->second));
    }
}

} // namespace

int main(int argc, char **argv) {
    // The runtime's log drops what its level hides; without it every packet's DEBUG line would reach stderr.
    ek::SDKLibFunctionPointers callbacks;
    callbacks.log = [](const ek::logLevel level, std::string_view message) {
        if (level <= ek::logLevel::INFO) {
            std::fprintf(stderr, "%.*s\n", static_cast<int>(message.size()), message.data());
        }
    };
    ek::SDKLibInit(&callbacks);

    return ek::bench::runBenchmarks(argc, argv, &printRatios);
}
