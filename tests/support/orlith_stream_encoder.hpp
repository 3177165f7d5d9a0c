#pragma once

// Builds the USB stream of an Orlith camera: real frames of any processing mode (header, then every half row of the
// region with its present macroblocks, payloads padded as the sensor pads them), cut into virtual frames with their
// ids and first-half-row offsets. Helpers drop, repeat and corrupt virtual frames. Tests, benchmarks and the simulated
// Orlith camera use it.

#include <algorithm>
#include <bit>
#include <cstdint>
#include <random>
#include <utility>
#include <vector>

namespace ek::test {

class OrlithStreamEncoder {
public:
    using Bytes = std::vector<uint8_t>;

    static constexpr size_t VIRTUAL_FRAME_SIZE = 6144;

    // One present macroblock. `mask` is the value mask (the ON mask in polarity mode); `values` holds one byte per set
    // bit, or the 64 pixels in raw mode.
    struct Macroblock {
        int column = 0;
        int row = 0;
        uint64_t mask = 0;
        uint64_t offMask = 0;
        uint8_t motion = 0;
        std::vector<uint8_t> values;
    };

    struct RealFrame {
        uint32_t timestamp = 0;
        int frameType = 0;
        int mode = 0;
        int startRow = 0;
        int endRow = 59;
        int startCol = 0;
        int endCol = 79;
        std::vector<Macroblock> macroblocks;
    };

    // The real frame's byte stream and where each half-row header starts in it.
    struct Encoded {
        Bytes bytes;
        std::vector<size_t> halfRowStarts;
    };

    static void putLe32(Bytes &out, const uint32_t value) {
        for (int i = 0; i < 4; ++i) {
            out.push_back(static_cast<uint8_t>(value >> (8 * i)));
        }
    }

    static void putLe64(Bytes &out, const uint64_t value) {
        putLe32(out, static_cast<uint32_t>(value));
        putLe32(out, static_cast<uint32_t>(value >> 32));
    }

    static uint32_t frameFlags(const RealFrame &frame) {
        return static_cast<uint32_t>(frame.frameType & 1) | (static_cast<uint32_t>(frame.startRow & 0x3F) << 1) |
               (static_cast<uint32_t>(frame.endRow & 0x3F) << 7) |
               (static_cast<uint32_t>(frame.startCol & 0x7F) << 13) |
               (static_cast<uint32_t>(frame.endCol & 0x7F) << 20) | (static_cast<uint32_t>(frame.mode & 0x7) << 27) |
               (1U << 31);
    }

    static uint64_t halfRowHeader(const uint64_t mask, const int address, const int length) {
        return (mask & 0xFF'FFFF'FFFFULL) | (static_cast<uint64_t>(address & 0xFF) << 40) |
               (static_cast<uint64_t>(length & 0xFFF) << 48);
    }

    // Values after the mask (and motion byte), zero-padded to a multiple of 4.
    static void putPadded(Bytes &out, const std::vector<uint8_t> &values, const size_t alreadyWritten) {
        out.insert(out.end(), values.begin(), values.end());
        const size_t remainder = (values.size() + alreadyWritten) % 4;
        if (remainder != 0) {
            out.insert(out.end(), 4 - remainder, 0);
        }
    }

    static Bytes payload(const int mode, const Macroblock &block) {
        Bytes out;
        switch (mode) {
        case 1:
            out = block.values;
            out.resize(64, 0);
            break;
        case 2:
            putLe64(out, block.mask);
            putLe64(out, block.offMask);
            break;
        case 3:
        case 4:
        case 6:
            putLe64(out, block.mask);
            putPadded(out, block.values, 0);
            break;
        case 7:
            putLe64(out, block.mask);
            out.push_back(block.motion);
            putPadded(out, block.values, 1);
            break;
        default:
            break;
        }
        return out;
    }

