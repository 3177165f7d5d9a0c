#pragma once

// Reader of AEDAT 1.x and 2.x recordings: a text header of '#' lines, then big-endian records of an address word and
// a timestamp. The header (or, when it does not tell, a look at the data) names the camera family, QUARL or TARIN;
// the records become events, frames rebuilt from the APS reset and signal reads, IMU samples and triggers, committed
// in batches of at least 10 ms of recording time, or of a bounded number of records where the recording's time
// stands still.

#include "converter_outputs.hpp"
#include "recording_file.hpp"

#include "ek-processing/module.hpp"

#include "ek-sdk/repeated_report.hpp"

#include <opencv2/core/mat.hpp>

#include <array>
#include <cstdint>
#include <regex>
#include <string>
#include <string_view>
#include <vector>

namespace ek::converter {

// How the records of a recording are decoded.
struct Aedat2Prefs {
    bool valid{false};
    // 0 QUARL, 1 TARIN.
    int32_t cameraFamily{1};
    int32_t sizeX{-1};
    int32_t sizeY{-1};
    // Bayer colour filter: frames are demosaiced.
    bool color{false};
    // Counts per g and per degree per second: 8 g and 1000 °/s unless the header says otherwise.
    float accelScale{4096.0F};
    float gyroScale{32.768F};
    // Added to every timestamp (µs). A header that names the camera without a time line leaves -1.
    int64_t timeOffset{-1};
    std::string sourceName;
    // 8, or 6 for QUARL AEDAT 1 data.
    int32_t recordSize{8};
    // x of TARIN polarity events is mirrored.
    bool flipX{false};
    // The pixel whose signal read completes a frame.
    int32_t lastReadoutX{-1};
    int32_t lastReadoutY{-1};

    static Aedat2Prefs tarinPref(int32_t sizeX, int32_t sizeY, bool color, bool flipX, int32_t lastReadoutX,
                                 int32_t lastReadoutY);
};

// Builds the parse parameters from the header, one line at a time.
class Aedat2HeaderScraper {
public:
    explicit Aedat2HeaderScraper(Logger &logger);

    // False, changing nothing, when the line's number does not fit its value. Throws std::runtime_error "Cochlea chip
    // is not supported".
    bool analyzeLine(std::string_view line);

    const Aedat2Prefs &prefs() const noexcept { return prefs_; }

private:
    void applySettingsForChip();
    // The eight line patterns, in the order they are tried.
    static const std::array<std::regex, 8> &patterns();

    Aedat2Prefs prefs_;
    // 0 none, 1 creation time, 2 data start time.
    int32_t timeQuality{0};
    // 1 default, 2 global value, 3 chip-specific value.
    int32_t accelQuality{1};
    int32_t gyroQuality{1};
    Logger &logger;
    // Upper case.
    std::string chipIdentifier;
};

class Aedat2Parser {
public:
    // Opens the recording; a failed open shows at the first read.
    // Repeated messages are counted for the module of `moduleData`, per file.
    Aedat2Parser(Logger &logger, ekModuleData moduleData, const std::string &path);

    // Reads the header, probes the data when the header does not name the camera, and leaves the stream at the
    // first record. Throws std::runtime_error "Could not determine parse parameters", "Cochlea chip is not
    // supported", or, for a header number too large (logged with its line), "Header number out of range.".
    void parseHeader();

    // The file offset of the first record.
    int64_t streamPosition();

    // Decodes one batch and commits it; the bytes read in this call (plus `dataStart` in the first), below 1 once
    // the end of the file was met in an earlier call.
    int64_t pulse(EventOutput &events, FrameOutput &frames, ImuOutput &imu, TriggerOutput &triggers);

    // Logs what the repeated warnings counted and did not report yet (the file ends).
    void flushMessages();

    const Aedat2Prefs &prefs() const noexcept { return prefs_; }

    int64_t dataStart{0};

private:
    Aedat2Prefs learnDataFormat();
    // The next record's address word and timestamp; false at the end of the file (the bytes of a record cut short
    // are counted in `bytesRead`).
    bool nextRecord(uint32_t &address, uint32_t &timestamp, int64_t &bytesRead);
    // Reads the next block of the file, out of the record loop; false at the end of the file.
    [[gnu::noinline]] bool refillBlock(size_t recordSize, int64_t &bytesRead);
    void reportEnd(int64_t partialBytes);
    void decodeTarin(int64_t time, uint32_t word, EventOutput &events, FrameOutput &frames, ImuOutput &imu,
                     TriggerOutput &triggers);
    void decodeQuarl(int64_t time, uint32_t word, EventOutput &events, TriggerOutput &triggers);
    void applyTarinAPSSignalEvent(int64_t timestamp, uint32_t address, FrameOutput &frames);
    void initOutFrame();
    cv::Mat freshFrame() const;
    bool coordinatesValid(int32_t x, int32_t y);

    Logger &logger;
    RecordingFile file;
    Aedat2HeaderScraper scraper;
    Aedat2Prefs prefs_;
    uint32_t lastTimestamp{0};
    uint32_t wrapCount{0};
    // Per pixel, y · sizeX + x; kept from frame to frame.
    std::vector<int32_t> resetValues;
    cv::Mat frameBuffer;
    int64_t lastResetTime{0};
    uint64_t resetReads{0};
    uint64_t signalReads{0};
    IMU imuSample;
    int32_t imuWords{0};
    bool pulsedBefore{false};
    // The stream has no more bytes; `ended`: the records have run out too, and the end was reported.
    bool endOfFile{false};
    bool ended{false};
    int64_t invalidCoordinates{0};
    int64_t invalidTimestamps{0};
    RepeatedReport nonMonotonicWarning;
    RepeatedReport invalidCoordinatesWarning;
    RepeatedReport corruptedFrameWarning;
    RepeatedReport frameTimestampsWarning;
    // File offset of the next record.
    int64_t recordOffset{0};
    // Records are taken from here; refilled from the stream a block at a time.
    std::vector<uint8_t> block;
    size_t blockPosition{0};
    size_t blockLength{0};
};

} // namespace ek::converter
