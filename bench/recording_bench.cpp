// Recording a stream of events into an AEDAT 4 file: packing, compressing and writing packets of 10 000 random
// 640 x 480 events on one thread, against the codec alone on the same packed buffers in the same run: LZ4F with the
// format's framing (64 kB linked blocks) and ZSTD, each through a reused context as the recorder uses them. The whole
// path should reach 0.7x of the codec's own throughput for LZ4 and ZSTD, and 30 M events/s without compression; the
// ratios are printed after the runs.

#include "event_packet_pool.hpp"
#include "summary_reporter.hpp"

#include "ek-types/type_functions.hpp"
#include "type_system.hpp"

#include "ek-processing/data/event.hpp"
#include "ek-processing/io/compression_type.hpp"
#include "ek-processing/io/output_encoder.hpp"
#include "ek-processing/io/recording_file.hpp"

#include "ek-sdk/config.hpp"
#include "ek-sdk/config_option.hpp"
#include "ek-sdk/logger.hpp"
#include "ek-sdk/runtime_config.hpp"
#include "ek-sdk/sdk_init.hpp"

#include <benchmark/benchmark.h>
#include <lz4frame.h>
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

using ek::bench::EVENT_COUNT;
using ek::bench::eventType;

// A file is replaced once it grows past this, so a long run does not fill the disk.
constexpr int64_t FILE_ROTATION = 256LL << 20;

void setCounters(benchmark::State &state) {
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * EVENT_COUNT));
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * EVENT_COUNT * sizeof(ek::Event)));
}

// The framed codec the format requires (LZ4F, 64 kB linked blocks, the recorder's preferences) through one reused
// context, as the recorder compresses.
void BM_LZ4Codec(benchmark::State &state) {
    const auto &pool = ek::bench::packedEventPackets();
    LZ4F_cctx *made = nullptr;
    if (LZ4F_isError(LZ4F_createCompressionContext(&made, LZ4F_VERSION))) {
        state.SkipWithError("no LZ4F context");
        return;
    }
    const std::unique_ptr<LZ4F_cctx, LZ4F_errorCode_t (*)(LZ4F_cctx *)> context(made, &LZ4F_freeCompressionContext);
    const LZ4F_preferences_t &preferences = ek::lz4CompressionPreferences;
    std::vector<uint8_t> output(LZ4F_HEADER_SIZE_MAX + LZ4F_compressBound(pool[0].size(), &preferences));
    size_t next = 0;
    for (auto _ : state) {
        const std::vector<uint8_t> &input = pool[next++ % pool.size()];
        size_t position = LZ4F_compressBegin(context.get(), output.data(), output.size(), &preferences);
        position += LZ4F_compressUpdate(context.get(), output.data() + position, output.size() - position, input.data(),
                                        input.size(), nullptr);
        position += LZ4F_compressEnd(context.get(), output.data() + position, output.size() - position, nullptr);
        benchmark::DoNotOptimize(position);
    }
    setCounters(state);
}

// ZSTD at the recorder's level through one reused context, as the recorder compresses.
void BM_ZstdCodec(benchmark::State &state) {
    const auto &pool = ek::bench::packedEventPackets();
    const std::unique_ptr<ZSTD_CCtx, size_t (*)(ZSTD_CCtx *)> context(ZSTD_createCCtx(), &ZSTD_freeCCtx);
    std::vector<uint8_t> output(ZSTD_compressBound(pool[0].size()) + 1024);
    size_t next = 0;
    for (auto _ : state) {
        const std::vector<uint8_t> &input = pool[next++ % pool.size()];
        const size_t size = ZSTD_compressCCtx(context.get(), output.data(), output.size(), input.data(), input.size(),
                                              ek::zstdCompressionLevel);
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

    const auto &pool = ek::bench::eventPackets();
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
