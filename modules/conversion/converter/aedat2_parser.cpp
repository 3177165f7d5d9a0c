/*
 * Turns a recording into events, frames, IMU samples and triggers. `parseHeader` must run before
 * `pulse`: it feeds the header lines to the scraper, leaves the stream at the first record and
 * settles the preferences (sensor size, camera family, record size), from the data itself when the
 * header names no known chip. Each `pulse` then decodes one batch: records come out of a block
 * buffer, their 32-bit timestamps are extended to 64 bits, and the camera family picks the
 * decoder. The clock state, a half-read frame and an unfinished IMU sample are kept between calls,
 * so a batch may end anywhere.
 */
#include "aedat2_parser.hpp"

#include "header_lines.hpp"

#include <fmt/format.h>
#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstring>
#include <limits>
#include <optional>
#include <stdexcept>
#include <string_view>

namespace ek::converter {

namespace {

// Header lines were read into a buffer of 10 000 bytes; the rest of a longer line is passed over.
constexpr size_t MAX_HEADER_LINE = 9'999;
// The data probe looks at no more than this, whatever the file's size.
constexpr size_t PROBE_BYTES = 80'000;
// Need not be a multiple of the record size: of 65 536 bytes, records of 6 leave 4 over, which
// `refillBlock` moves to the front before it reads on.
constexpr size_t READ_BLOCK = 64 * 1024;
// A timestamp that goes back further than this is the 32-bit clock wrapping.
constexpr uint32_t WRAP_THRESHOLD = 900'000'000;
// Batches span at least this much recording time (µs).
constexpr int64_t BATCH_TIME = 10'000;
// ... and hold at most this many records, so that a recording whose time stands still (one timestamp for millions of
// records) is still converted a batch per cycle, between which the module can stop. The outputs bound the packets
// they commit themselves (converter_outputs.hpp).
constexpr int64_t MAX_BATCH_RECORDS = 100'000;

// Ranks of the header lines that can set the same value. A line is passed over only when a higher
// rank has already set it, so among equals the last one wins. The two names with the value 2 never
// meet: times and scales keep their ranks in separate variables.
enum Quality : int32_t {
    NONE = 0,
    CREATION_TIME_FIELD = 1,
    DATA_START_TIME_FIELD = 2,
    GLOBAL_VALUE = 2,
    CHIP_SPECIFIC_VALUE = 3,
};

// `pulse` tests for `TARIN_FAMILY` alone; whatever else stands in `cameraFamily` is decoded as
// QUARL.
constexpr int QUARL_FAMILY = 0;
constexpr int TARIN_FAMILY = 1;

// Stops the build if OpenCV ever renumbers the conversion that colour frames go through.
static_assert(cv::COLOR_BayerBG2BGR == 46);

// The bytes are widened before the shift, because a `uint8_t` would be promoted to a signed int
// and a set top bit shifted into its sign. Reads four bytes, so the caller must have them.
uint32_t bigEndian32(const uint8_t *bytes) {
    return (uint32_t{bytes[0]} << 24) | (uint32_t{bytes[1]} << 16) | (uint32_t{bytes[2]} << 8) | uint32_t{bytes[3]};
}

// Returned in 32 bits, with the upper half zero, so that a short record's address goes through the
// same decoder as a long one's.
uint32_t bigEndian16(const uint8_t *bytes) {
    return (uint32_t{bytes[0]} << 8) | uint32_t{bytes[1]};
}

std::string upperCase(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(),
                   [](const char c) { return static_cast<char>(std::toupper(static_cast<unsigned char>(c))); });
    return text;
}

// A space (0x20) is not among them, so `trimmed` leaves spaces at the ends of a line alone.
bool isControl(const char c) {
    const auto byte = static_cast<unsigned char>(c);
    return byte < 0x20 || byte == 0x7F;
}

// Without the control characters (CR, LF, tab, ...) at either end.
std::string_view trimmed(std::string_view line) {
    while (!line.empty() && isControl(line.front())) {
        line.remove_prefix(1);
    }
    while (!line.empty() && isControl(line.back())) {
        line.remove_suffix(1);
    }
    return line;
}

// Decides where the header ends: the first line with another byte in it is taken for data. A tab
// is such a byte, even though `trimmed` would strip it at the ends. An empty line passes.
bool printableHeaderLine(const std::string_view line) {
    return std::all_of(line.begin(), line.end(), [](const char c) {
        const auto byte = static_cast<unsigned char>(c);
        return (byte >= 0x20 && byte < 0x7F) || c == '\r' || c == '\n';
    });
}

// A header number, all decimal digits; nothing when it does not fit T.
template <typename T>
std::optional<T> headerNumber(const std::string &digits) {
    T value{};
    const char *end = digits.data() + digits.size();
    // `from_chars` stops at the first character that is no digit, hence the test that it reached
    // the end. For int32_t, "2147483647" is accepted and "2147483648" gives nothing; so does an
    // empty string.
    const auto [last, error] = std::from_chars(digits.data(), end, value);
    if (error != std::errc() || last != end) {
        return std::nullopt;
    }
    return value;
}

// Milliseconds of a header time line as microseconds; nothing when they do not fit.
std::optional<int64_t> millisecondsToMicroseconds(const std::string &digits) {
    const std::optional<int64_t> milliseconds = headerNumber<int64_t>(digits);
    int64_t microseconds = 0;
    // The largest time that fits is 9223372036854775 ms; one millisecond more overflows when
    // multiplied by 1000.
    if (!milliseconds || __builtin_mul_overflow(*milliseconds, int64_t{1000}, &microseconds)) {
        return std::nullopt;
    }
    return microseconds;
}

// Counts per unit of an IMU scale line, from the full scale it names.
std::optional<float> scaleOf(const std::string &digits) {
    const std::optional<int32_t> fullScale = headerNumber<int32_t>(digits);
    if (!fullScale) {
        return std::nullopt;
    }
    // A full scale of 4 gives 8192 counts per unit, one of 500 gives 65.536. The decoder divides
    // the raw values by this.
    return 32768.0F / static_cast<float>(*fullScale);
}

// wrap count × 2^32 + timestamp + time offset, saturating where a hostile file takes it beyond 64 bits.
int64_t recordTime(const uint32_t wraps, const uint32_t timestamp, const int64_t timeOffset) {
    // One wrap and a timestamp of 5 make 4 294 967 301. From 2^31 wraps on the clock no longer
    // fits a signed 64-bit value, so it is limited before the cast, which would otherwise make it
    // negative.
    const uint64_t clock = (uint64_t{wraps} << 32) | timestamp;
    constexpr auto LARGEST = static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
    return saturatedAdd(static_cast<int64_t>(std::min(clock, LARGEST)), timeOffset);
}

} // namespace

