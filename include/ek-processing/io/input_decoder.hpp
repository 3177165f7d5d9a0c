#pragma once

// `ek::InputDecoder`: the reading half of the AEDAT 4 support. Its static operations open a recording, check its
// version line and IO header, obtain its data table (the stored one, or one rebuilt by scanning the packets of a file
// whose writer never closed it), derive its time range and turn its stream description into playable streams and a
// module's output nodes. A decoder object plays an opened file, one time window per call of run().
//
// A recording is outside input (files are exchanged, and the file to play is set over the network): every length,
// offset and size read from it is checked against the file before use, decompressed sizes are capped, and packet
// buffers are verified before any unpack function sees them.

#include "ek-processing/data/event.hpp"
#include "ek-processing/io/compression_type.hpp"
#include "ek-processing/io/decompression.hpp"
#include "ek-processing/io/file_buffer.hpp"
#include "ek-processing/io/file_data_table.hpp"
#include "ek-processing/io/input_information.hpp"
#include "ek-processing/io/io_header.hpp"
#include "ek-processing/io/packet_header.hpp"
#include "ek-processing/io/packet_verification.hpp"
#include "ek-processing/io/playback_pacer.hpp"
#include "ek-processing/io/read_ahead.hpp"
#include "ek-sdk/printable_text.hpp"

#include "ek-sdk/config.hpp"
#include "ek-sdk/log.hpp"
#include "ek-sdk/logger.hpp"
#include "ek-sdk/module.h"
#include "ek-sdk/repeated_report.hpp"
#include "ek-sdk/runtime_config.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <ios>
#include <istream>
#include <limits>
#include <map>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

namespace ek {

class InputDecoder {
public:
    static constexpr const char *VERSION_ERROR = "AEDAT4.0: no valid version line found.";
    static constexpr const char *HEADER_ERROR = "AEDAT4.0: could not verify IOHeader contents.";
    static constexpr const char *DATA_TABLE_ERROR = "AEDAT4.0: could not verify FileDataTable contents.";
    static constexpr const char *FILE_EXTENSION = ".aedat4";

