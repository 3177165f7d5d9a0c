#pragma once

// One accepted client of the configuration server: reads one request at a time (length, body),
// verifies it and hands it to the request handler it was given, and writes replies, tree dumps and
// notifications back through one ordered queue. It reaches its server only through the narrow
// ConnectionRegistry. The next request is read only once the reply to the previous one
// has been written. Lives on the server's thread, owned by the shared pointers its own pending
// operations hold; it ends when none is left.

#include "connection_registry.hpp"

#include <ek-net/tcp_tls_socket.hpp>
#include <ek-net/write_ordered_socket.hpp>

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace flatbuffers {
class FlatBufferBuilder;
}

class ConfigServerConnection : public std::enable_shared_from_this<ConfigServerConnection> {
public:
    using Message = std::shared_ptr<const flatbuffers::FlatBufferBuilder>;
    // Answers one verified request frame (length prefix and body) of the given size.
    using RequestHandler = void (*)(const std::shared_ptr<ConfigServerConnection> &client,
                                    std::shared_ptr<uint8_t[]> frame, size_t frameSize);

    // A TLS handshake not done by then ends the connection.
    static constexpr int TLS_HANDSHAKE_TIMEOUT_MS = 10000;
    // Notification bytes that may wait on one connection; a client that falls further behind is
    // disconnected. Replies and tree dumps are not counted.
    static constexpr size_t MAX_QUEUED_NOTIFICATION_BYTES = 16 * 1024 * 1024;

    // Client ids count up from 1 for the whole process and are never reused.
    static std::atomic<uint64_t> clientIDGenerator;

    // Throws boost::system::system_error when the peer has already gone (its endpoint is unreadable).
    ConfigServerConnection(boost::asio::ip::tcp::socket socket, bool tls, boost::asio::ssl::context *tlsContext,
                           ConnectionRegistry &registry, RequestHandler handler);
    ~ConfigServerConnection();

    ConfigServerConnection(const ConfigServerConnection &) = delete;
    ConfigServerConnection &operator=(const ConfigServerConnection &) = delete;

    // Handshake (TLS) and the first read; the connection must already be owned by a shared pointer.
    void start();

    // Queues the reply to the request being handled; once written, the next request is read.
    void writeMessage(Message message);
    // Queues a message that is not a reply (tree dump entries); nothing is read afterwards.
    void writePushMessage(Message message);
    // Queues a change notification, counted against MAX_QUEUED_NOTIFICATION_BYTES.
    void writeNotification(Message message);

    uint64_t getClientID() const noexcept { return clientID; }

    void addPushClient();
    void removePushClient();

    // Closes the socket; pending operations end with errors and nothing new starts.
    void close() noexcept;

private:
    void readMessageSize();
    void readMessage();
    // `failure` is a literal (the completion keeps it); a reply is followed by reading the next request.
    void queueWrite(Message message, std::string_view failure, bool thenReadNext);
    void handleError(const boost::system::error_code &error, std::string_view message);

    ConnectionRegistry &registry;
    RequestHandler handleRequest;
    WriteOrderedSocket<TCPTLSSocket> socket;
    uint64_t clientID;
    uint32_t incomingMessageSize = 0;
    std::array<uint8_t, 4> incomingMessageSizeBytes{};
    size_t queuedNotificationBytes = 0;
    std::string remoteAddress;
    uint16_t remotePort;
};
