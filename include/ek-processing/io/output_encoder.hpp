#pragma once

// `ek::OutputEncoder`: turns the packets a recording module receives into AEDAT 4 packet data (packed with the
// type's FlatBuffers pack function, compressed, with its packet header), keeps the module's write statistics and
// the data-table entries, and describes each recorded stream in the module's `outInfo/` node. One encoder belongs
// to one module instance and is used on that module's thread only.

#include "ek-processing/io/compression_type.hpp"
#include "ek-processing/io/file_data_table.hpp"
#include "ek-processing/io/output_data.hpp"

#include "ek-sdk/config.hpp"
#include "ek-sdk/logger.hpp"
#include "ek-sdk/module.h"
#include "ek-sdk/runtime_config.hpp"

#include <flatbuffers/flatbuffers.h>
#include <lz4frame.h>
#include <zstd.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <new>
#include <string>
#include <utility>
#include <vector>

namespace ek {

class OutputEncoder {
public:
    OutputEncoder(RuntimeConfig &config, Logger &log) : config(config), log(log) {}

    OutputEncoder(const OutputEncoder &) = delete;
    OutputEncoder &operator=(const OutputEncoder &) = delete;

    // Selects the compression and prepares its codec context; a context of the other codec is kept for a later
    // switch. Throws std::bad_alloc when the library cannot create a context.
    void setCompressionType(const CompressionType type) {
        compressionType = type;

        if (type == CompressionType::LZ4 || type == CompressionType::LZ4_HIGH) {
            if (!lz4Context) {
                LZ4F_cctx *context = nullptr;
                if (LZ4F_isError(LZ4F_createCompressionContext(&context, LZ4F_VERSION)) || context == nullptr) {
                    throw std::bad_alloc();
                }
                lz4Context.reset(context);
            }
            lz4Preferences =
                (type == CompressionType::LZ4_HIGH) ? &lz4HighCompressionPreferences : &lz4CompressionPreferences;
        } else if (type == CompressionType::ZSTD || type == CompressionType::ZSTD_HIGH) {
            if (!zstdContext) {
                zstdContext.reset(ZSTD_createCCtx());
                if (!zstdContext) {
                    throw std::bad_alloc();
                }
            }
            zstdLevel = zstdCompressionLevelOf(type);
        }
    }

    CompressionType getCompressionType() const noexcept { return compressionType; }

    // Encodes a packet received on an input; `position` is the offset at which its 8-byte header will be written.
    // Nothing is counted until packetWritten(). Null (after an ERROR log line) for a type that cannot be packed.
    std::shared_ptr<OutputData> processPacket(const ekTypedObject &packet, const int32_t streamId,
                                              const int64_t position) {
        return processPacket(ekTypeSystemGetInfoByID(packet.typeId), packet, streamId, position);
    }

    // The same with the packet's type record already at hand.
    std::shared_ptr<OutputData> processPacket(const ekType &type, const ekTypedObject &packet, const int32_t streamId,
                                              const int64_t position) {
        if (type.pack == nullptr) {
            log.error.format("Packet of type '{:s}' cannot be recorded: its type has no pack function.",
                             (type.identifier != nullptr) ? type.identifier : "NULL");
            return nullptr;
        }
        if (packet.object == nullptr) {
            log.error.format("Packet without data on stream {:d} cannot be recorded.", streamId);
            return nullptr;
        }

        std::shared_ptr<OutputData> data = freshOutputData();

        const uint32_t root = type.pack(&data->builder, packet.object);
        const bool hasIdentifier =
            (type.identifier != nullptr) && (std::strlen(type.identifier) == flatbuffers::kFileIdentifierLength);
        data->builder.FinishSizePrefixed(flatbuffers::Offset<void>(root), hasIdentifier ? type.identifier : nullptr);
        data->packedSize = static_cast<int64_t>(data->builder.GetSize());

        compressData(*data);

        // Incompressible data near FlatBuffers' 2 GiB limit grows past what the header's size field can hold.
        const size_t size = data->getData().size();
        if (size > static_cast<size_t>(std::numeric_limits<int32_t>::max())) {
            log.error.format("Packet of {:d} bytes on stream {:d} is too large to be recorded.", size, streamId);
            return nullptr;
        }
        data->header = PacketHeader(streamId, static_cast<int32_t>(size));
        data->dataOffset = position + static_cast<int64_t>(sizeof(PacketHeader));

        if (type.timeElementExtractor != nullptr) {
            // The first and the last element's timestamps, as a table rebuilt from the packets has them. System
            // packets are recorded in time order (recorded_parts.hpp); a packet of a module's own type whose time
            // goes back keeps its start after its end, which tells a player to play it whole rather than search it.
            const ekTypeTimeElementExtractor elements = type.timeElementExtractor(packet.object);
            data->numElements = elements.numElements;
            data->timestampStart = elements.startTimestamp;
            data->timestampEnd = elements.endTimestamp;
        }

        return data;
    }

