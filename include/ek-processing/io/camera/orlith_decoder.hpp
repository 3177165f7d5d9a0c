#pragma once

// Decoder of the Orlith USB stream. Every bulk transfer is one virtual frame: a 4-byte header and a slice of the byte
// stream of one sensor frame (a real frame). The decoder glues the slices together in a fixed buffer, checks the
// real-frame and half-row headers, cuts half rows into 8 x 8 macroblocks and reports their contents to a sink. Lost or
// damaged virtual frames are dropped and decoding resumes at the next point it can trust; every byte here comes from a
// USB device, so no field read from the stream decides where memory is read or written before it has been checked.

#include <array>
#include <bit>
#include <bitset>
#include <cstdint>
#include <cstring>
#include <ostream>
#include <span>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace orlith_decoder {

enum class PeMode : int {
    IDLE = 0,
    RAW = 1,
    POLARITY_EVENT = 2,
    DIFFERENCE_EVENT = 3,
    INTENSITY_EVENT = 4,
    CSI_2_RAW8 = 5,
    WAVELET = 6,
    WAVELET_MOTION = 7,
};

enum class FrameType : int {
    I_FRAME = 0,
    P_FRAME = 1,
};

// Region of interest in macroblock units, bounds inclusive.
struct Roi {
    int32_t startRow = 0;
    int32_t endRow = 59;
    int32_t startCol = 0;
    int32_t endCol = 79;

    friend bool operator==(const Roi &, const Roi &) = default;
};

enum class DecoderState : int {
    AwaitNewRealFrame = 0,
    AwaitRealFrameHeader = 1,
    AwaitHalfRowHeader = 2,
    InHalfRowBody = 3,
};

class Sink {
public:
    virtual ~Sink() = default;

    // Once for every virtual frame of at least its 4 header bytes, header included, before any other callback of
    // that frame and whether or not it is then decoded.
    virtual void virtualFrameStart(std::span<const uint8_t> /*virtualFrame*/) {}

    virtual void frameStart(uint32_t timestamp32, FrameType frameType, PeMode mode, Roi roi) = 0;
    virtual void frameEnd() = 0;
    virtual void macroblockStart(int column, int row) = 0;
    virtual void macroblockEnd() = 0;
    virtual void halfRowDiscarded(int row, int firstColumn, int lastColumn) = 0;
    virtual void onEvent(int column, int row, int x, int y) = 0;
    virtual void offEvent(int column, int row, int x, int y) = 0;
    virtual void differenceEvent(int column, int row, int x, int y, int8_t value) = 0;
    virtual void intensityEvent(int column, int row, int x, int y, uint8_t value) = 0;
    virtual void waveletCoeff(int column, int row, int x, int y, int8_t value) = 0;
    virtual void motionVector(int column, int row, int8_t dx, int8_t dy) = 0;
    virtual void waveletMotionCoeff(int column, int row, int x, int y, int8_t value) = 0;
    virtual void rawPixel(int column, int row, int x, int y, uint8_t value) = 0;
};

using CoefficientBlock = std::array<std::array<int, 8>, 8>;

namespace detail {

// Lowest set bit first; only set bits cost time.
template <typename Function>
inline void forEachSetBit(const std::bitset<64> bits, Function &&function) {
    uint64_t word = bits.to_ullong();
    while (word != 0) {
        function(std::countr_zero(word));
        word &= word - 1;
    }
}

// The unread bytes always sit at the end of the data, so appending moves them down in front of the new payload and
// reading never wraps around.
struct RealFrameBuffer {
    static constexpr int32_t SIZE = 16384;

    std::array<uint8_t, SIZE> data{};
    int32_t readPos = SIZE;

    [[nodiscard]] int32_t unread() const noexcept { return SIZE - readPos; }

    // Whether a payload of that many bytes fits in front of the unread bytes.
    [[nodiscard]] bool fits(const size_t length) const noexcept { return length <= static_cast<size_t>(readPos); }

