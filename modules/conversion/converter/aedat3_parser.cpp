/*
 * Turns AEDAT 3.0 and 3.1 recordings into events, frames, IMU samples and triggers. parseHeader
 * must run first: it reads the text header for sensor sizes and start time, and leaves the stream
 * and `offset` at the first packet. Each get_data call then takes one packet, picks a decoder by
 * its event type, and the decoder pulls the payload through forEachChunk in bounded reads and
 * commits what it decoded. `offset` mirrors the stream position, so whatever reads or seeks must
 * move both. Trouble in the header throws; trouble in a packet is logged and sets `ended`, after
 * which get_data returns 0.
 */
#include "aedat3_parser.hpp"
#include "header_lines.hpp"

#include "ek-sdk/printable_text.hpp"

#include <fmt/format.h>
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <iomanip>
#include <limits>
#include <locale>
#include <regex>
#include <sstream>
#include <stdexcept>
#include <string_view>
#include <utility>

namespace ek::converter {

namespace {

// Header lines of 3.0 files were read into a buffer of 1024 characters; 3.1 lines may be longer, within reason.
constexpr size_t MAX_LINE_V30 = 1023;
constexpr size_t MAX_LINE_V31 = size_t{64} << 10;
// Longest text a header scan takes, as the writers' buffers allowed.
constexpr size_t MAX_FIELD = 1024;
// Whole events read at once: one read per packet for the packets cameras write, bounded memory for huge ones.
constexpr int64_t READ_CHUNK = int64_t{4} << 20;
// Sensor sizes the system's events and frames can carry.
constexpr uint64_t MAX_SENSOR_SIZE = 32767;

// The fewest bytes an event of each type may have, as checkPacket enforces before decoding. They
// cover the last field a decoder reads: the IMU temperature, for instance, fills bytes 32 to 35.
// Events may be larger, so the step from one to the next is the packet's own event size, not these
// constants.
constexpr int64_t SPECIAL_EVENT_SIZE = 8;
constexpr int64_t POLARITY_EVENT_SIZE = 8;
constexpr int64_t FRAME_EVENT_HEADER = 36;
constexpr int64_t IMU6_EVENT_SIZE = 36;

// Compared with the packet header's type after a cast to uint16_t. IMU9 and SPIKE are listed so
// that they get an error message of their own; they are passed over like unknown types.
enum EventType : uint16_t {
    SPECIAL = 0,
    POLARITY = 1,
    FRAME = 2,
    IMU6 = 3,
    IMU9 = 4,
    SPIKE = 12,
};

// Copies the bytes, because a field can lie at any address when the event size is odd. The value
// is taken in the host's byte order.
int32_t readInt32(const uint8_t *bytes) {
    int32_t value = 0;
    std::memcpy(&value, bytes, sizeof(value));
    return value;
}

uint32_t readUint32(const uint8_t *bytes) {
    uint32_t value = 0;
    std::memcpy(&value, bytes, sizeof(value));
    return value;
}

float readFloat(const uint8_t *bytes) {
    float value = 0;
    std::memcpy(&value, bytes, sizeof(value));
    return value;
}

// Picks the fields from their byte offsets one by one, so the padding of the struct does not
// matter. The values are unchecked here: sizes and counts may be negative or huge until
// checkPacket has passed them.
Aedat3PacketHeader unpackHeader(const std::array<uint8_t, 28> &bytes) {
    Aedat3PacketHeader header;
    std::memcpy(&header.eventType, bytes.data(), 2);
    std::memcpy(&header.eventSource, bytes.data() + 2, 2);
    header.eventSize = readInt32(bytes.data() + 4);
    header.eventTSOffset = readInt32(bytes.data() + 8);
    header.eventTSOverflow = readInt32(bytes.data() + 12);
    header.eventCapacity = readInt32(bytes.data() + 16);
    header.eventNumber = readInt32(bytes.data() + 20);
    header.eventValid = readInt32(bytes.data() + 24);
    return header;
}

// The packet's overflow is the high part of all its timestamps.
int64_t eventTime(const Aedat3PacketHeader &header, const int32_t timestamp) {
    // One overflow step is 2^31 µs: overflow 1 with timestamp 5 gives 2147483653. The shift is
    // done unsigned so that a negative overflow is well defined. A negative timestamp is
    // sign-extended and its ones cover the high part, so overflow 1 with timestamp -1 gives -1.
    const auto high = static_cast<uint64_t>(static_cast<int64_t>(header.eventTSOverflow)) << 31;
    return static_cast<int64_t>(high | static_cast<uint64_t>(static_cast<int64_t>(timestamp)));
}

// The trigger of a special event, by its special-event type.
std::optional<TriggerType> triggerTypeOf(const uint8_t specialType) {
    // Types that are missing here, such as 0 or 5 to 11, yield no trigger, and
    // parse_specialEvent_packet drops the event.
    static constexpr std::array<std::pair<uint8_t, TriggerType>, 10> TRIGGERS{{
        {1, TriggerType::TIMESTAMP_RESET},
        {2, TriggerType::EXTERNAL_INPUT_RISING_EDGE},
        {3, TriggerType::EXTERNAL_INPUT_FALLING_EDGE},
        {4, TriggerType::EXTERNAL_INPUT_PULSE},
        {12, TriggerType::EXTERNAL_GENERATOR_RISING_EDGE},
        {13, TriggerType::EXTERNAL_GENERATOR_FALLING_EDGE},
        {14, TriggerType::FRAME_START},
        {15, TriggerType::FRAME_END},
        {16, TriggerType::EXPOSURE_START},
        {17, TriggerType::EXPOSURE_END},
    }};
    for (const auto &[type, trigger] : TRIGGERS) {
        if (type == specialType) {
            return trigger;
        }
    }
    return std::nullopt;
}

// The sizes a source line leads to, collected here so that parseSourceLine can check them before
// any member changes.
struct SensorSizes {
    uint64_t eksX;
    uint64_t eksY;
    uint64_t apsX;
    uint64_t apsY;
    // Sources that leave the frame size (or every size) as it was.
    bool keepAps;
    bool keepEks;
};

// Names are matched whole and case-sensitively. A source that keeps the event size, as VESPRA
// does, passes on whatever was set before; if that is zero, parseHeader refuses the recording.
std::optional<SensorSizes> knownSource(const std::string_view name) {
    if (name == "QUARL") {
        return SensorSizes{128, 128, 0, 0, true, false};
    }
    if (name == "TARIN240A" || name == "TARIN240B" || name == "TARIN240C") {
        return SensorSizes{240, 180, 240, 180, false, false};
    }
    if (name == "TARIN128") {
        return SensorSizes{128, 128, 128, 128, false, false};
    }
    if (name == "TARIN346A" || name == "TARIN346B" || name == "TARIN346Cbsi" || name == "TARIN346" ||
        name == "TARIN346bsi") {
        return SensorSizes{346, 260, 346, 260, false, false};
    }
    if (name == "TARIN640") {
        return SensorSizes{640, 480, 640, 480, false, false};
    }
    // The event sensor has half the frame's width and height here, so event and frame coordinates
    // do not share one scale.
    if (name == "TARINHet640" || name == "TARIN640het") {
        return SensorSizes{320, 240, 640, 480, false, false};
    }
    if (name == "TARIN208") {
        return SensorSizes{208, 192, 208, 192, false, false};
    }
    if (name == "VESPRA") {
        return SensorSizes{0, 0, 0, 0, true, true};
    }
    return std::nullopt;
}

// Skips blanks as a scan's white space does.
size_t skipSpace(const std::string_view text, size_t position) {
    // The cast matters: isspace is undefined for the negative values a plain char above 127 can
    // have.
    while (position < text.size() && std::isspace(static_cast<unsigned char>(text[position])) != 0) {
        position++;
    }
    return position;
}

// An unsigned decimal number as a scan reads it (blanks and a sign allowed, a minus wrapping as the C library's
// conversion does); nothing when no digit follows.
std::optional<uint64_t> scanSize(const std::string_view text, size_t &position) {
    const size_t start = skipSpace(text, position);
    // strtoull needs a terminated string, which a view does not promise, hence the copy. 32
    // characters hold any 64-bit decimal number with its sign.
    const std::string digits(text.substr(start, std::min<size_t>(text.size() - start, 32)));
    char *end = nullptr;
    errno = 0;
    const unsigned long long value = std::strtoull(digits.c_str(), &end, 10);
    if (end == digits.c_str()) {
        return std::nullopt;
    }
    position = start + static_cast<size_t>(end - digits.c_str());
    // An overflowing number still counts as read, with `position` behind its digits. The maximum
    // lies beyond MAX_SENSOR_SIZE, so parseSourceLine then refuses the header rather than use a
    // clipped size.
    if (errno == ERANGE) {
        return std::numeric_limits<uint64_t>::max();
    }
    return value;
}

// Moves `position` behind the literal on a match and leaves it alone otherwise, so a caller can
// try something else at the same place. `position` must not exceed the text's length, or substr
// throws.
bool consume(const std::string_view text, size_t &position, const std::string_view literal) {
    if (text.substr(position, literal.size()) != literal) {
        return false;
    }
    position += literal.size();
    return true;
}

// The sizes a key text names, in its order, as far as it gives them.
void scanKeySizes(const std::string_view text, SensorSizes &sizes) {
    size_t position = 0;
    const std::array<std::pair<std::string_view, uint64_t *>, 4> keys{{{"eksSizeX=", &sizes.eksX},
                                                                       {"eksSizeY=", &sizes.eksY},
                                                                       {"apsSizeX=", &sizes.apsX},
                                                                       {"apsSizeY=", &sizes.apsY}}};
    // The first key that is missing or out of order ends the scan, and the sizes not reached keep
    // their values. "eksSizeX=346,eksSizeY=260" sets the two event sizes, then finds no comma and
    // leaves the frame sizes; a text that starts with "apsSizeX=" sets nothing.
    for (size_t k = 0; k < keys.size(); k++) {
        if (k > 0 && !consume(text, position, ",")) {
            return;
        }
        position = skipSpace(text, position);
        if (!consume(text, position, keys[k].first)) {
            return;
        }
        const std::optional<uint64_t> value = scanSize(text, position);
        if (!value) {
            return;
        }
        *keys[k].second = *value;
    }
}

// The integer at the start of a short text as the C library reads one: a sign, then at least one digit.
std::optional<int64_t> leadingInteger(const std::string_view text) {
    // from_chars accepts no plus sign, so the sign is stepped over first and applied at the end.
    const bool hasSign = !text.empty() && (text.front() == '+' || text.front() == '-');
    const char *first = text.data() + (hasSign ? 1 : 0);
    int64_t value = 0;
    const auto [last, error] = std::from_chars(first, text.data() + text.size(), value);
    if (error != std::errc() || last == first) {
        return std::nullopt;
    }
    return (hasSign && text.front() == '-') ? -value : value;
}

// Seconds east of UTC that a zone text such as "+0200", "-05:30", "+02" or "Z" names; 0 when it names none. Nothing
// when its hour or minute part holds no digit.
std::optional<int64_t> zoneOffset(std::string zone) {
    if (zone == "Z" || zone.empty() || (zone.front() != '+' && zone.front() != '-')) {
        return 0;
    }
    const bool negative = zone.front() == '-';
    // "-05:30" becomes "0530" once sign and colon are gone: 5 · 3600 + 30 · 60 = 19800, returned
    // as -19800. A rest that is neither two nor four characters long, such as the "2" of "+2",
    // counts as no zone and gives 0.
    zone.erase(0, 1);
    if (zone.size() > 2 && zone[2] == ':') {
        zone.erase(2, 1);
    }
    if (zone.size() != 2 && zone.size() != 4) {
        return 0;
    }
    const std::optional<int64_t> hours = leadingInteger(std::string_view(zone).substr(0, 2));
    const std::optional<int64_t> minutes =
        (zone.size() == 4) ? leadingInteger(std::string_view(zone).substr(2)) : std::optional<int64_t>(0);
    // A text of the right length without digits, such as "+ZZ", ends here. The caller must tell
    // this from an offset of 0, since it refuses the file for it.
    if (!hours || !minutes) {
        return std::nullopt;
    }
    const int64_t seconds = *hours * 3600 + *minutes * 60;
    return negative ? -seconds : seconds;
}

} // namespace

Aedat3ParserBase::Aedat3ParserBase(Logger &logger, ekModuleData moduleData, const std::string &path,
                                   const Aedat3Variant variant)
    : logger(logger), file(path), variant(variant),
      invalidCoordinatesWarning(moduleData, logLevel::WARNING, "invalid coordinates", path),
      nonMonotonicWarning(moduleData, logLevel::WARNING, "non-monotonic timestamp", path),
      framePositionWarning(moduleData, logLevel::WARNING, "frame position", path),
      imu9Error(moduleData, logLevel::ERROR, "IMU9 events", path),
      spikeError(moduleData, logLevel::ERROR, "spike events", path),
      unknownTypeError(moduleData, logLevel::ERROR, "unknown packet type", path) {}

// Does not return. The callers depend on that: parseSourceLine reads the optional number right
// after its check. The log gets the detailed text, the exception the short one.
void Aedat3ParserBase::headerError(const HeaderLines &lines, const std::string &logged, const char *thrown) {
    logger.error.write(logged);
    logger.error.format("The header of {:s} is not usable ({:s}); the file is not converted.", file.name(),
                        lines.where());
    throw std::runtime_error(thrown);
}

// The second and third header lines are taken as format and source by position, whatever they
// begin with, and an unusable one throws. If the header ends before them, that is let through
// until the size check below. Returns the offset of the first packet.
int64_t Aedat3ParserBase::parseHeader() {
    std::ifstream &stream = file.stream();
    // A stream in a failed state ignores seeks, so its flags are cleared before going back to the
    // start.
    stream.clear();
    stream.seekg(0, std::ios::beg);
    HeaderLines lines(file);
    const size_t maxLength = (variant == Aedat3Variant::V30) ? MAX_LINE_V30 : MAX_LINE_V31;
    // The file ended inside a header line.
    bool cut = false;
    // The next header line, or nothing when the next line starts no header line (the end of the file, an empty
    // line, a line without '#'; the stream then stays at its start) or is cut short by the end of the file.
    const auto next = [&]() -> std::optional<std::string> {
        std::optional<HeaderLines::Line> line = lines.next(maxLength);
        if (!line) {
            return std::nullopt;
        }
        // An incomplete line comes in two kinds. Without the line's own `cut` flag the file ended
        // inside it: the header ends here and the end is reported after the loop. With the flag
        // the line is longer than `maxLength`, and parsing stops with an exception, since a
        // shortened line could be misread.
        if (!line->complete && !line->cut) {
            cut = true;
            return std::nullopt;
        }
        if (line->cut) {
            logger.error.format("Header {:s} (offset {:d}) is longer than {:d} characters.", lines.where(),
                                lines.offset(), maxLength);
            throw std::runtime_error("Header line too long.");
        }
        return std::move(line->text);
    };

    // The version line, which the module has read already.
    next();
    bool sourceLine = false;
    std::optional<std::string> line = next();
    if (line) {
        parseFormatLine(*line, lines);
        line = next();
    }
    if (line) {
        parseSourceLine(*line, lines);
        sourceLine = true;
        line = next();
    }
    bool endLine = false;
    for (; line; line = next()) {
        // The comparison includes the carriage return because the line text keeps it; the source
        // and start time parsers stop at '\r' for the same reason. A 3.0 header has no such line,
        // so there the loop runs until a line does not start with '#'.
        if (variant == Aedat3Variant::V31 && *line == "#!END-HEADER\r") {
            endLine = true;
            break;
        }
        // Other lines are passed over. If several start times are usable, the last one counts.
        if (line->starts_with("#Start-Time: ")) {
            parseStartTimeLine(*line, lines);
        }
    }
    // A 3.1 header ends with its end line; the end of a 3.0 header shows only at the first packet.
    if (cut || (!endLine && lines.atEndOfFile())) {
        lines.reportCut(logger, !cut);
    }

    // The sizes are the outputs' for the whole run, published before any packet is read: without the event sensor's
    // there is no size events could be placed in.
    if (eksSizeX == 0 || eksSizeY == 0) {
        // `sourceLine` just selects the message: a source without a size and a header without a
        // source line are different faults for the user, though both end in the same exception.
        // The frame sizes may stay 0.
        if (sourceLine) {
            logger.error.format("The source line of {:s} gives no size of the event sensor (events {:d} x {:d}); a "
                                "recording without it cannot be converted.",
                                file.name(), eksSizeX, eksSizeY);
        } else {
            logger.error.format("The header of {:s} ends in line {:d} without a source line, so the size of the event "
                                "sensor is unknown; a recording without it cannot be converted.",
                                file.name(), lines.number());
        }
        throw std::runtime_error("No sensor size found.");
    }

    // Reading header lines may have run into the end of the file or past the header's last line,
    // so the flags are cleared and the stream is put back to where the packets start. From here on
    // `offset` has to match it.
    stream.clear();
    stream.seekg(lines.end());
    offset = lines.end();
    return offset;
}

// Takes the first word after "#Format:" and turns it into flags. A missing prefix and a missing
// word both leave `word` empty and are refused together.
void Aedat3ParserBase::parseFormatLine(const std::string &line, const HeaderLines &lines) {
    size_t position = 0;
    std::string word;
    if (consume(line, position, "#Format:")) {
        position = skipSpace(line, position);
        const size_t end = std::min(line.size(), position + MAX_FIELD);
        while (position < end && std::isspace(static_cast<unsigned char>(line[position])) == 0) {
            word.push_back(line[position++]);
        }
    }
    if (word.empty()) {
        headerError(lines, fmt::format("No valid format string found. Line is: {:s}", printable(line)),
                    "No valid format string found.");
    }

    formatFlags = 0;
    // RAW has to be the whole word and means no flags. The other two names are searched inside the
    // word, so one that holds both "SerializedTS" and "PNGFrames" gives 1 | 2 = 3.
    if (word == "RAW") {
        return;
    }
    if (word.find("SerializedTS") != std::string::npos) {
        formatFlags |= 1U;
    }
    if (word.find("PNGFrames") != std::string::npos) {
        formatFlags |= 2U;
    }
    if (formatFlags == 0) {
        headerError(lines, "No valid format ID found.", "No valid format ID found.");
    }
}

void Aedat3ParserBase::parseSourceLine(const std::string &line, const HeaderLines &lines) {
    std::optional<int16_t> number;
    std::string name;
    size_t position = 0;
    if (consume(line, position, "#Source")) {
        position = skipSpace(line, position);
        const std::string digits = line.substr(position, std::min<size_t>(line.size() - position, 32));
        char *end = nullptr;
        errno = 0;
        // Base 0 lets the prefix choose the base: "16" and "0x10" both give 16, while "010" gives
        // 8. A value outside 16 bits leaves `number` empty, and the header is refused below.
        const long value = std::strtol(digits.c_str(), &end, 0);
        if (end != digits.c_str() && errno == 0 && value >= std::numeric_limits<int16_t>::min() &&
            value <= std::numeric_limits<int16_t>::max()) {
            number = static_cast<int16_t>(value);
            position += static_cast<size_t>(end - digits.c_str());
        }
    }
    if (number && consume(line, position, ":")) {
        position = skipSpace(line, position);
        // Without a carriage return find gives npos, the largest value, so the minimum falls to
        // the line's end or the field limit.
        const size_t end = std::min({line.find('\r', position), line.size(), position + MAX_FIELD});
        name = line.substr(position, end - position);
    }
    if (!number || name.empty()) {
        headerError(lines, "No valid device name found. Format could not be identified", "No valid format found.");
    }
    sourceID = *number;

    // Starts from the present sizes, so that a source which names none, or just some, leaves the
    // others as they are.
    SensorSizes sizes{eksSizeX, eksSizeY, apsSizeX, apsSizeY, false, false};
    std::optional<SensorSizes> known = knownSource(name);
    if (known) {
        logger.info.format("Source is: {:s}", name);
        if (!known->keepEks) {
            sizes.eksX = known->eksX;
            sizes.eksY = known->eksY;
        }
        if (!known->keepAps) {
            sizes.apsX = known->apsX;
            sizes.apsY = known->apsY;
        }
    } else {
        std::string_view keyText;
        for (const std::string_view prefix : {"File,", "Network,", "Processor,"}) {
            if (std::string_view(name).starts_with(prefix)) {
                keyText = std::string_view(name).substr(prefix.size());
                break;
            }
        }
        // A null pointer here means that no prefix matched. A name that is just "File," also gives
        // an empty view, but one that points into `name`, and it is accepted with the sizes
        // unchanged; a test with empty() would refuse it.
        if (keyText.data() == nullptr) {
            headerError(lines, "No valid source found.", "No valid source found.");
        }
        logger.info.format("Source is: {:s}", printable(name));
        scanKeySizes(keyText, sizes);
    }

    // Events carry 16-bit coordinates and frames at most 32767 pixels a side.
    if (sizes.eksX > MAX_SENSOR_SIZE || sizes.eksY > MAX_SENSOR_SIZE || sizes.apsX > MAX_SENSOR_SIZE ||
        sizes.apsY > MAX_SENSOR_SIZE) {
        headerError(lines,
                    fmt::format("Sensor sizes of the source line are beyond {:d}: events {:d} x {:d}, frames {:d} x "
                                "{:d}.",
                                MAX_SENSOR_SIZE, sizes.eksX, sizes.eksY, sizes.apsX, sizes.apsY),
                    "No valid source found.");
    }
    // Stored after the last check, so a refused source line leaves the earlier sizes in place.
    eksSizeX = sizes.eksX;
    eksSizeY = sizes.eksY;
    apsSizeX = sizes.apsX;
    apsSizeY = sizes.apsY;
}

void Aedat3ParserBase::parseStartTimeLine(const std::string &line, const HeaderLines &lines) {
    size_t position = skipSpace(line, std::string_view("#Start-Time:").size());
    const size_t end = std::min({line.find('\r', position), line.size(), position + MAX_FIELD});
    const std::string text = line.substr(position, end - position);
    if (text.empty()) {
        return;
    }

    // Zeroed, because a parse that stops early leaves the remaining fields as they were, and
    // timegm reads them below.
    std::tm calendar{};
    std::istringstream in(text);
    in.imbue(std::locale::classic());
    in >> std::get_time(&calendar, "%Y-%m-%d %H:%M:%S");
    int64_t zone = 0;
    if (!in.fail()) {
        // When the date uses up the whole text, the stream is at its end and tellg gives -1.
        // Nothing is left that could name a zone, and the time is taken as UTC. A remainder that
        // does not fit the pattern below has the same effect.
        const std::streampos parsed = in.tellg();
        const std::string rest = (parsed < 0) ? std::string() : text.substr(static_cast<size_t>(parsed));
        // Digits, signs, colons and 'Z': a '-' between '+' and ':' would make a range of them, with ',' '.' '/'.
        static const std::regex zonePattern(R"(^\s*\(TZ([0-9+\-:Z]+)\)$)", std::regex::ECMAScript);
        std::smatch match;
        if (std::regex_search(rest, match, zonePattern)) {
            const std::optional<int64_t> seconds = zoneOffset(match[1].str());
            if (!seconds) {
                logger.error.format("The start time in header {:s} has a zone without hours or minutes: \"{:s}\"; "
                                    "the file is not converted.",
                                    lines.where(), printable(match[1].str()));
                throw std::runtime_error("No valid time zone found.");
            }
            zone = *seconds;
        }
    }

    // A parse that failed part way counts with the fields read until then.
    const int64_t start = static_cast<int64_t>(::timegm(&calendar)) - zone;
    // timegm reads the calendar as UTC, so the zone east of it is subtracted: 12:00:00 with
    // "(TZ+0200)" is 10:00:00 UTC.
    int64_t microseconds = 0;
    // A start before 1970, or one too large in microseconds, leaves `timeOffset` alone. This also
    // covers a text in which no field could be read: the zeroed calendar stands for the year 1900,
    // which is negative.
    if (start >= 0 && !__builtin_mul_overflow(start, int64_t{1'000'000}, &microseconds)) {
        timeOffset = microseconds;
        logger.info.format("Start time is: {:d}", timeOffset);
    }
}

// Ends the conversion without throwing, so what was committed so far remains. The caller still has
// to return at once. Repeated warnings are flushed first, which puts the reason last in the log.
void Aedat3ParserBase::stopAt(const std::string &reason) {
    endConversion();
    logger.error.format("Packet at offset {:d}: {:s}; conversion ends here.", packetOffset, reason);
}

void Aedat3ParserBase::endConversion() {
    ended = true;
    flushMessages();
}

// Has to list each RepeatedReport the constructor sets up; one left out would not log its
// remaining count at the end.
void Aedat3ParserBase::flushMessages() {
    invalidCoordinatesWarning.end();
    nonMonotonicWarning.end();
    framePositionWarning.end();
    imu9Error.end();
    spikeError.end();
    unknownTypeError.end();
}

// A file that ends exactly between two packets comes here with 0 and gets no warning about a
// partial header. `offset` must already include the partial bytes, because reportCutShort is given
// it; once that has reported, the second message is left out.
void Aedat3ParserBase::reportEnd(const int64_t partialBytes) {
    endConversion();
    if (!file.reportCutShort(logger, offset) && partialBytes > 0) {
        logger.warning.format("{:s} ends inside a packet header: the last {:d} bytes, from offset {:d}, are no whole "
                              "packet header.",
                              file.name(), partialBytes, packetOffset);
    }
}

// The decoders rely on what this establishes: an event size that covers the fields they read and
// can be divided by, a count that is not negative, and a bounded payload. On false the conversion
// has already been ended and the reason logged.
bool Aedat3ParserBase::checkPacket(const Aedat3PacketHeader &header, const int64_t minimumEventSize) {
    if (header.eventSize < minimumEventSize) {
        stopAt(
            fmt::format("event size {:d} is below the {:d} bytes its events use", header.eventSize, minimumEventSize));
        return false;
    }
    if (header.eventNumber < 0) {
        stopAt(fmt::format("negative event number {:d}", header.eventNumber));
        return false;
    }
    // Multiplied in 64 bits: two 32-bit values can exceed 32 bits but not 63, so the limit check
    // sees the true product.
    const int64_t payload = int64_t{header.eventSize} * int64_t{header.eventNumber};
    if (payload > MAX_PACKET_PAYLOAD) {
        stopAt(fmt::format("{:d} events of {:d} bytes exceed the limit of {:d} bytes", header.eventNumber,
                           header.eventSize, MAX_PACKET_PAYLOAD));
        return false;
    }
    return true;
}

void Aedat3ParserBase::reportTimeGoingBack(const int64_t time, const int64_t latest) {
    timestampsOutOfOrder++;
    // The step is printed as a positive number behind the minus sign: 400 after 1000 shows as
    // -600. Saturating keeps extreme timestamps from overflowing the difference.
    nonMonotonicWarning.format("Non-monotonic timestamp encountered: -{:d} µs in the packet at offset {:d}; its "
                               "events are put in time order. {:d} timestamps out of order so far.",
                               saturatedSubtract(latest, time), packetOffset, timestampsOutOfOrder);
}

void Aedat3ParserBase::reportInvalidCoordinates(const int16_t x, const int16_t y) {
    // The total runs over the whole file. In 3.0 recordings the y reported is the one after
    // mirroring, not the stored one.
    invalidCoordinates++;
    invalidCoordinatesWarning.format(
        "Invalid coordinates encountered: x = {:d}, y = {:d}. {:d} invalid coordinates so far.", x, y,
        invalidCoordinates);
}

// Hands the payload to `decode` in runs of whole events and returns the payload size, or nothing
// when the conversion is over. checkPacket must have passed the header, since the event size is a
// divisor here. A `decode` that returns false must have ended the conversion itself through
// stopAt; a file that runs out is handled here.
template <typename Decode>
std::optional<int64_t> Aedat3ParserBase::forEachChunk(const Aedat3PacketHeader &header, Decode &&decode) {
    const int64_t eventSize = header.eventSize;
    const int64_t payload = eventSize * header.eventNumber;
    // An empty packet is a success of 0 bytes, not a failure: get_data goes on to the next packet.
    if (payload == 0) {
        return 0;
    }
    // For 8-byte events a read takes 4194304 / 8 = 524288 of them. An event larger than the chunk
    // size still gives 1, without which the loop could not advance.
    const int64_t chunkEvents = std::max<int64_t>(1, READ_CHUNK / eventSize);

    int64_t left = header.eventNumber;
    while (left > 0) {
        // Never more than the file still holds: a packet cut short claims no memory for what is not there.
        const int64_t inFile = std::max<int64_t>(0, file.size() - offset) / eventSize;
        // With 20 bytes left in the file and five events of 8 bytes announced, the first round
        // takes 2. The next finds 4 bytes, so `count` is 0, nothing is read, and the packet is
        // reported as cut short with 2 of 5 events.
        const int64_t count = std::min({left, chunkEvents, inFile});
        const int64_t bytes = count * eventSize;
        int64_t complete = 0;
        if (count > 0) {
            // The buffer is kept from packet to packet and grows when a larger read needs it.
            // Pointers into it are good until the next read.
            if (eventBuffer.size() < static_cast<size_t>(bytes)) {
                eventBuffer.resize(static_cast<size_t>(bytes));
            }
            std::ifstream &stream = file.stream();
            stream.read(reinterpret_cast<char *>(eventBuffer.data()), bytes);
            const int64_t got = stream.gcount();
            offset += got;
            complete = got / eventSize;
        }
        // Decoding comes before the check for a short read, so the whole events of a packet that
        // is cut off still reach the output.
        if (complete > 0 && !decode(eventBuffer.data(), complete)) {
            return std::nullopt;
        }
        if (complete < count || count == 0) {
            endConversion();
            // Fewer bytes than the file held when it was opened: it shrank under the conversion.
            if (count == 0 || !file.reportCutShort(logger, offset)) {
                // `left` has not been reduced for this round yet, so the difference counts the
                // earlier rounds and `complete` adds this one.
                const int64_t decoded = header.eventNumber - left + complete;
                logger.warning.format("Packet at offset {:d} is cut short by the end of the file: {:d} of {:d} "
                                      "events complete; conversion ends here.",
                                      packetOffset, decoded, header.eventNumber);
            }
            return std::nullopt;
        }
        left -= complete;
    }
    return payload;
}

// The form for decoders that look at one event at a time. The first false ends the packet; events
// handled before it are not taken back.
template <typename Decode>
std::optional<int64_t> Aedat3ParserBase::forEachEvent(const Aedat3PacketHeader &header, Decode &&decode) {
    return forEachChunk(header, [&](const uint8_t *events, const int64_t count) {
        for (int64_t e = 0; e < count; e++) {
            if (!decode(events + e * header.eventSize)) {
                return false;
            }
        }
        return true;
    });
}

std::optional<int64_t> Aedat3ParserBase::parse_specialEvent_packet(const Aedat3PacketHeader &header,
                                                                   TriggerOutput &triggers) {
    if (!checkPacket(header, SPECIAL_EVENT_SIZE)) {
        return std::nullopt;
    }
    // Starting at the lowest value means the first timestamp cannot count as going back. Order is
    // thus followed within a packet, not from one packet to the next.
    int64_t latest = std::numeric_limits<int64_t>::min();
    const std::optional<int64_t> result = forEachEvent(header, [&](const uint8_t *event) {
        // The type is in the upper seven bits of the byte: 5 >> 1 is 2, a rising edge. 35 >> 1 is
        // 17, the highest type in the table, so larger bytes need no lookup.
        if (event[0] <= 35) {
            if (const std::optional<TriggerType> type = triggerTypeOf(static_cast<uint8_t>(event[0] >> 1))) {
                const int64_t time = saturatedAdd(eventTime(header, readInt32(event + 4)), timeOffset);
                noteTime(time, latest, triggers);
                triggers.emplace_back(time, *type);
            }
        }
        return true;
    });
    // Reached also when the packet was cut short, so the triggers decoded until then are
    // delivered.
    triggers.commit();
    return result;
}

std::optional<int64_t> Aedat3ParserBase::parse_polarityEvent_packet(const Aedat3PacketHeader &header,
                                                                    EventOutput &events) {
    if (!checkPacket(header, POLARITY_EVENT_SIZE)) {
        return std::nullopt;
    }
    // Rows count from the opposite edge in 3.0 recordings; decodeFrame turns the images of that
    // version over too, which keeps events and frames aligned.
    const bool bottomUp = variant == Aedat3Variant::V30;
    // At most what the file still holds: a packet header cannot make the reader reserve what is not there.
    const int64_t inFile = std::max<int64_t>(0, file.size() - offset) / header.eventSize;
    events.reserve(static_cast<size_t>(std::min<int64_t>(header.eventNumber, inFile)));
    int64_t latest = std::numeric_limits<int64_t>::min();
    // Locals, so that the stores of events cannot make the loop read them again.
    const int64_t eventSize = header.eventSize;
    // The overflow part alone, with its low 31 bits zero. ORing an event's timestamp into it gives
    // the same as eventTime, without working out the high part for each event.
    const int64_t timeBase = eventTime(header, 0);
    const int64_t start = timeOffset;
    const uint64_t sizeX = eksSizeX;
    const uint64_t sizeY = eksSizeY;
    // Works on whole chunks rather than through forEachEvent, so that events are appended in
    // ranges. `latest` lives outside both lambdas and carries the time order from range to range
    // and chunk to chunk.
    const std::optional<int64_t> result = forEachChunk(header, [&](const uint8_t *chunk, const int64_t count) {
        events.appendItems(static_cast<size_t>(count), [&](std::vector<Event> &decoded, size_t first, size_t end) {
            // A local, as the others.
            int64_t last = latest;
            const uint8_t *const stop = chunk + static_cast<int64_t>(end) * eventSize;
            for (const uint8_t *event = chunk + static_cast<int64_t>(first) * eventSize; event != stop;
                 event += eventSize) {
                // Bit 0 marks a valid event, bit 1 is the polarity, bits 2 to 16 hold y and bits
                // 17 to 31 x. The word 1310803 is a valid event of polarity 1 at x = 10, y = 20.
                const uint32_t word = readUint32(event);
                if ((word & 1U) == 0) {
                    continue;
                }
                const auto x = static_cast<int16_t>(word >> 17);
                auto y = static_cast<int16_t>((word >> 2) & 0x7FFFU);
                if (bottomUp) {
                    // With 260 rows, y = 0 becomes 259. A stored y of 300 becomes -41, which is
                    // why the check below tests for a negative y; x has 15 bits and cannot be
                    // negative.
                    y = static_cast<int16_t>(static_cast<uint16_t>(sizeY - 1 - static_cast<uint64_t>(y)));
                }
                if (static_cast<uint64_t>(x) >= sizeX || y < 0 || static_cast<uint64_t>(y) >= sizeY) [[unlikely]] {
                    reportInvalidCoordinates(x, y);
                    continue;
                }
                // The packet's overflow part, ORed with the sign-extended event timestamp.
                const int64_t time = saturatedAdd(timeBase | static_cast<int64_t>(readInt32(event + 4)), start);
                noteTime(time, last, events);
                decoded.emplace_back(time, x, y, ((word >> 1) & 1U) != 0);
            }
            latest = last;
        });
        return true;
    });
    // One commit for the whole packet, made also if the file ended inside it.
    events.commit();
    return result;
}

// False means that stopAt has ended the conversion. True covers a committed frame as well as an
// empty one that was passed over.
bool Aedat3ParserBase::decodeFrame(const Aedat3PacketHeader &header, const uint8_t *event, FrameOutput &frames) {
    const uint32_t word = readUint32(event);
    const int32_t width = readInt32(event + 20);
    const int32_t height = readInt32(event + 24);
    int channels = 1;
    if (variant == Aedat3Variant::V31) {
        // Bits 1 to 3 give the channel count. Codes other than 3 and 4 are read as a single
        // channel, as are all 3.0 frames.
        const auto code = static_cast<int>((word >> 1) & 7U);
        if (code == 3 || code == 4) {
            channels = code;
        }
    }
    if (width < 0 || height < 0) {
        stopAt(fmt::format("frame of {:d} x {:d} pixels", width, height));
        return false;
    }
    // Widths and heights below 2^31 keep the pixel count within 64 bits.
    const int64_t pixelCount = int64_t{width} * int64_t{height};
    // Dividing the event's room avoids multiplying the pixel count, which could overflow for
    // absurd sizes. A grey 346 x 260 frame needs 36 + 179920 bytes, and 179920 / 2 = 89960 is
    // exactly its pixel count. This check is what keeps the pixel reads below inside the event.
    if (pixelCount > (header.eventSize - FRAME_EVENT_HEADER) / (2 * channels)) {
        stopAt(fmt::format("frame of {:d} x {:d} pixels with {:d} channels does not fit its event of {:d} bytes", width,
                           height, channels, header.eventSize));
        return false;
    }
    if (pixelCount == 0) {
        return true;
    }
    // The frames output's size is the header's, published at start: a larger frame has no place in it.
    const int32_t areaWidth = frames.getMaxWidth();
    const int32_t areaHeight = frames.getMaxHeight();
    // Also needed for the clamps below, whose upper bounds would otherwise be negative.
    if (width > areaWidth || height > areaHeight) {
        stopAt(fmt::format("frame of {:d} x {:d} pixels is larger than the {:d} x {:d} of the frames output", width,
                           height, areaWidth, areaHeight));
        return false;
    }
    const int64_t samples = pixelCount * channels;

    // Start and end of the exposure. The start becomes the frame's timestamp and the difference
    // its exposure; the recording's time offset would cancel out in the latter, so it is added to
    // the timestamp alone.
    const int64_t start = eventTime(header, readInt32(event + 12));
    const int64_t end = eventTime(header, readInt32(event + 16));

    const uint8_t *pixels = event + FRAME_EVENT_HEADER;
    cv::Mat raw;
    // Wraps the event's bytes without copying. That is enough because convertTo below writes into
    // memory of its own, so the image outlives the next read into the buffer. The const_cast is
    // there because cv::Mat takes a mutable pointer; the pixels are just read.
    const cv::Mat stored(height, width, CV_16UC(channels), const_cast<uint8_t *>(pixels));
    if (reinterpret_cast<uintptr_t>(pixels) % alignof(uint16_t) == 0) {
        raw = stored;
    } else {
        // Events of an odd size leave the samples unaligned.
        raw.create(height, width, CV_16UC(channels));
        std::memcpy(raw.data, pixels, static_cast<size_t>(samples) * 2);
    }
    cv::Mat image;
    // Scales 16 bits to 8 with rounding: 32768 becomes 128, and 65535 / 256 = 255.996 rounds to
    // 256 and is held at 255.
    raw.convertTo(image, CV_8U, 1.0 / 256.0);
    if (channels == 3) {
        cv::cvtColor(image, image, cv::COLOR_RGB2BGR);
    } else if (channels == 4) {
        cv::cvtColor(image, image, cv::COLOR_RGBA2BGRA);
    }
    if (variant == Aedat3Variant::V30) {
        cv::flip(image, image, 0);
    }

    frames->timestamp = saturatedAdd(start, timeOffset);
    frames->exposure = saturatedSubtract(end, start);
    // The frame's pixels stay inside the frames output's area.
    const int32_t storedX = readInt32(event + 28);
    const int32_t storedY = readInt32(event + 32);
    // Moves a frame that sticks out by the least amount: 100 pixels wide at x = 300 in an area of
    // 346 goes to x = 246. The pixels are kept whole, and the warning gives both positions.
    const int32_t x = std::clamp(storedX, 0, areaWidth - width);
    const int32_t y = std::clamp(storedY, 0, areaHeight - height);
    if (x != storedX || y != storedY) {
        framePositionWarning.format("Packet at offset {:d}: a frame of {:d} x {:d} pixels at ({:d}, {:d}) lies "
                                    "outside the {:d} x {:d} frame area; placed at ({:d}, {:d}).",
                                    packetOffset, width, height, storedX, storedY, areaWidth, areaHeight, x, y);
    }
    frames->positionX = static_cast<int16_t>(x);
    frames->positionY = static_cast<int16_t>(y);
    frames->source = FrameSource::UNDEFINED;
    frames.setMat(std::move(image));
    frames.commit();
    return true;
}

std::optional<int64_t> Aedat3ParserBase::parse_frameEvent_packet(const Aedat3PacketHeader &header,
                                                                 FrameOutput &frames) {
    if (!checkPacket(header, FRAME_EVENT_HEADER)) {
        return std::nullopt;
    }
    // Frames are committed one by one in decodeFrame, so there is no commit here, and those before
    // a bad frame stay delivered.
    return forEachEvent(header, [&](const uint8_t *event) { return decodeFrame(header, event, frames); });
}

std::optional<int64_t> Aedat3ParserBase::parse_imu6Event_packet(const Aedat3PacketHeader &header, ImuOutput &imu) {
    if (!checkPacket(header, IMU6_EVENT_SIZE)) {
        return std::nullopt;
    }
    int64_t latest = std::numeric_limits<int64_t>::min();
    const std::optional<int64_t> result = forEachEvent(header, [&](const uint8_t *event) {
        // Bit 0 clear marks an invalid sample, which is passed over without ending the packet.
        if ((readUint32(event) & 1U) == 0) {
            return true;
        }
        IMU sample;
        sample.timestamp = saturatedAdd(eventTime(header, readInt32(event + 4)), timeOffset);
        noteTime(sample.timestamp, latest, imu);
        // The floats are passed on as stored, without scaling or a change of axes.
        sample.accelerometerX = readFloat(event + 8);
        sample.accelerometerY = readFloat(event + 12);
        sample.accelerometerZ = readFloat(event + 16);
        sample.gyroscopeX = readFloat(event + 20);
        sample.gyroscopeY = readFloat(event + 24);
        sample.gyroscopeZ = readFloat(event + 28);
        sample.temperature = readFloat(event + 32);
        imu.push_back(sample);
        return true;
    });
    imu.commit();
    return result;
}

// Handles one packet per call and returns the bytes it took, header included, so an empty or
// unsupported packet still gives at least the header's size. 0 means the conversion is over, and
// each later call returns 0 as well.
int64_t Aedat3ParserBase::get_data(EventOutput &events, FrameOutput &frames, ImuOutput &imu, TriggerOutput &triggers) {
    if (ended) {
        return 0;
    }
    // Set before anything is read, because the messages of the decoders name the packet by this
    // offset.
    packetOffset = offset;
    std::array<uint8_t, PACKET_HEADER_SIZE> bytes{};
    std::ifstream &stream = file.stream();
    if (!stream.read(reinterpret_cast<char *>(bytes.data()), PACKET_HEADER_SIZE)) {
        // A failed read still tells how many bytes it got: 0 at a clean end, 1 to 27 when the file
        // stops inside a packet header.
        const int64_t partial = stream.gcount();
        offset += partial;
        reportEnd(partial);
        return 0;
    }
    offset += PACKET_HEADER_SIZE;
    const Aedat3PacketHeader header = unpackHeader(bytes);

    std::optional<int64_t> payload;
    switch (static_cast<uint16_t>(header.eventType)) {
    case SPECIAL:
        payload = parse_specialEvent_packet(header, triggers);
        break;
    case POLARITY:
        payload = parse_polarityEvent_packet(header, events);
        break;
    case FRAME:
        payload = parse_frameEvent_packet(header, frames);
        break;
    case IMU6:
        payload = parse_imu6Event_packet(header, imu);
        break;
    default: {
        if (static_cast<uint16_t>(header.eventType) == IMU9) {
            imu9Error.write("IMU 9 Event not supported.");
        } else if (static_cast<uint16_t>(header.eventType) == SPIKE) {
            spikeError.write("Event type Spike not supported.");
        } else {
            unknownTypeError.write("Wrong event type in packet header, could not parse packet.");
        }
        // The payload is passed over, so that the next header is read from where it starts.
        if (!checkPacket(header, 0)) {
            return 0;
        }
        const int64_t skipped = int64_t{header.eventSize} * header.eventNumber;
        // The seek does not fail if the payload reaches past the end of the file; the next call
        // then finds no header and ends the conversion there.
        stream.seekg(skipped, std::ios::cur);
        offset += skipped;
        payload = skipped;
        break;
    }
    }
    // Wherever a decoder returns nothing, `ended` is already set and the reason logged, so 0 is
    // all that is left to report.
    if (!payload) {
        return 0;
    }
    return PACKET_HEADER_SIZE + *payload;
}

} // namespace ek::converter