    // Compresses data whose bytes are still in its finished builder, in place. A codec error is logged and leaves
    // the data empty: the packet is then stored with size 0 rather than lost with the rest of the recording.
    void compressData(OutputData &data) {
        if (compressionType == CompressionType::NONE || !data.inBuilder) {
            return;
        }

        const uint8_t *input = data.builder.GetBufferPointer();
        const size_t inputSize = data.builder.GetSize();
        ByteBuffer &output = data.buffer;
        data.inBuilder = false;

        if (compressionType == CompressionType::LZ4 || compressionType == CompressionType::LZ4_HIGH) {
            compressLZ4(input, inputSize, output);
        } else if (compressionType == CompressionType::ZSTD || compressionType == CompressionType::ZSTD_HIGH) {
            compressZstd(input, inputSize, output);
        } else {
            // A value read from elsewhere that names no codec: keep the bytes as they are.
            output.assign(input, input + inputSize);
        }
    }

    // Counts a packet whose header and data are now in the file (or on the wire) in full, and records its
    // data-table entry.
    void packetWritten(const OutputData &data) {
        writtenPacketsNumber++;
        writtenPacketsSize += data.packedSize;
        writtenDataSize += static_cast<int64_t>(sizeof(PacketHeader)) + data.header.Size();
        if (data.numElements > 0) {
            writtenPacketsElements += data.numElements;
        }

        if (keepDataTable) {
            dataTable.push_back(
                {data.dataOffset, data.header, data.numElements, data.timestampStart, data.timestampEnd});
            log.debug.format("Written packet at offset {:d} - StreamID {:d}, Size {:d}, NumElements {:d}, "
                             "TimestampStart {:d}, TimestampEnd {:d}.",
                             data.dataOffset, data.header.StreamID(), data.header.Size(), data.numElements,
                             data.timestampStart, data.timestampEnd);
        }

        updateStatistics(false);
    }

    // Counts bytes written besides packets (version line, header, data table).
    void bytesWritten(const int64_t bytes) noexcept { writtenDataSize += bytes; }

    // Publishes the counters; unforced updates go out at the statistic options' rate.
    void updateStatistics(const bool force) {
        config.set<Config::LONG>("writtenDataSize", writtenDataSize, force);
        config.set<Config::LONG>("writtenPacketsNumber", writtenPacketsNumber, force);
        config.set<Config::LONG>("writtenPacketsElements", writtenPacketsElements, force);
        config.set<Config::LONG>("writtenPacketsSize", writtenPacketsSize, force);
    }

    // The options of a module that writes through an encoder, in the order such modules declare them first: the
    // compression (a choice of the compression names), the timeout and the four statistics updateStatistics()
    // publishes.
    static void addOptions(RuntimeConfig &moduleConfig, const std::string &defaultCompression) {
        std::vector<std::string> compressions;
        for (const char *const *name = EnumNamesCompressionType(); *name != nullptr; name++) {
            compressions.emplace_back(*name);
        }
        ConfigOption compression =
            ConfigOption::listOption("Type of data compression to apply.", defaultCompression, compressions, false);
        compression.setFallbackChoice(EnumNameCompressionType(CompressionType::NONE));
        moduleConfig.add("compression", std::move(compression));
        moduleConfig.add("timeout", ConfigOption::longOption(
                                        "Recording timeout (in ms), stops recording when timer expires. 0 to disable.",
                                        0, 0, std::numeric_limits<int64_t>::max()));
        moduleConfig.add("writtenPacketsNumber", ConfigOption::statisticOption("Number of packets sent."));
        moduleConfig.add("writtenPacketsElements",
                         ConfigOption::statisticOption("Number of elements in packets sent."));
        moduleConfig.add("writtenPacketsSize", ConfigOption::statisticOption("Size in bytes of packets sent."));
        moduleConfig.add("writtenDataSize",
                         ConfigOption::statisticOption("Size in bytes of data written to disk/network."));
    }

    // The compression the module's `compression` option stands for (RuntimeConfig::choice): a name in another
    // letter case is that compression and a text that names none is NONE, each with one warning that says so.
    static CompressionType compressionOption(const RuntimeConfig &moduleConfig) {
        return parseCompressionTypeFromString(moduleConfig.choice("compression"));
    }

    // Fills one stream node of `outInfo/` from the information node of the output being recorded: the output's
    // attributes (type identifier and description among them), its information attributes under `info/`, and the
    // stream's origin and the name of the compression its packets are written with (never the option's text, which
    // may name none or differ in case from what a reader of the description compares). Throws std::out_of_range
    // "Node is root and has no parent." when the information node does not sit in a module's output
    // (`<module>/outputs/<output>/info/`).
    static void makeOutputNode(const Config::Node sourceInfoNode, const Config::Node outputNode,
                               const CompressionType compression) {
        const Config::Node sourceOutputNode = sourceInfoNode.getParent();
        const Config::Node sourceModuleNode = sourceOutputNode.getParent().getParent();

        const Config::Node infoNode = outputNode.getRelativeNode("info/");
        sourceOutputNode.copyTo(outputNode);
        sourceInfoNode.copyTo(infoNode);

        createOriginAttribute(outputNode, "originalOutputName", sourceOutputNode.getName(),
                              "Name of the origin module's output stream.");
        createOriginAttribute(outputNode, "compression", EnumNameCompressionType(compression),
                              "Type of used compression for this stream.");
        createOriginAttribute(outputNode, "originalModuleName", sourceModuleNode.getName(),
                              "Name of the origin module.");
    }

