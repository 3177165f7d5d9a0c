#pragma once

// Test recordings in the older AEDAT formats, written byte by byte from their layouts: AEDAT 3.x (text header lines
// ended by CR LF, then packets of a 28-byte little-endian header and fixed-size events) and AEDAT 2 (text header, then
// big-endian records of an address word and a timestamp, 8 bytes, or 6 for AEDAT 1 data). The word helpers build the
// address words of the two camera families from their raw fields (rows as the camera counts them).

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

namespace ek::test {

class LegacyRecording {
public:
    // ---- Any format ----

    // A header line; AEDAT 3 lines end in CR LF, AEDAT 2 lines as given (`end`).
    LegacyRecording &line(const std::string_view text, const std::string_view end = "\r\n") {
        append(text);
        append(end);
        return *this;
    }

    LegacyRecording &append(const std::string_view text) { return appendBytes(text.data(), text.size()); }

    LegacyRecording &append(const std::vector<uint8_t> &more) { return appendBytes(more.data(), more.size()); }

    const std::vector<uint8_t> &bytes() const noexcept { return bytes_; }
    std::vector<uint8_t> &bytes() noexcept { return bytes_; }
    size_t size() const noexcept { return bytes_.size(); }

    void write(const std::filesystem::path &path) const { writeBytes(path, bytes_); }

    static void writeBytes(const std::filesystem::path &path, const std::vector<uint8_t> &bytes) {
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char *>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    }

    // ---- AEDAT 3.x ----

    // The version, format and source lines, the given further lines and, for 3.1, the end line.
    static LegacyRecording aedat3(const std::string_view version, const std::string_view source,
                                  std::initializer_list<std::string_view> more = {},
                                  const std::string_view format = "RAW") {
        LegacyRecording file;
        file.line(std::string("#!AER-DAT") + std::string(version));
        file.line(std::string("#Format: ") + std::string(format));
        file.line(std::string("#Source ") + std::string(source));
        for (const std::string_view text : more) {
            file.line(text);
        }
        if (version == "3.1") {
            file.line("#!END-HEADER");
        }
        return file;
    }

    // One packet: its header (event size and number as given, so tests can lie) and the events' bytes.
    LegacyRecording &packet(const int16_t type, const int32_t eventSize, const int32_t eventNumber,
                            const std::vector<uint8_t> &events, const int32_t overflow = 0) {
        put16(bytes_, static_cast<uint16_t>(type));
        put16(bytes_, 1);
        put32(bytes_, static_cast<uint32_t>(eventSize));
        put32(bytes_, 4);
        put32(bytes_, static_cast<uint32_t>(overflow));
        put32(bytes_, static_cast<uint32_t>(eventNumber));
        put32(bytes_, static_cast<uint32_t>(eventNumber));
        put32(bytes_, static_cast<uint32_t>(eventNumber));
        return append(events);
    }

    // A packet of whole events of `eventSize` bytes each.
    LegacyRecording &packetOf(const int16_t type, const int32_t eventSize, const std::vector<uint8_t> &events,
                              const int32_t overflow = 0) {
        return packet(type, eventSize, static_cast<int32_t>(events.size() / static_cast<size_t>(eventSize)), events,
                      overflow);
    }

    static std::vector<uint8_t> polarity(const uint32_t x, const uint32_t y, const bool on, const int32_t timestamp,
                                         const bool valid = true) {
        std::vector<uint8_t> event;
        put32(event, (x << 17) | ((y & 0x7FFFU) << 2) | (on ? 2U : 0U) | (valid ? 1U : 0U));
        put32(event, static_cast<uint32_t>(timestamp));
        return event;
    }

    static std::vector<uint8_t> special(const uint8_t specialType, const int32_t timestamp) {
        std::vector<uint8_t> event;
        put32(event, (uint32_t{specialType} << 1) | 1U);
        put32(event, static_cast<uint32_t>(timestamp));
        return event;
    }

