#pragma once

// `ek::InputDecoder`: the reading half of the AEDAT 4 support. Its static operations open a recording, check its
// version line and IO header, obtain its data table (the stored one, or one rebuilt by scanning the packets of a file
// whose writer never closed it), derive its time range and turn its stream description into playable streams and a
// module's output nodes. A decoder object plays an opened file, one time window per call of run().
//
// A recording is outside input (files are exchanged, and the file to play is set over the network): every length,
// offset and size read from it is checked against the file before use, decompressed sizes are capped, and packet
// buffers are verified before any unpack function sees them.

#include "ek-processing/io/byte_buffer.hpp"
#include "ek-processing/io/compression_type.hpp"
#include "ek-processing/io/decompression.hpp"
#include "ek-processing/io/file_buffer.hpp"
#include "ek-processing/io/file_data_table.hpp"
#include "ek-processing/io/input_information.hpp"
#include "ek-processing/io/packet_verification.hpp"
#include "ek-processing/io/playback_pacer.hpp"
#include "ek-processing/io/read_ahead.hpp"

#include "ek-sdk/config.hpp"
#include "ek-sdk/logger.hpp"
#include "ek-sdk/module.h"
#include "ek-sdk/repeated_report.hpp"
#include "ek-sdk/runtime_config.hpp"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <expected>
#include <fstream>
#include <functional>
#include <istream>
#include <limits>
#include <map>
#include <optional>
#include <string>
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
                 RuntimeConfig &config, Logger &log, const InputChecks &checks, const std::string &fileName = {});

    InputDecoder(const InputDecoder &) = delete;
    InputDecoder &operator=(const InputDecoder &) = delete;

    // ---- Opening and indexing ----

    // A binary input stream on the file (failed, not thrown, when the file cannot be opened). Throws
    // std::runtime_error when the file cannot be read (inputFileRefusal: missing, not a regular file, not readable),
    // naming why, or its extension is not exactly ".aedat4".
    static std::ifstream openFile(const std::string &path);

    // Checks the version line and IO header, loads (or rebuilds) the data table, derives the time range and lists
    // the playable streams. With a module node (may be null), writes its `fileSize` and re-creates `seek`,
    // `seekStart` and `seekEnd` for the file's length; publishStreams() later copies the streams' descriptions onto
    // its outputs. Leaves the stream after the IO header. Throws std::runtime_error with the file's fault.
    static InputInformation parseHeader(std::istream &stream, const Config::Node moduleNode, const bool checkTypes,
                                        const InputChecks &checks);

    // The stored data table, in file order, or a rebuilt one when the header has no position, or when the stored one
    // cannot be used (the file ends before or inside it, it does not decompress or is no verifying "FTAB" buffer
    // ending the file), which a WARNING says: the packets of such a file are intact as a rule. Without
    // `checks.mendTable`, nothing in place of a rebuilt table. Throws std::runtime_error for a table stored larger
    // than `checks.maxDataTableSize` and for an unknown compression.
    static FileDataTable loadFileDataTable(std::istream &stream, const InputInformation &information,
                                           const InputChecks &checks);

    // A data table made by reading every packet from the first one on: what a writer that never closed its file
    // would have written. The scan ends where the packets chain up to the header's table position (a stored table that
    // cannot be used), or at a negative size, with a WARNING naming the bytes it could not read, or at a
    // packet cut short by the end of the file, with one naming the packet's stream, offset and the bytes stored of
    // those it declares; it keeps what it found before. Empty, undecodable, unverifiable packets and packets of
    // unknown types are left out, with a WARNING that counts them.
    static FileDataTable rebuildFileDataTable(std::istream &stream, const InputInformation &information,
                                              const InputChecks &checks);

    // Copies every stream's recorded attributes onto the module's output `outputs/<name>/` and the recorded
    // information attributes onto its `info/` node, rewriting `source`; then drops the kept description. An
    // attribute left there by an earlier file with another type gives way to the recorded one.
    static void publishStreams(InputInformation &information, const Config::Node moduleNode);

    // A recorded origin "<model> ... SN: <serial>, ..." becomes "<model>_<serial>"; other texts stay.
    static void rewriteSourceAttribute(const Config::Node infoNode);

    static bool isKnownCompression(const CompressionType compression) noexcept {
        const auto code = static_cast<int32_t>(compression);
        return code >= static_cast<int32_t>(CompressionType::NONE) &&
               code <= static_cast<int32_t>(CompressionType::ZSTD_HIGH);
    }

    // ---- Playback ----

    // Produces one time window of every stream: the elements whose timestamps lie in the window, at most one output
    // packet per window for a stream of element packets, one per object for single objects. Advances `seek` unless
    // paused and paces windows `timeDelay` apart. After the window that reaches the end of the recording or
    // `seekEnd`, throws std::ios_base::failure "EOF"; at once, without a window, when `seek` lies past `seekEnd`.
    void run();

    const FileBuffer &getBuffer() const noexcept { return buffer; }

    // The limits a client may change while the file plays: they hold from the next window on, which a line says.
    void setLimits(const int64_t packetSize, const int64_t windowSize);

    // Logs what the messages about packets that could not be played counted and did not report yet, and ends their
    // runs: the file was played to its end. A loop or a restart goes on counting instead.
    void flushMessages();

