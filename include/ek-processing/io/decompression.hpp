#pragma once

// Decompression of AEDAT 4 packets and data tables read from files: `ek::DecompressionData` (the reader's codec
// context and byte buffers, reused for every packet) and the one-frame LZ4 and Zstandard decoders. Recordings come
// from outside, so every decoder takes a limit on the size it may produce: a few bytes of a hostile frame must not
// make it allocate gigabytes.

#include "ek-processing/io/byte_buffer.hpp"
#include "ek-processing/io/compression_type.hpp"

#include <flatbuffers/flatbuffers.h>
#include <lz4frame.h>
#include <zstd.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <new>
#include <stdexcept>
#include <string>
#include <vector>

namespace ek {

// The largest buffer FlatBuffers can address (its verifier refuses anything at or above the format's limit).
inline constexpr int64_t MAX_DECOMPRESSED_SIZE = static_cast<int64_t>(FLATBUFFERS_MAX_BUFFER_SIZE) - 1;

struct LZ4DecompressionContextDeleter {
    void operator()(LZ4F_dctx *context) const noexcept { LZ4F_freeDecompressionContext(context); }
};

struct ZstdDecompressionContextDeleter {
    void operator()(ZSTD_DCtx *context) const noexcept { ZSTD_freeDCtx(context); }
};

// Throws std::bad_alloc when the library cannot create a context.
inline std::shared_ptr<LZ4F_dctx> lz4InitDecompressionContext() {
    LZ4F_dctx *context = nullptr;
    if (LZ4F_isError(LZ4F_createDecompressionContext(&context, LZ4F_VERSION)) || context == nullptr) {
        throw std::bad_alloc();
    }
    return {context, LZ4DecompressionContextDeleter{}};
}

inline std::shared_ptr<ZSTD_DCtx> zstdInitDecompressionContext() {
    ZSTD_DCtx *context = ZSTD_createDCtx();
    if (context == nullptr) {
        throw std::bad_alloc();
    }
    return {context, ZstdDecompressionContextDeleter{}};
}

// Decompresses one LZ4 frame into `output` (its contents replaced), using the room it has already and growing it by
// at least 64 KiB, and by as much as it holds, at a time: a reused buffer takes a whole packet in one call. An AEDAT 4
// frame holds one size-prefixed buffer: once its first bytes are out, room is made for all that its prefix announces,
// as far as the frame's size could hold, so that a data table of millions of entries is not moved from one buffer to
// the next, twice as large, a dozen times (each time into memory the system has to provide anew). Throws
// std::runtime_error "LZ4 decompression error: ..." for a damaged or incomplete frame or one that would produce more
// than `maxSize` bytes; the caller must then reset the context before its next frame.
inline void decompressLZ4(const uint8_t *data, const size_t size, ByteBuffer &output, LZ4F_dctx *context,
                          const int64_t maxSize = MAX_DECOMPRESSED_SIZE) {
    constexpr size_t STEP = 64 * 1024;
    // LZ4 produces at most 255 bytes for one it reads.
    constexpr size_t MOST_PER_BYTE = 255;
    const auto limit = static_cast<size_t>(std::max<int64_t>(0, std::min(maxSize, MAX_DECOMPRESSED_SIZE)));

    size_t produced = 0;
    size_t consumed = 0;
    bool complete = false;
    while (consumed < size) {
        // Few calls: each one that ends inside the frame makes the library save the last 64 KiB it produced.
        const size_t spare = (output.capacity() > produced) ? output.capacity() - produced : 0;
        size_t announced = 0;
        if (produced >= sizeof(uint32_t)) {
            uint32_t prefix = 0;
            std::memcpy(&prefix, output.data(), sizeof(prefix));
            const size_t whole = size_t{prefix} + sizeof(prefix);
            if (whole > produced && whole / MOST_PER_BYTE <= size) {
                announced = whole - produced;
            }
        }
        const size_t wanted = (announced > 0) ? std::max(announced, spare) : std::max({STEP, spare, produced});
        const size_t room = std::min(wanted, limit - produced);
        if (room == 0) {
            throw std::runtime_error("LZ4 decompression error: decompressed size above the allowed maximum");
        }
        if (output.size() < produced + room) {
            resizeKeeping(output, produced, produced + room);
        }

        size_t written = room;
        size_t read = size - consumed;
        const size_t hint =
            LZ4F_decompress(context, output.data() + produced, &written, data + consumed, &read, nullptr);
        if (LZ4F_isError(hint)) {
            throw std::runtime_error(std::string("LZ4 decompression error: ") + LZ4F_getErrorName(hint));
        }
        produced += written;
        consumed += read;
        if (hint == 0) {
            complete = true;
            break;
        }
        if (written == 0 && read == 0) {
            break;
        }
    }

    // A frame cut short would leave the context waiting for its rest, to be mixed into the next packet's bytes.
    if (!complete) {
        throw std::runtime_error("LZ4 decompression error: incomplete frame");
    }
    output.resize(produced);
}

// Decompresses one Zstandard frame into `output`, sized once from the frame's recorded content size. Throws
// std::runtime_error "Zstd decompression error: ..." when the size is missing, above `maxSize`, or the frame damaged.
inline void decompressZstd(const uint8_t *data, const size_t size, ByteBuffer &output, ZSTD_DCtx *context,
                           const int64_t maxSize = MAX_DECOMPRESSED_SIZE) {
    const unsigned long long contentSize = ZSTD_getFrameContentSize(data, size);
    if (contentSize == ZSTD_CONTENTSIZE_UNKNOWN) {
        throw std::runtime_error("Zstd decompression error: unknown content size");
    }
    if (contentSize == ZSTD_CONTENTSIZE_ERROR) {
        throw std::runtime_error("Zstd decompression error: content size error");
    }
    if (contentSize > static_cast<unsigned long long>(std::max<int64_t>(0, std::min(maxSize, MAX_DECOMPRESSED_SIZE)))) {
        throw std::runtime_error("Zstd decompression error: content size above the allowed maximum");
    }

    resizeKeeping(output, 0, static_cast<size_t>(contentSize));
    const size_t result = ZSTD_decompressDCtx(context, output.data(), output.size(), data, size);
    if (ZSTD_isError(result)) {
        throw std::runtime_error(std::string("Zstd decompression error: ") + ZSTD_getErrorName(result));
    }
    output.resize(result);
}

// A reader's decompression state: the context of the file's codec and the two byte buffers, reused for every packet.
struct DecompressionData {
    // True when the LZ4 context is the one to use (LZ4, LZ4_HIGH); false for ZSTD, ZSTD_HIGH and NONE.
    bool isLZ4{false};
    std::shared_ptr<LZ4F_dctx> lz4Context;
    std::shared_ptr<ZSTD_DCtx> zstdContext;
    // The current packet's bytes as stored in the file.
    ByteBuffer readBuffer;
    // Output of the last decompression.
    ByteBuffer decompressedBuffer;

