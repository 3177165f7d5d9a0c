// The socket classes: the ordered write queue (one write in flight, order kept, the rest dropped after
// a failure, the owner kept alive by its completions) and TCPTLSSocket over loopback (plain transfer,
// close, a TLS handshake that never comes, a peer that is gone before the socket is built).

#include <ek-net/tcp_tls_socket.hpp>
#include <ek-net/write_ordered_socket.hpp>

#include <boost/asio/connect.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace {

namespace asio = boost::asio;
using asio::ip::tcp;

// Records writes and lets the test complete them one by one.
struct FakeSocket {
    // The bytes are copied into a string because an asio buffer only points at the caller's
    // memory, which a test may already have released when it inspects the write.
    struct Pending {
        std::string data;
        std::function<void(const boost::system::error_code &, size_t)> completion;
    };

    // Only records the write and never calls the completion itself, so a write stays in flight
    // until the test ends it. What reaches this method is exactly what the queue has chosen to
    // start.
    void write(asio::const_buffer buffer, std::function<void(const boost::system::error_code &, size_t)> completion) {
        pending.push_back(
            {std::string(static_cast<const char *>(buffer.data()), buffer.size()), std::move(completion)});
        started.push_back(pending.back().data);
    }

    // Completes the oldest write in flight.
    void complete(const boost::system::error_code &error = {}) {
        // A failed ASSERT returns from this helper only; the calling test is marked as failed but
        // runs on.
        ASSERT_FALSE(pending.empty());
        // The entry is moved out and erased before its completion runs, because that completion
        // may start the next write and so push into the same vector, which would invalidate a
        // reference to the front element.
        Pending front = std::move(pending.front());
        pending.erase(pending.begin());
        // Follows the asio convention of a byte count beside the error: completing "one" reports 3
        // bytes, a failure reports 0.
        front.completion(error, error ? 0 : front.data.size());
    }

    std::vector<Pending> pending;
    // Grows with each started write and is not shortened by complete(), so it shows the order of
    // all starts after the writes have ended.
    std::vector<std::string> started;
};

TEST(WriteOrderedSocketTest, OneWriteInFlightAndOrderKept) {
    WriteOrderedSocket<FakeSocket> socket;
    std::vector<std::string> completed;
    const std::vector<std::string> texts{"one", "two", "three"};
    for (const std::string &text : texts) {
        // The buffer refers to the string inside texts, which outlives the queue's work; the
        // second and third writes start long after this loop is over.
        socket.write(asio::buffer(text), [&completed, text](const boost::system::error_code &error, size_t) {
            EXPECT_FALSE(error);
            completed.push_back(text);
        });
    }

    EXPECT_EQ(socket.get().started, std::vector<std::string>{"one"});
    // The write in flight counts as queued too: one has started and two wait, which makes 3.
    EXPECT_EQ(socket.queuedWrites(), 3U);
    // Ending "one" must itself start "two"; the test makes no further call to push the queue on.
    socket.get().complete();
    EXPECT_EQ(socket.get().started, (std::vector<std::string>{"one", "two"}));
    socket.get().complete();
    socket.get().complete();
    EXPECT_EQ(completed, texts);
    EXPECT_EQ(socket.get().started, texts);
    EXPECT_EQ(socket.queuedWrites(), 0U);
}

TEST(WriteOrderedSocketTest, CompletionMayQueueTheNextWriteWhichGoesOutAfterTheQueuedOnes) {
    WriteOrderedSocket<FakeSocket> socket;
    const std::string first = "first", second = "second", third = "third";
    socket.write(asio::buffer(first), [&](const boost::system::error_code &, size_t) {
        // Runs while "second" is already waiting, so "third" must line up behind it. A queue that
        // started it straight from the completion would record first, third, second.
        socket.write(asio::buffer(third), [](const boost::system::error_code &, size_t) {});
    });
    socket.write(asio::buffer(second), [](const boost::system::error_code &, size_t) {});

    socket.get().complete();
    socket.get().complete();
    socket.get().complete();
    EXPECT_EQ(socket.get().started, (std::vector<std::string>{first, second, third}));
}

