#pragma once

// `ek::ByteBuffer`: the bytes of an AEDAT 4 packet or data table as the codecs read and write them.

#include <cstdint>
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

} // namespace ek