    int64_t writtenPacketsNumber{0};
    int64_t writtenPacketsElements{0};
    int64_t writtenPacketsSize{0};
    int64_t writtenDataSize{0};

    // Monotonic nanoseconds; the owner resets it when recording starts and times its timeout from it.
    int64_t startTime{monotonicNanoseconds()};

    // Whether the `timeout` option's milliseconds have passed since startTime; never while it is 0.
    bool timeoutElapsed() const {
        const int64_t timeout = config.get<Config::LONG>("timeout");
        return timeout != 0 && (monotonicNanoseconds() - startTime) / 1'000'000 >= timeout;
    }

    // Set by a file writer: entries are only kept for the data table of a file.
    bool keepDataTable{false};
    FileDataTable dataTable;

    static int64_t monotonicNanoseconds() noexcept {
        return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
            .count();
    }

private:
    static constexpr LZ4F_compressOptions_t LZ4_STABLE_INPUT{1, {0, 0, 0}};

    struct LZ4ContextDeleter {
        void operator()(LZ4F_cctx *context) const noexcept { LZ4F_freeCompressionContext(context); }
    };

    struct ZstdContextDeleter {
        void operator()(ZSTD_CCtx *context) const noexcept { ZSTD_freeCCtx(context); }
    };

    // The previous packet's data once its writer has let go of it (a file writes it at once), else a new one: a
    // packet that reuses the builder's and the buffer's memory skips growing them again from a small start.
    std::shared_ptr<OutputData> freshOutputData() {
        if (spareData != nullptr && spareData.use_count() == 1) {
            spareData->clear();
        } else {
            spareData = std::make_shared<OutputData>();
        }
        return spareData;
    }

    static void createOriginAttribute(const Config::Node node, const std::string &key, const std::string &value,
                                      const std::string &description) {
        node.create<Config::STRING>(key, value, {0, 4096},
                                    Config::AttributeFlags::READ_ONLY | Config::AttributeFlags::NO_EXPORT, description);
        // A stale attribute of that key keeps its value on creation; this stream's origin must win.
        node.updateReadOnly<Config::STRING>(key, value);
    }

    // One frame. The whole input goes to the library in one call, with room for its worst case reserved at once
    // (left uninitialised), and stays in place until the frame ends, so each 64 KB block refers to the one before
    // where it lies instead of the library copying it aside: the same frame as fed block by block, a fifth faster.
    void compressLZ4(const uint8_t *input, const size_t inputSize, ByteBuffer &output) {
        output.resize(LZ4F_HEADER_SIZE_MAX + LZ4F_compressBound(inputSize, lz4Preferences));
        size_t position = 0;

        size_t result = LZ4F_compressBegin(lz4Context.get(), output.data(), output.size(), lz4Preferences);
        if (LZ4F_isError(result)) {
            return lz4Failed(result, output);
        }
        position += result;

        result = LZ4F_compressUpdate(lz4Context.get(), output.data() + position, output.size() - position, input,
                                     inputSize, &LZ4_STABLE_INPUT);
        if (LZ4F_isError(result)) {
            return lz4Failed(result, output);
        }
        position += result;

        result = LZ4F_compressEnd(lz4Context.get(), output.data() + position, output.size() - position, nullptr);
        if (LZ4F_isError(result)) {
            return lz4Failed(result, output);
        }
        output.resize(position + result);
    }

    void lz4Failed(const size_t code, ByteBuffer &output) {
        log.error.format("LZ4 compression error: {:s}", LZ4F_getErrorName(code));
        output.clear();
    }

    void compressZstd(const uint8_t *input, const size_t inputSize, ByteBuffer &output) {
        output.resize(ZSTD_compressBound(inputSize));
        const size_t result =
            ZSTD_compressCCtx(zstdContext.get(), output.data(), output.size(), input, inputSize, zstdLevel);
        if (ZSTD_isError(result)) {
            log.error.format("Zstd compression error: {:s}", ZSTD_getErrorName(result));
            output.clear();
            return;
        }
        output.resize(result);
    }

    CompressionType compressionType{CompressionType::NONE};

    std::unique_ptr<LZ4F_cctx, LZ4ContextDeleter> lz4Context;
    const LZ4F_preferences_t *lz4Preferences{&lz4CompressionPreferences};

    std::unique_ptr<ZSTD_CCtx, ZstdContextDeleter> zstdContext;
    int zstdLevel{zstdCompressionLevel};

    std::shared_ptr<OutputData> spareData;

    RuntimeConfig &config;
    Logger &log;
};

} // namespace ek
