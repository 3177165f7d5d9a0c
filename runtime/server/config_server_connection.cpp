#include "config_server_connection.hpp"

#include "ek-sdk/log.hpp"

#include <ek-net/config_protocol.hpp>

#include <fmt/format.h>

#include <boost/asio/error.hpp>
#include <boost/asio/ssl/error.hpp>

#include <algorithm>
#include <chrono>
#include <exception>
#include <utility>

std::atomic<uint64_t> ConfigServerConnection::clientIDGenerator{1};

ConfigServerConnection::ConfigServerConnection(boost::asio::ip::tcp::socket tcpSocket, bool tls,
                                               boost::asio::ssl::context *tlsContext, ConnectionRegistry &owner,
                                               RequestHandler handler)
    : registry(owner), handleRequest(handler), socket(std::move(tcpSocket), tls, tlsContext),
      clientID(clientIDGenerator.fetch_add(1)), remoteAddress(socket.get().remoteEndpoint().address().to_string()),
      remotePort(socket.get().remoteEndpoint().port()) {
    registry.setCurrentClient(clientID);
    ek::Log(ek::logLevel::DEBUG, "New connection from client {:d} ({:s}:{:d}).", clientID, remoteAddress, remotePort);
}

ConfigServerConnection::~ConfigServerConnection() {
    registry.setCurrentClient(clientID);
    // Writes dropped after a failed one never complete.
    registry.countQueuedBytes(-static_cast<int64_t>(queuedBytes));
    registry.removeClient(this);
    ek::Log(ek::logLevel::DEBUG, "Closing connection from client {:d} ({:s}:{:d}).", clientID, remoteAddress,
            remotePort);
    socket.get().close();
}

void ConfigServerConnection::start() {
    auto self = shared_from_this();

    if (!socket.get().isSecure()) {
        readMessageSize();
        return;
    }

    socket.get().handshake(std::chrono::milliseconds(TLS_HANDSHAKE_TIMEOUT_MS),
                           [self](const boost::system::error_code &error) {
                               if (error) {
                                   self->handleError(error, "Failed startup (TLS handshake)");
                                   return;
                               }
                               self->readMessageSize();
                           });
}

void ConfigServerConnection::readMessageSize() {
    socket.get().read(
        boost::asio::buffer(incomingMessageSizeBytes),
        [self = shared_from_this()](const boost::system::error_code &error, size_t) {
            if (error) {
                self->handleError(error, "Failed to read message size");
                return;
            }

            self->registry.setCurrentClient(self->clientID);
            self->incomingMessageSize = ek::net::decodeConfigMessageLength(self->incomingMessageSizeBytes.data());

            // Nothing is read of a body that is too long: the connection ends here.
            if (self->incomingMessageSize > ek::net::CONFIG_MESSAGE_MAX_SIZE) {
                self->registry.reportClientFault(
                    "message length", ek::logLevel::WARNING,
                    fmt::format("Client {:d}: message length error ({:d} bytes, more than {:d}).", self->clientID,
                                self->incomingMessageSize, ek::net::CONFIG_MESSAGE_MAX_SIZE));
                return;
            }

            self->readMessage();
        });
}

void ConfigServerConnection::readMessage() {
    // The body goes behind a copy of its length prefix: the sender aligned the frame as a whole, so that
    // is where the message's 8-byte fields are aligned. Shared because the completion must be copyable.
    const size_t frameSize = ek::net::CONFIG_MESSAGE_PREFIX_SIZE + incomingMessageSize;
    auto frame = std::shared_ptr<uint8_t[]>(new uint8_t[frameSize]);
    std::copy(incomingMessageSizeBytes.begin(), incomingMessageSizeBytes.end(), frame.get());

    socket.get().read(
        boost::asio::buffer(frame.get() + ek::net::CONFIG_MESSAGE_PREFIX_SIZE, incomingMessageSize),
        [self = shared_from_this(), frame, frameSize](const boost::system::error_code &error, size_t) {
            if (error) {
                self->handleError(error, "Failed to read message");
                return;
            }

            self->registry.setCurrentClient(self->clientID);

            if (const auto fault = ek::net::configMessageFault(frame.get(), frameSize)) {
                self->registry.reportClientFault(
                    fmt::format("message verification: {:s}", *fault), ek::logLevel::WARNING,
                    fmt::format("Client {:d}: message verification error ({:s}).", self->clientID, *fault));
                return;
            }

            self->handleRequest(self, frame, frameSize);
        });
}

