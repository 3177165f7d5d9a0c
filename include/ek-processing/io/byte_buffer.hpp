#pragma once

// `ek::ByteBuffer`: the bytes of an AEDAT 4 packet or data table as the codecs read and write them.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <new>
#include <utility>
#include <vector>

namespace ek {

namespace detail {

// Growing a buffer for a decoder to overwrite need not clear the new bytes first.
template <typename T>
struct DefaultInitAllocator : std::allocator<T> {
    template <typename U>
    struct rebind {
        using other = DefaultInitAllocator<U>;
    };

    DefaultInitAllocator() noexcept = default;

    template <typename U>
    DefaultInitAllocator(const DefaultInitAllocator<U> &) noexcept {}

    template <typename U>
    void construct(U *pointer) noexcept {
        ::new (static_cast<void *>(pointer)) U;
    }

    template <typename U, typename... Args>
    void construct(U *pointer, Args &&...args) {
        ::new (static_cast<void *>(pointer)) U(std::forward<Args>(args)...);
    }
};

} // namespace detail

// Bytes of a packet or table; its storage comes from the heap and so is aligned as FlatBuffers needs.
using ByteBuffer = std::vector<uint8_t, detail::DefaultInitAllocator<uint8_t>>;

// Sizes `buffer` to `size` bytes of which only the first `kept` (at most its size) matter. Where that takes new storage
// they move over in one block: the vector itself would move every byte it holds, one at a time through its allocator,
// which for a data table of millions of entries growing step by step costs more than decompressing it.
inline void resizeKeeping(ByteBuffer &buffer, const size_t kept, const size_t size) {
    if (size <= buffer.capacity()) {
        buffer.resize(size);
        return;
    }
    ByteBuffer larger;
    larger.reserve(std::max(size, 2 * buffer.capacity()));
    larger.resize(size);
    if (const size_t moved = std::min({kept, buffer.size(), size}); moved > 0) {
        std::memcpy(larger.data(), buffer.data(), moved);
    }
    buffer.swap(larger);
}

} // namespace ek
