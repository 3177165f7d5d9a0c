#pragma once

// Keeps at most one write in flight on a socket and queues the rest, so messages leave in the
// order they were handed over and never interleave. The socket type provides
// write(boost::asio::const_buffer, completion(error_code, size_t)).
//
// A queued completion must own whatever has to outlive its write: the buffer's storage and the
// object that holds this WriteOrderedSocket. After a failed write the other queued writes are
// dropped without their completions being called.

#include <boost/asio/buffer.hpp>
#include <boost/system/error_code.hpp>

#include <cstddef>
#include <deque>
#include <functional>
#include <utility>

template <typename SocketType>
class WriteOrderedSocket {
public:
    using Completion = std::function<void(const boost::system::error_code &, size_t)>;

    template <typename... Args>
    explicit WriteOrderedSocket(Args &&...args) : socket(std::forward<Args>(args)...) {}

    WriteOrderedSocket(const WriteOrderedSocket &) = delete;
    WriteOrderedSocket &operator=(const WriteOrderedSocket &) = delete;

    void write(boost::asio::const_buffer buffer, Completion completion) {
        const bool idle = writeQueue.empty();
        writeQueue.emplace_back(buffer, std::move(completion));
        if (idle) {
            writeFront();
        }
    }

    SocketType &get() noexcept { return socket; }
    const SocketType &get() const noexcept { return socket; }

    // Writes queued, the one in flight included.
    size_t queuedWrites() const noexcept { return writeQueue.size(); }

private:
    void writeFront() {
        socket.write(writeQueue.front().first,
                     [this](const boost::system::error_code &error, size_t bytes) { written(error, bytes); });
    }

    void written(const boost::system::error_code &error, size_t bytes) {
        // Held until the end: it may own the last reference to the object that holds this queue.
        Completion done = std::move(writeQueue.front().second);
        done(error, bytes);
        writeQueue.pop_front();
        if (error) {
            writeQueue.clear();
        } else if (!writeQueue.empty()) {
            writeFront();
        }
    }

    SocketType socket;
    std::deque<std::pair<boost::asio::const_buffer, Completion>> writeQueue;
};
