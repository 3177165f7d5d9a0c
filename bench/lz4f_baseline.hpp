#pragma once

// The playback benchmarks' baseline: LZ4F_decompress alone on stored packets, through one reused context into a
// reused buffer.

#include "random_event_recording.hpp"

#include "ek-processing/io/decompression.hpp"

#include <benchmark/benchmark.h>
#include <lz4frame.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

namespace ek::bench {

// Decompresses every packet into `output` (a vector of bytes, large enough for any one packet); the codec's error name
// on failure, null on success.
template <typename Bytes>
const char *lz4fDecompressEach(LZ4F_dctx *context, const std::vector<std::vector<uint8_t>> &packets, Bytes &output) {
    for (const std::vector<uint8_t> &packet : packets) {
        size_t consumed = 0;
        size_t hint = 1;
        size_t produced = 0;
        while (hint != 0 && consumed < packet.size()) {
            size_t written = output.size() - produced;
            size_t read = packet.size() - consumed;
            hint =
                LZ4F_decompress(context, output.data() + produced, &written, packet.data() + consumed, &read, nullptr);
            if (LZ4F_isError(hint)) {
                return LZ4F_getErrorName(hint);
            }
            consumed += read;
            produced += written;
        }
    }
    return nullptr;
}

// The baseline as a benchmark: every kept packet of the recording in each iteration, counted in its events and in the
// bytes they decompress to.
inline void lz4fBaseline(benchmark::State &state, const RandomEventRecording &recording) {
    const std::shared_ptr<LZ4F_dctx> context = lz4InitDecompressionContext();
    std::vector<uint8_t> output(8 << 20);
    for (auto _ : state) {
        if (const char *error = lz4fDecompressEach(context.get(), recording.packets, output); error != nullptr) {
            state.SkipWithError(error);
            return;
        }
        benchmark::DoNotOptimize(output.data());
    }
    state.SetBytesProcessed(state.iterations() * recording.decompressedBytes);
    state.SetItemsProcessed(state.iterations() * recording.events);
}

} // namespace ek::bench