// `lastReadoutX` and `lastReadoutY` name the pixel whose signal read closes a frame. They are in
// frame coordinates: y is already turned over, but x is not mirrored, even with `flipX` set, since
// that applies to events alone.
Aedat2Prefs Aedat2Prefs::tarinPref(const int32_t sizeX, const int32_t sizeY, const bool color, const bool flipX,
                                   const int32_t lastReadoutX, const int32_t lastReadoutY) {
    Aedat2Prefs prefs;
    prefs.valid = true;
    prefs.cameraFamily = TARIN_FAMILY;
    prefs.sizeX = sizeX;
    prefs.sizeY = sizeY;
    prefs.color = color;
    prefs.timeOffset = 0;
    prefs.sourceName = "TARIN";
    prefs.flipX = flipX;
    prefs.lastReadoutX = lastReadoutX;
    prefs.lastReadoutY = lastReadoutY;
    return prefs;
}

// Compiled once for the library: every start reads a header.
const std::array<std::regex, 8> &Aedat2HeaderScraper::patterns() {
    // The position in this array is the case number in `analyzeLine`, which also computes with it:
    // among the scale lines the even positions are accelerometers, and those from 6 on name a
    // chip. A new pattern must not shift the others.
    static const std::array<std::regex, 8> compiled{
        std::regex(R"re(^# HardwareInterface: (.*)$)re"),
        std::regex(R"re(^# AEChip: .*\.([A-Za-z0-9]+)$)re"),
        std::regex(R"re(^# Creation time: System\.currentTimeMillis\(\) ([0-9]+)$)re"),
        std::regex(R"re(^# DataStartTime: System\.currentTimeMillis\(\) ([0-9]+)$)re"),
        std::regex(R"re(^# *<entry key="ImuAccelScale" value="ImuAccelScaleG([0-9]+)"\/>$)re"),
        std::regex(R"re(^# *<entry key="ImuGyroScale" value="GyroFullScaleDegPerSec([0-9]+)"\/>$)re"),
        std::regex(R"re(^# *<entry key="([A-Za-z0-9]+)\.IMU\.AccelScale" value="ImuAccelScaleG([0-9]+)"\/>$)re"),
        std::regex(
            R"re(^# *<entry key="([A-Za-z0-9]+)\.IMU\.GyroScale" value="GyroFullScaleDegPerSec([0-9]+)"\/>$)re")};
    return compiled;
}