TEST(WriteOrderedSocketTest, FailedWriteDropsTheRestWithoutCallingThem) {
    WriteOrderedSocket<FakeSocket> socket;
    int failedCalls = 0;
    int droppedCalls = 0;
    // A reference count used as a probe: the test holds one reference and the queued completion
    // the other. A fall from 2 to 1 proves that the completion was destroyed, not merely left
    // uncalled.
    const auto dropped = std::make_shared<int>(0);
    const std::string a = "a", b = "b";
    socket.write(asio::buffer(a), [&](const boost::system::error_code &error, size_t) {
        EXPECT_EQ(error, asio::error::broken_pipe);
        failedCalls++;
    });
    socket.write(asio::buffer(b),
                 [&droppedCalls, dropped](const boost::system::error_code &, size_t) { droppedCalls++; });
    EXPECT_EQ(dropped.use_count(), 2);

    socket.get().complete(asio::error::broken_pipe);
    EXPECT_EQ(failedCalls, 1);
    EXPECT_EQ(droppedCalls, 0);
    // The dropped completion (and what it owned) is gone.
    EXPECT_EQ(dropped.use_count(), 1);
    EXPECT_EQ(socket.queuedWrites(), 0U);
    // Only "a" ever reached the socket; the failure must not start "b".
    EXPECT_EQ(socket.get().started.size(), 1U);
}

// The owner of the queue is kept alive only by its completions, as a connection is.
struct Owner : std::enable_shared_from_this<Owner> {
    // The queue is a member of the object its completions keep alive, so releasing the last
    // completion destroys the queue while its own code is still on the call stack.
    WriteOrderedSocket<FakeSocket> socket;
    // Must be set before the last reference goes, since the destructor writes through it without a
    // check.
    bool *destroyed = nullptr;
    ~Owner() { *destroyed = true; }
};

TEST(WriteOrderedSocketTest, LastCompletionMayDestroyTheOwnerSafely) {
    bool destroyed = false;
    FakeSocket *fake = nullptr;
    std::function<void(const boost::system::error_code &, size_t)> lastCompletion;
    {
        auto owner = std::make_shared<Owner>();
        owner->destroyed = &destroyed;
        // Ends with the block, before the writes are completed. That is fine here: the fake socket
        // has copied the first write, and the second is dropped without being started.
        const std::string text = "x";
        owner->socket.write(asio::buffer(text), [owner](const boost::system::error_code &, size_t) {});
        owner->socket.write(asio::buffer(text), [owner](const boost::system::error_code &, size_t) {});
        // A raw pointer into the owner, which adds no reference. It is valid only until the
        // completion below has run.
        fake = &owner->socket.get();
    }
    EXPECT_FALSE(destroyed);
    // Fails the first write: the second is dropped and the first's completion releases the owner last.
    FakeSocket::Pending front = std::move(fake->pending.front());
    // With the completion moved into a local and the list emptied, the function being called no
    // longer lives inside the object it is about to destroy.
    fake->pending.clear();
    front.completion(asio::error::connection_reset, 0);
    // The local completion still exists at this point, so the owner's last reference must have
    // been released during the call, not when the function object itself goes away.
    EXPECT_TRUE(destroyed);
}

// A connected pair of loopback sockets.
struct SocketPair {
    // Declared before the sockets that use it, so that it is destroyed after them.
    asio::io_context io;
    tcp::socket server{io};
    tcp::socket client{io};

    SocketPair() {
        // Port 0 lets the system pick a free port, which local_endpoint() then reports. The
        // acceptor already listens, so the blocking connect can finish before accept is called,
        // all on one thread.
        tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
        client.connect(acceptor.local_endpoint());
        acceptor.accept(server);
    }
};