    DecompressionData() = default;

    // The context for the compression; none for NONE. Throws std::bad_alloc.
    explicit DecompressionData(const CompressionType compression) {
        if (compression == CompressionType::LZ4 || compression == CompressionType::LZ4_HIGH) {
            isLZ4 = true;
            lz4Context = lz4InitDecompressionContext();
        } else if (compression == CompressionType::ZSTD || compression == CompressionType::ZSTD_HIGH) {
            zstdContext = zstdInitDecompressionContext();
        }
    }

    // Turns readBuffer into decompressedBuffer: decompressed with the context, or moved over for an uncompressed
    // file. On failure the context is reset for the next packet and the error rethrown.
    void decompress(const int64_t maxSize) {
        if (!isLZ4 && !zstdContext) {
            decompressedBuffer.swap(readBuffer);
            return;
        }
        decompress(readBuffer.data(), readBuffer.size(), decompressedBuffer, maxSize);
    }

    // Turns the `size` stored bytes at `data` into `output`: decompressed with the context, or copied for an
    // uncompressed file. On failure the context is reset for the next packet and the error rethrown.
    void decompress(const uint8_t *data, const size_t size, ByteBuffer &output, const int64_t maxSize) {
        try {
            if (isLZ4) {
                decompressLZ4(data, size, output, lz4Context.get(), maxSize);
            } else if (zstdContext) {
                decompressZstd(data, size, output, zstdContext.get(), maxSize);
            } else {
                resizeKeeping(output, 0, size);
                if (size > 0) {
                    std::memcpy(output.data(), data, size);
                }
            }
        } catch (const std::runtime_error &) {
            resetContext();
            throw;
        }
    }

    void resetContext() noexcept {
        if (lz4Context) {
            LZ4F_resetDecompressionContext(lz4Context.get());
        }
        if (zstdContext) {
            ZSTD_DCtx_reset(zstdContext.get(), ZSTD_reset_session_only);
        }
    }
};

} // namespace ek