Aedat2HeaderScraper::Aedat2HeaderScraper(Logger &logger) : logger(logger) {}

// Returns false only for a number that does not fit. A line that matches nothing, or that a better
// source has overruled, is no error and gives true.
bool Aedat2HeaderScraper::analyzeLine(const std::string_view text) {
    // An owned copy that must outlive `match`, whose groups are iterators into it.
    const std::string line(trimmed(text));

    // Every pattern is anchored at both ends: a line matches one at the most.
    std::smatch match;
    // Ends at `patterns().size()` when no pattern fits, which lands in the default case.
    size_t matched = 0;
    while (matched < patterns().size() && !std::regex_search(line, match, patterns()[matched])) {
        matched++;
    }
    switch (matched) {
    case 0:
        prefs_.sourceName = match[1].str();
        logger.debug.format("Hardware interface extracted as \"{:s}\"", prefs_.sourceName);
        break;
    case 1:
        // The part after the last dot, in capitals: "a.b.Tarin346" becomes "TARIN346".
        // Chip-specific scale lines are compared with it, so they count only when they come after
        // this line; before it the identifier is empty and equals no chip name.
        chipIdentifier = upperCase(match[1].str());
        logger.debug.format("Chip identifier extracted as \"{:s}\"", match[1].str());
        applySettingsForChip();
        break;
    case 2:
    case 3: {
        const bool creation = matched == 2;
        const Quality level = creation ? CREATION_TIME_FIELD : DATA_START_TIME_FIELD;
        // The data start time beats the creation time in whichever order they come. The rank is
        // checked before the number is read, so an overruled line cannot fail the conversion.
        if (timeQuality > level) {
            break;
        }
        const std::optional<int64_t> offset = millisecondsToMicroseconds(match[1].str());
        if (!offset) {
            return false;
        }
        prefs_.timeOffset = *offset;
        timeQuality = level;
        logger.debug.format("Time offset extracted as \"{:d}\", quality: {:s}", prefs_.timeOffset,
                            creation ? "CREATION_TIME_FIELD" : "DATA_START_TIME_FIELD");
        break;
    }
    case 4:
    case 5:
    case 6:
    case 7: {
        const bool accelerometer = (matched % 2) == 0;
        // The chip-specific lines name their chip first; they count only for the chip of the header.
        const bool chipSpecific = matched >= 6;
        const Quality level = chipSpecific ? CHIP_SPECIFIC_VALUE : GLOBAL_VALUE;
        int32_t &quality = accelerometer ? accelQuality : gyroQuality;
        // Comes before the number is read, as for the times: a scale for another chip may be out
        // of range without consequence.
        if (quality > level || (chipSpecific && upperCase(match[1].str()) != chipIdentifier)) {
            break;
        }
        const std::optional<float> scale = scaleOf(match[chipSpecific ? 2 : 1].str());
        if (!scale) {
            return false;
        }
        (accelerometer ? prefs_.accelScale : prefs_.gyroScale) = *scale;
        quality = level;
        logger.debug.format("{:s} scale extracted as \"{:.10f}\", quality: {:s}", accelerometer ? "Accel" : "Gyro",
                            *scale, chipSpecific ? "CHIP_SPECIFIC_VALUE" : "GLOBAL_VALUE");
        break;
    }
    default:
        break;
    }
    return true;
}