    // Longest sleep between two checks of the module's `running`, so that a stop is seen promptly during long delays.
    static constexpr std::chrono::microseconds SLEEP_SLICE{100'000};

    // Packets read at each end of the recording when it is opened, to find its earliest and latest elements.
    static constexpr size_t RANGE_END_CHECKS = 16;

    // Plays `information`'s streams from `fileStream`; all referenced objects must outlive the decoder. The
    // streams' types must have been filled in. The messages about packets that cannot be played are counted per
    // `fileName`, across the module's starts. Throws std::bad_alloc when no decompression context can be made.
    InputDecoder(std::istream &fileStream, InputInformation &information, ekModuleData moduleData,
                 RuntimeConfig &config, Logger &log, const InputChecks &checks, const std::string &fileName = {})
        : fileStream(&fileStream),
          packetReader([this](const int64_t offset, uint8_t *destination,
                              const size_t count) { return readUpTo(*this->fileStream, offset, destination, count); },
                       READ_AHEAD_SIZE, READ_AHEAD_OVERLAP),
          information(&information), moduleData(moduleData), config(&config), log(&log),
          decompression(information.compression), buffer(information.dataTable), checks(checks),
          tooLargeError(moduleData, logLevel::ERROR, "packet too large", fileName),
          unreadableError(moduleData, logLevel::ERROR, "packet unreadable", fileName),
          undecodableError(moduleData, logLevel::ERROR, "packet undecodable", fileName),
          wrongTypeError(moduleData, logLevel::ERROR, "packet of another type", fileName),
          damagedError(moduleData, logLevel::ERROR, "packet damaged", fileName),
          unpackError(moduleData, logLevel::ERROR, "packet not unpacked", fileName),
          damagedEntryError(moduleData, logLevel::ERROR, "table entry damaged", fileName),
          lateError(moduleData, logLevel::ERROR, "elements before their window", fileName),
          windowFullError(moduleData, logLevel::ERROR, "window full", fileName), maxPacketSize(checks.maxPacketSize),
          maxWindowSize(checks.maxWindowSize) {
        claimEntriesOfNoStream();
    }

    InputDecoder(const InputDecoder &) = delete;
    InputDecoder &operator=(const InputDecoder &) = delete;

    // ---- Opening and indexing ----

    // A binary input stream on the file (failed, not thrown, when the file cannot be opened). Throws
    // std::runtime_error when the path names no regular file or its extension is not exactly ".aedat4".
    static std::ifstream openFile(const std::string &path) {
        const std::filesystem::path filePath(path);
        std::error_code error;
        const std::filesystem::file_status status = std::filesystem::status(filePath, error);
        if (error || !std::filesystem::is_regular_file(status)) {
            throw std::runtime_error("File doesn't exist or cannot be accessed.");
        }

        // From the file name's last dot: a name that is only the extension (".aedat4") still has it.
        const std::string fileName = filePath.filename().string();
        const size_t dot = fileName.rfind('.');
        const std::string extension = (dot == std::string::npos) ? std::string() : fileName.substr(dot);
        if (extension != FILE_EXTENSION) {
            throw std::runtime_error("Unknown file extension '" + extension + "'.");
        }

        return std::ifstream(filePath, std::ios::in | std::ios::binary);
    }

    // Checks the version line and IO header, loads (or rebuilds) the data table, derives the time range and lists
    // the playable streams. With a module node (may be null), writes its `fileSize` and re-creates `seek`,
    // `seekStart` and `seekEnd` for the file's length; publishStreams() later copies the streams' descriptions onto
    // its outputs. Leaves the stream after the IO header. Throws std::runtime_error with the file's fault.
    static InputInformation parseHeader(std::istream &stream, const Config::Node moduleNode, const bool checkTypes,
                                        const InputChecks &checks) {
        InputInformation information;

        constexpr size_t versionLength = AEDAT4_VERSION_LINE.size();
        char version[versionLength];
        stream.read(version, static_cast<std::streamsize>(versionLength));
        if (!stream || std::string_view(version, versionLength) != AEDAT4_VERSION_LINE) {
            throw std::runtime_error(VERSION_ERROR);
        }

        // The file's size bounds the header length before anything is allocated for it.
        stream.seekg(0, std::ios::end);
        const std::streamoff end = stream.tellg();
        if (!stream || end < 0) {
            throw std::runtime_error(HEADER_ERROR);
        }
        information.fileSize = end;

        uint32_t headerLength = 0;
        constexpr auto lengthOffset = static_cast<int64_t>(versionLength);
        if (!readAt(stream, lengthOffset, reinterpret_cast<uint8_t *>(&headerLength), sizeof(headerLength)) ||
            headerLength < 8 || headerLength > information.fileSize - lengthOffset - 4) {
            throw std::runtime_error(HEADER_ERROR);
        }
        ByteBuffer header(sizeof(headerLength) + headerLength);
        std::memcpy(header.data(), &headerLength, sizeof(headerLength));
        if (!readAt(stream, lengthOffset + 4, header.data() + 4, headerLength)) {
            throw std::runtime_error(HEADER_ERROR);
        }
        const std::optional<IOHeader> ioHeader = unpackIOHeader({header.data(), header.size()});
        if (!ioHeader) {
            throw std::runtime_error(HEADER_ERROR);
        }

        information.packetsStart = lengthOffset + 4 + headerLength;
        information.compression = ioHeader->compression;
        information.dataTablePosition = ioHeader->dataTablePosition;
        information.dataTableSize = (information.dataTablePosition >= 0)
                                        ? std::max<int64_t>(0, information.fileSize - information.dataTablePosition)
                                        : 0;

        const bool withNode = static_cast<ekConfigNode>(moduleNode) != nullptr;
        if (withNode && moduleNode.exists<Config::LONG>("fileSize")) {
            moduleNode.updateReadOnly<Config::LONG>("fileSize", information.fileSize);
        }

        information.dataTable = loadFileDataTable(stream, information, checks);
        checkRangeEnds(stream, information, checks);
        computeTimeRange(information);

        // Without its table the file's length is not known yet: the position options stay as they are.
        const bool tableDeferred = information.dataTablePosition < 0 && !checks.rebuildMissingTable;
        if (withNode && !tableDeferred) {
            const Config::AttributeRanges<Config::LONG> range{0, information.timeDifference};
            moduleNode.create<Config::LONG>("seek", 0, range, Config::NORMAL, "Current playback point.");
            moduleNode.create<Config::LONG>("seekStart", 0, range, Config::NORMAL, "Start playback point.");
            moduleNode.create<Config::LONG>("seekEnd", information.timeDifference, range, Config::NORMAL,
                                            "End playback point.");
        }

        parseStreams(information, ioHeader->description, checkTypes);
        return information;
    }

    // The stored data table, or a rebuilt one when the header has no position. Throws std::runtime_error for a table
    // that is not a verifying "FTAB" buffer ending the file, or whose entries point outside the packets.
    static FileDataTable loadFileDataTable(std::istream &stream, const InputInformation &information,
                                           const InputChecks &checks) {
        if (information.dataTablePosition < 0) {
            if (!checks.rebuildMissingTable) {
                return {};
            }
            Log(logLevel::WARNING, "Data table not present, possibly corrupt file. Will rebuild a temporary data "
                                   "table, this may take some time ...");
            return rebuildFileDataTable(stream, information, checks);
        }

        // The smallest table buffer has 12 bytes, and the table ends the file.
        if (information.dataTablePosition < information.packetsStart ||
            information.dataTablePosition > information.fileSize - 12) {
            throw std::runtime_error(DATA_TABLE_ERROR);
        }
        if (information.dataTableSize > checks.maxDataTableSize) {
            throw std::runtime_error(
                fmt::format("AEDAT4.0: data table of {:d} bytes is larger than allowed ({:d} bytes).",
                            information.dataTableSize, checks.maxDataTableSize));
        }
        if (!isKnownCompression(information.compression)) {
            throw std::runtime_error(DATA_TABLE_ERROR);
        }

        const std::streamoff position = stream.tellg();
        DecompressionData data(information.compression);
        data.readBuffer.resize(static_cast<size_t>(information.dataTableSize));
        if (!readAt(stream, information.dataTablePosition, data.readBuffer.data(), data.readBuffer.size())) {
            throw std::runtime_error(DATA_TABLE_ERROR);
        }
        data.decompress(checks.maxDataTableSize);

        std::optional<FileDataTable> table =
            unpackFileDataTable({data.decompressedBuffer.data(), data.decompressedBuffer.size()});
        if (!table) {
            throw std::runtime_error(DATA_TABLE_ERROR);
        }
        stream.clear();
        stream.seekg(position);
        return distinctPackets(std::move(*table), information);
    }

    // The entries that each point at a stored packet of their own between the header and the table. An entry that
    // repeats or overlaps another, or points into the header, the table or past the end, is damage: following it
    // would read stored bytes more than once, or bytes of no packet. Such entries are left out with one WARNING that
    // counts them; the first of two overlapping entries in the file stays.
    static FileDataTable distinctPackets(FileDataTable table, const InputInformation &information) {
        const int64_t firstData = information.packetsStart + static_cast<int64_t>(sizeof(PacketHeader));
        std::vector<size_t> byOffset;
        byOffset.reserve(table.size());
        for (size_t index = 0; index < table.size(); index++) {
            const FileDataDefinition &entry = table[index];
            if (entry.header.Size() >= 0 && entry.dataOffset >= firstData &&
                entry.dataOffset <= information.dataTablePosition - entry.header.Size()) {
                byOffset.push_back(index);
            }
        }
        std::stable_sort(byOffset.begin(), byOffset.end(), [&table](const size_t a, const size_t b) {
            return table[a].dataOffset < table[b].dataOffset;
        });

        // A stored packet is its 8-byte header followed by its data.
        std::vector<bool> kept(table.size(), false);
        int64_t storedEnd = information.packetsStart;
        for (const size_t index : byOffset) {
            const FileDataDefinition &entry = table[index];
            if (entry.dataOffset - static_cast<int64_t>(sizeof(PacketHeader)) >= storedEnd) {
                kept[index] = true;
                storedEnd = entry.dataOffset + entry.header.Size();
            }
        }

        FileDataTable distinct;
        distinct.reserve(byOffset.size());
        for (size_t index = 0; index < table.size(); index++) {
            if (kept[index]) {
                distinct.push_back(table[index]);
            }
        }
        if (distinct.size() < table.size()) {
            Log(logLevel::WARNING,
                "Data table: {:d} of its {:d} entries repeat or overlap other entries or point outside the packets, "
                "skipped.",
                table.size() - distinct.size(), table.size());
        }
        return distinct;
    }

    // A data table made by reading every packet from the first one on: what a writer that never closed its file
    // would have written. The scan ends at a negative size or at a packet cut short by the end of the file, keeping
    // what it found before; empty, undecodable, unverifiable packets and packets of unknown types are left out.
    static FileDataTable rebuildFileDataTable(std::istream &stream, const InputInformation &information,
                                              const InputChecks &checks) {
        // Without a known codec nothing could be read back.
        if (!isKnownCompression(information.compression)) {
            throw std::runtime_error(HEADER_ERROR);
        }

        const std::streamoff position = stream.tellg();
        FileDataTable table;
        DecompressionData data(information.compression);
        std::map<std::string, ekType, std::less<>> types;
        int64_t leftOut = 0;

        int64_t next = information.packetsStart;
        while (next < information.fileSize) {
            if (next + static_cast<int64_t>(sizeof(PacketHeader)) >= information.fileSize) {
                break;
            }
            PacketHeader header{0, 0};
            if (!readAt(stream, next, reinterpret_cast<uint8_t *>(&header), sizeof(header))) {
                break;
            }
            const int64_t dataOffset = next + static_cast<int64_t>(sizeof(PacketHeader));
            if (header.Size() < 0 || header.Size() > information.fileSize - dataOffset) {
                break;
            }
            next = dataOffset + header.Size();

            if (header.Size() == 0) {
                continue;
            }
            const std::optional<ekTypeTimeElementExtractor> elements =
                scanPacket(stream, dataOffset, header.Size(), data, types, checks);
            if (!elements) {
                leftOut++;
                continue;
            }
            table.push_back(
                {dataOffset, header, elements->numElements, elements->startTimestamp, elements->endTimestamp});
        }

        if (leftOut > 0) {
            Log(logLevel::WARNING, "Rebuilt data table: {:d} packet(s) could not be read and were left out.", leftOut);
        }
        stream.clear();
        stream.seekg(position);
        return table;
    }

    // Copies every stream's recorded attributes onto the module's output `outputs/<name>/` and the recorded
    // information attributes onto its `info/` node, rewriting `source`; then drops the kept description. An
    // attribute left there by an earlier file with another type gives way to the recorded one.
    static void publishStreams(InputInformation &information, const Config::Node moduleNode) {
        if (information.description) {
            for (const StreamInformation &stream : information.streams) {
                const Config::Node outputNode = moduleNode.getRelativeNode("outputs/" + stream.name + "/");
                const Config::Node infoNode = outputNode.getRelativeNode("info/");
                copyAttributes(stream.descriptionNode, outputNode);
                if (stream.descriptionNode.existsRelativeNode("info/")) {
                    copyAttributes(stream.descriptionNode.getRelativeNode("info/"), infoNode);
                }
                rewriteSourceAttribute(infoNode);
            }
        }
        for (StreamInformation &stream : information.streams) {
            stream.descriptionNode = Config::Node();
        }
        information.description.reset();
    }

    // A recorded origin "<model> ... SN: <serial>, ..." becomes "<model>_<serial>"; other texts stay.
    static void rewriteSourceAttribute(const Config::Node infoNode) {
        if (!infoNode.exists<Config::STRING>("source")) {
            return;
        }
        const std::string source = infoNode.get<Config::STRING>("source");
        const size_t serialMark = source.find("SN: ");
        if (serialMark == std::string::npos) {
            return;
        }
        const std::string model = source.substr(0, source.find(' '));
        const size_t serialStart = serialMark + 4;
        const size_t serialEnd = source.find(',', serialStart);
        const std::string serial =
            source.substr(serialStart, (serialEnd == std::string::npos) ? std::string::npos : serialEnd - serialStart);
        infoNode.updateReadOnly<Config::STRING>("source", model + "_" + serial);
    }

    static bool isKnownCompression(const CompressionType compression) noexcept {
        const auto code = static_cast<int32_t>(compression);
        return code >= static_cast<int32_t>(CompressionType::NONE) &&
               code <= static_cast<int32_t>(CompressionType::ZSTD_HIGH);
    }

    // ---- Playback ----

    // Produces one time window of every stream: the elements whose timestamps lie in the window, at most one output
    // packet per window for a stream of element packets, one per object for single objects. Advances `seek` unless
    // paused and paces windows `timeDelay` apart. After the window that reaches the end of the recording or
    // `seekEnd`, throws std::ios_base::failure "EOF".
    void run() {
        const auto windowStart = std::chrono::steady_clock::now();

        // Windows of time are the only mode: the option table says once per text that another is that one.
        config->choice("mode");

        const int64_t seek = config->get<Config::LONG>("seek");
        const int64_t interval = std::max<int64_t>(1, config->get<Config::LONG>("timeInterval"));
        int64_t end = saturatedAdd(seek, interval - 1);
        bool lastWindow = false;
        if (end >= information->timeDifference) {
            end = information->timeDifference;
            lastWindow = true;
        }
        const int64_t seekEnd = config->get<Config::LONG>("seekEnd");
        if (seekEnd >= seek && end >= seekEnd) {
            end = seekEnd;
            lastWindow = true;
        }

        const int64_t startTimestamp = saturatedAdd(information->timeShift, seek);
        const int64_t endTimestamp = saturatedAdd(information->timeShift, end);
        log->debug.format("Generating time-bound packet for StartTS: {:d}, EndTS: {:d}.", startTimestamp, endTimestamp);

        // Windows that follow one another are one stretch of playback; a start, a seek or a pause begins another.
        const bool continues = nextWindowStart && startTimestamp == *nextWindowStart;
        nextWindowStart = saturatedAdd(endTimestamp, 1);

        // The recording's range comes from its entries and the few packets read at its ends; a packet read later may
        // hold elements beyond it. The windows at the recording's ends take those too, so that the range covers every
        // element a played packet holds.
        const int64_t lowest = (seek == 0) ? std::numeric_limits<int64_t>::min() : startTimestamp;
        const bool toTheEnd = end == information->timeDifference && (seekEnd < seek || seekEnd >= end);
        const int64_t highest = toTheEnd ? std::numeric_limits<int64_t>::max() : endTimestamp;
        if (!continues) {
            // Each stretch accounts for its own elements: what the one before left out is said now.
            reportAccounts();
            accounts.clear();
            playedFrom = lowest;
            stretchStart = startTimestamp;
            stretch++;
        }

        for (const StreamInformation &stream : information->streams) {
            playStream(stream, lowest, highest, startTimestamp);
        }

        if (lastWindow) {
            reportAccounts();
            accounts.clear();
            // The caller may look at the file's state once playback has ended.
            packetReader.finishPending();
            throw std::ios_base::failure("EOF");
        }

        if (!config->get<Config::BOOL>("pause")) {
            config->set<Config::LONG>("seek", saturatedAdd(end, 1));
        }

        pace(windowStart, seek, continues);
    }

    const FileBuffer &getBuffer() const noexcept { return buffer; }

    // The limits a client may change while the file plays: they hold from the next window on, which a line says.
    void setLimits(const int64_t packetSize, const int64_t windowSize) {
        if (packetSize != maxPacketSize) {
            log->info.format("Packets larger than {:d} bytes are skipped from the next window on.", packetSize);
            maxPacketSize = packetSize;
        }
        if (windowSize != maxWindowSize) {
            log->info.format("Windows gather at most {:d} bytes of packets of a stream from the next window on.",
                             windowSize);
            maxWindowSize = windowSize;
        }
    }

    // Logs what the messages about packets that could not be played counted and did not report yet, and ends their
    // runs: the file was played to its end. A loop or a restart goes on counting instead.
    void flushMessages() {
        for (const RepeatedReport *message :
             {&tooLargeError, &unreadableError, &undecodableError, &wrongTypeError, &damagedError, &unpackError,
              &damagedEntryError, &lateError, &windowFullError}) {
            message->end();
        }
    }

private:
    // The `count` stored bytes at `offset`, valid until the next call; null when the file does not hold them. A
    // packet larger than a stretch of the read-ahead is read on its own.
    const uint8_t *storedBytesAt(const int64_t offset, const size_t count) {
        if (count <= packetReader.stretchSize()) {
            return packetReader.bytesAt(offset, count);
        }
        ByteBuffer &stored = decompression.readBuffer;
        stored.resize(count);
        return packetReader.readExact(offset, stored.data(), count) ? stored.data() : nullptr;
    }

    // Reads exactly `count` bytes at `offset`; false on a short read, the stream cleared for its next use.
    static bool readAt(std::istream &stream, const int64_t offset, uint8_t *destination, const size_t count) {
        const std::optional<size_t> read = readUpTo(stream, offset, destination, count);
        return read.has_value() && *read == count;
    }

    // Reads at most `count` bytes at `offset` and says how many it read; nothing when the offset cannot be reached.
    // The stream is left cleared for its next use.
    static std::optional<size_t> readUpTo(std::istream &stream, const int64_t offset, uint8_t *destination,
                                          const size_t count) {
        stream.clear();
        stream.seekg(offset);
        if (!stream) {
            stream.clear();
            return std::nullopt;
        }
        stream.read(reinterpret_cast<char *>(destination), static_cast<std::streamsize>(count));
        const auto read = static_cast<size_t>(std::max<std::streamsize>(stream.gcount(), 0));
        stream.clear();
        return read;
    }

    static int64_t saturatedAdd(const int64_t a, const int64_t b) noexcept {
        int64_t sum = 0;
        if (__builtin_add_overflow(a, b, &sum)) {
            return (b > 0) ? std::numeric_limits<int64_t>::max() : std::numeric_limits<int64_t>::min();
        }
        return sum;
    }

    // Reads, decompresses and verifies the packet stored at `dataOffset` as the type its bytes name; null when any
    // step fails. The bytes are `data`'s.
    static const ByteBuffer *readVerifiedPacket(std::istream &stream, const int64_t dataOffset, const int32_t size,
                                                DecompressionData &data, const InputChecks &checks) {
        if (size < 0 || size > checks.maxPacketSize) {
            return nullptr;
        }
        data.readBuffer.resize(static_cast<size_t>(size));
        if (!readAt(stream, dataOffset, data.readBuffer.data(), data.readBuffer.size())) {
            return nullptr;
        }
        try {
            data.decompress(checks.maxPacketSize);
        } catch (const std::runtime_error &) {
            return nullptr;
        }
        const ByteBuffer &bytes = data.decompressedBuffer;
        if (bytes.size() < PACKET_PREAMBLE_SIZE ||
            !verifyPacket(checks, packetIdentifier(bytes.data()), bytes.data(), bytes.size())) {
            return nullptr;
        }
        return &bytes;
    }

    // Reads one packet found by the scan and takes its time range from its type; nothing for a packet that fails any
    // step.
    static std::optional<ekTypeTimeElementExtractor> scanPacket(std::istream &stream, const int64_t dataOffset,
                                                                const int32_t size, DecompressionData &data,
                                                                std::map<std::string, ekType, std::less<>> &types,
                                                                const InputChecks &checks) {
        const ByteBuffer *read = readVerifiedPacket(stream, dataOffset, size, data, checks);
        if (read == nullptr) {
            return std::nullopt;
        }
        const ByteBuffer &bytes = *read;
        const std::string identifier(packetIdentifier(bytes.data()));
        auto known = types.find(identifier);
        if (known == types.end()) {
            known = types.emplace(identifier, ekTypeSystemGetInfoByIdentifier(identifier.c_str())).first;
        }
        const ekType &type = known->second;
        if (type.construct == nullptr || type.destruct == nullptr || type.unpack == nullptr ||
            type.timeElementExtractor == nullptr) {
            return std::nullopt;
        }

        void *object = nullptr;
        try {
            object = type.construct(type.sizeOfType);
            if (object == nullptr) {
                return std::nullopt;
            }
            type.unpack(object, packetRootTable(bytes.data()));
            const ekTypeTimeElementExtractor elements = type.timeElementExtractor(object);
            type.destruct(object);
            return elements;
        } catch (const std::exception &) {
            if (object != nullptr) {
                type.destruct(object);
            }
            return std::nullopt;
        }
    }

    // An entry holds its packet's first and last timestamps, its earliest and latest only when its elements are in
    // time order. The packets that could hold the recording's earliest or latest element are read (a few from each
    // end, in the order of their entries' times), and their entries take the span found, so that the recording's
    // range holds those elements.
    static void checkRangeEnds(std::istream &stream, InputInformation &information, const InputChecks &checks) {
        if (checks.systemPacketTimes == nullptr || !isKnownCompression(information.compression)) {
            return;
        }
        FileDataTable &table = information.dataTable;
        std::vector<size_t> order;
        for (size_t index = 0; index < table.size(); index++) {
            if (hasTimestamps(table[index])) {
                order.push_back(index);
            }
        }
        const auto low = [&table](const size_t index) {
            return std::min(table[index].timestampStart, table[index].timestampEnd);
        };
        const auto high = [&table](const size_t index) {
            return std::max(table[index].timestampStart, table[index].timestampEnd);
        };

        const std::streamoff position = stream.tellg();
        DecompressionData data(information.compression);
        const auto check = [&](const size_t index) {
            FileDataDefinition &entry = table[index];
            const ByteBuffer *bytes = readVerifiedPacket(stream, entry.dataOffset, entry.header.Size(), data, checks);
            if (bytes == nullptr) {
                return;
            }
            const std::optional<PacketTimes> times =
                checks.systemPacketTimes(packetIdentifier(bytes->data()), bytes->data(), bytes->size());
            if (times) {
                entry.timestampStart = times->lowest;
                entry.timestampEnd = times->highest;
            }
        };

        // An entry's timestamps do not bound a packet's elements: any packet may hold the earliest or the latest, so
        // no entry seen tells that the scan may stop before its count. What it misses, the windows at the recording's
        // ends take (run()).
        const size_t checked = std::min(order.size(), RANGE_END_CHECKS);
        std::partial_sort(order.begin(), order.begin() + static_cast<std::ptrdiff_t>(checked), order.end(),
                          [&](const size_t a, const size_t b) { return low(a) < low(b); });
        std::vector<size_t> ends(order.begin(), order.begin() + static_cast<std::ptrdiff_t>(checked));
        std::partial_sort(order.begin(), order.begin() + static_cast<std::ptrdiff_t>(checked), order.end(),
                          [&](const size_t a, const size_t b) { return high(a) > high(b); });
        ends.insert(ends.end(), order.begin(), order.begin() + static_cast<std::ptrdiff_t>(checked));
        std::sort(ends.begin(), ends.end());
        ends.erase(std::unique(ends.begin(), ends.end()), ends.end());
        for (const size_t index : ends) {
            check(index);
        }

        stream.clear();
        stream.seekg(position);
    }

    static void computeTimeRange(InputInformation &information) {
        int64_t lowest = std::numeric_limits<int64_t>::max();
        int64_t highest = std::numeric_limits<int64_t>::min();
        bool timed = false;
        for (const FileDataDefinition &entry : information.dataTable) {
            if (!hasTimestamps(entry)) {
                continue;
            }
            // A stored packet whose time goes back has its start after its end.
            lowest = std::min({lowest, entry.timestampStart, entry.timestampEnd});
            highest = std::max({highest, entry.timestampStart, entry.timestampEnd});
            timed = true;
        }

        int64_t difference = 0;
        // A range that is empty or does not fit a playback position is nothing to play.
        if (timed && highest >= lowest && !__builtin_sub_overflow(highest, lowest, &difference)) {
            information.timeLowest = lowest;
            information.timeHighest = highest;
            information.timeDifference = difference;
            information.timeShift = lowest;
            information.hasTimedData = true;
        }
    }

    // A stream number is a node name in canonical decimal form within the 32-bit range.
    static std::optional<int32_t> parseStreamId(const std::string &name) {
        if (name.empty() || name.size() > 10 || (name.size() > 1 && name[0] == '0')) {
            return std::nullopt;
        }
        int64_t value = 0;
        for (const char c : name) {
            if (c < '0' || c > '9') {
                return std::nullopt;
            }
            value = value * 10 + (c - '0');
        }
        if (value > std::numeric_limits<int32_t>::max()) {
            return std::nullopt;
        }
        return static_cast<int32_t>(value);
    }

    // Output names become node names: letters, digits, '-' and '_' only.
    static bool isValidOutputName(const std::string &name) {
        return !name.empty() && std::all_of(name.begin(), name.end(), [](const char c) {
            return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
        });
    }

    static std::string stringAttribute(const Config::Node node, const std::string &key) {
        return node.exists<Config::STRING>(key) ? node.get<Config::STRING>(key) : std::string();
    }

    // The description's stream nodes, in name order, as playable streams. Streams whose node name, type identifier
    // or output name could not serve as such are skipped with an ERROR.
    static void parseStreams(InputInformation &information, const std::string &description, const bool checkTypes) {
        const ekConfigTree tree = ekConfigTreeNew();
        if (tree == nullptr) {
            throw std::bad_alloc();
        }
        information.description.reset(tree);
        const Config::Node root = ekConfigTreeGetNode(tree, "/");
        if (!description.empty()) {
            root.importSubTreeFromXMLString(description, false);
        }

        std::map<std::string, int32_t, std::less<>> nameCounts;
        std::set<std::string, std::less<>> usedNames;
        for (const Config::Node &child : root.getChildren()) {
            const std::string nodeName = child.getName();
            // Skipped streams keep their packets: entries naming them are not another stream's.
            if (const std::optional<int32_t> id = parseStreamId(nodeName); id) {
                information.otherStreams.push_back(*id);
            }

            const std::string typeIdentifier = stringAttribute(child, "typeIdentifier");
            if (typeIdentifier == NULL_TYPE.identifier) {
                continue;
            }
            if (typeIdentifier.size() != 4) {
                Log(logLevel::ERROR, "Stream '{:s}': invalid type identifier '{:s}', stream skipped.", nodeName,
                    typeIdentifier);
                continue;
            }
            // Copied over the runtime's own text attribute of the output.
            const ekConfigAttributeType descriptionType = ekConfigNodeGetAttributeType(child, "typeDescription");
            if (descriptionType != EK_CONFIG_UNKNOWN && descriptionType != EK_CONFIG_STRING) {
                Log(logLevel::ERROR, "Stream '{:s}': invalid type description, stream skipped.", nodeName);
                continue;
            }
            if (checkTypes && ekTypeSystemGetInfoByIdentifier(typeIdentifier.c_str()).id == NULL_TYPE.id) {
                Log(logLevel::WARNING, "Stream '{:s}': type '{:s}' is not known, stream skipped.", nodeName,
                    typeIdentifier);
                continue;
            }

            const std::string outputName = stringAttribute(child, "originalOutputName");
            if (!isValidOutputName(outputName)) {
                Log(logLevel::ERROR, "Stream '{:s}': invalid output name '{:s}', stream skipped.", nodeName,
                    outputName);
                continue;
            }
            const std::optional<int32_t> id = parseStreamId(nodeName);
            if (!id) {
                Log(logLevel::ERROR, "Stream '{:s}': name is not a stream number, stream skipped.", nodeName);
                continue;
            }

            // The second stream of a name plays as name_1, the third as name_2, skipping names in use.
            std::string name = outputName;
            auto count = nameCounts.try_emplace(outputName, 1).first;
            while (usedNames.contains(name)) {
                name = fmt::format("{:s}_{:d}", outputName, count->second++);
            }
            usedNames.insert(name);

            information.otherStreams.pop_back();
            information.streams.push_back({*id, name, typeIdentifier, NULL_TYPE, child});
        }
    }

    static void copyAttributes(const Config::Node source, const Config::Node destination) {
        for (const std::string &key : source.getAttributeKeys()) {
            const ekConfigAttributeType present = ekConfigNodeGetAttributeType(destination, key.c_str());
            const ekConfigAttributeType wanted = ekConfigNodeGetAttributeType(source, key.c_str());
            if (present != EK_CONFIG_UNKNOWN && present != wanted) {
                ekConfigNodeRemoveAttribute(destination, key.c_str(), present);
            }
        }
        source.copyTo(destination);
    }

    bool isPlayed(const int32_t streamId) const {
        return std::any_of(information->streams.begin(), information->streams.end(),
                           [streamId](const StreamInformation &stream) { return stream.id == streamId; });
    }

    const StreamInformation *streamOf(const int32_t streamId) const {
        const auto found = std::find_if(information->streams.begin(), information->streams.end(),
                                        [streamId](const StreamInformation &stream) { return stream.id == streamId; });
        return (found == information->streams.end()) ? nullptr : &*found;
    }

    // Entries that name a stream the description does not hold are selected by no window. The stored packet header in
    // front of each holds the packet's true stream: one that is played takes the entry as damaged, so that its
    // elements are counted where they belong instead of vanishing.
    void claimEntriesOfNoStream() {
        std::vector<std::pair<size_t, int32_t>> moves;
        for (const PacketBuffer &packet : buffer.getPackets()) {
            const int32_t named = packet.Header.StreamID();
            if (packet.state == PacketState::UNTIMED || isPlayed(named) ||
                std::find(information->otherStreams.begin(), information->otherStreams.end(), named) !=
                    information->otherStreams.end()) {
                continue;
            }
            PacketHeader stored{0, 0};
            const uint8_t *bytes = packetReader.bytesAt(packet.DataOffset - 8, sizeof(stored));
            if (bytes == nullptr) {
                continue;
            }
            std::memcpy(&stored, bytes, sizeof(stored));
            if (const StreamInformation *owner = streamOf(stored.StreamID()); owner != nullptr) {
                damagedEntryError.format("Data table entry of the packet at offset {:d} names stream {:d}, which the "
                                         "recording does not describe; its stored header names stream {:d} ({:s}): "
                                         "skipped with its {:d} elements.",
                                         packet.DataOffset, named, stored.StreamID(), owner->name, packet.NumElements);
                moves.emplace_back(packet.index, stored.StreamID());
            }
        }
        buffer.moveDamagedEntries(moves);
    }

    // The bytes of a packet: from the cache, or read, decompressed and checked. A packet read now is looked at for
    // the span and order of its elements: its span becomes its own (in the index), and elements out of time order are
    // put in order, so that the window each belongs to takes it. Read bytes stay in `windowBytes` (reused, valid until
    // the next read) unless keep() moves them into the cache. Null when the packet cannot be played, which is reported
    // (the first time with the packet's offset, then counted) and stays its state.
    const ByteBuffer *packetBytes(const PacketBuffer &packet, const StreamInformation &stream) {
        if (packet.state == PacketState::FAILED) {
            return nullptr;
        }
        if (const ByteBuffer *cached = buffer.getCached(packet); cached != nullptr) {
            return cached;
        }
        const ByteBuffer *bytes = readPacket(packet, stream);
        if (bytes == nullptr) {
            return nullptr;
        }
        placeInTime(packet, stream);
        return bytes;
    }

    const ByteBuffer *fail(const PacketBuffer &packet, const PacketFault fault, const int32_t owner) {
        buffer.setFailed(packet, fault, owner);
        return nullptr;
    }

    const ByteBuffer *readPacket(const PacketBuffer &packet, const StreamInformation &stream) {
        if (packet.Header.Size() > maxPacketSize) {
            tooLargeError.format("Packet at offset {:d} of stream {:s} is larger than allowed ({:d} bytes), skipped "
                                 "with its {:d} elements.",
                                 packet.DataOffset, stream.name, maxPacketSize, packet.NumElements);
            return fail(packet, PacketFault::TOO_LARGE, stream.id);
        }
        // The stored packet header comes with the data: the entry must agree with it.
        const auto size = static_cast<size_t>(packet.Header.Size());
        const uint8_t *stored =
            storedBytesAt(packet.DataOffset - static_cast<int64_t>(sizeof(PacketHeader)), sizeof(PacketHeader) + size);
        if (stored == nullptr) {
            unreadableError.format("Packet at offset {:d} of stream {:s} could not be read, skipped with its {:d} "
                                   "elements.",
                                   packet.DataOffset, stream.name, packet.NumElements);
            return fail(packet, PacketFault::UNREADABLE, stream.id);
        }
        PacketHeader header{0, 0};
        std::memcpy(&header, stored, sizeof(header));
        if (header.StreamID() != packet.Header.StreamID() || header.Size() != packet.Header.Size()) {
            const int32_t owner = isPlayed(header.StreamID()) ? header.StreamID() : stream.id;
            damagedEntryError.format("Data table entry of the packet at offset {:d} names stream {:d} and {:d} bytes, "
                                     "its stored header stream {:d} and {:d} bytes: skipped with its {:d} elements.",
                                     packet.DataOffset, packet.Header.StreamID(), packet.Header.Size(),
                                     header.StreamID(), header.Size(), packet.NumElements);
            return fail(packet, PacketFault::DAMAGED_ENTRY, owner);
        }

        try {
            decompression.decompress(stored + sizeof(PacketHeader), size, windowBytes, maxPacketSize);
        } catch (const std::runtime_error &error) {
            // Larger than allowed once decompressed, or no valid frame of the file's codec.
            undecodableError.format("Packet at offset {:d} of stream {:s} could not be decompressed within {:d} bytes "
                                    "({:s}), skipped with its {:d} elements.",
                                    packet.DataOffset, stream.name, maxPacketSize, error.what(), packet.NumElements);
            return fail(packet, PacketFault::UNDECODABLE, stream.id);
        }

        if (!checkIdentifier(windowBytes, packet, stream)) {
            return fail(packet, PacketFault::WRONG_TYPE, stream.id);
        }
        if (!verifyPacket(checks, stream.typeIdentifier, windowBytes.data(), windowBytes.size())) {
            damagedError.format("Damaged packet at offset {:d} of stream {:s}, skipped with its {:d} elements.",
                                packet.DataOffset, stream.name, packet.NumElements);
            return fail(packet, PacketFault::DAMAGED, stream.id);
        }
        return &windowBytes;
    }

    // The span of the elements of the packet just read into `windowBytes`, from the packet itself; elements out of
    // time order are put in order. Packets whose elements the checks cannot read keep their entry's timestamps.
    void placeInTime(const PacketBuffer &packet, const StreamInformation &stream) {
        std::optional<PacketTimes> times;
        if (checks.systemPacketTimes != nullptr && checks.sortSystemPacket != nullptr) {
            times = checks.systemPacketTimes(stream.typeIdentifier, windowBytes.data(), windowBytes.size());
        }
        if (!times) {
            buffer.setLookedAt(packet);
            return;
        }
        if (!times->ordered) {
            checks.sortSystemPacket(stream.typeIdentifier, windowBytes);
        }
        buffer.setSpan(packet, times->lowest, times->highest, times->count);
    }

    // Moves the packet just read into the cache, for later windows; its bytes then stay valid there.
    const ByteBuffer *keep(const PacketBuffer &packet, const bool ahead) {
        buffer.addToCache(packet, std::exchange(windowBytes, buffer.takeSpareBuffer()), ahead);
        return buffer.getCached(packet);
    }

    bool checkIdentifier(const ByteBuffer &bytes, const PacketBuffer &packet, const StreamInformation &stream) {
        if (bytes.size() >= PACKET_PREAMBLE_SIZE && packetIdentifier(bytes.data()) == stream.typeIdentifier) {
            return true;
        }
        const std::string_view found =
            (bytes.size() >= PACKET_PREAMBLE_SIZE) ? packetIdentifier(bytes.data()) : std::string_view();
        wrongTypeError.format("Wrong type identifier for packet: '{:s}', expected: '{:s}'. Packet at offset {:d} of "
                              "stream {:s} skipped with its {:d} elements.",
                              printable(found), stream.typeIdentifier, packet.DataOffset, stream.name,
                              packet.NumElements);
        return false;
    }

    // Reads the stream's packets after the window, in the order of their entries' starts, that have not been looked
    // at yet, up to the first whose own span begins after the window: a packet whose elements are out of time order
    // may hold elements of this window although its entry starts later. Read after the window's own packets, they
    // follow them in the file as a rule. What is read stays cached; the packets whose span reaches into the window
    // are returned, to be played with it.
    std::vector<size_t> readAhead(const StreamInformation &stream, const int64_t startTimestamp,
                                  const int64_t endTimestamp) {
        std::vector<size_t> reaching;
        int64_t read = 0;
        for (const PacketBuffer *next = buffer.nextToCheck(stream.id, endTimestamp);
             next != nullptr && read < maxWindowSize; next = buffer.nextToCheck(stream.id, endTimestamp)) {
            const PacketBuffer &packet = *next;
            if (packetBytes(packet, stream) == nullptr) {
                continue;
            }
            read += static_cast<int64_t>(keep(packet, true)->size());
            if (packet.overlaps(startTimestamp, endTimestamp)) {
                reaching.push_back(packet.index);
            }
        }
        return reaching;
    }

    // At the start of a stretch of windows (a start, a seek), the packets before the window were never read in it:
    // those not looked at yet are read, latest start first, up to the first whose own span ends before the window,
    // since a packet whose elements are out of time order may hold elements of this window although its entry ends
    // earlier. What is read stays cached; the packets whose span reaches into the window are returned, to be played
    // with it.
    std::vector<size_t> readBehind(const StreamInformation &stream, const int64_t startTimestamp,
                                   const int64_t endTimestamp) {
        std::vector<size_t> reaching;
        int64_t read = 0;
        buffer.visitBefore(stream.id, startTimestamp, [&](const PacketBuffer &packet) {
            if (!packet.unread()) {
                return packet.TimestampEnd >= startTimestamp;
            }
            if (packetBytes(packet, stream) == nullptr) {
                read += std::max(packet.Header.Size(), 1);
                return read < maxWindowSize;
            }
            read += static_cast<int64_t>(keep(packet, false)->size());
            if (!packet.overlaps(startTimestamp, endTimestamp)) {
                return false;
            }
            reaching.push_back(packet.index);
            return read < maxWindowSize;
        });
        return reaching;
    }

    // A window's events arrive packet by packet. Room for all of them at once spares a new output packet (one whose
    // memory the engine has not recycled yet) its growth by doubling, each step a copy into fresh memory. The counts
    // come from the file: a packet counts for at most as many events as its largest allowed size could hold, and the
    // window for at most as many as its limit holds.
    void reserveWindow(const StreamInformation &stream, const FileBuffer::Selection &selected) {
        if (stream.typeIdentifier != "EVTS" || selected.size() < 2) {
            return;
        }
        ekTypedObject *output = ekModuleOutputAllocate(moduleData, stream.name.c_str());
        if (output == nullptr || output->object == nullptr) {
            return;
        }
        std::vector<Event> &elements = static_cast<EventPacket *>(output->object)->elements;
        const int64_t mostPerPacket = maxPacketSize / static_cast<int64_t>(sizeof(Event));
        const auto mostPerWindow = static_cast<size_t>(maxWindowSize / static_cast<int64_t>(sizeof(Event)));
        size_t wanted = 0;
        for (const PacketBuffer &packet : selected) {
            wanted += static_cast<size_t>(std::clamp<int64_t>(packet.NumElements, 0, mostPerPacket));
        }
        try {
            elements.reserve(elements.size() + std::min(wanted, mostPerWindow));
        } catch (const std::exception &) {
            // Growing packet by packet still works, within whatever memory there is.
        }
    }

    // What became of one stream's elements in the current stretch of windows: played, or left out with the reason.
    // Every element of every packet a window takes passes through settlePacket(), which adds it here once.
    struct StreamAccount {
        int64_t played{0};
        // Earlier than the last element sent when their packet was read.
        int64_t late{0};
        // Skipped because their window had reached `maxWindowSize`.
        int64_t overLimit{0};
        // In packets that could not be played, by the reason.
        std::map<PacketFault, int64_t> unplayable;
        // The last timestamp sent in this stretch of windows; nothing before its first output.
        std::optional<int64_t> lastSent;

        int64_t leftOut() const {
            int64_t sum = late + overLimit;
            for (const auto &[fault, count] : unplayable) {
                sum += count;
            }
            return sum;
        }
    };

    // What one window of one stream has gathered so far.
    struct WindowGathering {
        int64_t startTimestamp;
        int64_t endTimestamp;
        int64_t shownStart;
        // The pending output holds elements not committed yet.
        bool pending{false};
        int64_t bytes{0};
        int64_t skippedPackets{0};
        int64_t skippedElements{0};
        // The latest timestamp gathered so far; a packet whose elements start before it leaves the gathered elements
        // out of order.
        std::optional<int64_t> highest{};
        bool unordered{false};
    };

    // Plays the stream's elements from `startTimestamp` to `endTimestamp`, the window from `shownStart` on for a user.
    void playStream(const StreamInformation &stream, const int64_t startTimestamp, const int64_t endTimestamp,
                    const int64_t shownStart) {
        const ekType &type = stream.type;
        if (type.unpackTimeElementRange == nullptr || type.timeElementExtractor == nullptr) {
            return;
        }

        WindowGathering window{startTimestamp, endTimestamp, shownStart};
        buffer.updatePacketsTimeRange(startTimestamp, endTimestamp, stream.id);
        const FileBuffer::Selection &selected = buffer.getInRange();
        // In the order of their starts: single objects (frames) of writers that interleave go out in time order.
        std::vector<size_t> order;
        if (window.startTimestamp == playedFrom) {
            order = readBehind(stream, startTimestamp, endTimestamp);
        }
        for (const PacketBuffer &packet : selected) {
            order.push_back(packet.index);
        }
        const std::vector<PacketBuffer> &packets = buffer.getPackets();
        std::stable_sort(order.begin(), order.end(), [&packets](const size_t a, const size_t b) {
            return packets[a].TimestampStart < packets[b].TimestampStart;
        });
        if (!selected.empty()) {
            log->debug.format("Stream {:s} ({:s}): found {:d} packet(s) involved in time-interval with StartTS: {:d}, "
                              "EndTS: {:d}.",
                              stream.name, stream.typeIdentifier, selected.size(), startTimestamp, endTimestamp);
            reserveWindow(stream, selected);
        }
        for (const size_t index : order) {
            settlePacket(packets[index], stream, window);
        }
        for (const size_t index : readAhead(stream, startTimestamp, endTimestamp)) {
            settlePacket(packets[index], stream, window);
        }

        // Elements of several packets gather in the one pending packet; it goes out once the window's last packet
        // has been seen, also when that last packet failed.
        if (window.pending) {
            commitWindow(stream, window);
        }
        if (window.skippedPackets > 0) {
            windowFullError.format("Window from {:d} of stream {:s} reached its limit of {:d} bytes of packets: {:d} "
                                   "more packet(s) skipped with their {:d} elements.",
                                   shownStart, stream.name, maxWindowSize, window.skippedPackets,
                                   window.skippedElements);
        }
    }

    // Sends the window's gathered elements, in time order.
    void commitWindow(const StreamInformation &stream, WindowGathering &window) {
        ekTypedObject *output = ekModuleOutputAllocate(moduleData, stream.name.c_str());
        if (output != nullptr && output->object != nullptr) {
            if (window.unordered && checks.sortSystemObject != nullptr) {
                checks.sortSystemObject(stream.typeIdentifier, output->object);
            }
            noteSent(stream, stream.type.timeElementExtractor(output->object));
        }
        ekModuleOutputCommit(moduleData, stream.name.c_str());
        window.pending = false;
    }

    void noteSent(const StreamInformation &stream, const ekTypeTimeElementExtractor &sent) {
        std::optional<int64_t> &last = accounts[stream.id].lastSent;
        if (sent.numElements > 0) {
            last = std::max(last.value_or(sent.endTimestamp), sent.endTimestamp);
        }
    }

    // Where the packet's elements not yet accounted for in this stretch of windows begin; nothing when all are.
    std::optional<int64_t> unsettledFrom(const PacketBuffer &packet) const {
        if (packet.stretch != stretch) {
            return playedFrom;
        }
        if (packet.settledThrough == std::numeric_limits<int64_t>::max()) {
            return std::nullopt;
        }
        return packet.settledThrough + 1;
    }

    // The number of the packet's elements (in time order) from `lowest` to `highest`.
    int64_t countElements(const PacketBuffer &packet, const ByteBuffer &bytes, const ekType &type, const int64_t lowest,
                          const int64_t highest) const {
        if (lowest > highest || packet.TimestampEnd < lowest || packet.TimestampStart > highest) {
            return 0;
        }
        if (packet.TimestampStart >= lowest && packet.TimestampEnd <= highest) {
            return std::max<int64_t>(packet.NumElements, 0);
        }
        // Part of a packet of elements (a single object's span is a point): counted by unpacking that part.
        if (type.construct == nullptr || type.destruct == nullptr) {
            return 0;
        }
        void *scratch = type.construct(type.sizeOfType);
        if (scratch == nullptr) {
            return 0;
        }
        int64_t count = 0;
        try {
            type.unpackTimeElementRange(scratch, packetRootTable(bytes.data()), {lowest, highest, -1});
            count = std::max<int64_t>(type.timeElementExtractor(scratch).numElements, 0);
        } catch (const std::exception &) {
            count = 0;
        }
        type.destruct(scratch);
        return count;
    }

    // The one way out of every packet a window takes: its elements not yet accounted for in this stretch of windows
    // are played in the window of their timestamps, or left out with a count and a reason (earlier than the last
    // one sent, the window full, the packet not playable).
    void settlePacket(const PacketBuffer &packet, const StreamInformation &stream, WindowGathering &window) {
        const std::optional<int64_t> unsettled = unsettledFrom(packet);
        if (!unsettled || *unsettled > window.endTimestamp) {
            return;
        }
        const int64_t from = *unsettled;
        const ByteBuffer *bytes = packetBytes(packet, stream);
        if (bytes == nullptr) {
            // Left out whole, once a stretch.
            accounts[packet.owner].unplayable[packet.fault] += std::max<int64_t>(packet.NumElements, 0);
            buffer.settle(packet, stretch, std::numeric_limits<int64_t>::max());
            return;
        }
        StreamAccount &account = accounts[stream.id];
        const ekType &type = stream.type;

        if (packet.state == PacketState::WHOLE) {
            // Its elements are in no order the player can mend: played whole, when the stretch holds its start.
            if (packet.TimestampStart >= from) {
                playWhole(packet, *bytes, stream, window);
            }
            buffer.settle(packet, stretch, std::numeric_limits<int64_t>::max());
            return;
        }

        // Nothing goes out earlier than what has been sent.
        const int64_t playFrom = std::max({window.startTimestamp, from, account.lastSent.value_or(from)});
        const int64_t late =
            (playFrom > from) ? countElements(packet, *bytes, type, from, std::min(playFrom - 1, window.endTimestamp))
                              : 0;
        if (late > 0) {
            account.late += late;
            lateError.format(
                "Packet at offset {:d} of stream {:s} holds {:d} element(s) from {:d} on, earlier than the "
                "last element sent (window from {:d}): those were not played.",
                packet.DataOffset, stream.name, late, std::max(from, packet.TimestampStart), window.shownStart);
        }

        if (window.bytes >= maxWindowSize) {
            // Left out from here on: a packet that spans many full windows is neither kept nor read for each of them,
            // and its elements are counted once.
            if (const int64_t skipped =
                    countElements(packet, *bytes, type, playFrom, std::numeric_limits<int64_t>::max());
                skipped > 0) {
                account.overLimit += skipped;
                window.skippedPackets++;
                window.skippedElements += skipped;
            }
            buffer.settle(packet, stretch, std::numeric_limits<int64_t>::max());
            return;
        }
        buffer.settle(packet, stretch, window.endTimestamp);
        if (packet.TimestampEnd > window.endTimestamp && buffer.getCached(packet) == nullptr) {
            bytes = keep(packet, false);
        }
        window.bytes += static_cast<int64_t>(bytes->size());
        unpackRange(packet, *bytes, stream, window, playFrom);
    }

    // Unpacks the packet's elements from `playFrom` to the window's end into the stream's pending output.
    void unpackRange(const PacketBuffer &packet, const ByteBuffer &bytes, const StreamInformation &stream,
                     WindowGathering &window, const int64_t playFrom) {
        ekTypedObject *output = ekModuleOutputAllocate(moduleData, stream.name.c_str());
        if (output == nullptr || output->object == nullptr) {
            return;
        }
        const ekType &type = stream.type;
        const int64_t before = type.timeElementExtractor(output->object).numElements;
        bool wholeObject = false;
        try {
            wholeObject = type.unpackTimeElementRange(output->object, packetRootTable(bytes.data()),
                                                      {playFrom, window.endTimestamp, -1});
        } catch (const std::exception &exception) {
            unpackError.format("Packet at offset {:d} of stream {:s} could not be unpacked: {:s}", packet.DataOffset,
                               stream.name, exception.what());
            accounts[stream.id].unplayable[PacketFault::NOT_UNPACKED] +=
                countElements(packet, bytes, type, playFrom, window.endTimestamp);
            return;
        }

        StreamAccount &account = accounts[stream.id];
        if (wholeObject) {
            account.played++;
            noteSent(stream, type.timeElementExtractor(output->object));
            ekModuleOutputCommit(moduleData, stream.name.c_str());
            window.pending = false;
            return;
        }
        const int64_t added = type.timeElementExtractor(output->object).numElements - before;
        if (added <= 0) {
            return;
        }
        account.played += added;
        window.pending = true;
        const int64_t lowest = std::max(playFrom, packet.TimestampStart);
        if (window.highest && lowest < *window.highest) {
            window.unordered = true;
        }
        window.highest = std::max(window.highest.value_or(lowest), std::min(window.endTimestamp, packet.TimestampEnd));
    }

    // A packet whose time goes back and whose elements cannot be put in order goes out on its own, whole.
    void playWhole(const PacketBuffer &packet, const ByteBuffer &bytes, const StreamInformation &stream,
                   WindowGathering &window) {
        if (window.pending) {
            commitWindow(stream, window);
        }
        ekTypedObject *output = ekModuleOutputAllocate(moduleData, stream.name.c_str());
        if (output == nullptr || output->object == nullptr) {
            return;
        }
        const ekType &type = stream.type;
        try {
            type.unpackTimeElementRange(output->object, packetRootTable(bytes.data()),
                                        {std::numeric_limits<int64_t>::min(), std::numeric_limits<int64_t>::max(), -1});
        } catch (const std::exception &exception) {
            unpackError.format("Packet at offset {:d} of stream {:s} could not be unpacked: {:s}", packet.DataOffset,
                               stream.name, exception.what());
            accounts[stream.id].unplayable[PacketFault::NOT_UNPACKED] += std::max<int64_t>(packet.NumElements, 0);
            return;
        }
        const ekTypeTimeElementExtractor sent = type.timeElementExtractor(output->object);
        if (sent.numElements > 0) {
            accounts[stream.id].played += sent.numElements;
            noteSent(stream, sent);
            ekModuleOutputCommit(moduleData, stream.name.c_str());
        }
    }

    // One line for each stream of which something was left out: the count of what was played and of what was left
    // out, by reason.
    void reportAccounts() const {
        for (const StreamInformation &stream : information->streams) {
            const auto found = accounts.find(stream.id);
            if (found == accounts.end() || found->second.leftOut() == 0) {
                continue;
            }
            const StreamAccount &account = found->second;
            const auto unplayable = [&account](const std::initializer_list<PacketFault> faults) {
                int64_t sum = 0;
                for (const PacketFault fault : faults) {
                    const auto count = account.unplayable.find(fault);
                    sum += (count == account.unplayable.end()) ? 0 : count->second;
                }
                return sum;
            };
            log->info.format("Stream {:s}, windows from {:d} on: {:d} element(s) played, {:d} left out: {:d} earlier "
                             "than the last one sent, {:d} over the window limit, {:d} in packets that could not be "
                             "played, {:d} of damaged table entries.",
                             stream.name, stretchStart, account.played, account.leftOut(), account.late,
                             account.overLimit,
                             unplayable({PacketFault::TOO_LARGE, PacketFault::UNREADABLE, PacketFault::UNDECODABLE,
                                         PacketFault::WRONG_TYPE, PacketFault::DAMAGED, PacketFault::NOT_UNPACKED}),
                             unplayable({PacketFault::DAMAGED_ENTRY}));
        }
    }

    // Sleeps the rest of `timeDelay` after the window's work, in slices, leaving early when the module is stopped.
    void pace(const std::chrono::steady_clock::time_point windowStart, const int64_t position, const bool continues) {
        const int64_t elapsed =
            std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - windowStart)
                .count();
        const int64_t delay = config->get<Config::LONG>("timeDelay");
        if (pacer.windowTook(elapsed, delay, continues)) {
            log->warning.write("Cannot keep up with requested time delay during playback (at position " +
                               std::to_string(position) + ").");
        }
        if (elapsed >= delay) {
            return;
        }
        const auto wakeUp = windowStart + std::chrono::microseconds(delay);
        const Config::Node moduleNode(moduleData->moduleNode);
        for (auto now = std::chrono::steady_clock::now(); now < wakeUp; now = std::chrono::steady_clock::now()) {
            std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(wakeUp - now, SLEEP_SLICE));
            if (!moduleNode.get<Config::BOOL>("running")) {
                break;
            }
        }
    }