void ConfigServerConnection::writeMessage(Message message) {
    queueWrite(std::move(message), "Failed to write message", [this] { readMessageSize(); });
    if (streaming) {
        streaming = false;
        std::vector<Message> held;
        held.swap(heldNotifications);
        for (Message &notification : held) {
            queueNotification(std::move(notification));
        }
    }
}

void ConfigServerConnection::writeStreamPart(std::vector<Message> part, std::function<void()> written) {
    streaming = true;
    for (size_t i = 0; i < part.size(); i++) {
        const bool last = (i + 1 == part.size());
        queueWrite(std::move(part[i]), "Failed to write push message", last ? std::move(written) : nullptr);
    }
}

void ConfigServerConnection::countQueued(const size_t bytes) noexcept {
    queuedBytes += bytes;
    registry.countQueuedBytes(static_cast<int64_t>(bytes));
}

void ConfigServerConnection::countWritten(const size_t bytes) noexcept {
    queuedBytes -= bytes;
    registry.countQueuedBytes(-static_cast<int64_t>(bytes));
}

void ConfigServerConnection::queueWrite(Message message, std::string_view failure, std::function<void()> written) {
    if (!socket.get().isOpen()) {
        return;
    }

    const auto *data = message->GetBufferPointer();
    const size_t size = message->GetSize();
    countQueued(size);
    // The completion holds the connection, so `this` in `written` stays valid.
    socket.write(boost::asio::const_buffer(data, size),
                 [self = shared_from_this(), message, size, failure,
                  written = std::move(written)](const boost::system::error_code &error, size_t) {
                     self->countWritten(size);
                     if (error) {
                         self->handleError(error, failure);
                         return;
                     }
                     if (written) {
                         written();
                     }
                 });
}

void ConfigServerConnection::writeNotification(Message message) {
    if (!socket.get().isOpen()) {
        return;
    }

    const size_t size = message->GetSize();
    if (queuedNotificationBytes + size > MAX_QUEUED_NOTIFICATION_BYTES) {
        registry.setCurrentClient(clientID);
        registry.reportClientFault(
            "notifications not read", ek::logLevel::WARNING,
            fmt::format("Client {:d}: closing connection, it does not read its notifications ({:d} bytes waiting).",
                        clientID, queuedNotificationBytes));
        close();
        return;
    }

    queuedNotificationBytes += size;
    countQueued(size);
    if (streaming) {
        heldNotifications.push_back(std::move(message));
        return;
    }
    queueNotification(std::move(message));
}

// Already counted as queued.
void ConfigServerConnection::queueNotification(Message message) {
    const size_t size = message->GetSize();
    socket.write(boost::asio::const_buffer(message->GetBufferPointer(), size),
                 [self = shared_from_this(), message, size](const boost::system::error_code &error, size_t) {
                     self->queuedNotificationBytes -= size;
                     self->countWritten(size);
                     if (error) {
                         self->handleError(error, "Failed to write push message");
                     }
                 });
}

void ConfigServerConnection::addPushClient() {
    registry.setCurrentClient(clientID);
    registry.addPushClient(this);
}

void ConfigServerConnection::removePushClient() {
    registry.setCurrentClient(clientID);
    registry.removePushClient(this);
}

void ConfigServerConnection::close() noexcept {
    socket.get().close();
}

void ConfigServerConnection::handleError(const boost::system::error_code &error, std::string_view message) {
    registry.setCurrentClient(clientID);

    // A client that goes away is ordinary, also when its system resets the connection (it closed with data unread,
    // say in the middle of a tree dump). A TLS client that closes without the closing handshake ends the stream
    // "truncated": its end of file. Once the server has closed the socket itself (a stop, a restart, a client cut
    // off), whatever was still queued or just completing fails as a matter of course; a handshake that did not end in
    // time was cut off for that reason, which is told.
    const bool timedOut = error == boost::asio::error::timed_out;
    if (error == boost::asio::error::eof || error == boost::asio::error::broken_pipe ||
        error == boost::asio::error::connection_reset || error == boost::asio::error::operation_aborted ||
        error == boost::asio::ssl::error::stream_truncated || (!socket.get().isOpen() && !timedOut)) {
        ek::Log(ek::logLevel::DEBUG, "Client {:d}: connection closed ({:d}).", clientID, error.value());
        return;
    }

    // Known by the step and the reason: a count says how often this one failed so.
    registry.reportClientFault(
        fmt::format("{:s}: {:s} {:d}", message, error.category().name(), error.value()), ek::logLevel::ERROR,
        fmt::format("Client {:d}: {:s}. Error: {:s} ({:d}).", clientID, message, error.message(), error.value()));
}
