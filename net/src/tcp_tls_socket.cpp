/*
 * Gives a plain TCP connection and the server side of a TLS connection one interface. The
 * constructor picks the kind of stream once, and reads and writes visit whichever is held. A
 * secure socket needs its handshake before data is exchanged. The handshake races a timer that
 * closes the socket, which makes the pending handshake fail and report a timeout.
 */
#include <ek-net/tcp_tls_socket.hpp>

#include <boost/asio/error.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

#include <stdexcept>
#include <utility>

namespace {

TCPTLSSocket::Endpoint readLocalEndpoint(const TCPTLSSocket::Socket &socket) {
    return socket.local_endpoint();
}

// Throws when the peer has already gone, so constructing a TCPTLSSocket can fail for that reason
// alone.
TCPTLSSocket::Endpoint readRemoteEndpoint(const TCPTLSSocket::Socket &socket) {
    return socket.remote_endpoint();
}

std::variant<TCPTLSSocket::Socket, TCPTLSSocket::TLSStream> makeStream(TCPTLSSocket::Socket &&socket, bool secure,
                                                                       boost::asio::ssl::context *context) {
    if (!secure) {
        return std::variant<TCPTLSSocket::Socket, TCPTLSSocket::TLSStream>(std::in_place_type<TCPTLSSocket::Socket>,
                                                                           std::move(socket));
    }
    if (context == nullptr) {
        throw std::invalid_argument("TCPTLSSocket: a secure socket needs a TLS context.");
    }
    return std::variant<TCPTLSSocket::Socket, TCPTLSSocket::TLSStream>(std::in_place_type<TCPTLSSocket::TLSStream>,
                                                                       std::move(socket), *context);
}

} // namespace

// The endpoints have to be read before makeStream moves the socket away, and the timer needs the
// finished stream for its executor. The order in which the class declares these members decides
// this, not the order of this list.
TCPTLSSocket::TCPTLSSocket(Socket socket, bool secure, boost::asio::ssl::context *context)
    : localEndpoint_(readLocalEndpoint(socket)), remoteEndpoint_(readRemoteEndpoint(socket)),
      stream(makeStream(std::move(socket), secure, context)), handshakeTimer(tcpSocket().get_executor()),
      self(std::make_shared<TCPTLSSocket *>(this)), secureConnection(secure) {}

TCPTLSSocket::~TCPTLSSocket() {
    *self = nullptr;
    close();
}

TCPTLSSocket::Socket &TCPTLSSocket::tcpSocket() noexcept {
    if (auto *plain = std::get_if<Socket>(&stream)) {
        return *plain;
    }
    return std::get<TLSStream>(stream).next_layer();
}

void TCPTLSSocket::handshake(std::chrono::milliseconds timeout, HandshakeCompletion completion) {
    if (!secureConnection) {
        throw std::logic_error("TCPTLSSocket: handshake on a plain socket.");
    }

    handshakeTimer.expires_after(timeout);
    // The handler holds the shared pointer instead of `this`: the destructor sets its target to
    // null, so a handler that runs late sees that the socket is gone.
    handshakeTimer.async_wait([weakSelf = self](const boost::system::error_code &error) {
        TCPTLSSocket *socket = *weakSelf;
        if (error || socket == nullptr) {
            return;
        }
        socket->handshakeTimedOut = true;
        socket->close();
    });

    std::get<TLSStream>(stream).async_handshake(
        boost::asio::ssl::stream_base::server,
        [this, completion = std::move(completion)](const boost::system::error_code &error) {
            // The completion keeps this socket's owner alive, so `this` is valid here.
            handshakeTimer.cancel();
            // The timer's close ends the handshake with an abort error, which is replaced so that
            // the caller learns the real cause.
            if (error && handshakeTimedOut) {
                completion(boost::asio::error::timed_out);
                return;
            }
            completion(error);
        });
}

// Completes once the whole buffer is written or an error occurs; the caller keeps the buffer's
// memory alive until then.
void TCPTLSSocket::write(boost::asio::const_buffer buffer, IOCompletion completion) {
    std::visit([&](auto &target) { boost::asio::async_write(target, buffer, std::move(completion)); }, stream);
}

void TCPTLSSocket::read(boost::asio::mutable_buffer buffer, IOCompletion completion) {
    std::visit([&](auto &target) { boost::asio::async_read(target, buffer, std::move(completion)); }, stream);
}

// Later calls do nothing, so the destructor can follow an explicit close. Errors are ignored
// because the peer may have disconnected already.
void TCPTLSSocket::close() noexcept {
    if (socketClosed) {
        return;
    }
    socketClosed = true;
    handshakeTimer.cancel();
    boost::system::error_code ignored;
    Socket &socket = tcpSocket();
    socket.shutdown(Socket::shutdown_both, ignored);
    socket.close(ignored);
}
