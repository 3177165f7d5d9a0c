#pragma once
// Framing of register and SRAM transfers: CCI byte addresses and the cutting of a transfer into chunks the byte
// transport can carry. Every address and item crosses the bus big-endian.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

namespace orlith_control::detail {

inline constexpr uint32_t lastCciAddress = 10236;

// The CCI byte address of a register index.
inline uint16_t toCciAddress(uint16_t index) {
    const uint32_t byteAddress = uint32_t{index} * 4;
    if (byteAddress > lastCciAddress) {
        throw std::out_of_range("CCI address out of range: " + std::to_string(byteAddress));
    }
    return static_cast<uint16_t>(byteAddress);
}

template <typename Value>
void appendBigEndian(std::vector<std::byte> &bytes, Value value) {
    for (int shift = 8 * static_cast<int>(sizeof(Value)) - 8; shift >= 0; shift -= 8) {
        bytes.push_back(static_cast<std::byte>((value >> shift) & 0xFF));
    }
}

template <typename Value>
Value readBigEndian(std::span<const std::byte> bytes) {
    Value value = 0;
    for (const std::byte byte : bytes.first(sizeof(Value))) {
        value = static_cast<Value>((value << 8) | std::to_integer<Value>(byte));
    }
    return value;
}

// Cuts `items` into chunks of at most `budget` bytes each (one item at least): two address bytes, then the items
// widened to WireType. Chunk k is addressed k * itemsPerChunk * step after `start`, in 16-bit arithmetic.
template <typename MemoryType, typename WireType>
std::vector<std::vector<std::byte>> prepareStream(uint16_t start, std::span<const MemoryType> items, uint64_t budget,
                                                  uint16_t step) {
    static_assert(sizeof(WireType) >= sizeof(MemoryType));
    uint64_t perChunk = budget >= 2 ? (budget - 2) / sizeof(WireType) : 1;
    if (perChunk == 0) {
        perChunk = 1;
    }
    std::vector<std::vector<std::byte>> chunks;
    chunks.reserve((items.size() + perChunk - 1) / perChunk);
    for (uint64_t first = 0; first < items.size(); first += perChunk) {
        const auto count = std::min<uint64_t>(perChunk, items.size() - first);
        auto &chunk = chunks.emplace_back();
        chunk.reserve(2 + count * sizeof(WireType));
        appendBigEndian(chunk, static_cast<uint16_t>(start + first * step));
        for (const MemoryType item : items.subspan(first, count)) {
            appendBigEndian(chunk, static_cast<WireType>(item));
        }
    }
    return chunks;
}

} // namespace orlith_control::detail
