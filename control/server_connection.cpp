#include "server_connection.hpp"

#include <ek-processing/home_directory.hpp>
#include <ek-sdk/output_target.hpp>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/write.hpp>

#include <fmt/format.h>

#include <openssl/ssl.h>

#include <expected>
#include <filesystem>
#include <utility>

namespace ek::control {

namespace asio = boost::asio;
namespace ssl = boost::asio::ssl;

using TlsStream = ssl::stream<asio::ip::tcp::socket>;

struct ServerConnection::State {
    // Only ever used for blocking calls, never run as an event loop.
    asio::io_context ioService;
    ssl::context tlsContext{ssl::context::tlsv12_client};
    // Made at connect(), after the context has its final settings: a TLS engine copies them when
    // it is created.
    std::unique_ptr<TlsStream> tlsSocket;
    bool secureConnection = false;
    std::chrono::milliseconds timeout{10000};

    TlsStream &stream() {
        if (!tlsSocket) {
            throw boost::system::system_error(asio::error::not_connected);
        }
        return *tlsSocket;
    }
};

ServerConnection::ServerConnection() : state(std::make_unique<State>()) {
    // TLS 1.2 exactly, as the server speaks it.
    SSL_CTX_set_min_proto_version(state->tlsContext.native_handle(), TLS1_2_VERSION);
    SSL_CTX_set_max_proto_version(state->tlsContext.native_handle(), TLS1_2_VERSION);
    state->tlsContext.set_options(ssl::context::no_compression);
}

ServerConnection::~ServerConnection() = default;

bool ServerConnection::secure() const noexcept {
    return state->secureConnection;
}

void ServerConnection::setTimeout(std::chrono::milliseconds timeout) noexcept {
    state->timeout = timeout;
}

template <typename Operation>
void ServerConnection::complete(Operation &&start) {
    boost::system::error_code result = asio::error::would_block;
    start([&result](const boost::system::error_code &error, auto &&...) { result = error; });

    asio::io_context &ioService = state->ioService;
    ioService.restart();
    ioService.run_for(state->timeout);
    if (result == asio::error::would_block) {
        // Not done in time: the socket is closed, which ends the operation, and the connection with it.
        boost::system::error_code ignored;
        state->tlsSocket->next_layer().close(ignored);
        ioService.restart();
        ioService.run();
        result = asio::error::timed_out;
    }
    if (result) {
        throw boost::system::system_error(result);
    }
}

namespace {

// The line of a TLS file that could not be loaded: `what` names the file's role ("TLS client key file").
StartupError tlsFileFailure(const char *what, const std::string &file, const std::string &reason) {
    return StartupError(fmt::format("Failed to load {:s} '{:s}', error message is:\n\t{:s}.", what, file, reason));
}

// A TLS file as the command line names it, a leading '~' standing for the home directory: a shell expands it only at
// the start of a word, not in "--tls=~/ca.pem". Throws StartupError for a path it cannot expand, and for what is no
// regular file (a directory, or a named pipe, whose reading would wait for a writer), saying what it is.
std::string tlsFile(const char *what, const std::string &named) {
    std::expected<std::string, std::string> path = expandHomeDirectory(named);
    if (!path) {
        throw StartupError(path.error());
    }
    if (const std::string refusal = nonRegularFileReason(std::filesystem::path(*path)); !refusal.empty()) {
        throw tlsFileFailure(what, *path, refusal);
    }
    return std::move(*path);
}

} // namespace

void ServerConnection::configureTls(const TlsOptions &options) {
    state->secureConnection = true;
    ssl::context &context = state->tlsContext;
    boost::system::error_code error;

    if (options.client) {
        // The certificate first: the key is checked against it as it is loaded.
        constexpr const char *CERT = "TLS client certificate file";
        const std::string certFile = tlsFile(CERT, options.client->certFile);
        context.use_certificate_chain_file(certFile, error);
        if (error) {
            throw tlsFileFailure(CERT, certFile, error.message());
        }
        constexpr const char *KEY = "TLS client key file";
        const std::string keyFile = tlsFile(KEY, options.client->keyFile);
        context.use_private_key_file(keyFile, ssl::context::pem, error);
        if (error) {
            throw tlsFileFailure(KEY, keyFile, error.message());
        }
    }

    context.set_options(SSL_OP_CRYPTOPRO_TLSEXT_BUG | SSL_OP_DONT_INSERT_EMPTY_FRAGMENTS |
                        SSL_OP_SAFARI_ECDHE_ECDSA_BUG);

    if (!options.caFile.empty()) {
        constexpr const char *WHAT = "TLS CA verification file";
        const std::string caFile = tlsFile(WHAT, options.caFile);
        context.load_verify_file(caFile, error);
        if (error) {
            throw tlsFileFailure(WHAT, caFile, error.message());
        }
    } else {
        context.set_default_verify_paths(error);
        if (error) {
            throw StartupError(fmt::format(
                "Failed to load the system's default TLS CA locations, error message is:\n\t{:s}.", error.message()));
        }
    }

    context.set_verify_mode(ssl::verify_peer);
}

void ServerConnection::connect(const std::string &host, const std::string &port) {
    state->tlsSocket = std::make_unique<TlsStream>(state->ioService, state->tlsContext);

    boost::system::error_code error;
    asio::ip::tcp::resolver resolver(state->ioService);
    const auto endpoints = resolver.resolve(host, port, error);
    if (!error) {
        try {
            complete([&](auto &&done) { asio::async_connect(state->tlsSocket->next_layer(), endpoints, done); });
        } catch (const boost::system::system_error &failure) {
            error = failure.code();
        }
    }
    if (error) {
        throw StartupError(
            fmt::format("Failed to connect to {:s}:{:s}, error message is:\n\t{:s}.", host, port, error.message()));
    }
}

void ServerConnection::handshake(const std::string &host) {
    TlsStream &stream = state->stream();

    // Without a check of the name, any certificate the trust store vouches for would pass. Server
    // name indication carries DNS names only, never address literals.
    boost::system::error_code notAnAddress;
    (void)asio::ip::make_address(host, notAnAddress);
    if (notAnAddress && SSL_set_tlsext_host_name(stream.native_handle(), host.c_str()) != 1) {
        throw StartupError(
            fmt::format("Failed TLS handshake, error message is:\n\t{:s}.", "server name indication could not be set"));
    }
    stream.set_verify_callback(ssl::host_name_verification(host));

    try {
        complete([&](auto &&done) { stream.async_handshake(ssl::stream_base::client, done); });
    } catch (const boost::system::system_error &failure) {
        throw StartupError(fmt::format("Failed TLS handshake, error message is:\n\t{:s}.", failure.code().message()));
    }
}

std::optional<std::string> ServerConnection::shutdown() {
    boost::system::error_code error;
    try {
        complete([&](auto &&done) { state->stream().async_shutdown(done); });
    } catch (const boost::system::system_error &failure) {
        error = failure.code();
    }
    // The server may answer the close with its own or just end the connection; either way the
    // session is over, also when the server went away first (after a put of running false).
    if (!error || error == asio::error::eof || error == ssl::error::stream_truncated ||
        error == asio::error::connection_reset || error == asio::error::broken_pipe) {
        return std::nullopt;
    }
    return error.message();
}

void ServerConnection::writeAll(const uint8_t *data, size_t size) {
    TlsStream &stream = state->stream();
    if (state->secureConnection) {
        complete([&](auto &&done) { asio::async_write(stream, asio::buffer(data, size), done); });
    } else {
        complete([&](auto &&done) { asio::async_write(stream.next_layer(), asio::buffer(data, size), done); });
    }
}

void ServerConnection::readExactly(uint8_t *data, size_t size) {
    TlsStream &stream = state->stream();
    if (state->secureConnection) {
        complete([&](auto &&done) { asio::async_read(stream, asio::buffer(data, size), done); });
    } else {
        complete([&](auto &&done) { asio::async_read(stream.next_layer(), asio::buffer(data, size), done); });
    }
}

} // namespace ek::control