// Works by substring, so an identifier may have more text around the name, and "TARINRGBW640"
// matches both its row and the colour test. An identifier that fits neither a row nor QUARL leaves
// `valid` as it was, and `parseHeader` then looks at the data if nothing else has set it.
void Aedat2HeaderScraper::applySettingsForChip() {
    struct Tarin {
        const char *names[2];
        int32_t sizeX;
        int32_t sizeY;
        bool flipX;
        const char *model;
    };
    static constexpr Tarin TARINS[] = {
        {{"TARIN640", "TARINRGBW640"}, 640, 480, true, "640"}, {{"TARIN346", nullptr}, 346, 260, true, "346"},
        {{"TARIN240", nullptr}, 240, 180, true, "240"},        {{"TARIN208", nullptr}, 208, 192, false, "208"},
        {{"TARIN128", nullptr}, 128, 128, false, "128"},
    };
    // Rows with a single name hold nullptr in the second place, which `find` must not be given.
    const auto contains = [&](const char *text) {
        return text != nullptr && chipIdentifier.find(text) != std::string::npos;
    };
    for (const Tarin &tarin : TARINS) {
        if (contains(tarin.names[0]) || contains(tarin.names[1])) {
            prefs_.valid = true;
            prefs_.cameraFamily = TARIN_FAMILY;
            prefs_.sizeX = tarin.sizeX;
            prefs_.sizeY = tarin.sizeY;
            prefs_.flipX = tarin.flipX;
            prefs_.lastReadoutX = 0;
            prefs_.lastReadoutY = tarin.sizeY - 1;
            logger.info.format("Identified camera in header as a TARIN {:s}", tarin.model);
        }
    }
    if (contains("QUARL")) {
        prefs_.valid = true;
        prefs_.cameraFamily = QUARL_FAMILY;
        prefs_.sizeX = 128;
        prefs_.sizeY = 128;
        logger.info.write("Identified camera in header as a QUARL");
    }
    if (contains("COLOR") || contains("RGB")) {
        prefs_.color = true;
        logger.info.write("The camera is a color camera according to header");
    }
    if (contains("COCHLEA")) {
        throw std::runtime_error("Cochlea chip is not supported");
    }
}

Aedat2Parser::Aedat2Parser(Logger &logger, ekModuleData moduleData, const std::string &path)
    : logger(logger), file(path), scraper(logger),
      nonMonotonicWarning(moduleData, logLevel::WARNING, "non-monotonic timestamp", path),
      invalidCoordinatesWarning(moduleData, logLevel::WARNING, "invalid coordinates", path),
      corruptedFrameWarning(moduleData, logLevel::WARNING, "corrupted frame", path),
      frameTimestampsWarning(moduleData, logLevel::WARNING, "frame timestamps", path), block(READ_BLOCK) {}

// `tellg` gives -1 on a failed stream, which is reported as 0.
int64_t Aedat2Parser::streamPosition() {
    const std::streampos position = file.stream().tellg();
    return (position < 0) ? 0 : static_cast<int64_t>(position);
}

void Aedat2Parser::parseHeader() {
    logger.info.write("Parsing header");

    HeaderLines lines(file);
    bool lastComplete = true;
    while (const std::optional<HeaderLines::Line> line = lines.next(MAX_HEADER_LINE)) {
        // A line longer than the limit still counts as complete if its rest can be passed over.
        lastComplete = line->complete || (line->cut && lines.passOverRest());
        if (!lastComplete) {
            // Cut short by the end of the file: what it would have said is not known.
            break;
        }
        if (!printableHeaderLine(line->text)) {
            // Hands the line back so that `lines.end()` is its start and not its end: its bytes
            // belong to the first records.
            lines.unread();
            break;
        }
        if (!scraper.analyzeLine(line->text)) {
            logger.error.format("Header {:s} holds a number too large for its value: \"{:s}\"; the file is not "
                                "converted.",
                                lines.where(), trimmed(line->text));
            throw std::runtime_error("Header number out of range.");
        }
    }
    // Nothing but header lines: the file was cut before its first record, or inside its header.
    if (lines.atEndOfFile()) {
        lines.reportCut(logger, lastComplete);
    }
    // The first line that is no header line starts the data.
    std::ifstream &stream = file.stream();
    // Reading up to the end of the file leaves the stream failed, and `seekg` does nothing on a
    // failed stream.
    stream.clear();
    stream.seekg(lines.end());
    // From here on the file offset of the next record; `nextRecord` moves it along and `reportEnd`
    // names it in its messages.
    recordOffset = lines.end();

    prefs_ = scraper.prefs();
    if (!prefs_.valid) {
        logger.info.write("Could not obtain parse parameters from header. Trying to look at the data.");
        // Replaces the scraped preferences as a whole.
        prefs_ = learnDataFormat();
        if (!prefs_.valid) {
            throw std::runtime_error("Could not determine parse parameters");
        }
    }
}

