// One client of the output server: its writes and its keep-alive read, each holding the connection alive until its
// completion has run. Completions run while the server polls its I/O context, on the module thread, and never let an
// exception out: one client's failure stays in the log.

#include "net_tcp_server.hpp"

#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <fmt/format.h>

#include <algorithm>
#include <string>
#include <utility>

Connection::Connection(boost::asio::ip::tcp::socket socket, NetTCPServer *server)
    : server(server), socket(std::move(socket), false, nullptr) {
    const auto &remote = this->socket.get().remoteEndpoint();
    server->log.debug.format("New connection from client {:s}:{:d}.", remote.address().to_string(), remote.port());
}

Connection::~Connection() {
    std::vector<Connection *> &clients = server->clients;
    clients.erase(std::remove(clients.begin(), clients.end(), this), clients.end());

    try {
        const auto &remote = socket.get().remoteEndpoint();
        server->log.debug.format("Closing connection from client {:s}:{:d}.", remote.address().to_string(),
                                 remote.port());
    } catch (...) {
    }
}

void Connection::start(ek::io::Writer *writer, std::string_view description) {
    const std::shared_ptr<Connection> self = shared_from_this();
    writer->writeHeader(description, [this](const Buffer &header) { writeIOHeader(header); });
    keepAliveByReading();
}

void Connection::writeIOHeader(const Buffer &header) {
    const std::span<const uint8_t> bytes = header->getData();
    write(boost::asio::buffer(bytes.data(), bytes.size()), header, "Failed to write IOHeader data");
}

void Connection::writeMessage(const Buffer &packet) {
    write(boost::asio::buffer(&packet->header, sizeof(packet->header)), packet, "Failed to write message header");
    const std::span<const uint8_t> bytes = packet->getData();
    write(boost::asio::buffer(bytes.data(), bytes.size()), packet, "Failed to write message data");
}

void Connection::write(boost::asio::const_buffer bytes, const Buffer &owner, const char *context) {
    socket.write(bytes, [self = shared_from_this(), owner, context](const boost::system::error_code &error, size_t) {
        if (error) {
            self->handleError(error, context);
        }
    });
}

void Connection::keepAliveByReading() {
    socket.get().read(boost::asio::buffer(&keepAliveByte, 1), [self = shared_from_this()](
                                                                  const boost::system::error_code &error, size_t) {
        // Clients never send: a byte ends the reading as an error does, and the connection ends
        // once its queue is empty.
        if (error) {
            self->handleError(error, "Read keep-alive failure");
        } else {
            self->reportFault("Detected illegal incoming data",
                              "The client sent data to an output that only sends; its connection ends once the "
                              "packets queued for it are written");
        }
    });
}

bool Connection::isClosing(const boost::system::error_code &error) noexcept {
    return error == boost::asio::error::eof || error == boost::asio::error::broken_pipe ||
           error == boost::asio::error::operation_aborted || error == boost::asio::error::connection_reset;
}

void Connection::handleError(const boost::system::error_code &error, const char *context) {
    try {
        const auto &remote = socket.get().remoteEndpoint();
        if (isClosing(error)) {
            server->log.debug.format("Client {:s}:{:d}: connection closed ({:d}).", remote.address().to_string(),
                                     remote.port(), error.value());
            return;
        }
    } catch (...) {
        return;
    }
    reportFault(context, fmt::format("Error: {:s} ({:d})", error.message(), error.value()));
}

void Connection::reportFault(const char *context, const std::string &reason) {
    try {
        const auto &remote = socket.get().remoteEndpoint();
        // Said once for what failed and why, not for each client: each has a port of its own.
        const ek::RepeatedReport failure(server->moduleData, ek::logLevel::ERROR,
                                         fmt::format("client {:s} ({:s})", context, reason));
        failure.format("Client {:s}:{:d}: {:s}. {:s}.", remote.address().to_string(), remote.port(), context, reason);
    } catch (...) {
    }
}

void Connection::close() noexcept {
    socket.get().close();
}
