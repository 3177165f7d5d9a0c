#pragma once

// `ek::io::Writer`: the encoder of an AEDAT 4 network stream. It makes the stream header each client receives first
// and one record per packet (packed with the type's FlatBuffers pack function, finished with its size prefix and
// identifier, compressed whole), hands each finished buffer to a callback and counts what it made. It does no I/O:
// every buffer is made once and shared, read-only, by whoever sends it. Not thread-safe; one owner thread.

#include "ek-processing/io/compression_type.hpp"
#include "ek-processing/io/io_header.hpp"
#include "ek-processing/io/output_data.hpp"
#include "ek-processing/io/packet_header.hpp"

#include "ek-sdk/module.h"

#include <flatbuffers/flatbuffers.h>
#include <lz4frame.h>
#include <zstd.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <new>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>

namespace ek::io {

namespace support {

// One stream header or encoded packet. A packet's bytes stay in the builder when uncompressed; its packet header is
// sent ahead of them.
using IODataBuffer = OutputData;

// Where the Writer counts: running totals since its creation, never reset.
class IOStatistics {
public:
    virtual ~IOStatistics() = default;

    // After a stream header, whose bytes are now in `dataSize`.
    virtual void headerCounted(const IODataBuffer &header) = 0;
    // After a packet, now in all four counters.
    virtual void publish(const IODataBuffer &packet) = 0;

    uint64_t packetsNumber{0};
    uint64_t packetsElements{0};
    // Size-prefixed FlatBuffers bytes before compression.
    uint64_t packetsSize{0};
    // Every header's bytes, and per packet its data and its 8-byte packet header.
    uint64_t dataSize{0};
};

} // namespace support

namespace compression {

// Compresses a packet buffer whose bytes still lie in its finished builder, once; throws std::runtime_error when the
// codec fails.
class CompressionSupport {
public:
    explicit CompressionSupport(const CompressionType type) noexcept : type(type) {}
    virtual ~CompressionSupport() = default;

    CompressionSupport(const CompressionSupport &) = delete;
    CompressionSupport &operator=(const CompressionSupport &) = delete;

    virtual void compress(support::IODataBuffer &buffer) = 0;

    // The code the stream header announces.
    const CompressionType type;
};

class NoneCompressionSupport final : public CompressionSupport {
public:
    NoneCompressionSupport() noexcept : CompressionSupport(CompressionType::NONE) {}

    void compress(support::IODataBuffer &) override {}
};

// One LZ4 frame per packet, fed 64 KiB at a time. Announced as LZ4 whatever the level: a reader decodes every
// level alike.
class Lz4CompressionSupport final : public CompressionSupport {
public:
    static constexpr size_t CHUNK_SIZE = 65536;

    // Throws std::bad_alloc when the library cannot create a context.
    explicit Lz4CompressionSupport(const LZ4F_preferences_t &preferences)
        : CompressionSupport(CompressionType::LZ4), context(createContext()), preferences(preferences),
          chunkBound(LZ4F_compressBound(CHUNK_SIZE, &this->preferences)),
          endBound(LZ4F_compressBound(0, &this->preferences)) {}

    // Independent 64 KB blocks, so that each block decodes alone; no checksums, no content size; fast mode at
    // level 0.
    static LZ4F_preferences_t streamPreferences(const int level) noexcept {
        LZ4F_preferences_t streamed{};
        streamed.frameInfo.blockMode = LZ4F_blockIndependent;
        streamed.compressionLevel = level;
        return streamed;
    }

    void compress(support::IODataBuffer &data) override {
        compressFrame(data.getData(), data.buffer);
        data.inBuilder = false;
    }

    // `source` as one frame into `output` (its contents replaced); `source` must not lie in `output`.
    void compressFrame(const std::span<const uint8_t> source, ByteBuffer &output) {
        output.resize(LZ4F_HEADER_SIZE_MAX);
        size_t written = check(LZ4F_compressBegin(context.get(), output.data(), output.size(), &preferences));

        for (size_t offset = 0; offset < source.size();) {
            const size_t chunk = std::min(CHUNK_SIZE, source.size() - offset);
            const size_t room = (chunk == CHUNK_SIZE) ? chunkBound : LZ4F_compressBound(chunk, &preferences);
            output.resize(written + room);
            written += check(LZ4F_compressUpdate(context.get(), output.data() + written, room, source.data() + offset,
                                                 chunk, nullptr));
            offset += chunk;
        }

        output.resize(written + endBound);
        written += check(LZ4F_compressEnd(context.get(), output.data() + written, endBound, nullptr));
        output.resize(written);
    }

private:
    struct ContextDeleter {
        void operator()(LZ4F_cctx *context) const noexcept { LZ4F_freeCompressionContext(context); }
    };

    static LZ4F_cctx *createContext() {
        LZ4F_cctx *made = nullptr;
        if (LZ4F_isError(LZ4F_createCompressionContext(&made, LZ4F_VERSION)) || made == nullptr) {
            throw std::bad_alloc();
        }
        return made;
    }

    static size_t check(const size_t result) {
        if (LZ4F_isError(result)) {
            throw std::runtime_error(std::string("LZ4 compression error: ") + LZ4F_getErrorName(result));
        }
        return result;
    }

    std::unique_ptr<LZ4F_cctx, ContextDeleter> context;
    const LZ4F_preferences_t preferences;
    const size_t chunkBound;
    const size_t endBound;
};

// One Zstandard frame per packet, made by the library's one-shot call.
class ZstdCompressionSupport final : public CompressionSupport {
public:
    // ZSTD or ZSTD_HIGH. Throws std::bad_alloc when the library cannot create a context.
    explicit ZstdCompressionSupport(const CompressionType type)
        : CompressionSupport(type), context(ZSTD_createCCtx()), level(zstdCompressionLevelOf(type)) {
        if (!context) {
            throw std::bad_alloc();
        }
    }