TEST(TCPTLSSocketTest, PlainSocketReadsAndWritesWholeBuffers) {
    SocketPair pair;
    const uint16_t clientPort = pair.client.local_endpoint().port();
    TCPTLSSocket socket(std::move(pair.server), false, nullptr);
    EXPECT_FALSE(socket.isSecure());
    EXPECT_TRUE(socket.isOpen());
    EXPECT_EQ(socket.remoteEndpoint().port(), clientPort);

    std::string received(10, '\0');
    // Marks a handler that has not run yet; the handler overwrites it with its own result.
    boost::system::error_code readError = asio::error::would_block;
    socket.read(asio::buffer(received), [&](const boost::system::error_code &error, size_t bytes) {
        readError = error;
        EXPECT_EQ(bytes, 10U);
    });
    // Arrives in two pieces; the read completes only when all ten bytes are there.
    asio::write(pair.client, asio::buffer(std::string("01234")));
    // Runs what is ready without waiting. The unfinished read remains as outstanding work, so the
    // context does not stop and needs no restart before the next run.
    pair.io.poll();
    EXPECT_EQ(readError, asio::error::would_block);
    asio::write(pair.client, asio::buffer(std::string("56789")));
    // Returns as soon as no work is left; the five seconds are only an upper bound.
    pair.io.run_for(std::chrono::seconds(5));
    EXPECT_FALSE(readError);
    EXPECT_EQ(received, "0123456789");

    const std::string reply = "reply";
    boost::system::error_code writeError = asio::error::would_block;
    socket.write(asio::buffer(reply), [&](const boost::system::error_code &error, size_t) { writeError = error; });
    // The previous run ended for lack of work and left the context stopped; without the restart
    // run_for would return at once and the write's handler would not be called.
    pair.io.restart();
    pair.io.run_for(std::chrono::seconds(5));
    EXPECT_FALSE(writeError);
    std::string echoed(reply.size(), '\0');
    asio::read(pair.client, asio::buffer(echoed));
    EXPECT_EQ(echoed, reply);
}

TEST(TCPTLSSocketTest, CloseAbortsPendingReadsAndPeerSeesEndOfFile) {
    SocketPair pair;
    TCPTLSSocket socket(std::move(pair.server), false, nullptr);

    uint8_t byte = 0;
    // Starts as success, so finding operation_aborted later also proves that the handler was
    // called.
    boost::system::error_code readError;
    socket.read(asio::buffer(&byte, 1), [&](const boost::system::error_code &error, size_t) { readError = error; });
    socket.close();
    // A repeated close must do no harm.
    socket.close();
    EXPECT_FALSE(socket.isOpen());
    // The aborted read still reports through its handler, which needs the context to run.
    pair.io.run_for(std::chrono::seconds(5));
    EXPECT_EQ(readError, asio::error::operation_aborted);

    boost::system::error_code peerError;
    asio::read(pair.client, asio::buffer(&byte, 1), peerError);
    EXPECT_EQ(peerError, asio::error::eof);
}

TEST(TCPTLSSocketTest, HandshakeThatNeverComesTimesOut) {
    SocketPair pair;
    // Has no certificate, which does not matter because the peer sends nothing for the handshake
    // to work on. It is declared before the socket, which is given a pointer to it.
    asio::ssl::context context(asio::ssl::context::tlsv12_server);
    TCPTLSSocket socket(std::move(pair.server), true, &context);
    EXPECT_TRUE(socket.isSecure());

    boost::system::error_code result = asio::error::would_block;
    const auto start = std::chrono::steady_clock::now();
    socket.handshake(std::chrono::milliseconds(200), [&](const boost::system::error_code &error) { result = error; });
    // The peer never answers: only the time limit can end the handshake (a handshake without one would leave this
    // loop waiting for good).
    while (result == asio::error::would_block && pair.io.run_one() > 0) {
    }
    // The caller must see the time limit as the cause, not the abort of the pending operation that
    // closing a socket brings.
    EXPECT_EQ(result, asio::error::timed_out);
    // The start was taken before the handshake began, so a shorter span would mean that the limit
    // fired early.
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(200));
    EXPECT_FALSE(socket.isOpen());
}

TEST(TCPTLSSocketTest, UnconnectedSocketIsRefusedAtConstruction) {
    asio::io_context io;
    tcp::socket socket(io);
    // Gives the socket a descriptor but no peer, so there is no remote endpoint to ask for, as
    // with a peer that has already left.
    socket.open(tcp::v4());
    EXPECT_THROW(TCPTLSSocket(std::move(socket), false, nullptr), boost::system::system_error);
}

} // namespace
