#pragma once

// FlatBuffers reads its scalars in place and needs its buffers aligned as the builder aligned them (8 bytes at most
// for the AEDAT 4 buffers); bytes taken from the middle of a file buffer rarely are. `ek::AlignedBytes` is a view of
// such bytes that copies them only when their address is not aligned.

#include <cstdint>
#include <cstring>
#include <memory>
#include <span>

namespace ek {

class AlignedBytes {
public:
    explicit AlignedBytes(std::span<const uint8_t> bytes) : view(bytes) {
        if (reinterpret_cast<uintptr_t>(bytes.data()) % alignof(uint64_t) != 0) {
            copy = std::make_unique<uint64_t[]>((bytes.size() + sizeof(uint64_t) - 1) / sizeof(uint64_t));
            std::memcpy(copy.get(), bytes.data(), bytes.size());
            view = {reinterpret_cast<const uint8_t *>(copy.get()), bytes.size()};
        }
    }

    std::span<const uint8_t> bytes() const noexcept { return view; }

private:
    std::unique_ptr<uint64_t[]> copy;
    std::span<const uint8_t> view;
};

} // namespace ek