    void compress(support::IODataBuffer &data) override {
        const std::span<const uint8_t> source = data.getData();
        ByteBuffer &output = data.buffer;
        output.resize(ZSTD_compressBound(source.size()));
        const size_t result =
            ZSTD_compressCCtx(context.get(), output.data(), output.size(), source.data(), source.size(), level);
        if (ZSTD_isError(result)) {
            throw std::runtime_error(std::string("Zstd compression error: ") + ZSTD_getErrorName(result));
        }
        output.resize(result);
        data.inBuilder = false;
    }

private:
    struct ContextDeleter {
        void operator()(ZSTD_CCtx *context) const noexcept { ZSTD_freeCCtx(context); }
    };

    std::unique_ptr<ZSTD_CCtx, ContextDeleter> context;
    const int level;
};

// The compressor of a stream compressed as `type`: LZ4 and LZ4_HIGH with their stream preferences.
inline std::unique_ptr<CompressionSupport> makeCompressionSupport(const CompressionType type) {
    switch (type) {
    case CompressionType::LZ4:
        return std::make_unique<Lz4CompressionSupport>(Lz4CompressionSupport::streamPreferences(0));
    case CompressionType::LZ4_HIGH:
        return std::make_unique<Lz4CompressionSupport>(Lz4CompressionSupport::streamPreferences(9));
    case CompressionType::ZSTD:
    case CompressionType::ZSTD_HIGH:
        return std::make_unique<ZstdCompressionSupport>(type);
    case CompressionType::NONE:
        break;
    }
    return std::make_unique<NoneCompressionSupport>();
}

} // namespace compression

class Writer {
public:
    using Handler = std::function<void(const std::shared_ptr<const support::IODataBuffer> &)>;

    // `statistics` may be null: nothing is counted then.
    Writer(std::unique_ptr<compression::CompressionSupport> compressionSupport,
           std::unique_ptr<support::IOStatistics> statistics)
        : statistics(std::move(statistics)), compressionSupport(std::move(compressionSupport)) {}

    Writer(const CompressionType type, std::unique_ptr<support::IOStatistics> statistics)
        : Writer(compression::makeCompressionSupport(type), std::move(statistics)) {}

    CompressionType compressionType() const noexcept { return compressionSupport->type; }

    // One stream header (never compressed) describing the stream with `description`, which may be empty.
    void writeHeader(const std::string_view description, const Handler &handler) {
        const auto header = std::make_shared<support::IODataBuffer>();
        packStreamIOHeader(header->builder, compressionSupport->type, description);
        handler(header);

        if (statistics) {
            statistics->dataSize += header->builder.GetSize();
            statistics->headerCounted(*header);
        }
    }

    // One packet of `type` (its pack function and element extractor); `object` is only read. A pack function or
    // codec that throws ends the call with nothing handed on and nothing counted.
    void writePacket(const ekType &type, const void *object, const Handler &handler) {
        if (type.pack == nullptr || type.identifier == nullptr ||
            std::string_view(type.identifier).size() != flatbuffers::kFileIdentifierLength) {
            throw std::invalid_argument("Type without a packed form cannot be streamed.");
        }

        const auto data = std::make_shared<support::IODataBuffer>();
        if (type.timeElementExtractor != nullptr) {
            const ekTypeTimeElementExtractor elements = type.timeElementExtractor(object);
            data->numElements = elements.numElements;
            data->timestampStart = elements.startTimestamp;
            data->timestampEnd = elements.endTimestamp;
        }

        const uint32_t root = type.pack(&data->builder, object);
        data->builder.FinishSizePrefixed(flatbuffers::Offset<void>(root), type.identifier);
        data->packedSize = static_cast<int64_t>(data->builder.GetSize());

        compressionSupport->compress(*data);

        // The packet header's size field is signed 32-bit; incompressible data near FlatBuffers' 2 GiB limit can
        // grow past it.
        const size_t size = data->getData().size();
        if (size > static_cast<size_t>(std::numeric_limits<int32_t>::max())) {
            throw std::length_error("Packet too large for a stream record.");
        }
        data->header = PacketHeader(0, static_cast<int32_t>(size));

        handler(data);

        if (statistics) {
            statistics->packetsNumber += 1;
            statistics->packetsElements += static_cast<uint64_t>(std::max<int64_t>(0, data->numElements));
            statistics->packetsSize += static_cast<uint64_t>(data->packedSize);
            statistics->dataSize += sizeof(PacketHeader) + size;
            statistics->publish(*data);
        }
    }

private:
    std::unique_ptr<support::IOStatistics> statistics;
    std::unique_ptr<compression::CompressionSupport> compressionSupport;
};

} // namespace ek::io

namespace ek {

// A second owner of `pointer`'s object whose last release calls `extraDeleter` with the object's address first and
// then lets go of `pointer`. An empty pointer stays empty (the function is never called); an empty function gives
// `pointer` back.
template <typename T>
std::shared_ptr<T> shared_ptr_wrap_extra_deleter(std::shared_ptr<T> pointer, std::function<void(T *)> extraDeleter) {
    if (!pointer) {
        return {};
    }
    if (!extraDeleter) {
        return pointer;
    }

    T *const object = pointer.get();
    // Should the control block not be made, the constructor runs this deleter itself before it rethrows.
    return std::shared_ptr<T>(object,
                              [held = std::move(pointer), extra = std::move(extraDeleter)](T *released) mutable {
                                  extra(released);
                                  held.reset();
                              });
}

} // namespace ek