    // The caller has checked `fits` and that 0 <= offset <= payload length.
    void append(const std::span<const uint8_t> payload, const int32_t offset) noexcept {
        if (offset == -1) {
            return;
        }
        const auto length = static_cast<int32_t>(payload.size());
        std::memmove(data.data() + readPos - length, data.data() + readPos, static_cast<size_t>(unread()));
        if (length > 0) {
            std::memcpy(data.data() + SIZE - length, payload.data(), payload.size());
        }
        readPos = readPos - length + offset;
    }
};

inline uint32_t loadLe32(const uint8_t *bytes) noexcept {
    return static_cast<uint32_t>(bytes[0]) | (static_cast<uint32_t>(bytes[1]) << 8) |
           (static_cast<uint32_t>(bytes[2]) << 16) | (static_cast<uint32_t>(bytes[3]) << 24);
}

inline uint64_t loadLe64(const uint8_t *bytes) noexcept {
    return static_cast<uint64_t>(loadLe32(bytes)) | (static_cast<uint64_t>(loadLe32(bytes + 4)) << 32);
}

} // namespace detail

namespace detail {

// One synthesis level on the top-left 2 SIZE x 2 SIZE block: the SIZE x SIZE approximation and its horizontal,
// vertical and diagonal details become the next finer approximation. The 2-D step is separable: (s, d) -> (s + d,
// s - d) down the columns, then along the rows, gives s + lr + tb + dg, s - lr + tb - dg, s + lr - tb - dg and
// s - lr - tb + dg for the four pixels of each cell, in integers and so exactly.
template <int SIZE>
inline void haarSynthesisLevel(CoefficientBlock &block) noexcept {
    std::array<std::array<int, 2 * SIZE>, 2 * SIZE> columns{};
    for (size_t r = 0; r < SIZE; ++r) {
        for (size_t c = 0; c < 2 * SIZE; ++c) {
            const int sum = block[r][c];
            const int difference = block[r + SIZE][c];
            columns[2 * r][c] = sum + difference;
            columns[2 * r + 1][c] = sum - difference;
        }
    }
    for (size_t r = 0; r < 2 * SIZE; ++r) {
        for (size_t c = 0; c < SIZE; ++c) {
            const int sum = columns[r][c];
            const int difference = columns[r][c + SIZE];
            block[r][2 * c] = sum + difference;
            block[r][2 * c + 1] = sum - difference;
        }
    }
}

} // namespace detail

// Unnormalised inverse of a three-level 2-D Haar pyramid (coarsest level top left): each 1-D synthesis step turns
// (s, d) into (s + d, s - d), so the result is exact integer arithmetic without rounding.
inline CoefficientBlock invHaarTransform(CoefficientBlock coefficients, const int offset, const int scale) {
    if (scale != 1) {
        for (auto &row : coefficients) {
            for (auto &value : row) {
                value *= scale;
            }
        }
    }
    detail::haarSynthesisLevel<1>(coefficients);
    detail::haarSynthesisLevel<2>(coefficients);
    detail::haarSynthesisLevel<4>(coefficients);
    for (auto &row : coefficients) {
        for (auto &value : row) {
            value += offset;
        }
    }
    return coefficients;
}

template <typename SinkType>
class Decoder {
public:
    using Record = std::vector<uint8_t>;

    static constexpr int32_t BUFFER_SIZE = detail::RealFrameBuffer::SIZE;
    static constexpr int MAX_HALF_ROW_ADDRESS = 119;
    static constexpr int MAX_HALF_ROW_LENGTH = 2928;
    static constexpr int MIN_HALF_ROW_LENGTH = 8;

    Decoder(SinkType &sink, std::ostream &diagnostics) : sink_(&sink), diagnostics_(&diagnostics) {}

