#pragma once

// Test support for code that hands memory to FFmpeg: bytes that end where an inaccessible page begins, so that a
// read or write past their end faults at once, also inside a library that the sanitizers do not instrument (the
// address sanitizer sees only the accesses of code it compiled). Images and pictures are laid out in such bytes as
// the code under test lays them out, and any overrun ends the test program.

extern "C" {
#include <libavutil/buffer.h>
#include <libavutil/frame.h>
}

#include <opencv2/core/mat.hpp>

#include <cstddef>
#include <cstdint>
#include <memory>

namespace ek::test {

class GuardedBytes {
public:
    // Throws std::system_error when the pages cannot be mapped or protected.
    explicit GuardedBytes(size_t size);
    ~GuardedBytes();

    GuardedBytes(const GuardedBytes &) = delete;
    GuardedBytes &operator=(const GuardedBytes &) = delete;

    // `size` bytes; the next byte is the first of the inaccessible page.
    uint8_t *data() const noexcept { return data_; }
    size_t size() const noexcept { return size_; }

private:
    void *mapping_ = nullptr;
    size_t mappingSize_ = 0;
    uint8_t *data_ = nullptr;
    size_t size_ = 0;
};

// An image of tightly packed rows whose last byte is the last before the guard, holding random values. The matrix
// does not own the bytes: keep `bytes` for as long as the matrix is used.
cv::Mat guardedImage(int rows, int cols, int type, std::unique_ptr<GuardedBytes> &bytes);

// Moves the image buffers of `picture` into guarded bytes of exactly their size, each plane at the same offset in
// its buffer and with the same row stride: a write past the buffers that FFmpeg allocated faults. The picture owns
// the new buffers.
void guardPicture(AVFrame &picture);

} // namespace ek::test