    // Every half row of the region, in order; macroblocks outside the region are not sent.
    static Encoded encode(const RealFrame &frame) {
        Encoded encoded;
        putLe32(encoded.bytes, frame.timestamp);
        putLe32(encoded.bytes, frameFlags(frame));
        for (int row = frame.startRow; row <= frame.endRow; ++row) {
            for (int half = 0; half < 2; ++half) {
                std::vector<const Macroblock *> present;
                for (const auto &block : frame.macroblocks) {
                    if (block.row == row && block.column / 40 == half && block.column >= frame.startCol &&
                        block.column <= frame.endCol) {
                        present.push_back(&block);
                    }
                }
                std::sort(present.begin(), present.end(),
                          [](const Macroblock *a, const Macroblock *b) { return a->column < b->column; });
                uint64_t mask = 0;
                Bytes body;
                for (const auto *block : present) {
                    mask |= 1ULL << (block->column - half * 40);
                    const Bytes bytes = payload(frame.mode, *block);
                    body.insert(body.end(), bytes.begin(), bytes.end());
                }
                encoded.halfRowStarts.push_back(encoded.bytes.size());
                putLe64(encoded.bytes, halfRowHeader(mask, row * 2 + half, static_cast<int>(body.size()) + 8));
                encoded.bytes.insert(encoded.bytes.end(), body.begin(), body.end());
            }
        }
        return encoded;
    }

    static uint32_t virtualFrameHeader(const uint8_t realId, const uint8_t virtualId, const uint16_t offset) {
        return offset | (static_cast<uint32_t>(virtualId) << 16) | (static_cast<uint32_t>(realId) << 24);
    }

    // Cuts a real frame into virtual frames of at most `size` bytes (header included).
    static std::vector<Bytes> split(const Encoded &encoded, const uint8_t realId,
                                    const size_t size = VIRTUAL_FRAME_SIZE) {
        std::vector<Bytes> frames;
        const size_t payloadSize = size - 4;
        for (size_t start = 0, index = 0; start < encoded.bytes.size(); start += payloadSize, ++index) {
            const size_t end = std::min(encoded.bytes.size(), start + payloadSize);
            uint16_t offset = 0;
            for (const size_t halfRow : encoded.halfRowStarts) {
                if (halfRow >= start && halfRow < end) {
                    offset = static_cast<uint16_t>(halfRow - start + 4);
                    break;
                }
            }
            Bytes frame;
            putLe32(frame, virtualFrameHeader(realId, static_cast<uint8_t>(index), offset));
            frame.insert(frame.end(), encoded.bytes.begin() + static_cast<std::ptrdiff_t>(start),
                         encoded.bytes.begin() + static_cast<std::ptrdiff_t>(end));
            frames.push_back(std::move(frame));
        }
        return frames;
    }

    static std::vector<Bytes> drop(std::vector<Bytes> frames, const size_t index) {
        frames.erase(frames.begin() + static_cast<std::ptrdiff_t>(index));
        return frames;
    }

    static std::vector<Bytes> repeat(std::vector<Bytes> frames, const size_t index) {
        frames.insert(frames.begin() + static_cast<std::ptrdiff_t>(index), frames[index]);
        return frames;
    }

    static void corrupt(Bytes &frame, const size_t byte, const uint8_t flip) { frame[byte] ^= flip; }

    // A random frame of the mode: random macroblocks of the region with random masks and values.
    template <typename Rng>
    static RealFrame randomFrame(Rng &rng, const int mode, const uint32_t timestamp, const int startRow,
                                 const int endRow, const int startCol, const int endCol, const double density = 0.3) {
        RealFrame frame{timestamp, static_cast<int>(rng() & 1), mode, startRow, endRow, startCol, endCol, {}};
        std::bernoulli_distribution present(density);
        for (int row = startRow; row <= endRow; ++row) {
            for (int column = startCol; column <= endCol; ++column) {
                if (!present(rng)) {
                    continue;
                }
                Macroblock block{column, row, 0, 0, 0, {}};
                block.mask =
                    (static_cast<uint64_t>(rng()) << 32 | rng()) & (static_cast<uint64_t>(rng()) << 32 | rng());
                block.offMask = (static_cast<uint64_t>(rng()) << 32 | rng()) & ~block.mask;
                block.motion = static_cast<uint8_t>(rng());
                const int count = mode == 1 ? 64 : std::popcount(block.mask);
                for (int k = 0; k < count; ++k) {
                    block.values.push_back(static_cast<uint8_t>(rng()));
                }
                frame.macroblocks.push_back(std::move(block));
            }
        }
        return frame;
    }
};

} // namespace ek::test