    std::vector<Record> operator()(const std::span<const uint8_t> virtualFrame) {
        std::vector<Record> result;
        // Not even a header: nothing in it can be trusted or used.
        if (virtualFrame.size() < 4) {
            return result;
        }
        sink_->virtualFrameStart(virtualFrame);
        const uint32_t header = detail::loadLe32(virtualFrame.data());
        const auto offset = static_cast<uint16_t>(header & 0xFFFFU);
        const auto virtualId = static_cast<uint8_t>((header >> 16) & 0xFFU);
        const auto realId = static_cast<uint8_t>(header >> 24);
        const auto payload = virtualFrame.subspan(4);

        if (state_ == DecoderState::AwaitNewRealFrame) {
            if (realId == abandonedRealFrameId_) {
                return result;
            }
            state_ = DecoderState::AwaitRealFrameHeader;
        }

        if (!synced_) {
            if (virtualId != 0) {
                abandon(result, realId);
                return result;
            }
            if (!appendOrDrop(result, payload)) {
                return result;
            }
        } else if (realId == lastRealFrameId_) {
            if (state_ == DecoderState::AwaitRealFrameHeader && frameTailCounter_ == 0) {
                line("Unexpected Virtual Frame header: Decoder expected data from a new Real Frame.");
                desync(result);
                return result;
            }
            if (lastVirtualFrameId_ >= virtualId) {
                line("Unexpected Virtual Frame header: Virtual Frame ID for the same Real Frame did not increase.");
                desync(result);
                return result;
            }
            if (virtualId == static_cast<uint8_t>(lastVirtualFrameId_ + 1)) {
                if (!appendOrDrop(result, payload)) {
                    return result;
                }
            } else {
                // Virtual frames were lost: only a half-row header that begins inside this payload is a safe place to
                // go on from.
                if (offset < 4 || static_cast<size_t>(offset) >= 4 + payload.size()) {
                    desync(result);
                    return result;
                }
                if (state_ == DecoderState::InHalfRowBody) {
                    state_ = DecoderState::AwaitHalfRowHeader;
                }
                moveReadPos(BUFFER_SIZE);
                append(payload, offset - 4);
            }
        } else {
            if (lastRealFrameId_ > realId && lastRealFrameId_ != 255) {
                line("Unexpected Virtual Frame header: Real Frame ID decreased.");
                desync(result);
                return result;
            }
            if (virtualId != 0) {
                abandon(result, realId);
                return result;
            }
            collect(result, true);
            if (!appendOrDrop(result, payload)) {
                return result;
            }
        }

        lastRealFrameId_ = realId;
        lastVirtualFrameId_ = virtualId;
        lastFirstHalfRowOffset_ = offset;
        synced_ = true;
        try {
            decodeLoop(result);
        } catch (const std::runtime_error &error) {
            *diagnostics_ << error.what() << '\n';
            collect(result, true);
            synced_ = false;
        }
        return result;
    }

    [[nodiscard]] DecoderState state() const noexcept { return state_; }

    [[nodiscard]] bool synced() const noexcept { return synced_; }

    [[nodiscard]] int32_t frameTailCounter() const noexcept { return frameTailCounter_; }

    [[nodiscard]] int32_t unreadBytes() const noexcept { return buffer_.unread(); }

    [[nodiscard]] size_t pendingRecordSize() const noexcept {
        return rawFrame_.size() + static_cast<size_t>(buffer_.readPos - recordedUpTo_);
    }

private:
    void line(const char *text) { *diagnostics_ << text << '\n'; }

    void flushedLine(const char *text) {
        *diagnostics_ << text << '\n';
        diagnostics_->flush();
    }

    // Finishes the real frame in progress, if any, and hands out its record.
    void collect(std::vector<Record> &result, const bool dropBuffered) {
        recordConsumed();
        if (dropBuffered) {
            moveReadPos(BUFFER_SIZE);
        }
        if (state_ != DecoderState::AwaitRealFrameHeader) {
            state_ = DecoderState::AwaitRealFrameHeader;
            sink_->frameEnd();
            const size_t size = rawFrame_.size();
            result.push_back(std::move(rawFrame_));
            rawFrame_ = Record();
            // The next frame is likely as large: growing to it again would copy it several times.
            rawFrame_.reserve(size);
        } else if (dropBuffered) {
            // Only a rejected header (or a zero word before it) can be in the record here: it belongs to no frame,
            // and keeping it would grow the record without bound on a damaged stream.
            rawFrame_.clear();
        }
    }

    void desync(std::vector<Record> &result) {
        collect(result, true);
        synced_ = false;
    }

