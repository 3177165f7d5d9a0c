#pragma once

// AEDAT 4 recordings made without a running recorder, for the playback tests and benchmarks: packets are packed with
// the type's own pack function, compressed by the recording code's encoder and written through its file writer, so
// the bytes are those ek_output_file writes. A recording can be left open (no data table), as after a crash.
//
//     ek::test::SyntheticRecording recording(directory, "events", ek::CompressionType::LZ4,
//         {{0, "events", "EVTS", 640, 480, "Camera"}});
//     recording.add(0, eventType, &packet);
//     const std::filesystem::path path = recording.close();

#include "ek-processing/io/compression_type.hpp"
#include "ek-processing/io/file_data_table.hpp"
#include "ek-processing/io/output_data.hpp"
#include "ek-processing/io/output_encoder.hpp"
#include "ek-processing/io/recording_file.hpp"

#include "ek-sdk/config.hpp"
#include "ek-sdk/logger.hpp"
#include "ek-sdk/module.h"
#include "ek-sdk/runtime_config.hpp"

#include <flatbuffers/flatbuffers.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

namespace ek::test {

class SyntheticRecording {
public:
    // One recorded stream as the recorder would describe it.
    struct Stream {
        int32_t id;
        std::string outputName;
        std::string typeIdentifier;
        int32_t sizeX{0};
        int32_t sizeY{0};
        // Empty: the description leaves `source` out, as recordings of other writers may.
        std::string source{"Synthetic camera"};
        std::string moduleName{"camera"};
    };

    SyntheticRecording(const std::filesystem::path &directory, const std::string &stem,
                       const CompressionType compression, const std::vector<Stream> &streams)
        : SyntheticRecording(directory, stem, compression, describe(streams, compression)) {}

    // With a description text of the caller's own (damaged ones included).
    SyntheticRecording(const std::filesystem::path &directory, const std::string &stem,
                       const CompressionType compression, const std::string &description)
        : scratch(ekConfigTreeNew()), config(ekConfigTreeGetNode(scratch.get(), "/encoder/")), encoder(config, log),
          file(RecordingFile::create(directory, stem)) {
        encoder.setCompressionType(compression);
        file->writeStart(compression, description);
    }

    SyntheticRecording(const SyntheticRecording &) = delete;
    SyntheticRecording &operator=(const SyntheticRecording &) = delete;

    // The recorder's XML description of the streams.
    static std::string describe(const std::vector<Stream> &streams, const CompressionType compression) {
        const std::unique_ptr<std::remove_pointer_t<ekConfigTree>, decltype(&ekConfigTreeDelete)> tree(
            ekConfigTreeNew(), &ekConfigTreeDelete);
        const Config::Node outInfo = ekConfigTreeGetNode(tree.get(), "/outInfo/");
        for (const Stream &stream : streams) {
            const Config::Node node = outInfo.getRelativeNode(std::to_string(stream.id) + "/");
            const auto text = [&node](const std::string &key, const std::string &value) {
                node.create<Config::STRING>(key, value, {0, 4096}, Config::READ_ONLY, key);
            };
            text("typeIdentifier", stream.typeIdentifier);
            text("typeDescription", stream.typeIdentifier + " data.");
            text("originalOutputName", stream.outputName);
            text("originalModuleName", stream.moduleName);
            text("compression", EnumNameCompressionType(compression));

            const Config::Node info = node.getRelativeNode("info/");
            if (stream.sizeX > 0) {
                info.create<Config::INT>("sizeX", stream.sizeX, {1, 65535}, Config::READ_ONLY, "Width.");
                info.create<Config::INT>("sizeY", stream.sizeY, {1, 65535}, Config::READ_ONLY, "Height.");
            }
            if (!stream.source.empty()) {
                info.create<Config::STRING>("source", stream.source, {1, 4096}, Config::READ_ONLY, "Origin.");
            }
        }
        return outInfo.exportSubTreeToXMLString(true);
    }

    // Appends one packet of `type` (a system type or a registered one) and indexes it as the recorder does.
    void add(const int32_t streamId, const ekType &type, const void *object) {
        ekTypedObject packet{type.id, type.sizeOfType, const_cast<void *>(object)};
        const std::shared_ptr<OutputData> data = encoder.processPacket(type, packet, streamId, file->getSize());
        if (data == nullptr || !file->appendPacket(data->header, data->getData())) {
            throw std::runtime_error("the synthetic packet could not be written");
        }
        table.push_back({data->dataOffset, data->header, data->numElements, data->timestampStart, data->timestampEnd});
    }

    // Appends raw bytes after a packet header of the caller's choice (no table entry), for damaged files.
    void addRaw(const PacketHeader &header, std::span<const uint8_t> bytes) {
        if (!file->appendPacket(header, bytes)) {
            throw std::runtime_error("the raw packet could not be written");
        }
    }

    // Offset at which the next packet header goes.
    int64_t size() const noexcept { return file->getSize(); }

    const FileDataTable &entries() const noexcept { return table; }

    // Writes the data table (when `withTable`, else the file stays as a crash leaves it) and closes the file.
    std::filesystem::path close(const bool withTable = true) { return withTable ? closeWithTable(table) : finish(); }

    // Closes the file with a data table of the caller's choice.
    std::filesystem::path closeWithTable(const FileDataTable &entries) {
        OutputData packedTable;
        packFileDataTable(packedTable.builder, entries);
        encoder.compressData(packedTable);
        if (!file->writeDataTable(packedTable.getData())) {
            throw std::runtime_error("the synthetic data table could not be written");
        }
        return finish();
    }

private:
    std::filesystem::path finish() {
        const std::filesystem::path path = file->getPath();
        file->close();
        file.reset();
        return path;
    }

    struct TreeDeleter {
        void operator()(ekConfigTree tree) const noexcept { ekConfigTreeDelete(tree); }
    };

    std::unique_ptr<std::remove_pointer_t<ekConfigTree>, TreeDeleter> scratch;
    Logger log;
    RuntimeConfig config;
    OutputEncoder encoder;
    std::optional<RecordingFile> file;
    FileDataTable table;
};

} // namespace ek::test
