#pragma once

// ek_output_net_tcp_server: serves the one stream on its input to TCP clients as an AEDAT 4 network stream (a header
// describing the stream, then one record per packet). Each packet is encoded once and the same buffer is queued to
// every client. The module has no thread of its own: its I/O context is polled on the module thread (in run and at
// shutdown), so accepting, writing and noticing disconnections progress only there, without locks.

#include "ek-processing/io/output_encoder.hpp"
#include "ek-processing/io/stream_writer.hpp"
#include "ek-processing/module.hpp"

#include "ek-sdk/repeated_report.hpp"

#include <ek-net/tcp_tls_socket.hpp>
#include <ek-net/write_ordered_socket.hpp>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/system/error_code.hpp>

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

class NetTCPServer;

namespace ek {
class ModuleStatistics;
}

// One client: its stream header first, then every packet handed over, in order, through an ordered write queue. A
// one-byte read notices a client that leaves or sends anything (clients never send). Owned by its own pending
// operations; it leaves the server's client list when the last of them is done.
class Connection : public std::enable_shared_from_this<Connection> {
public:
    using Buffer = std::shared_ptr<const ek::io::support::IODataBuffer>;

    // Throws boost::system::system_error when the endpoints cannot be read (the peer has gone already).
    Connection(boost::asio::ip::tcp::socket socket, NetTCPServer *server);
    ~Connection();

    Connection(const Connection &) = delete;
    Connection &operator=(const Connection &) = delete;

    // Queues the stream header and starts watching the socket.
    void start(ek::io::Writer *writer, std::string_view description);
    void writeIOHeader(const Buffer &header);
    // Queues the packet's 8-byte header and its data back to back.
    void writeMessage(const Buffer &packet);
    // Aborts the pending operations; the connection then ends by itself.
    void close() noexcept;

    // Writes queued, the one in progress included.
    size_t queuedWrites() const noexcept { return socket.queuedWrites(); }

    // Whether the error only says that the client or the module ended the connection, which is no fault.
    static bool isClosing(const boost::system::error_code &error) noexcept;

private:
    void keepAliveByReading();
    void handleError(const boost::system::error_code &error, const char *context);
    // One ERROR line for what failed and why, said once for every client that fails the same way.
    void reportFault(const char *context, const std::string &reason);
    void write(boost::asio::const_buffer bytes, const Buffer &owner, const char *context);

    NetTCPServer *server;
    WriteOrderedSocket<TCPTLSSocket> socket;
    uint8_t keepAliveByte{0};
};

class NetTCPServer : public ek::ModuleBase {
public:
    static const char *initDescription() { return "Send AEDAT 4 data out via TCP to connected clients (server mode)."; }
    static void initInputs(ek::InputDefinitionList &in);
    static void initConfigOptions(ek::RuntimeConfig &config);

    NetTCPServer();
    ~NetTCPServer() override;

    void run() override;

    // Packets encoded and still held by a client's queue.
    uint64_t packetsInFlight() const noexcept { return inFlight; }
    size_t connectedClients() const noexcept { return clients.size(); }

private:
    friend class Connection;

    // At a stop, the clients take what was queued to them for as long as they keep taking it; the stop closes them
    // once this long passed without a write (or any other operation) completing.
    static constexpr std::chrono::milliseconds SHUTDOWN_PATIENCE{1000};
    static constexpr int ACCEPT_RETRY_DELAY_MS = 100;

    void handleData();
    // Opens, binds and listens on `ipAddress`:`portNumber`; std::runtime_error naming both on failure.
    void listen();
    void acceptStart();
    void acceptRetry();
    void accepted(boost::asio::ip::tcp::socket socket);
    void poll();
    void close();
    void flushClients();
    void removeStreamNodes();

    boost::asio::io_context ioContext{1};
    boost::asio::ip::tcp::acceptor acceptor{ioContext};
    boost::asio::steady_timer acceptRetryTimer{ioContext};
    // Not owned: each connection erases itself when it ends.
    std::vector<Connection *> clients;
    ek::OutputEncoder encoder;
    // Keyed by what fails, not by the text, which names each client by its port.
    ek::RepeatedReport deniedClients;
    uint64_t inFlight{0};
    bool portChosen{false};
    bool unsupportedTypeReported{false};
    std::string description;
    // Owned by the writer.
    ek::ModuleStatistics *statistics{nullptr};
    std::unique_ptr<ek::io::Writer> writer;
};