    void abandon(std::vector<Record> &result, const uint8_t realId) {
        collect(result, true);
        state_ = DecoderState::AwaitNewRealFrame;
        abandonedRealFrameId_ = realId;
    }

    // A payload that would not fit in front of the unread bytes cannot belong to a sound stream: it is treated as a
    // corrupt virtual frame rather than overrunning the buffer.
    bool appendOrDrop(std::vector<Record> &result, const std::span<const uint8_t> payload) {
        if (!buffer_.fits(payload.size())) {
            line("Virtual Frame payload does not fit into the decoder buffer.");
            desync(result);
            return false;
        }
        append(payload, 0);
        return true;
    }

    // Appending moves the unread bytes: what was consumed before goes to the record first.
    void append(const std::span<const uint8_t> payload, const int32_t offset) {
        recordConsumed();
        buffer_.append(payload, offset);
        recordedUpTo_ = buffer_.readPos;
    }

    // Consumed bytes reach the record in one piece per stretch of the buffer rather than one field at a time:
    // data[recordedUpTo_ .. readPos) is consumed but not yet recorded. Every move of `readPos` other than consuming,
    // and every change of the buffered data, records that stretch first.
    void recordConsumed() {
        if (buffer_.readPos > recordedUpTo_) {
            rawFrame_.insert(rawFrame_.end(), buffer_.data.data() + recordedUpTo_,
                             buffer_.data.data() + buffer_.readPos);
        }
        recordedUpTo_ = buffer_.readPos;
    }

    // Moves `readPos` without consuming: the bytes passed over do not go to the record.
    void moveReadPos(const int32_t position) {
        recordConsumed();
        buffer_.readPos = position;
        recordedUpTo_ = position;
    }

    const uint8_t *consume(const int32_t count) {
        const uint8_t *bytes = buffer_.data.data() + buffer_.readPos;
        buffer_.readPos += count;
        bytesConsumed_ += count;
        return bytes;
    }

    [[nodiscard]] int32_t lastHalfRowAddress() const noexcept { return roi_.endRow * 2 + 1; }

    void decodeLoop(std::vector<Record> &result) {
        // A frame that ends while the tail counter is set keeps its trailing bytes and goes on decoding them; the
        // counter comes down once that decoding has stopped.
        int32_t pendingTailDecrements = 0;
        bool running = true;
        while (running) {
            switch (state_) {
            case DecoderState::AwaitRealFrameHeader:
                running = readRealFrameHeader();
                break;
            case DecoderState::AwaitHalfRowHeader:
                running = readHalfRowHeader() && decodeHalfRowBody();
                if (running) {
                    running = finishHalfRow(result, pendingTailDecrements);
                }
                break;
            case DecoderState::InHalfRowBody:
                running = decodeHalfRowBody();
                if (running) {
                    running = finishHalfRow(result, pendingTailDecrements);
                }
                break;
            case DecoderState::AwaitNewRealFrame:
                running = false;
                break;
            }
        }
        frameTailCounter_ -= pendingTailDecrements;
    }

    bool finishHalfRow(std::vector<Record> &result, int32_t &pendingTailDecrements) {
        if (static_cast<int32_t>(halfRowAddress_) == lastHalfRowAddress()) {
            if (frameTailCounter_ != 0) {
                collect(result, false);
                ++pendingTailDecrements;
                return true;
            }
            collect(result, true);
            return false;
        }
        state_ = DecoderState::AwaitHalfRowHeader;
        return true;
    }