// Guesses the format from the first records and puts the stream back where it was. The result is
// not `valid` when no format fits.
Aedat2Prefs Aedat2Parser::learnDataFormat() {
    std::ifstream &stream = file.stream();
    const std::streampos start = stream.tellg();
    // Filled with zeros because the six-byte test below reads 10 000 × 6 bytes however short the
    // file is. The probe must therefore not become smaller than that.
    std::vector<uint8_t> probe(PROBE_BYTES, 0);
    stream.read(reinterpret_cast<char *>(probe.data()), static_cast<std::streamsize>(probe.size()));
    const size_t records = static_cast<size_t>(std::max<std::streamsize>(0, stream.gcount())) / 8;
    // A file shorter than the probe leaves the stream failed; without this the seek back would do
    // nothing and no record would be read.
    stream.clear();
    stream.seekg(start);

    Aedat2Prefs quarl;
    quarl.valid = true;
    quarl.cameraFamily = QUARL_FAMILY;
    quarl.sizeX = 128;
    quarl.sizeY = 128;
    quarl.accelScale = -1.0F;
    quarl.gyroScale = -1.0F;
    quarl.timeOffset = 0;
    quarl.sourceName = "QUARL";

    logger.info.write("Testing for QUARL aedat 2 format");
    bool wide = false;
    uint32_t largestX = 0;
    for (size_t r = 0; r < records; r++) {
        const uint32_t word = bigEndian32(probe.data() + r * 8);
        // One bit in the upper half of one word is enough to rule out QUARL, whose addresses fit
        // in 16 bits. With no whole record at all nothing is wide, and the data passes for QUARL.
        wide = wide || (word & 0xFFFF0000U) != 0;
        // With the top bit set, these bits may belong to an IMU value and not to a column.
        if ((word & 0x80000000U) == 0) {
            largestX = std::max(largestX, (word >> 12) & 0x3FFU);
        }
    }
    if (!wide) {
        logger.info.write("Data seems to be QUARL data in aedat 2 format");
        return quarl;
    }

    logger.info.write("Testing for TARIN format");
    if (largestX > 639) {
        logger.info.write("Testing for QUARL aedat 1 format");
        bool allPass = true;
        for (size_t r = 0; r < 10'000 && allPass; r++) {
            const uint32_t value = bigEndian32(probe.data() + r * 6);
            allPass = (value & 0xFFFEU) == 0x8000U || (value & 0x8000U) == 0;
        }
        if (allPass) {
            logger.info.write("Data seems to be QUARL aedat 1 format");
            quarl.recordSize = 6;
            return quarl;
        }
        logger.error.write("Could not figure out data type. Maybe this is not aedat data?");
        return Aedat2Prefs{};
    }
    // The limits are the last columns of the next smaller sensors. A largest x of 300 is beyond
    // 239 but not beyond 345, so it means a width of 346. A large sensor that was active only in
    // its low columns is taken for a smaller one.
    if (largestX > 345) {
        logger.info.write("Data seems to come from a TARIN 640");
        return Aedat2Prefs::tarinPref(640, 480, false, true, 0, 479);
    }
    if (largestX > 239) {
        logger.info.write("Data seems to come from a TARIN 346");
        return Aedat2Prefs::tarinPref(346, 260, false, true, 0, 259);
    }
    if (largestX > 127) {
        logger.info.write("Data seems to come from a TARIN 240");
        return Aedat2Prefs::tarinPref(240, 180, false, true, 0, 179);
    }
    logger.info.write("Data seems to come from a TARIN 128");
    return Aedat2Prefs::tarinPref(128, 128, false, false, 0, 127);
}

// Adds to `bytesRead` and does not reset it. A record is two address bytes and four of timestamp,
// or four of each. Returns false once no whole record is left.
bool Aedat2Parser::nextRecord(uint32_t &address, uint32_t &timestamp, int64_t &bytesRead) {
    const auto recordSize = static_cast<size_t>(prefs_.recordSize);
    if (blockLength - blockPosition < recordSize && !refillBlock(recordSize, bytesRead)) [[unlikely]] {
        return false;
    }
    const uint8_t *record = block.data() + blockPosition;
    blockPosition += recordSize;
    bytesRead += static_cast<int64_t>(recordSize);
    recordOffset += static_cast<int64_t>(recordSize);
    if (recordSize == 6) {
        address = bigEndian16(record);
        timestamp = bigEndian32(record + 2);
    } else {
        address = bigEndian32(record);
        timestamp = bigEndian32(record + 4);
    }
    return true;
}

