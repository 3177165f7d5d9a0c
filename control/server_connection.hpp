#pragma once

// ek-control's one connection to the configuration server: TCP, optionally through TLS 1.2 with
// the server's certificate checked against a CA file or the system's store and against the host
// name the user gave. Every operation blocks, for at most the time-out.

#include "byte_stream.hpp"

#include <chrono>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>

namespace ek::control {

// A start-up step failed; what() is the whole text to print on standard error.
class StartupError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// A client certificate chain and its key (PEM): one is of no use without the other.
struct ClientCertificate {
    std::string certFile;
    std::string keyFile;
};

struct TlsOptions {
    // PEM file of the trusted authorities; empty: the system's default CA locations.
    std::string caFile;
    // Presented when the server asks for one.
    std::optional<ClientCertificate> client;
};

class ServerConnection final : public ByteStream {
public:
    ServerConnection();
    ~ServerConnection() override;

    ServerConnection(const ServerConnection &) = delete;
    ServerConnection &operator=(const ServerConnection &) = delete;

    // Makes the connection a TLS one; before connect(). Throws StartupError.
    void configureTls(const TlsOptions &options);

    bool secure() const noexcept;

    // How long connecting, the handshake, and each read or write may take; past it the operation
    // fails with boost::asio::error::timed_out and the connection is closed.
    void setTimeout(std::chrono::milliseconds timeout) noexcept;

    // Resolves `host` and `port` (a number or a service name) and connects to the first endpoint
    // that accepts. Throws StartupError.
    void connect(const std::string &host, const std::string &port);

    // TLS only: the client handshake, verifying the server's certificate for `host` (a DNS name,
    // which is also sent as server name indication, or an IP address). Throws StartupError.
    void handshake(const std::string &host);

    // TLS only: closes the TLS session; the error's message when that failed.
    std::optional<std::string> shutdown();

    void writeAll(const uint8_t *data, size_t size) override;
    void readExactly(uint8_t *data, size_t size) override;

private:
    // Runs the started asynchronous operation to its end or to the time-out; throws its error.
    template <typename Operation>
    void complete(Operation &&start);

    struct State;
    std::unique_ptr<State> state;
};

} // namespace ek::control