    bool readRealFrameHeader() {
        if (buffer_.unread() < 8) {
            return false;
        }
        if (frameTailCounter_ != 0) {
            const uint8_t *bytes = buffer_.data.data() + buffer_.readPos;
            const uint32_t first = detail::loadLe32(bytes);
            if (first == 0 && detail::loadLe32(bytes + 4) == 0) {
                return false;
            }
            if (first == 0) {
                consume(4);
                if (buffer_.unread() < 8) {
                    return false;
                }
            }
        }
        timestamp32_ = detail::loadLe32(consume(4));
        const uint32_t flags = detail::loadLe32(consume(4));
        frameType_ = flags & 1U;
        startRow_ = (flags >> 1) & 0x3FU;
        endRow_ = (flags >> 7) & 0x3FU;
        startCol_ = (flags >> 13) & 0x7FU;
        endCol_ = (flags >> 20) & 0x7FU;
        peMode_ = (flags >> 27) & 0x7U;
        unusedFrameBit_ = (flags >> 30) & 1U;
        frameStartBit_ = (flags >> 31) & 1U;

        bool valid = true;
        if (startRow_ > 59) {
            *diagnostics_ << "RealFrameHeader: Invalid start row: " << startRow_ << '\n';
            valid = false;
        }
        if (endRow_ > 59) {
            *diagnostics_ << "RealFrameHeader: Invalid end row: " << endRow_ << '\n';
            valid = false;
        }
        if (endRow_ < startRow_) {
            line("RealFrameHeader: Start row larger than end row.");
            valid = false;
        }
        if (startCol_ > 79) {
            *diagnostics_ << "RealFrameHeader: Invalid start col: " << startCol_ << '\n';
            valid = false;
        }
        if (endCol_ > 79) {
            *diagnostics_ << "RealFrameHeader: Invalid end col: " << endCol_ << '\n';
            valid = false;
        }
        if (endCol_ < startCol_) {
            line("RealFrameHeader: Start col larger than end col.");
            valid = false;
        }
        if (unusedFrameBit_ != 0) {
            line("RealFrameHeader: Unused field should always be zero.");
            valid = false;
        }
        if (frameStartBit_ == 0) {
            line("RealFrameHeader: Frame start should always be one.");
            valid = false;
        }
        if (peMode_ == 5) {
            line("RealFrameHeader: Parsed invalid CSI_2_RAW8 processing mode");
            valid = false;
        }
        if (!valid) {
            throw std::runtime_error("Detected corrupted Real Frame header data.");
        }
        mode_ = static_cast<PeMode>(peMode_);
        roi_ = Roi{static_cast<int32_t>(startRow_), static_cast<int32_t>(endRow_), static_cast<int32_t>(startCol_),
                   static_cast<int32_t>(endCol_)};
        sink_->frameStart(timestamp32_, static_cast<FrameType>(frameType_), mode_, roi_);
        state_ = DecoderState::AwaitHalfRowHeader;
        return true;
    }

    bool readHalfRowHeader() {
        if (buffer_.unread() < 8) {
            return false;
        }
        const uint64_t header = detail::loadLe64(consume(8));
        macroblockMaskLow_ = static_cast<uint32_t>(header);
        macroblockMaskHigh_ = static_cast<uint32_t>((header >> 32) & 0xFFU);
        halfRowAddress_ = static_cast<uint32_t>((header >> 40) & 0xFFU);
        halfRowLength_ = static_cast<uint32_t>((header >> 48) & 0xFFFU);
        unusedRowBits_ = static_cast<uint32_t>((header >> 60) & 0x7U);
        rowStartBit_ = static_cast<uint32_t>(header >> 63);

        bool valid = true;
        if (halfRowAddress_ > MAX_HALF_ROW_ADDRESS) {
            *diagnostics_ << "Half row header: Invalid half row addr: " << halfRowAddress_
                          << " - maximum possible value " << MAX_HALF_ROW_ADDRESS << '\n';
            valid = false;
        }
        if (halfRowLength_ > MAX_HALF_ROW_LENGTH) {
            *diagnostics_ << "Half row header: Invalid half row length: " << halfRowLength_
                          << " - maximum possible value " << MAX_HALF_ROW_LENGTH << '\n';
            valid = false;
        } else if (halfRowLength_ < MIN_HALF_ROW_LENGTH) {
            *diagnostics_ << "Half row header: Invalid half row length: " << halfRowLength_
                          << " - minimum possible value " << MIN_HALF_ROW_LENGTH << '\n';
            valid = false;
        }
        if (unusedRowBits_ != 0) {
            line("Half row header: Unused field should always be zero.");
            valid = false;
        }
        if (rowStartBit_ != 0) {
            line("Half row header: Row start should always be zero.");
            valid = false;
        }
        if (!valid) {
            throw std::runtime_error("Detected corrupted half-row header data.");
        }
        state_ = DecoderState::InHalfRowBody;
        return true;
    }