// Moves the unread rest, less than one record, to the front of the block and fills up behind it.
// False means that the end was reached and has been reported.
bool Aedat2Parser::refillBlock(const size_t recordSize, int64_t &bytesRead) {
    if (!endOfFile) {
        std::ifstream &stream = file.stream();
        const size_t kept = blockLength - blockPosition;
        std::memmove(block.data(), block.data() + blockPosition, kept);
        stream.read(reinterpret_cast<char *>(block.data() + kept), static_cast<std::streamsize>(block.size() - kept));
        blockLength = kept + static_cast<size_t>(std::max<std::streamsize>(0, stream.gcount()));
        blockPosition = 0;
        // A short read fails the stream. If the file ends exactly with the block, the stream is
        // still good, and the next refill finds out by reading nothing.
        endOfFile = !stream;
    }
    if (blockLength - blockPosition < recordSize) {
        // A record cut short by the end of the file is read, and no more.
        const auto partial = static_cast<int64_t>(blockLength - blockPosition);
        bytesRead += partial;
        blockPosition = blockLength;
        reportEnd(partial);
        return false;
    }
    return true;
}

// Runs once, since `pulse` returns at once when `ended` is set. Collected warnings go out first,
// so that they precede the message about the end. If the file itself reports that it was cut
// short, the warning about the partial record is left out.
void Aedat2Parser::reportEnd(const int64_t partialBytes) {
    ended = true;
    flushMessages();
    if (!file.reportCutShort(logger, recordOffset + partialBytes) && partialBytes > 0) {
        logger.warning.format("{:s} ends inside a record: the last {:d} bytes, from offset {:d}, are no whole record "
                              "of {:d} bytes.",
                              file.name(), partialBytes, recordOffset, prefs_.recordSize);
    }
}

void Aedat2Parser::flushMessages() {
    nonMonotonicWarning.end();
    invalidCoordinatesWarning.end();
    corruptedFrameWarning.end();
    frameTimestampsWarning.end();
}

// A new zero-filled buffer, never the pixels of the one before: assigning cv::Mat::zeros would write into them.
cv::Mat Aedat2Parser::freshFrame() const {
    return cv::Mat(prefs_.sizeY, prefs_.sizeX, CV_8UC1, cv::Scalar(0));
}

void Aedat2Parser::initOutFrame() {
    const auto pixels = static_cast<size_t>(prefs_.sizeX) * static_cast<size_t>(prefs_.sizeY);
    // Reset values have to survive from one batch to the next, because the signal reads that need
    // them may come in a later one.
    if (resetValues.size() != pixels) {
        resetValues.resize(pixels, 0);
    }
    // A frame's read-out often spans two batches: the buffer is replaced only once its frame went out.
    if (frameBuffer.rows != prefs_.sizeY || frameBuffer.cols != prefs_.sizeX) {
        frameBuffer = freshFrame();
    }
}

// The address fields are wider than the sensors. With 180 rows a raw row of 200 becomes 179 - 200
// = -21, so the lower bounds are needed as much as the upper ones. The callers index buffers with
// what passes here.
bool Aedat2Parser::coordinatesValid(const int32_t x, const int32_t y) {
    if (x >= 0 && x < prefs_.sizeX && y >= 0 && y < prefs_.sizeY) {
        return true;
    }
    invalidCoordinates++;
    invalidCoordinatesWarning.format(
        "Invalid coordinates encountered: x = {:d}, y = {:d}. {:d} invalid coordinates so far.",
        static_cast<int16_t>(x), static_cast<int16_t>(y), invalidCoordinates);
    return false;
}

// Decodes one batch and returns the number of bytes it consumed, 0 once the file has ended. The
// first call adds `dataStart` to that number.
int64_t Aedat2Parser::pulse(EventOutput &events, FrameOutput &frames, ImuOutput &imu, TriggerOutput &triggers) {
    if (ended) {
        return 0;
    }
    initOutFrame();
    int64_t result = pulsedBefore ? 0 : dataStart;
    pulsedBefore = true;

    // Frames are missing here on purpose: a frame is committed when its last pixel arrives,
    // whichever batch that falls in.
    const auto commitBatch = [&] {
        events.commit();
        imu.commit();
        triggers.commit();
    };
    bool batchStarted = false;
    int64_t batchEnd = 0;
    for (int64_t records = 1;; records++) {
        uint32_t word = 0;
        uint32_t timestamp = 0;
        if (!nextRecord(word, timestamp, result)) {
            // What the file's last batch holds goes out with it.
            commitBatch();
            return result;
        }

        int64_t time = 0;
        // After 1 000 000, a timestamp of 999 000 is a step back of 1000: the record is dropped,
        // and `lastTimestamp` stays so that later ones are measured against the highest. After 4
        // 294 967 000, a timestamp of 500 is a step back beyond the threshold: the clock wrapped,
        // and the time becomes 4 294 967 296 + 500, plus the offset.
        if (timestamp < lastTimestamp && lastTimestamp - timestamp <= WRAP_THRESHOLD) {
            invalidTimestamps++;
            nonMonotonicWarning.format("Non-monotonic timestamp encountered: -{:d} µs. {:d} invalid timestamps so far.",
                                       lastTimestamp - timestamp, invalidTimestamps);
            time = recordTime(wrapCount, lastTimestamp, prefs_.timeOffset);
        } else {
            if (timestamp < lastTimestamp) {
                wrapCount++;
            }
            lastTimestamp = timestamp;
            time = recordTime(wrapCount, timestamp, prefs_.timeOffset);
            if (prefs_.cameraFamily == TARIN_FAMILY) {
                decodeTarin(time, word, events, frames, imu, triggers);
            } else {
                decodeQuarl(time, word, events, triggers);
            }
        }

        // A batch that starts at 0 has its end at 9 999. The first record beyond that, say at 10
        // 000, is already decoded and goes out with this batch, and the next one starts afresh.
        if (!batchStarted) {
            batchStarted = true;
            batchEnd = saturatedAdd(time, BATCH_TIME - 1);
        } else if (time > batchEnd) {
            commitBatch();
            return result;
        }
        if (records == MAX_BATCH_RECORDS) {
            commitBatch();
            return result;
        }
    }
}

