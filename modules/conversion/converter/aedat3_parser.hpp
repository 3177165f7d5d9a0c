#pragma once

// Readers of AEDAT 3.0 and 3.1 recordings: the text header once, then one event packet of the file per call,
// turned into events, frames, IMU samples or triggers and committed to the converter's outputs. The two versions
// differ only in how the header ends and in the orientation and colour of their data (Aedat3Variant).
//
// Recordings come from outside: every packet header is checked before anything behind it is read, and a packet the
// reader cannot trust ends the conversion with an ERROR naming its offset, keeping what was committed before.

#include "converter_outputs.hpp"
#include "recording_file.hpp"

#include "ek-processing/module.hpp"

#include "ek-sdk/repeated_report.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace ek::converter {

enum class Aedat3Variant {
    // Rows counted from the bottom, grey frames stored upside down, no end line in the header.
    V30,
    V31,
};

// The 28 bytes in front of every event packet, little-endian.
struct Aedat3PacketHeader {
    int16_t eventType{0};
    int16_t eventSource{0};
    int32_t eventSize{0};
    int32_t eventTSOffset{0};
    int32_t eventTSOverflow{0};
    int32_t eventCapacity{0};
    int32_t eventNumber{0};
    int32_t eventValid{0};
};

class HeaderLines;

class Aedat3ParserBase {
public:
    static constexpr int64_t PACKET_HEADER_SIZE = 28;
    // Largest payload (event number × event size) a packet may claim.
    static constexpr int64_t MAX_PACKET_PAYLOAD = int64_t{256} << 20;

    // The header's values; 0 until the header gives them.
    int64_t timeOffset{0};
    uint16_t formatFlags{0};
    int16_t sourceID{0};
    uint64_t eksSizeX{0};
    uint64_t eksSizeY{0};
    uint64_t apsSizeX{0};
    uint64_t apsSizeY{0};

    // Reads and converts the next packet. 0 when no further packet can be read (end of the file, a read error, a
    // packet cut short or one that fails its checks); else the bytes the packet took, its header included.
    int64_t get_data(EventOutput &events, FrameOutput &frames, ImuOutput &imu, TriggerOutput &triggers);

    // Logs what the repeated messages counted and did not report yet (the conversion ends).
    void flushMessages();

    // The decoders: each reads the packet's events and returns their bytes, or nothing when the packet ends the
    // conversion (logged).
    std::optional<int64_t> parse_specialEvent_packet(const Aedat3PacketHeader &header, TriggerOutput &triggers);
    std::optional<int64_t> parse_polarityEvent_packet(const Aedat3PacketHeader &header, EventOutput &events);
    std::optional<int64_t> parse_frameEvent_packet(const Aedat3PacketHeader &header, FrameOutput &frames);
    std::optional<int64_t> parse_imu6Event_packet(const Aedat3PacketHeader &header, ImuOutput &imu);

protected:
    // Opens the recording; a failed open shows at the first read.
    // Repeated messages are counted for the module of `moduleData`, per file.
    Aedat3ParserBase(Logger &logger, ekModuleData moduleData, const std::string &path, Aedat3Variant variant);

    // Reads the header from the start of the file and leaves the stream at the first packet; the stream position.
    // Throws std::runtime_error for a header the reader cannot use, among them one without the event sensor's size.
    int64_t parseHeader();

private:
    void parseFormatLine(const std::string &line, const HeaderLines &lines);
    void parseSourceLine(const std::string &line, const HeaderLines &lines);
    void parseStartTimeLine(const std::string &line, const HeaderLines &lines);
    // Logs the error, then the line it was found in, and throws `thrown`.
    [[noreturn]] void headerError(const HeaderLines &lines, const std::string &logged, const char *thrown);

    // Checks the packet's sizes against what its events use; false (logged) when they cannot be trusted.
    bool checkPacket(const Aedat3PacketHeader &header, int64_t minimumEventSize);
    // Reads the packet's events into the event buffer, a run of whole events at a time, and hands each run to
    // `decode` (start, count; false stops). Returns the payload's bytes, or nothing when the packet ended the
    // conversion.
    template <typename Decode>
    std::optional<int64_t> forEachChunk(const Aedat3PacketHeader &header, Decode &&decode);
    // The same, one event at a time.
    template <typename Decode>
    std::optional<int64_t> forEachEvent(const Aedat3PacketHeader &header, Decode &&decode);
    // Notes an element at `time` after the latest one of its packet (`latest`, updated): one that goes back is
    // counted in a WARNING. Its output puts the packet back in time order before committing it.
    // Time going back inside a packet is counted, and `output` puts the packet in time order.
    template <typename Output>
    void noteTime(const int64_t time, int64_t &latest, Output &output) {
        if (time < latest) [[unlikely]] {
            output.noteTimeWentBack();
            reportTimeGoingBack(time, latest);
            return;
        }
        latest = time;
    }
    void reportTimeGoingBack(int64_t time, int64_t latest);
    // Out of line, so that the polarity loop keeps its values in registers.
    [[gnu::noinline]] void reportInvalidCoordinates(int16_t x, int16_t y);
    bool decodeFrame(const Aedat3PacketHeader &header, const uint8_t *event, FrameOutput &frames);
    void stopAt(const std::string &reason);
    // No packet follows any more: `get_data` returns 0 from now on.
    void endConversion();
    // The file ended `partialBytes` into the packet header at `packetOffset`.
    void reportEnd(int64_t partialBytes);

    Logger &logger;
    RecordingFile file;
    Aedat3Variant variant;
    // File offset of the next byte the stream gives.
    int64_t offset{0};
    // Offset of the packet being read, for the messages.
    int64_t packetOffset{0};
    bool ended{false};
    // Reused from packet to packet; its capacity only grows, up to the largest run of events read at once.
    std::vector<uint8_t> eventBuffer;
    int64_t invalidCoordinates{0};
    int64_t timestampsOutOfOrder{0};
    RepeatedReport invalidCoordinatesWarning;
    RepeatedReport nonMonotonicWarning;
    RepeatedReport framePositionWarning;
    RepeatedReport imu9Error;
    RepeatedReport spikeError;
    RepeatedReport unknownTypeError;
};

// AEDAT 3.0: rows of events and frames counted from the bottom; the header ends at the first line without '#'.
class Aedat3Parser : public Aedat3ParserBase {
public:
    Aedat3Parser(Logger &logger, ekModuleData moduleData, const std::string &path)
        : Aedat3ParserBase(logger, moduleData, path, Aedat3Variant::V30) {}

    uint32_t parse_aedat3_header() { return static_cast<uint32_t>(parseHeader()); }
};

// AEDAT 3.1: colour frames; the header ends at its end line.
class Aedat31Parser : public Aedat3ParserBase {
public:
    Aedat31Parser(Logger &logger, ekModuleData moduleData, const std::string &path)
        : Aedat3ParserBase(logger, moduleData, path, Aedat3Variant::V31) {}

    uint32_t parse_aedat31_header() { return static_cast<uint32_t>(parseHeader()); }
};

} // namespace ek::converter
