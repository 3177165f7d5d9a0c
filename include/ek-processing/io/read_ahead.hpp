#pragma once

// `ek::ReadAhead`: reads a file through a stretch of it held in memory, the next stretch being read on a thread of
// its own (started with the first read ahead) while the caller works on the current one. Recordings are played front to
// back, packet after packet with only small headers between them, so the stretch read ahead is almost always the one
// needed next, and the copy out of the system's file cache no longer holds the player up. A jump elsewhere (a seek)
// reads where it lands.

#include "ek-processing/io/byte_buffer.hpp"

#include "ek-sdk/mutex.hpp"
#include "ek-sdk/thread_annotations.hpp"

#include <algorithm>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <system_error>
#include <thread>
#include <utility>

namespace ek {

class ReadAhead {
public:
    // Reads at most `count` bytes at `offset` into `destination` and says how many it read; nothing when the offset
    // cannot be reached. Called on the read-ahead thread or on the caller's, never on both at once.
    using ReadFunction = std::function<std::optional<size_t>(int64_t offset, uint8_t *destination, size_t count)>;

    // Stretches of `stretchSize` bytes, each starting `overlap` bytes before the end of the one before it: a span of
    // up to `overlap` bytes that runs past the end of a stretch lies whole in the next one.
    ReadAhead(ReadFunction read, const size_t stretchSize, const size_t overlap)
        : read_(std::move(read)), stretchSize_(stretchSize), overlap_(std::min(overlap, stretchSize / 2)) {}

    // Waits for the read in progress: the file (and whatever the read function uses) must outlive it.
    ~ReadAhead() {
        if (!worker_.joinable()) {
            return;
        }
        {
            const MutexLock lock(mutex_);
            stopping_ = true;
        }
        changed_.notify_all();
        worker_.join();
    }

    ReadAhead(const ReadAhead &) = delete;
    ReadAhead &operator=(const ReadAhead &) = delete;

    size_t stretchSize() const noexcept { return stretchSize_; }

    // The `count` bytes at `offset`, valid until the next call; null when the file does not hold them all. At most
    // stretchSize() bytes: larger spans are read whole with readExact().
    const uint8_t *bytesAt(const int64_t offset, const size_t count) {
        if (offset < 0 || count > stretchSize_) {
            return nullptr;
        }
        if (!current_.holds(offset, count)) {
            finishPending();
            if (next_.holds(offset, count)) {
                std::swap(current_, next_);
            } else {
                fill(current_, offset);
            }
            next_.size = 0;
            startNext();
        }
        return current_.holds(offset, count) ? current_.at(offset) : nullptr;
    }

    // Reads exactly `count` bytes at `offset` into `destination`, after the read in progress; false on a short read.
    bool readExact(const int64_t offset, uint8_t *destination, const size_t count) {
        finishPending();
        const std::optional<size_t> read = readGuarded(offset, destination, count);
        return read.has_value() && *read == count;
    }

    // Waits for the read in progress, if any. Afterwards the caller may use the file itself until its next call.
    void finishPending() {
        MutexLock lock(mutex_);
        lock.wait(changed_, [this]() EK_REQUIRES(mutex_) { return !requested_; });
    }

private:
    struct Stretch {
        ByteBuffer bytes;
        int64_t offset{0};
        size_t size{0};

        bool holds(const int64_t start, const size_t count) const noexcept {
            return start >= offset && static_cast<uint64_t>(start - offset) <= size &&
                   count <= size - static_cast<size_t>(start - offset);
        }

        const uint8_t *at(const int64_t start) const noexcept { return bytes.data() + (start - offset); }
    };

    std::optional<size_t> readGuarded(const int64_t offset, uint8_t *destination, const size_t count) const noexcept {
        try {
            return read_(offset, destination, count);
        } catch (...) {
            return std::nullopt;
        }
    }

    void fill(Stretch &stretch, const int64_t offset) const {
        stretch.bytes.resize(stretchSize_);
        stretch.offset = offset;
        // The end of the file ends the stretch early.
        stretch.size = readGuarded(offset, stretch.bytes.data(), stretchSize_).value_or(0);
    }

    // Starts reading the stretch after the current one, unless the file ended within the current one.
    void startNext() {
        if (current_.size < stretchSize_) {
            return;
        }
        next_.offset = current_.offset + static_cast<int64_t>(stretchSize_ - overlap_);
        next_.bytes.resize(stretchSize_);
        if (!worker_.joinable()) {
            try {
                worker_ = std::thread([this] { readOnRequest(); });
            } catch (const std::system_error &) {
                // No thread to be had: the next stretch is read when it is needed.
                return;
            }
        }
        {
            const MutexLock lock(mutex_);
            requested_ = true;
        }
        changed_.notify_all();
    }

    // The read-ahead thread: fills next_ whenever asked to, until the object goes. The read itself runs without the
    // lock: next_ is this thread's while requested_ is set.
    void readOnRequest() {
        while (true) {
            {
                MutexLock lock(mutex_);
                lock.wait(changed_, [this]() EK_REQUIRES(mutex_) { return requested_ || stopping_; });
                if (stopping_) {
                    return;
                }
            }
            const size_t size = readGuarded(next_.offset, next_.bytes.data(), stretchSize_).value_or(0);
            MutexLock lock(mutex_);
            next_.size = size;
            requested_ = false;
            changed_.notify_all();
        }
    }

    const ReadFunction read_;
    const size_t stretchSize_;
    const size_t overlap_;
    Stretch current_;
    // The stretch after current_ (or empty). While requested_ is set, the read-ahead thread alone uses it.
    Stretch next_;

    Mutex mutex_;
    std::condition_variable changed_;
    // A read of next_ is asked for or in progress; the object is going.
    bool requested_ EK_GUARDED_BY(mutex_){false};
    bool stopping_ EK_GUARDED_BY(mutex_){false};
    std::thread worker_;
};

} // namespace ek