private:
    // The stored data table as it is, or why it cannot be used.
    static std::expected<FileDataTable, std::string>
    readStoredTable(std::istream &stream, const InputInformation &information, const InputChecks &checks);

    // The `count` stored bytes at `offset`, valid until the next call; null when the file does not hold them. A
    // packet larger than a stretch of the read-ahead is read on its own.
    const uint8_t *storedBytesAt(const int64_t offset, const size_t count);

    // The entries of a stored table that each point at a packet of their own, in file order, and wherever they leave
    // packets uncovered between the first packet and the table, those packets with entries made from what they hold,
    // read as rebuildFileDataTable() reads them (with `checks.mendTable`). An entry that repeats or overlaps another,
    // points outside the packets, or has a size its stored packet header does not have, is damage and left out. What
    // was wrong is one WARNING. A table whose entries cover the packets one after the other is returned as it is,
    // found from their offsets and sizes alone.
    static FileDataTable coverPacketArea(std::istream &stream, FileDataTable table, const InputInformation &information,
                                         const InputChecks &checks);

    // Whether the entries of `table`, in file order, cover the packets from the first one to the data table one after
    // the other.
    static bool coversPacketArea(const FileDataTable &table, const InputInformation &information);

    // An entry holds its packet's first and last timestamps, its earliest and latest only when its elements are in
    // time order. The packets that could hold the recording's earliest or latest element are read (a few from each
    // end, in the order of their entries' times), and their entries take the span found, so that the recording's
    // range holds those elements.
    static void checkRangeEnds(std::istream &stream, InputInformation &information, const InputChecks &checks);

    // The description's stream nodes, in name order, as playable streams. Streams whose node name, type identifier
    // or output name could not serve as such are skipped with an ERROR.
    static void parseStreams(InputInformation &information, const std::string &description, const bool checkTypes);

    // The played stream of that id; none for a stream the recording describes but does not play, or does not hold.
    const StreamInformation *streamOf(const int32_t streamId) const;

    // Whether the recording's description holds the stream, played or not.
    bool isDescribed(const int32_t streamId) const;

    // Entries that name a stream the description does not hold are selected by no window. The stored packet header in
    // front of each holds the packet's true stream: one that is played takes the entry as damaged, so that its
    // elements, as many as the packet holds, are counted where they belong instead of vanishing. The packets of a
    // stream the description does not hold either (a recorder's own entry and header agree on it) are played by no
    // output: one WARNING per such stream counts them and the elements they hold, read from the packets.
    std::vector<MovedEntry> claimEntriesOfNoStream();

    // The number of elements the packet stored at `dataOffset` under the header `stored` holds as a packet of
    // `stream`, or, without one, of the type its bytes name; nothing when it cannot be read, decompressed or verified
    // as one. Uses `windowBytes`.
    std::optional<int64_t> storedElements(const int64_t dataOffset, const PacketHeader &stored,
                                          const StreamInformation *stream);

    // How a line about a damaged entry ends: the elements its packet holds, when they could be counted.
    static std::string skippedElements(const std::optional<int64_t> elements);

    // The bytes of a packet: from the cache, or read, decompressed and checked. A packet read now is looked at for
    // the span and order of its elements: its span becomes its own (in the index), and elements out of time order are
    // put in order, so that the window each belongs to takes it. Read bytes stay in `windowBytes` (reused, valid until
    // the next read) unless keep() moves them into the cache. Null when the packet cannot be played, which is reported
    // (the first time with the packet's offset, then counted) and stays its state.
    const ByteBuffer *packetBytes(const PacketBuffer &packet, const StreamInformation &stream);

    const ByteBuffer *fail(const PacketBuffer &packet, const PacketFault fault, const int32_t owner);

    const ByteBuffer *readPacket(const PacketBuffer &packet, const StreamInformation &stream);

    // The span of the elements of the packet just read into `windowBytes`, from the packet itself; elements out of
    // time order are put in order. Packets whose elements the checks cannot read keep their entry's timestamps.
    void placeInTime(const PacketBuffer &packet, const StreamInformation &stream);

    // Moves the packet just read into the cache, for later windows; its bytes then stay valid there.
    const ByteBuffer *keep(const PacketBuffer &packet, const bool ahead);

    bool checkIdentifier(const ByteBuffer &bytes, const PacketBuffer &packet, const StreamInformation &stream);

    // Reads the stream's packets after the window, in the order of their entries' starts, that have not been looked
    // at yet, up to the first whose own span begins after the window: a packet whose elements are out of time order
    // may hold elements of this window although its entry starts later. Read after the window's own packets, they
    // follow them in the file as a rule. What is read stays cached; the packets whose span reaches into the window
    // are returned, to be played with it.
    std::vector<size_t> readAhead(const StreamInformation &stream, const int64_t startTimestamp,
                                  const int64_t endTimestamp);

    // At the start of a stretch of windows (a start, a seek), the packets before the window were never read in it:
    // those not looked at yet are read, latest start first, up to the first whose own span ends before the window,
    // since a packet whose elements are out of time order may hold elements of this window although its entry ends
    // earlier. What is read stays cached; the packets whose span reaches into the window are returned, to be played
    // with it.
    std::vector<size_t> readBehind(const StreamInformation &stream, const int64_t startTimestamp,
                                   const int64_t endTimestamp);

    // A window's events arrive packet by packet. Room for all of them at once spares a new output packet (one whose
    // memory the engine has not recycled yet) its growth by doubling, each step a copy into fresh memory. The counts
    // come from the file: a packet counts for at most as many events as its largest allowed size could hold, and the
    // window for at most as many as its limit holds.
    void reserveWindow(const StreamInformation &stream, const FileBuffer::Selection &selected);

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

    struct WindowGathering;

    // Plays the stream's elements from `startTimestamp` to `endTimestamp`, the window from `shownStart` on for a user.
    void playStream(const StreamInformation &stream, const int64_t startTimestamp, const int64_t endTimestamp,
                    const int64_t shownStart);

    // Sends the window's gathered elements, in time order.
    void commitWindow(const StreamInformation &stream, WindowGathering &window);

    void noteSent(const StreamInformation &stream, const ekTypeTimeElementExtractor &sent);

    // Where the packet's elements not yet accounted for in this stretch of windows begin; nothing when all are.
    std::optional<int64_t> unsettledFrom(const PacketBuffer &packet) const;

    // The number of the packet's elements (in time order) from `lowest` to `highest`.
    int64_t countElements(const PacketBuffer &packet, const ByteBuffer &bytes, const ekType &type, const int64_t lowest,
                          const int64_t highest) const;

    // The one way out of every packet a window takes: its elements not yet accounted for in this stretch of windows
    // are played in the window of their timestamps, or left out with a count and a reason (earlier than the last
    // one sent, the window full, the packet not playable).
    void settlePacket(const PacketBuffer &packet, const StreamInformation &stream, WindowGathering &window);

    // Unpacks the packet's elements from `playFrom` to the window's end into the stream's pending output.
    void unpackRange(const PacketBuffer &packet, const ByteBuffer &bytes, const StreamInformation &stream,
                     WindowGathering &window, const int64_t playFrom);

    // A packet whose time goes back and whose elements cannot be put in order goes out on its own, whole.
    void playWhole(const PacketBuffer &packet, const ByteBuffer &bytes, const StreamInformation &stream,
                   WindowGathering &window);

    // A packet the stream's type could not unpack: said, and its `elements` left out.
    void leaveOutNotUnpacked(const PacketBuffer &packet, const StreamInformation &stream,
                             const std::exception &exception, int64_t elements);

    // One line for each stream of which something was left out: the count of what was played and of what was left
    // out, by reason.
    void reportAccounts() const;

    // Says what the stretch of windows left out and throws std::ios_base::failure "EOF".
    [[noreturn]] void endPlayback();

    // Sleeps the rest of `timeDelay` after the window's work, in slices, leaving early when the module is stopped; says
    // when playback falls behind the delay (PlaybackPacer).
    void pace(const std::chrono::steady_clock::time_point windowStart, const int64_t position, const bool continues);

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
    RepeatedReport notStoredError;
    // Falling behind `timeDelay` again after a window kept up.
    RepeatedReport slowPlaybackWarning;
    int64_t maxPacketSize;
    int64_t maxWindowSize;
    // Per stream id.
    std::map<int32_t, StreamAccount> accounts;
    // Counts the stretches of consecutive windows: a packet's account belongs to one.
    uint32_t stretch{0};
    int64_t stretchStart{0};
};

} // namespace ek