// With bit 31 clear the word is a trigger (bit 10) or an event: y from bit 22, x from bit 12,
// polarity in bit 11. Rows count from the bottom. On a mirrored 640 × 480 sensor, 0x00C05800 has
// raw x 5 and raw y 3 and becomes x 634, y 476, polarity on. With bit 31 set, bits 10 and 11
// select a reset read, a signal read or an IMU word.
void Aedat2Parser::decodeTarin(const int64_t time, const uint32_t word, EventOutput &events, FrameOutput &frames,
                               ImuOutput &imu, TriggerOutput &triggers) {
    const auto rawX = static_cast<int32_t>((word >> 12) & 0x3FFU);
    const int32_t y = prefs_.sizeY - 1 - static_cast<int32_t>((word >> 22) & 0x1FFU);
    if ((word & 0x80000000U) == 0) {
        if ((word & 0x400U) != 0) {
            triggers.emplace_back(time, ((word & 0x800U) != 0) ? TriggerType::EXTERNAL_INPUT_RISING_EDGE
                                                               : TriggerType::EXTERNAL_GENERATOR_FALLING_EDGE);
            return;
        }
        const int32_t x = prefs_.flipX ? prefs_.sizeX - 1 - rawX : rawX;
        if (coordinatesValid(x, y)) {
            events.emplace_back(time, static_cast<int16_t>(x), static_cast<int16_t>(y), (word & 0x800U) != 0);
        }
        return;
    }

    switch ((word >> 10) & 3U) {
    case 0:
        if (coordinatesValid(rawX, y)) {
            resetValues[static_cast<size_t>(y) * static_cast<size_t>(prefs_.sizeX) + static_cast<size_t>(rawX)] =
                static_cast<int32_t>(word & 0x3FFU);
            // Overwritten by each valid reset read, so at the first signal read it holds the
            // latest reset, which becomes the start of the frame.
            lastResetTime = time;
            resetReads++;
        }
        return;
    case 1:
        applyTarinAPSSignalEvent(time, word, frames);
        return;
    case 2:
        return;
    default: {
        // The sample ends up with the time of the word that completes it.
        imuSample.timestamp = time;
        imuWords++;
        // The cast to 16 bits restores the sign: 0xFFFF is -1.
        const auto value = static_cast<float>(static_cast<int16_t>((word >> 12) & 0xFFFFU));
        // Quantities 0 to 6; 7 stores nothing.
        static constexpr float IMU::*FIELDS[] = {&IMU::accelerometerX, &IMU::accelerometerY, &IMU::accelerometerZ,
                                                 &IMU::temperature,    &IMU::gyroscopeX,     &IMU::gyroscopeY,
                                                 &IMU::gyroscopeZ};
        const uint32_t quantity = (word >> 28) & 7U;
        // The table has a place for the temperature so that the quantity indexes it directly. With
        // a scale of 8192, a raw 4096 is stored as 0.5.
        if (quantity < 3) {
            imuSample.*FIELDS[quantity] = value / prefs_.accelScale;
        } else if (quantity == 3) {
            imuSample.temperature = value / 340.0F + 35.0F;
        } else if (quantity < 7) {
            imuSample.*FIELDS[quantity] = value / prefs_.gyroScale;
        }
        // Samples are cut by word count: every seventh word closes one, whatever quantities arrived.
        if (imuWords > 6) {
            imu.push_back(imuSample);
            imuSample = IMU{};
            imuWords = 0;
        }
        return;
    }
    }
}