    // False while the body is not yet buffered in full.
    bool decodeHalfRowBody() {
        const auto bodyLength = static_cast<int32_t>(halfRowLength_) - 8;
        const int32_t need = buffer_.readPos + bodyLength - BUFFER_SIZE;
        if (static_cast<int32_t>(halfRowAddress_) == lastHalfRowAddress()) {
            if (need >= -8 && need <= 0) {
                frameTailCounter_ += 2;
            } else if (need == 4 || need == 8) {
                ++frameTailCounter_;
                return false;
            }
        }
        if (need > 0) {
            return false;
        }

        // Payloads may read up to the declared end of the body and no further: a mask that promises more is a
        // damaged half row, never a read past it.
        bodyEnd_ = buffer_.readPos + bodyLength;
        bytesConsumed_ = 0;
        const int row = static_cast<int>(halfRowAddress_ >> 1);
        const int first = static_cast<int>(halfRowAddress_ & 1U) * 40;
        uint64_t mask = (static_cast<uint64_t>(macroblockMaskHigh_) << 32) | macroblockMaskLow_;
        bool intact = true;
        while (mask != 0 && intact) {
            const int bit = std::countr_zero(mask);
            mask &= mask - 1;
            intact = decodeMacroblockData(row, first + bit);
        }
        if (intact && bytesConsumed_ == bodyLength) {
            return true;
        }
        flushedLine("Detected mismatch between actually parsed row data size and expected size from header. Half-row "
                    "data is corrupted - signalling sinks to discard half-row.");
        moveReadPos(bodyEnd_);
        sink_->halfRowDiscarded(row, first, first + 39);
        return true;
    }

    [[nodiscard]] int32_t available() const noexcept { return bodyEnd_ - buffer_.readPos; }

    static int32_t paddedSize(const int32_t afterMask) noexcept { return 8 + ((afterMask + 3) & ~3); }

    // The payload's whole size, or -1 when not even its mask lies inside the body.
    [[nodiscard]] int32_t payloadSize() const noexcept {
        switch (mode_) {
        case PeMode::IDLE:
        case PeMode::CSI_2_RAW8:
            return 0;
        case PeMode::RAW:
            return 64;
        case PeMode::POLARITY_EVENT:
            return 16;
        case PeMode::DIFFERENCE_EVENT:
        case PeMode::INTENSITY_EVENT:
        case PeMode::WAVELET:
        case PeMode::WAVELET_MOTION: {
            if (available() < 8) {
                return -1;
            }
            const int count = std::popcount(detail::loadLe64(buffer_.data.data() + buffer_.readPos));
            return paddedSize(count + (mode_ == PeMode::WAVELET_MOTION ? 1 : 0));
        }
        }
        return 0;
    }

    // False when the payload would pass the end of the half row; nothing of it is then read or reported.
    bool decodeMacroblockData(const int row, const int column) {
        const int32_t size = payloadSize();
        if (size < 0 || size > available()) {
            return false;
        }
        sink_->macroblockStart(column, row);
        switch (mode_) {
        case PeMode::IDLE:
        case PeMode::CSI_2_RAW8:
            break;
        case PeMode::RAW: {
            const uint8_t *pixels = consume(64);
            for (int k = 0; k < 64; ++k) {
                sink_->rawPixel(column, row, k & 7, k >> 3, pixels[k]);
            }
            break;
        }
        case PeMode::POLARITY_EVENT:
            decodePolarityEventBlock(row, column);
            break;
        case PeMode::DIFFERENCE_EVENT:
            decodeDifferenceEventBlock(row, column);
            break;
        case PeMode::INTENSITY_EVENT:
            decodeIntensityEventBlock(row, column);
            break;
        case PeMode::WAVELET:
            decodeWaveletBlock(row, column);
            break;
        case PeMode::WAVELET_MOTION:
            decodeWaveletMotionBlock(row, column);
            break;
        }
        sink_->macroblockEnd();
        return true;
    }

    std::bitset<64> readMask() { return {detail::loadLe64(consume(8))}; }

