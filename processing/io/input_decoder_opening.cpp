// Opening and indexing of an AEDAT 4 recording by ek::InputDecoder: the version line and IO header, the data table
// (stored or rebuilt), the recording's time range and its playable streams.

#include "ek-processing/io/input_decoder.hpp"

#include "io/stored_packets.hpp"

#include "ek-processing/io/io_header.hpp"

#include "ek-sdk/input_source.hpp"
#include "ek-sdk/log.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstring>
#include <expected>
#include <filesystem>
#include <set>
#include <stdexcept>
#include <string_view>

namespace ek {

namespace {

// Folds the timed entries into one lowest and one highest time. With no usable range it writes
// none of the time fields, so hasTimedData stays as it was.
void computeTimeRange(InputInformation &information) {
    // The limits start the wrong way round so that the first timed entry replaces both; if none
    // does, highest stays below lowest.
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

    // The builtin returns true when the exact result does not fit in 64 bits, for example from a
    // very negative start to a very large end. Times 1000 to 4000 give a difference of 3000 and a
    // shift of 1000.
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
std::optional<int32_t> parseStreamId(const std::string &name) {
    // Ten digits at most keep the sum below from overflowing 64 bits. "0" is accepted but "007" is
    // not, so that two node names cannot give the same number.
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
    // Ten digits can still be too many for 32 bits: 2147483647 passes, 2147483648 is refused.
    if (value > std::numeric_limits<int32_t>::max()) {
        return std::nullopt;
    }
    return static_cast<int32_t>(value);
}

// Output names become node names: letters, digits, '-' and '_' only.
bool isValidOutputName(const std::string &name) {
    // The empty name needs its own test because all_of is true for an empty range.
    return !name.empty() && std::all_of(name.begin(), name.end(), [](const char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
    });
}

// An attribute that is absent or has another type reads as empty text, which isValidOutputName
// then refuses as an output name.
std::string stringAttribute(const Config::Node node, const std::string &key) {
    return node.exists<Config::STRING>(key) ? node.get<Config::STRING>(key) : std::string();
}

// Copies the attributes of one node over another. A key the destination already holds under a
// different type is removed first, so that the copied one does not meet an attribute of the same
// name and another type.
void copyAttributes(const Config::Node source, const Config::Node destination) {
    for (const std::string &key : source.getAttributeKeys()) {
        const ekConfigAttributeType present = ekConfigNodeGetAttributeType(destination, key.c_str());
        const ekConfigAttributeType wanted = ekConfigNodeGetAttributeType(source, key.c_str());
        if (present != EK_CONFIG_UNKNOWN && present != wanted) {
            ekConfigNodeRemoveAttribute(destination, key.c_str(), present);
        }
    }
    source.copyTo(destination);
}

} // namespace

// Refuses a path by throwing, first for access and then for its extension. Whether the stream
// really opened is not tested here; parseHeader's first read fails if it did not.
std::ifstream InputDecoder::openFile(const std::string &path) {
    const std::filesystem::path filePath(path);
    if (const std::optional<ReadRefusal> refusal = inputFileRefusal(filePath)) {
        throw std::runtime_error("File doesn't exist or cannot be accessed: " + refusal->reason + ".");
    }

    // From the file name's last dot: a name that is only the extension (".aedat4") still has it.
    const std::string fileName = filePath.filename().string();
    // The comparison below is exact, including case. A name without a dot gives an empty
    // extension.
    const size_t dot = fileName.rfind('.');
    const std::string extension = (dot == std::string::npos) ? std::string() : fileName.substr(dot);
    if (extension != FILE_EXTENSION) {
        throw std::runtime_error("Unknown file extension '" + extension + "'.");
    }

    // Binary mode keeps offsets equal to byte positions, on which the header, the table and the
    // packets rely.
    return std::ifstream(filePath, std::ios::in | std::ios::binary);
}

// Builds the whole description of a recording in a fixed order, since each stage needs results of
// earlier ones: sizes and positions, then the table, then its time range, then the streams. A
// broken version line or header throws. The module node may be null, in which case no options are
// written.
InputInformation InputDecoder::parseHeader(std::istream &stream, const Config::Node moduleNode, const bool checkTypes,
                                           const InputChecks &checks) {
    InputInformation information;

    constexpr size_t versionLength = AEDAT4_VERSION_LINE.size();
    char version[versionLength];
    stream.read(version, static_cast<std::streamsize>(versionLength));
    // A file shorter than the version line makes the read fail, so it is refused here like one
    // with different text.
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
    // The length must leave room for itself: in a file of 1000 bytes with a version line of 14,
    // the header can have at most 1000 - 14 - 4 = 982 bytes.
    if (!detail::readAt(stream, lengthOffset, reinterpret_cast<uint8_t *>(&headerLength), sizeof(headerLength)) ||
        headerLength < 8 || headerLength > information.fileSize - lengthOffset - 4) {
        throw std::runtime_error(HEADER_ERROR);
    }
    // The buffer keeps the length in front of the header, as it is stored in the file, and
    // unpackIOHeader gets both together.
    ByteBuffer header(sizeof(headerLength) + headerLength);
    std::memcpy(header.data(), &headerLength, sizeof(headerLength));
    if (!detail::readAt(stream, lengthOffset + 4, header.data() + 4, headerLength)) {
        throw std::runtime_error(HEADER_ERROR);
    }
    const std::optional<IOHeader> ioHeader = unpackIOHeader({header.data(), header.size()});
    if (!ioHeader) {
        throw std::runtime_error(HEADER_ERROR);
    }

    // The packets follow the header directly; this is where a rebuilt table starts its walk and
    // where coverage of the packet area is counted from.
    information.packetsStart = lengthOffset + 4 + headerLength;
    information.compression = ioHeader->compression;
    information.dataTablePosition = ioHeader->dataTablePosition;
    // A negative position means there is no table. Otherwise it runs to the end of the file: at
    // 900 of 1000 bytes its size is 100. A position past the end gives 0 instead of a negative
    // size, and readStoredTable rejects it.
    information.dataTableSize = (information.dataTablePosition >= 0)
                                    ? std::max<int64_t>(0, information.fileSize - information.dataTablePosition)
                                    : 0;

    const bool withNode = static_cast<ekConfigNode>(moduleNode) != nullptr;
    if (withNode && moduleNode.exists<Config::LONG>("fileSize")) {
        moduleNode.updateReadOnly<Config::LONG>("fileSize", information.fileSize);
    }

    information.dataTable = loadFileDataTable(stream, information, checks);
    // Must run between loading the table and computing the range: it corrects timestamps inside
    // the entries, and computeTimeRange reads them.
    checkRangeEnds(stream, information, checks);
    computeTimeRange(information);

    // Without its table, or with one that leaves packets unread, the file's length is not known yet: the position
    // options stay as they are.
    const bool tableDeferred = !checks.mendTable && (information.dataTablePosition < 0 ||
                                                     !coversPacketArea(information.dataTable, information));
    if (withNode && !tableDeferred) {
        // Positions count from the start of the recording, not in its own timestamps: a recording
        // from 1000 to 4000 gets options from 0 to 3000.
        const Config::AttributeRanges<Config::LONG> range{0, information.timeDifference};
        moduleNode.create<Config::LONG>("seek", 0, range, Config::NORMAL, "Current playback point.");
        moduleNode.create<Config::LONG>("seekStart", 0, range, Config::NORMAL, "Start playback point.");
        moduleNode.create<Config::LONG>("seekEnd", information.timeDifference, range, Config::NORMAL,
                                        "End playback point.");
    }

    parseStreams(information, ioHeader->description, checkTypes);
    return information;
}

// Returns the stored table, mended where allowed, or one rebuilt from the packets. Without
// checks.mendTable, a missing or unusable table gives an empty one and the packets are not walked.
FileDataTable InputDecoder::loadFileDataTable(std::istream &stream, const InputInformation &information,
                                              const InputChecks &checks) {
    if (information.dataTablePosition < 0) {
        if (!checks.mendTable) {
            return {};
        }
        Log(logLevel::WARNING, "Data table not present, possibly corrupt file. Will rebuild a temporary data "
                               "table, this may take some time ...");
        return rebuildFileDataTable(stream, information, checks);
    }
    // The table is compressed with the same codec as the packets, so an unknown one leaves neither
    // the table nor a rebuild to fall back on.
    if (!isKnownCompression(information.compression)) {
        throw std::runtime_error(DATA_TABLE_ERROR);
    }

    const std::streamoff position = stream.tellg();
    std::expected<FileDataTable, std::string> stored = readStoredTable(stream, information, checks);
    if (!stored) {
        // The state is cleared before seeking because seekg does nothing on a stream whose last
        // read failed.
        stream.clear();
        stream.seekg(position);
        // A file cut inside its table, or whose table was damaged, still holds its packets: they are read as those of a
        // file without one (when the module starts; choosing the file only makes the outputs).
        if (!checks.mendTable) {
            return {};
        }
        Log(logLevel::WARNING,
            "Data table at offset {:d} cannot be used: {:s}. Its packets are read from the file instead, as for a "
            "file without one; this may take some time ...",
            information.dataTablePosition, stored.error());
        return rebuildFileDataTable(stream, information, checks);
    }
    // A readable table may still miss packets or hold wrong entries. This step returns it
    // unchanged when its entries cover the packet area without gaps.
    FileDataTable covered = coverPacketArea(stream, std::move(*stored), information, checks);
    stream.clear();
    stream.seekg(position);
    return covered;
}

// Reads and unpacks the table at its stored position. An unusable table comes back as a reason
// worded to finish the caller's warning, and the caller falls back to the packets. A table above
// the allowed size throws instead, so no rebuild follows.
std::expected<FileDataTable, std::string>
InputDecoder::readStoredTable(std::istream &stream, const InputInformation &information, const InputChecks &checks) {
    const int64_t tableAt = information.dataTablePosition;
    if (tableAt < information.packetsStart) {
        return std::unexpected("it would begin inside the file's header");
    }
    if (tableAt >= information.fileSize) {
        return std::unexpected(fmt::format("the file ends before it, at offset {:d}", information.fileSize));
    }
    // The smallest table buffer has 12 bytes, and the table ends the file.
    if (tableAt > information.fileSize - 12) {
        // With a file of 1000 bytes, a table at 988 has its 12 bytes and goes on; one at 990 is
        // reported as ending 10 bytes into it.
        return std::unexpected(fmt::format("the file ends {:d} bytes into it", information.fileSize - tableAt));
    }
    // Checked before the buffer below is sized, as the size follows from a position the file
    // itself states.
    if (information.dataTableSize > checks.maxDataTableSize) {
        throw std::runtime_error(fmt::format("AEDAT4.0: data table of {:d} bytes is larger than allowed ({:d} bytes).",
                                             information.dataTableSize, checks.maxDataTableSize));
    }

    DecompressionData data(information.compression);
    data.readBuffer.resize(static_cast<size_t>(information.dataTableSize));
    if (!detail::readAt(stream, tableAt, data.readBuffer.data(), data.readBuffer.size())) {
        return std::unexpected("it cannot be read");
    }
    try {
        // The same limit is passed for the decompressed data, since a small stored table may
        // expand to a large one. Only std::runtime_error becomes a reason; other exceptions pass
        // through.
        data.decompress(checks.maxDataTableSize);
    } catch (const std::runtime_error &error) {
        return std::unexpected(fmt::format("its {:d} bytes to the end of the file cannot be decompressed ({:s})",
                                           information.dataTableSize, error.what()));
    }
    std::optional<FileDataTable> table =
        unpackFileDataTable({data.decompressedBuffer.data(), data.decompressedBuffer.size()});
    if (!table) {
        return std::unexpected(
            fmt::format("its {:d} bytes to the end of the file are no data table", information.dataTableSize));
    }
    return std::move(*table);
}

// Copies each playable stream's attributes to its output node, then lets go of the description
// tree. A second call finds no description and copies nothing.
void InputDecoder::publishStreams(InputInformation &information, const Config::Node moduleNode) {
    if (information.description) {
        for (const StreamInformation &stream : information.streams) {
            const Config::Node outputNode = moduleNode.getRelativeNode("outputs/" + stream.name + "/");
            const Config::Node infoNode = outputNode.getRelativeNode("info/");
            copyAttributes(stream.descriptionNode, outputNode);
            if (stream.descriptionNode.existsRelativeNode("info/")) {
                copyAttributes(stream.descriptionNode.getRelativeNode("info/"), infoNode);
            }
            // Comes after the copy, which would otherwise put the recorded source text back.
            rewriteSourceAttribute(infoNode);
        }
    }
    // These nodes belong to the description tree, so they are emptied before the tree is released
    // below.
    for (StreamInformation &stream : information.streams) {
        stream.descriptionNode = Config::Node();
    }
    information.description.reset();
}

// Shortens a source text with a serial number to model and serial. "Model SN: 0042, v2" has its
// mark at 6, the serial from 10 up to the comma at 14, and becomes "Model_0042". Text without the
// mark is left as it is.
void InputDecoder::rewriteSourceAttribute(const Config::Node infoNode) {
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
    // Without a comma the serial runs to the end of the text.
    const std::string serial =
        source.substr(serialStart, (serialEnd == std::string::npos) ? std::string::npos : serialEnd - serialStart);
    infoNode.updateReadOnly<Config::STRING>("source", model + "_" + serial);
}

// Replaces the table's times with those found in the packets themselves, for the entries that seem
// to set the ends of the recording. At most twice RANGE_END_CHECKS packets are read, so the cost
// does not grow with the file's packet count.
void InputDecoder::checkRangeEnds(std::istream &stream, InputInformation &information, const InputChecks &checks) {
    if (checks.systemPacketTimes == nullptr || !isKnownCompression(information.compression)) {
        return;
    }
    FileDataTable &table = information.dataTable;
    const auto low = [&table](const size_t index) {
        return std::min(table[index].timestampStart, table[index].timestampEnd);
    };
    const auto high = [&table](const size_t index) {
        return std::max(table[index].timestampStart, table[index].timestampEnd);
    };

    const std::streamoff position = stream.tellg();
    DecompressionData data(information.compression);
    const auto check = [&](const size_t index) {
        // A reference, so the times found below go straight into the table. A packet that cannot
        // be read, or for which no times are returned, keeps the ones it had.
        FileDataDefinition &entry = table[index];
        const ByteBuffer *bytes =
            detail::readVerifiedPacket(stream, entry.dataOffset, entry.header.Size(), data, checks);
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
    // ends take (run()). The entries of the lowest starts and of the highest ends are found in one pass, each kept in
    // a heap whose top is the one to give way first.
    std::vector<size_t> lowest;
    std::vector<size_t> highest;
    // The standard heap puts the element that orders last on top. With this order that is the
    // greatest of the lowest starts, and with the next one the smallest of the highest ends.
    const auto lower = [&](const size_t a, const size_t b) { return low(a) < low(b); };
    const auto higher = [&](const size_t a, const size_t b) { return high(a) > high(b); };
    // With room for two and starts of 50, 20 and 30, the heap first holds 50 and 20; then 30 comes
    // before the top, 50, and replaces it. On a tie the entry already held stays.
    const auto keep = [](std::vector<size_t> &heap, const size_t index, const auto &before) {
        if (heap.size() < RANGE_END_CHECKS) {
            heap.push_back(index);
            std::push_heap(heap.begin(), heap.end(), before);
        } else if (before(index, heap.front())) {
            // pop_heap only moves the top to the back; the new index overwrites it there and is
            // pushed into place.
            std::pop_heap(heap.begin(), heap.end(), before);
            heap.back() = index;
            std::push_heap(heap.begin(), heap.end(), before);
        }
    };
    // Both heaps are finished before any packet is checked, because a check changes the timestamps
    // that their order depends on.
    for (size_t index = 0; index < table.size(); index++) {
        if (hasTimestamps(table[index])) {
            keep(lowest, index, lower);
            keep(highest, index, higher);
        }
    }
    std::vector<size_t> ends = std::move(lowest);
    ends.insert(ends.end(), highest.begin(), highest.end());
    // In a short recording the same entry can be in both lists. Sorting brings duplicates together
    // for unique, so no packet is read twice, and the packets are visited in table order.
    std::sort(ends.begin(), ends.end());
    ends.erase(std::unique(ends.begin(), ends.end()), ends.end());
    for (const size_t index : ends) {
        check(index);
    }

    stream.clear();
    stream.seekg(position);
}

// Imports the XML description into a tree and makes a playable stream of each child that passes
// all tests. A child that fails is skipped without stopping the rest. The streams keep nodes of
// this tree, so it must live until publishStreams has copied them.
void InputDecoder::parseStreams(InputInformation &information, const std::string &description, const bool checkTypes) {
    const ekConfigTree tree = ekConfigTreeNew();
    if (tree == nullptr) {
        throw std::bad_alloc();
    }
    // The tree is handed over before the import, so it has an owner if something below throws.
    information.description.reset(tree);
    const Config::Node root = ekConfigTreeGetNode(tree, "/");
    if (!description.empty()) {
        root.importSubTreeFromXMLString(description, false);
    }

    // The count holds the next suffix to try for an output name, while the set holds the names
    // already given out, with or without a suffix.
    std::map<std::string, int32_t, std::less<>> nameCounts;
    std::set<std::string, std::less<>> usedNames;
    for (const Config::Node &child : root.getChildren()) {
        const std::string nodeName = child.getName();
        // Skipped streams keep their packets: entries naming them are not another stream's.
        if (const std::optional<int32_t> id = parseStreamId(nodeName); id) {
            // Entered for now as a stream that is not played; the entry is taken back at the end
            // of the loop if the stream passes every test.
            information.otherStreams.push_back(*id);
        }

        const std::string typeIdentifier = stringAttribute(child, "typeIdentifier");
        // A stream declared with the null type is passed over without a message, unlike the
        // invalid ones below.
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
        // A missing description is accepted; one that is present must be text.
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
            Log(logLevel::ERROR, "Stream '{:s}': invalid output name '{:s}', stream skipped.", nodeName, outputName);
            continue;
        }
        const std::optional<int32_t> id = parseStreamId(nodeName);
        if (!id) {
            Log(logLevel::ERROR, "Stream '{:s}': name is not a stream number, stream skipped.", nodeName);
            continue;
        }

        // The second stream of a name plays as name_1, the third as name_2, skipping names in use.
        std::string name = outputName;
        // try_emplace leaves an existing count alone. If "events_1" and "events" are taken, a
        // second "events" tries "events_1" with count 1, finds it in use and becomes "events_2".
        auto count = nameCounts.try_emplace(outputName, 1).first;
        while (usedNames.contains(name)) {
            name = fmt::format("{:s}_{:d}", outputName, count->second++);
        }
        usedNames.insert(name);

        // Removes this stream's own number: reaching this line means it was valid and was pushed
        // in this same pass, with nothing added after it.
        information.otherStreams.pop_back();
        // The type is set to NULL_TYPE here, even when checkTypes looked it up; the identifier is
        // what the stream carries.
        information.streams.push_back({*id, name, typeIdentifier, NULL_TYPE, child});
    }
}

} // namespace ek
