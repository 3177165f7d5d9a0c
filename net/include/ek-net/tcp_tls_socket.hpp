#pragma once

// One accepted TCP socket, used either plain or through a server-side TLS engine, with whole-buffer
// asynchronous reads and writes. Not thread-safe: all calls and completions belong to the thread
// that runs the socket's I/O context.

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/system/error_code.hpp>

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <variant>

class TCPTLSSocket {
public:
    using Socket = boost::asio::ip::tcp::socket;
    using TLSStream = boost::asio::ssl::stream<Socket>;
    using Endpoint = boost::asio::ip::tcp::endpoint;
    using IOCompletion = std::function<void(const boost::system::error_code &, size_t)>;
    using HandshakeCompletion = std::function<void(const boost::system::error_code &)>;

    // Reads both endpoints first (throws boost::system::system_error when the peer has already
    // gone), then takes the socket. A secure socket needs a context, which must outlive it.
    TCPTLSSocket(Socket socket, bool secure, boost::asio::ssl::context *context);
    ~TCPTLSSocket();

    TCPTLSSocket(const TCPTLSSocket &) = delete;
    TCPTLSSocket &operator=(const TCPTLSSocket &) = delete;

    // Server side of the TLS handshake. One that has not finished after `timeout` fails with
    // boost::asio::error::timed_out and leaves the socket closed.
    void handshake(std::chrono::milliseconds timeout, HandshakeCompletion completion);

    // Writes the whole buffer, which must stay valid until the completion runs.
    void write(boost::asio::const_buffer buffer, IOCompletion completion);

    // Fills the whole buffer, which must stay valid until the completion runs.
    void read(boost::asio::mutable_buffer buffer, IOCompletion completion);

    // Shuts both directions down and closes the socket, without a TLS closing handshake; pending
    // operations complete with boost::asio::error::operation_aborted. Later calls do nothing.
    void close() noexcept;

    bool isOpen() const noexcept { return !socketClosed; }
    bool isSecure() const noexcept { return secureConnection; }
    const Endpoint &localEndpoint() const noexcept { return localEndpoint_; }
    const Endpoint &remoteEndpoint() const noexcept { return remoteEndpoint_; }

private:
    Socket &tcpSocket() noexcept;

    Endpoint localEndpoint_;
    Endpoint remoteEndpoint_;
    std::variant<Socket, TLSStream> stream;
    boost::asio::steady_timer handshakeTimer;
    // Shared with a pending handshake timer's handler, which may run after this object is gone.
    std::shared_ptr<TCPTLSSocket *> self;
    bool handshakeTimedOut = false;
    bool socketClosed = false;
    bool secureConnection;
};