    std::istream *fileStream;
    // Packets are read through stretches of the file: they follow each other with only their small headers between
    // them, and every read or move of the file is a system call. A packet that starts near the end of a stretch lies
    // whole in the next one when it is no larger than the overlap.
    static constexpr size_t READ_AHEAD_SIZE = 1 << 20;
    static constexpr size_t READ_AHEAD_OVERLAP = 128 << 10;
    ReadAhead packetReader;
    InputInformation *information;
    ekModuleData moduleData;
    RuntimeConfig *config;
    Logger *log;
    DecompressionData decompression;
    // The decompressed bytes of the last packet played that the cache does not keep.
    ByteBuffer windowBytes;
    FileBuffer buffer;
    PlaybackPacer pacer;
    // Where the stretch of consecutive windows being played began, and where the next window of that stretch starts.
    int64_t playedFrom{std::numeric_limits<int64_t>::min()};
    std::optional<int64_t> nextWindowStart;
    InputChecks checks;
    // What could not be played: every packet of a damaged stretch of a file would log its own line.
    RepeatedReport tooLargeError;
    RepeatedReport unreadableError;
    RepeatedReport undecodableError;
    RepeatedReport wrongTypeError;
    RepeatedReport damagedError;
    RepeatedReport unpackError;
    RepeatedReport damagedEntryError;
    RepeatedReport lateError;
    RepeatedReport windowFullError;
    int64_t maxPacketSize;
    int64_t maxWindowSize;
    // Per stream id.
    std::map<int32_t, StreamAccount> accounts;
    // Counts the stretches of consecutive windows: a packet's account belongs to one.
    uint64_t stretch{0};
    int64_t stretchStart{0};
};

} // namespace ek