    void decodePolarityEventBlock(const int row, const int column) {
        const auto on = readMask();
        detail::forEachSetBit(on, [&](const int b) { sink_->onEvent(column, row, b & 7, b >> 3); });
        const auto off = readMask();
        detail::forEachSetBit(off, [&](const int b) { sink_->offEvent(column, row, b & 7, b >> 3); });
    }

    template <typename Callback>
    void forEachData(const std::bitset<64> mask, Callback &&callback, const int alreadyRead) {
        const auto count = static_cast<int32_t>(mask.count());
        const uint8_t *values = consume(count);
        int k = 0;
        detail::forEachSetBit(mask, [&](const int b) { callback(b & 7, b >> 3, values[k++]); });
        const int32_t remainder = (count + alreadyRead) % 4;
        if (remainder != 0) {
            const uint8_t *padding = consume(4 - remainder);
            for (int32_t i = 0; i < 4 - remainder; ++i) {
                if (padding[i] != 0) {
                    flushedLine("Detected non-zero padding byte, some data corruption has occurred.");
                }
            }
        }
    }

    void decodeDifferenceEventBlock(const int row, const int column) {
        forEachData(
            readMask(),
            [&](const int x, const int y, const uint8_t value) {
                sink_->differenceEvent(column, row, x, y, static_cast<int8_t>(value));
            },
            0);
    }

    void decodeIntensityEventBlock(const int row, const int column) {
        forEachData(
            readMask(),
            [&](const int x, const int y, const uint8_t value) { sink_->intensityEvent(column, row, x, y, value); }, 0);
    }

    void decodeWaveletBlock(const int row, const int column) {
        forEachData(
            readMask(),
            [&](const int x, const int y, const uint8_t value) {
                sink_->waveletCoeff(column, row, x, y, static_cast<int8_t>(value));
            },
            0);
    }

    static int8_t nibble(const uint8_t value) noexcept {
        return static_cast<int8_t>((value & 0x8U) != 0 ? static_cast<int>(value & 0xFU) - 16 : value & 0xFU);
    }

    void decodeWaveletMotionBlock(const int row, const int column) {
        const auto mask = readMask();
        const uint8_t motion = *consume(1);
        sink_->motionVector(column, row, nibble(motion & 0xFU), nibble(static_cast<uint8_t>(motion >> 4)));
        forEachData(
            mask,
            [&](const int x, const int y, const uint8_t value) {
                sink_->waveletMotionCoeff(column, row, x, y, static_cast<int8_t>(value));
            },
            1);
    }

    detail::RealFrameBuffer buffer_;
    int32_t bytesConsumed_ = 0;
    Record rawFrame_;
    // Where the consumed bytes not yet in `rawFrame_` begin (buffer index).
    int32_t recordedUpTo_ = BUFFER_SIZE;

    uint32_t timestamp32_ = 0;
    uint32_t frameType_ = 0;
    uint32_t startRow_ = 0;
    uint32_t endRow_ = 0;
    uint32_t startCol_ = 0;
    uint32_t endCol_ = 0;
    uint32_t peMode_ = 0;
    uint32_t unusedFrameBit_ = 0;
    uint32_t frameStartBit_ = 1;

    uint32_t macroblockMaskLow_ = 0;
    uint32_t macroblockMaskHigh_ = 0;
    uint32_t halfRowAddress_ = 0;
    uint32_t halfRowLength_ = 8;
    uint32_t unusedRowBits_ = 0;
    uint32_t rowStartBit_ = 0;

    DecoderState state_ = DecoderState::AwaitRealFrameHeader;

    uint8_t lastRealFrameId_ = 0;
    uint8_t lastVirtualFrameId_ = 0;
    uint16_t lastFirstHalfRowOffset_ = 0;

    bool synced_ = false;
    uint8_t abandonedRealFrameId_ = 0;

    PeMode mode_ = PeMode::IDLE;
    Roi roi_;

    SinkType *sink_;
    std::ostream *diagnostics_;

    int32_t frameTailCounter_ = 0;
    // End of the body of the half row being decoded (buffer index).
    int32_t bodyEnd_ = BUFFER_SIZE;
};

} // namespace orlith_decoder