// Uses the low 16 bits alone, so it serves both record sizes. 0x0307 has raw x 3 and raw y 3 and
// becomes x 3, y 124, polarity on.
void Aedat2Parser::decodeQuarl(const int64_t time, const uint32_t word, EventOutput &events, TriggerOutput &triggers) {
    if ((word & 0x8000U) != 0) {
        triggers.emplace_back(time, ((word & 1U) != 0) ? TriggerType::EXTERNAL_INPUT_RISING_EDGE
                                                       : TriggerType::EXTERNAL_GENERATOR_FALLING_EDGE);
        return;
    }
    const auto x = static_cast<int32_t>((word >> 1) & 0x7FU);
    const int32_t y = prefs_.sizeY - 1 - static_cast<int32_t>((word >> 8) & 0x7FU);
    if (coordinatesValid(x, y)) {
        events.emplace_back(time, static_cast<int16_t>(x), static_cast<int16_t>(y), (word & 1U) != 0);
    }
}

void Aedat2Parser::applyTarinAPSSignalEvent(const int64_t timestamp, const uint32_t address, FrameOutput &frames) {
    const auto x = static_cast<int32_t>((address >> 12) & 0x3FFU);
    const int32_t y = prefs_.sizeY - 1 - static_cast<int32_t>((address >> 22) & 0x1FFU);
    if (!coordinatesValid(x, y)) {
        return;
    }
    // The first signal read of a frame fixes its times: a reset at 1000 and this read at 6000 give
    // a start of 1000 and an exposure of 5000.
    if (signalReads == 0) {
        frames->timestamp = lastResetTime;
        frames->exposure = saturatedSubtract(timestamp, lastResetTime);
    }

    const int32_t reset =
        resetValues[static_cast<size_t>(y) * static_cast<size_t>(prefs_.sizeX) + static_cast<size_t>(x)];
    const auto signal = static_cast<int32_t>(address & 0x3FFU);
    // The pixel is the drop from reset to signal, 10 bits brought down to 8: 800 and 400 give 100,
    // and a signal above its reset gives 0. A reset of 255 or less, which includes a pixel that
    // was never reset, or a signal of 0 gives full white.
    const int32_t value = (reset <= 255 || signal == 0) ? 255 : std::clamp(reset - signal, 0, 1023) / 4;
    frameBuffer.at<uint8_t>(y, x) = static_cast<uint8_t>(value);
    signalReads++;

    // The position ends the frame, not the count, so a frame with lost reads still closes.
    if (x != prefs_.lastReadoutX || y != prefs_.lastReadoutY) {
        return;
    }
    const auto pixels = static_cast<uint64_t>(prefs_.sizeX) * static_cast<uint64_t>(prefs_.sizeY);
    // Repeated reads can take a count beyond the number of pixels; the minimum keeps the unsigned
    // difference from wrapping. Of 89 960 pixels, 89 950 resets are reported as 10 missing, and 89
    // 970 signals as none.
    if (signalReads < pixels || resetReads < pixels) {
        corruptedFrameWarning.format("Corrupted frame encountered. {:d} reset and {:d} signal events missing.",
                                     pixels - std::min(resetReads, pixels), pixels - std::min(signalReads, pixels));
    }
    // Before the check below, so that an ignored frame also leaves the counts at zero for the next
    // one.
    signalReads = 0;
    resetReads = 0;

    // Record times are the offset plus the clock, so a frame must start and end after the offset.
    // With an offset of 1 000 000, a start of exactly 1 000 000 is ignored.
    if (prefs_.timeOffset >= std::min(frames->timestamp, saturatedAdd(frames->timestamp, frames->exposure))) {
        frameTimestampsWarning.write("Frame too corrupted to identify timestamps. Ignoring frame.");
        return;
    }
    if (prefs_.color) {
        cv::Mat colour;
        cv::cvtColor(frameBuffer, colour, cv::COLOR_BayerBG2BGR);
        frames.setMat(std::move(colour));
    } else {
        frames.setMat(frameBuffer);
    }
    frames.commit();
    // The committed frame may share the buffer's pixels: the next frame starts on a fresh one.
    frameBuffer = freshFrame();
}

} // namespace ek::converter
