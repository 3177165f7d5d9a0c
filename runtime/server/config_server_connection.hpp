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
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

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
    // A tree dump is built this many bytes at a time, the next part only once the previous one is written.
    static constexpr size_t DUMP_PART_BYTES = 64 * 1024;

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
    // Queues one part of a long answer (a tree dump), which the reply queued next ends. `written` runs on the
    // server's thread once the whole part has been written, never when the connection fails first: whoever
    // produces the parts builds the next one only then.
    void writeStreamPart(std::vector<Message> part, std::function<void()> written);
    // Queues a change notification, counted against MAX_QUEUED_NOTIFICATION_BYTES. During a stream it waits, so
    // that it follows the stream's reply as it would had the stream been queued at once.
    void writeNotification(Message message);

    uint64_t getClientID() const noexcept { return clientID; }
    // A line about what failed serving this client, logged by the server's rule for what clients can repeat at will
    // (client_fault_log.hpp); `kind` names what failed.
    void reportFault(std::string_view kind, ek::logLevel level, const std::string &line) {
        registry.reportClientFault(kind, level, line);
    }
    // Marks this connection's client as the one the server's thread works for (notifications carry its id).
    void makeCurrentClient() noexcept { registry.setCurrentClient(clientID); }

    void addPushClient();
    void removePushClient();

    // Closes the socket; pending operations end with errors and nothing new starts.
    void close() noexcept;

private:
    void readMessageSize();
    void readMessage();
    // `failure` is a literal (the completion keeps it); `written`, when set, runs after a successful write.
    void queueWrite(Message message, std::string_view failure, std::function<void()> written);
    void queueNotification(Message message);
    void countQueued(size_t bytes) noexcept;
    void countWritten(size_t bytes) noexcept;
    void handleError(const boost::system::error_code &error, std::string_view message);

    ConnectionRegistry &registry;
    RequestHandler handleRequest;
    WriteOrderedSocket<TCPTLSSocket> socket;
    uint64_t clientID;
    uint32_t incomingMessageSize = 0;
    std::array<uint8_t, 4> incomingMessageSizeBytes{};
    size_t queuedNotificationBytes = 0;
    bool streaming = false;
    std::vector<Message> heldNotifications;
    // Every byte queued and not yet written; also counted in the server's total.
    size_t queuedBytes = 0;
    std::string remoteAddress;
    uint16_t remotePort;
};
