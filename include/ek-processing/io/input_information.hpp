#pragma once

// What opening an AEDAT 4 recording learns about it: `ek::InputInformation` (sizes, compression, data table, time
// range, playable streams) and `ek::StreamInformation` (one recorded stream).

#include "ek-processing/io/compression_type.hpp"
#include "ek-processing/io/file_data_table.hpp"

#include "ek-sdk/config.hpp"
#include "ek-sdk/module.h"
#include "ek-sdk/type_identifiers.hpp"

#include <cstdint>
#include <limits>
#include <memory>
#include <string>
#include <type_traits>
#include <vector>

namespace ek {

struct StreamInformation {
    // Number of the stream in the packet headers; its node name in the description.
    int32_t id{0};
    // Output name: the recorded output name, made unique among the file's streams.
    std::string name;
    // Four-character type identifier recorded for the stream.
    std::string typeIdentifier;
    // Filled from the type system before playback.
    // The type system's placeholder for errors, until the stream's type is looked up.
    ekType type{NULL_TYPE};
    // The stream's node in the imported description, while the description is kept.
    Config::Node descriptionNode;
};

struct ConfigTreeDeleter {
    void operator()(ekConfigTree tree) const noexcept { ekConfigTreeDelete(tree); }
};

struct InputInformation {
    // End-of-file position.
    int64_t fileSize{0};
    CompressionType compression{CompressionType::NONE};
    // Negative: no data table.
    int64_t dataTablePosition{-1};
    int64_t dataTableSize{0};
    // Offset of the first packet header: just after the IO header.
    int64_t packetsStart{0};
    // Over the data-table entries that have timestamps; with none, 0 and INT64_MAX.
    int64_t timeLowest{0};
    int64_t timeHighest{std::numeric_limits<int64_t>::max()};
    // Length of the recording.
    int64_t timeDifference{std::numeric_limits<int64_t>::max()};
    // Added to playback positions to obtain file timestamps.
    int64_t timeShift{0};
    // True when some entry has a valid time range: there is something to play.
    bool hasTimedData{false};
    std::vector<StreamInformation> streams;
    // The ids of the streams the description holds and that are not played.
    std::vector<int32_t> otherStreams;
    FileDataTable dataTable;
    // The imported stream description (a private tree), kept until the streams are published on a module's outputs.
    std::unique_ptr<std::remove_pointer_t<ekConfigTree>, ConfigTreeDeleter> description;
};

} // namespace ek