    // A frame event: 36 bytes, then the 16-bit samples (row after row, channels interleaved). `channelBits` is the
    // channel code of the first word (3.1).
    static std::vector<uint8_t> frame(const uint32_t channelBits, const int32_t exposureStart,
                                      const int32_t exposureEnd, const int32_t width, const int32_t height,
                                      const std::vector<uint16_t> &samples, const int32_t positionX = 0,
                                      const int32_t positionY = 0) {
        std::vector<uint8_t> event;
        put32(event, (channelBits << 1) | 1U);
        put32(event, static_cast<uint32_t>(exposureStart));
        put32(event, static_cast<uint32_t>(exposureEnd));
        put32(event, static_cast<uint32_t>(exposureStart));
        put32(event, static_cast<uint32_t>(exposureEnd));
        put32(event, static_cast<uint32_t>(width));
        put32(event, static_cast<uint32_t>(height));
        put32(event, static_cast<uint32_t>(positionX));
        put32(event, static_cast<uint32_t>(positionY));
        for (const uint16_t sample : samples) {
            put16(event, sample);
        }
        return event;
    }

    // Accelerometer X, Y, Z, gyroscope X, Y, Z, temperature.
    static std::vector<uint8_t> imu6(const int32_t timestamp, std::initializer_list<float> values,
                                     const bool valid = true) {
        std::vector<uint8_t> event;
        put32(event, valid ? 1U : 0U);
        put32(event, static_cast<uint32_t>(timestamp));
        for (const float value : values) {
            uint32_t bits = 0;
            std::memcpy(&bits, &value, sizeof(bits));
            put32(event, bits);
        }
        return event;
    }

    static std::vector<uint8_t> concat(std::initializer_list<std::vector<uint8_t>> parts) {
        std::vector<uint8_t> all;
        for (const std::vector<uint8_t> &part : parts) {
            all.insert(all.end(), part.begin(), part.end());
        }
        return all;
    }

    // ---- AEDAT 2 ----

    // An 8-byte record, big-endian.
    LegacyRecording &record(const uint32_t address, const uint32_t timestamp) {
        putBig32(bytes_, address);
        putBig32(bytes_, timestamp);
        return *this;
    }

    // A 6-byte AEDAT 1 record.
    LegacyRecording &record6(const uint16_t address, const uint32_t timestamp) {
        bytes_.push_back(static_cast<uint8_t>(address >> 8));
        bytes_.push_back(static_cast<uint8_t>(address));
        putBig32(bytes_, timestamp);
        return *this;
    }

    // TARIN words; `y` as the camera counts rows (the reader mirrors it).
    static uint32_t tarinEvent(const uint32_t x, const uint32_t y, const bool on) {
        return (y << 22) | (x << 12) | (on ? 0x800U : 0U);
    }
    static uint32_t tarinTrigger(const bool edge) { return 0x400U | (edge ? 0x800U : 0U); }
    // Kind 0 reset read, 1 signal read, 2 unused.
    static uint32_t tarinAps(const uint32_t kind, const uint32_t x, const uint32_t y, const uint32_t value) {
        return 0x80000000U | (y << 22) | (x << 12) | (kind << 10) | (value & 0x3FFU);
    }
    static uint32_t tarinImu(const uint32_t quantity, const int16_t value) {
        return 0x80000000U | (quantity << 28) | (uint32_t{static_cast<uint16_t>(value)} << 12) | (3U << 10);
    }

    static uint32_t quarlEvent(const uint32_t x, const uint32_t y, const bool on) {
        return (y << 8) | (x << 1) | (on ? 1U : 0U);
    }
    static uint32_t quarlTrigger(const bool edge) { return 0x8000U | (edge ? 1U : 0U); }

private:
    // Copied rather than inserted from iterators, which g++ 12 takes for an overflow in optimised builds.
    LegacyRecording &appendBytes(const void *data, const size_t size) {
        if (size > 0) {
            const size_t end = bytes_.size();
            bytes_.resize(end + size);
            std::memcpy(bytes_.data() + end, data, size);
        }
        return *this;
    }

    static void put16(std::vector<uint8_t> &out, const uint16_t value) {
        out.push_back(static_cast<uint8_t>(value));
        out.push_back(static_cast<uint8_t>(value >> 8));
    }
    static void put32(std::vector<uint8_t> &out, const uint32_t value) {
        for (int shift = 0; shift < 32; shift += 8) {
            out.push_back(static_cast<uint8_t>(value >> shift));
        }
    }
    static void putBig32(std::vector<uint8_t> &out, const uint32_t value) {
        for (int shift = 24; shift >= 0; shift -= 8) {
            out.push_back(static_cast<uint8_t>(value >> shift));
        }
    }

    std::vector<uint8_t> bytes_;
};

} // namespace ek::test
