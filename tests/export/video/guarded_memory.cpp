/*
 * Places bytes flush against an inaccessible page and builds OpenCV images and FFmpeg pictures on
 * them. GuardedBytes owns one mapping, data pages followed by the guard. guardedImage leaves that
 * ownership with the caller, while guardPicture ties it to the reference count of each replacement
 * buffer.
 */
#include "guarded_memory.hpp"

#include <opencv2/core.hpp>

#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

namespace ek::test {

GuardedBytes::GuardedBytes(const size_t size) : size_(size) {
    const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    // Rounds up to whole pages: with 4096-byte pages, 100 bytes take one data page and start at
    // offset 3996.
    const size_t dataPages = (size + page - 1) / page;
    mappingSize_ = (dataPages + 1) * page;
    mapping_ = mmap(nullptr, mappingSize_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (mapping_ == MAP_FAILED) {
        mapping_ = nullptr;
        throw std::system_error(errno, std::generic_category(), "mmap");
    }
    uint8_t *guard = static_cast<uint8_t *>(mapping_) + dataPages * page;
    if (mprotect(guard, page, PROT_NONE) != 0) {
        // Saved first because munmap may change errno; the unmapping is done here since a throwing
        // constructor never reaches its destructor.
        const int error = errno;
        munmap(mapping_, mappingSize_);
        throw std::system_error(error, std::generic_category(), "mprotect");
    }
    data_ = guard - size;
}

GuardedBytes::~GuardedBytes() {
    munmap(mapping_, mappingSize_);
}

cv::Mat guardedImage(const int rows, const int cols, const int type, std::unique_ptr<GuardedBytes> &bytes) {
    bytes = std::make_unique<GuardedBytes>(static_cast<size_t>(rows) * static_cast<size_t>(cols) * CV_ELEM_SIZE(type));
    cv::Mat image(rows, cols, type, bytes->data());
    cv::randu(image, cv::Scalar::all(0), cv::Scalar::all(256));
    return image;
}

void guardPicture(AVFrame &picture) {
    for (AVBufferRef *&buffer : picture.buf) {
        if (buffer == nullptr) {
            continue;
        }
        auto *guarded = new GuardedBytes(buffer->size);
        AVBufferRef *replacement = av_buffer_create(
            guarded->data(), buffer->size, [](void *opaque, uint8_t *) { delete static_cast<GuardedBytes *>(opaque); },
            guarded, 0);
        if (replacement == nullptr) {
            delete guarded;
            throw std::bad_alloc();
        }
        // Planes can share one buffer, so each pointer within it keeps its offset. This must
        // precede the unref, which may free the old buffer; pixels are not copied.
        for (uint8_t *&plane : picture.data) {
            if (plane != nullptr && plane >= buffer->data && plane < buffer->data + buffer->size) {
                plane = guarded->data() + (plane - buffer->data);
            }
        }
        av_buffer_unref(&buffer);
        buffer = replacement;
    }
}

} // namespace ek::test
